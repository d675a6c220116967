"""DiGraphs from pandas edge lists, SciPy sparse arrays and igraph graphs.

None of pandas, SciPy, NumPy or igraph is a dependency: each converter
only calls methods of the object it is given, and NumPy is imported only
when that object came from a library that needs it anyway.  Int names go
in through DiGraph.add_edges_from_arrays (int64 and float64 buffers), other
names through add_edges_from.  Each converter gives the nodes in the order
the matching NetworkX converter does, so that a ranking lists them alike.
"""

from __future__ import annotations

from array import array
from collections.abc import Hashable, Iterable, Sequence
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from varkel.di_graph import DiGraph


def _new_graph() -> DiGraph:
    from varkel.di_graph import DiGraph

    return DiGraph()


def _float64(np: Any, values: Any, what: str) -> Any:
    """values as a float64 NumPy array, refusing what is not real numbers."""
    values = np.asarray(values)
    kind = values.dtype.kind
    if kind == "c":
        raise ValueError(f"{what} holds complex numbers, not real weights")
    try:
        if kind in "USVMm":  # NumPy would parse strings; dates are no weights
            raise TypeError
        if kind == "O":  # each item through its own __float__, as DiGraph does
            return np.frombuffer(array("d", values.tolist()), dtype=np.float64)
        return np.ascontiguousarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{what} holds values that are not numbers") from None


def _int64_or_none(np: Any, values: Any) -> Any:
    """values as an int64 NumPy array when they are ints that fit, else None."""
    values = np.asarray(values)
    if values.dtype.kind == "i" or (
        values.dtype.kind == "u" and (values.size == 0 or values.max() <= 2**63 - 1)
    ):
        return np.ascontiguousarray(values, dtype=np.int64)
    return None


def from_pandas_edgelist(
    df: Any, source: Hashable = "source", target: Hashable = "target",
    weight: Hashable | None = None,
) -> DiGraph:
    """A DiGraph with an edge source -> target for each row of the pandas
    DataFrame df, weighted by its column `weight` (1.0 each when None).

    Nodes come in the order in which the rows first name them, as in
    ``nx.from_pandas_edgelist(df, source, target, weight,
    create_using=nx.DiGraph)``; a pair of nodes named again replaces the
    edge's weight.  Columns of ints become int names by the bulk path.
    """
    import numpy as np

    for role, column in (("source", source), ("target", target), ("weight", weight)):
        if column is not None and column not in df.columns:
            raise KeyError(f"from_pandas_edgelist(): no {role} column {column!r} "
                           f"(the columns are {list(df.columns)!r})")
    weights = None if weight is None else _float64(
        np, df[weight].to_numpy(), f"from_pandas_edgelist(): column {weight!r}")
    g = _new_graph()
    sources = _int64_or_none(np, df[source].to_numpy())
    targets = _int64_or_none(np, df[target].to_numpy())
    if sources is not None and targets is not None:
        g.add_edges_from_arrays(sources, targets, weights)
        return g
    names_u = df[source].tolist()
    names_v = df[target].tolist()
    if weights is None:
        g.add_edges_from(zip(names_u, names_v))
    else:
        g.add_edges_from(zip(names_u, names_v, weights.tolist()))
    return g


def _add_index_edges(
    g: DiGraph, n: int, nodes: Sequence[Any] | None, rows: Any, cols: Any, weights: Any,
) -> None:
    """Adds nodes 0..n-1 (or the names `nodes`) in order, then the edges
    rows[k] -> cols[k] with weights[k]: int64 and float64 buffers."""
    if nodes is None:
        for i in range(n):
            g.add_node(i)
        g.add_edges_from_arrays(rows, cols, weights)
        return
    for name in nodes:
        g.add_node(name)
    g.add_edges_from(zip([nodes[i] for i in rows], [nodes[j] for j in cols], weights))


def _checked_nodes(nodes: Iterable[Any] | None, n: int, caller: str) -> list[Any] | None:
    if nodes is None:
        return None
    names = list(nodes)
    if len(names) != n:
        raise ValueError(f"{caller}: nodes has {len(names)} names for {n} rows and columns")
    if len(set(names)) != n:
        raise ValueError(f"{caller}: nodes names a node more than once")
    return names


def from_scipy_sparse_array(A: Any, nodes: Iterable[Hashable] | None = None) -> DiGraph:
    """A DiGraph with an edge i -> j of weight A[i, j] for each stored entry
    of the square SciPy sparse array or matrix A (explicit zeros included;
    duplicate entries of a COO array add up, as A's value is their sum).

    Nodes are 0..n-1 in order, or the names in `nodes` (one per row), as in
    ``nx.from_scipy_sparse_array(A, create_using=nx.DiGraph)``.
    """
    import numpy as np
    import scipy.sparse

    caller = "from_scipy_sparse_array()"
    if not scipy.sparse.issparse(A):
        raise TypeError(f"{caller} needs a SciPy sparse array or matrix, "
                        f"not {type(A).__name__}")
    if len(A.shape) != 2 or A.shape[0] != A.shape[1]:
        raise ValueError(f"{caller} needs a square array, not shape {A.shape}")
    n = int(A.shape[0])
    names = _checked_nodes(nodes, n, caller)
    csr = scipy.sparse.csr_array(A, copy=True)
    csr.sum_duplicates()
    coo = csr.tocoo()
    weights = _float64(np, coo.data, caller + ": the array")
    rows = np.ascontiguousarray(coo.row, dtype=np.int64)
    cols = np.ascontiguousarray(coo.col, dtype=np.int64)
    g = _new_graph()
    if names is None:
        _add_index_edges(g, n, None, rows, cols, weights)
    else:
        _add_index_edges(g, n, names, rows.tolist(), cols.tolist(), weights.tolist())
    return g


def from_igraph(g: Any, weight: str | None = "weight") -> DiGraph:
    """A DiGraph of the igraph Graph g, ranked as NetworkX ranks the same
    graph: an undirected edge counts both ways (a self-loop once), parallel
    edges add their weights, and the edge attribute `weight` gives the
    weights (1.0 each when None or when g has no such attribute).

    Nodes are the vertices in order, named by the vertex attribute "name"
    when g has one, else by their indices 0..n-1.  NumPy is not needed.
    """
    n = g.vcount()
    names = g.vs["name"] if "name" in g.vs.attributes() else None
    if names is not None:
        names = _checked_nodes(names, n, "from_igraph()")
    ends = g.get_edgelist()
    if weight is not None and weight in g.es.attributes():
        raw = g.es[weight]
        weights = []
        for (u, v), w in zip(ends, raw):
            try:
                weights.append(float(w))
            except (TypeError, ValueError):
                raise ValueError(f"from_igraph(): edge {u} -> {v}: weight {w!r} is not a number"
                                 ) from None
    else:
        weights = [1.0] * len(ends)
    directed = g.is_directed()
    totals: dict[tuple[int, int], float] = {}
    for (u, v), w in zip(ends, weights):
        key = (u, v) if directed or u <= v else (v, u)
        totals[key] = totals.get(key, 0.0) + w
    rows, cols, ws = array("q"), array("q"), array("d")
    for (u, v), w in totals.items():
        rows.append(u)
        cols.append(v)
        ws.append(w)
        if not directed and u != v:
            rows.append(v)
            cols.append(u)
            ws.append(w)
    out = _new_graph()
    if names is None:
        _add_index_edges(out, n, None, rows, cols, ws)
    else:
        _add_index_edges(out, n, names, rows, cols, ws)
    return out

