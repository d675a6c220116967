"""DiGraph for NetworkX and igraph users: building from edges or rows of
any kind, neighbours and degrees by name, copy(), pickle and the copy
module.  A copy must rank exactly as its original does: the same scores to
the bit, in the same order."""

import copy
import gc
import math
import pickle
import random
import struct
import weakref

import pytest

from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

from support.arrays import needs_numpy, numpy
from support.graphs import Row, build_bulk
from support.records import check_invariants, layout, read_records


def bits(x):
    return struct.pack("<d", x)


def ranks(g, **kwargs):
    return [(name, bits(score)) for name, score in run_pagerank(g, **kwargs).items()]


def edited_graph(seed=5, n=300, m=2000):
    """A graph whose lists are not in any simple order: weights replaced in
    place, edges and nodes removed, edges re-added, self-loops, names of
    several types, and empty slots."""
    rnd = random.Random(seed)
    names = [i if i % 3 else f"n{i}" for i in range(n)]
    g = DiGraph()
    g.add_edges_from((rnd.choice(names), rnd.choice(names), rnd.uniform(0.1, 3.0))
                     for _ in range(m))
    edges = g.edges
    for u, v, _ in rnd.sample(edges, len(edges) // 10):
        g.add_edge(u, v, rnd.uniform(0.1, 3.0))          # keeps its place
    for u, v, _ in rnd.sample(edges, len(edges) // 7):
        if g.has_edge(u, v):
            g.remove_edge(u, v)
    for u, v, _ in rnd.sample(edges, len(edges) // 13):
        g.add_edge(v, u, rnd.uniform(0.1, 3.0))
    for name in rnd.sample(names, n // 10):
        if g.has_node(name):
            g.remove_node(name)
    g.add_edges_from((name, name, 0.5) for name in names[:20] if g.has_node(name))
    g.add_node("lonely")
    g.add_edge("fresh", names[1], 1.5)
    return g


def pickled(protocol):
    return lambda g: pickle.loads(pickle.dumps(g, protocol))


COPIES = {
    "copy-method": lambda g: g.copy(),
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    **{f"pickle-{p}": pickled(p) for p in range(pickle.HIGHEST_PROTOCOL + 1)},
}


# --- DiGraph(edges) --------------------------------------------------------------------

@pytest.mark.parametrize("edges", [
    None, [], [("a", "b")], [("a", "b", 2.0), ["b", "c"], ("a", "b", 3.0)],
    (e for e in [(1, 2), (2, 3, 0.5)]), zip("abc", "bca"),
], ids=["none", "empty", "pair", "mixed", "generator", "zip"])
def test_constructor_adds_edges_as_add_edges_from(edges):
    items = None if edges is None else list(edges)
    g = DiGraph(items)
    expected = DiGraph()
    if items is not None:
        expected.add_edges_from(items)
    assert layout(g) == layout(expected) and g._node_map == expected._node_map
    check_invariants(g)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: DiGraph([], []), TypeError, r"DiGraph\(\) takes at most 1 argument \(2 given\)"),
    (lambda: DiGraph(edges=[]), TypeError, r"DiGraph\(\) takes no keyword arguments"),
    (lambda: DiGraph(5), TypeError, "not iterable"),
    (lambda: DiGraph([("a",)]), ValueError, "got one of length 1"),
])
def test_constructor_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


def test_subclass_constructors():
    class Plain(DiGraph):
        pass

    class Labelled(DiGraph):
        def __init__(self, label, edges=()):
            super().__init__(edges)
            self.label = label

    class Own(DiGraph):
        def __new__(cls, *args):
            return super().__new__(cls)

        def __init__(self, a, b):
            super().__init__()
            self.add_edge(a, b)

    assert Plain([(1, 2)]).edges == [(1, 2, 1.0)]
    g = Labelled("x", [("a", "b", 2.0)])
    assert (g.label, g.edges) == ("x", [("a", "b", 2.0)])
    assert Own("p", "q").edges == [("p", "q", 1.0)]
    check_invariants(g)


# --- rows of any kind ----------------------------------------------------------------

@pytest.mark.parametrize("rows, expected", [
    ([Row("a", "b"), Row("b", "c", 2)], [("a", "b", 1.0), ("b", "c", 2.0)]),
    ([range(2), range(1, 4)], [(0, 1, 1.0), (1, 2, 3.0)]),
    ([(x for x in ("a", "b", 0.5))], [("a", "b", 0.5)]),
    ([memoryview(b"\x01\x02")], [(1, 2, 1.0)]),
    ([{"a": 1, "b": 2}.keys()], [("a", "b", 1.0)]),
], ids=["iterable", "range", "generator", "memoryview", "dict-keys"])
def test_rows_of_any_iterable(rows, expected):
    g = DiGraph(rows)
    assert g.edges == expected
    check_invariants(g)


def test_row_whose_iteration_raises_midway():
    class Broken:
        def __iter__(self):
            yield "a"
            raise LookupError("row broke")

    def edges():
        yield ("p", "q")
        yield Broken()

    g = DiGraph()
    with pytest.raises(LookupError, match="row broke"):
        g.add_edges_from(edges())
    assert g.nodes == ["p", "q"]
    check_invariants(g)


def test_row_that_edits_the_graph_while_it_is_read():
    g = build_bulk([("a", "b")])

    class Editing:
        def __iter__(self):
            g.remove_node("a")
            yield "b"
            g.add_edge("z", "b")
            yield "c"

    g.add_edges_from([Editing()])
    assert g.edges == [("b", "c", 1.0), ("z", "b", 1.0)]
    check_invariants(g)


@needs_numpy
@pytest.mark.parametrize("array, expected", [
    ([[1, 2], [2, 3]], [(1, 2, 1.0), (2, 3, 1.0)]),
    ([[1, 2, 0.5], [2, 1, 4]], [(1.0, 2.0, 0.5), (2.0, 1.0, 4.0)]),
    ([["a", "b"]], [("a", "b", 1.0)]),
], ids=["int-pairs", "float-triples", "str"])
def test_numpy_rows(array, expected):
    rows = numpy.array(array)
    g = DiGraph(rows)
    assert g.edges == expected
    # Names stay the NumPy scalars the rows hold, as with NetworkX; they
    # hash and compare equal to the Python values.
    assert all(g.has_edge(u, v) for u, v, _ in expected)
    check_invariants(g)
    with pytest.raises(ValueError, match="got one of length 4"):
        DiGraph(numpy.zeros((2, 4)))


# --- neighbours and degrees -------------------------------------------------------------

def hub():
    g = build_bulk([("h", "a"), ("h", "b", 2.0), ("c", "h"), ("h", "h"), ("a", "h"), ("h", "c")],
                   nodes=["x"], removed=["x"])
    g.add_edge("h", "a", 5.0)               # replaced: keeps its place
    g.remove_edge("h", "b")
    g.add_edge("h", "b")                    # re-added: newest now
    return g


def test_neighbours_follow_the_lists_and_degrees_their_lengths():
    g = hub()
    by_name = {name: (out, in_) for (name, _), out, in_ in layout(g)}
    for name in g.nodes:
        out, in_ = by_name[repr(name)]
        assert [repr(v) for v in g.successors(name)] == [v for _, (v, _), _ in out]
        assert [repr(u) for u in g.predecessors(name)] == [u for (u, _), _, _ in in_]
        assert (g.out_degree(name), g.in_degree(name)) == (len(out), len(in_))
        view = g.node(name)
        assert (view.out_degree, view.in_degree) == (len(out), len(in_))
    assert g.successors("h") == ["b", "c", "h", "a"]      # newest edge first
    assert g.predecessors("h") == ["a", "h", "c"]
    assert g.successors("b") == [] and g.in_degree("b") == 1


@pytest.mark.parametrize("method", ["successors", "predecessors", "out_degree", "in_degree"])
@pytest.mark.parametrize("name", ["q", "x", []], ids=["missing", "removed", "unhashable"])
def test_neighbours_of_a_missing_node(method, name):
    g = hub()
    with pytest.raises((KeyError, TypeError)) as expected:
        g.node(name)
    with pytest.raises(type(expected.value)) as got:
        getattr(g, method)(name)
    assert str(got.value) == str(expected.value)


def test_neighbour_names_that_edit_the_graph_while_looked_up():
    g = hub()

    class Colliding:
        """Collides with "h"; comparing removes a neighbour of h."""
        def __hash__(self):
            return hash("h")

        def __eq__(self, other):
            if g.has_node("c"):
                g.remove_node("c")
            return False

    with pytest.raises(KeyError):
        g.successors(Colliding())
    assert g.successors("h") == ["b", "h", "a"] and not g.has_node("c")
    check_invariants(g)


class Name:
    """A name that can be weakly referenced, and can hold its graph."""
    def __init__(self, label, graph=None):
        self.label, self.graph = label, graph

    def __repr__(self):
        return self.label


def neighbours_agree(g):
    """successors and predecessors of every node against the records."""
    for (name, _), out, in_ in layout(g):
        node = next(n for n in g.nodes if repr(n) == name)
        assert [repr(v) for v in g.successors(node)] == [v for _, (v, _), _ in out]
        assert [repr(u) for u in g.predecessors(node)] == [u for (u, _), _, _ in in_]


def test_remembered_names_follow_every_change():
    g = edited_graph(n=120, m=600)
    neighbours_agree(g)                 # the names are found and remembered
    g.add_edges_from([("new", 1), (1, "new"), ("newer", "new")])
    neighbours_agree(g)
    g.remove_node(1)
    neighbours_agree(g)
    g._node_map = {f"renamed {k}": v for k, v in g._node_map.items()}
    neighbours_agree(g)
    del g._node_map["renamed new"]      # the hook's own dict, changed in place
    with pytest.raises(RuntimeError, match="no name maps to slot"):
        g.successors("renamed newer")


def test_remembered_names_do_not_keep_nodes_alive():
    g = DiGraph()
    a = Name("a", g)                    # a cycle: a -> g -> a
    g.add_edge(a, "b")
    g.add_edge("b", a)
    assert g.successors("b") == [a] and g.predecessors("b") == [a]
    ref = weakref.ref(a)
    g.remove_node(a)
    del a
    assert ref() is None                # gone with its node, no collection needed
    c = Name("c", g)
    g.add_edge("b", c)
    assert g.successors("b") == [c]
    refs = weakref.ref(c), weakref.ref(g)
    del c, g
    gc.collect()
    assert refs[0]() is None and refs[1]() is None


# --- copies -----------------------------------------------------------------------------

@pytest.mark.parametrize("how", COPIES)
def test_copies_rank_bit_for_bit_like_the_original(how):
    g = edited_graph()
    assert None in read_records(g)["slots"]             # there are empty slots
    before = layout(g), list(g._node_map.items())
    expected = [ranks(g), ranks(g, personalization={"n0": 1, 4: 2.5}),
                ranks(g, dangling_weight={"lonely": 1}, alpha=0.9, tol=1e-12)]

    h = COPIES[how](g)
    assert type(h) is DiGraph and h is not g
    assert layout(h) == before[0] and g.nodes == h.nodes
    assert list(h._node_map.values()) == list(range(len(h)))   # compacted
    check_invariants(h)
    assert [ranks(h), ranks(h, personalization={"n0": 1, 4: 2.5}),
            ranks(h, dangling_weight={"lonely": 1}, alpha=0.9, tol=1e-12)] == expected

    # The two graphs share nothing: changing one leaves the other.
    h.remove_node("fresh")
    h.add_edge("only-in-copy", 1)
    assert (layout(g), list(g._node_map.items())) == before
    check_invariants(g)


@pytest.mark.parametrize("how", COPIES)
def test_copies_keep_every_weight_bit_and_the_map_order(how):
    g = build_bulk([("a", "b", -0.0), ("b", "a", math.nan), ("b", "b", math.inf),
                    ("c", "a", 5e-324)], nodes=["z"])
    assert g._node_map == {"z": 0, "a": 1, "b": 2, "c": 3}
    g._node_map = {"c": 3, "a": 1, "z": 0, "b": 2}     # map order not slot order
    h = COPIES[how](g)
    assert list(h._node_map.items()) == [("c", 3), ("a", 1), ("z", 0), ("b", 2)]
    assert layout(h) == layout(g)


@pytest.mark.parametrize("how", COPIES)
def test_copies_of_empty_graphs(how):
    g = build_bulk(nodes=["a", "b"], removed=["a", "b"])
    for source in (DiGraph(), g):
        h = COPIES[how](source)
        assert (len(h), h.number_of_edges(), read_records(h)["slots"]) == (0, 0, [])
        h.add_edge(1, 2)
        check_invariants(h)


class Labelled(DiGraph):
    def __init__(self, label):
        super().__init__()
        self.label = label
        self.inits = getattr(self, "inits", 0) + 1


class Slotted(DiGraph):
    __slots__ = ("extra", "unset")


@pytest.mark.parametrize("how", COPIES)
def test_subclasses_copy_and_pickle_as_themselves(how):
    g = Labelled(["mutable"])
    g.add_edges_from([("a", "b"), ("b", "a", 2.0)])
    h = COPIES[how](g)
    assert type(h) is Labelled and h.edges == g.edges
    assert h.label == ["mutable"] and h.inits == 1        # __init__ did not run
    assert (h.label is g.label) == (how in ("copy-method", "copy.copy"))

    s = Slotted([(1, 2)])
    s.extra = {"k": 1}
    t = COPIES[how](s)
    assert type(t) is Slotted and t.extra == {"k": 1} and t.edges == [(1, 2, 1.0)]
    assert not hasattr(t, "unset")


def test_deepcopy_copies_the_names_and_keeps_shared_ones_shared():
    class Name:
        def __init__(self):
            self.payload = [1]

    a = Name()
    g = build_bulk([(a, "b"), ("b", a)])
    h = copy.deepcopy(g)
    (new_a,) = [name for name in h.nodes if name != "b"]
    assert type(new_a) is Name and new_a is not a and new_a.payload == [1]
    assert new_a.payload is not a.payload
    assert h.successors("b") == [new_a] and h.successors("b")[0] is new_a
    assert h.predecessors("b") == [new_a]


def test_copy_while_a_name_edits_the_original():
    g = build_bulk([("a", "b")])

    class Editing:
        """Its hash, as the copy's node map is made, changes the original."""
        armed = False

        def __hash__(self):
            if Editing.armed:
                Editing.armed = False
                g.add_edge("late", "a")
            return 1

    name = Editing()
    g.add_edge("b", name)
    Editing.armed = True
    h = g.copy()
    assert h.edges == [("a", "b", 1.0), ("b", name, 1.0)]
    assert ("late", "a", 1.0) in g.edges
    check_invariants(g)
    check_invariants(h)


@pytest.mark.parametrize("damage, message", [
    (None, "DiGraph has no node map"),
    ({"a": 0, "b": 0}, "two names map to slot 0"),
    ({"a": 0}, "1 names for 2 nodes"),
    ({"a": 0, "b": 7}, "slot 7 is not a live node"),
])
@pytest.mark.parametrize("how", ["copy-method", "pickle-5"])
def test_copying_a_damaged_node_map_raises(how, damage, message):
    g = build_bulk([("a", "b")])
    g._node_map = damage
    with pytest.raises(RuntimeError, match=message):
        COPIES[how](g)


# --- the state and its checks -------------------------------------------------------------

def longs(*values):
    return struct.pack(f"={len(values)}q", *values)


def doubles(*values):
    return struct.pack(f"={len(values)}d", *values)


def good_state():
    g = build_bulk([("a", "b", 2.0), ("b", "c"), ("c", "a"), ("a", "c")])
    return g.__getstate__()


def test_state_holds_the_lists():
    tag, names, slots, src, dst, weights, in_src, extra = good_state()
    assert (tag, names, extra) == (1, ["a", "b", "c"], None)
    assert (slots, src, dst) == (longs(0, 1, 2), longs(0, 0, 1, 2), longs(2, 1, 2, 0))
    assert weights == doubles(1.0, 2.0, 1.0, 1.0)
    assert in_src == longs(2, 0, 0, 1)      # in lists of a, b, c


def replaced(index, value):
    def damage(state):
        state = list(state)
        state[index] = value(state[index]) if callable(value) else value
        return tuple(state)
    return damage


class Unhashable:
    __hash__ = None


@pytest.mark.parametrize("damage, exc, message", [
    (lambda s: s[:7], TypeError, "must be a tuple of 8 items"),
    (lambda s: list(s), TypeError, "must be a tuple of 8 items, not list"),
    (replaced(0, 2), ValueError, "unknown format"),
    (replaced(0, "1"), ValueError, "unknown format"),
    (replaced(1, "abc"), ValueError, "the names are not a list"),
    (replaced(1, ["a", "b"]), ValueError, "the slots do not match the names"),
    (replaced(1, ["a", "b", "a"]), ValueError, "two names are equal"),
    (replaced(1, ["a", "b", Unhashable()]), TypeError, "unhashable"),
    (replaced(2, longs(0, 1, 1)), ValueError, r"the slots are not 0, 1, 2, \.\.\. each once"),
    (replaced(2, longs(0, 1, 3)), ValueError, "each once"),
    (replaced(2, [0, 1, 2]), TypeError, "bytes-like object is required"),
    (replaced(3, longs(0, 0, 1)), ValueError, "the edge arrays differ in length"),
    (replaced(5, lambda b: b[:-1]), ValueError, "differ in length"),
    (replaced(3, lambda b: memoryview(b"\0" + b)[1:]), ValueError, "8-byte boundary"),
    (replaced(4, longs(2, 1, 2, 3)), ValueError, "the edge 2 -> 3 names a slot"),
    (replaced(3, longs(-1, 0, 1, 2)), ValueError, "the edge -1 -> 2 names a slot"),
    (replaced(4, longs(2, 1, 1, 0)), ValueError, r"in list of slot 1 .*at source 0"),
    (replaced(6, longs(2, 0, 0, 0)), ValueError, r"in list of slot 2 .*at source 0"),
    (replaced(6, longs(2, 0, 0, 9)), ValueError, r"in list of slot 2 .*at source 9"),
    (lambda s: s[:3] + (longs(0, 0), longs(1, 1), doubles(1, 2), longs(0, 0)) + s[7:],
     ValueError, "the edge 0 -> 1 is there twice"),
    (replaced(7, 5), TypeError, "instance state must be None, a dict or a pair of dicts"),
    (replaced(7, {"label": 1}), ValueError, "attributes for a varkel.di_graph.DiGraph, which "
     "has no __dict__"),
    (replaced(7, (None, {"extra": 1})), ValueError, "DiGraph has no attribute 'extra'"),
    (replaced(7, (None, {1: 1})), ValueError, "a slot attribute's name is not a str"),
])
def test_damaged_states_are_refused_and_leave_the_graph_empty(damage, exc, message):
    # The instance state is checked with the rest, before the graph is filled.
    g = DiGraph()
    with pytest.raises(exc, match=message):
        g.__setstate__(damage(good_state()))
    assert (len(g), g.number_of_edges(), read_records(g)["slots"]) == (0, 0, [])
    check_invariants(g)


def test_state_only_fills_a_graph_that_never_had_a_node():
    for g in (build_bulk(nodes=["x"]), build_bulk(nodes=["x"], removed=["x"])):
        with pytest.raises(RuntimeError, match="never had a node"):
            g.__setstate__(good_state())
    g = DiGraph()
    g.__setstate__(good_state())
    with pytest.raises(RuntimeError, match="never had a node"):
        g.__setstate__(good_state())
    assert g.edges == [("a", "b", 2.0), ("a", "c", 1.0), ("b", "c", 1.0), ("c", "a", 1.0)]


def test_state_names_whose_hash_fills_the_graph_first():
    g = DiGraph()

    class Filling:
        def __hash__(self):
            g.add_node("sneaked")
            return 1

    state = good_state()
    state = state[:1] + (["a", "b", Filling()],) + state[2:]
    with pytest.raises(RuntimeError, match="cannot be changed by code that runs while"):
        g.__setstate__(state)
    assert g.nodes == []
    check_invariants(g)


_testcapi = pytest.importorskip("_testcapi")


@pytest.mark.parametrize("what", ["getstate", "setstate", "copy"])
def test_allocation_failures_while_copying(what):
    """Fails the first, second, ... allocation until the step succeeds;
    every failure is a MemoryError that leaves both graphs consistent."""
    g = edited_graph(n=60, m=300)
    state = g.__getstate__()
    failures = 0
    for start in range(5000):
        target = DiGraph()
        _testcapi.set_nomemory(start, 0)
        try:
            if what == "getstate":
                g.__getstate__()
            elif what == "setstate":
                target.__setstate__(state)
            else:
                g.copy()
        except MemoryError:
            failures += 1
            continue
        finally:
            _testcapi.remove_mem_hooks()
            check_invariants(g)
            check_invariants(target)
        break
    else:
        pytest.fail("the step never succeeded")
    assert failures > 0
    if what == "setstate":
        assert layout(target) == layout(g)
