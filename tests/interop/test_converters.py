"""varkel.from_pandas_edgelist, from_scipy_sparse_array and from_igraph,
held against the peers' own converters to NetworkX: the same nodes in the
same order and the same weighted edges, so that a ranking lists them alike."""

import importlib

import pytest

import varkel

from support.builds import FREE_THREADED


def peer(name):
    """The compiled peer library `name` (NumPy, SciPy, pandas, igraph,
    mypy).  None is built for the free-threaded interpreter, and importing
    the default build's igraph there crashes it, so on that build the test
    is skipped without importing."""
    if FREE_THREADED:
        pytest.skip(f"{name} is not built for the free-threaded interpreter")
    return importlib.import_module(name)


def edge_map(edges):
    return {(u, v): float(w) for u, v, w in edges}


def nx_edges(G, weight="weight"):
    return {(u, v): float(w) for u, v, w in G.edges(data=weight, default=1.0)}


PANDAS_CASES = {
    "int names, weighted": ({"source": [3, 1, 2, 3], "target": [1, 2, 3, 0],
                             "weight": [0.5, 2, 1.5, 4]}, "weight"),
    "int names, unweighted": ({"source": [3, 1, 2], "target": [1, 2, 3]}, None),
    "str names": ({"source": ["b", "a", "c"], "target": ["a", "c", "b"],
                   "weight": [1.0, 2.5, 3]}, "weight"),
    "mixed names, object column": ({"source": ["a", 1, (2, 3)], "target": [1, "a", "a"],
                                    "weight": [1, 2, 3]}, "weight"),
    "a pair repeated: the last weight": ({"source": [1, 2, 1], "target": [2, 1, 2],
                                          "weight": [5.0, 1.0, 7.0]}, "weight"),
    "uint names": ({"source": [5, 6], "target": [6, 7]}, None),
}


@pytest.mark.parametrize("name", PANDAS_CASES)
def test_from_pandas_edgelist_as_networkx(name):
    pd = peer("pandas")
    nx = pytest.importorskip("networkx")
    columns, weight = PANDAS_CASES[name]
    df = pd.DataFrame(columns)
    if name == "uint names":
        df = df.astype("uint32")
    g = varkel.from_pandas_edgelist(df, weight=weight)
    G = nx.from_pandas_edgelist(df, edge_attr=weight, create_using=nx.DiGraph)
    assert g.nodes == list(G.nodes)
    assert edge_map(g.edges) == nx_edges(G)
    if "int names" in name:
        # Python ints, however the column stores them.
        assert all(type(n) is int for n in g.nodes)


def test_from_pandas_edgelist_other_columns():
    pd = peer("pandas")
    df = pd.DataFrame({"from": ["x", "y"], "to": ["y", "z"], "w": [2.0, 3.0], "other": [1, 1]})
    g = varkel.from_pandas_edgelist(df, source="from", target="to", weight="w")
    assert g.edges == [("x", "y", 2.0), ("y", "z", 3.0)]


def sparse_cases(sp, np):
    dense = np.array([[0, 2, 0, 0], [1, 0, 3.5, 0], [0, 0, 0, 0], [1, 1, 1, 1]], dtype=float)
    coo = sp.coo_array((np.array([1.0, 2.0, 4.0]), (np.array([0, 0, 2]), np.array([1, 1, 0]))),
                       shape=(4, 4))
    zero = sp.csr_array((np.array([0.0, 1.0]), (np.array([0, 1]), np.array([1, 0]))),
                        shape=(3, 3))
    return {
        "csr array, an isolated node": (sp.csr_array(dense), None),
        "csr matrix": (sp.csr_matrix(dense), None),
        "int entries, named nodes": (sp.csc_array(dense.astype(np.int64)), ["a", "b", "c", "d"]),
        "coo with a duplicate entry: its sum": (coo, None),
        "an explicit zero is an edge": (zero, None),
    }


@pytest.mark.parametrize("case", ["csr array, an isolated node", "csr matrix",
                                  "int entries, named nodes",
                                  "coo with a duplicate entry: its sum",
                                  "an explicit zero is an edge"])
def test_from_scipy_sparse_array(case):
    sp = peer("scipy.sparse")
    np = peer("numpy")
    A, nodes = sparse_cases(sp, np)[case]
    g = varkel.from_scipy_sparse_array(A, nodes=nodes)
    names = list(range(A.shape[0])) if nodes is None else nodes
    assert g.nodes == names
    csr = sp.csr_array(A)
    csr.sum_duplicates()
    coo = csr.tocoo()
    expected = {(names[i], names[j]): float(w)
                for i, j, w in zip(coo.row.tolist(), coo.col.tolist(), coo.data.tolist())}
    assert edge_map(g.edges) == expected
    assert all(type(n) is int for n in g.nodes) or nodes is not None
    # A duplicate-free array converts as NetworkX converts it.
    if case != "coo with a duplicate entry: its sum":
        nx = pytest.importorskip("networkx")
        G = nx.from_scipy_sparse_array(A, create_using=nx.DiGraph)
        if nodes is not None:
            G = nx.relabel_nodes(G, dict(enumerate(nodes)))
        assert edge_map(g.edges) == nx_edges(G)


def igraph_cases(ig):
    named = ig.Graph(directed=True)
    named.add_vertices(["p", "q", "r", "s"])
    named.add_edges([("p", "q"), ("q", "r"), ("r", "p"), ("p", "q")])
    named.es["weight"] = [1.0, 2.0, 0.5, 3.0]
    undirected = ig.Graph([(0, 1), (1, 2), (2, 2), (1, 0), (3, 1)])
    undirected.es["w"] = [1, 2, 3, 4, 5]
    return {
        "directed, parallel edges, named vertices": (named, "weight"),
        "undirected, a pair twice, a self-loop, another weight key": (undirected, "w"),
        "no such weight attribute: 1 each": (undirected, "weight"),
        "weight None": (named, None),
        "isolated vertices": (ig.Graph(n=5, edges=[(4, 0)], directed=True), "weight"),
    }


@pytest.mark.parametrize("case", ["directed, parallel edges, named vertices",
                                  "undirected, a pair twice, a self-loop, another weight key",
                                  "no such weight attribute: 1 each", "weight None",
                                  "isolated vertices"])
def test_from_igraph_ranks_as_networkx(case):
    ig = peer("igraph")
    nx = pytest.importorskip("networkx")
    g_ig, weight = igraph_cases(ig)[case]
    g = varkel.from_igraph(g_ig, weight=weight)
    G = g_ig.to_networkx()
    names = g_ig.vs["name"] if "name" in g_ig.vs.attributes() else list(range(g_ig.vcount()))
    assert g.nodes == names
    G = nx.relabel_nodes(G, dict(enumerate(names)))
    key = weight if weight in g_ig.es.attributes() else None
    # from_networkx applies NetworkX's reading of the same graph.
    assert edge_map(g.edges) == edge_map(varkel.from_networkx(G, weight=key).edges)


@pytest.mark.parametrize("call, error, message", [
    (lambda pd, sp, np: varkel.from_pandas_edgelist(pd.DataFrame({"a": [1]}), source="a"),
     KeyError, r"no target column 'target' \(the columns are \['a'\]\)"),
    (lambda pd, sp, np: varkel.from_pandas_edgelist(
        pd.DataFrame({"source": [1], "target": [2], "w": ["heavy"]}), weight="w"),
     ValueError, r"column 'w' holds values that are not numbers"),
    (lambda pd, sp, np: varkel.from_scipy_sparse_array(sp.csr_array(np.ones((2, 3)))),
     ValueError, r"needs a square array, not shape \(2, 3\)"),
    (lambda pd, sp, np: varkel.from_scipy_sparse_array(np.ones((2, 2))),
     TypeError, r"needs a SciPy sparse array or matrix, not ndarray"),
    (lambda pd, sp, np: varkel.from_scipy_sparse_array(sp.eye_array(2), nodes=["a"]),
     ValueError, r"nodes has 1 names for 2 rows and columns"),
    (lambda pd, sp, np: varkel.from_scipy_sparse_array(sp.eye_array(2), nodes=["a", "a"]),
     ValueError, r"nodes names a node more than once"),
    (lambda pd, sp, np: varkel.from_scipy_sparse_array(sp.eye_array(2, dtype=complex)),
     ValueError, r"holds complex numbers"),
], ids=["missing column", "weights not numbers", "not square", "not sparse",
        "nodes of another length", "nodes repeated", "complex"])
def test_converter_refusals(call, error, message):
    pd = peer("pandas")
    sp = peer("scipy.sparse")
    np = peer("numpy")
    with pytest.raises(error, match=message):
        call(pd, sp, np)


def test_from_igraph_weight_not_a_number():
    ig = peer("igraph")
    g = ig.Graph([(0, 1)], directed=True)
    g.es["weight"] = ["heavy"]
    with pytest.raises(ValueError, match=r"edge 0 -> 1: weight 'heavy' is not a number"):
        varkel.from_igraph(g)
