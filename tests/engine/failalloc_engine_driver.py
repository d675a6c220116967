"""Makes every allocation of one engine call fail in turn.

    python3 failalloc_engine_driver.py SHIM MODE SCENARIO OUT.json

Runs with the failalloc shim (tests/support/failalloc.c) preloaded;
test_engine_alloc_failure.py starts it.  MODE "native" fails the C library
allocations made from inside varkel._engine, MODE "python" the
interpreter's allocations during the call.  For N = 1, 2, ... the call of
SCENARIO runs with its Nth counted allocation failing, until N is past the
last one; each outcome is recorded with the engine's blocks still held
afterwards and whether a normal call afterwards gives the right result.
"""

import array
import gc
import json
import os
import struct
import sys

from varkel import PageRank

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from support import hardening as hs  # noqa: E402
from support.graphs import build  # noqa: E402

import ctypes  # noqa: E402

TARGET = b"/varkel/_engine."
LIMIT = 100_000

# Slot 3 is empty; the out lists give a dangling node and a zero total.
EDGES = [(0, 1, 1.0), (1, 2, 2.0), (2, 0, 1.0), (3, 0, 1.0), (4, 4, 1.0), (2, 4, 0.5),
         (5, 1, 0.0)]


def graph():
    return build(edges=EDGES, removed=[3])


def rows():
    return ([u for u, _, _ in EDGES], [v for _, v, _ in EDGES], [w for _, _, w in EDGES])


def scenario(name):
    """(callable, args, kwargs) of one call."""
    engine = PageRank(graph())
    if name == "build":
        return PageRank, (graph(),), {}
    if name == "run":
        return engine.run, (), {"threads": 1}
    if name == "dicts":
        return engine.run, (), {"init_score": {0: 1.0, 2: 3.0}, "personalization": {1: 1.0},
                                "dangling_weight": {4: 2.0, 9: 1.0}, "threads": 1}
    if name == "many":
        return engine.run_many, ([None, {0: 1.0}, {1: 2.0, 2: 1.0}],), {"threads": 1}
    if name == "from-edges":
        return PageRank.from_edges, rows(), {}
    if name == "from-arrays":
        src, dst, w = rows()
        return PageRank.from_edges, (array.array("q", src), array.array("q", dst),
                                     array.array("d", w)), {}
    if name == "refused":
        return PageRank, (build(edges=[("a", "b", -1.0), ("b", "a", 1.0)]),), {}
    raise SystemExit(f"unknown scenario {name}")


def summary(result):
    """Something comparable of an outcome: scores by bits."""
    if isinstance(result, PageRank):
        result = result.run(threads=1)
    if isinstance(result, list):
        return [summary(r) for r in result]
    if result is None:
        return None
    return [(repr(k), struct.pack("<d", v).hex()) for k, v in result.items()] + [
        result.iterations]


def outcome_of(call):
    try:
        return summary(call()), "ok", ""
    except BaseException as e:  # noqa: BLE001 -- every outcome is recorded
        return None, type(e).__name__, str(e)


def main(shim, mode, name, out_path):
    lib = ctypes.PyDLL(shim)
    lib.failalloc_call.restype = ctypes.py_object
    lib.failalloc_call.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_long,
                                   ctypes.py_object, ctypes.py_object, ctypes.py_object]
    lib.failalloc_calls.restype = ctypes.c_long
    lib.failalloc_injected.restype = ctypes.c_int
    lib.failalloc_live.restype = ctypes.c_long
    python = 1 if mode == "python" else 0
    func, args, kwargs = scenario(name)

    baseline = outcome_of(lambda: func(*args, **kwargs))
    records = []
    gc.collect()
    watched = [*args, *kwargs.values()]
    refcounts_before = [sys.getrefcount(o) for o in watched]
    for n in range(1, LIMIT):
        def armed(n=n):
            result = lib.failalloc_call(python, TARGET, n, func, args, kwargs)
            return result
        got = outcome_of(armed)
        injected = bool(lib.failalloc_injected())
        live = lib.failalloc_live()
        after = outcome_of(lambda: func(*args, **kwargs))
        records.append(dict(n=n, injected=injected, live=live, kind=got[1], message=got[2],
                            same=got[0] == baseline[0] and got[1] == baseline[1],
                            after_same=after == baseline))
        if not injected:
            break
    gc.collect()
    report = dict(baseline=dict(kind=baseline[1], message=baseline[2]), records=records,
                  refcounts_same=[sys.getrefcount(o) for o in watched] == refcounts_before,
                  leak_check=hs.leak_check())
    with open(out_path, "w") as f:
        json.dump(report, f)


if __name__ == "__main__":
    main(*sys.argv[1:])
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)
