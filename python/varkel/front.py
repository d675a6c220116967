"""varkel.rank: PageRank of any graph a Python user holds, with every
parameter checked.

run_pagerank (varkel.pagerank) keeps its own contract: exact dicts, no range
checks, no word about convergence.  rank() is the entry to reach for first:
it takes varkel's, NetworkX's, SciPy's, pandas' and igraph's graphs and plain
edge arrays, checks the parameters and the vectors, refuses weights that
make the ranking meaningless, and raises when the power iteration does not
converge.  The numbers are the engine's (varkel.PageRank), bit for bit
those of run_pagerank on the same graph and vectors.
"""

from __future__ import annotations

import math
import numbers
import operator
import sys
import warnings
from array import array
from collections.abc import Callable, Hashable, Iterable, Mapping
from typing import TYPE_CHECKING, Any, Literal, Protocol, SupportsFloat, TypeAlias

from varkel import convert
from varkel._networkx import digraph_of

if TYPE_CHECKING:
    from varkel.di_graph import DiGraph
    from varkel.ranking import Ranking

__all__ = ["PowerIterationFailedConvergence", "rank"]

# The per-node tolerance that tol=None stands for is this total over the
# graph's nodes: the L1 change of the last iteration is below 1e-6 in all,
# as the command-line ranker's default.
DEFAULT_L1_BOUND = 1e-6
# The engine counts iterations in a signed 32-bit integer.
MAX_ITER_LIMIT = 2**31 - 1


class _Items(Protocol):
    """A vector that is not a Mapping but has items(): a pandas Series."""

    def items(self) -> Iterable[tuple[Any, Any]]: ...


# What each of the three vectors may be: a dict, any other Mapping
# (Counter, defaultdict, MappingProxyType) or a pandas Series.
Vector: TypeAlias = Mapping[Any, SupportsFloat] | _Items


class PowerIterationFailedConvergence(RuntimeError):
    """The power iteration ran max_iter iterations without its L1 change
    falling below the graph's node count times tol.

    ``ranking`` holds the last vector (a varkel.Ranking with
    ``iterations`` and ``residual``), ``num_iterations`` the count.
    """

    def __init__(self, ranking: Any, max_iter: int, bound: float) -> None:
        self.ranking = ranking
        self.num_iterations = max_iter
        super().__init__(
            f"power iteration failed to converge within {max_iter} iterations: "
            f"the last L1 change was {ranking.residual:.3g}, not below {bound:.3g} "
            "(raise max_iter, or pass on_nonconvergence='warn' to take the last vector)")


def _real(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"rank(): {name} must be a real number, not {type(value).__name__}")
    return float(value)


def _check_alpha(alpha: Any) -> float:
    value = _real("alpha", alpha)
    if not 0.0 <= value <= 1.0:
        raise ValueError(f"rank(): alpha must be between 0 and 1, not {alpha!r}")
    return value


def _check_tol(tol: Any) -> float | None:
    if tol is None:
        return None
    value = _real("tol", tol)
    if not (math.isfinite(value) and value >= 0.0):
        raise ValueError(f"rank(): tol must be a finite number >= 0, not {tol!r}")
    return value


def _check_max_iter(max_iter: Any) -> int:
    if isinstance(max_iter, bool):
        raise TypeError("rank(): max_iter must be an int, not bool")
    try:
        value = operator.index(max_iter)
    except TypeError:
        raise TypeError(f"rank(): max_iter must be an int, not {type(max_iter).__name__}"
                        ) from None
    if not 0 <= value <= MAX_ITER_LIMIT:
        raise ValueError(f"rank(): max_iter must be between 0 and {MAX_ITER_LIMIT}, "
                         f"not {value}")
    return value


def _check_threads(threads: Any) -> int | None:
    if threads is None:
        return None
    if isinstance(threads, bool):
        raise TypeError("rank(): threads must be an int or None, not bool")
    try:
        value = operator.index(threads)
    except TypeError:
        raise TypeError(f"rank(): threads must be an int or None, not {type(threads).__name__}"
                        ) from None
    if value < 1:
        raise ValueError(f"rank(): threads must be at least 1, not {value}")
    return value


def _items(name: str, vector: Any) -> Iterable[tuple[Any, Any]]:
    if isinstance(vector, Mapping):
        return vector.items()
    items = getattr(vector, "items", None)
    # A pandas Series: items() pairs its index with its values.
    if callable(items) and hasattr(vector, "index"):
        return items()  # type: ignore[no-any-return]
    raise TypeError(f"rank(): {name} must be a dict, another Mapping or a pandas Series, "
                    f"not {type(vector).__name__}")


def _check_vector(name: str, vector: Any, has_node: Callable[[Any], bool]
                  ) -> dict[Any, float] | None:
    """The vector as an exact dict of the graph's nodes to floats.

    Keys that are not nodes are dropped with one warning that counts them;
    a vector none of whose keys is a node, a value that is not a finite
    number >= 0 and a vector that adds up to 0 are refused."""
    if vector is None:
        return None
    kept: dict[Any, float] = {}
    unknown = 0
    example: Any = None
    for key, value in _items(name, vector):
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"rank(): {name}[{key!r}] is {value!r}, not a number")
        number = float(value)
        if not (math.isfinite(number) and number >= 0.0):
            raise ValueError(f"rank(): {name}[{key!r}] is {value!r}; values must be finite "
                             "numbers >= 0")
        try:
            known = has_node(key)
        except TypeError:  # an unhashable key cannot name a node
            known = False
        if known:
            kept[key] = number
        else:
            if unknown == 0:
                example = key
            unknown += 1
    if unknown and not kept:
        raise ValueError(f"rank(): no key of {name} is a node of the graph "
                         f"(such as {example!r}, a {type(example).__name__})")
    if unknown:
        warnings.warn(f"rank(): {unknown} key{'s' if unknown != 1 else ''} of {name} "
                      f"{'are not nodes' if unknown != 1 else 'is not a node'} of the graph "
                      f"and {'were' if unknown != 1 else 'was'} ignored "
                      f"(such as {example!r}, a {type(example).__name__})",
                      stacklevel=3)
    if not kept:
        # An empty vector: every known value adds up to 0 too.
        raise ValueError(f"rank(): {name} is empty")
    if math.fsum(kept.values()) == 0.0:
        raise ValueError(f"rank(): the values of {name} add up to 0")
    return kept


def _module_of(obj: Any, package: str) -> bool:
    return any(t.__module__.split(".", 1)[0] == package for t in type(obj).__mro__)


# The weights of a graph that rank() converted itself, for the check that
# each is a finite number >= 0: a list, a NumPy array, None when every edge
# weighs 1, or SCAN for a DiGraph given as it is (its edges are read).
SCAN = object()


def _weights_fine(weights: Any) -> bool:
    """True when every weight is certainly a finite number >= 0 (False may
    also mean a sum too large for a float: the scan then decides)."""
    if weights is None:
        return True
    if hasattr(weights, "dtype"):
        np = sys.modules["numpy"]
        return bool(weights.size == 0 or (np.isfinite(weights).all() and weights.min() >= 0))
    if not weights:
        return True
    try:
        return min(weights) >= 0 and math.isfinite(math.fsum(weights))
    except OverflowError:
        # fsum's partial sums overflowed: the weights may still all be
        # finite, and the scan (then the engine's out-weight totals) decides.
        return False


def _weight_problem(g: DiGraph, weights: Any) -> str | None:
    """The first edge of g whose weight is negative or not finite, as a
    message, or None when there is none."""
    edges = None
    if weights is SCAN:
        edges = g.edges
        weights = [w for _, _, w in edges]
    if _weights_fine(weights):
        return None
    for u, v, w in g.edges if edges is None else edges:
        if not math.isfinite(w):
            return f"edge {u!r} -> {v!r} has weight {w!r}; weights must be finite numbers"
        if w < 0:
            return f"edge {u!r} -> {v!r} has negative weight {w!r}; weights must be >= 0"
    return None


def _weight_problem_at(weights: Any, ends: Callable[[int], tuple[Any, Any]]) -> str | None:
    """As _weight_problem, for weights given by row: ends(i) names row i's
    edge."""
    if _weights_fine(weights):
        return None
    values = weights.tolist() if hasattr(weights, "tolist") else weights
    for i, w in enumerate(values):
        if not math.isfinite(w):
            u, v = ends(i)
            return f"edge {u!r} -> {v!r} has weight {w!r}; weights must be finite numbers"
        if w < 0:
            u, v = ends(i)
            return f"edge {u!r} -> {v!r} has negative weight {w!r}; weights must be >= 0"
    return None


class _Rows:
    """Edge rows that go to the engine straight (PageRank.from_edges, which
    numbers the nodes as a DiGraph built from the rows would): the columns
    and their weights (None for 1 each)."""

    __slots__ = ("sources", "targets", "weights", "_engine", "_names")

    def __init__(self, sources: Any, targets: Any, weights: Any) -> None:
        if len(sources) != len(targets) or (weights is not None and len(weights) != len(sources)):
            raise ValueError("rank(): sources, targets and weights differ in length")
        self.sources, self.targets, self.weights = sources, targets, weights
        self._engine: Any = None
        self._names: set[Any] | None = None

    def problem(self) -> str | None:
        return _weight_problem_at(self.weights, lambda i: (self.sources[i], self.targets[i]))

    def engine(self) -> Any:
        if self._engine is None:
            import varkel

            self._engine = varkel.PageRank.from_edges(self.sources, self.targets, self.weights)
        return self._engine

    def has_node(self, key: Any) -> bool:
        """Whether key names a node (the engine's names, as a set once)."""
        if self._names is None:
            self._names = set(self.engine().nodes)
        return key in self._names


def _float_column(values: Any) -> Any:
    """A column of weights as a float64 buffer (NumPy when it is loaded)."""
    if "numpy" in sys.modules:
        return convert._float64(sys.modules["numpy"], values, "rank(): weights")
    try:
        return array("d", values)
    except TypeError:
        raise ValueError("rank(): weights holds values that are not numbers") from None


def _name_column(values: Any) -> Any:
    """A column of names: an int64 NumPy array for ints, else a list."""
    if "numpy" in sys.modules:
        column = convert._int64_or_none(sys.modules["numpy"], values)
        if column is not None:
            return column
    return values.tolist() if hasattr(values, "tolist") else list(values)


def _arrays_rows(edges: tuple[Any, ...], weight: Any) -> _Rows:
    """The rows of (sources, targets) or (sources, targets, weights)."""
    if len(edges) not in (2, 3):
        raise ValueError(f"rank(): a tuple of edges holds (sources, targets) or (sources, "
                         f"targets, weights), not {len(edges)} items")
    weights = edges[2] if len(edges) == 3 and weight is not None else None
    return _Rows(_name_column(edges[0]), _name_column(edges[1]),
                 None if weights is None else _float_column(weights))


def _frame_rows(df: Any, weight: Any, source: Hashable, target: Hashable) -> _Rows:
    """The rows of a pandas DataFrame of edges."""
    column = weight if weight is not None and (
        weight != "weight" or weight in df.columns) else None
    for role, name in (("source", source), ("target", target), ("weight", column)):
        if name is not None and name not in df.columns:
            raise KeyError(f"rank(): no {role} column {name!r} "
                           f"(the columns are {list(df.columns)!r})")
    return _Rows(_name_column(df[source].to_numpy()), _name_column(df[target].to_numpy()),
                 None if column is None else _float_column(df[column].to_numpy()))


def _unweighted(graph: DiGraph) -> DiGraph:
    from varkel.di_graph import DiGraph

    g = DiGraph()
    for node in graph.nodes:
        g.add_node(node)
    g.add_edges_from((u, v) for u, v, _ in graph.edges)
    return g


def _convert(graph: Any, weight: Any, source: Hashable, target: Hashable,
             nodes: Iterable[Hashable] | None) -> tuple[DiGraph, Any] | _Rows:
    """What rank() ranks for `graph` (as rank's docstring says): a DiGraph
    and its weights for the check (see SCAN), or edge rows for the engine."""
    from varkel.di_graph import DiGraph

    if isinstance(graph, DiGraph):
        return (graph, SCAN) if weight is not None else (_unweighted(graph), None)
    if getattr(graph, "__networkx_backend__", None) == "varkel":
        return graph.digraph, SCAN
    if _module_of(graph, "networkx"):
        g, rows = digraph_of(graph, weight)
        return g, None if weight is None else [row[2] for row in rows]
    if "scipy.sparse" in sys.modules and sys.modules["scipy.sparse"].issparse(graph):
        g = convert.from_scipy_sparse_array(graph, nodes=nodes)
        return (g, SCAN) if weight is not None else (_unweighted(g), None)
    if "pandas" in sys.modules and isinstance(graph, sys.modules["pandas"].DataFrame):
        return _frame_rows(graph, weight, source, target)
    if _module_of(graph, "igraph"):
        return convert.from_igraph(graph, weight=weight), SCAN
    if isinstance(graph, tuple):
        return _arrays_rows(graph, weight)
    raise TypeError("rank(): graph must be a varkel DiGraph, a NetworkX graph, a SciPy sparse "
                    "array, a pandas DataFrame of edges, an igraph Graph or a tuple (sources, "
                    f"targets[, weights]), not {type(graph).__name__}")


def rank(
    graph: Any,
    *,
    alpha: float = 0.85,
    personalization: Vector | None = None,
    init_score: Vector | None = None,
    dangling_weight: Vector | None = None,
    weight: Hashable | None = "weight",
    max_iter: int = 100,
    tol: float | None = None,
    threads: int | None = None,
    on_nonconvergence: Literal["raise", "warn"] = "raise",
    source: Hashable = "source",
    target: Hashable = "target",
    nodes: Iterable[Hashable] | None = None,
) -> Ranking:
    """Rank the nodes of a directed graph by PageRank.

    graph: a varkel DiGraph; any NetworkX graph (an undirected edge counts
    both ways, parallel edges of a multigraph add their weights, as
    nx.pagerank ranks it); a SciPy sparse array or matrix (entry [i, j] is
    the edge i -> j; nodes 0..n-1, or the names in `nodes`); a pandas
    DataFrame with one edge per row (columns `source`, `target` and, when
    present, `weight`); an igraph Graph; or a tuple (sources, targets) or
    (sources, targets, weights) of equal-length arrays.

    alpha: the damping factor, between 0 and 1.
    personalization, init_score, dangling_weight: node -> weight, as a dict,
    any other Mapping (Counter, defaultdict) or a pandas Series; None for
    uniform.  Keys that are not nodes are dropped with one warning; when no
    key is a node, or a value is negative or not finite, ValueError.  Each
    vector is scaled to add up to 1.  dangling_weight spreads the score of
    nodes without out-edges (default: as personalization).
    weight: the edge attribute (NetworkX, igraph) or column (pandas) that
    holds the weights, None for 1.0 each.  Weights must be finite and >= 0.
    max_iter: the most iterations to run (an int >= 0).
    tol: per node: the iteration stops when its L1 change is below the node
    count times tol (NetworkX's rule).  None (the default) stands for
    1e-6 / node count: the L1 change below 1e-6 in all, however large the
    graph; nx.pagerank's tol=1e-6 lets the change be 1e-6 per node.
    threads: worker threads of the engine, None for its choice.
    on_nonconvergence: "raise" (the default) raises
    varkel.PowerIterationFailedConvergence, a RuntimeError that holds the
    last vector; "warn" returns that vector with a RuntimeWarning.

    Returns a varkel.Ranking: a read-only mapping node -> score in node
    order, scores adding up to 1, with .iterations, .residual (the last L1
    change), .converged, .top(k), .to_numpy() and .to_pandas().
    Ctrl-C stops a long run with KeyboardInterrupt.
    """
    import varkel

    alpha_value = _check_alpha(alpha)
    tol_value = _check_tol(tol)
    max_iter_value = _check_max_iter(max_iter)
    threads_value = _check_threads(threads)
    if on_nonconvergence not in ("raise", "warn"):
        raise ValueError("rank(): on_nonconvergence must be 'raise' or 'warn', "
                         f"not {on_nonconvergence!r}")
    prepared = _convert(graph, weight, source, target, nodes)
    if isinstance(prepared, _Rows):
        problem = prepared.problem()
        if problem is not None:
            raise ValueError("rank(): " + problem)
        engine = prepared.engine()
        has_node: Callable[[Any], bool] = prepared.has_node
        n = engine.num_nodes
    else:
        g, weights = prepared
        has_node = g.has_node
        n = len(g)
    if n == 0:
        empty = engine if isinstance(prepared, _Rows) else varkel.PageRank(g)
        return empty.run(alpha=alpha_value, max_iter=0)
    vectors = {name: _check_vector(name, vector, has_node) for name, vector in (
        ("init_score", init_score), ("personalization", personalization),
        ("dangling_weight", dangling_weight))}
    if not isinstance(prepared, _Rows):
        problem = _weight_problem(g, weights)
        if problem is not None:
            raise ValueError("rank(): " + problem)
        if getattr(graph, "__networkx_backend__", None) == "varkel":
            engine = graph.engine()  # built once per converted graph
        else:
            engine = varkel.PageRank(g)
    per_node = DEFAULT_L1_BOUND / n if tol_value is None else tol_value
    ranking = engine.run(alpha=alpha_value, max_iter=max_iter_value, tol=per_node,
                         threads=threads_value, **vectors)
    if not ranking.converged:
        failure = PowerIterationFailedConvergence(ranking, max_iter_value, n * per_node)
        if on_nonconvergence == "raise":
            raise failure
        warnings.warn(str(failure).split(" (raise", 1)[0], RuntimeWarning, stacklevel=2)
    return ranking  # type: ignore[no-any-return]
