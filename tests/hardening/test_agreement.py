"""run_pagerank against NetworkX and igraph on real graphs.

The graphs are those of graph-tool's bundled collection: the directed ones,
and two undirected ones taken both ways.  Parallel edges are merged (their
weights added) and self-loops kept, so that all three libraries see the
same weighted digraph; graphs without weights get fixed pseudo-random ones.

NetworkX runs the same power iteration with the same L1 test against
N * tol, but normalises the edge weights by multiplying with the reciprocal
total and sums in another order, and raises instead of returning when it
does not converge.  Both are given the same start, teleport and dangling
vectors (all different, none uniform), a max_iter neither reaches, and a
tol so small (N * tol = 1e-14) that each result lies within about 1e-13
(in L1) of the fixed point: then they must agree to 1e-12 per node.

igraph (PRPACK) solves the personalized system directly, to its own
tolerance of about 1e-10, and sends the dangling mass where the teleport
goes, which is run_pagerank's default dangling vector: agreement to 1e-9
per node.
"""

import subprocess
import sys

import pytest

from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

from support import hardening as hs
from support.builds import compiled_library

np = compiled_library("numpy")
compiled_library("scipy")
igraph = compiled_library("igraph")
nx = pytest.importorskip("networkx")

# name: taken both ways (an undirected graph)
GRAPHS = {
    "celegansneural": False,
    "polblogs": False,
    "serengeti-foodweb": False,
    "pgp-strong-2009": False,
    "email-Enron": True,
    "as-22july06": True,
}

# Runs without the sanitizer runtimes: graph-tool only supplies the data.
LOADER = r"""
import sys
import numpy as np
try:
    import graph_tool.collection as collection
except ImportError:
    sys.exit(3)
out, names = sys.argv[1], sys.argv[2:]
arrays = {}
for k, name in enumerate(names):
    g = collection.data[name]
    edges = g.get_edges().astype(np.int64)
    if "value" in g.ep:
        weight = g.ep["value"].a.astype(float)
    else:
        weight = np.random.default_rng(1000 + k).uniform(0.5, 2.0, len(edges))
    arrays[name + "/n"] = np.int64(g.num_vertices())
    arrays[name + "/directed"] = np.bool_(g.is_directed())
    arrays[name + "/edges"] = edges
    arrays[name + "/weight"] = weight
np.savez(out, **arrays)
"""


@pytest.fixture(scope="module")
def collection(tmp_path_factory):
    out = tmp_path_factory.mktemp("collection") / "graphs.npz"
    proc = subprocess.run([sys.executable, "-c", LOADER, str(out), *GRAPHS],
                          env=hs.clean_env(), capture_output=True, text=True, timeout=300)
    if proc.returncode == 3:
        pytest.skip("graph-tool is not installed")
    assert proc.returncode == 0, proc.stderr
    return np.load(out)


def weighted_digraph(data, name):
    """(N, merged list of (u, v, w)) for graph `name`."""
    n = int(data[name + "/n"])
    edges, weight = data[name + "/edges"], data[name + "/weight"]
    if GRAPHS[name]:
        assert not data[name + "/directed"]
        edges = np.concatenate([edges, edges[:, ::-1]])
        weight = np.concatenate([weight, weight])
    merged = {}
    for (u, v), w in zip(edges.tolist(), weight.tolist()):
        merged[u, v] = merged.get((u, v), 0.0) + w
    return n, [(u, v, w) for (u, v), w in merged.items()]


def vectors(n, seed):
    rng = np.random.default_rng(seed)
    nodes = np.arange(n)
    init = dict(zip(nodes.tolist(), rng.uniform(0.1, 1.0, n).tolist()))
    chosen = rng.choice(n, size=max(1, n // 3), replace=False)
    personalization = dict(zip(chosen.tolist(), rng.uniform(0.5, 3.0, len(chosen)).tolist()))
    chosen = rng.choice(n, size=max(1, n // 4), replace=False)
    dangling = dict(zip(chosen.tolist(), rng.uniform(0.5, 3.0, len(chosen)).tolist()))
    return init, personalization, dangling


@pytest.fixture(scope="module", params=list(GRAPHS))
def problem(request, collection):
    name = request.param
    n, edges = weighted_digraph(collection, name)
    g = DiGraph()
    for v in range(n):
        g.add_node(v)
    g.add_edges_from(edges)
    assert g.number_of_nodes() == n and g.number_of_edges() == len(edges)
    return name, n, edges, g


def test_agrees_with_networkx(problem):
    name, n, edges, g = problem
    init, personalization, dangling = vectors(n, seed=len(name))
    reference = nx.DiGraph()
    reference.add_nodes_from(range(n))
    reference.add_weighted_edges_from(edges)
    tol = 1e-14 / n
    expected = nx.pagerank(reference, alpha=0.85, personalization=personalization,
                           max_iter=10_000, tol=tol, nstart=init, weight="weight",
                           dangling=dangling)
    got = run_pagerank(g, init_score=init, personalization=personalization,
                       dangling_weight=dangling, alpha=0.85, max_iter=10_000, tol=tol)
    assert list(got) == list(range(n))
    difference = max(abs(got[v] - expected[v]) for v in range(n))
    assert difference <= 1e-12, (name, difference)
    assert abs(sum(got.values()) - 1.0) < 1e-12


def test_agrees_with_igraph(problem):
    name, n, edges, g = problem
    _, personalization, _ = vectors(n, seed=len(name))
    reference = igraph.Graph(n=n, edges=[(u, v) for u, v, _ in edges], directed=True)
    reset = [personalization.get(v, 0.0) for v in range(n)]
    expected = reference.personalized_pagerank(
        directed=True, damping=0.85, reset=reset, weights=[w for _, _, w in edges],
        implementation="prpack")
    got = run_pagerank(g, personalization=personalization, alpha=0.85, max_iter=10_000,
                       tol=1e-14 / n)
    difference = max(abs(got[v] - expected[v]) for v in range(n))
    assert difference <= 1e-9, (name, difference)
