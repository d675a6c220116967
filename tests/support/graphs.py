"""Small graphs for the tests."""

from varkel.di_graph import DiGraph


def build(nodes=(), edges=(), removed=()):
    """A DiGraph with `nodes` added in order, then weighted `edges`
    (u, v, w), then `removed` nodes taken out (their slots stay empty)."""
    g = DiGraph()
    for name in nodes:
        g.add_node(name)
    for u, v, w in edges:
        g.add_edge(u, v, w)
    for name in removed:
        g.remove_node(name)
    return g


def build_bulk(edges=(), nodes=(), removed=()):
    """A DiGraph with `nodes` added in order, then the rows `edges` (u, v)
    or (u, v, w) in one add_edges_from call, then `removed` nodes taken
    out (their slots stay empty)."""
    g = DiGraph()
    for name in nodes:
        g.add_node(name)
    g.add_edges_from(edges)
    for name in removed:
        g.remove_node(name)
    return g


def chain():
    """a -> b -> c: scores move at every iteration, so the number of
    iterations shows in the result."""
    g = DiGraph()
    g.add_edge("a", "b", 1.0)
    g.add_edge("b", "c", 2.0)
    return g


class Row:
    """An edge row for add_edges_from that is an iterable but neither a
    tuple nor a list, nor sized."""
    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)
