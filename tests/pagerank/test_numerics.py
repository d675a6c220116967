"""run_pagerank against a pure-Python reference, bit for bit.

The reference repeats the native arithmetic operation by operation: Python
floats are IEEE doubles and each Python operator is one rounded double
operation, so as long as every sum adds its terms in the same order, the
results agree to the last bit.  The graph's structure is read from its
native records (through ctypes, at the word positions the kernel reads),
so that the reference walks exactly the lists the kernel walks, in the
same order.
"""

import ctypes
import math
import struct
from fractions import Fraction

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from varkel.di_graph import DiGraph  # noqa: E402
from varkel.pagerank import run_pagerank  # noqa: E402

from support.builds import networkx_pagerank  # noqa: E402
from support.graphs import build  # noqa: E402

# --- the graph records, as the kernel sees them ------------------------------

HEADER = object.__basicsize__  # the interpreter's object header


def _word(addr):
    return ctypes.c_uint64.from_address(addr).value


def _int64(addr):
    return ctypes.c_int64.from_address(addr).value


def _double(addr):
    return ctypes.c_double.from_address(addr).value


class Records:
    """Slot count, live-node count and, per slot, the out-list weights and
    the in-list (src, weight) pairs, in list order; None for an empty slot.
    """

    def __init__(self, graph):
        core = _word(id(graph) + HEADER)
        nodes = _word(core)
        begin, end = _word(nodes), _word(nodes + 8)
        self.size = (end - begin) // 8
        self.num_nodes = _int64(core + 16)
        self.out_weights = []
        self.in_edges = []
        for i in range(self.size):
            node = _word(begin + 8 * i)
            if node == 0:
                self.out_weights.append(None)
                self.in_edges.append(None)
                continue
            outs = []
            edge = _word(node + 24)
            while edge:
                outs.append(_double(edge + 16))
                edge = _word(edge + 24)
            ins = []
            edge = _word(node + 8)
            in_degree = _int64(node + 16)
            while edge and len(ins) < in_degree:
                ins.append((_int64(edge), _double(edge + 16)))
                edge = _word(edge + 40)
            # Entries the in list does not fill stay at slot 0, weight 0.
            ins += [(0, 0.0)] * (in_degree - len(ins))
            self.out_weights.append(outs)
            self.in_edges.append(ins)


# --- the reference -----------------------------------------------------------


class NegativeTotal(Exception):
    pass


def reference_vectors(records, node_map, init_score, personalization, dangling_weight):
    """The three score vectors: each dict normalised by the builtin sum of
    its values, or 1/num_nodes; dangling defaults to personalization."""
    n = records.size
    vectors = [[0.0] * n for _ in range(3)]
    init, pers, dang = vectors
    totals = [None if d is None else sum(d.values())
              for d in (init_score, personalization, dangling_weight)]

    def value(weights, total):
        if weights is None:
            return 1.0 / records.num_nodes
        return float(weights.get(name, 0.0) / total)

    for name, idx in node_map.items():
        init[idx] = value(init_score, totals[0])
        pers[idx] = value(personalization, totals[1])
        if dangling_weight is None:
            dang[idx] = pers[idx]
        else:
            dang[idx] = value(dangling_weight, totals[2])
    return vectors


def reference_kernel(records, init, pers, dang, alpha, max_iter, tol):
    n = records.size
    live = [w is not None for w in records.out_weights]
    out_sum = [0.0] * n
    for i in range(n):
        if not live[i]:
            continue
        total = 0.0
        for w in records.out_weights[i]:
            total += w
        out_sum[i] = total
        if total < 0.0:
            raise NegativeTotal(i)
    rows = [None] * n
    for j in range(n):
        if live[j]:
            # A source whose out-weights add up to exactly 0 is dangling and
            # its edges carry weight 0.
            rows[j] = [(src, 0.0 if out_sum[src] == 0.0 else w / out_sum[src])
                       for src, w in records.in_edges[j]]

    score = list(init)
    threshold = float(records.num_nodes) * tol
    for _ in range(max(max_iter, 0)):
        new = [0.0] * n
        dangling = 0.0
        for i in range(n):
            if live[i] and out_sum[i] == 0.0:
                dangling += score[i]
        share = dangling * alpha
        teleport = 1.0 - alpha
        for i in range(n):
            if not live[i]:
                continue
            value = new[i] + share * dang[i]
            value = teleport * pers[i] + value
            s = 0.0
            for src, w in rows[i]:
                s += score[src] * w
            new[i] = alpha * s + value
        change = 0.0
        for i in range(n):
            change += abs(new[i] - score[i])
        score = new
        if change < threshold:
            break
    return score


def reference_pagerank(graph, init_score=None, personalization=None,
                       dangling_weight=None, alpha=0.85, max_iter=100, tol=1e-06):
    records = Records(graph)
    node_map = graph._node_map
    init, pers, dang = reference_vectors(records, node_map, init_score,
                                         personalization, dangling_weight)
    scores = reference_kernel(records, init, pers, dang, alpha, max_iter, tol)
    return {name: scores[idx] for name, idx in node_map.items()}


def same_double(x, y):
    """Equal to the bit, any NaN equal to any NaN."""
    if math.isnan(x) and math.isnan(y):
        return True
    return struct.pack("<d", x) == struct.pack("<d", y)


def assert_same_scores(got, expected):
    assert list(got) == list(expected)
    for name in expected:
        assert type(got[name]) is float
        assert same_double(got[name], expected[name]), (
            f"{name!r}: {got[name]!r} != {expected[name]!r}")


# --- the reference itself, on the kernel's worked example ---------------------


def worked_example():
    """Slots 0, 1, 3 live and 2 empty; edges 0->1 (1), 0->3 (3), 3->0 (2)."""
    g = DiGraph()
    for name in "abcd":
        g.add_node(name)
    g.remove_node("c")
    g.add_edge("a", "b", 1.0)
    g.add_edge("a", "d", 3.0)
    g.add_edge("d", "a", 2.0)
    return g


def test_reference_follows_worked_example():
    g = worked_example()
    records = Records(g)
    assert records.size == 4 and records.num_nodes == 3
    init = [0.5, 0.25, 0.0, 0.25]
    got = reference_kernel(records, init, init, [0.0, 1.0, 0.0, 0.0], 0.5, 1, 0.0)
    assert got == [0.375, 0.3125, 0.0, 0.3125]


def test_worked_example_one_iteration():
    g = worked_example()
    kwargs = dict(init_score={"a": 2, "b": 1, "d": 1},
                  personalization={"a": 2, "b": 1, "d": 1},
                  dangling_weight={"b": 1.0}, alpha=0.5, max_iter=1)
    got = run_pagerank(g, **kwargs)
    assert got == {"a": 0.375, "b": 0.3125, "d": 0.3125}
    assert_same_scores(got, reference_pagerank(g, **kwargs))


# --- hand-picked graphs --------------------------------------------------------




CASES = {
    "cycle": (build("abc", [("a", "b", 1.0), ("b", "c", 1.0), ("c", "a", 1.0)]), {}),
    "dangling sink": (build("abc", [("a", "b", 1.0), ("a", "c", 3.0)]), {}),
    "zero-total source": (
        build("abcd", [("a", "b", 1.0), ("a", "c", -1.0), ("c", "d", 0.5), ("d", "a", 2.0)]),
        {}),
    "all-zero weights": (build("abc", [("a", "b", 0.0), ("b", "c", 0.0)]), {}),
    "self loops": (build("ab", [("a", "a", 2.0), ("a", "b", 1.0), ("b", "b", 1.0)]), {}),
    "empty slots": (
        build("abcdef", [("a", "b", 1.0), ("b", "d", 2.0), ("d", "a", 1.0),
                         ("f", "a", 1.0), ("c", "a", 1.0)], removed="ce"),
        {"personalization": {"a": 1, "f": 3}}),
    "no convergence (tol 0)": (
        build("abc", [("a", "b", 1.0), ("b", "c", 1.0), ("c", "b", 1.0)]),
        {"tol": 0.0, "max_iter": 37}),
    "negative tol, alpha 1": (
        build("abc", [("a", "b", 1.0), ("b", "c", 1.0)]),
        {"tol": -1.0, "alpha": 1.0, "max_iter": 5}),
    "nan weight": (build("abc", [("a", "b", math.nan), ("b", "c", 1.0)]),
                   {"max_iter": 4}),
    "infinite weight": (build("abc", [("a", "b", math.inf), ("a", "c", 1.0)]),
                        {"max_iter": 4}),
    "dicts": (
        build("abcd", [("a", "b", 0.5), ("b", "c", 0.25), ("c", "a", 1.0), ("d", "c", 3.0)]),
        {"init_score": {"a": 1, "b": 2, "x": 9}, "personalization": {"c": 0.3, "d": 0.7},
         "dangling_weight": {"a": 10**400, "b": 3 * 10**400, "c": 0, "d": 10**400},
         "alpha": 0.9, "tol": 1e-12}),
    "empty graph": (DiGraph(), {"max_iter": 3}),
    "only empty slots": (build("ab", [("a", "b", 1.0)], removed="ab"), {"max_iter": 3}),
}


@pytest.mark.parametrize("name", CASES)
def test_matches_reference(name):
    g, kwargs = CASES[name]
    assert_same_scores(run_pagerank(g, **kwargs), reference_pagerank(g, **kwargs))


def test_zero_total_source_is_finite():
    # Without the zero-total rule the edges of "a" would carry 1/0 and -1/0.
    g, kwargs = CASES["zero-total source"]
    got = run_pagerank(g, **kwargs)
    assert all(math.isfinite(v) for v in got.values())


def test_last_vector_when_not_converged():
    # With tol 0 every max_iter gives another vector: the result is the
    # vector of the last iteration, not of an earlier one.
    g, _ = CASES["no convergence (tol 0)"]
    runs = [run_pagerank(g, max_iter=k, tol=0.0) for k in (1, 2, 3)]
    assert runs[0] != runs[1] != runs[2]
    for k, got in zip((1, 2, 3), runs):
        assert_same_scores(got, reference_pagerank(g, max_iter=k, tol=0.0))


def test_convergence_threshold_is_strict():
    # Take the change E of the first iteration from the reference and make
    # the threshold num_nodes * tol equal to it (num_nodes is 2, so tol = E/2
    # is exact): E < E is false and the iteration goes on; a hair above, it
    # stops after the first iteration.
    g = build("ab", [("a", "b", 1.0), ("b", "a", 1.0)])
    kwargs = {"personalization": {"a": 1}, "max_iter": 5}
    records = Records(g)
    init, pers, dang = reference_vectors(records, g._node_map, None, {"a": 1}, None)
    first = reference_kernel(records, init, pers, dang, 0.85, 1, 0.0)
    change = 0.0
    for new, old in zip(first, init):
        change += abs(new - old)
    tol = change / 2
    assert change > 0 and 2.0 * tol == change
    once = {name: first[idx] for name, idx in g._node_map.items()}
    assert run_pagerank(g, tol=math.nextafter(tol, math.inf), **kwargs) == once
    went_on = run_pagerank(g, tol=tol, **kwargs)
    assert went_on != once
    assert_same_scores(went_on, reference_pagerank(g, tol=tol, **kwargs))


# --- generated graphs ------------------------------------------------------------

# Mostly positive weights; zeros, negatives and extremes often enough that
# zero-total (dangling) sources, cancelling totals, the occasional negative
# total and overflowing sums all turn up.
positive_weights = (st.floats(min_value=0.0, max_value=10.0, exclude_min=True)
                    | st.integers(1, 5).map(float))
weights = st.one_of(
    positive_weights,
    positive_weights,
    st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1e-300, 1e300]),
    st.floats(min_value=-4.0, max_value=10.0, allow_nan=False),
)
dict_values = st.one_of(
    st.integers(min_value=1, max_value=9),
    st.floats(min_value=0.0, max_value=5.0, exclude_min=True),
    st.sampled_from([0, -1, 0.25, -0.5, 10**20, Fraction(1, 3)]),
)


@st.composite
def graphs(draw, allow_nan=False):
    size = draw(st.integers(min_value=0, max_value=12))
    names = [f"n{i}" for i in range(size)]
    g = DiGraph()
    for name in names:
        g.add_node(name)
    if size:
        edge_weights = weights | st.just(math.nan) if allow_nan else weights
        edges = draw(st.lists(
            st.tuples(st.sampled_from(names), st.sampled_from(names), edge_weights),
            max_size=3 * size))
        for u, v, w in edges:
            g.add_edge(u, v, w)
        for name in draw(st.lists(st.sampled_from(names), unique=True, max_size=size // 2)):
            g.remove_node(name)
    return g


@st.composite
def weight_dicts(draw, names):
    keys = st.sampled_from(list(names) + ["stranger"]) if names else st.just("stranger")
    return draw(st.none() | st.dictionaries(keys, dict_values, min_size=1, max_size=len(names) + 1))


@st.composite
def problems(draw, allow_nan=False):
    g = draw(graphs(allow_nan=allow_nan))
    names = list(g._node_map)
    kwargs = {
        "init_score": draw(weight_dicts(names)),
        "personalization": draw(weight_dicts(names)),
        "dangling_weight": draw(weight_dicts(names)),
        "alpha": draw(st.sampled_from([0.85, 0.5, 0.0, 1.0]) | st.floats(0.0, 1.0)),
        "max_iter": draw(st.integers(min_value=-1, max_value=40)),
        "tol": draw(st.sampled_from([1e-6, 1e-3, 0.0, 1e-12]) | st.floats(0.0, 0.1)),
    }
    return g, kwargs


def check_against_reference(g, kwargs):
    try:
        expected = reference_pagerank(g, **kwargs)
    except NegativeTotal:
        with pytest.raises(RuntimeError, match="^Sum of out weights is negative$"):
            run_pagerank(g, **kwargs)
        return
    except (ZeroDivisionError, TypeError, OverflowError) as exc:
        with pytest.raises(type(exc)):
            run_pagerank(g, **kwargs)
        return
    assert_same_scores(run_pagerank(g, **kwargs), expected)


common = settings(max_examples=200, derandomize=True, deadline=None,
                  suppress_health_check=[HealthCheck.too_slow])


@common
@given(problems())
def test_generated_graphs_match_reference(problem):
    check_against_reference(*problem)


@settings(common, max_examples=60)
@given(problems(allow_nan=True))
def test_generated_graphs_with_nan_weights(problem):
    check_against_reference(*problem)


# --- a peer implementation ----------------------------------------------------------


def networkx_graph(g):
    nx = pytest.importorskip("networkx")
    h = nx.DiGraph()
    h.add_nodes_from(g.nodes)
    for u, v, w in g.edges:
        h.add_edge(u, v, weight=w)
    return h


PEER_CASES = {
    "cycle with a sink": (
        build("abcde", [("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 1.0), ("c", "d", 0.5),
                        ("a", "e", 3.0), ("e", "a", 1.0)]),
        {}),
    "personalised, with an empty slot": (
        build("abcdef", [("a", "b", 1.0), ("b", "a", 1.0), ("b", "d", 4.0), ("d", "f", 1.0),
                         ("f", "a", 2.0), ("c", "a", 1.0)], removed="c"),
        {"personalization": {"a": 1.0, "d": 3.0}, "dangling_weight": {"b": 2.0, "e": 1.0},
         "alpha": 0.7}),
}


@pytest.mark.parametrize("name", PEER_CASES)
def test_agrees_with_networkx(name):
    nx = pytest.importorskip("networkx")
    g, kwargs = PEER_CASES[name]
    ours = run_pagerank(g, max_iter=1000, tol=1e-13, **kwargs)
    theirs = networkx_pagerank(nx)(networkx_graph(g), alpha=kwargs.get("alpha", 0.85),
                         personalization=kwargs.get("personalization"),
                         dangling=kwargs.get("dangling_weight"),
                         max_iter=1000, tol=1e-13, weight="weight")
    assert ours.keys() == theirs.keys()
    for node in ours:
        assert ours[node] == pytest.approx(theirs[node], abs=1e-10)
