"""The command line when writing fails, input is hostile, or the user
interrupts: one ``varkel: error:`` line and exit 1, old output files kept."""

import gzip
import os
import re
import resource
import signal
import subprocess
import time

import pytest

from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

MAX_LINE = 1 << 20


def ring(n):
    return "".join("n%d n%d\n" % (i, (i + 1) % n) for i in range(n))


def run_limited(cli, args, file_size=None, stdout=subprocess.PIPE, stdin=b"", env=None):
    """Runs the CLI with an optional file size limit (bytes) on the process."""
    def limit():
        if file_size is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
    proc = subprocess.run(cli.command(*args), cwd=cli.dir, input=stdin, stdout=stdout,
                          stderr=subprocess.PIPE, env=cli.env(env), preexec_fn=limit,
                          timeout=120)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8")


def one_error(stderr, message):
    assert stderr.startswith("varkel: error: ") and stderr.count("\n") == 1, stderr
    assert message in stderr, stderr


# --- -o FILE: the old file stays on every failure ----------------------------------------


@pytest.mark.parametrize("fmt", ["table", "csv", "json"])
def test_output_file_keeps_its_old_content_when_writing_fails(cli, fmt):
    edges = cli.file("g.txt", ring(5000))
    cli.file("out.txt", "old content\n")
    status, out, err = run_limited(cli, ["rank", edges, "--top", "0", "--format", fmt,
                                         "-o", "out.txt"], file_size=16384)
    assert status == 1 and out == b""
    one_error(err, "cannot write out.txt: File too large")
    assert (cli.dir / "out.txt").read_text() == "old content\n"
    assert sorted(os.listdir(cli.dir)) == ["g.txt", "out.txt"]      # no temporary left


def test_output_file_is_replaced_whole_with_its_permissions(cli):
    edges = cli.file("g.txt", ring(3))
    out = cli.dir / "out.csv"
    out.write_text("old content that is longer than the new one\n" * 100)
    out.chmod(0o640)
    link = cli.dir / "link.csv"
    link.symlink_to("out.csv")
    proc = cli("rank", edges, "--format", "csv", "-o", "link.csv")
    assert proc.returncode == 0 and proc.stdout == proc.stderr == ""
    assert out.read_text().splitlines()[0] == "rank,node,score"
    assert len(out.read_text().splitlines()) == 4
    assert link.is_symlink() and (out.stat().st_mode & 0o777) == 0o640
    assert sorted(os.listdir(cli.dir)) == ["g.txt", "link.csv", "out.csv"]


def test_output_to_a_device_is_written_directly(cli):
    proc = cli("rank", cli.file("g.txt", ring(3)), "-o", os.devnull)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")


# --- standard output that cannot be written -----------------------------------------------


def test_full_standard_output(cli):
    edges = cli.file("g.txt", ring(3))
    with open("/dev/full", "wb") as full:
        status, _, err = run_limited(cli, ["rank", edges], stdout=full)
    assert status == 1
    one_error(err, "cannot write to standard output: No space left on device")


def test_standard_output_over_the_file_size_limit(cli):
    edges = cli.file("g.txt", ring(5000))
    with open(cli.dir / "out.txt", "wb") as out:
        status, _, err = run_limited(cli, ["rank", edges, "--top", "0"], file_size=16384,
                                     stdout=out)
    assert status == 1
    one_error(err, "cannot write to standard output: File too large")


def test_standard_output_that_cannot_encode_a_name(cli):
    edges = cli.file("g.txt", "a b\nb \u00e9\n")
    status, out, err = run_limited(cli, ["rank", edges], env={"PYTHONIOENCODING": "ascii"})
    assert status == 1 and out == b""           # not even the header line
    one_error(err, "in its encoding (ascii)")


# --- lines without end ---------------------------------------------------------------------


def long_line_inputs(tmp_path):
    """(file name or '-', bytes on stdin) pairs that hold an endless first line."""
    zeros = b"\0" * (4 * MAX_LINE)
    (tmp_path / "zeros.txt").write_bytes(zeros)
    (tmp_path / "bomb.txt.gz").write_bytes(gzip.compress(b"a" * (64 * MAX_LINE)))
    return [("zeros.txt", b""), ("bomb.txt.gz", b""), ("-", zeros),
            ("-", gzip.compress(b"a" * (64 * MAX_LINE)))]


@pytest.mark.parametrize("case", range(4), ids=["file", "gzip-bomb", "stdin", "stdin-gzip"])
def test_an_endless_line_is_an_error(cli, tmp_path, case):
    name, stdin = long_line_inputs(tmp_path)[case]
    status, out, err = run_limited(cli, ["rank", name], stdin=stdin)
    assert status == 1 and out == b""
    shown = "<stdin>" if name == "-" else name
    one_error(err, "%s:1: line longer than %d bytes" % (shown, MAX_LINE))


def test_a_long_line_further_down_and_in_a_weight_file(cli):
    edges = cli.file("g.txt", "a b\r\nb c\r\n" + "x" * (MAX_LINE + 1) + " y\n")
    proc = cli("rank", edges)
    assert proc.returncode == 1
    one_error(proc.stderr, "g.txt:3: line longer than %d bytes" % MAX_LINE)
    weights = cli.file("p.txt", "a 1\n" + "x" * (2 * MAX_LINE))
    proc = cli("rank", cli.file("h.txt", "a b\n"), "--personalization", weights)
    assert proc.returncode == 1
    one_error(proc.stderr, "p.txt:2: line longer than %d bytes" % MAX_LINE)


def test_dev_zero_ends(cli):
    status, out, err = run_limited(cli, ["rank", "/dev/zero"])
    assert status == 1
    one_error(err, "/dev/zero:1: line longer than")


def test_memory_error_while_reading_is_an_input_error(tmp_path):
    from varkel import cli as cli_module

    class Starved(DiGraph):
        def add_edges_from(self, edges):
            raise MemoryError

    path = tmp_path / "g.txt"
    path.write_text(ring(3))
    args = cli_module.build_parser().parse_args(["rank", str(path)])
    with pytest.raises(cli_module.InputError, match="out of memory reading .*g.txt"):
        cli_module._read_graph(str(path), Starved(), args, None, None)


# --- Ctrl-C during a long ranking ------------------------------------------------------------


def test_sigint_ends_a_long_ranking_at_once(cli):
    # 2**31 - 1 iterations with tol 0 would run for days.
    edges = cli.file("g.txt", ring(2000))
    out = cli.dir / "out.txt"
    out.write_text("old\n")
    proc = subprocess.Popen(cli.command("rank", edges, "--tol", "0", "--max-iter", 2**31 - 1,
                                        "-o", "out.txt"),
                            cwd=cli.dir, env=cli.env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(2)               # well into the ranking
        proc.send_signal(signal.SIGINT)
        status = proc.wait(timeout=30)
    finally:
        proc.kill()
        proc.communicate()
    # Killed by SIGINT (a shell shows 130), or interrupted before the ranking.
    assert status in (-signal.SIGINT, 130)
    assert out.read_text() == "old\n"


# --- out-weight totals --------------------------------------------------------------------


def test_out_weights_that_overflow_are_refused(cli):
    proc = cli("rank", cli.file("g.txt", "s t 1e308\ns u 1e308\nt s 1\n"))
    assert proc.returncode == 1 and proc.stdout == ""
    one_error(proc.stderr, "g.txt: the out-edge weights of node 's' add up to more than the "
                           "largest double")


def kernel_refuses(edges, capfd):
    """The node that run_pagerank itself refuses for a negative out-weight
    total in the graph of ``edges`` (the slot its "[Err]" line names), or
    None when it ranks the graph."""
    graph = DiGraph()
    graph.add_edges_from(edges)
    capfd.readouterr()
    try:
        run_pagerank(graph)
    except RuntimeError:
        slot = re.search(r"negative for node (\d+)", capfd.readouterr().out).group(1)
        return list(graph.nodes)[int(slot)]
    return None


@pytest.mark.parametrize("edges, refused", [
    ([("a", "b", 1.0), ("b", "c", 1.0), ("c", "a", 1.0), ("c", "b", -2.0)], "c"),
    # b's line comes first, but z has the earlier slot (the target on line 1).
    ([("a", "z", 1.0), ("b", "a", -1.0), ("z", "a", -1.0), ("a", "b", 2.0)], "z"),
    # Negative only as the kernel adds them up, the newest edge first:
    # 1e16 - 1e16 - 0.3; in the file's order the total is 0.
    ([("s", "t", -0.3), ("s", "u", -1e16), ("s", "v", 1e16), ("t", "s", 1.0)], "s"),
    # Negative only in the file's order: the kernel's total is 0 (s dangles).
    ([("s", "t", -1e16), ("s", "u", 1e16), ("s", "v", -1.0), ("t", "s", 1.0)], None),
], ids=["one", "slot order", "kernel's order", "file order"])
def test_negative_total_is_named_by_the_ranker_as_the_kernel_would(cli, capfd, edges, refused):
    # The ranker refuses the graph before run_pagerank is called, and names
    # the node the kernel would refuse, from the graph alone.
    assert kernel_refuses(edges, capfd) == refused
    proc = cli("rank", cli.file("g.txt", "".join("%s %s %r\n" % edge for edge in edges)))
    if refused is None:
        assert proc.returncode == 0 and "error" not in proc.stderr, proc.stderr
    else:
        assert (proc.returncode, proc.stdout) == (1, "")
        assert proc.stderr == (
            "varkel: error: g.txt: the out-edge weights of node %r add up to a negative "
            "total; every node's out-edge weights must add up to 0 or more\n" % refused)


@pytest.mark.parametrize("edges, warned", [
    ("s t 0.1\ns u 0.2\ns v -0.3\nt s 1\nu s 1\nv s 1\n", True),   # 5.6e-17 of rounding
    ("s t 1\ns u 2\ns v -0.5\nt s 1\n", False),                    # negative, far from 0
    ("s t 1e300\ns u 1e300\nt s 1\n", False),                      # large, no overflow
])
def test_out_weights_that_nearly_cancel_are_warned_of(cli, edges, warned):
    proc = cli("rank", cli.file("g.txt", edges))
    assert proc.returncode == 0
    if warned:
        assert proc.stderr.startswith("varkel: warning: g.txt: the out-edge weights of node "
                                      "'s' nearly cancel")
    else:
        assert proc.stderr == ""


# --- line ends and headers -------------------------------------------------------------------


@pytest.mark.parametrize("end", ["\r", "\r\n", "\n"], ids=["CR", "CRLF", "LF"])
def test_every_line_end_ends_a_line(cli, end):
    proc = cli("rank", cli.file("g.txt", end.join(["source target", "a b", "b c", "c a"]) + end),
               "--format", "csv", "--header")
    assert proc.returncode == 0 and proc.stderr == ""
    assert [line.split(",")[1] for line in proc.stdout.splitlines()[1:]] == ["a", "b", "c"]
    proc = cli("rank", cli.file("bad.txt", end.join(["a b", "b c", "c a 1"]) + end))
    one_error(proc.stderr, "bad.txt:3: expected 2 fields (source, target) as on line 1")


def test_a_long_line_of_words_is_no_header(cli):
    proc = cli("rank", cli.file("g.txt", " ".join(["word"] * 100000) + "\na b\n"))
    assert proc.returncode == 1
    one_error(proc.stderr, "g.txt:1: expected 2 fields (source, target) or 3 (source, target, "
                           "weight), found 100000 fields")


@pytest.mark.parametrize("block_bytes", [1, 2, 7, 1 << 20])
def test_line_ends_across_block_boundaries(tmp_path, monkeypatch, block_bytes):
    # A CRLF split between two blocks is still one line end.
    from varkel import cli as cli_module
    monkeypatch.setattr(cli_module.sources, "BLOCK_BYTES", block_bytes)
    lines = ["n%d n%d %d" % (i, i * 7 % 30, i % 4 + 1) for i in range(60)]
    results = []
    for end in ("\n", "\r", "\r\n"):
        path = tmp_path / ("g%d.txt" % len(results))
        path.write_bytes((end.join(lines) + end).encode())
        args = cli_module.build_parser().parse_args(["rank", str(path)])
        graph = DiGraph()
        reading = cli_module._read_graph(str(path), graph, args, None, None)
        results.append((reading.lines, graph.nodes, graph.edges))
    assert results[0] == results[1] == results[2] and results[0][0] == 60


# --- running out of memory ------------------------------------------------------------------


def test_out_of_memory_in_the_engine_is_one_error_line(capfd):
    # The user gets one line, and standard output, where a pipe waits for
    # CSV or JSON, gets nothing.
    from varkel import cli as cli_module

    class StarvingEngine:
        num_nodes, num_edges = 2, 1

        def run(self, *args):
            raise MemoryError

    args = cli_module.build_parser().parse_args(["rank", "g.txt"])
    with pytest.raises(cli_module.InputError, match=r"out of memory ranking 2 nodes and 1 edge$"):
        cli_module._rank(StarvingEngine(), args, cli_module._NodeVectors())
    assert capfd.readouterr().out == ""
