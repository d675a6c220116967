"""varkel.read_edgelist: the ranker's reader as a function, with its
options and its errors as ValueError (the ranker's message, naming the
line), checked against NetworkX's reader of the same file."""

import gzip
import pathlib

import pytest

import varkel
from varkel import read_edgelist
from varkel.cli import build_parser, reading, sources
from varkel.di_graph import DiGraph


def write(tmp_path, content, name="g.txt"):
    path = tmp_path / name
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    return path


def cli_edges(path, *options):
    graph = DiGraph()
    reading._read_graph(str(path), graph, build_parser().parse_args(["rank", str(path), *options]),
                        None, None)
    return graph.edges


# (content, keywords, the same reading as command-line options)
SAME_AS_CLI = [
    ("a b 1\nb c 2.5\nc a 3\n", {}, []),
    ("1 2\n2 3\n3 1\n", {"int_nodes": True}, ["--int-nodes"]),
    ("a b 1\nb c 2\n", {"undirected": True}, ["--undirected"]),
    ("a;b;1\nb;c;2\n", {"sep": ";"}, ["--sep", ";"]),
    ("Source,Target,Type,Id,Weight\na,b,D,0,2.5\nb,c,D,1,1\n", {"weight_col": "Weight"},
     ["--weight-col", "Weight"]),
    ("x a b 3\ny b c 4\n", {"source_col": 2, "target_col": 3, "weight_col": 4},
     ["--source-col", "2", "--target-col", "3", "--weight-col", "4"]),
    ("a b 1\na b 2\n", {"duplicates": "sum"}, ["--duplicates", "sum"]),
    ("a b {'w': 2}\nb c {'w': 3}\n", {"weight_key": "w"}, ["--weight-key", "w"]),
]


@pytest.mark.parametrize("content, keywords, options", SAME_AS_CLI)
def test_reads_as_the_command_line_does(tmp_path, content, keywords, options):
    path = write(tmp_path, content)
    graph = read_edgelist(path, **keywords)
    assert isinstance(graph, DiGraph)
    assert graph.edges == cli_edges(path, *options)


@pytest.mark.parametrize("content, keywords, message", [
    ("a b 1\nb c x\n", {}, "g.txt:2: unreadable weight 'x': expected a number (sign, digits "
                           "0-9, '.', exponent)"),
    ("a b 1\na b 2\n", {"duplicates": "error"},
     "g.txt:2: edge 'a' -> 'b' repeats line 1 (--duplicates error)"),
    ("a\t\tb\n", {}, "g.txt:1: field 2 is empty: 'a\\t\\tb'"),
    ("", {}, "g.txt holds no edges"),
    ("# only a comment\n", {}, "g.txt holds no edges"),
    ("a b\n", {"duplicates": "first"}, "--duplicates 'first': expected one of last, sum, error"),
    ("a b\n", {"encoding": "nope"}, "unknown encoding 'nope' (--encoding)"),
    ("a b\n", {"source_col": 0}, "source_col must be 1 or more (columns are numbered from 1), "
                                 "not 0"),
    ("a b\n", {"comments": ""}, "comments must be a non-empty str or None, not ''"),
])
def test_errors_are_value_errors_with_the_line(tmp_path, monkeypatch, content, keywords,
                                               message):
    monkeypatch.chdir(tmp_path)
    write(tmp_path, content)
    with pytest.raises(ValueError) as caught:
        read_edgelist("g.txt", **keywords)
    assert str(caught.value) == message


def test_column_of_another_type(tmp_path):
    with pytest.raises(TypeError, match="weight_col must be a column number or name"):
        read_edgelist(write(tmp_path, "a b\n"), weight_col=2.0)


@pytest.mark.parametrize("comments, content, edges", [
    ("#", "# x\na b\n", [("a", "b")]),
    ("%", "% c\n# x\na b\n", [("#", "x"), ("a", "b")]),
    ("%", "a b\nc d % note\ne f\n", [("a", "b"), ("c", "d"), ("e", "f")]),
    (None, "% c\n# x\na b\n", [("%", "c"), ("#", "x"), ("a", "b")]),
])
def test_comment_sign(tmp_path, monkeypatch, comments, content, edges):
    # Small blocks: every line after the first goes to the native reader,
    # which must leave the blocks with another comment sign to Python.
    monkeypatch.setattr(sources, "BLOCK_BYTES", 4)
    graph = read_edgelist(write(tmp_path, content), comments=comments)
    assert graph.edges == [edge + (1.0,) for edge in edges]


def test_gzip_and_path_objects(tmp_path):
    path = tmp_path / "g.txt.gz"
    path.write_bytes(gzip.compress(b"a b 2\nb a 1\n"))
    assert read_edgelist(pathlib.Path(path)).edges == [("a", "b", 2.0), ("b", "a", 1.0)]


def test_agrees_with_networkx(tmp_path):
    nx = pytest.importorskip("networkx")
    G = nx.gnm_random_graph(300, 2000, seed=3, directed=True)
    for u, v in G.edges:
        G[u][v]["weight"] = (u * 7 + v) % 11 / 4 + 0.25
    path = tmp_path / "g.txt"
    nx.write_weighted_edgelist(G, str(path))
    ours = read_edgelist(path, int_nodes=True)
    theirs = nx.read_weighted_edgelist(str(path), nodetype=int, create_using=nx.DiGraph)
    assert sorted(ours.edges) == sorted((u, v, w) for u, v, w in theirs.edges(data="weight"))


def test_exported_from_the_package():
    assert varkel.read_edgelist is read_edgelist and "read_edgelist" in varkel.__all__
