"""varkel._edgelist.parse_block against the command-line ranker's Python
sweep (varkel.cli._sweep_edges): for every block it returns None or exactly
what the sweep returns, names of the same type and value and weights equal
to the bit."""

import math
import random

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from varkel import cli
from varkel._edgelist import parse_block

SEPARATORS = [None, "\t", ","]


def exact(edges):
    """The edges with each weight as float.hex, so that -0.0 differs from 0.0
    and every bit of a weight counts; names keep their types."""
    if edges is None:
        return None
    return [tuple((type(x), float.hex(x) if isinstance(x, float) else x) for x in edge)
            for edge in edges]


def check(data, columns, separator, int_nodes):
    """parse_block's answer, after checking it against the Python sweep."""
    native = parse_block(data, columns, separator, int_nodes)
    if native is not None:
        assert exact(native) == exact(cli._sweep_edges(data, columns, separator, int_nodes))
    return native


# (block, columns, separator, int_nodes, read natively): the blocks the
# native sweep must read, and the ones it must leave to Python, each way
# the Python sweep reads or refuses them.
CASES = [
    (b"", 2, None, False, True),
    (b"\n\n  \t\n", 3, None, False, True),
    (b"a b\nb c", 2, None, False, True),
    (b"  a \t b\t\n\t c  d  ", 2, None, False, True),
    (b"a\tb\t1.5\nb\tc\t2", 3, "\t", False, True),
    (b"a b\tc d\t1", 3, "\t", False, True),         # blanks inside a tab field
    (b"a\t\tb\t1", 3, "\t", False, True),            # empty tab field dropped
    (b"a , b , 0.25\n,\n", 3, ",", False, None),
    (b" a , b , 0.25 ", 3, ",", False, True),
    (b"a,,1", 3, ",", False, None),                  # empty CSV field
    (b"a,b,", 3, ",", False, None),
    (b"1 2 +1\n-3 +4 -0", 3, None, True, True),
    (b"007 -0 1.", 3, None, True, True),
    (b"1 2 .5\n3 4 5E+3\n5 6 1e-5", 3, None, True, True),
    (b"9223372036854775807 -9223372036854775808", 2, None, True, True),
    (b"9223372036854775808 1", 2, None, True, False),
    (b"-9223372036854775809 1", 2, None, True, False),
    (b"123456789012345678901234567890 1", 2, None, True, False),
    (b"1_000 2", 2, None, True, False),
    (b"a b 1_0", 3, None, False, False),
    (b"- -- 1", 3, None, False, True),               # names that look like signs
    (b"- 1", 2, None, True, False),
    (b"+ 1", 2, None, True, False),
    (b"a b 1e308", 3, None, False, True),
    (b"a b 1.7976931348623157e308", 3, None, False, True),
    (b"a b 1e309", 3, None, False, False),
    (b"a b 4.9e-324", 3, None, False, None),
    (b"a b 2.4703282292062328e-324", 3, None, False, None),
    (b"a b 1e-400", 3, None, False, None),
    (b"a b 0e99999", 3, None, False, True),
    (b"a b 0x10", 3, None, False, False),
    (b"a b inf", 3, None, False, False),
    (b"a b nan", 3, None, False, False),
    (b"a b -Infinity", 3, None, False, False),
    (b"a b 1e", 3, None, False, False),
    (b"a b .", 3, None, False, False),
    (b"a b 1..2", 3, None, False, False),
    (b"a b c", 2, None, False, False),               # a field too many
    (b"a b\nc", 2, None, False, False),              # a field too few
    (b"a b # note", 2, None, False, False),
    (b"a#b c", 2, None, False, False),
    (b'"a b" c', 2, ",", False, False),
    (b"a b {'weight': 1}", 3, None, False, False),
    ("\u0661\u0662 3".encode(), 2, None, True, False),  # Arabic-Indic digits
    ("a\u00a0b c".encode(), 2, None, False, False),     # NBSP: white space to str.split
    ("caf\u00e9 b".encode(), 2, None, False, False),
    (b"a\xff b", 2, None, False, False),              # not UTF-8
    (b"a\x0bb c", 2, None, False, False),             # vertical tab
    (b"a\x1cb c", 2, None, False, False),             # str.split splits at \x1c
    (b"a\rb c", 2, None, False, False),
    (b"a\x00 b", 2, None, False, False),
    (b"a\x7f b", 2, None, False, False),
]


@pytest.mark.parametrize("data, columns, separator, int_nodes, native", CASES)
def test_tricky_blocks(data, columns, separator, int_nodes, native):
    result = check(data, columns, separator, int_nodes)
    if native is not None:
        assert (result is not None) == native, result


# Decimal strings that are hard to round: halfway cases, long mantissas,
# the edges of the normal and subnormal ranges.
HARD_DECIMALS = [
    "9007199254740993", "9007199254740992.5", "9007199254740993.0000000000000000001",
    "0.1", "0.3", "2.2250738585072011e-308", "2.2250738585072012e-308",
    "2.225073858507201136057409796709131975934819546351645648e-308",
    "1.7976931348623157e308", "1.7976931348623158e308", "1.797693134862315807e308",
    "8.98846567431158e307", "4.9406564584124654e-324", "2.4703282292062327e-324",
    "5e-324", "1e23", "8.533e+68", "4.1006e-184", "9.998e+307", "9.9538452227e-280",
    "6.47660115e-260", "7.4e+47", "5.92e+48", "7.35e+66", "8.32116e+55",
    "1" + "0" * 400 + "e-400", "0." + "0" * 330 + "1e330",
    "123456789012345678901234567890e-10", "-0.0", "-0", "+0.",
]


@pytest.mark.parametrize("text", HARD_DECIMALS)
def test_weights_round_as_float_does(text):
    result = check(("a b %s" % text).encode(), 3, None, False)
    expected = float(text)
    if result is None:
        # Only values at the edge of the range may be left to Python.
        assert expected == 0.0 or abs(expected) < 2.3e-308 or math.isinf(expected), text
    else:
        assert float.hex(result[0][2]) == float.hex(expected)


def test_one_object_per_name():
    edges = parse_block(b"alpha beta\nbeta alpha\nalpha gamma", 2, None, False)
    assert edges == [("alpha", "beta"), ("beta", "alpha"), ("alpha", "gamma")]
    assert edges[0][0] is edges[1][1] is edges[2][0]
    assert edges[0][1] is edges[1][0]


@pytest.mark.parametrize("args, error", [
    (("a b", 2, None, False), TypeError),
    ((bytearray(b"a b"), 2, None, False), TypeError),
    ((b"a b", 4, None, False), ValueError),
    ((b"a b", 2, ";", False), ValueError),
    ((b"a b", 2, b"\t", False), ValueError),
    ((b"a b", "2", None, False), TypeError),
    ((b"a b", 2, None), TypeError),
])
def test_bad_arguments(args, error):
    with pytest.raises(error):
        parse_block(*args)


# Blocks built from pieces the two sweeps may read differently.
NAME_PIECES = ["a", "b", "1", "-1", "+2", "0", "-0", "007", "1_0", "x.y", "-", "+",
               "\u0661", "\u00e9", "9223372036854775808", "-9223372036854775808", "a#b",
               "'q'", "{", "\""]
WEIGHT_PIECES = ["1", "1.5", "-0", ".5", "5.", "1e308", "1e309", "4.9e-324", "1e-400",
                 "inf", "nan", "0x10", "1_0", "1e", "+.5e-3", "-2.5E+2"]
BLANK_PIECES = [" ", "\t", "  ", " \t", "\u00a0", "\x0b", "\r", ","]

names = st.one_of(st.sampled_from(NAME_PIECES),
                  st.text("abc019-+._", min_size=1, max_size=6),
                  st.integers(-2**64, 2**64).map(str))
weights = st.one_of(st.sampled_from(WEIGHT_PIECES),
                    st.floats(allow_nan=False, allow_infinity=False).map(repr),
                    st.from_regex(r"\A[+-]?[0-9]{0,20}\.?[0-9]{0,20}([eE][+-]?[0-9]{1,4})?\Z"))
blanks = st.one_of(st.sampled_from(BLANK_PIECES), st.text(" \t", min_size=1, max_size=3))


@st.composite
def blocks(draw):
    columns = draw(st.sampled_from([2, 3]))
    separator = draw(st.sampled_from(SEPARATORS))
    gap = {None: blanks, "\t": st.just("\t"), ",": st.just(",")}[separator]
    pad = st.text(" \t", max_size=2) if separator else st.just("")
    lines = []
    for _ in range(draw(st.integers(0, 6))):
        fields = [draw(names) for _ in range(2)]
        if columns == 3 or draw(st.integers(0, 9)) == 0:
            fields.append(draw(weights))
        line = draw(pad) + "".join(f + draw(pad) + draw(gap) + draw(pad) for f in fields[:-1])
        lines.append(draw(st.text(" \t", max_size=2)) + line + fields[-1] + draw(pad))
        if draw(st.integers(0, 9)) == 0:
            lines.append(draw(st.text(" \t", max_size=3)))
    return "\n".join(lines).encode(), columns, separator, draw(st.booleans())


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(blocks())
@example((b"1 2 3\n4 5 6", 3, None, True))
def test_native_agrees_with_python(block):
    check(*block)


@settings(max_examples=300, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False), st.sampled_from(["r", "e", "f"]))
def test_weight_text_of_any_double(value, form):
    text = {"r": repr(value), "e": "%.25e" % value, "f": "%.17g" % value}[form]
    result = check(("a\tb\t%s" % text).encode(), 3, "\t", False)
    assert result is None or float.hex(result[0][2]) == float.hex(float(text))


def test_large_block_as_cli_reads_it():
    rng = random.Random(7)
    lines = [b"%d %d %r" % (rng.randrange(5000), rng.randrange(5000), rng.random() * 10)
             for _ in range(50_000)]
    data = b"\n".join(lines)
    for int_nodes in (True, False):
        result = check(data, 3, None, int_nodes)
        assert result is not None and len(result) == len(lines)


# More names and weights than the interpreter keeps free objects for, so
# that allocations fail inside the call however warm its free lists are.
MANY = range(1000, 1300)


@pytest.mark.parametrize("data, columns, int_nodes", [
    (b"\n".join(b"n%d m%d %d.25" % (i, i, i) for i in MANY), 3, False),
    (b"\n".join(b"%d %d" % (i, -i) for i in MANY), 2, True),
])
def test_memory_running_out(data, columns, int_nodes):
    """Each allocation of the call failing in turn: MemoryError, or the full
    result when the failure came after the last one; nothing leaks (the
    sanitizer run checks that)."""
    testcapi = pytest.importorskip("_testcapi")
    expected = parse_block(data, columns, None, int_nodes)
    failures = 0
    for start in range(1, 10_000):
        testcapi.set_nomemory(start)
        try:
            result = parse_block(data, columns, None, int_nodes)
        except MemoryError:
            failures += 1
            continue
        finally:
            testcapi.remove_mem_hooks()
        assert result == expected
        break
    else:
        pytest.fail("the call never got all its memory")
    assert failures > len(MANY)


def test_threads_share_nothing():
    """Calls at once in many threads (without the GIL on the free-threaded
    build) give each its own, correct result."""
    import threading
    blocks = [b"\n".join(b"%d %d %d.5" % (i, j, i * j) for j in range(2000)) for i in range(8)]
    expected = [cli._sweep_edges(b, 3, None, True) for b in blocks]
    wrong = []
    barrier = threading.Barrier(len(blocks))

    def work(k):
        barrier.wait()
        for _ in range(20):
            if parse_block(blocks[k], 3, None, True) != expected[k]:
                wrong.append(k)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(blocks))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []
