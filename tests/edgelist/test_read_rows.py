"""varkel._edgelist.read_rows against the Python reader's sweep
(varkel.cli.reading._sweep_edges), its oracle: for every block it returns
None or rows that, looked up in the file's names, are exactly the sweep's
edges (names of the same type and value, weights equal to the bit); with
undirected, each line both ways as the Python reader adds them."""

import math
import random
import threading

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from varkel._edgelist import NameTable, Rows, read_rows
from varkel.cli import reading
from varkel.cli.hints import _order_counts
from varkel.cli.lines import _Layout


def exact(edges):
    """The edges with each weight as float.hex, so that -0.0 differs from 0.0
    and every bit of a weight counts; names keep their types."""
    if edges is None:
        return None
    return [tuple((type(x), float.hex(x) if isinstance(x, float) else x) for x in edge)
            for edge in edges]


def native_args(layout):
    return reading._native_layout(layout)


def expand(rows, names):
    """The edges that a Rows record names, ``names`` the table's so far."""
    sources = memoryview(rows.sources).cast("q").tolist()
    targets = memoryview(rows.targets).cast("q").tolist()
    if rows.weights is None:
        return [(names[a], names[b]) for a, b in zip(sources, targets)]
    weights = memoryview(rows.weights).cast("d").tolist()
    return [(names[a], names[b], w) for a, b, w in zip(sources, targets, weights)]


def check(data, layout, int_nodes):
    """read_rows's edges (None: refused), checked against the sweep, both
    directed and undirected."""
    swept = reading._sweep_edges(data, layout, int_nodes)
    result = None
    for undirected in (False, True):
        table = NameTable(int_nodes)
        rows = read_rows(data, *native_args(layout), undirected, table)
        if rows is None:
            continue
        assert isinstance(rows, Rows)
        assert swept is not None, "read natively, refused by the Python sweep"
        names = rows.names
        assert len(set(names)) == len(names) == len(table)
        loops = set()
        expected = reading._both_ways(swept, loops) if undirected else swept
        assert exact(expand(rows, names)) == exact(expected)
        assert rows.lines == len(swept)
        assert sorted(rows.loops) == sorted(loops if undirected else ())
        assert (rows.ascending, rows.descending) == _order_counts(swept)
        if layout.weight is not None and swept:
            assert float.hex(rows.low) == float.hex(min(e[2] for e in swept))
            assert float.hex(rows.high) == float.hex(max(e[2] for e in swept))
        else:
            assert rows.low is None and rows.high is None
        result = swept
    return result


def plain(separator=None, columns=3, weighted=True):
    return _Layout(separator, columns, 0, 1, 2 if weighted and columns >= 3 else None)


# (block, layout, int_nodes, read natively): the blocks the native reader
# must read, and the ones it must leave to Python.
CASES = [
    (b"", plain(), False, True),
    (b"\n\n  \t\n", plain(), False, True),
    (b"a b\nb c", plain(columns=2), False, True),
    (b"  a \t b\t\n\t c  d  ", plain(columns=2), False, True),
    (b"a\tb\t1.5\nb\tc\t2", plain("\t"), False, True),
    (b"a b\tc d\t1", plain("\t"), False, True),          # blanks inside a tab field
    (b"a\t\tb\t1", plain("\t", 4), False, False),         # an empty tab field
    (b"a\tb\t", plain("\t"), False, False),
    (b" a , b , 0.25 ", plain(","), False, True),
    (b"a,,1", plain(","), False, False),                  # an empty CSV field
    (b"a;b;1\nb;c;2", plain(";"), False, True),
    (b"a|b|1", plain("|"), False, True),
    (b"0,a,b,1\n1,b,c,2", _Layout(",", 4, 1, 2, 3), False, True),  # df.to_csv's index
    (b"a,b,directed,7,2.5", _Layout(",", 5, 0, 1, 4), False, True),  # Gephi's columns
    (b"x a b", _Layout(None, 3, 2, 1, None), False, True),
    (b"1 2 +1\n-3 +4 -0", plain(), True, True),
    (b"007 -0 1.", plain(), True, True),
    (b"1 2 .5\n3 4 5E+3\n5 6 1e-5", plain(), True, True),
    (b"9223372036854775807 -9223372036854775808", plain(columns=2), True, True),
    (b"9223372036854775808 1", plain(columns=2), True, False),   # Python reads it
    (b"1_000 2", plain(columns=2), True, False),
    (b"a b 1_0", plain(), False, False),
    (b"- -- 1", plain(), False, True),               # names that look like signs
    (b"- 1", plain(columns=2), True, False),
    (b"a b 1e308", plain(), False, True),
    (b"a b 1e309", plain(), False, False),
    (b"a b 4.9e-324", plain(), False, None),
    (b"a b 0e99999", plain(), False, True),
    (b"a b 0x10", plain(), False, False),
    (b"a b inf", plain(), False, False),
    (b"a b nan", plain(), False, False),
    (b"a b 1e", plain(), False, False),
    (b"a b .", plain(), False, False),
    (b"a b c", plain(columns=2), False, False),       # a field too many
    (b"a b\nc", plain(columns=2), False, False),      # a field too few
    (b"a b # note", plain(columns=2), False, False),
    (b'"a b" c', plain(",", 2), False, False),
    (b"a b {'weight': 1}", plain(), False, False),
    ("\u0661\u0662 3".encode(), plain(columns=2), True, False),  # Arabic-Indic digits
    ("a\u00a0b c".encode(), plain(columns=2), False, False),     # NBSP: part of a name
    ("caf\u00e9 b".encode(), plain(columns=2), False, False),
    (b"a\xff b", plain(columns=2), False, False),              # not UTF-8
    (b"a\x0bb c", plain(columns=2), False, False),             # VT: part of a name
    (b"a\x1cb c", plain(columns=2), False, False),
    (b"a\x00 b", plain(columns=2), False, False),
]


@pytest.mark.parametrize("data, layout, int_nodes, native", CASES)
def test_tricky_blocks(data, layout, int_nodes, native):
    table = NameTable(int_nodes)
    rows = read_rows(data, *native_args(layout), False, table)
    check(data, layout, int_nodes)
    if native is not None:
        assert (rows is not None) == native, rows


# Decimal strings that are hard to round: halfway cases, long mantissas,
# the edges of the normal and subnormal ranges.
HARD_DECIMALS = [
    "9007199254740993", "9007199254740992.5", "9007199254740993.0000000000000000001",
    "0.1", "0.3", "2.2250738585072011e-308", "2.2250738585072012e-308",
    "2.225073858507201136057409796709131975934819546351645648e-308",
    "1.7976931348623157e308", "1.7976931348623158e308", "1.797693134862315807e308",
    "8.98846567431158e307", "4.9406564584124654e-324", "2.4703282292062327e-324",
    "5e-324", "1e23", "8.533e+68", "4.1006e-184", "9.998e+307", "9.9538452227e-280",
    "1" + "0" * 400 + "e-400", "0." + "0" * 330 + "1e330",
    "123456789012345678901234567890e-10", "-0.0", "-0", "+0.",
]


@pytest.mark.parametrize("text", HARD_DECIMALS)
def test_weights_round_as_float_does(text):
    data = ("a b %s" % text).encode()
    rows = read_rows(data, None, 3, 0, 1, 2, False, NameTable(False))
    expected = float(text)
    if rows is None:
        # Only values at the edge of the range may be left to Python.
        assert expected == 0.0 or abs(expected) < 2.3e-308 or math.isinf(expected), text
    else:
        assert float.hex(memoryview(rows.weights).cast("d")[0]) == float.hex(expected)
    check(data, plain(), False)


# Blocks built from pieces the two readers may read differently.
NAME_PIECES = ["a", "b", "1", "-1", "+2", "0", "-0", "007", "1_0", "x.y", "-", "+",
               "\u0661", "\u00e9", "9223372036854775808", "-9223372036854775808", "a#b",
               "'q'", "{", "\"", "a\x0bb", "a\u00a0b"]
WEIGHT_PIECES = ["1", "1.5", "-0", ".5", "5.", "1e308", "1e309", "4.9e-324", "1e-400",
                 "inf", "nan", "0x10", "1_0", "1e", "+.5e-3", "-2.5E+2", "\u0661"]
BLANK_PIECES = [" ", "\t", "  ", " \t", "\u00a0", "\x0b", "\x0c", "\x1c", ","]

names = st.one_of(st.sampled_from(NAME_PIECES),
                  st.text("abc019-+._", min_size=1, max_size=6),
                  st.integers(-2**64, 2**64).map(str))
weights = st.one_of(st.sampled_from(WEIGHT_PIECES),
                    st.floats(allow_nan=False, allow_infinity=False).map(repr),
                    st.from_regex(r"\A[+-]?[0-9]{0,20}\.?[0-9]{0,20}([eE][+-]?[0-9]{1,4})?\Z"))
blanks = st.one_of(st.sampled_from(BLANK_PIECES), st.text(" \t", min_size=1, max_size=3))


@st.composite
def blocks(draw):
    columns = draw(st.sampled_from([2, 3, 4]))
    separator = draw(st.sampled_from([None, "\t", ",", ";"]))
    gap = blanks if separator is None else st.just(separator)
    pad = st.text(" \t", max_size=2) if separator else st.just("")
    lines = []
    for _ in range(draw(st.integers(0, 6))):
        fields = [draw(names) for _ in range(2)] + [draw(weights) for _ in range(columns - 2)]
        if draw(st.integers(0, 9)) == 0:
            fields.pop()
        if separator is not None and draw(st.integers(0, 9)) == 0:
            fields.insert(1, "")
        line = draw(pad) + "".join(f + draw(pad) + draw(gap) + draw(pad) for f in fields[:-1])
        lines.append(draw(st.text(" \t", max_size=2)) + line + fields[-1] + draw(pad))
        if draw(st.integers(0, 9)) == 0:
            lines.append(draw(st.text(" \t", max_size=3)))
    order = draw(st.permutations(range(columns)))
    weight = order[2] if columns > 2 and draw(st.booleans()) else None
    layout = _Layout(separator, columns, order[0], order[1], weight)
    return "\n".join(lines).encode(), layout, draw(st.booleans())


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(blocks())
@example((b"1 2 3\n4 5 6", plain(), True))
def test_native_agrees_with_python(block):
    check(*block)


@settings(max_examples=300, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False), st.sampled_from(["r", "e", "f"]))
def test_weight_text_of_any_double(value, form):
    text = {"r": repr(value), "e": "%.25e" % value, "f": "%.17g" % value}[form]
    result = check(("a\tb\t%s" % text).encode(), plain("\t"), False)
    assert result is None or float.hex(result[0][2]) == float.hex(float(text))


@pytest.mark.parametrize("data, int_nodes, names, loops", [
    # An int name is one name whatever its digits: "07" and "7" are the int 7.
    (b"07 7 1\n7 -0 2\n0 07 3", True, [7, 0], [7]),
    (b"07 7 1\n7 -0 2\n0 07 3", False, ["07", "7", "-0", "0"], []),
    (b"a a 1\nb a 2\na a 3\nb b 0", False, ["a", "b"], ["a", "b"]),
    (b"x y -0.0\ny x 0.0\nx z -5", False, ["x", "y", "z"], []),
])
def test_names_and_loops(data, int_nodes, names, loops):
    rows = read_rows(data, None, 3, 0, 1, 2, True, NameTable(int_nodes))
    assert rows.names == names and [type(n) for n in rows.names] == [type(n) for n in names]
    assert rows.loops == loops
    check(data, plain(), int_nodes)


def test_weight_range_keeps_the_first_of_equal_values():
    rows = read_rows(b"a b 0.0\nb c -0.0\nc a 0", None, 3, 0, 1, 2, False, NameTable(False))
    assert (math.copysign(1, rows.low), math.copysign(1, rows.high)) == (1, 1)


@pytest.mark.parametrize("args, error", [
    (("a b", None, 2, 0, 1, -1, False), TypeError),
    ((bytearray(b"a b"), None, 2, 0, 1, -1, False), TypeError),
    ((b"a b", None, 1, 0, 1, -1, False), ValueError),
    ((b"a b", None, 65, 0, 1, -1, False), ValueError),
    ((b"a b", " ", 2, 0, 1, -1, False), ValueError),
    ((b"a b", "ab", 2, 0, 1, -1, False), ValueError),
    ((b"a b", "\u00e9", 2, 0, 1, -1, False), ValueError),
    ((b"a b", b",", 2, 0, 1, -1, False), ValueError),
    ((b"a b", None, 2, 0, 0, -1, False), ValueError),
    ((b"a b", None, 2, 0, 2, -1, False), ValueError),
    ((b"a b", None, 3, 0, 1, 3, False), ValueError),
    ((b"a b", None, 3, 0, 1, -2, False), ValueError),
    ((b"a b", None, "2", 0, 1, -1, False), TypeError),
])
def test_bad_arguments(args, error):
    with pytest.raises(error):
        read_rows(*args, NameTable(False))


def test_table_must_be_a_name_table():
    with pytest.raises(TypeError, match="NameTable"):
        read_rows(b"1 2", None, 2, 0, 1, -1, False, object())
    with pytest.raises(TypeError):
        read_rows(b"1 2", None, 2, 0, 1, -1, False)


# More names and weights than the interpreter keeps free objects for, so
# that allocations fail inside the call however warm its free lists are.
MANY = range(1000, 1300)


def fails_in_turn(call):
    """call() with each allocation failing in turn: MemoryError each time,
    until the first run that gets all its memory, whose result is returned
    (nothing leaks: the sanitizer run checks that)."""
    testcapi = pytest.importorskip("_testcapi")
    for start in range(1, 10_000):
        testcapi.set_nomemory(start)
        try:
            return call()
        except MemoryError:
            continue
        finally:
            testcapi.remove_mem_hooks()
    pytest.fail("the call never got all its memory")


@pytest.mark.parametrize("data, columns, int_nodes", [
    (b"\n".join(b"n%d m%d %d.25" % (i, i, i) for i in MANY), 3, False),
    (b"\n".join(b"%d %d" % (i, -i) for i in MANY), 2, True),
])
def test_memory_running_out(data, columns, int_nodes):
    weight = 2 if columns == 3 else -1
    expected = read_rows(data, None, columns, 0, 1, weight, True, NameTable(int_nodes))
    result = fails_in_turn(
        lambda: read_rows(data, None, columns, 0, 1, weight, True, NameTable(int_nodes)))
    assert result == expected


def test_name_table_after_running_out_of_memory():
    """A call that fails leaves the table as it was before the call."""
    first = b"\n".join(b"n%d m%d %d.25" % (i, i, i) for i in MANY)
    second = b"\n".join(b"m%d k%d 1" % (i, i) for i in MANY)
    reference = NameTable(False)
    read_rows(first, None, 3, 0, 1, 2, False, reference)
    expected = read_rows(second, None, 3, 0, 1, 2, False, reference)
    table = NameTable(False)
    read_rows(first, None, 3, 0, 1, 2, False, table)
    assert fails_in_turn(lambda: read_rows(second, None, 3, 0, 1, 2, False, table)) == expected
    assert len(table) == len(reference)


BLOCKS = [b"a b 1\nb c 2\nc a 3", b"c d 4\nd d 5\na a 6", b"e a 7\na e 8\nd d 9"]


@pytest.mark.parametrize("int_nodes", [False, True])
@pytest.mark.parametrize("undirected", [False, True])
def test_name_table_numbers_names_across_blocks(int_nodes, undirected):
    blocks = BLOCKS
    if int_nodes:
        blocks = [b.translate(bytes.maketrans(b"abcde", b"12345")) for b in BLOCKS]
    table = NameTable(int_nodes)
    names = []
    everything = []
    for data in blocks:
        rows = read_rows(data, None, 3, 0, 1, 2, undirected, table)
        assert not set(rows.names) & set(names)
        names += rows.names
        edges = reading._sweep_edges(data, plain(), int_nodes)
        everything += edges
        loops = set()
        expected = reading._both_ways(edges, loops) if undirected else edges
        assert exact(expand(rows, names)) == exact(expected)
        assert sorted(rows.loops) == sorted(loops)
    assert names == list(dict.fromkeys(n for e in everything for n in e[:2]))
    assert len(table) == len(names)


def test_threads_share_one_table():
    """Calls at once in many threads (without the GIL on the free-threaded
    build) on one table: each block's rows are right, and every name is
    numbered once."""
    blocks = [b"\n".join(b"%d %d %d.5" % (i, j, i * j) for j in range(2000)) for i in range(8)]
    expected = [reading._sweep_edges(b, plain(), True) for b in blocks]
    table = NameTable(True)
    results = [[] for _ in blocks]
    barrier = threading.Barrier(len(blocks))

    def work(k):
        barrier.wait()
        for _ in range(20):
            results[k].append(read_rows(blocks[k], None, 3, 0, 1, 2, False, table))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(blocks))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Each call lists the names new to the table: together, every name once.
    names = [n for calls in results for rows in calls for n in rows.names]
    assert len(names) == len(set(names)) == len(table) == 2000
    table_names = _numbered_names(results)
    for k, calls in enumerate(results):
        for rows in calls:
            assert exact(expand(rows, table_names)) == exact(expected[k])


def _numbered_names(results):
    """The table's names by number.  A call's new names got the numbers
    from the table's size before it on, and its rows hold the last of
    them, so sorting the calls by the largest number of their rows orders
    them as the table saw them, whichever thread made them."""
    calls = [rows for per_thread in results for rows in per_thread if rows.names]
    calls.sort(key=lambda rows: max(memoryview(rows.sources).cast("q").tolist()
                                    + memoryview(rows.targets).cast("q").tolist()))
    return [name for rows in calls for name in rows.names]


def test_large_block_as_the_python_reader_reads_it():
    rng = random.Random(7)
    lines = [b"%d %d %r" % (rng.randrange(5000), rng.randrange(5000), rng.random() * 10)
             for _ in range(50_000)]
    data = b"\n".join(lines)
    for int_nodes in (True, False):
        result = check(data, plain(), int_nodes)
        assert result is not None and len(result) == len(lines)


@pytest.mark.parametrize("int_nodes", [False, True])
def test_order_counts_only_when_asked(int_nodes):
    data = b"1 2\n3 2\n10 9\n-0 0\n007 10"
    counted = read_rows(data, None, 2, 0, 1, -1, False, NameTable(int_nodes))
    assert (counted.ascending, counted.descending) == (2, 2)
    skipped = read_rows(data, None, 2, 0, 1, -1, False, NameTable(int_nodes, order=False))
    assert (skipped.ascending, skipped.descending) == (0, 0)
    assert expand(skipped, skipped.names) == expand(counted, counted.names)
