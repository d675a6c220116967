"""DiGraph.add_edges_from_arrays: edges from buffers of numbers, with the
semantics of add_edges_from on rows of Python ints.  Both remember the int
names they have met within a call; both are checked against add_edge()
called once per row."""

import array
import random
import struct

import pytest

from varkel.di_graph import DiGraph

from support.arrays import needs_numpy, numpy
from support.records import check_invariants, layout


def outcome(fn):
    try:
        fn()
    except Exception as e:      # noqa: BLE001 - compared, not handled
        return type(e), str(e)
    return None


def same_as_rows(make, sources, targets, weights=None, consistent=True):
    """Adds the edges to graphs made by `make` one add_edge() call at a
    time, with add_edges_from on rows of ints and with add_edges_from_arrays,
    and asserts the same outcome and the same records for all three."""
    src, dst = list(memoryview(sources)), list(memoryview(targets))
    w = None if weights is None else [float(x) for x in memoryview(weights)]
    rows = [(a, b) if w is None else (a, b, x)
            for a, b, x in zip(src, dst, w if w is not None else src)]

    def one_at_a_time(g):
        for row in rows:
            g.add_edge(*row)

    graphs = []
    outcomes = []
    for add in (one_at_a_time, lambda g: g.add_edges_from(rows),
                lambda g: g.add_edges_from_arrays(sources, targets, weights)):
        g = make()
        outcomes.append(outcome(lambda: add(g)))
        graphs.append(g)
    assert outcomes[1:] == outcomes[:1] * 2
    assert layout(graphs[1]) == layout(graphs[0]) and layout(graphs[2]) == layout(graphs[0])
    if consistent:
        check_invariants(graphs[2])
    return graphs[2]


def q(*values):
    return array.array("q", values)


@pytest.mark.parametrize("sources, targets, weights", [
    (q(), q(), None),
    (q(1, 2, 3), q(2, 3, 1), None),
    (q(1, 1, 2, 1), q(2, 2, 2, 2), array.array("d", [0.5, 7.0, -0.0, float("nan")])),
    (q(-5, 2**63 - 1), q(-2**63, 0), q(2**62 + 1, -3)),
    (array.array("i", [1, -1, 2**31 - 1]), array.array("l", [-2**31, 0, 1]),
     array.array("i", [3, 4, -5])),
    (memoryview(struct.pack("=3q", 4, 5, 6)).cast("q"), q(6, 5, 4),
     memoryview(struct.pack("=3d", 1.5, 2.5, 3.5)).cast("d")),
    (memoryview(array.array("q", range(10)))[::3], q(0, 1, 2, 3), None),
], ids=["empty", "pairs", "duplicates-and-loops", "int64-extremes", "int32", "memoryview",
        "strided"])
def test_same_edges_as_add_edges_from(sources, targets, weights):
    g = same_as_rows(lambda: DiGraph([(1, 0), ("x", 1.5)]), sources, targets, weights)
    assert all(type(name) is int for name in g.nodes if name not in ("x", 1.5))


def test_existing_equal_names_are_found():
    g = DiGraph([(1.0, True)])              # 1.0 == 1 and True == 1 is the same node
    g.add_edges_from_arrays(q(1, 2), q(1, 1), q(5, 6))
    assert g.edges == [(1.0, 1.0, 5.0), (2, 1.0, 6.0)]
    assert g.nodes == [1.0, 2] and type(g.nodes[1]) is int


def test_random_rows_match():
    rnd = random.Random(3)
    n = 400
    sources = q(*(rnd.randrange(-n, n) for _ in range(6000)))
    targets = q(*(rnd.randrange(-n, n) for _ in range(6000)))
    weights = array.array("d", (rnd.uniform(-1, 3) for _ in range(6000)))

    def make():
        g = DiGraph((rnd.randrange(-n, n), rnd.randrange(-n, n)) for _ in range(300))
        for name in list(g.nodes)[::7]:
            g.remove_node(name)
        return g

    state = rnd.getstate()
    rnd.setstate(state)
    first = make()
    rnd.setstate(state)
    assert layout(make()) == layout(first)
    rnd.setstate(state)
    same_as_rows(lambda: (rnd.setstate(state), make())[1], sources, targets, weights)


def test_names_remembered_on_both_sides_of_a_growing_range():
    # Small non-negative names are remembered by position, the others by
    # hash; the positional range grows with the names met.  Names met while
    # beyond it (6000 and up) are covered by it later and met again, with
    # repeated edges among them, and negative and huge names throughout.
    rnd = random.Random(5)
    phases = [(6000, 7000, 3000), (0, 9000, 20000), (6000, 7000, 3000), (-50, 50, 500)]
    src, dst = [], []
    for lo, hi, count in phases:
        for _ in range(count):
            src.append(rnd.randrange(lo, hi))
            dst.append(rnd.choice([rnd.randrange(lo, hi), 2**62 + rnd.randrange(9)]))
    weights = array.array("d", (rnd.uniform(0, 2) for _ in src))
    same_as_rows(lambda: DiGraph([(6500, 3), (2**62, -1)]), q(*src), q(*dst), weights)


@needs_numpy
@pytest.mark.parametrize("dtype", ["int64", "int32", "intp", "longlong"])
def test_numpy_arrays_and_columns(dtype):
    rnd = numpy.random.default_rng(7)
    table = rnd.integers(-50, 50, size=(2000, 3)).astype(dtype)
    weights = rnd.uniform(0, 1, 2000)
    g = same_as_rows(DiGraph, table[:, 0], table[:, 1], weights)
    same_as_rows(DiGraph, table[::-2, 2], table[::2, 0], table[::2, 1])
    assert g.number_of_edges() == len({(a, b) for a, b, _ in table.tolist()})


# --- errors -------------------------------------------------------------------------------

def formats():
    cases = [
        ([1, 2], "sources", TypeError,
         "argument 'sources' must be a buffer of int items .* not list"),
        (array.array("d", [1, 2]), "targets", TypeError, "int items, not format 'd'"),
        (array.array("f", [1, 2]), "sources", TypeError, "int items, not format 'f'"),
        (array.array("w", "ab"), "weights", TypeError,
         "'weights' must hold float or int items, not format 'w'"),
        (memoryview(b"\x01\x00").cast("?"), "sources", TypeError, "not format '\\?'"),
        (memoryview(struct.pack(">2q", 1, 2)).cast("B").cast("q", (2,)), None, None, None),
        (memoryview(bytes(16)).cast("q", (1, 2)), "sources", ValueError,
         "'sources' must be 1-D, not 2-D"),
        (memoryview(bytes(8)).cast("q", ()), "targets", ValueError, "must be 1-D, not 0-D"),
        ("12", "weights", TypeError, "must be a buffer of float or int items"),
        (array.array("Q", [1, 2**63]), "targets", ValueError,
         "'targets' holds 9223372036854775808 at index 1, beyond the int64 range"),
    ]
    if numpy is not None:
        cases += [
            (numpy.array([1, 2], dtype=">i8"), "sources", TypeError, "not format '>q'"),
            (numpy.array([1, 2], dtype="float16"), "weights", TypeError, "not format 'e'"),
            (numpy.array([1, 2], dtype="complex128"), "weights", TypeError, "not format 'Zd'"),
            (numpy.array([[1, 2]]), "targets", ValueError, "must be 1-D, not 2-D"),
            (numpy.array([1, 2**64 - 1], dtype="uint64"), "sources", ValueError,
             "holds 18446744073709551615 at index 1"),
        ]
    return [c for c in cases if c[1] is not None]


@pytest.mark.parametrize("bad, where, exc, message", formats())
def test_wrong_buffers_change_nothing_and_are_released(bad, where, exc, message):
    good = {"sources": q(1, 2), "targets": q(2, 3), "weights": array.array("d", [1, 2])}
    args = dict(good, **{where: bad})
    g = DiGraph([("a", "b")])
    before = layout(g)
    with pytest.raises(exc, match=message):
        g.add_edges_from_arrays(**args)
    assert layout(g) == before
    for buffer in good.values():
        buffer.append(0)                # BufferError while an export is held


@pytest.mark.parametrize("lengths, message", [
    ((3, 2, 3), "sources has 3 items, targets 2"),
    ((2, 2, 5), "sources has 2 items, weights 5"),
    ((0, 1, None), "sources has 0 items, targets 1"),
])
def test_lengths_must_agree_before_anything_changes(lengths, message):
    sources, targets = q(*range(lengths[0])), q(*range(lengths[1]))
    weights = None if lengths[2] is None else array.array("d", range(lengths[2]))
    g = DiGraph()
    with pytest.raises(ValueError, match="needs arrays of one length: " + message):
        g.add_edges_from_arrays(sources, targets, weights)
    assert len(g) == 0
    sources.append(1), targets.append(1)


def test_arguments():
    g = DiGraph()
    g.add_edges_from_arrays(sources=q(1), targets=q(2), weights=q(3))
    assert g.edges == [(1, 2, 3.0)]
    with pytest.raises(TypeError, match="missing required argument 'targets'"):
        g.add_edges_from_arrays(q(1))


# --- Python code that runs inside: names in the map that collide with ints ----------------

class Colliding:
    """Hashes like the int 5; comparing runs `action`."""
    def __init__(self, action):
        self.action = action

    def __hash__(self):
        return hash(5)

    def __eq__(self, other):
        self.action(self)
        return other is self

    def __repr__(self):
        return "Colliding"


def replace_map(self):
    self.graph._node_map = {}


@pytest.mark.parametrize("action", [
    lambda self: None,
    lambda self: self.graph.number_of_edges(),
    lambda self: self.graph.add_edge("x", "y"),
    lambda self: self.graph.remove_node(0),
    replace_map,
    lambda self: (_ for _ in ()).throw(ArithmeticError("no comparison")),
], ids=["nothing", "reads", "adds", "removes", "replaces-map", "raises"])
def test_names_whose_comparison_acts_behave_as_with_rows(action):
    def make():
        g = DiGraph([(0, 1)])
        name = Colliding(action)
        name.graph = g
        g.add_node(name)
        return g

    # A node map replaced halfway leaves nodes that it does not name, on
    # both paths alike.
    same_as_rows(make, q(0, 1, 2, 5, 0, 5, 7), q(1, 2, 0, 0, 5, 1, 5),
                 consistent=action is not replace_map)


def test_a_buffer_written_while_names_are_compared():
    sources, targets = q(0, 5, 9), q(1, 0, 5)

    def write(self):
        targets[2] = 6

    g = DiGraph([(0, 1)])
    g.add_node(Colliding(write))
    g.add_edges_from_arrays(sources, targets)
    assert (9, 6, 1.0) in g.edges and not g.has_edge(9, 5)
    check_invariants(g)


def test_numbers_are_read_through_any_exporter():
    class Exporter:
        def __init__(self, data):
            self.data = data

        def __buffer__(self, flags):
            return memoryview(self.data)

    g = DiGraph()
    g.add_edges_from_arrays(Exporter(q(1, 2)), Exporter(q(2, 3)), Exporter(q(4, 5)))
    assert g.edges == [(1, 2, 4.0), (2, 3, 5.0)]


# --- add_edges_from's own int path ----------------------------------------------------------

def assert_rows_match_add_edge(rows):
    by_rows, one_at_a_time = DiGraph(), DiGraph()
    by_rows.add_edges_from(rows)
    for row in rows:
        one_at_a_time.add_edge(*row)
    assert layout(by_rows) == layout(one_at_a_time)
    check_invariants(by_rows)


def test_rows_of_ints_and_other_names_match_add_edge():
    assert_rows_match_add_edge([(1, 2), (2**70, 1), (True, 3), (1, 2**70, 0.5), (1.0, 2, 3.0),
                                ("1", 1), (-2**63, 2**63 - 1), (2**63, -2**63 - 1), (2, 1),
                                (1, 2, 4.0)])


# Names that a bulk call remembers: ints by value, strs by object (each
# name here is one object, as the command-line ranker's parser makes them).
SHARED_STRS = {i: "node-%d" % i for i in range(4)}


@pytest.mark.parametrize("name", [int, SHARED_STRS.__getitem__], ids=["int", "str"])
@pytest.mark.parametrize("edit", [
    lambda g, n: g.remove_node(n(2)),
    lambda g, n: (g.remove_node(n(2)), g.add_node(n(2))),
    lambda g, n: setattr(g, "_node_map", dict(reversed(list(g._node_map.items())))),
], ids=["remove", "remove-and-add", "replace-map"])
def test_rows_from_a_generator_that_edits_the_graph_between_them(edit, name):
    def rows(g):
        yield (name(1), name(2))
        yield (name(2), name(3))
        edit(g, name)
        yield (name(1), name(2), 5.0)
        yield (name(3), name(2))

    by_rows, one_at_a_time = DiGraph(), DiGraph()
    by_rows.add_edges_from(rows(by_rows))
    for row in rows(one_at_a_time):
        one_at_a_time.add_edge(*row)
    assert layout(by_rows) == layout(one_at_a_time)


@pytest.mark.parametrize("fresh_from", [0, 3000], ids=["all-fresh", "shared-then-fresh"])
def test_str_names_made_anew_for_each_row_match_add_edge(fresh_from):
    # Past a few thousand rows of names never met before by object, the call
    # stops remembering strs; the graph must come out the same either way.
    rng = random.Random(4)
    shared = ["n%d" % i for i in range(100)]

    def name(i, k):
        return "n%d" % i if k >= fresh_from else shared[i]

    assert_rows_match_add_edge([(name(rng.randrange(100), k), name(rng.randrange(100), k),
                                 float(k)) for k in range(12000)])


# --- every int width, float32 weights, objects read through __array__ ---------------------

# Extremes of each array.array type code's range, with names that collide
# after a wrong-width read (-1 against 255, 65535, 2**32 - 1).
WIDTHS = {
    "b": [-128, -1, 0, 127], "B": [0, 1, 255, 128],
    "h": [-32768, -1, 2, 32767], "H": [0, 65535, 255, 3],
    "i": [-2**31, -1, 2**31 - 1, 5], "I": [0, 2**32 - 1, 65535, 7],
    "l": [-2**63, -1, 2**63 - 1, 9], "L": [0, 2**63 - 1, 2**32 - 1, 11],
    "q": [-2**63, -1, 2**63 - 1, 13], "Q": [0, 2**63 - 1, 2**32, 255],
}


@pytest.mark.parametrize("code", WIDTHS)
def test_every_int_width_names_nodes_as_its_values(code):
    values = WIDTHS[code]
    sources = array.array(code, values + values[::-1])
    targets = array.array(code, values[1:] + values[:1] + values)
    g = same_as_rows(DiGraph, sources, targets)
    assert all(type(n) is int for n in g.nodes)
    assert set(g.nodes) == set(values)


@pytest.mark.parametrize("code, values", [
    ("f", [0.1, -2.5, float("inf"), 3.4028234663852886e38]),     # float32: widened exactly
    ("d", [0.1, -0.0, 1e308, float("nan")]),
    ("b", [-128, 127, 0, 1]),
    ("Q", [2**64 - 1, 2**53 + 1, 0, 2**63]),                     # as float() rounds them
    ("q", [-2**63, 2**53 + 1, -(2**53 + 3), 7]),
])
def test_weights_of_any_width_as_float_converts_them(code, values):
    weights = array.array(code, values)
    g = same_as_rows(DiGraph, q(0, 1, 2, 3), q(1, 2, 3, 0), weights)
    assert [w for _, _, w in g.edges] == pytest.approx([float(x) for x in weights], nan_ok=True)


def test_uint64_beyond_int64_changes_nothing():
    g = DiGraph([(1, 2)])
    before = layout(g)
    big = array.array("Q", [1, 2, 2**63 + 5])
    with pytest.raises(ValueError, match="'sources' holds 9223372036854775813 at index 2"):
        g.add_edges_from_arrays(big, q(1, 2, 3))
    assert layout(g) == before
    big.append(0)                       # the buffer was released


class ArrayOnly:
    """An object without a buffer whose __array__ gives one, counting calls."""

    def __init__(self, values):
        self.values, self.calls = values, 0

    def __array__(self, dtype=None, copy=None):
        self.calls += 1
        return self.values


def test_objects_without_a_buffer_are_read_once_through_array():
    sources, targets, weights = ArrayOnly(q(1, 2)), ArrayOnly(array.array("H", [2, 3])), \
        ArrayOnly(array.array("f", [0.5, 2.0]))
    g = DiGraph()
    g.add_edges_from_arrays(sources, targets, weights)
    assert g.edges == [(1, 2, 0.5), (2, 3, 2.0)]
    assert (sources.calls, targets.calls, weights.calls) == (1, 1, 1)
    with pytest.raises(TypeError, match="'targets' must be a buffer of int items .* not list"):
        g.add_edges_from_arrays(q(1), ArrayOnly([2]))


def test_an_array_method_that_edits_the_graph_runs_before_the_rows():
    g = DiGraph([(1, 2)])

    class Meddling(ArrayOnly):
        def __array__(self, dtype=None, copy=None):
            g.remove_node(1)
            g.add_edge(5, 6)
            return super().__array__()

    g.add_edges_from_arrays(q(1, 6), Meddling(q(2, 5)))
    assert g.nodes == [2, 5, 6, 1]
    assert g.edges == [(5, 6, 1.0), (6, 5, 1.0), (1, 2, 1.0)]
    check_invariants(g)


NUMPY_INTS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
              "intp", "uintp"]


@needs_numpy
@pytest.mark.parametrize("dtype", NUMPY_INTS)
@pytest.mark.parametrize("weights", [None, "float32", "float64", "int64", "uint8"])
def test_numpy_arrays_of_every_width(dtype, weights):
    rnd = numpy.random.default_rng(11)
    info = numpy.iinfo(dtype)
    top = min(int(info.max), 2**63 - 1)         # uint64 beyond int64 is refused
    table = rnd.integers(max(info.min, -100), min(top, 100), size=(500, 2)).astype(dtype)
    table[:3] = [[info.min, top], [top, 0], [0, info.min]]
    w = None if weights is None else (rnd.uniform(0, 50, 500)).astype(weights)
    # Strided columns of a 2-D array.
    same_as_rows(DiGraph, table[:, 0], table[:, 1], w)


@needs_numpy
def test_pandas_series_and_frames_columns():
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame({"u": numpy.array([3, 1, 3], dtype="int16"),
                              "v": numpy.array([1, 2, 2], dtype="uint32"),
                              "w": numpy.array([0.5, 1.5, 2.5], dtype="float32")})
    g = DiGraph()
    g.add_edges_from_arrays(frame["u"], frame["v"], frame["w"])
    assert g.edges == [(3, 1, 0.5), (3, 2, 2.5), (1, 2, 1.5)]
    assert all(type(n) is int for n in g.nodes)
    with pytest.raises(TypeError, match="'sources' must hold int items, not format 'd'"):
        g.add_edges_from_arrays(pandas.Series([1, None], dtype="Int64"), frame["v"][:2])


# --- NumPy integer scalars as names -------------------------------------------------------

@needs_numpy
@pytest.mark.parametrize("dtype", NUMPY_INTS)
def test_numpy_integer_scalars_name_nodes_as_ints(dtype):
    three, four = numpy.array([3, 4], dtype=dtype)
    g = DiGraph()
    g.add_node(three)
    g.add_edge(four, three, 2.0)
    g.add_edges_from([(three, numpy.dtype(dtype).type(5))])
    g.add_nodes_from(numpy.arange(6, 8, dtype=dtype))
    g.add_weighted_edges_from([(numpy.dtype(dtype).type(8), three, numpy.float32(0.5))])
    assert g.nodes == [3, 4, 5, 6, 7, 8]
    assert all(type(n) is int for n in g.nodes) and all(type(n) is int for n in g)
    assert 3 in g and three in g and g.has_edge(4, 3) and g.has_edge(four, three)
    assert g.edges == [(3, 5, 1.0), (4, 3, 2.0), (8, 3, 0.5)]
    assert type(g.edge(three, 5).source) is int
    check_invariants(g)


@needs_numpy
@pytest.mark.parametrize("name", [
    lambda: numpy.bool_(True), lambda: numpy.float64(3.0), lambda: numpy.str_("x"),
    lambda: numpy.datetime64("2026-01-01"),
], ids=["bool", "float64", "str", "datetime64"])
def test_other_numpy_scalars_stay_as_they_are(name):
    g = DiGraph()
    g.add_node(name())
    assert type(g.nodes[0]) is type(name())
