"""A method suspended in the middle, while another thread changes the graph.

Each method that looks a name up runs that name's __eq__ (on a hash
collision) with the graph's lock held; __eq__ below waits on an event, which
suspends the lock (without the GIL) or lets the GIL go (with it), and
another thread changes the graph meanwhile, then sets the event.  The
method must come back to a graph it re-reads: no stale count or pointer,
no error about a damaged map, the graph's invariants whole.  A change's
node appears, and goes, at once for every other thread: never a name in
the map whose node is not live, nor a live node the map has lost.

On the free-threaded build without the GIL the waits suspend critical
sections for real; with the GIL they only hand it over, which checks the
same re-reads."""

import pickle
import threading
import time
from array import array

import pytest

from varkel.di_graph import DiGraph

from support.records import read_records

WAIT = 30       # seconds; only a broken test waits that long


class Waiting:
    """Hashes to 7.  Once armed, its next comparison (or, with `at_hash`,
    its hash after `skip` more) tells `entered` and waits for `go`."""

    def __init__(self, label, at_hash=False, skip=0):
        self.label, self.at_hash, self.skip = label, at_hash, skip
        self.armed = False
        self.entered, self.go = threading.Event(), threading.Event()

    def arm(self):
        self.entered.clear()
        self.go.clear()
        self.countdown = self.skip
        self.armed = True

    def _maybe_wait(self):
        if self.armed:
            if self.countdown:
                self.countdown -= 1
                return
            self.armed = False
            self.entered.set()
            assert self.go.wait(WAIT), "the other thread never let go"

    def __hash__(self):
        if self.at_hash:
            self._maybe_wait()
        return 7

    def __eq__(self, other):
        if not self.at_hash:
            self._maybe_wait()
        return self is other

    def __repr__(self):
        return f"Waiting({self.label!r})"

    def __reduce__(self):
        return (Waiting, (self.label, self.at_hash, self.skip))


def run_suspended(waiting, call, meanwhile):
    """Runs call() on a thread of its own; once it waits in `waiting`,
    runs meanwhile() here, then lets it go.  Returns what call() returned
    (or raises what it raised) and what meanwhile() returned."""
    out = {}

    def body():
        try:
            out["result"] = call()
        except BaseException as e:     # noqa: BLE001 -- raised below
            out["error"] = e

    waiting.arm()
    t = threading.Thread(target=body)
    t.start()
    try:
        assert waiting.entered.wait(WAIT), "the call never reached the name"
        seen = meanwhile()
    finally:
        waiting.go.set()
        t.join(WAIT)
    assert not t.is_alive()
    if "error" in out:
        raise out["error"]
    return out.get("result"), seen


def grow_and_shrink(g):
    """What the other thread does: enough new nodes to move the node vector
    and the names, a removal, new edges."""
    g.add_edges_from((("new", i) for i in range(100, 400)))    # not 7
    g.add_edges_from_arrays(array("q", range(1000, 1300)), array("q", range(1001, 1301)))
    g.remove_node("c")
    g.add_edge("a", "late", 3.0)
    return consistent_view(g)


def consistent_view(g):
    """Everything a reader reads, checked against itself."""
    nodes = g.nodes
    edges = g.edges
    assert len(nodes) == len(g) == len(set(map(id, nodes)))
    assert len(edges) == g.number_of_edges()
    # Slot order: a node whose slot was opened first may enter the map last.
    assert sorted(g._node_map, key=g._node_map.__getitem__) == nodes
    for u, v, _ in edges[:50]:
        assert g.has_edge(u, v) and v in g.successors(u) and u in g.predecessors(v)
    # The map names exactly the live slots (in map order, which is not
    # slot order when two threads added nodes at once).
    rec = read_records(g)
    live = [i for i, n in enumerate(rec["slots"]) if n is not None]
    assert sorted(g._node_map.values()) == live and rec["num_edges"] == len(edges)
    assert [g.node(n).slot for n in nodes] == live
    return nodes, edges


def fresh():
    """a -> b -> c -> a, plus the stored name w (hash 7) with edges."""
    w = Waiting("w")
    g = DiGraph([("a", "b"), ("b", "c"), ("c", "a"), (w, "a"), ("b", w)])
    return g, w


# Each method is called with a name of hash 7 that is not w: looking it up
# compares it with w, which waits.
OTHER = Waiting("other")
LOOKUPS = {
    "has_node": (lambda g: g.has_node(OTHER), False),
    "contains": (lambda g: OTHER in g, False),
    "has_edge": (lambda g: g.has_edge(OTHER, "a"), False),
    "node": (lambda g: g.node(OTHER), KeyError),
    "edge": (lambda g: g.edge("a", OTHER), KeyError),
    "successors": (lambda g: g.successors(OTHER), KeyError),
    "predecessors": (lambda g: g.predecessors(OTHER), KeyError),
    "out_degree": (lambda g: g.out_degree(OTHER), KeyError),
    "remove_node": (lambda g: g.remove_node(OTHER), KeyError),
    "remove_edge": (lambda g: g.remove_edge(OTHER, "a"), KeyError),
    "add_node": (lambda g: g.add_node(OTHER), None),
    "add_edge": (lambda g: g.add_edge("b", OTHER, 2.0), None),
    "add_edges_from": (lambda g: g.add_edges_from([("a", OTHER), (OTHER, "b")]), None),
    # The int 7 hashes as w does.
    "add_edges_from_arrays": (lambda g: g.add_edges_from_arrays(array("q", [7]),
                                                                 array("q", [7])), None),
    "_add_indexed_edges": (lambda g: g._add_indexed_edges([OTHER, "a"], array("q", [0]),
                                                          array("q", [1])), None),
}


@pytest.mark.parametrize("method", LOOKUPS)
def test_a_lookup_suspended_in_eq_comes_back_to_a_changed_graph(method):
    call, expected = LOOKUPS[method]
    g, w = fresh()

    def checked():
        try:
            return call(g)
        except KeyError:
            return KeyError

    result, (nodes_then, _) = run_suspended(w, checked, lambda: grow_and_shrink(g))
    assert result == expected
    nodes, edges = consistent_view(g)
    # The other thread's changes all stand.
    assert set(nodes_then) <= set(nodes) and "c" not in nodes and ("a", "late", 3.0) in edges
    if method.startswith("add"):
        assert len(nodes) == len(nodes_then) + 1 and (nodes[-1] == OTHER or nodes[-1] == 7)


def test_a_node_being_added_is_seen_whole_or_not_at_all():
    # add_node hashes the name twice: to look it up, then as it enters it in
    # the map, where it waits.  Meanwhile the name is no node anywhere, and
    # copies and other changes go through; afterwards it is one everywhere.
    g, _ = fresh()
    x = Waiting("x", at_hash=True, skip=1)

    def meanwhile():
        assert not g.has_node(x) and x not in g._node_map
        view = consistent_view(g)
        assert g.copy().nodes == view[0]
        h = pickle.loads(pickle.dumps(g))
        assert [(repr(u), repr(v), w) for u, v, w in h.edges] \
            == [(repr(u), repr(v), w) for u, v, w in view[1]]
        g.add_edge("a", "meanwhile")
        return view

    _, (nodes_then, _) = run_suspended(x, lambda: g.add_node(x), meanwhile)
    assert x not in nodes_then
    nodes, _ = consistent_view(g)
    assert nodes[-2:] == [x, "meanwhile"] and g.node(x).name is x


def test_a_node_being_added_is_never_seen_half_made():
    # Thread A adds x, whose hash (as it enters the map) waits.  Thread B
    # then holds the graph's lock, busy converting an edge weight, and A is
    # let go: A may not put x in the map while B holds the lock, nor at any
    # time without making its node live in the same step.  B looks for x in
    # the map for a while from inside the conversion, and reads the graph
    # when it is there.  (With the GIL, B's loop hands the GIL to A, which
    # adds x whole.)
    x = Waiting("x", at_hash=True, skip=1)
    seen = []
    spinning = threading.Event()

    class Weight:
        def __float__(self):
            spinning.set()
            deadline = time.monotonic() + 0.5
            while x not in m and time.monotonic() < deadline:
                pass
            try:
                seen.append((x in m, g.has_node(x), x in g.nodes, len(g), len(g.copy()),
                             g.number_of_nodes()))
            except Exception as e:      # noqa: BLE001 -- asserted below
                seen.append(e)
            return 2.0

    g = DiGraph([("a", "b")])
    m = g._node_map
    a = threading.Thread(target=g.add_node, args=(x,))
    b = threading.Thread(target=g.add_edge, args=("a", "b", Weight()))
    x.arm()
    a.start()
    try:
        assert x.entered.wait(WAIT)
        b.start()
        assert spinning.wait(WAIT)
    finally:
        x.go.set()
        b.join(WAIT)
        a.join(WAIT)
    assert not a.is_alive() and not b.is_alive()
    assert len(seen) == 1 and not isinstance(seen[0], Exception), seen
    # The reads are one after another (a collection run by one of them lets
    # A go on): once x is seen, it stays.
    in_map, has, listed, length, copied, count = seen[0]
    assert [in_map, has, listed] == sorted([in_map, has, listed])
    assert [length, copied, count] == sorted([length, copied, count])
    assert {length, copied, count} <= {2, 3} and (length == 2 + listed or length == 3)
    assert g.has_node(x) and g.nodes[-1] is x and g.edges == [("a", "b", 2.0)]
    consistent_view(g)


def test_a_node_being_removed_is_seen_whole_or_not_at_all():
    # The last reference to the stored name goes with the removal; its
    # finalizer waits.  By then the node is gone everywhere.
    entered, go = threading.Event(), threading.Event()

    class Name:
        def __init__(self, key, haunted=False):
            self.key, self.haunted = key, haunted

        def __hash__(self):
            return hash(self.key)

        def __eq__(self, other):
            return isinstance(other, Name) and other.key == self.key

        def __del__(self):
            if self.haunted:
                entered.set()
                go.wait(WAIT)

    def add_and_remove():
        # Made on this thread, so that its last reference goes here (the
        # free-threaded build may hand an object that another thread made
        # back to that thread to be freed).
        g.add_edge(Name(1, haunted=True), "a")
        g.remove_node(Name(1))

    g = DiGraph([("a", "b")])
    t = threading.Thread(target=add_and_remove)
    t.start()
    try:
        assert entered.wait(WAIT)
        nodes, edges = consistent_view(g)
        assert nodes == ["a", "b"] and edges == [("a", "b", 1.0)]
    finally:
        go.set()
        t.join(WAIT)
    assert not t.is_alive()
    consistent_view(g)


def test_views_suspended_in_eq_name_their_nodes():
    # node(w) compares v (stored first, same hash) with w on the way to w,
    # and waits there while the other thread removes and adds; the view it
    # returns names the node it found.
    v, w = Waiting("v"), Waiting("w")
    g = DiGraph([("a", "b"), ("b", "c"), ("c", "a"), (v, "a"), (w, "a"), ("b", w)])
    view, _ = run_suspended(v, lambda: g.node(w), lambda: grow_and_shrink(g))
    assert view.name is w and view.out_degree == 1 and view.in_degree == 1
