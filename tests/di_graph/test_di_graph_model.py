"""DiGraph against NetworkX's DiGraph under random edits, with every
invariant of the records checked after every step."""

import math

import networkx as nx
from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

from varkel.di_graph import DiGraph

from support.records import check_invariants

# Few names, so that edits keep meeting existing nodes and edges.
names = st.sampled_from([0, 1, 2, 3, "a", "b", (0, 1), 2.5])
weights = st.one_of(st.floats(allow_nan=False), st.integers(-3, 3), st.just(math.nan))


class GraphEdits(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.g = DiGraph()
        self.ref = nx.DiGraph()
        self.slot = {}          # name -> the slot it must have
        self.next_slot = 0

    def _known(self, name):
        if name not in self.slot:
            self.slot[name] = self.next_slot
            self.next_slot += 1

    @rule(name=names)
    def add_node(self, name):
        self.g.add_node(name)
        self.ref.add_node(name)
        self._known(name)

    @rule(u=names, v=names, w=weights)
    def add_edge(self, u, v, w):
        self.g.add_edge(u, v, w)
        self.ref.add_edge(u, v, weight=float(w))
        self._known(u)
        self._known(v)

    @rule(edges=st.lists(st.tuples(names, names) | st.tuples(names, names, weights),
                         max_size=6))
    def add_edges_from(self, edges):
        self.g.add_edges_from(edges)
        for e in edges:
            self.ref.add_edge(e[0], e[1], weight=float(e[2]) if len(e) == 3 else 1.0)
            self._known(e[0])
            self._known(e[1])

    @rule(name=names)
    def remove_node(self, name):
        if name in self.ref:
            self.g.remove_node(name)
            self.ref.remove_node(name)
            del self.slot[name]
        else:
            try:
                self.g.remove_node(name)
            except KeyError:
                pass
            else:
                raise AssertionError("removed a node that is not there")

    @rule(u=names, v=names)
    def remove_edge(self, u, v):
        if self.ref.has_edge(u, v):
            self.g.remove_edge(u, v)
            self.ref.remove_edge(u, v)
        else:
            assert not self.g.has_edge(u, v)
            try:
                self.g.remove_edge(u, v)
            except KeyError:
                pass
            else:
                raise AssertionError("removed an edge that is not there")

    @invariant()
    def matches_networkx(self):
        rec = check_invariants(self.g)
        assert self.g._node_map == self.slot
        assert len(rec["slots"]) == self.next_slot
        assert self.g.nodes == list(self.ref.nodes)
        ours = self.g.edges
        theirs = list(self.ref.edges(data="weight"))
        assert [e[:2] for e in ours] == [e[:2] for e in theirs]
        for (_, _, a), (_, _, b) in zip(ours, theirs):
            assert a == b or (math.isnan(a) and math.isnan(b))


GraphEdits.TestCase.settings = settings(max_examples=150, stateful_step_count=40,
                                        deadline=None)
test_graph_edits = GraphEdits.TestCase
