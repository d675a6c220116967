"""The NetworkX backend (varkel.backend): NetworkX's pagerank with its own
parameters, defaults and errors, on varkel's engine.  The functions are
called directly here; one test lets NetworkX find the backend through an
entry point, as an installed wheel provides it (make wheel-smoke runs the
installed one)."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

nx = pytest.importorskip("networkx")

import varkel  # noqa: E402
from varkel.backend import backend_interface as backend  # noqa: E402

from front_graphs import l1, networkx_graphs, peer  # noqa: E402
from support.builds import networkx_pagerank  # noqa: E402

GRAPHS = networkx_graphs(nx)
BENCH = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "bench")


def converted(G, weight="weight"):
    return backend.convert_from_nx(G, edge_attrs=None if weight is None else {weight: 1})


@pytest.mark.parametrize("graph", GRAPHS)
def test_pagerank_as_networkx_on_every_graph(graph):
    G, _ = GRAPHS[graph]
    ours = backend.pagerank(converted(G))
    theirs = networkx_pagerank(nx)(G)
    assert type(ours) is dict and list(ours) == list(theirs)
    assert l1(ours, theirs) < 1e-12


def test_pagerank_as_networkx_on_a_benchmark_graph():
    # bench/graphs.py's power-law digraph (drawn with NumPy): hubs, dangling
    # nodes, 2*10^4 edges.
    np = peer("numpy")
    sys.path.insert(0, BENCH)
    try:
        import graphs
    finally:
        sys.path.remove(BENCH)
    edges = graphs.synthetic(20_000)
    assert edges.src.dtype == np.int64
    G = nx.DiGraph()
    G.add_nodes_from(range(edges.num_nodes))
    G.add_weighted_edges_from(zip(edges.src.tolist(), edges.dst.tolist(), edges.weight.tolist()))
    ours = backend.pagerank(converted(G), tol=1e-9)
    assert l1(ours, networkx_pagerank(nx)(G, tol=1e-9)) < 1e-12


def zero_weights():
    # b's only out-edge weighs 0: NetworkX treats b as dangling.
    return nx.DiGraph([("a", "b", {"weight": 1.0}), ("b", "c", {"weight": 0.0}),
                       ("c", "a", {"weight": 2.0}), ("a", "c", {"cost": 5.0})])


NETWORKX_PARAMETERS = {
    "alpha": {"alpha": 0.6},
    "personalization": {"personalization": {0: 1, 5: 2}},
    # Over every node: NetworkX's pure-Python pagerank, the oracle where
    # SciPy is missing, iterates over the keys of nstart alone.
    "nstart": {"nstart": {n: 1 + n % 3 for n in [*range(34), 40, 41]}},
    "dangling": {"dangling": {0: 1, 33: 2}},
    "tol and max_iter": {"tol": 1e-12, "max_iter": 400},
    "weight None": {"weight": None},
}


@pytest.mark.parametrize("parameters", NETWORKX_PARAMETERS)
def test_networkx_parameters(parameters):
    G = nx.karate_club_graph()
    G.add_edge(40, 41)   # 41 is dangling
    keywords = NETWORKX_PARAMETERS[parameters]
    H = converted(G, keywords.get("weight", "weight"))
    ours = backend.pagerank(H, **keywords)
    theirs = networkx_pagerank(nx)(G, **keywords)
    assert l1(ours, theirs) < 1e-12


def test_unknown_personalization_keys_ignored():
    # As nx.pagerank reads the vector (personalization.get(n, 0) for each
    # node n): the other keys count nowhere, not even in the sum.
    G = nx.karate_club_graph()
    ours = backend.pagerank(converted(G), personalization={0: 1, 5: 2, "nope": 9, (1,): 3})
    theirs = networkx_pagerank(nx)(G, personalization={0: 1, 5: 2})
    assert l1(ours, theirs) < 1e-12


@pytest.mark.parametrize("weight", ["weight", "cost", None])
def test_zero_and_missing_weights_as_networkx(weight):
    G = zero_weights()
    ours = backend.pagerank(converted(G, weight), weight=weight)
    assert l1(ours, networkx_pagerank(nx)(G, weight=weight)) < 1e-12


def test_networkx_errors():
    G = converted(nx.karate_club_graph())
    with pytest.raises(nx.PowerIterationFailedConvergence, match="within 2 iterations"):
        backend.pagerank(G, max_iter=2)
    # No personalization key is a node: nx.pagerank divides by the sum 0.
    with pytest.raises(ZeroDivisionError):
        backend.pagerank(G, personalization={"0": 1})
    assert backend.pagerank(converted(nx.DiGraph())) == {}


def test_converted_graph_keeps_its_engine():
    G = converted(nx.les_miserables_graph())
    assert G.__networkx_backend__ == "varkel" and G.__networkx_cache__ == {}
    first = backend.pagerank(G)
    engine = G.engine()
    assert backend.pagerank(G, alpha=0.5) != first
    assert G.engine() is engine and backend.pagerank(G) == first
    # varkel.rank ranks a converted graph on the same engine.
    assert dict(varkel.rank(G, tol=1e-6)) == first


def test_can_run_and_should_run():
    assert backend.can_run("pagerank", (), {}) is True
    assert backend.should_run("pagerank", (), {}) is True
    assert backend.can_run("betweenness_centrality", (), {}) == (
        "the varkel backend does not implement betweenness_centrality")
    round_trip = backend.convert_to_nx(converted(nx.les_miserables_graph()))
    assert isinstance(round_trip, nx.DiGraph) and round_trip.number_of_edges() == 2 * 254


DISPATCH = textwrap.dedent("""
    import json, warnings
    import networkx as nx
    nx.config.warnings_to_ignore.add("cache")
    G = nx.les_miserables_graph()
    out = {"backends": sorted(nx.utils.backends.backends)}
    first = nx.pagerank(G, backend="varkel")
    cache = G.__networkx_cache__["backends"]["varkel"]
    (converted,) = cache.values()
    engine = converted.engine()
    again = nx.pagerank(G, backend="varkel", alpha=0.7)
    out["cached once"] = len(cache) == 1 and next(iter(cache.values())) is converted
    out["engine kept"] = converted.engine() is engine
    out["scores"] = list(first.items())
    G.add_edge("Valjean", "Napoleon", weight=5.0)   # clears the cache
    out["cleared"] = "varkel" not in G.__networkx_cache__.get("backends", {})
    with nx.config.backend_priority(algos=["varkel"]):
        nx.pagerank(G)
    out["by priority"] = "varkel" in G.__networkx_cache__["backends"]
    print(json.dumps(out))
""")


def test_networkx_dispatches_through_the_entry_point(tmp_path):
    # The entry points of an installed wheel, given by a bare dist-info.
    info = tmp_path / "varkel_probe-0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: varkel-probe\nVersion: 0\n")
    (info / "entry_points.txt").write_text(
        "[networkx.backends]\nvarkel = varkel.backend:backend_interface\n\n"
        "[networkx.backend_info]\nvarkel = varkel.backend.info:get_info\n")
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(varkel.__file__)))
    path = os.pathsep.join([str(tmp_path), package_root] + [p for p in sys.path if p])
    proc = subprocess.run([sys.executable, "-c", DISPATCH], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": path}, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert "varkel" in out["backends"]
    assert out["cached once"] and out["engine kept"] and out["cleared"] and out["by priority"]
    theirs = networkx_pagerank(nx)(nx.les_miserables_graph())
    assert l1(dict(out["scores"]), theirs) < 1e-12
