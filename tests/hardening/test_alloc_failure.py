"""Every allocation of a run_pagerank call failing in turn.

The failalloc shim (tests/support/failalloc.c) is preloaded into a driver
subprocess (failalloc_driver.py), which repeats one call with its Nth
allocation failing for N = 1, 2, ... until N is past the last one:
- "native": the C library allocations made from inside the extension, that
  is the body's score vectors and every buffer of the kernel;
- "python": the interpreter's allocations during the call (the sums, the
  divisions, the result dict and its floats, traceback entries).

Each failure must give MemoryError (the kernel also printing its "[Err] "
line), leave no block of the extension allocated, change no reference count
of the arguments and leave later calls unaffected.  Under the sanitizer
build the driver also runs a leak check of its own.
"""

import os

import pytest

from support import hardening as hs
from support.builds import without_import_warning

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "failalloc_driver.py")


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    return hs.compile_helper("failalloc.c", tmp_path_factory.mktemp("failalloc") / "failalloc.so")


def run_driver(shim, mode, scenario, tmp_path):
    proc, report = hs.run_failalloc_driver(DRIVER, shim, mode, scenario, tmp_path)
    assert without_import_warning(proc.stderr, "varkel.pagerank") == ""
    return report


def check_no_leak(report):
    assert report["refcounts_after"] == report["refcounts_before"]
    assert report["tracked_after"] <= report["tracked_before"]
    assert report["leak_check"] in (None, 0)
    for record in report["records"]:
        assert record["after_same"], record


def memory_error(line=None):
    return ("MemoryError", "" if line is None else f"[Err] Memory allocation failed for {line}\n")


# The body's three vectors (one block, which they share, without dicts),
# then the kernel's buffers in the order it allocates them.  Slot 3 of the
# five-slot graph is empty, slot 4 (in-degree 0) asks for a zero-length
# entry array, whose failure is no failure.
BODY = [memory_error()] * 3
SHARED_BODY = [memory_error()]
MATRIX = [memory_error("weight_matrix array"), memory_error("out_weight_sum array"),
          memory_error("weight_matrix[0]->edges"), memory_error("weight_matrix[1]->edges"),
          memory_error("weight_matrix[2]->edges"), ("ok", "")]
NATIVE = {
    "dicts": BODY + MATRIX + [memory_error("score")] + [memory_error("new_score")] * 3,
    "defaults": SHARED_BODY + MATRIX + [memory_error("score")] + [memory_error("new_score")] * 2,
    # Slot 1's negative total ends the first pass before its entry array.
    "negative": SHARED_BODY + MATRIX[:3],
}


@pytest.mark.parametrize("scenario", sorted(NATIVE))
def test_each_native_allocation_fails_in_turn(shim, scenario, tmp_path):
    report = run_driver(shim, "native", scenario, tmp_path)
    *failing, last = report["records"]
    assert all(r["injected"] for r in failing) and not last["injected"]
    assert [(r["kind"], r["printed"]) for r in failing] == NATIVE[scenario]
    for record in failing:
        assert record["live"] == 0, record
        if record["kind"] == "ok":
            assert record["size"] == 0 and record["same"], record
    # Past the last allocation the call is the normal one.
    baseline = report["baseline"]
    assert (last["kind"], last["message"], last["printed"]) == (
        baseline["kind"], baseline["message"], baseline["printed"])
    assert last["live"] == 0 and report["counting"]["live"] == 0
    check_no_leak(report)


def test_zero_length_requests_that_fail_are_no_failure(shim, tmp_path):
    """A graph without slots: the body needs no vector and every request of
    the kernel is for zero bytes, so a null answer changes nothing."""
    report = run_driver(shim, "native", "no-slots", tmp_path)
    *failing, last = report["records"]
    assert failing and not last["injected"]
    for record in failing:
        assert record["injected"] and record["size"] == 0, record
        assert record["kind"] == "ok" and record["same"] and record["printed"] == "", record
    check_no_leak(report)


@pytest.mark.parametrize("scenario", ["dicts", "wide", "bad-alpha", "negative"])
def test_each_interpreter_allocation_fails_in_turn(shim, scenario, tmp_path):
    """Where the interpreter cannot allocate, the call raises MemoryError;
    a failure the interpreter absorbs (a traceback entry that cannot be
    made) leaves the outcome of the normal call."""
    report = run_driver(shim, "python", scenario, tmp_path)
    baseline = report["baseline"]
    *failing, last = report["records"]
    assert failing and not last["injected"]
    assert any(r["kind"] == "MemoryError" for r in failing)
    for record in failing:
        if record["kind"] == "MemoryError":
            # The kernel never runs out of memory here: at most its
            # negative-total line, when the failure came after it.
            assert "Memory allocation failed" not in record["printed"], record
        elif baseline["kind"] == "ok":
            assert record["kind"] == "ok" and record["same"], record
        else:
            assert (record["kind"], record["message"]) == (baseline["kind"], baseline["message"])
    check_no_leak(report)
