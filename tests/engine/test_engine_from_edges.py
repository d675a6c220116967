"""PageRank.from_edges ranks as PageRank(DiGraph(rows)) and run_pagerank on
that graph, to the bit: nodes numbered by first appearance (source before
target), a repeated edge in its first place with its last weight, each list
newest first as add_edges_from links it."""

import array
import math
import random

import pytest

from varkel import PageRank
from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

from support.builds import FREE_THREADED
from test_engine_identity import bits


def columns(rows):
    return [r[0] for r in rows], [r[1] for r in rows], [r[2] for r in rows]


def check_same_as_graph(rows, engine, **kwargs):
    graph = DiGraph(rows)
    expected = run_pagerank(graph, **kwargs)
    assert engine.nodes == tuple(graph.nodes)
    assert bits(engine.run(**kwargs)) == bits(expected)
    assert bits(engine.run(threads=3, **kwargs)) == bits(PageRank(graph).run(**kwargs))


def repeated_rows(seed, nodes, count, names=int):
    """Random rows in which many edges repeat with other weights, and some
    nodes are only ever targets."""
    rnd = random.Random(seed)
    rows = []
    for _ in range(count):
        u, v = rnd.randrange(nodes), rnd.randrange(nodes + 5)
        rows.append((names(u), names(v), rnd.choice([0.0, 1.0, rnd.random() * 4])))
    rows += rnd.sample(rows, count // 4)
    rows = [(u, v, w + 1.0) if i % 3 else (u, v, w) for i, (u, v, w) in enumerate(rows)]
    return rows


ROW_SETS = {
    "empty": [],
    "self loop": [(0, 0, 2.0)],
    # The list order decides the sums' order: three weights whose sum
    # depends on the order they are added in.
    # Newest first the total is (-1e16 + 1e16) + 1 = 1; oldest first it
    # would be (1 + 1e16) - 1e16 = 0, a dangling node.
    "order of a sum": [(0, 1, 1.0), (0, 2, 1e16), (0, 3, -1e16), (1, 0, 1.0), (2, 0, 1.0),
                       (3, 0, 1.0)],
    "repeats": [(0, 1, 1.0), (1, 2, 1.0), (0, 1, 3.0), (2, 0, 1.0), (0, 2, 2.0), (0, 1, 0.5)],
    "zero total": [("a", "b", 0.0), ("b", "a", 1.0), ("a", "c", 0.0)],
    "mixed names": [("x", 1, 1.0), (1, 2.5, 2.0), (2.5, "x", 1.0), (True, "x", 1.0)],
    "random": repeated_rows(1, 200, 3000),
    "random str": repeated_rows(2, 100, 1000, names=lambda i: f"n{i}"),
}


@pytest.mark.parametrize("name", sorted(ROW_SETS))
def test_sequences_rank_as_the_graph_of_the_rows(name):
    rows = ROW_SETS[name]
    sources, targets, weights = columns(rows)
    engine = PageRank.from_edges(sources, targets, weights)
    check_same_as_graph(rows, engine)
    if rows:
        pers = {rows[0][0]: 1.0}
        check_same_as_graph(rows, engine, personalization=pers, alpha=0.6)


def test_without_weights_every_edge_weighs_one():
    rows = [(u, v, 1.0) for u, v, _ in ROW_SETS["random"]]
    sources, targets, _ = columns(rows)
    check_same_as_graph(rows, PageRank.from_edges(sources, targets))


@pytest.mark.parametrize("codes", [("i", "q", "d"), ("q", "l", "f"), ("B", "h", "i"),
                                   ("L", "Q", "q")])
def test_buffers_of_any_width(codes):
    rnd = random.Random(3)
    n = 120 if codes[0] != "B" else 100
    rows = [(rnd.randrange(n), rnd.randrange(n), float(rnd.randrange(1, 5))) for _ in range(900)]
    sources = array.array(codes[0], [r[0] for r in rows])
    targets = array.array(codes[1], [r[1] for r in rows])
    weights = array.array(codes[2], [int(r[2]) if codes[2] in "iq" else r[2] for r in rows])
    check_same_as_graph(rows, PageRank.from_edges(sources, targets, weights))


def test_numpy_arrays():
    if FREE_THREADED:
        pytest.skip("NumPy is not built for the free-threaded interpreter")
    import numpy as np
    rows = ROW_SETS["random"]
    src = np.array([r[0] for r in rows], dtype=np.int32)
    dst = np.array([r[1] for r in rows], dtype=np.uint64)
    w = np.array([r[2] for r in rows], dtype=np.float64)
    check_same_as_graph(rows, PageRank.from_edges(src, dst, w))
    # Strided views are read through their strides.
    both = np.stack([src.astype(np.int64), dst.astype(np.int64)], axis=1)
    check_same_as_graph(rows, PageRank.from_edges(both[:, 0], both[:, 1], w))


def test_buffer_and_sequence_together():
    rows = ROW_SETS["random"]
    sources, targets, weights = columns(rows)
    engine = PageRank.from_edges(array.array("q", sources), targets, array.array("d", weights))
    check_same_as_graph(rows, engine)


@pytest.mark.parametrize("rows, message", [
    ([("a", "b", math.nan)], r"weight of edge 'a' -> 'b' is not finite \(nan\)"),
    ([(0, 1, 1e308), (0, 2, 1e308)], r"out-weight total of node 0 is not finite \(inf\)"),
    ([("x", "y", 1.0), ("x", "z", -2.0), ("x", "y", 0.5)],
     r"out-weight total of node 'x' is negative \(-1.5\)"),
])
def test_refusals_name_the_node(rows, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        PageRank.from_edges(*columns(rows))
    with pytest.raises(ValueError, match=f"^{message}$"):
        PageRank(DiGraph(rows))


@pytest.mark.parametrize("args, error", [
    (([0, 1], [1]), ValueError),
    (([0, 1], [1, 0], [1.0]), ValueError),
    (("ab", "cd"), TypeError),
    ((5, [1]), TypeError),
    (([0], [1], ["w"]), TypeError),
    ((array.array("d", [0.0]), [1], memoryview(b"x").cast("c")), ValueError),
])
def test_bad_columns(args, error):
    with pytest.raises(error):
        PageRank.from_edges(*args)
