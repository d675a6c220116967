"""A hypothesis fuzz of run_pagerank's call surface: any types and values
for all seven parameters, passed positionally or by keyword in any mix,
with odd node names and node maps.  Every example runs in this process; the
only acceptable outcomes are a well-formed result or one of the exceptions
that the interpreter's own operations and the module document, never a
crash, a SystemError or a change to the caller's dicts.
"""

import collections
import decimal
import math
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

from support.names import DictSub, StrSub

PARAMS = ("graph", "init_score", "personalization", "dangling_weight", "alpha", "max_iter", "tol")


class FuzzError(Exception):
    """Raised by the hostile objects below."""


class Hostile:
    """Raises from whichever protocol the module or the interpreter tries."""

    def __init__(self, where):
        self.where = where

    def _raise(self, *args):
        raise FuzzError(self.where)

    def __repr__(self):
        return f"Hostile({self.where!r})"

    def __hash__(self):
        if self.where == "hash":
            raise FuzzError("hash")
        return 7

    def __eq__(self, other):
        if self.where == "eq":
            raise FuzzError("eq")
        return self is other

    __add__ = __radd__ = __truediv__ = __rtruediv__ = __float__ = __index__ = __int__ = _raise


class FloatReturnsStr:
    def __float__(self):
        return "0.5"


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class GraphSubclass(DiGraph):
    pass


# Exceptions a call may end with: the module's own (binding, node map,
# slots, sizes, the kernel) and those of the interpreter's operations on the
# caller's objects (sum, division, conversions, hashing), which include the
# decimal module's ArithmeticErrors and whatever user code raises.
ALLOWED = (TypeError, ValueError, ArithmeticError, RuntimeError, AttributeError, IndexError,
           FuzzError)

finite = st.floats(allow_nan=False, allow_infinity=False)
any_float = st.floats()
big_int = st.integers(min_value=-(2**80), max_value=2**80)

names = st.one_of(
    st.text(max_size=4),
    st.text(alphabet=st.characters(codec=None, categories=["Cs", "Co", "Zs", "Cc"]),
            max_size=3),
    big_int,
    any_float,
    st.booleans(),
    st.none(),
    st.binary(max_size=3),
    st.complex_numbers(),
    st.fractions(max_denominator=5),
    st.tuples(st.integers(-3, 3), st.text(max_size=2)),
    st.frozensets(st.integers(-3, 3), max_size=2),
    st.builds(StrSub, st.text(max_size=3)),
    st.builds(Hostile, st.sampled_from(["hash", "eq", "none"])),
    st.sampled_from([..., decimal.Decimal("NaN"), math.nan, -0.0, 2**63, -(2**63) - 1]),
)

numbers = st.one_of(
    big_int, any_float, st.booleans(), st.fractions(max_denominator=100),
    st.decimals(allow_nan=True, allow_infinity=True, places=3),
    st.complex_numbers(max_magnitude=1e6),
)
odd_values = st.one_of(
    st.none(), st.text(max_size=2), st.just(Hostile("arith")), st.builds(list),
    st.just(FloatReturnsStr()),
)
weight_values = st.one_of(numbers, numbers, numbers, odd_values)

edge_weights = st.one_of(finite, any_float, st.integers(-5, 5), st.booleans(),
                         st.fractions(max_denominator=4))

def insert_all(pairs):
    """A dict of the pairs whose keys can be inserted (a hostile key can
    raise while being hashed or compared)."""
    d = {}
    for key, value in pairs:
        try:
            d[key] = value
        except ALLOWED:
            pass
    return d


def dicts_of(keys, values, max_size):
    return st.lists(st.tuples(keys, values), max_size=max_size).map(insert_all)


node_map_values = st.one_of(
    st.integers(-3, 12), big_int, st.none(), st.text(max_size=1), st.floats(-1, 10),
    st.booleans(), st.builds(IndexOnly, st.integers(-2, 9)), st.just(Hostile("index")))


@st.composite
def graphs(draw):
    g = draw(st.sampled_from([DiGraph, GraphSubclass]))()
    nodes = []
    for name in draw(st.lists(names, max_size=7)):
        try:
            g.add_node(name)
        except ALLOWED:
            continue
        nodes.append(name)
    if nodes:
        for _ in range(draw(st.integers(0, 14))):
            u, v = draw(st.sampled_from(nodes)), draw(st.sampled_from(nodes))
            try:
                g.add_edge(u, v, draw(edge_weights))
            except ALLOWED:
                pass
        for name in draw(st.lists(st.sampled_from(nodes), max_size=2, unique_by=id)):
            try:
                g.remove_node(name)
            except (KeyError, *ALLOWED):    # an equal name removed before
                pass
    tweak = draw(st.sampled_from(["keep"] * 6 + ["none", "replace", "extend"]))
    if tweak == "none":
        g._node_map = None
    elif tweak == "replace":
        g._node_map = draw(dicts_of(names, node_map_values, max_size=4))
    elif tweak == "extend":
        node_map = dict(g._node_map)
        for key, value in draw(dicts_of(names, node_map_values, max_size=2)).items():
            try:
                node_map[key] = value
            except ALLOWED:
                pass
        g._node_map = node_map
    return g, nodes


not_a_graph = st.sampled_from([None, 0, "graph", [], {}, DiGraph, object()])


@st.composite
def weight_dicts(draw, nodes):
    keys = st.one_of(st.sampled_from(nodes), names) if nodes else names
    kind = draw(st.sampled_from(["none"] * 3 + ["dict"] * 5 + ["other"]))
    if kind == "none":
        return None
    d = draw(dicts_of(keys, weight_values, max_size=6))
    if kind == "dict":
        return d
    return draw(st.sampled_from([
        DictSub(d), collections.OrderedDict(d), collections.defaultdict(int, d),
        types.MappingProxyType(d), list(d.items()), tuple(d), "abc", 1.5]))


reals = st.one_of(
    any_float, big_int, st.booleans(), st.none(), st.text(max_size=3),
    st.complex_numbers(max_magnitude=10), st.fractions(), st.decimals(allow_nan=True),
    st.sampled_from([Hostile("float"), FloatReturnsStr(), IndexOnly(3), IndexOnly(2**2000)]),
)

iteration_limits = st.one_of(
    st.integers(-50, 200),
    st.integers(2**31, 2**80), st.integers(-(2**80), -(2**31) - 1),
    st.floats(-50, 200), st.sampled_from([math.inf, -math.inf, math.nan, 1e300]),
    st.booleans(), st.none(), st.text(max_size=3), st.complex_numbers(max_magnitude=5),
    st.fractions(min_value=-5, max_value=200), st.decimals(min_value=-5, max_value=200),
    st.sampled_from([Hostile("index"), IndexOnly(7), IndexOnly(2**40), FloatReturnsStr()]),
)


@st.composite
def calls(draw):
    """(graph, its live node names, positional args, keyword args)."""
    if draw(st.integers(0, 9)):
        g, nodes = draw(graphs())
    else:
        g, nodes = draw(not_a_graph), []
    values = [g, draw(weight_dicts(nodes)), draw(weight_dicts(nodes)),
              draw(weight_dicts(nodes)), draw(reals), draw(iteration_limits), draw(reals)]
    given_ = [draw(st.booleans()) or i == 0 for i in range(7)]
    n_positional = draw(st.integers(0, 7))
    args = [values[i] for i in range(n_positional)]
    kwargs = {}
    keyword_order = draw(st.permutations(range(n_positional, 7)))
    for i in keyword_order:
        if given_[i]:
            name = PARAMS[i] if draw(st.integers(0, 5)) else StrSub(PARAMS[i])
            kwargs[name] = values[i]
    extra = draw(st.sampled_from(["none"] * 8 + ["eighth", "unknown", "duplicate", "no-graph"]))
    if extra == "eighth":
        args = values + [None]
    elif extra == "unknown":
        kwargs[draw(st.sampled_from(["foo", "Graph", "alpha_", ""]))] = 1
    elif extra == "duplicate" and n_positional:
        kwargs[PARAMS[draw(st.integers(0, n_positional - 1))]] = values[0]
    elif extra == "no-graph":
        args = []
        kwargs.pop("graph", None)
    return g, nodes, args, kwargs


def snapshot(obj):
    """What the caller can see of a dict argument: its entries by identity."""
    if isinstance(obj, dict):
        return [(id(k), id(v)) for k, v in obj.items()]
    return None


@settings(max_examples=1000, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                 HealthCheck.filter_too_much])
@given(calls())
def test_any_call_ends_in_a_result_or_a_documented_exception(call):
    g, nodes, args, kwargs = call
    arguments = list(args) + list(kwargs.values())
    before = [snapshot(a) for a in arguments]
    node_map = g._node_map if isinstance(g, DiGraph) else None
    map_before = snapshot(node_map)
    try:
        result = run_pagerank(*args, **kwargs)
    except ALLOWED:
        pass
    else:
        assert type(result) is dict
        assert all(type(v) is float for v in result.values())
        if isinstance(node_map, dict):
            assert [id(k) for k in result] == [id(k) for k in node_map]
    assert [snapshot(a) for a in arguments] == before
    if isinstance(g, DiGraph):
        assert g._node_map is node_map and snapshot(node_map) == map_before


@pytest.mark.parametrize("name", [math.nan, decimal.Decimal("NaN"), -0.0, (), frozenset(),
                                  b"\xff", "\ud800", StrSub("a"), True, None])
def test_odd_names_rank_like_any_other(name):
    """A node name is only ever a key: the ranking of a two-node cycle is
    the same whatever the names."""
    g = DiGraph()
    g.add_edge(name, "other", 1.0)
    g.add_edge("other", name, 1.0)
    result = run_pagerank(g, init_score={name: 1}, personalization={name: 3, "other": 1})
    assert [k for k in result] == [k for k in g._node_map]
    assert next(iter(result)) is next(iter(g._node_map))
    reference = DiGraph()
    reference.add_edge("x", "other", 1.0)
    reference.add_edge("other", "x", 1.0)
    expected = run_pagerank(reference, init_score={"x": 1}, personalization={"x": 3, "other": 1})
    assert list(result.values()) == list(expected.values())
