"""run_pagerank against graphs that change under it, and its code object
run as a function."""

import subprocess
import sys
import textwrap
import types

import pytest

from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

CHANGED = "graph changed size during run_pagerank()"


def ring(names="abcd"):
    g = DiGraph()
    g.add_edges_from(zip(names, names[1:] + names[0]))
    return g


class Weight:
    """A weight whose addition (inside the builtin sum) runs `action` once."""
    def __init__(self, value, action):
        self.value, self.action = value, action

    def __add__(self, other):
        action, self.action = self.action, None
        if action is not None:
            action()
        return self.value + (other.value if isinstance(other, Weight) else other)

    __radd__ = __add__

    def __truediv__(self, total):
        return self.value / total


@pytest.mark.parametrize("change", [
    lambda g: g.remove_node("d"),                       # fewer live nodes, same slots
    lambda g: g.add_node("e"),                          # one slot more
    lambda g: (g.remove_node("d"), g.add_node("d")),    # same node count, slot moved
], ids=["remove", "add", "remove-and-add"])
@pytest.mark.parametrize("argument", ["init_score", "personalization", "dangling_weight"])
def test_a_sum_that_changes_the_graph_is_refused(change, argument):
    # The sums run before the node map is read, so the map's own size test
    # cannot see this; the defaults were 1/4 for a graph now of 3 nodes.
    g = ring()
    weights = {"a": Weight(1, lambda: change(g)), "b": 1}
    with pytest.raises(RuntimeError, match=CHANGED):
        run_pagerank(g, **{argument: weights})
    # The graph as it is now ranks normally.
    assert sum(run_pagerank(g).values()) == pytest.approx(1.0)


def test_a_name_that_moves_a_node_during_the_first_pass_is_refused():
    # remove + add keeps the node map's size, but the new slot lies beyond
    # the vectors: that is the graph changing, not a damaged map.
    class Moving:
        armed = False

        def __hash__(self):
            if Moving.armed:
                Moving.armed = False
                g.remove_node("c")
                g.add_node("c")
            return 1

        def __eq__(self, other):
            return self is other

    g = DiGraph()
    h = Moving()
    g.add_edges_from([(h, "b"), ("b", "c"), ("c", h)])
    Moving.armed = True
    with pytest.raises(RuntimeError, match=CHANGED):
        run_pagerank(g, init_score={"b": 1})


def test_a_damaged_node_map_is_still_an_index_error():
    g = ring("ab")
    g._node_map = {"a": 0, "b": 5}
    with pytest.raises(IndexError, match="node slot 5 is out of range for a graph of 2 slots"):
        run_pagerank(g)


def test_running_the_code_object_raises_instead_of_crashing():
    # In a child, so that a crash fails this test instead of the run.
    code = textwrap.dedent("""
        import types
        from varkel.pagerank import run_pagerank
        copy = types.FunctionType(run_pagerank.__code__, {})
        for args in (range(7), range(3)):
            try:
                copy(*args)
            except AssertionError:
                print("raised")
            except TypeError:
                print("bad arguments")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["raised", "bad arguments"]


def test_the_code_object_still_describes_run_pagerank():
    code = run_pagerank.__code__
    assert isinstance(code, types.CodeType)
    assert (code.co_argcount, code.co_nlocals, code.co_flags, code.co_firstlineno) == (7, 20, 3, 9)
    assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()
    # The real function is unaffected.
    assert run_pagerank(ring("ab")) == {"a": 0.5, "b": 0.5}
