"""10**5 calls cycling through every error path of the binder and the body,
mixed with successful calls: nothing may accumulate.

Memory is watched with tracemalloc (every allocation through the
interpreter, PYTHONMALLOC=malloc included) and, outside the sanitizer run
(whose allocator is not the C library's; its leak check covers that run),
through the bytes the C library's malloc has handed out and not taken back
(glibc's mallinfo2), where the kernel's and the body's native buffers live.
Each is read after a warm-up and after two equal rounds of calls: a leak
grows both rounds alike, while a cache or table that grows once to its
working size grows one of them at most, so the smaller growth is the one
held to the bound.  Neither is the resident set size, which counts what an
allocator keeps for reuse (mimalloc on the free-threaded build holds on to
some 12 MB after 3 * 10**5 calls) rather than what is leaked.  The reference
counts of every argument object must come back to where they were.
"""

import ctypes
import gc
import math
import sys
import tracemalloc
from fractions import Fraction

from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

from support import hardening as hs
from support.graphs import build
from support.names import DictSub, StrSub

try:
    import _testcapi
except ImportError:  # pragma: no cover - the toolchain root ships it
    _testcapi = None

CALLS = 100_000  # in two rounds of half as many
# Every traceback entry that the binder adds makes a code object whose names
# the interpreter interns and drops again; under that churn the table of
# interned strings grows once to its working size (by about 2 MB), some
# 10**4 calls in.  The warm-up takes it there before the baseline.
WARM_UP = 50_000
LIMIT = 1 << 20
# One native block of the smallest size (32 bytes with malloc's header)
# kept by one path of the ~50 adds 1,000 * 32 bytes a round.
NATIVE_LIMIT = 16 << 10


class Boom(Exception):
    pass


class RaisingFloat:
    def __float__(self):
        raise Boom


class RaisingIndex:
    def __index__(self):
        raise Boom

    def __int__(self):
        raise Boom


class EqRaises:
    """Hashes like "a", so a lookup of node "a" compares with it."""

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        raise Boom


class LaterUnhashable:
    """A node name that hashes while the graph is built, then raises."""

    armed = False

    def __hash__(self):
        if LaterUnhashable.armed:
            raise Boom
        return 12345


class NoDivide:
    """Adds up (with the builtin sum) but cannot be divided."""

    def __radd__(self, other):
        return self

    def __add__(self, other):
        return self


class RaisingName(str):
    def __eq__(self, other):
        raise Boom

    __hash__ = str.__hash__


def rebuild():
    return build(nodes="abcxd", edges=[("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 1.0),
                                        ("a", "c", 3.0), ("x", "a", 1.0)], removed="x")


class Grows:
    """A weight whose division adds a node to `graph` and removes it again:
    the node map keeps its size, the graph gains a slot."""

    def __init__(self, graph):
        self.graph = graph

    def __radd__(self, other):
        return 1

    def __truediv__(self, other):
        self.graph.add_node("extra")
        self.graph.remove_node("extra")
        return 0.5


class Renames:
    """A weight whose division adds a node map entry, undone after the call."""

    def __init__(self, node_map):
        self.node_map = node_map

    def __radd__(self, other):
        return 1

    def __truediv__(self, other):
        self.node_map["zz"] = 0
        return 0.5


def make_cases():
    g = rebuild()
    ok_default = run_pagerank(g)
    dicts = dict(init_score={"a": 1, "b": 2, "c": 3, "d": 4},
                 personalization={"a": Fraction(1, 2), "d": Fraction(3, 2)},
                 dangling_weight={"c": 1.0, "d": 2.0})
    ok_dicts = run_pagerank(g, **dicts)
    ok_short = run_pagerank(g, max_iter=2)

    no_map = rebuild()
    no_map._node_map = None
    str_idx = rebuild()
    str_idx._node_map = {"a": "0"}
    huge_idx = rebuild()
    huge_idx._node_map = {"a": 2**70}
    outside = rebuild()
    outside._node_map = {"a": 99}
    index_obj = rebuild()
    index_obj._node_map = {"a": RaisingIndex()}
    empty_live = DiGraph()
    empty_live._node_map = {"a": 0}
    negative = build(nodes="ab", edges=[("a", "b", 1.0), ("b", "a", -1.0)])
    unhashable = build(nodes=["a", LaterUnhashable()])
    LaterUnhashable.armed = True
    renamed = rebuild()
    rename_weight = Renames(renamed._node_map)

    def dict_changed():
        try:
            return run_pagerank(renamed, init_score={"a": rename_weight})
        finally:
            renamed._node_map.pop("zz", None)

    def graph_grew():
        fresh = rebuild()
        return run_pagerank(fresh, init_score={"a": Grows(fresh)})

    eight = (g, None, None, None, 0.85, 100, 1e-6, None)
    kw_alpha = StrSub("alpha")
    kw_raising = RaisingName("alpha")

    cases = [
        # successes
        ("defaults", lambda: run_pagerank(g), ok_default),
        ("all dicts", lambda: run_pagerank(g, **dicts), ok_dicts),
        ("positional", lambda: run_pagerank(g, None, None, None, 0.85, 100, 1e-6), ok_default),
        ("max_iter float", lambda: run_pagerank(g, max_iter=2.7), ok_short),
        ("max_iter bool", lambda: run_pagerank(g, max_iter=True),
         run_pagerank(g, max_iter=1)),
        ("empty graph", lambda: run_pagerank(DiGraph()), {}),
        # binder
        ("no arguments", lambda: run_pagerank(), TypeError),
        ("eight positional", lambda: run_pagerank(*eight), TypeError),
        ("eight positional and a keyword", lambda: run_pagerank(*eight, tol=1.0), TypeError),
        ("multiple values", lambda: run_pagerank(g, graph=g), TypeError),
        ("unexpected keyword", lambda: run_pagerank(g, foo=1), TypeError),
        ("graph missing", lambda: run_pagerank(alpha=0.5), TypeError),
        ("alpha None", lambda: run_pagerank(g, alpha=None), TypeError),
        ("alpha str", lambda: run_pagerank(g, alpha="0.5"), TypeError),
        ("alpha raises", lambda: run_pagerank(g, alpha=RaisingFloat()), Boom),
        ("alpha too big", lambda: run_pagerank(g, alpha=10**400), OverflowError),
        ("max_iter str", lambda: run_pagerank(g, max_iter="10"), TypeError),
        ("max_iter None", lambda: run_pagerank(g, max_iter=None), TypeError),
        ("max_iter inf", lambda: run_pagerank(g, max_iter=math.inf), OverflowError),
        ("max_iter nan", lambda: run_pagerank(g, max_iter=math.nan), ValueError),
        ("max_iter complex", lambda: run_pagerank(g, max_iter=1j), TypeError),
        ("max_iter raises", lambda: run_pagerank(g, max_iter=RaisingIndex()), Boom),
        ("tol str", lambda: run_pagerank(g, tol="x"), TypeError),
        ("graph None", lambda: run_pagerank(None), TypeError),
        ("graph dict", lambda: run_pagerank({}), TypeError),
        ("init_score list", lambda: run_pagerank(g, init_score=[1]), TypeError),
        ("dict subclass", lambda: run_pagerank(g, personalization=DictSub()), TypeError),
        ("dangling_weight str", lambda: run_pagerank(g, dangling_weight="a"), TypeError),
        ("str subclass keyword", lambda: run_pagerank(g, **{kw_alpha: 0.85}), ok_default),
        ("keyword compare raises", lambda: run_pagerank(g, **{kw_raising: 0.5}), Boom),
        # body
        ("sum fails", lambda: run_pagerank(g, init_score={"a": 1, "b": "x"}), TypeError),
        ("lookup compare raises", lambda: run_pagerank(g, init_score={EqRaises(): 1}), Boom),
        ("lookup hash raises", lambda: run_pagerank(unhashable, init_score={"a": 1}), Boom),
        ("result key hash raises", lambda: run_pagerank(unhashable), Boom),
        ("empty dict", lambda: run_pagerank(g, init_score={}), ZeroDivisionError),
        ("zero sum", lambda: run_pagerank(g, personalization={"a": 1, "b": -1}),
         ZeroDivisionError),
        ("weight cannot divide", lambda: run_pagerank(g, dangling_weight={"a": NoDivide()}),
         TypeError),
        ("quotient not float", lambda: run_pagerank(g, init_score={"a": 1j}), TypeError),
        ("node map None", lambda: run_pagerank(no_map), AttributeError),
        ("slot str", lambda: run_pagerank(str_idx), TypeError),
        ("slot too big", lambda: run_pagerank(huge_idx), OverflowError),
        ("slot outside", lambda: run_pagerank(outside), IndexError),
        ("slot raises", lambda: run_pagerank(index_obj), Boom),
        ("no live node", lambda: run_pagerank(empty_live), ZeroDivisionError),
        ("max_iter 2**31", lambda: run_pagerank(g, max_iter=2**31), OverflowError),
        ("node map changed size", dict_changed,
         (RuntimeError, "dictionary changed size during iteration")),
        ("graph changed size", graph_grew,
         (RuntimeError, "graph changed size during run_pagerank()")),
        ("negative out weights", lambda: run_pagerank(negative),
         (RuntimeError, "Sum of out weights is negative")),
    ]
    if _testcapi is not None:
        cases += [
            ("keyword name not str",
             lambda: _testcapi.pyobject_vectorcall(run_pagerank, (g, 0.5), (5,)), TypeError),
            ("str subclass keyword, native call",
             lambda: _testcapi.pyobject_vectorcall(run_pagerank, (g, 0.85), (kw_alpha,)),
             ok_default),
        ]
    watched = [g, no_map, str_idx, huge_idx, outside, index_obj, empty_live, negative, renamed,
               unhashable, kw_alpha, kw_raising, *eight, *dicts.values()]
    for d in [o for o in watched if isinstance(o, dict)]:
        watched += [*d.keys(), *d.values()]
    return cases, watched


def run_cycle(cases, count, failures):
    """Makes `count` calls, cycling through `cases`; each expects a result
    dict, an exception type, or an exception type and message."""
    n = len(cases)
    for i in range(count):
        name, call, expected = cases[i % n]
        try:
            result = call()
        except Exception as e:  # noqa: BLE001 -- compared below
            if isinstance(expected, tuple):
                wrong = type(e) is not expected[0] or str(e) != expected[1]
            else:
                wrong = type(e) is not expected
            if wrong and len(failures) < 10:
                failures.append((name, repr(e)))
        else:
            if not isinstance(expected, dict) or not hs.same_scores(result, expected):
                if len(failures) < 10:
                    failures.append((name, result))


def traced_blocks():
    """Blocks that tracemalloc follows, not counting its own snapshots."""
    snapshot = tracemalloc.take_snapshot().filter_traces(
        [tracemalloc.Filter(False, tracemalloc.__file__)])
    return len(snapshot.traces)


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def _mallinfo2():
    try:
        call = ctypes.CDLL(None).mallinfo2
    except AttributeError:  # not glibc, or one before 2.33
        return None
    call.restype = _MallInfo2
    return call


MALLINFO2 = None if hs.sanitized() else _mallinfo2()


def native_bytes():
    """The bytes malloc has handed out and not taken back (small blocks in
    its arenas, large ones mapped on their own), less tracemalloc's own."""
    info = MALLINFO2()
    return info.uordblks + info.hblkhd - tracemalloc.get_tracemalloc_memory()


def measure():
    gc.collect()
    return {"traced": tracemalloc.get_traced_memory()[0], "blocks": traced_blocks(),
            "native": native_bytes() if MALLINFO2 is not None else 0}


def steady_growth(readings):
    """Per measure, the smaller growth of the two rounds between the three
    readings."""
    first, middle, last = readings
    return {key: min(middle[key] - first[key], last[key] - middle[key]) for key in first}


def test_calls_through_every_path_leave_nothing_behind(capfd):
    cases, watched = make_cases()
    failures = []
    # Warm up with tracing on, so that whatever the interpreter allocates
    # once (caches, tables growing to their working size, tracemalloc's own)
    # is in place before the first reading.
    tracemalloc.start()
    try:
        run_cycle(cases, WARM_UP, failures)
        assert failures == []
        readings = [measure()]
        refcounts = [sys.getrefcount(o) for o in watched]
        for _ in range(2):
            run_cycle(cases, CALLS // 2, failures)
            readings.append(measure())
    finally:
        tracemalloc.stop()
    assert failures == []
    assert [sys.getrefcount(o) for o in watched] == refcounts
    growth = steady_growth(readings)
    assert growth["traced"] < LIMIT, readings
    # Far below the limit in bytes, one object kept by one path of the ~50
    # would still add some 1000 blocks a round.
    assert growth["blocks"] < 100, readings
    assert growth["native"] < NATIVE_LIMIT, readings
    # The kernel's line for each negative total, and nothing else.
    out = capfd.readouterr().out.splitlines()
    assert set(out) == {"[Err] Sum of out weights is negative for node 1"}
