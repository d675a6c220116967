"""The edge list options a new user reaches for: choosing columns, the
separator, the encoding, what a repeated line does, the weight key, the
output format by suffix, the ranker's own output as node weights, SNAP's
header and the note that the data looks undirected.  Each file reads as
the graph of these edges, or ends the run with one line naming the fault."""

import io
import json
import os
import sys
import types

import pytest

from conftest import split_summary
from varkel import cli as cli_module
from varkel.cli import build_parser, reading, sources
from varkel.cli.messages import InputError
from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


@pytest.fixture
def run(tmp_path, monkeypatch):
    """The command line in this process, in the test's directory."""
    monkeypatch.chdir(tmp_path)

    def call(*args):
        out, err = io.StringIO(), io.StringIO()
        with monkeypatch.context() as patch:
            patch.setattr(sys, "stdout", out)
            patch.setattr(sys, "stderr", err)
            status = cli_module.main(["rank", *map(str, args)])
        stderr, summary = split_summary(err.getvalue())
        return types.SimpleNamespace(returncode=status, stdout=out.getvalue(), stderr=stderr)
    return call


def write(name, content):
    with open(name, "wb") as f:
        f.write(content.encode("utf-8") if isinstance(content, str) else content)
    return name


def read_edges(name, *options):
    graph = DiGraph()
    reading._read_graph(name, graph, build_parser().parse_args(["rank", name, *options]),
                        None, None)
    return graph.edges


def weighted(edges):
    return [edge if len(edge) == 3 else edge + (1.0,) for edge in edges]


GEPHI = "Source,Target,Type,Id,Weight\na,b,Directed,0,2.5\nb,c,Directed,1,1\n"
TO_CSV = ",source,target,weight\n0,a,b,1.5\n1,b,a,2.0\n"

# (name, content, options, the edges or the error)
READS = [
    # --source-col, --target-col, --weight-col: a header's name or a number.
    ("Gephi export", GEPHI, ["--weight-col", "Weight"], [("a", "b", 2.5), ("b", "c", 1.0)]),
    ("a name in another case", GEPHI, ["--weight-col", "weight"],
     [("a", "b", 2.5), ("b", "c", 1.0)]),
    ("df.to_csv with its index", TO_CSV,
     ["--source-col", "source", "--target-col", "target", "--weight-col", "weight"],
     [("a", "b", 1.5), ("b", "a", 2.0)]),
    ("columns by number", "x a b 3\ny b c 4\n",
     ["--source-col", "2", "--target-col", "3", "--weight-col", "4"],
     [("a", "b", 3.0), ("b", "c", 4.0)]),
    ("reversed columns", "a b 3\n", ["--source-col", "2", "--target-col", "1"], [("b", "a")]),
    ("columns without a weight", "x a b 3\n", ["--source-col", "2", "--target-col", "3"],
     [("a", "b")]),
    ("chosen columns, int names", "n,from,to\n1,10,20\n2,20,10\n",
     ["--source-col", "from", "--target-col", "to", "--int-nodes"], [(10, 20), (20, 10)]),
    ("no such column", "Source,Target\na,b\n", ["--weight-col", "w"],
     "g.txt:1: --weight-col 'w': no such column; the columns are 'Source', 'Target'"),
    ("a name without a header", "a b\n", ["--source-col", "src", "--no-header"],
     "--source-col src names a column, which needs a header line; give the column's number "
     "or leave --no-header out"),
    ("the same column twice", "a b\n", ["--source-col", "1", "--target-col", "1"],
     "g.txt: the source, target and weight columns must differ (columns 1, 1)"),
    ("a column beyond the line", "a b\n", ["--weight-col", "5"],
     "g.txt:1: expected at least 5 fields for the chosen columns, found 2: 'a b'"),
    ("a short line further down", "a b 1\nb c\n", ["--weight-col", "3"],
     "g.txt:2: expected 3 fields as on line 1, found 2 fields: 'b c'"),
    ("too many fields without columns", GEPHI, [],
     "g.txt:1: expected 2 fields (source, target) or 3 (source, target, weight), found 5 "
     "fields: 'Source,Target,Type,Id,Weight'; choose the columns with --source-col, "
     "--target-col and --weight-col"),
    # --sep: one character, 'tab' or 'space'.
    ("semicolons", "a;b;1\nb;c;2\n", ["--sep", ";"], [("a", "b", 1.0), ("b", "c", 2.0)]),
    ("Hive's ^A", "a\x01b\x011\nb\x01c\x012\n", ["--sep", "\x01"],
     [("a", "b", 1.0), ("b", "c", 2.0)]),
    ("a non-ASCII separator", "a\u00a7b\nb\u00a7c\n", ["--sep", "\u00a7"],
     [("a", "b"), ("b", "c")]),
    ("bars with quoting", '"a|x"|b\nb|c\n', ["--sep", "|"], [("a|x", "b"), ("b", "c")]),
    ("tab keeps blanks in names", "a b\tc\n", ["--sep", "tab"], [("a b", "c")]),
    ("space keeps commas in names", "a,b c\n", ["--sep", "space"], [("a,b", "c")]),
    ("semicolons are no separator by default", "a;b;1\n", [],
     "g.txt:1: expected 2 fields (source, target) or 3 (source, target, weight), found 1 "
     "field: 'a;b;1'"),
    ("two characters", "a b\n", ["--sep", "ab"],
     "--sep 'ab': expected one character that is not a letter, a digit, a quote, '#' or '{' "
     "(or 'tab', 'space')"),
    # --encoding.
    ("Latin-1", "caf\u00e9 b\n".encode("latin-1"), ["--encoding", "latin-1"],
     [("caf\u00e9", "b")]),
    ("UTF-16 with its BOM", "a b 2\nb c 1\n".encode("utf-16"), ["--encoding", "utf-16"],
     [("a", "b", 2.0), ("b", "c", 1.0)]),
    ("UTF-8 with a BOM", "\ufeffa b\n", ["--encoding", "utf-8-sig"], [("a", "b")]),
    ("not the encoding", b"a b\n\xff\n", ["--encoding", "ascii"],
     "g.txt: not ascii text (byte 0xff at offset 4)"),
    ("an odd byte of UTF-16", "a b\n".encode("utf-16-le") + b"x", ["--encoding", "utf-16-le"],
     "g.txt: not utf-16-le text (byte 0x78 at offset 8)"),
    ("unknown encoding", "a b\n", ["--encoding", "nope"], "unknown encoding 'nope' (--encoding)"),
    # --duplicates.
    ("last (the default)", "a b 1\nb c 2\na b 3\n", [], [("a", "b", 3.0), ("b", "c", 2.0)]),
    ("sum in line order", "a b 0.1\nb c 2\na b 0.2\na b 0.3\n", ["--duplicates", "sum"],
     [("a", "b", (0.1 + 0.2) + 0.3), ("b", "c", 2.0)]),
    ("sum without weights", "a b\na b\nb a\n", ["--duplicates", "sum"],
     [("a", "b", 2.0), ("b", "a", 1.0)]),
    ("sum undirected", "a b 1\nb a 2\nc c 1\nc c 2\n", ["--duplicates", "sum", "--undirected"],
     [("a", "b", 3.0), ("b", "a", 3.0), ("c", "c", 3.0)]),
    ("error names the first repeat", "a b 1\nb c 2\n# note\na b 3\nb c 1\n",
     ["--duplicates", "error"], "g.txt:4: edge 'a' -> 'b' repeats line 1 (--duplicates error)"),
    ("error undirected", "a b 1\nb a 2\n", ["--duplicates", "error", "--undirected"],
     "g.txt:2: edge 'a' -> 'b' repeats line 1 (--duplicates error)"),
    # --weight-key: a key that no line has is an error.
    ("mistyped weight key", "a b {'w': 2}\nb c {'w': 3, 'x': 1}\n", ["--weight-key", "wt"],
     "g.txt: --weight-key 'wt' is in no line's edge data; the keys there are 'w', 'x'"),
    ("weight key on some lines", "a b {'w': 2}\nb c {}\n", ["--weight-key", "w"],
     [("a", "b", 2.0), ("b", "c", 1.0)]),
    ("weight key without a dict column", "a b 2\nb c 3\n", ["--weight-key", "w"],
     "g.txt: --weight-key 'w' names an entry of an edge data column ({'weight': 2.5}), which "
     "this edge list has none of; choose a weight column with --weight-col"),
    ("weight key for a column", "src dst w\na b 2\n", ["--weight-key", "w"],
     "g.txt: --weight-key 'w' names an entry of an edge data column ({'weight': 2.5}), which "
     "this edge list has none of; to read column 'w' as the weight, use --weight-col w"),
    # SNAP's header line.
    ("SNAP header", "FromNodeId\tToNodeId\n0\t1\n1\t2\n", ["--int-nodes"], [(0, 1), (1, 2)]),
    ("SNAP header, str names", "FromNodeId ToNodeId\n0 1\n", [], [("0", "1")]),
    ("SNAP comment header", "# Directed graph: x.txt\n# FromNodeId\tToNodeId\n0\t1\n",
     ["--int-nodes"], [(0, 1)]),
]


@pytest.mark.parametrize("block_bytes", [1 << 20, 8])
@pytest.mark.parametrize("content, options, expected", [case[1:] for case in READS],
                         ids=[case[0] for case in READS])
def test_reads(tmp_path, monkeypatch, run, content, options, expected, block_bytes):
    # Blocks of 8 bytes hand every line after the first to the native reader.
    monkeypatch.setattr(sources, "BLOCK_BYTES", block_bytes)
    write("g.txt", content)
    if isinstance(expected, str):
        with pytest.raises(InputError) as caught:
            read_edges("g.txt", *options)
        assert str(caught.value) == expected
        proc = run("g.txt", *options)
        assert (proc.returncode, proc.stdout, proc.stderr) == (
            1, "", "varkel: error: %s\n" % expected)
        return
    edges = read_edges("g.txt", *options)
    assert [(u, v, float.hex(w)) for u, v, w in edges] == \
        [(u, v, float.hex(w)) for u, v, w in weighted(expected)]
    assert run("g.txt", *options).returncode == 0


def test_duplicates_error_names_the_line_deep_in_a_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sources, "BLOCK_BYTES", 4096)
    lines = ["n%d m%d 1" % (i, i) for i in range(5000)]
    lines.insert(4321, "n17 m17 2")
    write("g.txt", "\n".join(lines) + "\n")
    with pytest.raises(InputError, match=r"^g\.txt:4322: edge 'n17' -> 'm17' repeats line 18 "):
        read_edges("g.txt", "--duplicates", "error")


def test_duplicates_sum_across_blocks_as_add_edges_from(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sources, "BLOCK_BYTES", 4096)
    lines = ["%d %d %d.5" % (i % 97, i % 89, i % 7) for i in range(20000)]
    write("g.txt", "\n".join(lines) + "\n")
    totals = {}
    for line in lines:
        u, v, w = line.split()
        totals[(int(u), int(v))] = totals.get((int(u), int(v)), 0.0) + float(w)
    edges = read_edges("g.txt", "--duplicates", "sum", "--int-nodes")
    assert {(u, v): w for u, v, w in edges} == totals


@pytest.mark.parametrize("output, options, parse", [
    ("r.csv", [], lambda t: t.splitlines()[0] == "rank,node,score"),
    ("r.CSV", [], lambda t: t.splitlines()[0] == "rank,node,score"),
    ("r.tsv", [], lambda t: t.splitlines()[0] == "rank\tnode\tscore"),
    ("r.json", [], lambda t: isinstance(json.loads(t), list)),
    ("r.txt", [], lambda t: t.split() [:3] == ["rank", "node", "score"]),
    ("r.csv", ["--format", "table"], lambda t: t.split()[:3] == ["rank", "node", "score"]),
])
def test_output_format_follows_the_suffix(run, output, options, parse):
    write("g.txt", "a b\nb c\nc a\n")
    proc = run("g.txt", "-o", output, *options)
    assert (proc.returncode, proc.stdout) == (0, "")
    with open(output, encoding="utf-8") as f:
        assert parse(f.read())


def default_scores(edges, **kwargs):
    graph = DiGraph()
    graph.add_edges_from(edges)
    return run_pagerank(graph, tol=1e-6 / graph.number_of_nodes(), **kwargs)


EDGES = [("a", "b"), ("b", "c"), ("c", "a"), ("a", "c"), ("d", "a")]
EDGES_TEXT = "".join("%s %s\n" % edge for edge in EDGES)


@pytest.mark.parametrize("fmt", ["csv", "tsv", "json", "table"])
@pytest.mark.parametrize("option, keyword", [("--init", "init_score"),
                                             ("--personalization", "personalization")])
def test_own_output_as_node_weights(run, fmt, option, keyword):
    write("g.txt", EDGES_TEXT)
    first = run("g.txt", "--format", fmt, "--top", "0", "-o", "r.out")
    assert first.returncode == 0
    scores = default_scores(EDGES)
    proc = run("g.txt", option, "r.out", "--format", "json", "--top", "0")
    assert proc.returncode == 0, proc.stderr
    got = {r["node"]: r["score"] for r in json.loads(proc.stdout)}
    if fmt == "table":  # six digits of each score
        scores = {node: float(format(score, ".6g")) for node, score in scores.items()}
    assert got == default_scores(EDGES, **{keyword: scores})


def test_int_named_output_as_node_weights(run):
    write("g.txt", "1 2\n2 3\n3 1\n10 1\n")
    assert run("g.txt", "--int-nodes", "--top", "0", "-o", "r.json").returncode == 0
    proc = run("g.txt", "--int-nodes", "--init", "r.json", "--format", "json")
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("content", ["a\nc\n", "node\na\nc\n", "a # seed\n\nc\n"],
                         ids=["plain", "with a header", "with comments"])
def test_seed_list_gives_each_node_weight_1(run, content):
    write("g.txt", EDGES_TEXT)
    write("seeds.txt", content)
    proc = run("g.txt", "--personalization", "seeds.txt", "--format", "json", "--top", "0")
    assert proc.returncode == 0, proc.stderr
    got = {r["node"]: r["score"] for r in json.loads(proc.stdout)}
    assert got == default_scores(EDGES, personalization={"a": 1.0, "c": 1.0})


@pytest.mark.parametrize("content, message", [
    ("a 1\nb\n", "w.txt:2: expected 2 fields (node, weight) as on line 1, found 1 field: 'b'"),
    ("a b 1\n", "w.txt:1: expected 1 field (node) or 2 (node, weight), found 3 fields: 'a b 1'"),
    ('[{"node": "a", "score": "x"}]', "w.txt: record 1: the weight of node 'a' is '\"x\"', "
                                      "not a number"),
    ('[{"node": "a"}]', "w.txt: expected the ranker's JSON output (a list of records with "
                        "\"node\" and \"score\") or an object {node: weight}"),
    ("[1,", "w.txt: unreadable JSON: Expecting value: line 1 column 4 (char 3)"),
    ('{"a": 1, "b": 2, "a": 3}', None),
])
def test_refused_node_weight_files(run, content, message):
    write("g.txt", EDGES_TEXT)
    write("w.txt", content)
    proc = run("g.txt", "--init", "w.txt")
    if message is None:
        assert proc.returncode == 0, proc.stderr
        return
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", "varkel: error: %s\n" % message)


def test_unknown_weight_key_in_a_graph_file(run):
    nx = pytest.importorskip("networkx")
    G = nx.DiGraph()
    G.add_edge("a", "b", w=2.0, label="x")
    nx.write_graphml(G, "g.graphml")
    proc = run("g.graphml", "--weight-key", "weight")
    assert (proc.returncode, proc.stderr) == (
        1, "varkel: error: g.graphml: --weight-key 'weight' is in no edge's data; the keys "
           "there are 'label', 'w'\n")
    assert run("g.graphml", "--weight-key", "w").returncode == 0
    assert run("g.graphml", "--weight-key", "w", "--duplicates", "error").returncode == 0


def test_int_names_align_as_numbers(run):
    write("g.txt", "1 100\n100 1\n7 1\n")
    proc = run("g.txt", "--int-nodes", "--top", "0")
    assert proc.stdout == ("rank  node     score\n"
                           "   1     1  0.486487\n"
                           "   2   100  0.463513\n"
                           "   3     7      0.05\n")


# --- the note that the data looks undirected ----------------------------------------

NOTE = ("varkel: note: g.txt: the data looks undirected (%s); pass --undirected to rank each "
        "edge both ways, or --directed if it is directed\n")
SORTED = "".join("%d %d\n" % (i, i + 1 + i % 3) for i in range(12))
BOTH = "".join("%s %s\n%s %s\n" % (u, v, v, u) for u, v in ["ab", "bc", "cd", "da", "ac", "bd"])


@pytest.mark.parametrize("content, options, why", [
    (SORTED, [], "every line lists its ends in order, source < target"),
    (SORTED, ["--int-nodes"], "every line lists its ends in order, source < target"),
    (BOTH, [], "every edge is there both ways"),
    ("# Undirected graph: ../data/x.txt\n# Nodes: 3\n0 1\n1 2\n", [],
     "a comment before its first edge says 'undirected'"),
    (SORTED, ["--directed"], None),
    (SORTED, ["--undirected"], None),
    (SORTED, ["-q"], None),
    (SORTED.replace("0 1\n", "1 0\n"), [], None),         # one line out of order
    (BOTH.replace("d a\n", "", 1), [], None),             # one edge one way only
    ("0 1\n1 2\n", [], None),                             # too few lines to tell
    ("# not undirectedness\n0 1\n", [], None),
])
def test_undirected_note(run, content, options, why):
    write("g.txt", content)
    proc = run("g.txt", *options)
    assert proc.returncode == 0
    assert proc.stderr == ("" if why is None else NOTE % why)


@pytest.mark.parametrize("example, options", [("lesmis.txt", []), ("karate", [])])
def test_undirected_examples_get_the_note(run, example, options):
    if example == "karate":
        nx = pytest.importorskip("networkx")
        nx.write_edgelist(nx.karate_club_graph(), "g.txt", data=False)
    else:
        path = os.path.join(EXAMPLES, example)
        if not os.path.exists(path):
            nx = pytest.importorskip("networkx")
            nx.write_edgelist(nx.les_miserables_graph(), path := "lesmis.txt", data=["weight"])
        with open(path, "rb") as f:
            write("g.txt", f.read())
    proc = run("g.txt", *options)
    assert proc.returncode == 0
    assert "the data looks undirected" in proc.stderr
    assert "looks undirected" not in run("g.txt", "--undirected").stderr
