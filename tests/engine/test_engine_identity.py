"""PageRank(graph).run gives run_pagerank's scores to the bit.

Every parameter, every thread count, graphs with empty slots, self loops,
zero and negative weights (with non-negative totals), names of several
types; and the ranking's own report (iterations, residual, converged)
against what run_pagerank computes for the same iterations.
"""

import math
import random
import struct
import types
from fractions import Fraction

import pytest

from varkel import PageRank, Ranking
from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

from support.builds import FREE_THREADED
from support.graphs import build


def bits(mapping):
    """(name, the score's 64 bits) in the mapping's order."""
    return [(name, struct.pack("<d", value)) for name, value in mapping.items()]


def assert_identical(ranking, expected):
    assert isinstance(ranking, Ranking)
    assert bits(ranking) == bits(expected)


def random_graph(seed, nodes, edges, removed=0, negative=False, names=int):
    """A graph of random weighted rows in one add_edges_from call, some
    self loops and zero weights, then `removed` nodes taken out."""
    rnd = random.Random(seed)
    rows = []
    for _ in range(edges):
        u, v = rnd.randrange(nodes), rnd.randrange(nodes)
        w = rnd.choice([0.0, 1.0, 0.5, rnd.random() * 3, rnd.expovariate(1.0)])
        rows.append((names(u), names(v), w))
    if negative:
        # A negative edge beside a larger positive one keeps the total >= 0.
        for u in range(0, nodes, 7):
            rows.append((names(u), names((u + 1) % nodes), 5.0))
            rows.append((names(u), names((u + 2) % nodes), -2.5))
    g = DiGraph()
    g.add_edges_from(rows)
    for u in rnd.sample(range(nodes), removed):
        if g.has_node(names(u)):
            g.remove_node(names(u))
    return g


# Small graphs that each show one way the matrix can go wrong.
SMALL = {
    "empty": lambda: DiGraph(),
    "one node": lambda: build(nodes=[0]),
    "self loop only": lambda: build(edges=[(0, 0, 2.0)]),
    "chain": lambda: build(edges=[("a", "b", 1.0), ("b", "c", 2.0)]),
    # Slot 1 is empty, and slot 3 keeps edges into a removed node's slot.
    "removed nodes": lambda: build(edges=[(0, 1, 1.0), (1, 2, 1.0), (2, 0, 3.0), (3, 1, 1.0),
                                          (3, 0, 2.0), (2, 3, 0.5)], removed=[1]),
    # Out-weights of 0 and 0: a dangling node whose edges still make entries.
    "zero total": lambda: build(edges=[(0, 1, 0.0), (0, 2, 0.0), (1, 2, 1.0), (2, 0, 1.0)]),
    # +1 and -1 add up to exactly 0: dangling, its entries weigh 0.0.
    "cancelling weights": lambda: build(edges=[(0, 1, 1.0), (0, 2, -1.0), (1, 0, 1.0),
                                               (2, 1, 2.0)]),
    "negative weight": lambda: build(edges=[(0, 1, 3.0), (0, 2, -1.0), (1, 0, 1.0),
                                            (2, 0, 1.0)]),
    "mixed names": lambda: build(nodes=["x", 7, (1, 2), 2.5], edges=[("x", 7, 1.0),
                                                                     (7, (1, 2), 2.0),
                                                                     ((1, 2), "x", 1.0)]),
    "isolated nodes": lambda: build(nodes=range(5), edges=[(0, 1, 1.0)]),
}

LARGER = {
    "random": lambda: random_graph(1, 300, 2000),
    "random removed": lambda: random_graph(2, 300, 1500, removed=40),
    "random negative": lambda: random_graph(3, 200, 800, negative=True),
    "random str": lambda: random_graph(4, 150, 900, removed=10, names=lambda i: f"n{i}"),
}

GRAPHS = {**SMALL, **LARGER}


def weights_for(graph, seed, kind):
    """A weight mapping over some of the graph's nodes, plus a key that is
    no node (which counts in the sum)."""
    rnd = random.Random(seed)
    nodes = graph.nodes
    chosen = rnd.sample(nodes, min(len(nodes), 5))
    if kind == "float":
        w = {n: rnd.random() + 0.1 for n in chosen}
    elif kind == "int":
        w = {n: rnd.randrange(1, 5) for n in chosen}
    else:
        w = {n: Fraction(rnd.randrange(1, 9), 7) for n in chosen}
    w["not a node"] = 0.25 if kind != "int" else 1
    return w


ARGUMENTS = {
    "defaults": {},
    "alpha": {"alpha": 0.5},
    "alpha 1": {"alpha": 1.0},
    "max_iter 0": {"max_iter": 0},
    "max_iter 3": {"max_iter": 3},
    "tol 0": {"tol": 0.0, "max_iter": 40},
    "tol loose": {"tol": 1e-2},
    "int alpha": {"alpha": 1},
    "float max_iter": {"max_iter": 7.9},
}


def dict_arguments(graph, which):
    """run_pagerank keyword arguments with dicts, as `which` says."""
    if len(graph) == 0:
        return {}
    kinds = {"init_score": "float", "personalization": "int", "dangling_weight": "fraction"}
    return {name: weights_for(graph, i, kinds[name]) for i, name in enumerate(which)}


@pytest.mark.parametrize("graph_name", sorted(GRAPHS))
@pytest.mark.parametrize("args_name", sorted(ARGUMENTS))
def test_scores_match_run_pagerank(graph_name, args_name):
    graph = GRAPHS[graph_name]()
    kwargs = ARGUMENTS[args_name]
    engine = PageRank(graph)
    assert_identical(engine.run(**kwargs), run_pagerank(graph, **kwargs))


DICTS = [("init_score",), ("personalization",), ("dangling_weight",),
         ("init_score", "personalization"), ("personalization", "dangling_weight"),
         ("init_score", "personalization", "dangling_weight")]


@pytest.mark.parametrize("graph_name", sorted(GRAPHS))
@pytest.mark.parametrize("which", DICTS, ids="+".join)
def test_dicts_match_run_pagerank(graph_name, which):
    graph = GRAPHS[graph_name]()
    kwargs = dict_arguments(graph, which)
    engine = PageRank(graph)
    expected = run_pagerank(graph, **kwargs)
    assert_identical(engine.run(**kwargs), expected)
    # Any Mapping is taken as the dict with the same items.
    proxies = {k: types.MappingProxyType(v) for k, v in kwargs.items()}
    assert_identical(engine.run(**proxies), expected)


@pytest.mark.parametrize("threads", range(1, 9))
@pytest.mark.parametrize("graph_name", sorted(LARGER))
def test_bits_do_not_depend_on_threads(graph_name, threads):
    graph = GRAPHS[graph_name]()
    engine = PageRank(graph)
    kwargs = dict_arguments(graph, ("personalization", "dangling_weight"))
    assert_identical(engine.run(threads=threads), run_pagerank(graph))
    assert_identical(engine.run(threads=threads, **kwargs), run_pagerank(graph, **kwargs))


@pytest.mark.parametrize("path", ["examples/celegansneural.txt", "examples/lesmis.txt",
                                  "examples/polblogs.txt"])
def test_real_graphs(path, request):
    rows = []
    with open(request.config.rootpath / path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2 and not line.startswith("#") and fields[0] != "source":
                rows.append((fields[0], fields[1], float(fields[2]) if len(fields) > 2 else 1.0))
    graph = DiGraph()
    graph.add_edges_from(rows)
    engine = PageRank(graph)
    for threads in (1, 3, 8):
        assert_identical(engine.run(threads=threads), run_pagerank(graph))
    top = max(graph.nodes, key=graph.in_degree)
    assert_identical(engine.run(personalization={top: 1.0}, threads=4),
                     run_pagerank(graph, personalization={top: 1.0}))


def l1_change(after, before):
    """The L1 change between two iterates, in node order."""
    change = 0.0
    for name in after:
        change += abs(after[name] - before[name])
    return change


@pytest.mark.parametrize("graph_name", ["chain", "removed nodes", "random", "random removed"])
def test_report_of_the_run(graph_name):
    graph = GRAPHS[graph_name]()
    ranking = PageRank(graph).run()
    assert ranking.converged
    k = ranking.iterations
    last, before = run_pagerank(graph, max_iter=k), run_pagerank(graph, max_iter=k - 1)
    assert_identical(ranking, last)
    assert struct.pack("<d", ranking.residual) == struct.pack("<d", l1_change(last, before))
    earlier = run_pagerank(graph, max_iter=k - 2)
    assert ranking.residual < len(graph) * 1e-06 <= l1_change(before, earlier)

    stopped = PageRank(graph).run(max_iter=k - 1)
    assert (stopped.iterations, stopped.converged) == (k - 1, False)
    assert_identical(stopped, before)


def test_report_without_iterations():
    ranking = PageRank(build(edges=[(0, 1, 1.0)])).run(max_iter=0)
    assert ranking.iterations == 0 and not ranking.converged and math.isnan(ranking.residual)
    assert_identical(ranking, run_pagerank(build(edges=[(0, 1, 1.0)]), max_iter=0))


def test_engine_keeps_its_copy_of_the_graph():
    graph = GRAPHS["random removed"]()
    expected = run_pagerank(graph)
    engine = PageRank(graph)
    nodes = graph.nodes
    graph.add_edge(nodes[0], nodes[1], 1e9)
    graph.remove_node(nodes[2])
    graph.add_node("new")
    assert_identical(engine.run(), expected)
    assert engine.num_nodes == len(expected)


def test_rankings_are_read_only_mappings_in_node_order():
    graph = build(nodes=["c", "a", "b", "d"], edges=[("a", "b", 1.0), ("b", "a", 1.0),
                                                     ("c", "a", 1.0)])
    ranking = PageRank(graph).run()
    expected = run_pagerank(graph)
    assert list(ranking) == list(expected) == ["c", "a", "b", "d"]
    assert ranking == expected and len(ranking) == 4 and "a" in ranking and "z" not in ranking
    assert [] not in ranking
    assert list(ranking.values()) == list(expected.values())
    assert list(ranking.items()) == list(expected.items())
    assert ranking.get("z") is None
    with pytest.raises(KeyError):
        ranking["z"]
    with pytest.raises(TypeError):
        ranking["a"] = 1.0
    # "c" and "d" score the same: ties come in node order.
    assert ranking.top(4) == sorted(expected.items(), key=lambda kv: -kv[1])
    assert [n for n, _ in ranking.top(4)][2:] == ["c", "d"]
    assert ranking.top(0) == [] and len(ranking.top(10)) == 4


def test_to_numpy_and_to_pandas():
    if FREE_THREADED:
        pytest.skip("NumPy and pandas are not built for the free-threaded interpreter")
    import numpy as np
    graph = GRAPHS["random removed"]()
    ranking = PageRank(graph).run()
    expected = run_pagerank(graph)
    array = ranking.to_numpy()
    assert array.dtype == np.float64 and array.tolist() == list(expected.values())
    series = ranking.to_pandas()
    assert list(series.index) == list(expected) and series.tolist() == list(expected.values())
