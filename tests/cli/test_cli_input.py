"""``python -m varkel rank``: the files users have.  Names with '#', quoted
CSV, tab-separated files, header lines, nx.write_edgelist's dict column,
undirected edge lists, and GraphML, GML and Pajek files read through
NetworkX."""

import gzip
import importlib.util
import io
import json
import os
import sys
import types

import pytest

from support.builds import networkx_pagerank
from conftest import split_summary
from varkel.cli import DEFAULT_L1_BOUND
from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

HAVE_NETWORKX = importlib.util.find_spec("networkx") is not None
needs_networkx = pytest.mark.skipif(not HAVE_NETWORKX, reason="networkx is not installed")

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def scores(edges, nodes=(), **kwargs):
    """run_pagerank's scores, at the command line's default tolerance, for
    the graph made by adding ``nodes`` and then ``edges`` in this order."""
    graph = DiGraph()
    for node in nodes:
        graph.add_node(node)
    graph.add_edges_from(edges)
    kwargs.setdefault("tol", DEFAULT_L1_BOUND / graph.number_of_nodes())
    return run_pagerank(graph, **kwargs)


def ranked(proc):
    assert proc.returncode == 0, proc.stderr
    return {record["node"]: record["score"] for record in json.loads(proc.stdout)}


def header_note(name, lineno, line):
    return ("varkel: note: %s:%d: %r read as a header line (column names), not as data; "
            "use --no-header to read it as data\n" % (name, lineno, line))


def header_warning(name, line):
    return ("varkel: warning: %s:1: %r was read as an edge, but it looks like a header (its "
            "names are words that appear nowhere else in the file); if it is one, use "
            "--header\n" % (name, line))


def repeats(name, count):
    return ("varkel: warning: %s: %d edge line%s an earlier source and target; the weight "
            "listed last is the one used (--duplicates sum adds them up, --duplicates error "
            "refuses them)\n"
            % (name, count, " repeats" if count == 1 else "s repeat"))


def both_ways(edges):
    """Each edge and then its reverse, a self-loop once: what --undirected adds."""
    out = []
    for edge in edges:
        out.append(edge)
        if edge[0] != edge[1]:
            out.append((edge[1], edge[0]) + edge[2:])
    return out


# --- every file reads as the graph of these edges, with this on standard error ----------

READ = [
    # '#' starts a comment only at the start of a line or after a blank.
    ("hash inside names", "g.txt",
     "a#b c\nc a#b   # a comment\n#x\n   # indented\nc\tx#\n", [],
     [("a#b", "c"), ("c", "a#b"), ("c", "x#")], ""),
    ("two URLs that differ after a '#'", "g.txt",
     "http://x.org/?a=1&#38;b=2 hub\nhttp://x.org/?a=1&#39;b=2 hub\nhub http://x.org/\n", [],
     [("http://x.org/?a=1&#38;b=2", "hub"), ("http://x.org/?a=1&#39;b=2", "hub"),
      ("hub", "http://x.org/")], ""),
    ("comment after a tab", "g.txt", "a\tb\t2\t# two\nb\ta\t1#\n", [],
     None, "g.txt:2: unreadable weight '1#': expected a number (sign, digits 0-9, '.', exponent)"),
    # Comma-separated files are CSV: quoted fields hold commas, '#', blanks
    # and doubled quotes; blanks around fields go.
    ("quoted CSV", "g.csv",
     '"a#b",c\n "x, y" , c\n"say ""hi""",c   # a comment\nc,"a#b"\nc, "#2"\n', [],
     [("a#b", "c"), ("x, y", "c"), ('say "hi"', "c"), ("c", "a#b"), ("c", "#2")], ""),
    ("quoted CSV header", "g.csv", '"source","target","weight"\n"a b",c,2\nc,"a b",1.5\n', [],
     [("a b", "c", 2.0), ("c", "a b", 1.5)],
     header_note("g.csv", 1, '"source","target","weight"')),
    # A tab in the first data line: blanks and commas are part of names.
    ("tab-separated names with blanks and commas", "g.tsv",
     "New York\tSt. Paul, MN\t2\nSt. Paul, MN\tNew York\t1\nSt. Paul, MN\tx y z\t1\n", [],
     [("New York", "St. Paul, MN", 2.0), ("St. Paul, MN", "New York", 1.0),
      ("St. Paul, MN", "x y z", 1.0)], ""),
    ("tab-separated with blanks around fields", "g.txt", "a \t  b\t 1\nb\t a \t2 \n", [],
     [("a", "b", 1.0), ("b", "a", 2.0)], ""),
    # nx.write_edgelist's dict column: the weight entry, 1.0 without one.
    ("dict column", "g.txt",
     "0 1 {'weight': 4}\n1 2 {}\n2 0 {'weight': 2.5, 'label': 'a #b, c'}  # note\n", [],
     [("0", "1", 4.0), ("1", "2", 1.0), ("2", "0", 2.5)], ""),
    ("dict column, tab-separated", "g.tsv", "a b\tc\t{'weight': 3}\nc\ta b\t{'w': 1}\n", [],
     [("a b", "c", 3.0), ("c", "a b", 1.0)], ""),
    ("dict column, comma-separated", "g.csv", "a,b,{'weight': 3, 'x': 1}\nb,a,{}\n", [],
     [("a", "b", 3.0), ("b", "a", 1.0)], ""),
    ("dict column with --weight-key", "g.txt",
     "a b {'w': 3, 'weight': 9}\nb a {'weight': 2}\nb c 7\n", ["--weight-key", "w"],
     [("a", "b", 3.0), ("b", "a", 1.0), ("b", "c", 7.0)], ""),
    ("dict column with int nodes", "g.txt", "1 2 {'weight': 2}\n2 1 {'weight': 3}\n",
     ["--int-nodes"], [(1, 2, 2.0), (2, 1, 3.0)], ""),
    # --undirected: both ways, a self-loop once; b a after a b repeats it.
    ("undirected", "g.txt", "a b 2\nb c 1\nc c 3\nc d 1\n", ["--undirected"],
     both_ways([("a", "b", 2.0), ("b", "c", 1.0), ("c", "c", 3.0), ("c", "d", 1.0)]), ""),
    ("undirected edge listed twice", "g.txt", "a b 1\nb c 1\nb a 5\nc c 2\nc c 3\n",
     ["--undirected"],
     both_ways([("a", "b", 1.0), ("b", "c", 1.0), ("b", "a", 5.0), ("c", "c", 2.0),
                ("c", "c", 3.0)]), repeats("g.txt", 2)),
    ("directed edges both ways are no repeat", "g.txt", "a b 1\nb a 5\n", [],
     [("a", "b", 1.0), ("b", "a", 5.0)], ""),
    ("undirected dict column", "g.txt", "a b {'weight': 2}\nb c {}\n", ["--undirected"],
     both_ways([("a", "b", 2.0), ("b", "c", 1.0)]), ""),
]


@pytest.mark.parametrize("name, content, args, edges, stderr", [case[1:] for case in READ],
                         ids=[case[0] for case in READ])
def test_reading(cli, name, content, args, edges, stderr):
    proc = cli("rank", cli.file(name, content), "--format", "json", "--top", "0", *args)
    if edges is None:
        assert (proc.returncode, proc.stdout) == (1, "")
        assert proc.stderr == "varkel: error: %s\n" % stderr
        return
    assert proc.stderr == stderr
    assert ranked(proc) == scores(edges)   # the same graph, bit for bit


@pytest.mark.parametrize("block_bytes", [1 << 20, 16, 1])
def test_blocks_read_names_with_hashes_and_quotes_alike(tmp_path, monkeypatch, block_bytes):
    # The block-at-once path must leave a '#' inside a name alone and hand
    # comments, quotes and dict columns to the line-by-line path.
    from varkel import cli as cli_module
    lines = ["n%d#x,n%d,%d" % (i, i * 7 % 40, i % 3 + 1) for i in range(200)]
    lines[50] = '"n50#x","n, 0",1 # q'
    lines[120] = "n120#x,n1,{'weight': 2}"
    lines[160] = "n160#x,n2,3 #"
    path = tmp_path / "g.csv"
    path.write_text("\n".join(lines) + "\n")
    monkeypatch.setattr(cli_module.sources, "BLOCK_BYTES", block_bytes)
    graph = DiGraph()
    args = cli_module.build_parser().parse_args(["rank", str(path)])
    reading = cli_module._read_graph(str(path), graph, args, None, None)
    assert reading.lines == 200
    assert graph.edges[50] == ("n50#x", "n, 0", 1.0)
    assert graph.edges[120] == ("n120#x", "n1", 2.0)
    assert graph.edges[160] == ("n160#x", "n2", 3.0)
    assert graph.edges[199] == ("n199#x", "n33", 2.0)


@pytest.mark.parametrize("block_bytes", [1 << 20, 16, 1])
def test_blocks_keep_blanks_inside_tab_separated_names(tmp_path, monkeypatch, block_bytes):
    # Blocks without blanks are split at white space, the others at tabs:
    # a blank, a no-break space or a form feed inside a name stays there.
    from varkel import cli as cli_module
    names = ["n%d" % i for i in range(100)]
    names[30], names[60], names[90] = "New York", "a\xa0b", "x\x0cy"
    lines = ["%s\t%s\t1" % (names[i], names[(i * 7 + 1) % 100]) for i in range(100)]
    path = tmp_path / "g.tsv"
    path.write_text("\n".join(lines) + "\n")
    monkeypatch.setattr(cli_module.sources, "BLOCK_BYTES", block_bytes)
    graph = DiGraph()
    args = cli_module.build_parser().parse_args(["rank", str(path)])
    cli_module._read_graph(str(path), graph, args, None, None)
    assert sorted(graph.edges) == sorted((names[i], names[(i * 7 + 1) % 100], 1.0)
                                         for i in range(100))
    # A line that lacks a field, whose blanks would make up for it.
    lines[70] = "New York\t1"
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(cli_module.InputError) as error:
        cli_module._read_graph(str(path), DiGraph(), args, None, None)
    assert str(error.value) == ("%s:71: expected 3 fields (source, target, weight) as on "
                                "line 1, found 2 fields: 'New York\\t1'" % path)


# --- errors ---------------------------------------------------------------------------

ERRORS = [
    ("decimal comma in a tab-separated file", "g.tsv", "a\tb\t1.5\nb\ta\t1,5\n", [],
     "g.tsv:2: unreadable weight '1,5': expected a number with a decimal point"),
    ("unclosed quote", "g.csv", 'a,b\nb,"c\n', [],
     "g.csv:2: a quoted field does not end on its line: 'b,\"c'"),
    ("dict literal with a call", "g.txt", "a b 1\nb c {'weight': __import__('os')}\n", [],
     "g.txt:2: unreadable edge data \"{'weight': __import__('os')}\": expected a Python "
     "dict literal such as {'weight': 2.5}"),
    ("set literal", "g.txt", "a b {1, 2}\n", [],
     "g.txt:1: unreadable edge data '{1, 2}': expected a Python dict literal such as "
     "{'weight': 2.5}"),
    ("dict weight that is a word", "g.txt", "a b {}\nb c {'weight': 'heavy'}\n", [],
     "g.txt:2: edge data \"{'weight': 'heavy'}\": its 'weight' entry \"'heavy'\" is not a "
     "finite number"),
    ("dict weight that overflows", "g.txt", "a b {'weight': 1e999}\n", [],
     "g.txt:1: edge data \"{'weight': 1e999}\": its 'weight' entry 'inf' is not a finite "
     "number"),
    ("GraphML in an edge list", "g.txt",
     "<?xml version='1.0' encoding='utf-8'?>\n<graphml>\n", [],
     "g.txt:1: this looks like GraphML, not an edge list: \"<?xml version='1.0' "
     "encoding='utf-8'?>\"; read it with --input-format graphml"),
    ("GML in an edge list", "g.txt", "graph [\n  directed 1\n]\n", [],
     "g.txt:1: this looks like GML, not an edge list: 'graph ['; read it with "
     "--input-format gml"),
    ("Pajek in an edge list", "g.txt", "*Vertices 2\n1 \"a\"\n", [],
     "g.txt:1: this looks like Pajek, not an edge list: '*Vertices 2'; read it with "
     "--input-format pajek"),
]


@pytest.mark.parametrize("name, content, args, message", [case[1:] for case in ERRORS],
                         ids=[case[0] for case in ERRORS])
def test_errors(cli, name, content, args, message):
    proc = cli("rank", cli.file(name, content), *args)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == "varkel: error: %s\n" % message


# --- header lines: a note when taken by their look, a warning when they look like one -----

HEADERS = [
    # first line, other lines, options, taken as a header, what stderr says
    ("from_id,to_id", "a,b\nb,c\n", [], True, "note"),
    ("Id1 Id2", "a b\nb c\n", [], True, "note"),
    ("source node\ttarget node", "a\tb\nb\tc\n", [], True, "note"),
    ("user friend", "a b\nb c\n", [], False, "warning"),
    ("u v", "a b\nb c\n", [], False, "warning"),
    ("citing,cited", "a,b\nb,c\n", [], False, "warning"),
    ("citing cited", "a b\nb c\n", ["--quiet"], False, "warning"),
    ("citing cited", "a b\nb c\n", ["--header"], True, ""),
    ("from_id to_id", "a b\nb c\n", ["--no-header"], False, ""),
    ("from_id to_id", "a b\nb c\n", ["--quiet"], True, ""),
    # Names that appear again are data; so is a lone line, or one with a number.
    ("alice bob", "bob carol\ncarol bob\n", [], False, ""),
    ("alice bob", "", [], False, ""),
    ("user friend 2", "a b 1\nb c 1\n", [], False, ""),
    ("user friend", "a b\nb c\n", ["--undirected"], False, "warning"),
]


@pytest.mark.parametrize("first, rest, args, is_header, says", HEADERS)
def test_header_lines(cli, first, rest, args, is_header, says):
    name = cli.file("g.csv" if "," in first else "g.txt", first + "\n" + rest)
    proc = cli("rank", name, "--format", "json", "--top", "0", *args)
    nodes = set(ranked(proc))
    names = set(first.split(",") if "," in first else
                first.split("\t") if "\t" in first else first.split()[:2])
    assert (not names & nodes) == is_header
    expected = {"note": header_note(name, 1, first), "warning": header_warning(name, first),
                "": ""}[says]
    assert proc.stderr == expected
    assert (proc.summary is None) == ("--quiet" in args)


def test_weight_file_header_note(cli):
    edges = cli.file("g.txt", "a b\nb c\nc a\n")
    pers = cli.file("p.csv", "node_id,weight\na,1\n")
    proc = cli("rank", edges, "--personalization", pers, "--format", "json", "--top", "0")
    assert ranked(proc) == scores([("a", "b"), ("b", "c"), ("c", "a")],
                                  personalization={"a": 1.0})
    assert proc.stderr == header_note("p.csv", 1, "node_id,weight")


# --- the two example graphs ------------------------------------------------------------


def test_les_miserables_undirected_top_three(cli):
    nx = pytest.importorskip("networkx")
    path = os.path.abspath(os.path.join(EXAMPLES, "lesmis.txt"))
    proc = cli("rank", path, "--undirected", "--format", "json", "--top", "0")
    got = ranked(proc)
    assert proc.stderr == header_note(path, 12, "source\ttarget\tweight")
    assert list(got)[:3] == ["Valjean", "Marius", "Myriel"]
    expected = networkx_pagerank(nx)(nx.les_miserables_graph(), tol=1e-12, max_iter=1000)
    assert got.keys() == expected.keys()
    assert sum(abs(got[node] - expected[node]) for node in got) < 1e-5
    # Read as directed, as before --undirected, the ranking is another one.
    directed = ranked(cli("rank", path, "--format", "json", "--top", "3"))
    assert list(directed) == ["MmeHucheloup", "Joly", "Grantaire"]


def test_polblogs_names_survive(cli):
    from support.builds import compiled_library
    collection = compiled_library("graph_tool.collection")
    from graph_tool import GraphView
    from graph_tool.centrality import pagerank
    graph = collection.data["polblogs"]
    label = graph.vp["label"]
    # An edge list holds no node without edges: rank graph-tool's graph
    # without them.  Its parallel links are the file's weights.
    linked = GraphView(graph, vfilt=graph.degree_property_map("total").a > 0)
    theirs = {label[v].strip(): score for v, score in
              zip(linked.vertices(), pagerank(linked, epsilon=1e-12).a[linked.get_vertices()])}
    path = os.path.abspath(os.path.join(EXAMPLES, "polblogs.txt"))
    proc = cli("rank", path, "--format", "json", "--top", "0")
    got = ranked(proc)
    assert proc.stderr == header_note(path, 39, "source\ttarget\tweight")
    assert len(got) == linked.num_vertices() == 1224
    assert set(got) == set(theirs)
    assert "charlineandjamie.com/dotnetweb01a/blogdisplay.aspx?logname=jamie&#38;logcatid=48" \
        in got
    assert sum(abs(got[name] - theirs[name]) for name in got) < 1e-5


# --- GraphML, GML and Pajek through NetworkX -------------------------------------------


@pytest.fixture
def in_process(cli, monkeypatch):
    """Runs the command line in this process, in the test's directory, as
    ``cli`` runs it in a subprocess.  NetworkX's GraphML reader imports
    NumPy, whose one-time allocations a sanitizer run would report at the
    exit of a subprocess; in this process they stay reachable."""
    from varkel import cli as cli_module

    def run(*args):
        out, err = io.StringIO(), io.StringIO()
        with monkeypatch.context() as patch:
            patch.chdir(cli.dir)
            patch.setattr(sys, "stdout", out)
            patch.setattr(sys, "stderr", err)
            status = cli_module.main(list(args))
        stderr, summary = split_summary(err.getvalue())
        return types.SimpleNamespace(returncode=status, stdout=out.getvalue(), stderr=stderr,
                                     summary=summary)
    return run


def nx_graphs(nx):
    directed = nx.DiGraph()
    directed.add_node("lonely")
    directed.add_weighted_edges_from([("a", "b", 2.0), ("b", "c", 1.0), ("c", "a", 3.0),
                                      ("a", "c", 0.5)])
    undirected = nx.Graph()
    undirected.add_weighted_edges_from([("a", "b", 2.0), ("b", "c", 1.0), ("c", "c", 4.0)])
    return {"directed": directed, "undirected": undirected}


FORMATS = [
    # file name, graph, writer, extra options
    ("g.graphml", "directed", "write_graphml", []),
    ("g.graphml.gz", "undirected", "write_graphml", []),
    ("g.gml", "directed", "write_gml", []),
    ("g.net", "directed", "write_pajek", []),
    ("g.pajek", "undirected", "write_pajek", []),
    ("graph.xml", "directed", "write_graphml", ["--input-format", "graphml"]),
]


@needs_networkx
@pytest.mark.parametrize("name, kind, writer, args", FORMATS)
def test_graph_formats(cli, in_process, name, kind, writer, args):
    import networkx as nx
    from varkel._networkx import edge_rows
    G = nx_graphs(nx)[kind]
    getattr(nx, writer)(G, str(cli.dir / name))
    proc = in_process("rank", name, "--format", "json", "--top", "0", *args)
    assert proc.stderr == ""
    got = ranked(proc)
    assert got == scores(list(edge_rows(G)), nodes=list(G))
    expected = networkx_pagerank(nx)(G, tol=1e-12)
    assert sum(abs(got[node] - expected[node]) for node in got) < 1e-5


@needs_networkx
def test_graph_format_weight_key_and_undirected(cli, in_process):
    import networkx as nx
    G = nx.Graph()
    G.add_edge("a", "b", value=3)
    G.add_edge("b", "c", value=1)
    nx.write_gml(G, str(cli.dir / "g.gml"))
    got = ranked(cli("rank", "g.gml", "--weight-key", "value", "--format", "json",
                     "--undirected"))
    assert got == scores([("a", "b", 3.0), ("b", "a", 3.0), ("b", "c", 1.0), ("c", "b", 1.0)])
    # A directed file with --undirected is refused: its two directions
    # would have to become one edge.
    nx.write_graphml(nx_graphs(nx)["directed"], str(cli.dir / "d.graphml"))
    proc = in_process("rank", "d.graphml", "--undirected")
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == ("varkel: error: d.graphml: --undirected, but the file holds a "
                           "directed graph; leave --undirected out to rank its edges as "
                           "they are\n")


@needs_networkx
@pytest.mark.parametrize("name, content, message", [
    ("g.graphml", "<graphml><graph>", "cannot read g.graphml as GraphML: ParseError: "
                                      "no element found: line 1, column 16"),
    ("g.gml", "graph [ node [ id 0 ] ]",
     "cannot read g.gml as GML: node #0 has no 'label' attribute"),
    ("g.graphml", gzip.compress(b"<graphml/>")[:-8],
     "cannot read g.graphml: Compressed file ended before the end-of-stream marker was "
     "reached"),
])
def test_graph_format_errors(cli, in_process, name, content, message):
    proc = in_process("rank", cli.file(name, content))
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == "varkel: error: %s\n" % message


@needs_networkx
def test_graph_format_weights_and_int_nodes(cli, in_process):
    import networkx as nx
    G = nx.DiGraph()
    G.add_edge("1", "2", weight=2.0)
    G.add_edge("2", "1", weight=1.0)
    nx.write_graphml(G, str(cli.dir / "g.graphml"))
    got = ranked(in_process("rank", "g.graphml", "--int-nodes", "--format", "json"))
    assert got == scores([(1, 2, 2.0), (2, 1, 1.0)])
    G.add_edge("x", "1", weight=1.0)
    nx.write_graphml(G, str(cli.dir / "x.graphml"))
    G["x"]["1"]["weight"] = "heavy"
    nx.write_graphml(G, str(cli.dir / "heavy.graphml"))
    G["x"]["1"]["weight"] = float("inf")
    nx.write_graphml(G, str(cli.dir / "inf.graphml"))
    for args, message in [
            (["x.graphml", "--int-nodes"],
             "x.graphml: expected an integer node name (--int-nodes), found 'x'"),
            (["heavy.graphml"], "heavy.graphml: edge 'x' -> '1': weight 'heavy' is not a number"),
            (["inf.graphml"], "inf.graphml: edge 'x' -> '1': weight inf is not a finite number")]:
        proc = in_process("rank", *args)
        assert (proc.returncode, proc.stdout) == (1, "")
        assert proc.stderr == "varkel: error: %s\n" % message


def test_graph_format_without_networkx(cli):
    # A networkx that cannot be imported, first on the path.
    fake = cli.dir / "fake"
    fake.mkdir()
    (fake / "networkx.py").write_text("raise ImportError(\"No module named 'networkx'\")\n")
    cli.file("g.graphml", "<graphml/>")
    path = os.pathsep.join([str(fake), cli.env()["PYTHONPATH"]])
    proc = cli("rank", "g.graphml", env={"PYTHONPATH": path})
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == ("varkel: error: cannot read g.graphml: reading GraphML needs "
                           "NetworkX, which is not installed; install it (pip install "
                           "networkx), or convert the graph to an edge list (source target "
                           "weight per line)\n")
    # The edge-list path needs nothing.
    proc = cli("rank", cli.file("g.txt", "a b\nb a\n"), env={"PYTHONPATH": path})
    assert proc.returncode == 0 and proc.stderr == ""


@needs_networkx
def test_nx_write_edgelist_output(cli):
    # What a NetworkX user writes with the defaults, read back as NetworkX
    # reads it.
    import networkx as nx
    G = nx.les_miserables_graph()
    nx.write_edgelist(G, str(cli.dir / "lesmis.edges"))
    got = ranked(cli("rank", "lesmis.edges", "--undirected", "--format", "json", "--top", "0"))
    expected = networkx_pagerank(nx)(nx.read_edgelist(str(cli.dir / "lesmis.edges")), tol=1e-12)
    assert got.keys() == expected.keys()
    assert sum(abs(got[node] - expected[node]) for node in got) < 1e-5
    assert list(got)[:3] == ["Valjean", "Marius", "Myriel"]


@pytest.mark.parametrize("line, message", [
    # Every '#' after a blank but inside a quote, and every '{' at the start
    # of a field: the line is looked at once, not once per mark.
    ('"x #",' * 150000 + "y", "g.txt:1: expected 2 fields (source, target) or 3 (source, "
                               "target, weight), found 150001 fields"),
    ('a,"' + " #" * 400000 + '"', "g.txt:1: unreadable CSV line (field larger than field "
                                  "limit (131072))"),
    ("a b" + " {" * 400000 + " }", "g.txt:1: unreadable edge data"),
], ids=["quoted hashes", "a long quoted field", "braces"])
def test_hostile_lines_are_read_in_one_pass(cli, line, message):
    proc = cli("rank", cli.file("g.txt", line + "\n"))
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr.startswith("varkel: error: %s" % message), proc.stderr[:200]
