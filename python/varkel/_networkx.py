"""Conversion between varkel's DiGraph and NetworkX graphs.

NetworkX is not a dependency: it is imported only by to_networkx, and
from_networkx and edge_rows only call methods of the graph they are given.
The conversion follows what NetworkX's own pagerank does with a graph: an
undirected edge counts both ways, parallel edges of a multigraph add their
weights, and an edge without the weight attribute weighs 1.
"""

from __future__ import annotations

from collections.abc import Hashable, Iterator
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from varkel.di_graph import DiGraph


def _weight_of(u: Hashable, v: Hashable, value: Any) -> float:
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ValueError(f"edge {u!r} -> {v!r}: weight {value!r} is not a number") from None


def edge_rows(G: Any, weight: str | None = "weight") -> Iterator[tuple[Any, Any, float]]:
    """Yield (u, v, w) for each directed edge of the NetworkX graph G.

    A directed graph gives each edge once; an undirected graph each edge
    both ways (a self-loop once); a multigraph one row per node pair, its
    parallel edges' weights added in the graph's edge order.  w is the
    edge's `weight` attribute as a float, 1.0 when it is missing or when
    `weight` is None.
    """
    directed = G.is_directed()
    if weight is None:
        pairs = ((u, v, 1.0) for u, v in G.edges())
    else:
        pairs = ((u, v, _weight_of(u, v, w)) for u, v, w in G.edges(data=weight, default=1.0))

    if G.is_multigraph():
        totals: dict[tuple[Any, Any], float] = {}
        for u, v, w in pairs:
            # An undirected multigraph may list one pair in either order.
            key = (v, u) if not directed and (v, u) in totals else (u, v)
            totals[key] = totals.get(key, 0.0) + w
        pairs = ((u, v, w) for (u, v), w in totals.items())

    for u, v, w in pairs:
        yield u, v, w
        if not directed and u != v:
            yield v, u, w


def from_networkx(G: Any, weight: str | None = "weight") -> DiGraph:
    """A DiGraph with the nodes of the NetworkX graph G, in G's node order
    (nodes without edges included), and its edges as edge_rows gives them,
    so that run_pagerank ranks it as nx.pagerank(G, weight=weight) does."""
    from varkel.di_graph import DiGraph

    g = DiGraph()
    for node in G:
        g.add_node(node)
    g.add_edges_from(edge_rows(G, weight))
    return g


def adjacency_rows(G: Any, weight: str | None, default: float) -> list[tuple[Any, Any, Any]]:
    """(u, v, w) for each directed pair of G as nx.pagerank reads it: its
    adjacency gives an undirected edge both ways and a self-loop once, and a
    multigraph's parallel edges add their weights in key order.  (A node
    whose out-edges all weigh 0 is dangling for the engine, as for
    NetworkX.)"""
    adj = G._adj
    if G.is_multigraph():
        if weight is None:
            return [(u, v, len(keys)) for u, nbrs in adj.items() for v, keys in nbrs.items()]
        return [(u, v, sum(d.get(weight, default) for d in keys.values()))
                for u, nbrs in adj.items() for v, keys in nbrs.items()]
    if weight is None:
        return [(u, v, 1.0) for u, nbrs in adj.items() for v in nbrs]
    return [(u, v, d.get(weight, default)) for u, nbrs in adj.items() for v, d in nbrs.items()]


def digraph_of(G: Any, weight: str | None = "weight",
               default: float = 1.0) -> tuple[DiGraph, list[tuple[Any, Any, Any]]]:
    """A DiGraph of G as from_networkx gives it, built faster from
    adjacency_rows (its edges grouped by source), and those rows."""
    from varkel.di_graph import DiGraph

    rows = adjacency_rows(G, weight, default)
    g = DiGraph()
    for node in G:
        g.add_node(node)
    try:
        g.add_edges_from(rows)
    except (TypeError, ValueError):
        # A weight that is not a number: from_networkx names the edge.
        from_networkx(G, weight=weight)
        raise
    return g, rows


def to_networkx(g: DiGraph, weight: str = "weight") -> Any:
    """A networkx.DiGraph with the nodes of g in g's node order and each
    edge's weight in the attribute `weight`."""
    import networkx as nx

    G = nx.DiGraph()
    G.add_nodes_from(g.nodes)
    G.add_weighted_edges_from(g.edges, weight=weight)
    return G
