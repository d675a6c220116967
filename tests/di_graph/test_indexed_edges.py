"""DiGraph._add_indexed_edges: rows given as indexes into a list of names,
added as add_edges_from adds the rows (names[s], names[t], weight); the
command-line ranker's native reader hands its blocks over this way."""

import array
import random

import pytest

from varkel.di_graph import DiGraph

from support.records import check_invariants, layout


def q(*values):
    return array.array("q", values)


def d(*values):
    return array.array("d", values)


def outcome(fn):
    try:
        fn()
    except Exception as e:      # noqa: BLE001 - compared, not handled
        return type(e), str(e)
    return None


def same_as_rows(make, names, sources, targets, weights=None, consistent=True):
    """Adds the rows to a graph made by `make` with add_edges_from and to
    another with _add_indexed_edges, and asserts the same outcome and the
    same records.  Returns the second graph."""
    src, dst = list(memoryview(sources)), list(memoryview(targets))
    if weights is None:
        rows = [(names[a], names[b]) for a, b in zip(src, dst)]
    else:
        rows = [(names[a], names[b], w) for a, b, w in zip(src, dst, memoryview(weights))]
    by_rows, indexed = make(), make()
    expected = outcome(lambda: by_rows.add_edges_from(rows))
    assert outcome(lambda: indexed._add_indexed_edges(names, sources, targets, weights)) \
        == expected
    assert layout(indexed) == layout(by_rows)
    if consistent:
        check_invariants(indexed)
    return indexed


def prefilled():
    g = DiGraph([("a", "b", 2.0), ("b", "c"), (3, "a"), ("gone", "a")])
    g.remove_node("gone")
    return g


@pytest.mark.parametrize("names, sources, targets, weights", [
    ([], q(), q(), None),
    (["a", "b", "c"], q(0, 1, 2), q(1, 2, 0), None),
    (["a", "b"], q(0, 0, 1, 0), q(1, 1, 0, 1), d(0.5, 7.0, -0.0, float("nan"))),
    (["x", "y"], q(0, 1, 1), q(0, 1, 0), d(1, 2, 3)),
    (["c", "new", "a", 3, "gone"], q(1, 4, 0, 3), q(2, 1, 4, 3), d(1.5, 2.5, 3.5, 4.5)),
    (["unused", "z", "y"], q(2, 1), q(1, 2), None),
    ([1, 1.0, True, "1"], q(0, 1, 2, 3), q(3, 0, 1, 0), None),
    (("t", "u"), array.array("i", [0, 1]), array.array("l", [1, 0]), None),
    (["a", "b", "c", "d"], memoryview(q(0, 9, 1, 9, 2, 9, 3, 9))[::2], q(3, 2, 1, 0), None),
], ids=["empty", "pairs", "repeated-edges", "self-loops", "existing-and-removed-nodes",
        "unused-name-and-order-of-rows", "equal-names", "tuple-int32", "strided"])
def test_same_as_add_edges_from(names, sources, targets, weights):
    same_as_rows(prefilled, names, sources, targets, weights)


def test_random_rows_match():
    rnd = random.Random(11)
    names = ["n%d" % i for i in range(150)] + list(range(100)) + [float(i) for i in range(20)]
    rnd.shuffle(names)
    rows = 4000
    sources = q(*(rnd.randrange(len(names)) for _ in range(rows)))
    targets = q(*(rnd.randrange(len(names)) for _ in range(rows)))
    weights = d(*(rnd.uniform(-1, 3) for _ in range(rows)))

    def make():
        g = DiGraph((names[(7 * i) % len(names)], names[(3 * i + 1) % len(names)])
                    for i in range(200))
        for name in list(g.nodes)[::5]:
            g.remove_node(name)
        return g

    same_as_rows(make, names, sources, targets, weights)
    same_as_rows(DiGraph, names, targets, sources, None)


# --- errors -------------------------------------------------------------------------------

GOOD = {"names": ["a", "b", "c"], "sources": q(0, 1), "targets": q(1, 2), "weights": d(1, 2)}


@pytest.mark.parametrize("where, bad, exc, message", [
    ("names", {"a": 0}, TypeError, "'names' must be a list or tuple, not dict"),
    ("names", "abc", TypeError, "'names' must be a list or tuple, not str"),
    ("sources", [0, 1], TypeError, "'sources' must be a buffer of int items"),
    ("targets", memoryview(b"\x01\x00").cast("?"), TypeError, "int items, not format '\\?'"),
    ("targets", d(1, 2), TypeError, "int items, not format 'd'"),
    ("weights", q(1, 2), TypeError, "'weights' must hold float64 or float32 items, not format 'q'"),
    ("sources", memoryview(bytes(16)).cast("q", (1, 2)), ValueError, "must be 1-D, not 2-D"),
    ("targets", q(1), ValueError, "one length: sources has 2 items, targets 1"),
    ("weights", d(1, 2, 3), ValueError, "one length: sources has 2 items, weights 3"),
    ("sources", q(0, 3), IndexError, r"sources\[1\] is 3, not an index of the 3 names"),
    ("targets", q(-1, 0), IndexError, r"targets\[0\] is -1, not an index of the 3 names"),
])
def test_bad_arguments_change_nothing_and_are_released(where, bad, exc, message):
    args = dict(GOOD, **{where: bad})
    g = prefilled()
    before = layout(g)
    with pytest.raises(exc, match=message):
        g._add_indexed_edges(**args)
    assert layout(g) == before
    for key in ("sources", "targets", "weights"):
        GOOD[key].append(0)             # BufferError while an export is held
        GOOD[key].pop()


def test_arguments():
    g = DiGraph()
    assert g._add_indexed_edges(names=["a", "b"], sources=q(0), targets=q(1)) is None
    # The second call's indexes count the first call's names first.
    assert g._add_indexed_edges(["c"], q(1), q(2), None) is None
    assert g.edges == [("a", "b", 1.0), ("b", "c", 1.0)]
    with pytest.raises(TypeError, match="missing required argument 'targets'"):
        g._add_indexed_edges(["a"], q(0))


def test_unhashable_name_keeps_the_rows_before_it():
    g = same_as_rows(DiGraph, ["a", "b", ["list"]], q(0, 1, 2), q(1, 0, 0))
    assert g.edges == [("a", "b", 1.0), ("b", "a", 1.0)]


# --- Python code that runs inside: names whose comparison acts --------------------------

class Colliding:
    """Hashes like the str "a"; comparing runs `action`."""
    def __init__(self, action):
        self.action = action

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        self.action(self)
        return other is self

    def __repr__(self):
        return "Colliding"


def replace_map(self):
    self.graph._node_map = {}


def nested(self):
    self.graph._add_indexed_edges(["p", "q"], q(0), q(1))


@pytest.mark.parametrize("action", [
    lambda self: None,
    lambda self: self.graph.number_of_edges(),
    lambda self: self.graph.add_edge("x", "y"),
    lambda self: self.graph.remove_node("b"),
    replace_map,
    nested,
    lambda self: (_ for _ in ()).throw(ArithmeticError("no comparison")),
], ids=["nothing", "reads", "adds", "removes", "replaces-map", "nested-call", "raises"])
def test_names_whose_comparison_acts_behave_as_with_rows(action):
    def make():
        g = DiGraph([("b", "c")])
        name = Colliding(action)
        name.graph = g
        g.add_node(name)
        return g

    # Rows that meet "a" (whose lookup compares it with the Colliding node)
    # before and after names the call has remembered.
    same_as_rows(make, ["b", "a", "c", "d"], q(0, 1, 0, 2, 1, 3), q(2, 0, 3, 1, 3, 0),
                 consistent=action is not replace_map)


def test_a_buffer_written_while_names_are_compared():
    sources, targets = q(0, 1, 2), q(1, 0, 1)

    def write(self):
        targets[2] = 9

    g = DiGraph([("b", "c")])
    g.add_node(Colliding(write))
    with pytest.raises(IndexError, match=r"targets\[2\] is 9, not an index of the 3 names"):
        g._add_indexed_edges(["b", "a", "c"], sources, targets)
    assert g.edges == [("b", "c", 1.0), ("b", "a", 1.0), ("a", "b", 1.0)]
    check_invariants(g)


# --- calls that start from what an earlier call knew --------------------------------------

def remove_b(g):
    g.remove_node("b")


def replace_map_between(g):
    g._node_map = dict(g._node_map)


@pytest.mark.parametrize("between", [
    lambda g: None,
    lambda g: g.add_edge("z", "b"),
    remove_b,
    lambda g: (g.remove_node("b"), g.add_node("b")),
    replace_map_between,
], ids=["nothing", "adds", "removes", "removes-and-adds-again", "replaces-map"])
def test_calls_with_known_names_match_rows(between):
    # Three calls: each gives only its new names; its indexes count the
    # names of the calls before it first.
    calls = [
        (["a", "b", "c"], q(0, 1, 2, 0), q(1, 2, 0, 0), d(1, 2, 3, 4)),
        (["d"], q(3, 1, 0), q(1, 3, 3), d(5, 6, 7)),
        ([], q(1, 2, 3, 1), q(0, 1, 1, 3), d(8, 9, 10, 11)),
    ]
    by_rows, indexed = prefilled(), prefilled()
    known = None
    names = []
    for new, sources, targets, weights in calls:
        names += new
        by_rows.add_edges_from(list(zip([names[i] for i in sources],
                                        [names[i] for i in targets], weights)))
        known = indexed._add_indexed_edges(new, sources, targets, weights, known)
        assert layout(indexed) == layout(by_rows)
        between(by_rows)
        between(indexed)
    check_invariants(indexed)


def test_indexes_are_checked_against_every_call_s_names():
    g = DiGraph()
    known = g._add_indexed_edges(["a", "b"], q(0), q(1))
    with pytest.raises(IndexError, match=r"sources\[1\] is 3, not an index of the 3 names"):
        g._add_indexed_edges(["c"], q(2, 3), q(0, 0), None, known)
    assert g.edges == [("a", "b", 1.0)]
    # The refused call added nothing to the names: "c" is index 2 still.
    assert g._add_indexed_edges(["c"], q(2), q(0), None, known) is None
    assert g.edges == [("a", "b", 1.0), ("c", "a", 1.0)]
    # Whatever is passed as `known` is ignored, and each graph counts its own.
    for ignored in (None, object(), "an older version's capsule"):
        assert g._add_indexed_edges([], q(1), q(2), None, ignored) is None
    assert DiGraph()._add_indexed_edges(["x"], q(0), q(0), None, known) is None
    with pytest.raises(IndexError, match="not an index of the 0 names"):
        DiGraph()._add_indexed_edges([], q(0), q(0))
    assert g.edges == [("a", "b", 1.0), ("b", "c", 1.0), ("c", "a", 1.0)]


def test_names_equal_to_the_stored_ones_are_found_again():
    # The graph has "a" already (another object): the indexed name is looked
    # up once, then known by the stored object.
    a = "".join(["a"])
    g = DiGraph([(a, "z")])
    g._add_indexed_edges(["".join(["a"]), "b"], q(0, 0, 1), q(1, 1, 0))
    assert g.edges == [("a", "z", 1.0), ("a", "b", 1.0), ("b", "a", 1.0)]
    check_invariants(g)
