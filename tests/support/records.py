"""Reads a DiGraph's native records with ctypes, at the word positions the
ranking code uses, and checks the graph's invariants on both sides: the
records and the Python API."""

import ctypes
import math
import struct

from ctypes import POINTER, Structure, c_double, c_int64, c_void_p


class EdgeData(Structure):
    _fields_ = [("src", c_int64), ("dst", c_int64), ("weight", c_double),
                ("next_out", c_void_p), ("owner", c_void_p), ("next_in", c_void_p)]


class NodeData(Structure):
    _fields_ = [("slot", c_int64), ("in_edges", c_void_p), ("in_degree", c_int64),
                ("out_edges", c_void_p), ("out_degree", c_int64)]


class NodeVector(Structure):
    _fields_ = [("begin", c_void_p), ("end", c_void_p), ("capacity", c_void_p)]


class GraphData(Structure):
    _fields_ = [("nodes", POINTER(NodeVector)), ("num_edges", c_int64),
                ("num_nodes", c_int64)]


HEADER = object.__basicsize__   # the object header; core is the next word


def core(g):
    address = ctypes.c_void_p.from_address(id(g) + HEADER).value
    assert address, "DiGraph.core is null"
    return GraphData.from_address(address)


def _walk(head, link):
    """(address, EdgeData) pairs along a list."""
    out = []
    while head:
        e = EdgeData.from_address(head)
        out.append((head, e))
        head = getattr(e, link)
        assert len(out) <= 10**7, "cycle in an edge list"
    return out


def read_records(g):
    """The graph as the ranking code sees it: num_nodes, num_edges and one
    entry per slot, None for an empty slot, else the NodeData fields and its
    out and in lists as (address, src, dst, weight) tuples."""
    data = core(g)
    vec = data.nodes.contents
    count = ((vec.end or 0) - (vec.begin or 0)) // 8
    slots = []
    for i in range(count):
        p = c_void_p.from_address(vec.begin + 8 * i).value
        if not p:
            slots.append(None)
            continue
        n = NodeData.from_address(p)
        slots.append({
            "slot": n.slot, "in_degree": n.in_degree, "out_degree": n.out_degree,
            "out": [(a, e.src, e.dst, e.weight) for a, e in _walk(n.out_edges, "next_out")],
            "in": [(a, e.src, e.dst, e.weight) for a, e in _walk(n.in_edges, "next_in")],
        })
    return {"num_nodes": data.num_nodes, "num_edges": data.num_edges, "slots": slots}


def layout(g):
    """Each live node in slot order with its out and in lists as the ranking
    code walks them: names by repr with their types (a node the map does not
    name goes by its slot), weights as their bits."""
    rec = read_records(g)
    names = {s: (repr(name), type(name)) for name, s in g._node_map.items()}

    def name_of(slot):
        return names.get(slot, slot)

    def named(edges):
        return [(name_of(a), name_of(b), struct.pack("<d", w)) for _, a, b, w in edges]

    return [(name_of(i), named(n["out"]), named(n["in"]))
            for i, n in enumerate(rec["slots"]) if n is not None]


def same_weight(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def check_invariants(g):
    """Every invariant of a consistent graph, through the records and the API.
    Returns the decoded records."""
    rec = read_records(g)
    slots = rec["slots"]
    live = {i for i, n in enumerate(slots) if n is not None}

    # Records: counts, degrees, every edge on both of its lists.
    assert rec["num_nodes"] == len(live)
    out_edges, in_edges = {}, {}        # record address -> (src, dst)
    for i in sorted(live):
        n = slots[i]
        assert n["slot"] == i
        assert n["in_degree"] == len(n["in"])
        assert n["out_degree"] == len(n["out"])
        for address, src, dst, _ in n["out"]:
            assert src == i and dst in live
            out_edges[address] = (src, dst)
        for address, src, dst, _ in n["in"]:
            assert dst == i and src in live
            in_edges[address] = (src, dst)
    assert out_edges == in_edges
    assert rec["num_edges"] == len(out_edges)
    pairs = list(out_edges.values())
    assert len(set(pairs)) == len(pairs), "two records for one edge"

    # The node map: exact ints naming distinct live slots, in slot order.
    node_map = g._node_map
    assert type(node_map) is dict
    assert all(type(s) is int for s in node_map.values())
    assert sorted(node_map.values()) == list(node_map.values())
    assert set(node_map.values()) == live
    name_of = {s: name for name, s in node_map.items()}

    # The API agrees with the records.
    assert g.nodes == list(node_map)
    assert len(g) == g.number_of_nodes() == len(live)
    assert g.number_of_edges() == len(out_edges)
    # Out lists hold the newest edge first; g.edges lists them oldest first.
    expected_edges = [(name_of[src], name_of[dst], w)
                      for i in sorted(live) for _, src, dst, w in reversed(slots[i]["out"])]
    edges = g.edges
    assert [(u, v) for u, v, _ in edges] == [(u, v) for u, v, _ in expected_edges]
    assert all(same_weight(a[2], b[2]) for a, b in zip(edges, expected_edges))
    for name, s in node_map.items():
        view = g.node(name)
        assert (view.slot, view.in_degree, view.out_degree) == \
            (s, slots[s]["in_degree"], slots[s]["out_degree"])
        assert g.has_node(name) and name in g
    for u, v, w in edges:
        assert g.has_edge(u, v) and same_weight(g.edge(u, v).weight, w)
    return rec
