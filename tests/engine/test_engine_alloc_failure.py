"""Every allocation of an engine call failing in turn: one clean
MemoryError each time (or the normal outcome, where a failure is absorbed),
no block of the engine left allocated, no reference leaked, and later
calls unaffected.  The driver (failalloc_engine_driver.py) runs in a
subprocess with the failalloc shim preloaded."""

import json
import os
import subprocess
import sys

import pytest

from support import hardening as hs

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "failalloc_engine_driver.py")
SCENARIOS = ["build", "run", "dicts", "many", "from-edges", "from-arrays", "refused"]


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    return hs.compile_helper("failalloc.c", tmp_path_factory.mktemp("failalloc") / "failalloc.so")


def run_driver(shim, mode, scenario, tmp_path):
    out = tmp_path / "report.json"
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join([shim, *env.get("LD_PRELOAD", "").split()])
    if hs.sanitized():
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    proc = subprocess.run([sys.executable, DRIVER, shim, mode, scenario, str(out)], env=env,
                          capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout == ""
    return json.loads(out.read_text())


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
