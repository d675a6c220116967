"""The graphs the front-door suites rank with varkel and with NetworkX:
NetworkX's generators (every graph class, weights, dangling and isolated
nodes, parallel edges, self-loops) and the collection graphs of examples/."""

import importlib
import os
import random

import pytest

from support.builds import FREE_THREADED

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples")


def example_rows(name):
    """(source, target, weight) rows of examples/<name>.txt (after its
    comment lines and its header line)."""
    rows = []
    with open(os.path.join(EXAMPLES, name + ".txt"), encoding="utf-8") as f:
        lines = [line for line in f if not line.startswith("#")]
    for line in lines[1:]:
        u, v, w = line.rstrip("\n").split("\t") if "\t" in line else line.split()
        rows.append((u, v, float(w)))
    return rows


def weighted(G, seed):
    """G with a random weight in [0.5, 3) on each edge."""
    rng = random.Random(seed)
    for *_, data in G.edges(data=True):
        data["weight"] = rng.uniform(0.5, 3.0)
    return G


def networkx_graphs(nx):
    """name -> (graph, weight key) for the comparisons with nx.pagerank."""
    les = nx.Graph()
    les.add_weighted_edges_from(example_rows("lesmis"))
    celegans = nx.DiGraph()
    celegans.add_weighted_edges_from(example_rows("celegansneural"))
    polblogs = nx.DiGraph()
    polblogs.add_weighted_edges_from(example_rows("polblogs"))
    sparse = weighted(nx.gnp_random_graph(80, 0.03, seed=7, directed=True), 7)
    return {
        "karate club (undirected)": (nx.karate_club_graph(), None),
        "les Miserables (undirected, weighted, from examples/)": (les, "weight"),
        "C. elegans (directed, weighted, from examples/)": (celegans, "weight"),
        "political blogs (directed, self-loops, from examples/)": (polblogs, "weight"),
        "sparse random digraph (dangling and isolated nodes)": (sparse, "weight"),
        "scale-free multidigraph (parallel edges, self-loops)": (
            weighted(nx.scale_free_graph(300, seed=3), 3), "weight"),
        "undirected multigraph": (
            weighted(nx.MultiGraph(list(nx.barabasi_albert_graph(120, 2, seed=5).edges())
                                   + [(0, 1), (1, 0), (4, 4)]), 5), "weight"),
        "directed path (one dangling node)": (nx.path_graph(6, create_using=nx.DiGraph), None),
    }


def l1(ours, theirs):
    assert list(ours.keys()) == list(theirs.keys()) or set(ours) == set(theirs)
    return sum(abs(ours[k] - theirs[k]) for k in theirs)


def peer(name):
    """The compiled peer library `name` (NumPy, SciPy, pandas, igraph,
    mypy).  None is built for the free-threaded interpreter, and importing
    the default build's igraph there crashes it, so on that build the test
    is skipped without importing."""
    if FREE_THREADED:
        pytest.skip(f"{name} is not built for the free-threaded interpreter")
    return importlib.import_module(name)
