"""varkel._edgelist.parse_indexed against parse_block: the same blocks read
or refused, and rows that, looked up in the names, are parse_block's edges
(with --undirected, each line both ways as the ranker's Python reader adds
them), names in the order they first appear."""

import math

import pytest
from hypothesis import HealthCheck, given, settings
from test_parse_block import CASES, blocks, exact

from varkel._edgelist import name_table, parse_block, parse_indexed
from varkel.cli import reading


def expand(result):
    """The edges that parse_indexed's rows name."""
    names, sources, targets, weights = result[:4]
    sources = memoryview(sources).cast("q").tolist()
    targets = memoryview(targets).cast("q").tolist()
    if weights is None:
        return [(names[a], names[b]) for a, b in zip(sources, targets)]
    weights = memoryview(weights).cast("d").tolist()
    return [(names[a], names[b], w) for a, b, w in zip(sources, targets, weights)]


def first_appearance(edges):
    seen = {}
    for edge in edges:
        for name in edge[:2]:
            seen.setdefault(name, None)
    return list(seen)


def check(data, columns, separator, int_nodes):
    edges = parse_block(data, columns, separator, int_nodes)
    for undirected in (False, True):
        result = parse_indexed(data, columns, separator, int_nodes, undirected)
        assert (result is None) == (edges is None)
        if result is None:
            continue
        names, _, _, weights, lines, low, high, loops = result
        assert lines == len(edges)
        assert (weights is None) == (columns == 2)
        assert names == first_appearance(edges)
        assert len(set(names)) == len(names)
        expected_loops = set()
        rows = reading._both_ways(edges, expected_loops) if undirected else edges
        assert exact(expand(result)) == exact(rows)
        assert sorted(loops) == sorted(expected_loops)
        if columns == 3 and edges:
            assert float.hex(low) == float.hex(min(e[2] for e in edges))
            assert float.hex(high) == float.hex(max(e[2] for e in edges))
        else:
            assert low is None and high is None
    return edges


@pytest.mark.parametrize("data, columns, separator, int_nodes, native", CASES)
def test_tricky_blocks(data, columns, separator, int_nodes, native):
    check(data, columns, separator, int_nodes)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(blocks())
def test_agrees_with_parse_block(block):
    check(*block)


@pytest.mark.parametrize("data, int_nodes, names, loops", [
    # An int name is one name whatever its digits: "07" and "7" are the int 7.
    (b"07 7 1\n7 -0 2\n0 07 3", True, [7, 0], [7]),
    (b"07 7 1\n7 -0 2\n0 07 3", False, ["07", "7", "-0", "0"], []),
    (b"a a 1\nb a 2\na a 3\nb b 0", False, ["a", "b"], ["a", "b"]),
    (b"x y -0.0\ny x 0.0\nx z -5", False, ["x", "y", "z"], []),
])
def test_names_and_loops(data, int_nodes, names, loops):
    result = parse_indexed(data, 3, None, int_nodes, True)
    assert result[0] == names and [type(n) for n in result[0]] == [type(n) for n in names]
    assert result[7] == loops
    check(data, 3, None, int_nodes)


def test_weight_range_keeps_the_first_of_equal_values():
    result = parse_indexed(b"a b 0.0\nb c -0.0\nc a 0", 3, None, False, False)
    assert (math.copysign(1, result[5]), math.copysign(1, result[6])) == (1, 1)


@pytest.mark.parametrize("args, error", [
    ((b"a b", 2, None, False), TypeError),
    (("a b", 2, None, False, False), TypeError),
    ((b"a b", 1, None, False, False), ValueError),
    ((b"a b", 2, ";", False, False), ValueError),
])
def test_bad_arguments(args, error):
    with pytest.raises(error):
        parse_indexed(*args)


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
    expected = parse_indexed(data, columns, None, int_nodes, True)
    for start in range(1, 10_000):
        testcapi.set_nomemory(start)
        try:
            result = parse_indexed(data, columns, None, int_nodes, True)
        except MemoryError:
            continue
        finally:
            testcapi.remove_mem_hooks()
        assert result == expected
        return
    pytest.fail("the call never got all its memory")


# --- a file's blocks numbered by one name table ---------------------------------------------

BLOCKS = [b"a b 1\nb c 2\nc a 3", b"c d 4\nd d 5\na a 6", b"e a 7\na e 8\nd d 9"]


@pytest.mark.parametrize("int_nodes", [False, True])
@pytest.mark.parametrize("undirected", [False, True])
def test_name_table_numbers_names_across_blocks(int_nodes, undirected):
    blocks = BLOCKS
    if int_nodes:
        blocks = [b.translate(bytes.maketrans(b"abcde", b"12345")) for b in BLOCKS]
    table = name_table(int_nodes)
    names = []
    for data in blocks:
        result = parse_indexed(data, 3, None, int_nodes, undirected, table)
        new = result[0]
        assert not set(new) & set(names)
        names += new
        edges = parse_block(data, 3, None, int_nodes)
        loops = set()
        rows = reading._both_ways(edges, loops) if undirected else edges
        assert exact(expand((names,) + result[1:])) == exact(rows)
        assert sorted(result[7]) == sorted(loops)
    assert names == first_appearance(sum((parse_block(b, 3, None, int_nodes) for b in blocks),
                                         []))


def test_name_table_is_for_one_kind_of_name():
    with pytest.raises(ValueError, match="int_nodes must be what the name table was made for"):
        parse_indexed(b"1 2", 2, None, False, False, name_table(True))
    with pytest.raises(ValueError):
        parse_indexed(b"1 2", 2, None, False, False, object())


def test_name_table_after_running_out_of_memory():
    """A call that fails leaves the table as it was before the call."""
    testcapi = pytest.importorskip("_testcapi")
    first = b"\n".join(b"n%d m%d %d.25" % (i, i, i) for i in MANY)
    second = b"\n".join(b"m%d k%d 1" % (i, i) for i in MANY)
    reference = name_table(False)
    parse_indexed(first, 3, None, False, False, reference)
    expected = parse_indexed(second, 3, None, False, False, reference)
    table = name_table(False)
    parse_indexed(first, 3, None, False, False, table)
    for start in range(1, 10_000):
        testcapi.set_nomemory(start)
        try:
            result = parse_indexed(second, 3, None, False, False, table)
        except MemoryError:
            continue
        finally:
            testcapi.remove_mem_hooks()
        assert result == expected
        return
    pytest.fail("the call never got all its memory")
