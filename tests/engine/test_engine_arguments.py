"""What PageRank refuses: weights it cannot rank, and arguments that
run_pagerank's binder refuses too (with the same exception)."""

import math
import struct

import pytest

from varkel import PageRank
from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

from support.graphs import build

INF = math.inf
NAN = math.nan


@pytest.mark.parametrize("edges, message", [
    ([("a", "b", NAN), ("b", "a", 1.0)], r"weight of edge 'a' -> 'b' is not finite \(nan\)"),
    ([("a", "b", 1.0), ("b", "a", -INF)], r"weight of edge 'b' -> 'a' is not finite \(-inf\)"),
    # The total overflows although each weight is finite.
    ([(0, 1, 1e308), (0, 2, 1e308), (1, 0, 1.0), (2, 0, 1.0)],
     r"out-weight total of node 0 is not finite \(inf\)"),
    ([("x", "y", 1.0), ("x", "z", -2.5), ("y", "x", 1.0)],
     r"out-weight total of node 'x' is negative \(-1.5\)"),
])
def test_unrankable_weights_are_refused_naming_the_node(edges, message):
    graph = build(edges=edges)
    with pytest.raises(ValueError, match=f"^{message}$"):
        PageRank(graph)


def test_refusal_names_the_first_node_in_node_order():
    graph = build(edges=[("p", "q", -1.0), ("q", "p", NAN)])
    with pytest.raises(ValueError, match="'p' is negative"):
        PageRank(graph)


@pytest.mark.parametrize("kwargs", [
    {"alpha": "0.5"}, {"alpha": None}, {"tol": []}, {"max_iter": "3"}, {"max_iter": None},
    {"max_iter": 2**40}, {"max_iter": -(2**40)}, {"init_score": [1.0]},
    {"personalization": 3}, {"dangling_weight": "ab"}, {"personalization": {}},
    {"personalization": {0: "w"}}, {"init_score": {0: 1.0, 1: -1.0}},
    {"dangling_weight": {0: 1, 1: None}}, {"alpha": float("nan")},
])
def test_bad_arguments_raise_as_run_pagerank_does(kwargs):
    graph = build(edges=[(0, 1, 1.0), (1, 0, 2.0)])
    try:
        run_pagerank(graph, **kwargs)
        expected = None
    except Exception as e:  # noqa: BLE001 -- the type is compared
        expected = type(e)
    if expected is None:
        # run_pagerank ranks it: so does the engine, to the same values.
        got = PageRank(graph).run(**kwargs)
        want = run_pagerank(graph, **kwargs)
        assert [(k, struct.pack("<d", v)) for k, v in got.items()] == [
            (k, struct.pack("<d", v)) for k, v in want.items()]
        return
    with pytest.raises(expected):
        PageRank(graph).run(**kwargs)


@pytest.mark.parametrize("threads, error", [(0, ValueError), (-3, ValueError), ("2", TypeError),
                                             (2.0, TypeError), (True, TypeError)])
def test_bad_thread_counts(threads, error):
    with pytest.raises(error):
        PageRank(build(edges=[(0, 1, 1.0)])).run(threads=threads)


@pytest.mark.parametrize("value", [None, [(0, 1)], {"a": 1}, 3])
def test_only_a_digraph_is_taken(value):
    with pytest.raises(TypeError, match="expected DiGraph"):
        PageRank(value)


def test_unknown_and_repeated_arguments():
    engine = PageRank(DiGraph())
    with pytest.raises(TypeError):
        engine.run(beta=0.5)
    with pytest.raises(TypeError):
        engine.run(None, None, None, 0.85, 100, 1e-6, 1, 5)
    with pytest.raises(TypeError):
        engine.run(None, init_score=None)
