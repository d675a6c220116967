"""``python -m varkel rank``: reading, options, output, errors, warnings."""

import csv
import gzip
import io
import json
import math
import os
import re
import subprocess
import sys

import pytest

from varkel.di_graph import DiGraph
from varkel.cli import DEFAULT_L1_BOUND
from varkel.pagerank import run_pagerank

# A small graph with weights, a dangling node (d) and a node that only
# points out (e).
EDGES = [("a", "b", 1.0), ("a", "c", 3.0), ("b", "c", 1.0), ("c", "a", 2.0),
         ("c", "d", 0.5), ("e", "a", 1.0)]
EDGES_TEXT = "".join("%s %s %s\n" % edge for edge in EDGES)


def expected_scores(edges=EDGES, **kwargs):
    """run_pagerank's scores with the command line's default tolerance."""
    graph = DiGraph()
    graph.add_edges_from(edges)
    kwargs.setdefault("tol", DEFAULT_L1_BOUND / graph.number_of_nodes())
    return run_pagerank(graph, **kwargs)


def parse_csv(text):
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[0] == ["rank", "node", "score"]
    assert [int(row[0]) for row in rows[1:]] == list(range(1, len(rows)))
    return [(row[1], float(row[2])) for row in rows[1:]]


def assert_ranked(pairs):
    """Falling score, ties by name."""
    assert pairs == sorted(pairs, key=lambda pair: (-pair[1], pair[0]))


# --- the options reach run_pagerank ----------------------------------------------

WEIGHT_FILES = {
    "p.txt": "a 1\nd 3\n",
    "dw.txt": "b 2\ne 2\n",
    "init.txt": "e 1\n",
}


@pytest.mark.parametrize("args, kwargs", [
    ([], {}),
    (["--alpha", "0.5"], {"alpha": 0.5}),
    (["--alpha", "1"], {"alpha": 1.0}),
    (["--max-iter", "3", "--tol", "0"], {"max_iter": 3, "tol": 0.0}),
    (["--max-iter", "0", "--init", "init.txt"], {"max_iter": 0, "init_score": {"e": 1.0}}),
    (["--tol", "1e-12"], {"tol": 1e-12}),
    (["--personalization", "p.txt"], {"personalization": {"a": 1.0, "d": 3.0}}),
    (["--personalization", "p.txt", "--dangling", "dw.txt", "--init", "init.txt",
      "--max-iter", "7"],
     {"personalization": {"a": 1.0, "d": 3.0}, "dangling_weight": {"b": 2.0, "e": 2.0},
      "init_score": {"e": 1.0}, "max_iter": 7}),
], ids=["defaults", "alpha", "alpha-1", "iterations", "init-only", "tight-tol",
        "personalization", "all-dicts"])
def test_scores_equal_run_pagerank(cli, args, kwargs):
    for name, content in WEIGHT_FILES.items():
        cli.file(name, content)
    edges = cli.file("g.txt", EDGES_TEXT)
    proc = cli("rank", edges, "--format", "csv", "--top", "0", *args)
    assert proc.returncode == 0, proc.stderr
    # Seven iterations are too few, and the run says so; a run without a
    # tolerance (or without iterations) asked for no convergence.
    warning = "varkel: warning: the ranking has not converged"
    assert proc.stderr.startswith(warning) == (kwargs.get("max_iter") == 7), proc.stderr
    assert proc.stderr.count("\n") == proc.stderr.startswith(warning)
    pairs = parse_csv(proc.stdout)
    assert dict(pairs) == expected_scores(**kwargs)  # bit for bit through repr
    assert_ranked(pairs)


def test_alpha_and_max_iter_default_to_the_engines_own(cli):
    # The engine's defaults, which are run_pagerank's, are the command
    # line's, in the parsed arguments and in the help.
    code = "\n".join([
        "import inspect, warnings",
        "warnings.simplefilter('ignore')",
        "from varkel import PageRank",
        "from varkel.pagerank import run_pagerank",
        "run = inspect.signature(PageRank.run).parameters",
        "assert run_pagerank.__defaults__[3:] == tuple(run[p].default for p in "
        "('alpha', 'max_iter', 'tol')), run_pagerank.__defaults__",
        "from varkel.cli import build_parser",
        "args = build_parser().parse_args(['rank', 'g.txt'])",
        "print(repr(args.alpha), repr(args.max_iter), repr(args.threads))",
        "build_parser().parse_args(['rank', '--help'])",
    ])
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, env={**cli.env(), "COLUMNS": "200"}, cwd=cli.dir)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[0] == "0.85 100 None"
    assert "damping factor (default: 0.85)" in proc.stdout
    assert "iteration limit (default: 100)" in proc.stdout


@pytest.mark.parametrize("argv, loads", [
    (["--help"], False),
    (["--version"], False),
    (["rank", "--help"], False),     # the help shows the engine's defaults
], ids=["help", "version", "rank-help"])
def test_help_never_loads_varkel_pagerank(cli, argv, loads):
    # The engine ranks; varkel.pagerank, which would switch the GIL on in
    # the free-threaded interpreter, is not loaded at all.
    code = ("import sys\nfrom varkel.cli import main\ntry:\n    main(%r)\n"
            "except SystemExit:\n    pass\nprint('varkel.pagerank' in sys.modules)" % argv)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, env=cli.env(), cwd=cli.dir)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == str(loads)


def test_int_nodes_are_ints_and_sort_numerically(cli):
    # A 4-cycle: all scores tie, so the order is by name: 2 < 10 as ints,
    # whereas "10" < "2" as strings.
    edges = cli.file("g.txt", "2 10\n10 3\n3 100\n100 2\n")
    as_ints = cli("rank", edges, "--int-nodes", "--format", "json")
    assert as_ints.returncode == 0, as_ints.stderr
    records = json.loads(as_ints.stdout)
    assert [r["node"] for r in records] == [2, 3, 10, 100]
    assert [r["rank"] for r in records] == [1, 2, 3, 4]
    assert {r["score"] for r in records} == {0.25}
    as_strings = cli("rank", edges, "--format", "json")
    assert [r["node"] for r in json.loads(as_strings.stdout)] == ["10", "100", "2", "3"]


def test_weight_files_with_int_nodes(cli):
    edges = cli.file("g.txt", "1 2\n2 3\n3 1\n3 4\n")
    pers = cli.file("p.txt", "# node weight\n4 1\n1 1\n")
    proc = cli("rank", edges, "--int-nodes", "--personalization", pers, "--format", "json",
               "--top", "0")
    assert proc.returncode == 0, proc.stderr
    got = {r["node"]: r["score"] for r in json.loads(proc.stdout)}
    assert got == expected_scores([(1, 2), (2, 3), (3, 1), (3, 4)],
                                  personalization={4: 1.0, 1: 1.0})


# --- output formats ---------------------------------------------------------------


def test_table_is_aligned_with_a_header(cli):
    edges = cli.file("g.txt", "apple b\nb c\nc apple\n")
    proc = cli("rank", edges)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        "rank  node      score\n"
        "   1  apple  0.333333\n"
        "   2  b      0.333333\n"
        "   3  c      0.333333\n")


def test_table_widths_follow_the_longest_entry(cli):
    names = ["n%d" % i for i in range(12)] + ["a-much-longer-name"]
    text = "".join("%s %s\n" % (u, v) for u, v in zip(names, names[1:] + names[:1]))
    proc = cli("rank", cli.file("g.txt", text), "--top", "0")
    lines = proc.stdout.splitlines()
    assert len(lines) == 14
    assert lines[0].split() == ["rank", "node", "score"]
    # Every line is as long as the header, and columns start at the same place.
    assert {len(line) for line in lines} == {len(lines[0])}
    assert {line.index(line.split()[1], 3) for line in lines} == {6}
    assert lines[-1].startswith("  13  ")


@pytest.mark.parametrize("top, count", [("0", 5), ("2", 2), ("5", 5), ("50", 5)])
def test_top(cli, top, count):
    proc = cli("rank", cli.file("g.txt", EDGES_TEXT), "--top", top, "--format", "csv")
    pairs = parse_csv(proc.stdout)
    full = sorted(expected_scores().items(), key=lambda pair: (-pair[1], pair[0]))
    assert pairs == full[:count]


def test_default_top_is_ten(cli):
    text = "".join("hub n%02d\nn%02d hub\n" % (i, i) for i in range(30))
    proc = cli("rank", cli.file("g.txt", text))
    lines = proc.stdout.splitlines()
    assert len(lines) == 11
    assert lines[1].split()[1] == "hub"
    assert [line.split()[1] for line in lines[2:]] == ["n%02d" % i for i in range(9)]


def test_json_and_csv_carry_full_precision(cli):
    edges = cli.file("g.txt", EDGES_TEXT)
    as_json = json.loads(cli("rank", edges, "--format", "json", "--top", "0").stdout)
    as_csv = parse_csv(cli("rank", edges, "--format", "csv", "--top", "0").stdout)
    assert [(r["node"], r["score"]) for r in as_json] == as_csv
    assert dict(as_csv) == expected_scores()


def test_output_file(cli):
    edges = cli.file("g.txt", EDGES_TEXT)
    proc = cli("rank", edges, "--format", "csv", "-o", "out.csv")
    assert proc.returncode == 0 and proc.stdout == "" and proc.stderr == ""
    assert dict(parse_csv((cli.dir / "out.csv").read_text())) == expected_scores()


@pytest.mark.parametrize("content", ["", "# nothing here\n\n", " \t\n\r\n", "source target\n",
                                     b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\x03\x00\x00\x00"
                                     b"\x00\x00\x00\x00\x00\x00"],
                         ids=["empty", "comments", "blank lines", "header only", "empty gzip"])
@pytest.mark.parametrize("fmt", ["table", "csv", "json"])
def test_no_edges_is_an_error(cli, fmt, content):
    proc = cli("rank", cli.file("g.txt", content), "--format", fmt)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == "varkel: error: g.txt holds no edges\n"


# --- input syntax: every spelling gives the same graph ------------------------------

SAME_GRAPH = [
    ("spaces", "g.txt", EDGES_TEXT, []),
    ("tabs", "g.txt", EDGES_TEXT.replace(" ", "\t"), []),
    ("mixed blanks", "g.txt", EDGES_TEXT.replace(" ", " \t  "), []),
    ("commas", "g.csv", EDGES_TEXT.replace(" ", ","), []),
    ("commas with blanks", "g.csv", EDGES_TEXT.replace(" ", " , "), []),
    ("comments and blank lines", "g.txt",
     "# a comment\n\n" + EDGES_TEXT.replace("\n", "  # trailing\n\n", 2) + "   \n#end", []),
    ("header", "g.txt", "source target weight\n" + EDGES_TEXT, []),
    ("csv header", "g.csv", "from,to,value\n" + EDGES_TEXT.replace(" ", ","), []),
    ("header after comments", "g.txt", "# x\n\nsrc dst w\n" + EDGES_TEXT, []),
    ("forced header", "g.txt", "x y 1\n" + EDGES_TEXT, ["--header"]),
    ("CRLF", "g.txt", EDGES_TEXT.replace("\n", "\r\n"), []),
    ("byte order mark", "g.txt", "\ufeff" + EDGES_TEXT, []),
    ("no final newline", "g.txt", EDGES_TEXT.rstrip("\n"), []),
    ("gzip", "g.txt.gz", gzip.compress(EDGES_TEXT.encode()), []),
]


def header_note(name, lineno, line):
    """The note that a first line was taken as a header by its look."""
    return ("varkel: note: %s:%d: %r read as a header line (column names), not as data; "
            "use --no-header to read it as data\n" % (name, lineno, line))


# The header line that each case's note names (its number and text).
HEADER_NOTES = {"header": (1, "source target weight"), "csv header": (1, "from,to,value"),
                "header after comments": (3, "src dst w")}


@pytest.mark.parametrize("case, name, content, args",
                         [(case[0],) + case[1:] for case in SAME_GRAPH],
                         ids=[case[0] for case in SAME_GRAPH])
def test_input_syntax(cli, case, name, content, args):
    proc = cli("rank", cli.file(name, content), "--format", "csv", "--top", "0", *args)
    assert proc.returncode == 0, proc.stderr
    note = HEADER_NOTES.get(case)
    assert proc.stderr == (header_note(name, *note) if note else "")
    # --quiet drops the note with the closing line.
    if note:
        quiet = cli("rank", name, "--format", "csv", "--top", "0", "--quiet", *args)
        assert (quiet.stderr, quiet.summary, quiet.stdout) == ("", None, proc.stdout)
    assert dict(parse_csv(proc.stdout)) == expected_scores()


@pytest.mark.parametrize("content", [EDGES_TEXT.encode(), gzip.compress(EDGES_TEXT.encode())],
                         ids=["plain", "gzip"])
def test_standard_input(cli, content):
    proc = cli("rank", "-", "--format", "csv", "--top", "0", input=content)
    assert proc.returncode == 0, proc.stderr
    assert dict(parse_csv(proc.stdout)) == expected_scores()


def test_weights_from_standard_input(cli):
    edges = cli.file("g.txt", EDGES_TEXT)
    proc = cli("rank", edges, "--personalization", "-", "--format", "csv", "--top", "0",
               input="node,weight\na,1\nd,3\n")
    assert proc.returncode == 0, proc.stderr
    assert dict(parse_csv(proc.stdout)) == expected_scores(
        personalization={"a": 1.0, "d": 3.0})


def test_two_columns_mean_weight_one(cli):
    text = "".join("%s %s\n" % edge[:2] for edge in EDGES)
    proc = cli("rank", cli.file("g.txt", text), "--format", "csv", "--top", "0")
    assert dict(parse_csv(proc.stdout)) == expected_scores([edge[:2] for edge in EDGES])


@pytest.mark.parametrize("first_line, is_edge", [
    ("alice bob", True),          # two ordinary words are an edge
    ("source target", False),     # usual column names are a header
    ("Source Target", False),
    ("alice bob 2", True),
    ("alice bob weight", False),  # a word where the weight goes
])
def test_header_detection(cli, first_line, is_edge):
    edges = cli.file("g.txt", first_line + "\nbob carol\ncarol bob\n"
                     if len(first_line.split()) == 2 else
                     first_line + "\nbob carol 1\ncarol bob 1\n")
    proc = cli("rank", edges, "--format", "json", "--top", "0")
    assert proc.returncode == 0, proc.stderr
    nodes = {r["node"] for r in json.loads(proc.stdout)}
    assert ("alice" in nodes) == is_edge
    assert not {"source", "Source", "target", "weight"} & nodes


def test_no_header_keeps_the_first_line(cli):
    edges = cli.file("g.txt", "source target\ntarget source\n")
    proc = cli("rank", edges, "--no-header", "--format", "json")
    assert {r["node"] for r in json.loads(proc.stdout)} == {"source", "target"}


def test_comma_file_keeps_blanks_inside_names(cli):
    edges = cli.file("g.csv", "New York, Boston ,2\nBoston,New York,1\n")
    proc = cli("rank", edges, "--format", "json")
    assert {r["node"] for r in json.loads(proc.stdout)} == {"New York", "Boston"}


# --- errors: one line on stderr, status 1, nothing on stdout --------------------------

MALFORMED = [
    ("one field", "a b 1\nlonely\n",
     "g.txt:2: expected 3 fields (source, target, weight) as on line 1, found 1 field: 'lonely'"),
    ("column count changes", "a b\nb c 2\n",
     "g.txt:2: expected 2 fields (source, target) as on line 1, found 3 fields: 'b c 2'"),
    ("four fields", "# c\na b 1 2\n",
     "g.txt:2: expected 2 fields (source, target) or 3 (source, target, weight), "
     "found 4 fields: 'a b 1 2'; choose the columns with --source-col, --target-col and "
     "--weight-col"),
    ("unreadable weight", "a b 1\nb c 1.5.2\n",
     "g.txt:2: unreadable weight '1.5.2': expected a number (sign, digits 0-9, '.', exponent)"),
    ("NaN weight", "a b nan\n", "g.txt:1: weight 'nan' is not a finite number"),
    ("infinite weight", "a b 1\nb a -inf\n", "g.txt:2: weight '-inf' is not a finite number"),
    ("empty name", "a,b,1\n,c,1\n", "g.txt:2: field 1 is empty: ',c,1'"),
    ("not UTF-8", b"a b 1\nb \xe9 1\n", "g.txt:2: not UTF-8 text (byte 0xe9 at column 3)"),
    ("long line is cut", "a b 1\n" + "x" * 100 + "\n",
     "g.txt:2: expected 3 fields (source, target, weight) as on line 1, found 1 field: '"
     + "x" * 57 + "...'"),
]


@pytest.mark.parametrize("content, message", [case[1:] for case in MALFORMED],
                         ids=[case[0] for case in MALFORMED])
def test_malformed_edge_file(cli, content, message):
    proc = cli("rank", cli.file("g.txt", content))
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == "varkel: error: %s\n" % message


INT_NAME = ("expected an integer node name (--int-nodes: an optional sign and the digits 0-9), "
            "found ")


@pytest.mark.parametrize("content, message", [
    ("1 2\n2 x\n", "g.txt:2: " + INT_NAME + "'x'"),
    ("1 2\n2.0 1\n", "g.txt:2: " + INT_NAME + "'2.0'"),
])
def test_int_nodes_reject_other_names(cli, content, message):
    proc = cli("rank", cli.file("g.txt", content), "--int-nodes")
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == "varkel: error: %s\n" % message


@pytest.mark.parametrize("option, content, message", [
    ("--personalization", "a 1\nb\n",
     "p.txt:2: expected 2 fields (node, weight) as on line 1, found 1 field: 'b'"),
    ("--dangling", "a 1\nb one\n",
     "p.txt:2: unreadable weight 'one': expected a number (sign, digits 0-9, '.', exponent)"),
    ("--init", "a 1\nb 2\na 3\n", "p.txt:3: node 'a' is listed twice (first on line 1)"),
    ("--personalization", "a 1\nb -1\n",
     "--personalization p.txt: the weights add up to 0, so they cannot be normalised"),
    ("--init", "# nothing\n",
     "--init p.txt: the weights add up to 0, so they cannot be normalised"),
    ("--dangling", "a 1e308\nb 1e308\n",
     "--dangling p.txt: the weights add up to more than the largest double"),
])
def test_malformed_weight_file(cli, option, content, message):
    edges = cli.file("g.txt", EDGES_TEXT)
    proc = cli("rank", edges, option, cli.file("p.txt", content))
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == "varkel: error: %s\n" % message


@pytest.mark.parametrize("fmt", ["table", "csv", "json"])
def test_negative_out_weight_total(cli, fmt):
    # c's out-edges add up to -1: the ranker refuses before run_pagerank
    # is called, nothing reaches stdout, and the message names the node.
    edges = cli.file("g.txt", "a b 1\nb c 1\nc a 1\nc b -2\n")
    proc = cli("rank", edges, "--format", fmt)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == (
        "varkel: error: g.txt: the out-edge weights of node 'c' add up to a negative "
        "total; every node's out-edge weights must add up to 0 or more\n")


def test_negative_weights_with_a_positive_total_are_accepted(cli):
    edges = [("a", "b", 3.0), ("a", "c", -1.0), ("b", "a", 1.0), ("c", "a", 1.0)]
    text = "".join("%s %s %s\n" % edge for edge in edges)
    proc = cli("rank", cli.file("g.txt", text), "--format", "csv", "--top", "0")
    assert proc.returncode == 0, proc.stderr
    assert dict(parse_csv(proc.stdout)) == expected_scores(edges)


@pytest.mark.parametrize("args, message", [
    (["rank", "missing.txt"], "cannot open missing.txt: No such file or directory"),
    (["rank", "."], "cannot open .: Is a directory"),
    (["rank", "g.txt", "--personalization", "missing.txt"],
     "cannot open missing.txt: No such file or directory"),
    (["rank", "-", "--init", "-"],
     "only one input can be read from standard input ('-'), not EDGES and --init"),
    (["rank", "g.txt", "-o", "no/such/dir/out.txt"],
     "cannot write no/such/dir/out.txt: No such file or directory"),
    (["rank", "bad.gz"], "cannot read bad.gz: Not a gzipped file (b'a ')"),
    (["rank", "cut.gz"],
     "cannot read cut.gz: Compressed file ended before the end-of-stream marker was reached"),
])
def test_file_errors(cli, args, message):
    cli.file("g.txt", EDGES_TEXT)
    cli.file("bad.gz", "a b 1\n")
    cli.file("cut.gz", gzip.compress(EDGES_TEXT.encode() * 50)[:-12])
    proc = cli(*args)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == "varkel: error: %s\n" % message


@pytest.mark.parametrize("args, message", [
    (["--alpha", "1.5"], "argument --alpha: expected 0 <= alpha <= 1, got '1.5'"),
    (["--alpha", "nan"], "argument --alpha: expected 0 <= alpha <= 1, got 'nan'"),
    (["--alpha", "high"], "argument --alpha: expected a number, got 'high'"),
    (["--tol", "-1e-6"], "argument --tol: expected tol >= 0, got '-1e-6'"),
    (["--max-iter", "-1"], "argument --max-iter: expected 0 <= max-iter < 2**31, got '-1'"),
    (["--max-iter", str(2**31)],
     "argument --max-iter: expected 0 <= max-iter < 2**31, got '2147483648'"),
    (["--max-iter", "2.5"], "argument --max-iter: expected an integer, got '2.5'"),
    (["--top", "-1"], "argument --top: expected K >= 0, got '-1'"),
    (["--format", "xml"], "argument --format: invalid choice: 'xml'"),
])
def test_usage_errors(cli, args, message):
    proc = cli("rank", cli.file("g.txt", EDGES_TEXT), *args)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr.startswith("usage: ")
    assert message in proc.stderr.splitlines()[-1]


def test_no_command(cli):
    proc = cli()
    assert proc.returncode == 2
    assert "required: COMMAND" in proc.stderr


def test_version(cli):
    import varkel
    proc = cli("--version")
    assert (proc.returncode, proc.stdout) == (0, "varkel %s\n" % varkel.__version__)


def test_large_max_iter_is_accepted(cli):
    proc = cli("rank", cli.file("g.txt", EDGES_TEXT), "--max-iter", str(2**31 - 1),
               "--format", "csv", "--top", "0")
    assert proc.returncode == 0, proc.stderr
    assert dict(parse_csv(proc.stdout)) == expected_scores(max_iter=2**31 - 1)


# --- warnings -------------------------------------------------------------------------


def cycle(n):
    return "".join("n%d n%d\n" % (i, (i + 1) % n) for i in range(n))


@pytest.mark.parametrize("n, tol, warned", [
    (2, "1", True),         # 2 x 1 = 2: the boundary warns
    (3, "0.5", False),      # 1.5
    (4, "0.5", True),
    (200, "0.01", True),
    (200, "0.00999", False),
    (297, "1e-6", False),
])
def test_tolerance_warning(cli, n, tol, warned):
    proc = cli("rank", cli.file("g.txt", cycle(n)), "--tol", tol, "--format", "csv")
    assert proc.returncode == 0
    warnings = [line for line in proc.stderr.splitlines() if "nodes x tol" in line]
    assert len(warnings) == warned
    assert proc.stderr == "".join(line + "\n" for line in warnings)
    if warned:
        assert warnings[0].startswith("varkel: warning: %d nodes x tol" % n)
        suggested = float(warnings[0].rsplit("--tol ", 1)[1].split()[0])
        assert n * suggested <= 1e-4


def test_tolerance_warning_names_a_tolerance_that_works(cli):
    # With the suggested tolerance the warning goes, and the ranking on a
    # star (which needs a few iterations) then differs from the one-step one.
    text = "".join("hub n%d\nn%d hub\nn%d n%d\n" % (i, i, i, (i + 1) % 50) for i in range(50))
    edges = cli.file("g.txt", text)
    loose = cli("rank", edges, "--tol", "0.5", "--format", "csv", "--top", "0")
    suggested = loose.stderr.rsplit("--tol ", 1)[1].split()[0]
    tight = cli("rank", edges, "--tol", suggested, "--format", "csv", "--top", "0")
    assert tight.stderr == ""
    assert dict(parse_csv(loose.stdout)) == expected_scores(
        [tuple(line.split()) for line in text.splitlines()], tol=0.5)
    assert dict(parse_csv(tight.stdout)) != dict(parse_csv(loose.stdout))


def test_repeated_edges_warn_and_keep_the_last_weight(cli):
    text = "a b 5\nb a 1\na c 1\na b 1\nb a 1\n"
    proc = cli("rank", cli.file("g.txt", text), "--format", "csv", "--top", "0")
    assert proc.returncode == 0
    assert proc.stderr == ("varkel: warning: g.txt: 2 edge lines repeat an earlier source "
                           "and target; the weight listed last is the one used (--duplicates "
                           "sum adds them up, --duplicates error refuses them)\n")
    assert dict(parse_csv(proc.stdout)) == expected_scores(
        [("a", "b", 1.0), ("b", "a", 1.0), ("a", "c", 1.0)])


def test_weights_of_unknown_nodes_warn(cli):
    edges = cli.file("g.txt", EDGES_TEXT)
    pers = cli.file("p.txt", "a 1\nzz 1\nyy 2\nxx 1\nww 1\n")
    proc = cli("rank", edges, "--personalization", pers, "--format", "csv", "--top", "0")
    assert proc.returncode == 0
    assert proc.stderr == (
        "varkel: warning: --personalization p.txt: 4 of its nodes are not in the graph "
        "('zz', 'yy', 'xx', ...); their weights still count in the sum that normalises "
        "the others\n")
    assert dict(parse_csv(proc.stdout)) == expected_scores(
        personalization={"a": 1, "zz": 1, "yy": 2, "xx": 1, "ww": 1})


def test_zero_weight_out_edges_make_a_dangling_node(cli):
    # b's only out-edge weighs 0: b counts as dangling and the edge carries
    # nothing, so no score becomes NaN and nothing is warned about.
    edges = [("a", "b", 1.0), ("b", "c", 0.0), ("c", "a", 1.0), ("c", "d", 1.0)]
    text = "".join("%s %s %s\n" % edge for edge in edges)
    proc = cli("rank", cli.file("g.txt", text), "--format", "csv", "--top", "0")
    assert (proc.returncode, proc.stderr) == (0, "")
    got = dict(parse_csv(proc.stdout))
    assert got == expected_scores(edges)
    assert all(math.isfinite(score) for score in got.values())
    # Exactly as if the edge were not there: b has no out-edges at all.
    assert got == expected_scores([edge for edge in edges if edge[2]])


def test_nan_scores_sort_last(cli):
    # Scores with NaN rank after the finite ones, and ties still go by name.
    from varkel.cli import _ranking
    rows = _ranking({"b": math.nan, "a": 0.5, "c": 0.5, "d": math.nan, "e": 0.7}, 0)
    assert [name for name, _ in rows] == ["e", "a", "c", "b", "d"]
    assert [name for name, _ in _ranking({"b": math.nan, "a": 0.5, "c": 0.6}, 2)] == ["c", "a"]


# --- terminal behaviour -----------------------------------------------------------------


def test_progress_only_on_a_terminal(monkeypatch, tmp_path):
    # Reading must take longer than the delay before the line shows; the
    # delay is set to 0 here instead of reading a file for a second, and
    # small blocks give several updates.
    from varkel import cli as cli_module

    class FakeTerminal(io.StringIO):
        def __init__(self, tty):
            super().__init__()
            self.tty = tty

        def isatty(self):
            return self.tty

    path = tmp_path / "g.txt"
    path.write_text("".join("n%d n%d\n" % (i, i + 1) for i in range(5000)))
    outputs = {}
    for tty in (True, False):
        err, out = FakeTerminal(tty), io.StringIO()
        with monkeypatch.context() as patch:
            patch.setattr(cli_module.output, "PROGRESS_DELAY", 0.0)
            patch.setattr(cli_module.output, "PROGRESS_INTERVAL", 0.0)
            patch.setattr(cli_module.sources, "BLOCK_BYTES", 4096)
            patch.setattr(sys, "stderr", err)
            patch.setattr(sys, "stdout", out)
            assert cli_module.main(["rank", str(path), "--format", "csv"]) == 0
        outputs[tty] = (err.getvalue(), out.getvalue())
    shown, quiet = outputs[True][0], outputs[False][0]
    assert re.fullmatch(r"varkel: 5,001 nodes, 5,000 edges; residual [^\n]*\n", quiet)
    updates = re.findall(r"\rvarkel: reading (.*?): ([\d,]+) lines \((\d+)%\)\x1b\[K", shown)
    assert len(updates) > 10
    assert {name for name, _, _ in updates} == {str(path)}
    counts = [int(lines.replace(",", "")) for _, lines, _ in updates]
    assert counts == sorted(counts) and counts[-1] == 5000
    assert [int(pct) for _, _, pct in updates][-1] == 100
    # The reading's line ends with what took how long, then the ranking's
    # status line, then the closing line.
    assert re.search(r"\rvarkel: read 5,000 edge lines of %s in [\d.]+ s\x1b\[K\n"
                     r"varkel: ranking 5,001 nodes and 5,000 edges \.\.\.\x1b\[K"
                     r"\rvarkel: ranking 5,001 nodes and 5,000 edges: done in [\d.]+ s\x1b\[K\n"
                     r"varkel: 5,001 nodes, 5,000 edges; residual [^\n]*\n\Z"
                     % re.escape(str(path)), shown), shown
    assert outputs[True][1] == outputs[False][1]


def test_blocks_match_the_line_by_line_reading(cli, tmp_path, monkeypatch):
    # Every block is read in one sweep unless something in it needs a look
    # line by line; the two ways must give the same graph.  Tiny blocks put
    # comments, faults and the header at block boundaries.
    from varkel import cli as cli_module
    text = "source,target,weight\n" + "".join(
        "n%d , n%d,%d\n" % (i, (i * 7) % 50, i % 5 + 1) + ("# note\n" if i % 17 == 0 else "")
        for i in range(300))
    path = tmp_path / "g.csv"
    path.write_text(text)
    results = []
    for block_bytes in (1 << 20, 64, 1):
        graph = DiGraph()
        monkeypatch.setattr(cli_module.sources, "BLOCK_BYTES", block_bytes)
        args = cli_module.build_parser().parse_args(["rank", str(path)])
        reading = cli_module._read_graph(str(path), graph, args, None, None)
        results.append((reading.lines, graph.nodes, graph.edges))
    assert results[0] == results[1] == results[2]
    assert results[0][0] == 300


@pytest.mark.parametrize("bad, message", [
    ("n1 n2 x", "unreadable weight 'x': expected a number (sign, digits 0-9, '.', exponent)"),
    ("n1 n2", "expected 3 fields (source, target, weight) as on line 1, found 2 fields: 'n1 n2'"),
    ("n1 n2 inf", "weight 'inf' is not a finite number"),
    (b"n1 \xff 1", "not UTF-8 text (byte 0xff at column 4)"),
])
@pytest.mark.parametrize("block_bytes", [1 << 20, 100, 1])
def test_faults_deep_in_a_file_name_their_line(tmp_path, monkeypatch, bad, message, block_bytes):
    from varkel import cli as cli_module
    lines = [b"n%d n%d 1" % (i, i + 1) for i in range(500)]
    lines[376] = bad if isinstance(bad, bytes) else bad.encode()
    path = tmp_path / "g.txt"
    path.write_bytes(b"\n".join(lines) + b"\n")
    monkeypatch.setattr(cli_module.sources, "BLOCK_BYTES", block_bytes)
    args = cli_module.build_parser().parse_args(["rank", str(path)])
    with pytest.raises(cli_module.InputError) as error:
        cli_module._read_graph(str(path), DiGraph(), args, None, None)
    assert str(error.value) == "%s:377: %s" % (path, message)


def test_closed_pipe_ends_quietly(cli):
    edges = cli.file("g.txt", cycle(20000))
    proc = subprocess.Popen(cli.command("rank", edges, "--top", "0"), env=cli.env(),
                            cwd=cli.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    first = proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read().decode()
    proc.wait(timeout=120)
    assert first.split() == [b"rank", b"node", b"score"]
    assert proc.returncode == 1
    assert err == ""


def test_demo_graph(cli):
    # The example that `make demo` ranks: 297 nodes, read through the header.
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples",
                           "celegansneural.txt")
    path = os.path.abspath(example)
    proc = cli("rank", path, "--format", "json", "--top", "0")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == header_note(path, 42, "source\ttarget\tweight")
    records = json.loads(proc.stdout)
    assert len(records) == 297
    assert records[0]["node"] == "305"
    assert math.isclose(sum(r["score"] for r in records), 1.0, rel_tol=1e-9)


@pytest.mark.parametrize("threads", ["1", "3", "8"])
def test_threads_share_the_ranking_without_changing_it(cli, threads):
    edges = cli.file("g.txt", "".join("n%d n%d %d\n" % (i, (i * 37 + 5) % 500, i % 4 + 1)
                                      for i in range(3000)))
    plain = cli("rank", edges, "--top", "0", "--format", "csv", "-q")
    shared = cli("rank", edges, "--top", "0", "--format", "csv", "-q", "--threads", threads)
    assert shared.returncode == 0 and shared.stderr == ""
    assert shared.stdout == plain.stdout


@pytest.mark.parametrize("value", ["0", "-2", "x", "1025"])
def test_bad_thread_counts_are_usage_errors(cli, value):
    proc = cli("rank", cli.file("g.txt", "a b\n"), "--threads", value)
    assert proc.returncode == 2 and "--threads" in proc.stderr
