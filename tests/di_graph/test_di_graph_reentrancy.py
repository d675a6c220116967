"""DiGraph against names whose __hash__ and __eq__ change the graph.

A change to a graph runs its names' __hash__ and __eq__ at points where it
holds slots it has looked up, or a node whose name is not in the map yet.
Code there that changes the same graph is refused with RuntimeError: every
change either completes whole or fails and leaves the graph as it was.
Reading the graph from there is allowed and must see it consistent, and a
change made from inside a read goes through."""

import math
import random

import pytest
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

from support.records import check_invariants

REFUSED = "cannot be changed by code that runs while"


# --- the reproducer ------------------------------------------------------------

class Colliding:
    """A name that hashes to 7; its second comparison adds an edge."""
    def __init__(self, label, graph=None, other=None):
        self.label, self.graph, self.other, self.calls = label, graph, other, 0

    def __hash__(self):
        return 7

    def __eq__(self, other):
        self.calls += 1
        if self.calls == 2 and self.graph is not None:
            self.graph.add_edge(self.other, "z")
        return self is other

    def __repr__(self):
        return self.label


def test_insert_whose_collision_re_enters_leaves_the_graph_whole():
    g = DiGraph()
    x = Colliding("x")
    y = Colliding("y", g, x)
    g.add_node(y)
    with pytest.raises(RuntimeError, match=REFUSED):
        g.add_node(x)
    assert g.nodes == [y] and g.edges == []
    check_invariants(g)
    assert run_pagerank(g) == {y: 1.0}
    g.add_node(x)                       # the comparison does nothing now
    assert g.nodes == [y, x]
    check_invariants(g)


def test_second_end_failing_takes_back_the_first():
    class Failing:
        def __hash__(self):
            return hash("u")            # collides with u

        def __eq__(self, other):
            raise ValueError("no comparison")

    g = DiGraph()
    g.add_node("u")
    g.remove_node("u")                  # leaves hash("u") in the map's history
    g.add_node("w")
    with pytest.raises(ValueError, match="no comparison"):
        g.add_edge("u", Failing())
    assert g.nodes == ["w"] and g.edges == []
    check_invariants(g)


# --- a state machine of edits, with names that re-enter ----------------------------------

ACTIONS = ("add_node", "add_edge", "remove_node", "remove_edge", "nodes", "edges",
           "pagerank", "raise")
MUTATIONS = ("add_node", "add_edge", "remove_node", "remove_edge")


class Chaos:
    """What the names do when hashed or compared: a script of actions, each
    fired at the n-th call.  Actions do not fire inside actions."""

    def __init__(self):
        self.graph = None
        self.pool = []
        self.script = {}
        self.calls = 0
        self.busy = True            # off while a rule runs its operation
        self.problems = []          # what inner reads found wrong

    def arm(self, seed):
        rnd = random.Random(seed)
        self.calls = 0
        self.script = {}
        for _ in range(rnd.randrange(4)):
            self.script[rnd.randrange(10)] = (rnd.choice(ACTIONS), rnd.choice(self.pool),
                                              rnd.choice(self.pool), rnd.random() < 0.5)
        self.busy = False

    def disarm(self):
        self.busy = True

    def poke(self):
        if self.busy:
            return
        n = self.calls
        self.calls += 1
        step = self.script.get(n)
        if step is None:
            return
        action, a, b, propagate = step
        self.busy = True
        try:
            self.fire(action, a, b)
        except (RuntimeError, KeyError):
            if propagate:
                raise
        finally:
            self.busy = False

    def fire(self, action, a, b):
        g = self.graph
        if action == "raise":
            raise ValueError("a name that cannot be compared")
        if action == "add_node":
            g.add_node(a)
        elif action == "add_edge":
            g.add_edge(a, b, 2.0)
        elif action == "remove_node":
            g.remove_node(a)
        elif action == "remove_edge":
            g.remove_edge(a, b)
        elif action == "nodes":
            nodes = g.nodes
            if len(nodes) != len(g) or len(set(map(id, nodes))) != len(nodes):
                self.problems.append(f"nodes {nodes!r} with len {len(g)}")
        elif action == "edges":
            edges = g.edges
            if len(edges) != g.number_of_edges():
                self.problems.append(f"edges {edges!r} for {g.number_of_edges()}")
        elif action == "pagerank":
            scores = run_pagerank(g)
            total = sum(scores.values())
            if scores and not math.isclose(total, 1.0, abs_tol=1e-9):
                self.problems.append(f"scores sum to {total}")
            if len(scores) != len(g):
                self.problems.append(f"{len(scores)} scores for {len(g)} nodes")


CHAOS = Chaos()


class Name:
    """Few hash values, so that names collide; equal only to itself."""
    __slots__ = ("label",)

    def __init__(self, label):
        self.label = label

    def __hash__(self):
        CHAOS.poke()
        return self.label % 3

    def __eq__(self, other):
        CHAOS.poke()
        return self is other

    def __repr__(self):
        return f"n{self.label}"


POOL = [Name(i) for i in range(7)]
CHAOS.pool = POOL
WEIGHTS = [0.5, 1.0, 3.0]
# Each step draws one number and derives its names and what they do from
# it, so that a run of a thousand steps stays within Hypothesis's budget.
seeds = st.integers(0, 7 * 2**12 - 1)


def pick(seed, *choices):
    rnd = random.Random(seed)
    return tuple(rnd.choice(c) for c in choices)
# Exceptions an edit may end with: refused (RuntimeError), a name that
# raised (ValueError), a node or edge that is not there (KeyError).
EXPECTED = (RuntimeError, ValueError, KeyError)


def snapshot(g):
    """Nodes in order and edges with weights, read with the names quiet."""
    return list(g.nodes), {(u, v): w for u, v, w in g.edges}


def apply_edge(nodes, edges, u, v, w):
    for n in (u, v):
        if n not in nodes:
            nodes.append(n)
    edges[(u, v)] = w


class ReentrantEdits(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.g = DiGraph()
        CHAOS.graph = self.g
        CHAOS.problems = []
        CHAOS.disarm()

    def edit(self, seed, operation, expected, left_behind=()):
        """Runs `operation` with the names armed.  `expected(nodes, edges)`
        turns the state before into the state after success, or returns a
        list of the states allowed after success, failure included.

        A new edge whose second end cannot go in takes its new first end out
        again; when the first end's own __hash__ or __eq__ fails then too,
        it stays as a node without edges.  `left_behind` names such ends."""
        before = snapshot(self.g)
        behind = [n for n in left_behind if n not in before[0]][:1]
        CHAOS.arm(seed)
        try:
            operation()
            failed = None
        except EXPECTED as exc:
            failed = exc
        finally:
            CHAOS.disarm()
        after = snapshot(self.g)
        allowed = expected(*before)
        if isinstance(allowed, list):
            assert after in allowed, (failed, before, after)
        elif failed is None:
            assert after == allowed, (before, after)
        else:
            assert after in (before, (before[0] + behind, before[1])), (failed, before, after)

    def add_node(self, seed):
        name, = pick(seed, POOL)
        def expected(nodes, edges):
            return (nodes if name in nodes else nodes + [name]), edges
        self.edit(seed, lambda: self.g.add_node(name), expected)

    def add_edge(self, seed):
        u, v, w = pick(seed, POOL, POOL, WEIGHTS)
        def expected(nodes, edges):
            nodes, edges = list(nodes), dict(edges)
            apply_edge(nodes, edges, u, v, w)
            return nodes, edges
        self.edit(seed, lambda: self.g.add_edge(u, v, w), expected, left_behind=[u])

    def add_edges_from(self, seed):
        rnd = random.Random(~seed)
        batch = [pick(rnd.random(), POOL, POOL, WEIGHTS) for _ in range(rnd.randrange(5))]
        def expected(nodes, edges):
            # Edges before a failing item stay added.
            states = [(list(nodes), dict(edges))]
            nodes, edges = list(nodes), dict(edges)
            for u, v, w in batch:
                if u not in nodes:
                    states.append((nodes + [u], dict(edges)))
                apply_edge(nodes, edges, u, v, w)
                states.append((list(nodes), dict(edges)))
            return states
        self.edit(seed, lambda: self.g.add_edges_from(batch), expected)

    def remove_node(self, seed):
        name, = pick(seed, POOL)
        def expected(nodes, edges):
            if name not in nodes:
                return [(nodes, edges)]
            return ([n for n in nodes if n is not name],
                    {k: w for k, w in edges.items() if name not in k})
        self.edit(seed, lambda: self.g.remove_node(name), expected)

    def remove_edge(self, seed):
        u, v = pick(seed, POOL, POOL)
        def expected(nodes, edges):
            if (u, v) not in edges:
                return [(nodes, edges)]
            return nodes, {k: w for k, w in edges.items() if k != (u, v)}
        self.edit(seed, lambda: self.g.remove_edge(u, v), expected)

    def read(self, seed):
        name, other = pick(seed, POOL, POOL)
        # Reads may change the graph through their names: only consistency
        # is checked, by the invariant.
        g = self.g
        CHAOS.arm(seed)
        try:
            for look in (lambda: g.has_node(name), lambda: g.has_edge(name, other),
                         lambda: g.node(name).out_degree, lambda: g.edge(name, other),
                         lambda: name in g, lambda: g.nodes, lambda: g.edges):
                try:
                    look()
                except EXPECTED:
                    pass
        finally:
            CHAOS.disarm()

    def pagerank(self, seed):
        weighted = seed % 2 == 0
        # Looking the names up in a personalization dict runs them too.
        g = self.g
        personalization = {n: 1 for n in g.nodes} if weighted and len(g) else None
        CHAOS.arm(seed)
        try:
            scores = run_pagerank(g, personalization=personalization)
        except EXPECTED:
            return
        finally:
            CHAOS.disarm()
        assert list(scores) == g.nodes
        if scores:
            assert math.isclose(sum(scores.values()), 1.0, abs_tol=1e-9)

    # One rule that picks the edit from its seed: a rule choice of its own
    # per step would use up Hypothesis's budget long before 1000 steps.
    @rule(seed=seeds)
    def step(self, seed):
        edits = (self.add_node, self.add_edge, self.add_edges_from, self.remove_node,
                 self.remove_edge, self.read, self.pagerank)
        edits[seed % len(edits)](seed // len(edits))

    @invariant()
    def consistent(self):
        CHAOS.disarm()
        assert CHAOS.problems == []
        check_invariants(self.g)


# A handful of long runs: derandomised, so CI runs the same edits each time.
# Long runs are the point here, so their size is no health problem.
ReentrantEdits.TestCase.settings = settings(
    max_examples=4, stateful_step_count=1000, derandomize=True, deadline=None,
    suppress_health_check=[HealthCheck.large_base_example, HealthCheck.too_slow])
test_reentrant_edits = ReentrantEdits.TestCase
