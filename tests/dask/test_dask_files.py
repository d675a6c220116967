"""Edge list files read by the workers, one partition per file in name
order, by the command-line ranker's line rules."""

import pytest

import dask_helpers
from dask_helpers import needs_cluster, reference, same_bits

needs_cluster()
client = dask_helpers.client  # the module's cluster (a fixture)

import varkel.dask as vd  # noqa: E402


def write(path, rows, comment=True):
    lines = ["# an edge list", ""] if comment else []
    for row in rows:
        lines.append(" ".join(str(x) for x in row) + ("  # trailing note" if comment else ""))
    path.write_text("\n".join(lines) + "\n")


ROWS = [("a", "b", 1.5), ("b", "c", 2.0), ("c", "a", 0.0), ("a", "c", 1.0), ("d", "a", 4.0),
        ("b", "c", 0.5), ("e", "e", 1.0), ("c", "d", 3.0), ("f", "a", 0.25)]


@pytest.mark.parametrize("cuts", [[9], [2, 5, 9], [1, 2, 3, 4, 5, 6, 7, 8, 9]])
def test_files_in_name_order_match_the_rows(client, tmp_path, cuts):
    start = 0
    for i, cut in enumerate(cuts):
        # Names sort as 10 files would: part-00, part-01, ...
        write(tmp_path / ("part-%02d.txt" % i), ROWS[start:cut], comment=i % 2 == 0)
        start = cut
    expected = reference(ROWS)
    result = vd.rank(str(tmp_path / "part-*.txt"), client=client)
    assert same_bits(result.scores.compute(), expected) is None
    assert result.scores.compute().index.tolist() == list("abcdef")


def test_unweighted_file_and_one_path(client, tmp_path):
    rows = [("x", "y"), ("y", "z"), ("z", "x"), ("x", "z")]
    write(tmp_path / "edges.txt", rows, comment=False)
    result = vd.rank(str(tmp_path / "edges.txt"), client=client)
    assert same_bits(result.scores.compute(), reference(rows)) is None


@pytest.mark.parametrize("text, message", [
    ("a b 1.0\nb c heavy\n", ":2:"),
    ("a b 1.0\nc\n", ":2:"),
])
def test_a_bad_line_is_named(client, tmp_path, text, message):
    (tmp_path / "bad.txt").write_text(text)
    with pytest.raises(ValueError) as info:
        vd.rank(str(tmp_path / "bad.txt"), client=client)
    assert str(tmp_path / "bad.txt") + message in str(info.value)
    assert "\n" not in str(info.value)


def _rank_in_ranges(client, path, block_bytes, **options):
    from varkel.dask import _rank

    return _rank._rank(str(path), client=client, init_score=None, personalization=None,
                       dangling_weight=None, alpha=0.85, max_iter=100, tol=1e-06, exact=True,
                       blocks=None, read_options={"block_bytes": block_bytes, **options})


# A large file is read in ranges cut at line ends: tiny ranges here, so
# that a header, comments, CRLF line ends and blank lines fall on the cuts.
@pytest.mark.parametrize("block_bytes", [7, 16, 40, 1 << 20])
@pytest.mark.parametrize("eol", ["\n", "\r\n"])
def test_a_large_file_in_ranges(client, tmp_path, block_bytes, eol):
    rows = [("n%d" % (i % 17), "n%d" % ((i * 5 + 3) % 19), float(i % 4)) for i in range(60)]
    lines = ["source target weight", "# a comment", ""]
    lines += ["%s\t%s\t%s" % row + ("  # note" if i % 7 == 0 else "") for i, row in enumerate(rows)]
    path = tmp_path / "big.tsv"
    path.write_bytes(eol.join(lines).encode() + eol.encode())
    result = _rank_in_ranges(client, path, block_bytes)
    assert same_bits(result.scores.compute(), reference(rows)) is None


def test_a_bad_line_in_a_later_range_is_named(client, tmp_path):
    lines = ["a b 1.0"] * 30 + ["a b c d"] + ["b a 1.0"] * 5
    path = tmp_path / "big.txt"
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(ValueError) as info:
        _rank_in_ranges(client, path, 20)
    assert str(info.value).startswith(str(path) + ":31: expected ")


# (file, options in varkel.read_edgelist's names): the forms and options
# of the ranker's reader, each read in tiny ranges and whole.
FORMS = [
    ("1 2 1\n2 3 2\n3 1 0.5\n01 3 4\n3 -2 1\n-2 1 2\n", {"int_nodes": True}),
    ("a b 1\nb c 2\nc c 3\nb a 4\nd a 1\n", {"undirected": True}),
    ("a;b;1\nb;c;2\nc;a;3\na;c;1\n", {"sep": ";"}),
    ('src,dst,w\n"a, b",c,1\nc,"a, b",2\nc,d,3\nd,c,1\n', {}),
    ("id,src,dst,w\n0,a,b,2\n1,b,c,3\n2,c,a,4\n3,a,c,1\n",
     {"source_col": "src", "target_col": "dst", "weight_col": "w"}),
    ("\u00e9 b 1\nb \u4e2d 2\n\u4e2d \u00e9 3\nb c 1e-320\nc b 1\n", {}),
    ("a b {'w': 2}\nb c {'w': 3}\nc a {}\na c {'w': 1}\n", {"weight_key": "w"}),
    ("\xe9 b 1\nb c 2\nc \xe9 3\n", {"encoding": "latin-1"}),
]


@pytest.mark.parametrize("block_bytes", [9, 1 << 20])
@pytest.mark.parametrize("text, options", FORMS)
def test_a_file_means_the_rows_it_means_to_the_ranker(client, tmp_path, text, options,
                                                      block_bytes):
    from varkel import read_edgelist
    from varkel.pagerank import run_pagerank

    path = tmp_path / "g.txt"
    path.write_bytes(text.encode(options.get("encoding", "utf-8")))
    expected = run_pagerank(read_edgelist(path, **options))
    result = _rank_in_ranges(client, path, block_bytes, **options)
    assert same_bits(result.scores.compute(), expected) is None


@pytest.mark.parametrize("lines, options, message", [
    (["a\tb\t1"] * 6 + ["b\t\tc\t1"], {"sep": "tab"}, ":7: field 2 is empty"),
    (["1 2"] * 6 + ["1 x"], {"int_nodes": True}, ":7: expected an integer node name"),
    (["a b {'x': 1}"] * 6 + ["b a {'y': 2}"], {"weight_key": "w"},
     ": --weight-key 'w' is in no line's edge data; the keys there are 'x', 'y'"),
])
def test_faults_over_ranges_read_as_the_ranker_reports_them(client, tmp_path, lines, options,
                                                            message):
    from varkel import read_edgelist

    path = tmp_path / "g.txt"
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(ValueError) as alone:
        read_edgelist(path, **options)
    with pytest.raises(ValueError) as info:
        _rank_in_ranges(client, path, 9, **options)
    assert str(info.value) == str(alone.value)
    assert message in str(info.value)
