"""varkel.cli.edge_rows: a file, or a byte range of one, read by the ranker's
reader into rows in line order.  The oracle is the ranker's own reading
into a graph: the rows added by add_edges_from make the same graph, and a
file cut into ranges anywhere after its first edge gives the same rows and
the same errors, naming the same lines, as the file read whole."""

import gzip

import pytest

from varkel.cli import build_parser, edge_rows, reading, sources
from varkel.cli.messages import InputError
from varkel.di_graph import DiGraph


@pytest.fixture(params=["native", "python"])
def reader(request, monkeypatch):
    """Both readers: the native one (with the Python one for what it
    leaves) and the Python one alone; small blocks, so that a file of a
    few lines spans several."""
    monkeypatch.setattr(sources, "BLOCK_BYTES", 16)
    if request.param == "python":
        monkeypatch.setattr(reading, "_read_rows", None)
    elif reading._read_rows is None:
        pytest.fail("the native reader is not built")
    return request.param


def args_of(path, options):
    return build_parser().parse_args(["rank", str(path), *options])


def cli_graph(path, options):
    graph = DiGraph()
    reading._read_graph(str(path), graph, args_of(path, options), None, None)
    return graph


def rows_graph(rows):
    graph = DiGraph()
    graph.add_edges_from(zip(rows.sources, rows.targets, rows.weights))
    return graph


def cli_error(path, options):
    with pytest.raises(InputError) as caught:
        cli_graph(path, options)
    return str(caught.value)


# (name, file, options): files in the forms the reader knows.
FILES = [
    ("blanks, weights, a repeated line", "a b 1.5\nb c 2\nc a 0.5\na b 4\nc c 1\n", []),
    ("no weights", "1 2\n2 3\n3 1\n1 2\n", []),
    ("int nodes", "1 2 1\n2 3 2\n-3 1 3\n01 2 5\n", ["--int-nodes"]),
    ("header, comments, blank lines", "# made by hand\nsource target weight\n\na b 1 # x\n"
     "b c 2\n# between\nc a 3\n", []),
    ("tabs with blanks in names", "a x\tb y\t1\nb y\tc\t2\nc\ta x\t3\n", []),
    ("CSV with quotes", 'from,to,w\n"a, b",c,1\nc,"a, b",2\nc,d,3\n', []),
    ("--sep", "a;b;1\nb;c;2\nc;a;3\n", ["--sep", ";"]),
    ("columns by name", "id,src,dst,w\n0,a,b,2\n1,b,c,3\n2,c,a,4\n",
     ["--source-col", "src", "--target-col", "dst", "--weight-col", "w"]),
    ("undirected with a loop", "a b 1\nb c 2\nc c 3\nb a 4\n", ["--undirected"]),
    ("non-ASCII names", "\u00e9 b 1\nb \u4e2d 2\n\u4e2d \u00e9 3\n", []),
    ("edge data", "a b {'w': 2}\nb c {'w': 3, 'x': 1}\nc a {}\n", ["--weight-key", "w"]),
    ("CRLF and a BOM", "\ufeffa b 1\r\nb c 2\r\nc a 3\r\n", []),
    ("numbers beyond the native reader's", "a b 1e-320\nb c 123456789012345678901234 \n"
     "c a 2\n", []),
]
IDS = [case[0] for case in FILES]


@pytest.mark.parametrize("name, text, options", FILES, ids=IDS)
def test_rows_make_the_graph_the_ranker_reads(tmp_path, reader, name, text, options):
    path = tmp_path / "g.txt"
    path.write_bytes(text.encode("utf-8"))
    rows = edge_rows.read_edge_rows(str(path), args_of(path, options))
    expected = cli_graph(path, options)
    got = rows_graph(rows)
    assert got.edges == expected.edges
    assert list(got.nodes) == list(expected.nodes)
    assert len(rows.sources) == len(rows.targets) == len(rows.weights)


def test_every_repeated_line_is_kept_in_order(tmp_path, reader):
    path = tmp_path / "g.txt"
    path.write_text("a b 1\nb a 2\na b 3\na b 3\n")
    rows = edge_rows.read_edge_rows(str(path), args_of(path, []))
    assert list(zip(rows.sources, rows.targets, rows.weights)) == [
        ("a", "b", 1.0), ("b", "a", 2.0), ("a", "b", 3.0), ("a", "b", 3.0)]
    assert rows.lines == 4


def test_gzip_file(tmp_path, reader):
    path = tmp_path / "g.txt.gz"
    path.write_bytes(gzip.compress(b"a b 1\nb c 2\n"))
    rows = edge_rows.read_edge_rows(str(path), args_of(path, []))
    assert list(zip(rows.sources, rows.targets, rows.weights)) == [("a", "b", 1.0),
                                                                   ("b", "c", 2.0)]


def line_starts(data):
    """The offsets where a line starts, after the first (LF ends lines)."""
    return [i + 1 for i, byte in enumerate(data[:-1]) if byte == ord("\n")]


def read_in_two(path, options, cut):
    """The rows of the file at ``path`` read as two ranges cut at ``cut``,
    the second from the parser's state after the first edge."""
    args = args_of(path, options)
    data = path.read_bytes()
    point, _ = edge_rows.edge_list_start(str(path), args)
    before = data[:cut].replace(b"\r\n", b"\n").count(b"\n")
    first = edge_rows.read_edge_rows(str(path), args, 0, cut)
    second = edge_rows.read_edge_rows(str(path), args, cut, None, point, before)
    return args, [first, second]


def first_edge_end(path, options):
    """The offset just past the first edge's line."""
    _, line = edge_rows.edge_list_start(str(path), args_of(path, options))
    data = path.read_bytes()
    return line_starts(data)[line - 1] if line <= len(line_starts(data)) else len(data)


@pytest.mark.parametrize("name, text, options", FILES, ids=IDS)
def test_ranges_give_the_rows_of_the_whole(tmp_path, reader, name, text, options):
    path = tmp_path / "g.txt"
    path.write_bytes(text.encode("utf-8"))
    whole = edge_rows.read_edge_rows(str(path), args_of(path, options))
    starts = [s for s in line_starts(path.read_bytes()) if s >= first_edge_end(path, options)]
    assert starts or text.count("\n") == 1
    for cut in starts:
        args, parts = read_in_two(path, options, cut)
        for column in ("sources", "targets", "weights"):
            joined = getattr(parts[0], column) + getattr(parts[1], column)
            assert joined == getattr(whole, column), (cut, column)
        assert parts[0].lines + parts[1].lines == whole.lines
        edge_rows.check_edge_rows(str(path), args, parts)


# (bad line, options): the fifth line of a file of good ones.
BAD_LINES = [
    ("b c heavy", []),
    ("b c 1 2", []),
    ("b", []),
    ("b\t\tc", ["--sep", "tab"]),
    ("x y 1", ["--int-nodes"]),
    ("b c inf", []),
    ("b c 1,5", []),
    ("b c {'weight': 'x'}", []),
    ("<graphml>", []),
]


@pytest.mark.parametrize("bad, options", BAD_LINES)
def test_a_fault_in_a_later_range_names_the_line_of_the_file(tmp_path, reader, bad, options):
    good = "2 3 1" if "--int-nodes" in options else "a b 1"
    if "--sep" in options:
        good = good.replace(" ", "\t")
    path = tmp_path / "g.txt"
    path.write_text("# a file\n%s\n%s\n%s\n%s\n%s\n" % (good, good, good, bad, good))
    expected = cli_error(path, options)
    assert "g.txt:5: " in expected
    for cut in line_starts(path.read_bytes())[1:5]:
        with pytest.raises(InputError) as caught:
            read_in_two(path, options, cut)
        assert str(caught.value) == expected


def test_a_long_line_in_a_later_range_names_the_line_of_the_file(tmp_path, reader,
                                                                 monkeypatch):
    monkeypatch.setattr(sources, "MAX_LINE_BYTES", 12)
    path = tmp_path / "g.txt"
    path.write_text("a b 1\nb c 2\nc a 3\nd a 1234567890\ne a 1\n")
    expected = cli_error(path, [])
    assert "g.txt:4: line longer than 12 bytes" in expected
    with pytest.raises(InputError) as caught:
        read_in_two(path, [], line_starts(path.read_bytes())[1])
    assert str(caught.value) == expected


@pytest.mark.parametrize("lines, key", [
    # The key is only in the second range's edge data: the file has it.
    (["a b {'x': 1}", "b c {'x': 2}", "c a {'w': 3}"], "w"),
    # No line has the key: the keys of every range are listed.
    (["a b {'x': 1}", "b c {'x': 2}", "c a {'y': 3}"], "w"),
    # A key for a file without edge data.
    (["source target weight", "a b 1", "b c 2", "c a 3"], "weight"),
])
def test_the_weight_key_is_checked_over_the_whole_file(tmp_path, reader, lines, key):
    path = tmp_path / "g.txt"
    path.write_text("\n".join(lines) + "\n")
    options = ["--weight-key", key]
    try:
        cli_graph(path, options)
        expected = None
    except InputError as exc:
        expected = str(exc)
    args, parts = read_in_two(path, options, line_starts(path.read_bytes())[-1])
    if expected is None:
        edge_rows.check_edge_rows(str(path), args, parts)
    else:
        with pytest.raises(InputError) as caught:
            edge_rows.check_edge_rows(str(path), args, parts)
        assert str(caught.value) == expected


def test_no_edge_before_a_fault_or_the_end(tmp_path):
    path = tmp_path / "g.txt"
    args = edge_rows.edge_list_args()
    for text in ["", "# only a comment\n", "source target\n", "a\n"]:
        path.write_text(text)
        assert edge_rows.edge_list_start(str(path), args) is None
    with pytest.raises(TypeError, match="unknown edge list option 'weight'"):
        edge_rows.edge_list_args(weight="w")
