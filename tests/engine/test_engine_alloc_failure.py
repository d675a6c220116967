"""Every allocation of an engine call failing in turn: one clean
MemoryError each time (or the normal outcome, where a failure is absorbed),
no block of the engine left allocated, no reference leaked, and later
calls unaffected.  The driver (failalloc_engine_driver.py) runs in a
subprocess with the failalloc shim preloaded."""

import os

import pytest

from support import hardening as hs

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "failalloc_engine_driver.py")
SCENARIOS = ["build", "run", "dicts", "many", "from-edges", "from-arrays", "refused"]


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    return hs.compile_helper("failalloc.c", tmp_path_factory.mktemp("failalloc") / "failalloc.so")


def run_driver(shim, mode, scenario, tmp_path):
    proc, report = hs.run_failalloc_driver(DRIVER, shim, mode, scenario, tmp_path)
    assert proc.stdout == ""
    return report


@pytest.mark.parametrize("mode", ["native", "python"])
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_each_allocation_fails_cleanly(shim, mode, scenario, tmp_path):
    report = run_driver(shim, mode, scenario, tmp_path)
    baseline = report["baseline"]
    *failing, last = report["records"]
    assert not last["injected"] and last["same"]
    if mode == "native":
        assert failing, "the call made no allocation of its own"
    for record in failing:
        assert record["injected"], record
        assert record["live"] == 0, record
        assert record["after_same"], record
        if record["kind"] != "MemoryError":
            # Absorbed: the outcome of the normal call.
            assert (record["kind"], record["message"]) == (baseline["kind"],
                                                           baseline["message"]), record
            assert record["kind"] != "ok" or record["same"], record
    if mode == "native":
        assert any(r["kind"] == "MemoryError" for r in failing)
    assert report["refcounts_same"]
    assert report["leak_check"] in (None, 0)
