"""varkel rank with --scheduler and --workers: the same output as without
them, and one line for what goes wrong."""

import os
import subprocess
import sys

import pytest

import dask_helpers
from dask_helpers import needs_cluster

needs_cluster()
client = dask_helpers.client  # the module's cluster (a fixture)

EDGES = """# source target weight
a b 1.5
b c 2.0
c a 0.0
a c 1.0
d a 4.0
b c 0.5
e e 1.0
c d 3.0
f a 0.25
"""


def varkel(*argv):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-m", "varkel", "rank", *argv], env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def edges(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "edges.txt"
    path.write_text(EDGES)
    return str(path)


@pytest.mark.parametrize("options", [
    ["--top", "0"],
    ["--format", "csv", "--top", "3"],
    ["--format", "json", "--alpha", "0.5", "--max-iter", "7", "--tol", "0"],
])
def test_scheduler_gives_the_same_output(client, edges, options):
    alone = varkel(edges, "-q", *options)
    assert alone.returncode == 0, alone.stderr
    on_cluster = varkel(edges, "-q", "--scheduler", client.scheduler.address, *options)
    assert on_cluster.returncode == 0, on_cluster.stderr
    assert on_cluster.stdout == alone.stdout


# Files and reading options: the workers read each as varkel rank does.
READINGS = [
    ("1 2 1\n2 3 2\n3 1 0.5\n01 3 4\n", ["--int-nodes"]),
    ("a b 1\nb c 2\nc c 3\nb a 4\n", ["--undirected"]),
    ("a;b;1\nb;c;2\nc;a;3\n", ["--sep", ";"]),
    ("id,src,dst,w\n0,a,b,2\n1,b,c,3\n2,c,a,4\n",
     ["--source-col", "src", "--target-col", "dst", "--weight-col", "w"]),
    ("source target\na b\nb c\nc a\n", ["--no-header"]),
    ("a b {'w': 2}\nb c {'w': 3}\nc a {}\n", ["--weight-key", "w"]),
    ("a b 1\nb c 2\na b 5\n", []),
]


@pytest.mark.parametrize("text, options", READINGS)
def test_the_workers_read_a_file_as_the_ranker_does(client, tmp_path, text, options):
    path = tmp_path / "edges.txt"
    path.write_text(text)
    alone = varkel(str(path), "-q", "--top", "0", *options)
    assert alone.returncode == 0, alone.stderr
    on_cluster = varkel(str(path), "-q", "--top", "0", "--scheduler", client.scheduler.address,
                        *options)
    assert on_cluster.returncode == 0, on_cluster.stderr
    assert on_cluster.stdout == alone.stdout


def test_workers_gives_the_same_output(edges, tmp_path):
    weights = tmp_path / "p.txt"
    weights.write_text("a 1\nc 3\n")
    options = ["--top", "0", "--personalization", str(weights)]
    alone = varkel(edges, *options)
    on_cluster = varkel(edges, "--workers", "2", *options)
    assert on_cluster.returncode == 0, on_cluster.stderr
    assert on_cluster.stdout == alone.stdout
    assert "2 workers" in on_cluster.stderr


@pytest.mark.parametrize("text, argv, message", [
    ("a b 1\nb a -2\nb c 1\n", [], ": the out-edge weights of node 'b' add up to a negative"),
    ("a b 1\nb x1 y\n", [], ":2:"),
    ("a b 1\n", ["--scheduler", "tcp://127.0.0.1:9"], "cannot reach the Dask scheduler at "),
    ("a b 1\na b 2\n", ["--duplicates", "sum"], "--duplicates sum needs the whole graph"),
    ("a b 1\na b 2\n", ["--duplicates", "error"], "--duplicates error needs the whole graph"),
    ("a b 1\n", ["--sep", "ab"], "--sep 'ab': expected one character"),
    ("a\tb\t1\nb\t\tc\n", [], ":2: field 2 is empty"),
])
def test_faults_end_with_one_line(client, tmp_path, text, argv, message):
    path = tmp_path / "edges.txt"
    path.write_text(text)
    if "--scheduler" not in argv:
        argv = argv + ["--scheduler", client.scheduler.address]
    done = varkel(str(path), *argv)
    assert done.returncode == 1
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("varkel: error: ") and message in lines[0]
