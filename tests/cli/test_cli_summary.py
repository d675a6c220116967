"""``python -m varkel rank``: the default tolerance, the residual check and
its warnings, the closing line, the status lines, option suggestions,
plural forms and gzip input recognised by its content."""

import argparse
import gzip
import io
import math
import re
import sys

import pytest

from varkel import PageRank
from varkel import cli as cli_module
from varkel.cli import DEFAULT_L1_BOUND
from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

SUMMARY = re.compile(r"varkel: [\d,]+ nodes?, [\d,]+ edges?; residual .*\n\Z")


def scrambled(n, fanout=3):
    """n nodes, each pointing at ``fanout`` others spread over the graph,
    plus a hub that everyone points at: a graph that needs a few dozen
    iterations."""
    lines = []
    for i in range(n):
        lines += ["%d %d" % (i, (i * 7919 + k * 104729 + 1) % n) for k in range(fanout)]
        lines.append("%d hub" % i)
    lines.append("hub 0")
    return "\n".join(lines) + "\n"


def graph_of(text):
    graph = DiGraph()
    graph.add_edges_from([tuple(line.split()) for line in text.splitlines()])
    return graph


def l1(x, y):
    return math.fsum(abs(x[node] - y[node]) for node in x)


def residual_of(proc):
    assert proc.summary is not None, proc.stderr
    return float(re.search(r"; residual (\S+) ", proc.summary).group(1))


def parse_csv(text):
    return {row.split(",")[1]: float(row.split(",")[2]) for row in text.splitlines()[1:]}


# --- the default tolerance ---------------------------------------------------------------


def test_default_tolerance_bounds_the_total_change(cli):
    # 20,001 nodes: the per-node tolerance 1e-6 stops with a total L1 change
    # just under 0.02; the default stops below 1e-6 in all, and its scores are
    # then within a few times that of the converged ones.
    text = scrambled(20000)
    edges = cli.file("g.txt", text)
    graph = graph_of(text)
    n = graph.number_of_nodes()
    exact = run_pagerank(graph, max_iter=1000, tol=1e-15 / n)

    default = cli("rank", edges, "--format", "csv", "--top", "0")
    assert default.returncode == 0 and default.stderr == "", default.stderr
    scores = parse_csv(default.stdout)
    assert scores == run_pagerank(graph, tol=DEFAULT_L1_BOUND / n)
    assert residual_of(default) < DEFAULT_L1_BOUND
    assert l1(scores, exact) < 6 * DEFAULT_L1_BOUND

    # --tol still sets the per-node tolerance exactly, and the run says
    # how loose that is.
    loose = cli("rank", edges, "--format", "csv", "--top", "0", "--tol", "1e-6")
    assert loose.returncode == 0
    assert loose.stderr.startswith("varkel: warning: the ranking is loose"), loose.stderr
    assert parse_csv(loose.stdout) == run_pagerank(graph, tol=1e-6)
    assert DEFAULT_L1_BOUND < residual_of(loose) < n * 1e-6
    assert l1(parse_csv(loose.stdout), exact) > 100 * DEFAULT_L1_BOUND


def test_the_default_reaches_its_bound_on_a_slow_graph():
    # A long chain with alpha 0.85 shrinks the change by about alpha per
    # iteration, the slowest it gets: the default 100 iterations still do.
    n = 5000
    graph = DiGraph()
    graph.add_edges_from([(i, i + 1) for i in range(n - 1)] + [(n - 1, 0)])
    ranking = PageRank(graph).run(tol=cli_module._default_tol(n))
    assert ranking.converged and ranking.residual < DEFAULT_L1_BOUND


# --- the residual -----------------------------------------------------------------------

EDGES = [("a", "b", 1.0), ("a", "c", 3.0), ("b", "c", 1.0), ("c", "a", 2.0),
         ("c", "d", 0.5), ("e", "a", 1.0)]


@pytest.mark.parametrize("kwargs", [
    {},
    {"alpha": 0.5},
    {"personalization": {"a": 1.0, "d": 3.0}},
    {"dangling_weight": {"b": 2.0, "e": 1.0}},
    # Weights on nodes outside the graph: the scores add up to less than 1.
    {"personalization": {"a": 1.0, "zz": 3.0}},
], ids=["plain", "alpha", "personalization", "dangling", "leaking teleport"])
@pytest.mark.parametrize("k", [1, 3, 40])
def test_residual_is_the_last_iterations_change(cli, kwargs, k):
    graph = DiGraph()
    graph.add_edges_from(EDGES)
    common = dict(kwargs, tol=0.0)
    last = run_pagerank(graph, max_iter=k, **common)
    before = run_pagerank(graph, max_iter=k - 1, **common)
    ranking = cli_module._rank(PageRank(graph), argparse.Namespace(
        alpha=kwargs.get("alpha", 0.85), max_iter=k, tol=0.0), cli_module._NodeVectors(
            personalization=kwargs.get("personalization"),
            dangling=kwargs.get("dangling_weight")))
    assert dict(ranking) == last
    assert ranking.residual == pytest.approx(l1(last, before), rel=1e-12, abs=1e-15)
    # And the closing line reports it.
    cli.file("g.txt", "".join("%s %s %r\n" % e for e in EDGES))
    proc = cli("rank", "g.txt", "--max-iter", str(k), "--tol", "0",
               *(["--alpha", str(kwargs["alpha"])] if "alpha" in kwargs else []))
    if not kwargs or "alpha" in kwargs:
        assert residual_of(proc) == pytest.approx(ranking.residual, rel=0.05)


@pytest.mark.parametrize("args, warning", [
    (["--max-iter", "3"], "has not converged"),
    (["--alpha", "0.99"], "has not converged"),
    (["--tol", "1e-3"], "is loose"),                 # 300 x 1e-3 lets 0.3 pass
    (["--max-iter", "3", "--tol", "0.005"], "is loose"),
    (["--tol", "1"], None),                          # the N x tol warning says it all
    (["--max-iter", "3", "--tol", "0"], None),       # a fixed number of iterations
    (["--max-iter", "0"], None),
    (["--tol", "1e-9"], None),
    ([], None),
])
def test_convergence_warnings(cli, args, warning):
    # A chain ending in a dangling node: every iteration moves score along.
    chain = "".join("n%d n%d\n" % (i, i + 1) for i in range(299))
    proc = cli("rank", cli.file("g.txt", chain), *args)
    assert proc.returncode == 0
    residual = residual_of(proc)
    if warning is None:
        assert "nodes x tol" in proc.stderr or proc.stderr == "", proc.stderr
        assert proc.stderr.count("\n") <= 1
        return
    assert proc.stderr.startswith("varkel: warning: the ranking %s" % warning), proc.stderr
    assert proc.stderr.count("\n") == 1
    # The figure the warning names is the residual of the closing line.
    figure = float(re.search(r"changed the scores by (\S+) \(L1\)", proc.stderr).group(1))
    assert figure == pytest.approx(residual, rel=0.05)
    if warning == "is loose":
        suggested = float(proc.stderr.rsplit("--tol ", 1)[1].split()[0])
        tight = cli("rank", "g.txt", "--tol", str(suggested))
        assert tight.stderr == "" and residual_of(tight) < DEFAULT_L1_BOUND


# --- the closing line and the status lines -----------------------------------------------


def test_closing_line(cli):
    edges = cli.file("g.txt", "a b\nb c\nc a\nc d\n")
    proc = cli("rank", edges, "--format", "csv")
    assert proc.returncode == 0 and proc.stderr == ""
    assert re.fullmatch(
        r"varkel: 4 nodes, 4 edges; residual \S+ \(L1 change of the last iteration; the run "
        r"stops below 1e-06\); seconds: read [\d.]+ \(parsing the file\), build [\d.]+ "
        r"\(adding the edges\), rank [\d.]+ \(\d+ iterations?\)\n",
        proc.summary)
    one = cli("rank", cli.file("one.txt", "a b\n"), "--tol", "0.1")
    assert one.summary.startswith("varkel: 2 nodes, 1 edge; ")
    assert "stops below 0.2)" in one.summary
    # The closing line comes after the ranking is written: a failed write
    # leaves only the error line.
    failed = cli("rank", edges, "-o", "no/such/dir/out.csv")
    assert failed.returncode == 1 and failed.summary is None
    assert failed.stderr.count("\n") == 1


def test_quiet_drops_the_closing_line_only(cli):
    text = "a b 1\nb a 1\na b 2\n"
    proc = cli("rank", cli.file("g.txt", text), "--quiet")
    loud = cli("rank", "g.txt")
    assert proc.returncode == loud.returncode == 0
    assert proc.summary is None and loud.summary is not None
    assert proc.stderr == loud.stderr != ""     # the repeated-edge warning stays
    assert proc.stdout == loud.stdout


class FakeTerminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("quiet", [False, True])
def test_status_lines_on_a_terminal(monkeypatch, tmp_path, quiet):
    path = tmp_path / "g.txt"
    path.write_text("a b\nb c\nc a\n")
    err = FakeTerminal()
    monkeypatch.setattr(sys, "stderr", err)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    assert cli_module.main(["rank", str(path)] + ["--quiet"] * quiet) == 0
    if quiet:
        assert err.getvalue() == ""
        return
    lines = err.getvalue().split("\n")
    assert re.fullmatch(r"varkel: ranking 3 nodes and 3 edges \.\.\.\x1b\[K"
                        r"\rvarkel: ranking 3 nodes and 3 edges: done in [\d.]+ s\x1b\[K", lines[0])
    assert SUMMARY.match(lines[1] + "\n") and lines[2:] == [""]


# --- suggestions and plural forms -------------------------------------------------------


@pytest.mark.parametrize("argv, message", [
    (["rank", "g.txt", "--alhpa", "0.5"],
     "unrecognized arguments: --alhpa 0.5; maybe you meant '--alpha'?"),
    (["rank", "g.txt", "--max-itre=5"],
     "unrecognized arguments: --max-itre=5; maybe you meant '--max-iter'?"),
    (["rank", "g.txt", "--zzzzzz"], "unrecognized arguments: --zzzzzz"),
    (["rank", "g.txt", "--format", "jsno"], "invalid choice: 'jsno', maybe you meant 'json'?"),
    (["rnak", "g.txt"], "invalid choice: 'rnak', maybe you meant 'rank'?"),
])
def test_typos_get_a_suggestion(cli, argv, message):
    cli.file("g.txt", "a b\n")
    proc = cli(*argv)
    assert proc.returncode == 2 and proc.stdout == ""
    last = proc.stderr.splitlines()[-1]
    assert message in last, last
    if "maybe" not in message:
        assert "maybe" not in last


@pytest.mark.parametrize("weights, phrase", [
    ("a 1\nzz 1\n", ": 1 of its nodes is not in the graph ('zz');"),
    ("a 1\nzz 1\nyy 1\n", ": 2 of its nodes are not in the graph ('zz', 'yy');"),
])
def test_unknown_weight_nodes_counted_in_words(cli, weights, phrase):
    proc = cli("rank", cli.file("g.txt", "a b\nb a\n"), "--personalization",
               cli.file("p.txt", weights))
    assert proc.returncode == 0 and phrase in proc.stderr, proc.stderr


@pytest.mark.parametrize("others, phrase", [
    (0, "(they add up to 2.78e-17); its edges"),
    (1, "(and 1 other node);"),
    (2, "(and 2 other nodes);"),
])
def test_cancelling_nodes_counted_in_words(cli, others, phrase):
    text = "".join("s%d a 0.1\ns%d b 0.2\ns%d c -0.3\n" % (i, i, i) for i in range(others + 1))
    proc = cli("rank", cli.file("g.txt", text))
    assert proc.returncode == 0 and phrase in proc.stderr, proc.stderr


# --- gzip by content --------------------------------------------------------------------


@pytest.mark.parametrize("name", ["g.txt", "g.gz", "-"])
def test_gzip_is_recognised_by_its_first_bytes(cli, name):
    text = "a b 1\nb c 2\nc a 1\n"
    plain = cli("rank", cli.file("plain.txt", text), "--format", "csv")
    data = gzip.compress(text.encode())
    if name == "-":
        packed = cli("rank", "-", "--format", "csv", input=data)
    else:
        packed = cli("rank", cli.file(name, data), "--format", "csv")
    assert packed.returncode == 0 and packed.stderr == "", packed.stderr
    assert packed.stdout == plain.stdout
