"""varkel.from_networkx and varkel.to_networkx, held against NetworkX's own
pagerank: a converted graph must rank as NetworkX ranks the original."""

import pytest

nx = pytest.importorskip("networkx")

import varkel  # noqa: E402
from varkel.pagerank import run_pagerank  # noqa: E402

from support.builds import networkx_pagerank  # noqa: E402


def weighted(graph_type, edges, nodes=()):
    G = graph_type()
    G.add_nodes_from(nodes)
    for u, v, w in edges:
        if w is None:
            G.add_edge(u, v)
        else:
            G.add_edge(u, v, weight=w)
    return G


# Each case: a NetworkX graph and the weight key to convert it with.  The
# edges mix ints and floats, leave some weights out (NetworkX counts 1), and
# there is an isolated node, which must be kept.
EDGES = [("a", "b", 2), ("b", "c", 0.5), ("c", "a", None), ("c", "b", 1.5), ("d", "a", 3.0),
         ("a", "a", 0.25), ("e", "c", None)]
CASES = {
    "directed": (weighted(nx.DiGraph, EDGES, nodes=["z"]), "weight"),
    "undirected": (weighted(nx.Graph, EDGES, nodes=["z"]), "weight"),
    "directed multigraph": (
        weighted(nx.MultiDiGraph, EDGES + [("a", "b", 1.0), ("b", "c", None), ("c", "b", 0.5)],
                 nodes=["z"]), "weight"),
    "undirected multigraph, a pair listed both ways": (
        weighted(nx.MultiGraph, EDGES + [("b", "a", 1.0), ("c", "b", 2.0), ("a", "a", 1.0)],
                 nodes=["z"]), "weight"),
    "karate club, unweighted": (nx.karate_club_graph(), None),
    "les Miserables, weighted": (nx.les_miserables_graph(), "weight"),
    "another weight key": (
        nx.DiGraph([("a", "b", {"cost": 3.0}), ("b", "a", {"cost": 1.0}), ("b", "c", {})]),
        "cost"),
}


@pytest.mark.parametrize("name", CASES)
def test_ranks_as_networkx_does(name):
    G, weight = CASES[name]
    g = varkel.from_networkx(G, weight=weight)
    assert g.nodes == list(G.nodes)
    ours = run_pagerank(g, max_iter=10_000, tol=1e-15)
    theirs = networkx_pagerank(nx)(G, weight=weight, max_iter=10_000, tol=1e-15)
    assert ours.keys() == theirs.keys()
    for node in ours:
        assert ours[node] == pytest.approx(theirs[node], abs=1e-12), node


def test_undirected_multigraph_rows_add_up_per_pair():
    G = CASES["undirected multigraph, a pair listed both ways"][0]
    rows = sorted(varkel._networkx.edge_rows(G), key=repr)
    assert ("a", "b", 3.0) in rows and ("b", "a", 3.0) in rows
    assert [r for r in rows if r[:2] == ("a", "a")] == [("a", "a", 1.25)]
    assert len(rows) == len({r[:2] for r in rows})


def test_to_networkx_round_trip():
    G, _ = CASES["directed"]
    g = varkel.from_networkx(G)
    H = varkel.to_networkx(g)
    assert isinstance(H, nx.DiGraph)
    assert list(H.nodes) == g.nodes
    assert sorted(H.edges(data="weight")) == sorted(g.edges)
    again = varkel.from_networkx(H)
    assert run_pagerank(again) == run_pagerank(g)

    H = varkel.to_networkx(g, weight="w")
    assert all("w" in data and "weight" not in data for _, _, data in H.edges(data=True))


def test_weight_that_is_not_a_number_names_the_edge():
    G = nx.DiGraph([("a", "b", {"weight": "heavy"})])
    with pytest.raises(ValueError, match=r"edge 'a' -> 'b': weight 'heavy' is not a number"):
        varkel.from_networkx(G)
