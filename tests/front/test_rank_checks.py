"""What varkel.rank refuses, each with its one-line message, and what it
does on the edges of its domain: unknown vector keys, any Mapping for the
vectors, non-convergence, the default tol, the empty graph.  The DiGraph
cases need neither NumPy nor NetworkX, so they run on every build."""

import collections
import math
import types
import warnings

import pytest

import varkel
from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

from front_graphs import peer


def cycle_with_tail():
    """a -> b -> c -> a, c -> d; d is dangling."""
    g = DiGraph()
    for u, v, w in [("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 1.0), ("c", "d", 3.0)]:
        g.add_edge(u, v, w)
    return g


def with_edge(u, v, w):
    g = cycle_with_tail()
    g.add_edge(u, v, w)
    return g


REFUSED = [
    # (keywords, graph or None for cycle_with_tail(), error, message)
    ({"alpha": 1.5}, None, ValueError, r"alpha must be between 0 and 1, not 1\.5"),
    ({"alpha": -0.01}, None, ValueError, r"alpha must be between 0 and 1, not -0\.01"),
    ({"alpha": math.nan}, None, ValueError, r"alpha must be between 0 and 1, not nan"),
    ({"alpha": "0.85"}, None, TypeError, r"alpha must be a real number, not str"),
    ({"alpha": True}, None, TypeError, r"alpha must be a real number, not bool"),
    ({"tol": -1}, None, ValueError, r"tol must be a finite number >= 0, not -1"),
    ({"tol": math.nan}, None, ValueError, r"tol must be a finite number >= 0, not nan"),
    ({"tol": math.inf}, None, ValueError, r"tol must be a finite number >= 0, not inf"),
    ({"max_iter": 1.5}, None, TypeError, r"max_iter must be an int, not float"),
    ({"max_iter": True}, None, TypeError, r"max_iter must be an int, not bool"),
    ({"max_iter": -1}, None, ValueError, r"max_iter must be between 0 and 2147483647, not -1"),
    ({"max_iter": 2**31}, None, ValueError, r"max_iter must be between 0 and 2147483647"),
    ({"threads": 0}, None, ValueError, r"threads must be at least 1, not 0"),
    ({"threads": 2.0}, None, TypeError, r"threads must be an int or None, not float"),
    ({"on_nonconvergence": "ignore"}, None, ValueError,
     r"on_nonconvergence must be 'raise' or 'warn', not 'ignore'"),
    ({"personalization": [("a", 1)]}, None, TypeError,
     r"personalization must be a dict, another Mapping or a pandas Series, not list"),
    ({"personalization": {"a": -1}}, None, ValueError,
     r"personalization\['a'\] is -1; values must be finite numbers >= 0"),
    ({"init_score": {"a": math.inf}}, None, ValueError,
     r"init_score\['a'\] is inf; values must be finite numbers >= 0"),
    ({"dangling_weight": {"d": math.nan}}, None, ValueError,
     r"dangling_weight\['d'\] is nan; values must be finite numbers >= 0"),
    ({"personalization": {"a": "1"}}, None, TypeError,
     r"personalization\['a'\] is '1', not a number"),
    ({"personalization": {0: 1, 33: 1}}, None, ValueError,
     r"no key of personalization is a node of the graph \(such as 0, a int\)"),
    ({"personalization": {"a": 0, "b": 0.0}}, None, ValueError,
     r"the values of personalization add up to 0"),
    ({"personalization": {}}, None, ValueError, r"personalization is empty"),
    ({}, with_edge("d", "a", -0.5), ValueError,
     r"edge 'd' -> 'a' has negative weight -0\.5; weights must be >= 0"),
    ({}, with_edge("d", "a", math.nan), ValueError,
     r"edge 'd' -> 'a' has weight nan; weights must be finite numbers"),
    ({}, with_edge("a", "d", math.inf), ValueError,
     r"edge 'a' -> 'd' has weight inf; weights must be finite numbers"),
    ({}, [("a", "b")], TypeError, r"graph must be a varkel DiGraph, a NetworkX graph, .* not list"),
    ({}, (["a"], ["b"], [1.0], [2]), ValueError,
     r"a tuple of edges holds \(sources, targets\) or \(sources, targets, weights\), not 4 items"),
    ({}, (["a", "b"], ["b"]), ValueError, r"sources, targets and weights differ in length"),
]


@pytest.mark.parametrize("keywords, graph, error, message", REFUSED,
                         ids=[f"{i}:{m[:40]}" for i, (_, _, _, m) in enumerate(REFUSED)])
def test_refused_with_one_line(keywords, graph, error, message):
    with pytest.raises(error, match=r"^rank\(\): " + message) as caught:
        varkel.rank(cycle_with_tail() if graph is None else graph, **keywords)
    assert "\n" not in str(caught.value)


def test_a_weight_refused_among_negative_numbers_that_add_up():
    # Out-weights 2 + (-1) add up to a positive total, which the engine's
    # own check lets pass; the scores would not be a distribution.
    g = cycle_with_tail()
    g.add_edge("b", "d", -1.0)
    with pytest.raises(ValueError, match=r"edge 'b' -> 'd' has negative weight -1\.0"):
        varkel.rank(g)


def test_unknown_keys_dropped_with_one_warning():
    g = cycle_with_tail()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ranking = varkel.rank(g, personalization={"a": 1, "x": 5, 7: 2, ("b",): 1},
                              init_score={"c": 2, "zz": 1})
    messages = [str(w.message) for w in caught]
    assert messages == [
        "rank(): 1 key of init_score is not a node of the graph and was ignored "
        "(such as 'zz', a str)",
        "rank(): 3 keys of personalization are not nodes of the graph and were ignored "
        "(such as 'x', a str)"]
    # The warning points at the caller's line.
    assert all(w.filename == __file__ for w in caught)
    assert dict(ranking) == dict(varkel.rank(g, personalization={"a": 1}, init_score={"c": 2}))
    # Unlike run_pagerank, where the unknown keys shrink every score.
    assert math.fsum(ranking.values()) == pytest.approx(1.0, abs=1e-12)


def series_of(mapping):
    pd = peer("pandas")
    return pd.Series(mapping)


@pytest.mark.parametrize("make", [
    collections.Counter,
    lambda m: collections.defaultdict(float, m),
    types.MappingProxyType,
    collections.OrderedDict,
    series_of,
], ids=["Counter", "defaultdict", "MappingProxyType", "OrderedDict", "pandas Series"])
def test_any_mapping_as_a_dict(make):
    g = cycle_with_tail()
    vectors = {"personalization": {"a": 3, "d": 1}, "init_score": {"b": 1.5, "c": 0.5},
               "dangling_weight": {"a": 1, "b": 2}}
    expected = dict(varkel.rank(g, **vectors))
    assert dict(varkel.rank(g, **{k: make(v) for k, v in vectors.items()})) == expected


def test_bit_identical_to_run_pagerank_at_its_tol():
    g = cycle_with_tail()
    vectors = {"personalization": {"a": 3, "d": 1}, "dangling_weight": {"b": 1}}
    ranking = varkel.rank(g, tol=1e-6, **vectors)
    assert list(ranking.items()) == list(run_pagerank(g, **vectors).items())


def test_default_tol_is_a_total_bound():
    # 400 nodes, each linking to its half and to a scattered node: at
    # NetworkX's per-node 1e-6 the run may stop with an L1 change of up to
    # 4e-4; the default bounds it by 1e-6 in all.
    g = DiGraph()
    for i in range(400):
        g.add_edge(i, i // 2)
        g.add_edge(i, (i * 7 + 3) % 400, 0.5)
    loose = varkel.rank(g, tol=1e-6)
    default = varkel.rank(g)
    assert default.residual < 1e-6 <= loose.residual < 400e-6
    assert default.iterations > loose.iterations


def test_nonconvergence_raises_with_the_last_vector():
    g = cycle_with_tail()
    with pytest.raises(varkel.PowerIterationFailedConvergence,
                       match=r"failed to converge within 3 iterations: the last L1 change "
                             r"was [0-9.e-]+, not below 1e-06") as caught:
        varkel.rank(g, max_iter=3)
    assert isinstance(caught.value, RuntimeError)
    assert caught.value.num_iterations == 3
    last = caught.value.ranking
    assert last.iterations == 3 and not last.converged and last.residual > 4e-6
    assert dict(last) == run_pagerank(g, max_iter=3, tol=1e-6 / 4)


@pytest.mark.parametrize("max_iter", [0, 3])
def test_nonconvergence_warns_when_asked(max_iter):
    g = cycle_with_tail()
    with pytest.warns(RuntimeWarning, match=f"failed to converge within {max_iter} iterations"):
        ranking = varkel.rank(g, max_iter=max_iter, on_nonconvergence="warn")
    assert dict(ranking) == run_pagerank(g, max_iter=max_iter, tol=1e-6 / 4)


def test_empty_graph_gives_an_empty_ranking():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(varkel.rank(DiGraph())) == 0


@pytest.mark.parametrize("edges, message", [
    ((["a", "b"], ["b", "c"], [1.0, -2.0]), r"edge 'b' -> 'c' has negative weight -2\.0"),
    ((["a", "b"], ["b", "a"], [math.nan, 1]), r"edge 'a' -> 'b' has weight nan"),
    ((["a", "b"], ["b", "a"], ["1", 1]), r"weights holds values that are not numbers"),
], ids=["negative", "nan", "a str"])
def test_edge_rows_refused(edges, message):
    with pytest.raises(ValueError, match=r"^rank\(\): .*" + message):
        varkel.rank(edges)


@pytest.mark.parametrize("as_rows", [False, True], ids=["DiGraph", "edge rows"])
def test_finite_weights_whose_total_overflows_name_the_node(as_rows):
    # Each weight is finite, their total is not: run_pagerank would lose
    # the mass of node 0; rank refuses it, naming the node.
    rows = [(0, 1, 1e308), (0, 2, 1e308), (1, 0, 1.0), (2, 0, 1.0)]
    graph = tuple(map(list, zip(*rows))) if as_rows else DiGraph(rows)
    with pytest.raises(ValueError, match=r"out-weight total of node 0 is not finite"):
        varkel.rank(graph)


@pytest.mark.parametrize("rows", [
    [("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 0.5), ("a", "b", 3.0), ("d", "a", 1.0)],
    [(3, 1, 1.0), (1, 2, 2.0), (2, 3, 0.5), (5, 3, 1.0), (1, 2, 4.0)],
], ids=["str names, a pair twice", "int names, a pair twice"])
def test_edge_rows_rank_as_their_digraph(rows):
    # Rows go to the engine without a DiGraph: the same nodes in the same
    # order, the last weight of a repeated pair, the same scores to the bit.
    ours = varkel.rank(tuple(map(list, zip(*rows))), personalization={rows[0][0]: 1})
    theirs = varkel.rank(DiGraph(rows), personalization={rows[0][0]: 1})
    assert list(ours.items()) == list(theirs.items())
    np = peer("numpy")
    if isinstance(rows[0][0], int):
        arrays = tuple(np.array(column) for column in zip(*rows))
        assert list(varkel.rank(arrays, personalization={rows[0][0]: 1}).items()) == list(
            theirs.items())
