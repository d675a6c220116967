"""varkel.rank against nx.pagerank: every kind of input rank() takes, on
NetworkX's generators and the collection graphs, and every parameter.  At
the same per-node tol both run the same iterations, so the scores agree to
rounding (1e-12 in L1 is the bar)."""

import pytest

nx = pytest.importorskip("networkx")

import varkel  # noqa: E402
from varkel._networkx import edge_rows  # noqa: E402

from front_graphs import l1, networkx_graphs, peer  # noqa: E402
from support.builds import networkx_pagerank  # noqa: E402

GRAPHS = networkx_graphs(nx)


def as_input(kind, G, weight):
    """(what rank() gets, its extra keywords, the NetworkX graph that
    nx.pagerank ranks for the same input, and the weight key to rank it by)."""
    if kind == "networkx graph":
        return G, {"weight": weight}, G, weight
    rows = list(edge_rows(G, weight))
    nodes = list(G)
    D = nx.DiGraph()
    D.add_nodes_from(nodes)
    D.add_weighted_edges_from(rows)
    if kind == "varkel DiGraph":
        return varkel.from_networkx(G, weight=weight), {}, D, "weight"
    # The remaining kinds hold edges only: isolated nodes are not in them.
    E = nx.DiGraph()
    E.add_weighted_edges_from(rows)
    if kind == "tuple of lists":
        return tuple(map(list, zip(*rows))), {}, E, "weight"
    if kind == "tuple of int arrays":
        np = peer("numpy")
        index = {n: i for i, n in enumerate(nodes)}
        src = np.array([index[u] for u, _, _ in rows])
        dst = np.array([index[v] for _, v, _ in rows])
        w = np.array([w for _, _, w in rows])
        return (src, dst, w), {}, nx.relabel_nodes(E, index), "weight"
    if kind == "pandas DataFrame":
        pd = peer("pandas")
        df = pd.DataFrame(rows, columns=["from", "to", "w"])
        return df, {"source": "from", "target": "to", "weight": "w"}, E, "weight"
    if kind == "SciPy sparse array":
        peer("scipy")
        return nx.to_scipy_sparse_array(D, nodelist=nodes), {"nodes": nodes}, D, "weight"
    if kind == "igraph Graph":
        ig = peer("igraph")
        index = {n: i for i, n in enumerate(nodes)}
        data = list(G.edges(data=weight, default=1.0)) if weight else [
            (u, v, 1.0) for u, v in G.edges()]
        g = ig.Graph(n=len(nodes), edges=[(index[u], index[v]) for u, v, _ in data],
                     directed=G.is_directed())
        g.vs["name"] = nodes
        g.es["weight"] = [w for _, _, w in data]
        return g, {}, G, weight
    raise AssertionError(kind)


KINDS = ["networkx graph", "varkel DiGraph", "tuple of lists", "tuple of int arrays",
         "pandas DataFrame", "SciPy sparse array", "igraph Graph"]


@pytest.mark.parametrize("graph", GRAPHS)
@pytest.mark.parametrize("kind", KINDS)
def test_every_input_kind_ranks_as_networkx(kind, graph):
    G, weight = GRAPHS[graph]
    source, keywords, oracle, oracle_weight = as_input(kind, G, weight)
    ours = varkel.rank(source, tol=1e-6, **keywords)
    theirs = networkx_pagerank(nx)(oracle, weight=oracle_weight)
    assert ours.converged
    assert set(ours) == set(theirs)
    assert l1(ours, theirs) < 1e-12


# A digraph with int names, weights, dangling nodes and no isolated node,
# so that every kind holds the same nodes under the same names.
def parameter_graph():
    G = nx.gnp_random_graph(60, 0.06, seed=11, directed=True)
    G.remove_nodes_from([n for n in list(G) if G.degree(n) == 0])
    for i, (_, _, data) in enumerate(G.edges(data=True)):
        data["weight"] = 1.0 + (i * 7919 % 13) / 4
    return G


# A start vector over every node: NetworkX's pure-Python pagerank (the
# oracle where SciPy is missing) iterates over the keys of nstart alone.
NSTART = {n: 1 + n % 3 for n in parameter_graph()}

PARAMETERS = {
    "alpha 0.5": ({"alpha": 0.5}, {"alpha": 0.5}),
    "alpha 0": ({"alpha": 0.0}, {"alpha": 0.0}),
    "alpha 0.99, more iterations": ({"alpha": 0.99, "max_iter": 3000},
                                    {"alpha": 0.99, "max_iter": 3000}),
    "personalization": ({"personalization": {1: 2.0, 5: 1, 9: 0.5}},
                        {"personalization": {1: 2.0, 5: 1, 9: 0.5}}),
    "init_score is nstart": ({"init_score": NSTART}, {"nstart": NSTART}),
    "dangling_weight is dangling": ({"dangling_weight": {2: 1.0, 3: 4.0}},
                                    {"dangling": {2: 1.0, 3: 4.0}}),
    "all three vectors": ({"personalization": {4: 1}, "init_score": NSTART,
                           "dangling_weight": {8: 1}},
                          {"personalization": {4: 1}, "nstart": NSTART, "dangling": {8: 1}}),
    "tol 1e-10": ({"tol": 1e-10, "max_iter": 500}, {"tol": 1e-10, "max_iter": 500}),
    "threads 2": ({"threads": 2}, {}),
}


@pytest.mark.parametrize("parameters", PARAMETERS)
@pytest.mark.parametrize("kind", KINDS)
def test_every_parameter_as_networkx(kind, parameters):
    ours_kw, theirs_kw = PARAMETERS[parameters]
    G = parameter_graph()
    source, keywords, oracle, _ = as_input(kind, G, "weight")
    ours = varkel.rank(source, **{"tol": 1e-6, **keywords, **ours_kw})
    theirs = networkx_pagerank(nx)(oracle, **theirs_kw)
    assert set(ours) == set(theirs)
    assert l1(ours, theirs) < 1e-12


@pytest.mark.parametrize("graph", ["karate club (undirected)",
                                   "scale-free multidigraph (parallel edges, self-loops)"])
def test_weight_none_ranks_unweighted(graph):
    G, _ = GRAPHS[graph]
    # A multigraph's parallel edges count one each.
    theirs = networkx_pagerank(nx)(G, weight=None)
    assert l1(varkel.rank(G, weight=None, tol=1e-6), theirs) < 1e-12
    # A DiGraph's own weights are left out too (one edge per pair).
    weighted = varkel.from_networkx(G)
    theirs = networkx_pagerank(nx)(nx.DiGraph(G), weight=None)
    assert l1(varkel.rank(weighted, weight=None, tol=1e-6), theirs) < 1e-12
