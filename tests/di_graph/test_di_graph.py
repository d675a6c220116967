"""varkel.di_graph: building and editing graphs, the node and edge views, the
errors, the node map testing hook, GC, subclassing and memory."""

import gc
import itertools
import math
import random
import sys
import tracemalloc
import weakref
from collections import namedtuple
from decimal import Decimal
from fractions import Fraction

import networkx as nx
import pytest

import varkel.di_graph as di_graph
from varkel.di_graph import DiEdge, DiGraph, DiNode

from support.builds import FREE_THREADED
from support.graphs import Row, build_bulk
from support.names import DictSub
from support.records import check_invariants, read_records


def slots(g):
    return dict(g._node_map)


def state(g):
    """Everything observable about a graph, for unchanged-after-error checks."""
    return slots(g), g.edges, len(read_records(g)["slots"])


# --- the module and its types ---------------------------------------------------

def test_module_and_type_layout():
    header = object.__basicsize__
    assert di_graph.__all__ == ["DiGraph", "DiNode", "DiEdge", "NodeList", "EdgeList"]
    assert (DiNode.__basicsize__, DiEdge.__basicsize__, DiGraph.__basicsize__) == \
        (header + 16, header + 24, header + 32)
    assert all(t.__module__ == "varkel.di_graph"
               for t in (DiGraph, DiNode, DiEdge, di_graph.NodeList, di_graph.EdgeList))
    assert DiGraph.__weakrefoffset__ == header + 16


def test_works_in_a_subinterpreter_with_its_own_gil():
    interpreters = pytest.importorskip("concurrent.interpreters")
    interp = interpreters.create()      # isolated: its own GIL and allocator
    try:
        interp.exec(
            "import varkel.di_graph as dg\n"
            "g = dg.DiGraph()\n"
            "g.add_edges_from([(i, i + 1, 0.5) for i in range(1000)])\n"
            "g.remove_node(3)\n"
            "assert (len(g), g.number_of_edges()) == (1000, 998)\n"
            "assert dg.DiGraph.__module__ == 'varkel.di_graph'\n")
    finally:
        interp.close()
    assert DiGraph().number_of_nodes() == 0


@pytest.mark.parametrize("cls", [DiNode, DiEdge])
def test_views_cannot_be_made_directly(cls):
    with pytest.raises(TypeError):
        cls()


def test_empty_graph():
    g = DiGraph()
    rec = check_invariants(g)
    assert rec == {"num_nodes": 0, "num_edges": 0, "slots": []}
    assert (g.nodes, g.edges, len(g), bool(g)) == ([], [], 0, False)
    assert repr(g) == "<DiGraph with 0 nodes and 0 edges>"


# --- building ---------------------------------------------------------------------

def test_slots_follow_insertion_order_and_are_never_reused():
    g = build_bulk(nodes="abc")
    g.add_edge("d", "a")
    g.remove_node("b")
    g.add_node("e")
    g.add_node("b")                     # back, in a new slot
    g.add_node("a")                     # present: no-op
    assert slots(g) == {"a": 0, "c": 2, "d": 3, "e": 4, "b": 5}
    assert g.nodes == ["a", "c", "d", "e", "b"]
    rec = check_invariants(g)
    assert rec["slots"][1] is None
    assert g.node("b").slot == 5


def test_add_edge_adds_missing_nodes_source_first():
    g = DiGraph()
    g.add_edge("u", "v")
    g.add_edge("w", "u", 2)
    assert slots(g) == {"u": 0, "v": 1, "w": 2}
    assert g.edges == [("u", "v", 1.0), ("w", "u", 2.0)]
    assert repr(g) == "<DiGraph with 3 nodes and 2 edges>"
    check_invariants(g)


def test_existing_edge_gets_its_weight_replaced_in_place():
    g = build_bulk([("a", "b", 1.0), ("a", "c", 2.0), ("c", "b", 3.0)])
    g.add_edge("a", "b", 9.5)
    g.add_edges_from([("c", "b", -1.0)])
    g.add_edge(u="a", v="c", weight=0)
    assert g.edges == [("a", "b", 9.5), ("a", "c", 0.0), ("c", "b", -1.0)]
    assert (g.node("b").in_degree, g.node("a").out_degree) == (2, 2)
    check_invariants(g)


def test_edges_are_listed_by_source_slot_then_insertion():
    g = build_bulk(nodes="xyz")
    g.add_edges_from([("z", "x"), ("x", "z"), ("y", "y"), ("x", "y"), ("z", "y")])
    g.remove_edge("x", "z")
    g.add_edge("x", "z", 5)             # re-added: now last of x's edges
    assert g.edges == [("x", "y", 1.0), ("x", "z", 5.0), ("y", "y", 1.0),
                       ("z", "x", 1.0), ("z", "y", 1.0)]
    check_invariants(g)


Pair = namedtuple("Pair", "u v")


@pytest.mark.parametrize("items, expected", [
    ([], []),
    ([("a", "b")], [("a", "b", 1.0)]),
    ([("a", "b", 2)], [("a", "b", 2.0)]),
    ([["a", "b"], ["b", "a", 0.5]], [("a", "b", 1.0), ("b", "a", 0.5)]),
    ([Pair("a", "b")], [("a", "b", 1.0)]),
    (iter([("a", "b"), ("a", "b", 3.0)]), [("a", "b", 3.0)]),
    ((e for e in [(1, 2), (2, 3)]), [(1, 2, 1.0), (2, 3, 1.0)]),
    (zip([1, 2], [2, 1], [0.25, 4]), [(1, 2, 0.25), (2, 1, 4.0)]),
], ids=["empty", "pair", "triple", "lists", "namedtuple", "iterator-replaces",
        "generator", "zip"])
def test_add_edges_from_accepts(items, expected):
    g = DiGraph()
    g.add_edges_from(items)
    assert g.edges == expected
    check_invariants(g)


@pytest.mark.parametrize("weight, stored", [
    (3, 3.0), (True, 1.0), (Fraction(1, 4), 0.25), (Decimal("2.5"), 2.5), (-7.0, -7.0),
    (0.0, 0.0), (-0.0, -0.0), (math.inf, math.inf), (-math.inf, -math.inf),
    (math.nan, math.nan), (2**53 + 1, 2.0**53),
])
def test_weights_are_stored_as_doubles(weight, stored):
    g = DiGraph()
    g.add_edge("a", "b", weight)
    g.add_edges_from([("b", "a", weight)])
    for u, v in ("ab", "ba"):
        w = g.edge(u, v).weight
        assert type(w) is float
        assert (math.isnan(w) and math.isnan(stored)) or \
            (w == stored and math.copysign(1, w) == math.copysign(1, stored))
    check_invariants(g)


class BadFloat:
    def __float__(self):
        raise ValueError("no float for you")


@pytest.mark.parametrize("weight, exc, message", [
    ("1.0", TypeError, "edge weight must be a real number, not str"),
    (None, TypeError, "edge weight must be a real number, not NoneType"),
    (1j, TypeError, "edge weight must be a real number, not complex"),
    ([1.0], TypeError, "edge weight must be a real number, not list"),
    (10**400, OverflowError, "too large"),
    (BadFloat(), ValueError, "no float for you"),
])
def test_bad_weight_changes_nothing(weight, exc, message):
    g = build_bulk([("a", "b")])
    before = state(g)
    with pytest.raises(exc, match=message):
        g.add_edge("x", "y", weight)
    with pytest.raises(exc, match=message):
        g.add_edges_from([("x", "y", weight)])
    with pytest.raises(exc, match=message):
        g.add_edge("a", "b", weight)
    assert state(g) == before


@pytest.mark.parametrize("item, exc, message", [
    (("a",), ValueError, "got one of length 1"),
    (("a", "b", 1.0, 2.0), ValueError, "got one of length 4"),
    ([], ValueError, "got one of length 0"),
    ("ab", TypeError, r"\(u, v\) or \(u, v, weight\) tuples, not str"),
    (7, TypeError, "tuples, not int"),
    ({"a": "b"}, TypeError, "tuples, not dict"),
    (Row("a", "b", 1.0, 2.0), ValueError, "got one of more than 3 items"),
    (itertools.count(), ValueError, "got one of more than 3 items"),
    (range(5), ValueError, "got one of length 5"),
    (Row("a"), ValueError, "got one of length 1"),
    (Row(), ValueError, "got one of length 0"),
    (b"ab", TypeError, r"\(u, v\) or \(u, v, weight\) tuples, not bytes"),
    (bytearray(b"ab"), TypeError, "tuples, not bytearray"),
    (None, TypeError, "tuples, not NoneType"),
    (Row("a", "b", "heavy"), TypeError, "edge weight must be a real number, not str"),
])
def test_add_edges_from_rejects_bad_items_and_keeps_the_earlier_edges(item, exc, message):
    g = DiGraph()
    with pytest.raises(exc, match=message):
        g.add_edges_from([("p", "q"), item, ("r", "s")])
    assert g.edges == [("p", "q", 1.0)]
    check_invariants(g)


def test_add_edges_from_passes_on_the_iterator_error():
    def edges():
        yield ("a", "b")
        raise LookupError("source dried up")

    g = DiGraph()
    with pytest.raises(LookupError, match="source dried up"):
        g.add_edges_from(edges())
    with pytest.raises(TypeError, match="not iterable"):
        g.add_edges_from(5)
    assert g.edges == [("a", "b", 1.0)]
    check_invariants(g)


@pytest.mark.parametrize("name", [
    0, -1, 2**80, 1.5, "", "ä", b"bytes", (1, ("nested",)), frozenset({1}), None,
    DiGraph, object(),
])
def test_any_hashable_name(name):
    g = DiGraph()
    g.add_edge(name, "other", 2.0)
    g.add_edge(name, name)
    assert g.has_node(name) and g.has_edge(name, name)
    assert g.node(name).name is name
    assert g.edge(name, "other").source is name
    check_invariants(g)
    g.remove_node(name)
    assert g.nodes == ["other"] and g.edges == []
    check_invariants(g)


def test_equal_names_are_one_node():
    g = DiGraph()
    g.add_edge(1, 1.0)
    g.add_edge(True, 2)
    assert g.nodes == [1, 2] and g.edges == [(1, 1, 1.0), (1, 2, 1.0)]


# --- removal ------------------------------------------------------------------------

def hub():
    """h has edges to and from every other node, a self-loop, and the
    spokes are wired among themselves too."""
    edges = [("h", "h", 0.5)]
    for s in "abcd":
        edges += [("h", s, 1.0), (s, "h", 2.0)]
    edges += [("a", "b", 3.0), ("b", "c", 4.0), ("c", "a", 5.0), ("d", "d", 6.0)]
    return build_bulk(edges)


@pytest.mark.parametrize("victim", ["h", "a", "d"])
def test_remove_node_drops_its_edges_in_both_directions(victim):
    g = hub()
    expected = [e for e in g.edges if victim not in e[:2]]
    g.remove_node(victim)
    assert g.edges == expected
    assert not g.has_node(victim) and victim not in g._node_map
    rec = check_invariants(g)
    assert rec["slots"][slots(hub())[victim]] is None
    for name in g.nodes:
        assert g.node(name).in_degree == sum(1 for e in expected if e[1] == name)
        assert g.node(name).out_degree == sum(1 for e in expected if e[0] == name)


def test_remove_every_node_in_turn():
    g = hub()
    for name in ["c", "h", "a", "d", "b"]:
        g.remove_node(name)
        check_invariants(g)
    assert (len(g), g.number_of_edges(), g.edges) == (0, 0, [])
    assert read_records(g)["slots"] == [None] * 5
    g.add_edge("h", "a")
    assert slots(g) == {"h": 5, "a": 6}


@pytest.mark.parametrize("u, v", [
    ("h", "h"), ("h", "a"), ("a", "h"), ("c", "a"), ("d", "d"),
])
def test_remove_edge(u, v):
    g = hub()
    expected = [e for e in g.edges if e[:2] != (u, v)]
    g.remove_edge(u, v)
    assert g.edges == expected and not g.has_edge(u, v)
    assert g.has_node(u) and g.has_node(v)
    check_invariants(g)
    g.add_edge(u, v, 7.0)               # comes back at the end of u's edges
    assert [e for e in g.edges if e[0] == u][-1] == (u, v, 7.0)
    check_invariants(g)


# --- lookups and views ----------------------------------------------------------------

def test_has_node_and_has_edge():
    g = build_bulk([("a", "b")], nodes=["z"])
    assert g.has_node("a") and "z" in g and not g.has_node("q") and "q" not in g
    assert g.has_edge("a", "b")
    assert not g.has_edge("b", "a") and not g.has_edge("a", "q") and not g.has_edge("q", "a")


def test_node_view():
    g = build_bulk([("a", "b"), ("c", "b"), ("b", "b")])
    b = g.node("b")
    assert type(b) is DiNode
    assert (b.name, b.slot, b.in_degree, b.out_degree) == ("b", 1, 3, 1)
    assert repr(b) == "<DiNode 'b' slot 1>"
    g.remove_edge("c", "b")
    assert b.in_degree == 2              # a view, not a snapshot
    g.remove_node("b")
    assert b.slot == 1
    for attr in ("name", "in_degree", "out_degree"):
        with pytest.raises(RuntimeError, match=r"DiNode refers to a removed node \(slot 1\)"):
            getattr(b, attr)
    assert repr(b) == "<DiNode slot 1 (removed)>"
    g.add_node("b")                      # a new node in a new slot
    with pytest.raises(RuntimeError):
        b.name
    assert g.node("b").slot == 3


@pytest.mark.parametrize("edit, name_of_a", [
    (lambda g: g.add_edge("d", "a"), "a"),
    (lambda g: g.remove_node("b"), "a"),
    (lambda g: setattr(g, "_node_map", {"A": 0, "b": 1, "c": 2}), "A"),
    (lambda g: g._node_map.update({"A": 0}) or g._node_map.pop("a"), "A"),
], ids=["grown", "node-removed", "map-replaced", "map-edited"])
def test_views_name_their_nodes_after_the_graph_changes(edit, name_of_a):
    # The first name read remembers every slot's name; what changes the
    # graph or its map must not leave a view with an old one.
    g = build_bulk([("a", "b"), ("a", "c")])
    n, e = g.node("a"), g.edge("a", "c")
    assert (n.name, e.source, e.target) == ("a", "a", "c")
    edit(g)
    assert (n.name, e.source, e.target) == (name_of_a, name_of_a, "c")
    assert [g.node(name).name for name in g._node_map] == list(g._node_map)


def test_edge_view():
    g = build_bulk([("a", "b", 2.5)])
    e = g.edge("a", "b")
    assert type(e) is DiEdge
    assert (e.source, e.target, e.weight) == ("a", "b", 2.5)
    assert repr(e) == "<DiEdge 'a' -> 'b' weight=2.5>"
    g.add_edge("a", "b", -1)
    assert e.weight == -1.0
    g.remove_edge("a", "b")
    for attr in ("source", "target", "weight"):
        with pytest.raises(RuntimeError,
                           match=r"DiEdge refers to a removed edge \(slot 0 -> slot 1\)"):
            getattr(e, attr)
    assert repr(e) == "<DiEdge slot 0 -> slot 1 (removed)>"
    g.add_edge("a", "b", 4.0)           # the same edge between the same nodes
    assert e.weight == 4.0
    g.remove_node("b")
    g.add_edge("a", "b")                # b is a new node now
    with pytest.raises(RuntimeError):
        e.weight


def test_views_keep_their_graph_alive():
    g = build_bulk([("a", "b")])
    ref = weakref.ref(g)
    n, e = g.node("a"), g.edge("a", "b")
    del g
    gc.collect()
    assert ref() is not None and (n.out_degree, e.target) == (1, "b")


# --- errors ---------------------------------------------------------------------------

OPS = {
    "add_node": lambda g, x: g.add_node(x),
    "add_edge-u": lambda g, x: g.add_edge(x, "a"),
    "add_edge-v": lambda g, x: g.add_edge("a", x),
    "add_edge-new-u": lambda g, x: g.add_edge("fresh", x),
    "add_edge-new-v": lambda g, x: g.add_edge(x, "fresh"),
    "add_edges_from": lambda g, x: g.add_edges_from([("a", "b", 2.0), ("fresh", x)]),
    "remove_node": lambda g, x: g.remove_node(x),
    "remove_edge": lambda g, x: g.remove_edge("a", x),
    "has_node": lambda g, x: g.has_node(x),
    "contains": lambda g, x: x in g,
    "has_edge": lambda g, x: g.has_edge(x, "b"),
    "node": lambda g, x: g.node(x),
    "edge": lambda g, x: g.edge("a", x),
}


class HashError:
    def __hash__(self):
        raise ArithmeticError("hash failed")


class EqError:
    """Collides with "a" and fails when compared."""
    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        raise ArithmeticError("eq failed")


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("name, exc, message", [
    ([1], TypeError, "unhashable type: 'list'"),
    ({}, TypeError, "unhashable type: 'dict'"),
    (HashError(), ArithmeticError, "hash failed"),
    (EqError(), ArithmeticError, "eq failed"),
], ids=["list", "dict", "hash-raises", "eq-raises"])
def test_name_errors_propagate_and_change_nothing(op, name, exc, message):
    g = build_bulk([("a", "b", 2.0)], nodes=["c"])
    before = state(g)
    with pytest.raises(exc, match=message):
        OPS[op](g, name)
    assert state(g) == before
    check_invariants(g)


@pytest.mark.parametrize("call, message", [
    (lambda g: g.remove_node("q"), r"node 'q' is not in the graph"),
    (lambda g: g.node("q"), r"node 'q' is not in the graph"),
    (lambda g: g.remove_edge("b", "a"), r"edge 'b' -> 'a' is not in the graph"),
    (lambda g: g.remove_edge("a", "q"), r"edge 'a' -> 'q' is not in the graph"),
    (lambda g: g.remove_edge("q", "a"), r"edge 'q' -> 'a' is not in the graph"),
    (lambda g: g.edge("a", "a"), r"edge 'a' -> 'a' is not in the graph"),
    (lambda g: g.edge("q", "r"), r"edge 'q' -> 'r' is not in the graph"),
])
def test_missing_nodes_and_edges_raise_key_error(call, message):
    g = build_bulk([("a", "b")], nodes=["c"])
    g.remove_node("c")
    before = state(g)
    with pytest.raises(KeyError, match=message):
        call(g)
    assert state(g) == before


def test_removed_node_is_missing():
    g = build_bulk([("a", "b")])
    g.remove_node("a")
    with pytest.raises(KeyError):
        g.remove_node("a")
    with pytest.raises(KeyError):
        g.remove_edge("a", "b")


@pytest.mark.parametrize("call, message", [
    (lambda g: g.add_edge("a"), r"missing required argument 'v' \(pos 2\)"),
    (lambda g: g.add_edge("a", "b", 1, 2), "at most 3 arguments"),
    (lambda g: g.add_edge("a", "b", 1, weight=2), r"at most 3 arguments \(4 given\)"),
    (lambda g: g.add_edge("a", "b", wieght=1), "unexpected keyword argument 'wieght'"),
    (lambda g: g.add_edge("a", "b", u="c"), r"add_edge\(\) given by name \('u'\)"),
    (lambda g: g.add_node(name="a"), "takes no keyword arguments"),
    (lambda g: g.remove_edge("a"), r"remove_edge\(\) takes exactly 2 arguments \(1 given"),
    (lambda g: g.has_edge("a", "b", "c"), r"has_edge\(\) takes exactly 2 arguments"),
    (lambda g: g.edge(), r"edge\(\) takes exactly 2 arguments \(0 given"),
    (lambda g: g.add_node(), "takes exactly one argument"),
    (lambda g: g.number_of_nodes(1), "takes no arguments"),
])
def test_wrong_arguments(call, message):
    g = DiGraph()
    with pytest.raises(TypeError, match=message):
        call(g)
    assert len(g) == 0


def test_signatures():
    import inspect
    assert str(inspect.signature(DiGraph.add_edge)) == "(self, /, u, v, weight=1.0)"
    assert str(inspect.signature(DiGraph().add_edge)) == "(u, v, weight=1.0)"
    assert str(inspect.signature(DiGraph().remove_edge)) == "(u, v, /)"
    assert str(inspect.signature(DiGraph().number_of_nodes)) == "()"


# --- the node map testing hook ----------------------------------------------------------

def test_node_map_is_the_graphs_own_dict():
    g = build_bulk([("a", "b")])
    m = g._node_map
    assert m is g._node_map and type(m) is dict
    g.add_node("c")
    assert m == {"a": 0, "b": 1, "c": 2}
    replacement = {"b": 1}
    g._node_map = replacement
    assert g._node_map is replacement
    assert g.nodes == ["b"]             # a names only what the map names
    g._node_map = None
    assert g._node_map is None


@pytest.mark.parametrize("value, exc", [
    ([], TypeError), ("a", TypeError), (0, TypeError),
])
def test_node_map_accepts_only_a_dict_or_none(value, exc):
    g = build_bulk([("a", "b")])
    m = g._node_map
    with pytest.raises(exc, match="_node_map must be a dict or None"):
        g._node_map = value
    with pytest.raises(TypeError, match="cannot delete _node_map"):
        del g._node_map
    assert g._node_map is m


def test_node_map_may_be_a_dict_subclass():
    g = build_bulk([("a", "b")])
    g._node_map = DictSub(g._node_map)
    g.add_edge("b", "c")
    assert g.edges == [("a", "b", 1.0), ("b", "c", 1.0)]
    assert type(g._node_map) is DictSub


# A graph a -> b, b -> c with a removed node x in slot 1 (a: 0, b: 2, c: 3),
# then a damaged entry for "a".
DAMAGE = {
    "none": None,
    "str-slot": {"a": "0", "b": 2, "c": 3},
    "float-slot": {"a": 0.0, "b": 2, "c": 3},
    "bool-slot": {"a": False, "b": 2, "c": 3},
    "int-subclass": {"a": type("Slot", (int,), {})(0), "b": 2, "c": 3},
    "empty-slot": {"a": 1, "b": 2, "c": 3},
    "past-the-end": {"a": 4, "b": 2, "c": 3},
    "negative": {"a": -1, "b": 2, "c": 3},
    "huge": {"a": 2**64, "b": 2, "c": 3},
}

DAMAGED_OPS = {
    "add_node": lambda g: g.add_node("a"),
    "add_edge": lambda g: g.add_edge("a", "b"),
    "add_edges_from": lambda g: g.add_edges_from([("c", "a")]),
    "remove_node": lambda g: g.remove_node("a"),
    "remove_edge": lambda g: g.remove_edge("a", "b"),
    "has_node": lambda g: g.has_node("a"),
    "contains": lambda g: "a" in g,
    "has_edge": lambda g: g.has_edge("b", "a"),
    "node": lambda g: g.node("a"),
    "edge": lambda g: g.edge("a", "b"),
    "nodes": lambda g: g.nodes,
    "edges": lambda g: g.edges,
    "successors": lambda g: g.successors("a"),
    "predecessors": lambda g: g.predecessors("b"),
    "out_degree": lambda g: g.out_degree("a"),
    "copy": lambda g: g.copy(),
}


@pytest.mark.parametrize("op", DAMAGED_OPS)
@pytest.mark.parametrize("damage", DAMAGE)
def test_damaged_node_map_raises_runtime_error(damage, op):
    g = build_bulk([("a", "b"), ("b", "c")], nodes=["a", "x"], removed=["x"])
    good = g._node_map
    before = state(g)
    bad = DAMAGE[damage]
    g._node_map = bad
    snapshot = None if bad is None else dict(bad)
    message = ("DiGraph has no node map" if bad is None
               else "DiGraph node map is inconsistent")
    with pytest.raises(RuntimeError, match=message):
        DAMAGED_OPS[op](g)
    assert g._node_map is bad and (bad is None or bad == snapshot)
    g._node_map = good
    assert state(g) == before
    check_invariants(g)


def test_damage_is_reported_with_what_is_wrong():
    g = build_bulk([("a", "b")])
    g._node_map = {"a": "0"}
    with pytest.raises(RuntimeError, match="a node's slot is a str, not an int"):
        g.node("a")
    g._node_map = {"a": 7}
    with pytest.raises(RuntimeError, match="slot 7 is not a live node"):
        g.node("a")
    g._node_map = {"a": 0, "again": 0, "b": 1}
    with pytest.raises(RuntimeError, match="two names map to slot 0"):
        g.nodes
    g._node_map = {"a": 0}
    with pytest.raises(RuntimeError, match="no name maps to slot 1"):
        g.edges


def test_views_check_the_node_map():
    g = build_bulk([("a", "b")])
    n, e = g.node("a"), g.edge("a", "b")
    g._node_map = {"b": 1}
    with pytest.raises(RuntimeError, match="no name maps to slot 0"):
        n.name
    with pytest.raises(RuntimeError, match="no name maps to slot 0"):
        e.source
    assert (n.out_degree, e.target, e.weight) == (1, "b", 1.0)
    g._node_map = None
    with pytest.raises(RuntimeError, match="no node map"):
        repr(n)


def test_names_the_node_map_does_not_know_are_added_anew():
    g = build_bulk([("a", "b")])
    g._node_map = {}
    g.add_edge("a", "b")                # new nodes in new slots
    assert g._node_map == {"a": 2, "b": 3} and g.nodes == ["a", "b"]
    rec = read_records(g)
    assert (rec["num_nodes"], rec["num_edges"]) == (4, 2)
    with pytest.raises(RuntimeError, match="no name maps to slot 0"):
        g.edges                         # the old a -> b has no names now


# --- re-entrancy: names and weights that edit the graph ---------------------------------

class Sneaky:
    """A name whose hashing runs `action` the first `times` times."""
    def __init__(self, key, action, times=1):
        self.key, self.action, self.times = key, action, times

    def __hash__(self):
        if self.times:
            self.times -= 1
            self.action()
        return hash(self.key)

    def __eq__(self, other):
        return isinstance(other, Sneaky) and other.key == self.key


def test_name_that_removes_the_other_end_while_adding_an_edge():
    g = build_bulk(nodes=["u"])
    v = Sneaky("v", lambda: g.remove_node("u"))
    with pytest.raises(RuntimeError, match="cannot be changed by code that runs while"):
        g.add_edge("u", v)
    assert g.nodes == ["u"] and g.edges == []
    check_invariants(g)


def test_weight_that_edits_the_graph():
    class Weight:
        def __float__(self):
            g.remove_node("a")
            g.add_edge("q", "b")
            return 2.0

    g = build_bulk([("a", "b")])
    g.add_edge("a", "b", Weight())
    assert g.edges == [("q", "b", 1.0), ("a", "b", 2.0)]
    check_invariants(g)


def test_edges_from_an_iterator_that_edits_the_graph():
    g = DiGraph()

    def edges():
        for i in range(50):
            yield (i, i + 1)
            g.remove_node(i)
            g.add_edge(i + 1, i + 1, float(i))

    g.add_edges_from(edges())
    assert g.nodes == [50] and g.edges == [(50, 50, 49.0)]
    check_invariants(g)


def test_name_whose_last_reference_goes_with_remove_node(monkeypatch):
    # The stored key's last reference is the graph's own (in its names):
    # it dies once the removal is over, so its finalizer finds the node
    # gone and may change the graph.
    class Name:
        def __init__(self, key, haunted=False):
            self.key, self.haunted = key, haunted

        def __hash__(self):
            return hash(self.key)

        def __eq__(self, other):
            return isinstance(other, Name) and other.key == self.key

        def __del__(self):
            if self.haunted:
                seen.append((self.key, Name(1) in g, len(g), g.number_of_edges()))
                g.add_edge("ghost", "b")

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    seen = []
    g = build_bulk([("a", "b")])
    g.add_edge(Name(1, haunted=True), "a")
    g.remove_node(Name(1))
    assert seen == [(1, False, 2, 1)]
    assert unraisable == []
    assert g.edges == [("a", "b", 1.0), ("ghost", "b", 1.0)]
    check_invariants(g)


def test_name_that_replaces_the_node_map():
    g = build_bulk([("a", "b")])
    old = g._node_map
    g.add_node(Sneaky("s", lambda: setattr(g, "_node_map", {"a": 0})))
    assert old == {"a": 0, "b": 1, Sneaky("s", None, 0): 2}   # the map it looked in
    assert g._node_map == {"a": 0} and read_records(g)["num_nodes"] == 3


# --- GC, weak references, subclasses ---------------------------------------------------

class Holder:
    def __init__(self, obj):
        self.obj = obj

    def __hash__(self):
        return id(self)


def cycle_through_name(g):
    g.add_edge(Holder(g), "x")


def cycle_through_view(g):
    g.add_node("a")
    g.add_node(g.node("a"))


def cycle_through_edge_view(g):
    g.add_edge("a", "b")
    g.add_edge("b", g.edge("a", "b"))


def cycle_through_subclass(g):
    g.me = g
    g.add_node(Holder(g))


class Sub(DiGraph):
    pass


@pytest.mark.parametrize("make, cycle", [
    (DiGraph, cycle_through_name), (DiGraph, cycle_through_view),
    (DiGraph, cycle_through_edge_view), (Sub, cycle_through_subclass),
])
def test_cycles_are_collected(make, cycle):
    g = make()
    cycle(g)
    ref = weakref.ref(g)
    del g
    gc.collect()
    assert ref() is None


def test_weak_reference_dies_with_the_graph():
    g = build_bulk([("a", "b")])
    called = []
    ref = weakref.ref(g, called.append)
    assert ref() is g
    del g
    assert ref() is None and len(called) == 1


class Weighted(DiGraph):
    """A subclass with its own constructor and state."""
    def __init__(self, edges=(), label=None):
        super().__init__()
        self.label = label
        self.add_edges_from(edges)

    def total_weight(self):
        return sum(w for _, _, w in self.edges)


class Slotted(DiGraph):
    __slots__ = ("extra",)


def test_subclasses():
    g = Weighted([("a", "b", 2.0), ("b", "c", 3.0)], label="demo")
    assert isinstance(g, DiGraph) and g.label == "demo" and g.total_weight() == 5.0
    assert repr(g) == "<Weighted with 3 nodes and 2 edges>"
    check_invariants(g)
    assert weakref.ref(g)() is g

    s = Slotted()
    s.extra = 1
    s.add_edge(1, 2)
    assert s.edges == [(1, 2, 1.0)] and weakref.ref(s)() is s
    with pytest.raises(AttributeError):
        s.other = 2
    check_invariants(s)

    class Broken(DiGraph):
        def __new__(cls):
            return object.__new__(cls)

    with pytest.raises(TypeError):
        Broken()


def test_graph_type_is_immutable_but_subclasses_are_not():
    with pytest.raises(TypeError):
        DiGraph.add_node = None

    class Open(DiGraph):
        pass

    Open.extra = 1
    assert Open().extra == 1


# --- larger graphs against NetworkX ------------------------------------------------------

def test_random_graph_matches_networkx():
    rng = random.Random(7)
    g, ref = DiGraph(), nx.DiGraph()
    edges = [(rng.randrange(300), rng.randrange(300), rng.random()) for _ in range(6000)]
    g.add_edges_from(edges)
    ref.add_weighted_edges_from(edges)
    for step in range(400):
        u, v = rng.randrange(320), rng.randrange(320)
        action = rng.random()
        if action < 0.3 and ref.has_node(u):
            g.remove_node(u)
            ref.remove_node(u)
        elif action < 0.6 and ref.has_edge(u, v):
            g.remove_edge(u, v)
            ref.remove_edge(u, v)
        else:
            g.add_edge(u, v, step)
            ref.add_edge(u, v, weight=float(step))
    assert g.nodes == list(ref.nodes)
    assert g.edges == list(ref.edges(data="weight"))
    for n in ref.nodes:
        assert (g.node(n).in_degree, g.node(n).out_degree) == \
            (ref.in_degree(n), ref.out_degree(n))
    check_invariants(g)


def test_dense_graph_with_every_edge_replaced():
    n = 120
    g = DiGraph()
    g.add_edges_from((u, v) for u in range(n) for v in range(n))
    g.add_edges_from((u, v, u - v) for u in range(n) for v in range(n))
    assert g.number_of_edges() == n * n
    assert g.edges == [(u, v, float(u - v)) for u in range(n) for v in range(n)]
    for u in range(0, n, 3):
        g.remove_node(u)
    assert g.number_of_edges() == (n - 40) ** 2
    check_invariants(g)


# --- memory -------------------------------------------------------------------------------

def build_and_edit(n):
    g = DiGraph()
    g.add_edges_from((i, (i * 7 + 1) % n, 0.5) for i in range(n))
    g.add_edges_from((i, (i * 13 + 5) % n) for i in range(n))
    for i in range(0, n, 5):
        g.remove_node(i)
    for i in range(1, n, 7):
        if g.has_edge(i, (i * 7 + 1) % n):
            g.remove_edge(i, (i * 7 + 1) % n)
    g.node(n - 1), g.edges, g.nodes
    return g


def test_records_are_freed_with_the_graph():
    build_and_edit(2000)                # warm caches, interned ints and the like
    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        g = build_and_edit(20000)
        built = tracemalloc.get_traced_memory()[0]
        del g
        for _ in range(5):
            build_and_edit(20000)
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
        # Blocks still held that the graph code made.
        code = build_and_edit.__code__
        lines = range(code.co_firstlineno, max(line for *_, line in code.co_lines() if line) + 1)
        ours = sum(t.size for t in tracemalloc.take_snapshot().traces
                   if (t.traceback[0].filename, t.traceback[0].lineno in lines) == (__file__, True))
    finally:
        tracemalloc.stop()
    # The records are traced (so the check means something) ...
    assert built - base > 30000 * 48
    # ... and every byte comes back, build after build.
    assert ours < 4096
    if not FREE_THREADED:
        assert after - base < 4096
    # On the free-threaded build the collector keeps traced work lists of its
    # own (made at the gc.collect() line, 2 KiB each, as many as the
    # process's history asks for): there only the graph code's blocks count.


# --- allocation failures -------------------------------------------------------------------

_testcapi = pytest.importorskip("_testcapi")

FAILING_OPS = {
    "add_node": lambda g: g.add_node("new"),
    "add_edge-new-nodes": lambda g: g.add_edge("p", "q", 2.0),
    "add_edge-known-nodes": lambda g: g.add_edge(500, 400, 2.0),
    "add_edges_from": lambda g: g.add_edges_from([(i, -i) for i in range(100)]),
    "remove_node": lambda g: g.remove_node("a"),
    "remove_edge": lambda g: g.remove_edge("a", "b"),
    "nodes": lambda g: g.nodes,
    "edges": lambda g: g.edges,
    "node": lambda g: g.node("b").name,
    "new-graph": lambda g: DiGraph().add_edge(1, 2),
    "new-graph-with-edges": lambda g: DiGraph([(1, 2), (2, 3, 0.5)]),
    "successors": lambda g: g.successors("b"),
    "copy": lambda g: g.copy(),
}


def full_graph():
    """512 nodes and 32 edges: the node vector, the edge chunk and the edge
    index are all full, and new slots are ints that need allocating."""
    g = build_bulk([("a", "b"), ("b", "c"), ("c", "c")], nodes=range(509))
    g.add_edges_from((i, i + 1) for i in range(29))
    rec = read_records(g)
    assert (rec["num_nodes"], rec["num_edges"]) == (512, 32)
    return g


@pytest.mark.parametrize("op", FAILING_OPS)
def test_allocation_failures_leave_a_consistent_graph(op):
    """Fails the first, second, ... allocation of the operation until it
    succeeds; every failure must be a MemoryError over a consistent graph."""
    failures = 0
    for start in range(2000):
        g = full_graph()
        _testcapi.set_nomemory(start, 0)
        try:
            FAILING_OPS[op](g)
        except MemoryError:
            failures += 1
            continue
        finally:
            _testcapi.remove_mem_hooks()
            check_invariants(g)
        break
    else:
        pytest.fail("the operation never succeeded")
    if op not in ("remove_node", "remove_edge"):    # these need no memory
        assert failures > 0
