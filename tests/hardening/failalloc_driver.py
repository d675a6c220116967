"""Makes every allocation of one run_pagerank call fail in turn.

    python3 failalloc_driver.py SHIM MODE SCENARIO OUT.json

Runs with the failalloc shim (SHIM) preloaded; test_alloc_failure.py starts
it.  MODE "native" fails the C library allocations made from inside the
varkel.pagerank extension (the body's vectors and every buffer of the
kernel); MODE "python" fails the interpreter's allocations made during the
call.  For N = 1, 2, ... the call of SCENARIO (support.hardening) runs with
its Nth counted allocation failing, until N is past the last one.  For each
N it records the outcome, the kernel's "[Err] " lines, how many blocks the
extension still holds, and whether a normal call afterwards still gives the
right result; around the whole loop, the reference counts of the arguments
and the number of objects the collector tracks.
"""

import ctypes
import gc
import json
import os
import sys
import tempfile

from varkel.pagerank import run_pagerank

# The shared helpers are the package tests/support: pytest puts tests/ on
# sys.path for the tests, this script puts it there for itself.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from support import hardening as hs  # noqa: E402

TARGET = b"/varkel/pagerank."
LIMIT = 100_000

libc = ctypes.CDLL(None)


def outcome_of(call):
    """Runs call(); returns (result or None, exception type name or "ok",
    message, kernel output)."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as out:
        os.dup2(out.fileno(), 1)
        try:
            result, kind, message = call(), "ok", ""
        except BaseException as e:  # noqa: BLE001 -- every outcome is recorded
            result, kind, message = None, type(e).__name__, str(e)
        finally:
            libc.fflush(None)
            os.dup2(saved, 1)
            os.close(saved)
        out.seek(0)
        printed = out.read().decode("utf-8", "replace")
    return result, kind, message, printed


def main(shim, mode, scenario, out_path):
    lib = ctypes.PyDLL(shim)
    lib.failalloc_call.restype = ctypes.py_object
    lib.failalloc_call.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_long,
                                   ctypes.py_object, ctypes.py_object, ctypes.py_object]
    lib.failalloc_calls.restype = ctypes.c_long
    lib.failalloc_injected.restype = ctypes.c_int
    lib.failalloc_failed_size.restype = ctypes.c_size_t
    lib.failalloc_live.restype = ctypes.c_long
    python = 1 if mode == "python" else 0

    graph, args, kwargs = hs.scenario_call(scenario)
    args = (graph, *args)

    def plain():
        return run_pagerank(*args, **kwargs)

    def armed(n):
        return lambda: lib.failalloc_call(python, TARGET, n, run_pagerank, args, kwargs)

    baseline = outcome_of(plain)
    # Counting only: how many allocations the call makes, and none of them
    # may still be held once it has returned.
    counting = outcome_of(armed(0))
    counted, live_after_counting = lib.failalloc_calls(), lib.failalloc_live()

    watched = [graph, graph._node_map, *args[1:], *kwargs.values()]
    for d in [a for a in watched if isinstance(a, dict)]:
        watched += [*d.keys(), *d.values()]
    records = []
    gc.collect()
    refcounts_before = [sys.getrefcount(o) for o in watched]
    tracked_before = len(gc.get_objects())

    for n in range(1, LIMIT):
        result, kind, message, printed = outcome_of(armed(n))
        injected = lib.failalloc_injected()
        record = dict(
            n=n, injected=bool(injected), calls=lib.failalloc_calls(),
            size=lib.failalloc_failed_size(), live=lib.failalloc_live(),
            kind=kind, message=message, printed=printed,
            same=kind == "ok" and baseline[1] == "ok" and hs.same_scores(result, baseline[0]))
        del result
        after = outcome_of(plain)
        record["after_same"] = (after[1] == baseline[1] and after[2] == baseline[2]
                                and (after[1] != "ok" or hs.same_scores(after[0], baseline[0])))
        del after
        records.append(json.dumps(record))
        del record
        if not injected:
            break

    gc.collect()
    tracked_after = len(gc.get_objects())
    refcounts_after = [sys.getrefcount(o) for o in watched]
    report = dict(
        baseline=dict(kind=baseline[1], message=baseline[2], printed=baseline[3]),
        counting=dict(kind=counting[1], same=counting[1] == baseline[1],
                      calls=counted, live=live_after_counting),
        records=[json.loads(r) for r in records],
        refcounts_before=refcounts_before,
        refcounts_after=refcounts_after,
        tracked_before=tracked_before,
        tracked_after=tracked_after,
    )
    del baseline, counting
    gc.collect()
    report["leak_check"] = hs.leak_check()
    with open(out_path, "w") as f:
        json.dump(report, f)


if __name__ == "__main__":
    main(*sys.argv[1:])
    sys.stdout.flush()
    sys.stderr.flush()
    # Past our own leak check: skip the sanitizer's check at exit, which
    # would see what the interpreter leaves behind.
    os._exit(0)
