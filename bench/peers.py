"""The PageRank implementations under test, behind one small interface.

Each library object builds its own graph from an EdgeList (untimed), runs
PageRank with one `setting` (its own stopping knob) and returns the scores
as a float64 array indexed by node.  All use damping `alpha`, a uniform
personalization and a uniform share of the dangling nodes' score, so they
compute the same vector; they differ in how they stop:

- varkel, NetworkX and the SciPy power iteration stop when the L1 change
  of one step is below N * tol;
- graph-tool stops when it is below epsilon (the setting is epsilon);
- igraph's PRPACK solver has no stopping knob.

`timed_step` gives the time of one iteration where a library lets that be
measured; see each class.
"""

from __future__ import annotations

import statistics
import time

import numpy as np

from graphs import EdgeList
from waits import build_digraph, median_time


class Library:
    key = ""
    label = ""
    has_setting = True       # False: one fixed stopping rule

    def __init__(self, edges: EdgeList, alpha: float):
        self.edges = edges
        self.alpha = alpha
        self.n = edges.num_nodes

    def run(self, setting):
        """Scores for one setting, as a float64 array."""
        raise NotImplementedError

    def call(self, setting):
        """What is timed end to end: the library's own call."""
        return self.run(setting)

    def call_default(self):
        """The library's own call with its default stopping rule, as a user
        calling it plainly gets it (damping and weights still given)."""
        raise NotImplementedError

    def run_default(self) -> np.ndarray:
        """The scores of call_default(), as a float64 array."""
        raise NotImplementedError

    def setting_for_tol(self, tol: float):
        """The setting that corresponds to a per-node tolerance tol."""
        return tol

    def iterations(self, setting, hint: int) -> int | None:
        return None

    def close(self):
        pass


# --- varkel -------------------------------------------------------------------

class Varkel(Library):
    key = "varkel"
    label = "varkel run_pagerank"

    def __init__(self, edges, alpha):
        super().__init__(edges, alpha)
        from varkel.pagerank import run_pagerank

        self.run_pagerank = run_pagerank
        self.graph = build_digraph(edges)
        self.names = range(self.n)

    def call(self, setting, max_iter=10_000, **dicts):
        return self.run_pagerank(self.graph, alpha=self.alpha, tol=setting,
                                 max_iter=max_iter, **dicts)

    def to_array(self, result: dict) -> np.ndarray:
        return np.fromiter(map(result.__getitem__, self.names), np.float64, self.n)

    def run(self, setting, max_iter=10_000):
        return self.to_array(self.call(setting, max_iter))

    def call_default(self):
        return self.run_pagerank(self.graph, alpha=self.alpha)

    def iterations_default(self):
        """Where call_default() stops: run_pagerank's default tol, within
        its default max_iter."""
        import inspect

        params = inspect.signature(self.run_pagerank).parameters
        tol, max_iter = params["tol"].default, params["max_iter"].default
        return min(self.iterations(tol, 1), max_iter)

    def run_default(self):
        return self.to_array(self.call_default())

    def iterations(self, setting, hint):
        """The iteration at which a call with `setting` stops: the smallest k
        for which max_iter = k gives the same vector, bit for bit."""
        final = self.run(setting)

        def same(k):
            return np.array_equal(self.run(setting, k), final, equal_nan=True)

        if hint >= 1 and same(hint) and (hint == 1 or not same(hint - 1)):
            return hint
        lo, hi = 0, max(1, hint)
        while not same(hi):
            lo, hi = hi, hi * 2
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (lo, mid) if same(mid) else (mid, hi)
        return hi


# --- SciPy ------------------------------------------------------------------------

def transition_matrix(edges: EdgeList, index_dtype=None):
    """CSR matrix whose row i holds the in-edges of i, each weight divided by
    its source's out-weight total; and the boolean mask of dangling nodes."""
    import scipy.sparse as sp

    out = edges.out_weight_sum()
    dangling = out == 0
    with np.errstate(divide="ignore", invalid="ignore"):
        values = edges.weight / out[edges.src]
    a = sp.csr_array((values, (edges.dst, edges.src)), shape=(edges.num_nodes,) * 2)
    if index_dtype is not None:
        a.indices = a.indices.astype(index_dtype)
        a.indptr = a.indptr.astype(index_dtype)
    return a, dangling


class ScipyPower(Library):
    """Power iteration on a SciPy CSR matrix with varkel's update and
    stopping test: x' = alpha * (A @ x) + ((1 - alpha) * p + (D * alpha) * d),
    stop when |x' - x|_1 < N * tol.  The end-to-end time includes building
    the matrix from the edge arrays, as a caller holding arrays would."""
    key = "scipy"
    label = "SciPy CSR power iteration"

    def __init__(self, edges, alpha):
        super().__init__(edges, alpha)
        self.matrix, self.dangling = transition_matrix(edges)
        self.step_times: list[float] = []   # filled by trajectory()
        self.changes: list[float] = []

    def iterate(self, a, dangling, tol, max_iter):
        """The power iteration from the uniform vector; returns the scores
        and the number of steps run."""
        n = self.n
        alpha = self.alpha
        p = np.full(n, 1.0 / n)
        d = p
        teleport = (1.0 - alpha) * p
        x = p.copy()
        dangling_idx = np.flatnonzero(dangling)
        threshold = n * tol
        steps = 0
        for _ in range(max_iter):
            mass = x[dangling_idx].sum()
            x_new = alpha * (a @ x) + (teleport + (mass * alpha) * d)
            change = np.abs(x_new - x).sum()
            x = x_new
            steps += 1
            if change < threshold:
                break
        return x, steps

    def call(self, setting, max_iter=10_000):
        a, dangling = transition_matrix(self.edges)
        return self.iterate(a, dangling, setting, max_iter)[0]

    def run(self, setting, max_iter=10_000):
        return self.call(setting, max_iter)

    # This iteration has no defaults of its own: it takes those of varkel
    # and NetworkX, which share its stopping test.
    DEFAULT_TOL = 1e-6
    DEFAULT_MAX_ITER = 100

    def call_default(self):
        return self.call(self.DEFAULT_TOL, self.DEFAULT_MAX_ITER)

    def run_default(self):
        return self.call_default()

    def iterations_default(self):
        return self.iterate(self.matrix, self.dangling, self.DEFAULT_TOL,
                            self.DEFAULT_MAX_ITER)[1]

    def iterations(self, setting, hint):
        return self.iterate(self.matrix, self.dangling, setting, 10_000)[1]

    def reference(self, max_change=1e-14, max_iter=3_000):
        """A tight solution: iterate until one step changes the scores by
        less than max_change (L1), which leaves them about
        max_change * alpha / (1 - alpha) from the fixed point."""
        return self.iterate(self.matrix, self.dangling, max_change / max(self.n, 1),
                            max_iter)[0]

    def trajectory(self, reference, max_iter=10_000, target=1e-9):
        """Runs from the start vector, recording every step's change, time
        and L1 distance to the reference, until that distance is below
        target / 100 (or max_iter).  Returns the list of distances."""
        self.changes = []
        self.step_times = []
        n = self.n
        alpha = self.alpha
        p = np.full(n, 1.0 / n)
        teleport = (1.0 - alpha) * p
        x = p.copy()
        idx = np.flatnonzero(self.dangling)
        errors = []
        for _ in range(max_iter):
            start = time.perf_counter()
            mass = x[idx].sum()
            x_new = alpha * (self.matrix @ x) + (teleport + (mass * alpha) * p)
            change = np.abs(x_new - x).sum()
            self.step_times.append(time.perf_counter() - start)
            x = x_new
            self.changes.append(float(change))
            errors.append(float(np.abs(x - reference).sum()))
            if errors[-1] < target / 100:
                break
        return errors

    def product_time(self, runs: int) -> float:
        """Median time of the bare CSR matrix-vector product A @ x."""
        x = np.full(self.n, 1.0 / max(self.n, 1))
        a = self.matrix
        reps = max(1, int(2e7 // max(self.edges.num_edges, 1)))
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            for _ in range(reps):
                a @ x
            times.append((time.perf_counter() - start) / reps)
        return statistics.median(times)


# --- NetworkX -----------------------------------------------------------------------

class NetworkX(Library):
    key = "networkx"
    label = "NetworkX pagerank"

    def __init__(self, edges, alpha):
        super().__init__(edges, alpha)
        import networkx as nx

        self.nx = nx
        self.graph = nx.DiGraph()
        self.graph.add_nodes_from(range(self.n))
        self.graph.add_weighted_edges_from(zip(edges.src.tolist(), edges.dst.tolist(),
                                               edges.weight.tolist()))
        self.names = range(self.n)

    def call(self, setting, max_iter=10_000):
        return self.nx.pagerank(self.graph, alpha=self.alpha, tol=setting,
                                max_iter=max_iter, weight="weight")

    def run(self, setting, max_iter=10_000):
        return self.to_array(self.call(setting, max_iter))

    def call_default(self):
        return self.nx.pagerank(self.graph, alpha=self.alpha, weight="weight")

    def run_default(self):
        return self.to_array(self.call_default())

    def to_array(self, result: dict) -> np.ndarray:
        return np.fromiter(map(result.__getitem__, self.names), np.float64, self.n)

    def stops_within(self, setting, k) -> bool:
        try:
            self.call(setting, k)
        except self.nx.PowerIterationFailedConvergence:
            return False
        return True

    def failing_call(self, max_iter):
        """A call that runs exactly max_iter steps (tol 0 never passes)."""
        try:
            self.call(0.0, max_iter)
        except self.nx.PowerIterationFailedConvergence:
            pass

    def step_time(self, iterations, runs):
        """Time of one NetworkX step.  Its set-up, the conversion of the
        graph to a SciPy matrix, takes far longer than its steps and varies
        more from run to run than they take, so here the conversion is
        served from a cache while calls with max_iter = 1 and max_iter = k
        are timed (the conversion alone is timed as `setup`)."""
        nx = self.nx
        convert = nx.to_scipy_sparse_array
        setup, _ = median_time(lambda: convert(self.graph, nodelist=list(self.graph),
                                               weight="weight", dtype=float), runs)
        matrix = convert(self.graph, nodelist=list(self.graph), weight="weight", dtype=float)
        k = max(2 * iterations, iterations + 20)
        nx.to_scipy_sparse_array = lambda *args, **kwargs: matrix
        try:
            t1, _ = median_time(lambda: self.failing_call(1), runs)
            tk, _ = median_time(lambda: self.failing_call(k), runs)
        finally:
            nx.to_scipy_sparse_array = convert
        return (tk - t1) / (k - 1), setup, k

    def iterations(self, setting, hint):
        """The smallest max_iter with which NetworkX converges."""
        if hint >= 1 and self.stops_within(setting, hint) and \
                (hint == 1 or not self.stops_within(setting, hint - 1)):
            return hint
        lo, hi = 0, max(1, hint)
        while not self.stops_within(setting, hi):
            lo, hi = hi, hi * 2
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (lo, mid) if self.stops_within(setting, mid) else (mid, hi)
        return hi

    def close(self):
        self.graph = None


# --- igraph -----------------------------------------------------------------------------

class IGraph(Library):
    key = "igraph"
    label = "igraph pagerank (PRPACK)"
    has_setting = False

    def __init__(self, edges, alpha):
        super().__init__(edges, alpha)
        import igraph

        pairs = np.column_stack([edges.src, edges.dst])
        self.graph = igraph.Graph(n=self.n, edges=pairs, directed=True)
        # A list: igraph takes a sequence of weights or an attribute name,
        # not an array; both cost the same per call.
        self.weights = edges.weight.tolist()

    def call(self, setting=None):
        return self.graph.pagerank(directed=True, damping=self.alpha,
                                   weights=self.weights, implementation="prpack")

    def run(self, setting=None):
        return np.asarray(self.call(setting), dtype=np.float64)

    def call_default(self):
        return self.call()

    def run_default(self):
        return self.run()

    def close(self):
        self.graph = None


# --- graph-tool ------------------------------------------------------------------------

class GraphTool(Library):
    key = "graph-tool"

    def __init__(self, edges, alpha, threads: int):
        super().__init__(edges, alpha)
        import graph_tool
        import graph_tool.centrality

        self.gt = graph_tool
        self.pagerank = graph_tool.centrality.pagerank
        self.threads = threads
        self.key = f"graph-tool-{threads}"
        self.label = f"graph-tool pagerank, {threads} thread{'s' if threads > 1 else ''}"
        self.graph = graph_tool.Graph(directed=True)
        self.graph.add_vertex(self.n)
        self.graph.add_edge_list(np.column_stack([edges.src, edges.dst]))
        self.weight = self.graph.new_edge_property("double")
        self.weight.a[:] = edges.weight

    def setting_for_tol(self, tol):
        return tol * self.n

    def call(self, setting, max_iter=None):
        return self.on_threads(epsilon=setting, max_iter=max_iter)

    def on_threads(self, **options):
        saved = self.gt.openmp_get_num_threads()
        self.gt.openmp_set_num_threads(self.threads)
        try:
            return self.pagerank(self.graph, damping=self.alpha, weight=self.weight,
                                 ret_iter=True, **options)
        finally:
            self.gt.openmp_set_num_threads(saved)

    def call_default(self):
        return self.on_threads()

    def run_default(self):
        return np.array(self.call_default()[0].a, dtype=np.float64)

    def iterations_default(self):
        return int(self.call_default()[1])

    def run(self, setting, max_iter=None):
        rank, _ = self.call(setting, max_iter)
        return np.array(rank.a, dtype=np.float64)

    def iterations(self, setting, hint):
        return int(self.call(setting)[1])

    def close(self):
        self.graph = None
        self.weight = None


# --- equal accuracy ------------------------------------------------------------------

def l1(a: np.ndarray, b: np.ndarray) -> float:
    return float(np.abs(a - b).sum())


def loosest_setting(lib: Library, reference: np.ndarray, start, step: float,
                    target: float = 1e-9, max_steps: int = 40):
    """The loosest setting, on the grid start * step**j (step < 1 tightens),
    whose result lies within `target` (L1) of the reference.  Returns
    (setting, scores, error, runs); setting is None if none was found."""
    runs = 0

    def attempt(setting):
        nonlocal runs
        runs += 1
        scores = lib.run(setting)
        return scores, l1(scores, reference)

    setting = start
    scores, error = attempt(setting)
    if error <= target:
        # Loosen while the result still meets the target.
        for _ in range(max_steps):
            looser = setting / step
            s2, e2 = attempt(looser)
            if e2 > target:
                break
            setting, scores, error = looser, s2, e2
        return setting, scores, error, runs
    for _ in range(max_steps):
        setting *= step
        scores, error = attempt(setting)
        if error <= target:
            return setting, scores, error, runs
    return None, scores, error, runs
