"""Helpers shared by the di_graph test modules."""

from varkel.di_graph import DiGraph

from support.builds import FREE_THREADED

try:
    import numpy
except ImportError:
    if not FREE_THREADED:
        raise
    numpy = None


def needs_numpy(test):
    """Skips `test` where NumPy has no build (the free-threaded interpreter)."""
    import pytest
    return pytest.mark.skipif(
        numpy is None, reason="numpy is not built for the free-threaded interpreter")(test)


def build(edges=(), nodes=(), removed=()):
    g = DiGraph()
    for name in nodes:
        g.add_node(name)
    g.add_edges_from(edges)
    for name in removed:
        g.remove_node(name)
    return g


class Row:
    """An iterable that is neither a tuple nor a list, nor sized."""
    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)
