"""Where users wait: the fixed cost of a call, graph building, the CLI.

These measurements need no NumPy, so they run on both builds of the
interpreter (the free-threaded one has no NumPy and no peers); the peers'
parts are taken when the peers import.

- The fixed cost of a call: a call with max_iter=0 (the Python layer and
  the kernel's matrix build) over the time of one iteration, which is
  (a K-iteration call − the max_iter=0 call) / K, with tol=0 so that
  exactly that many iterations run (K = 100 up to 2·10^6 edges, else 20).  The matrix
  build's share of the 20-iteration call is the max_iter=0 call less the same call on a
  graph of the same nodes without edges (what is left is the part of the
  build that the edges cost).  The 20-iteration call's scores are hashed:
  a change that keeps every bit keeps the hash.
- Graph building: DiGraph.add_edges_from on one Python list of (u, v, w)
  tuples; DiGraph.add_edges_from_arrays on arrays, when the DiGraph has
  it; igraph's Graph(n, edges, directed=True, edge_attrs=...) on the same
  pairs and weights as lists; graph-tool's add_edge_list on a NumPy array
  with the weights as an edge property.  Each timed from nothing to the
  built graph; the graph is released outside the timing.
- The CLI: `python -m varkel rank FILE --quiet --top 1` in a subprocess on
  the graph written as an edge list, against igraph's Read_Ncol and
  pagerank on the same file in a subprocess too, so that both pay for
  starting the interpreter and their imports.
"""

from __future__ import annotations

import array
import gc
import hashlib
import statistics
import subprocess
import sys
import time

ALPHA = 0.85
ITERATIONS = 20         # the call whose matrix-build share is reported
# Up to SMALL_EDGES edges, one iteration is timed from a call of LONG_CALL
# iterations, whose difference from the max_iter=0 call stands well above
# the timing noise, and the calls are sampled at least SMALL_RUNS times.
SMALL_EDGES = 2_000_000
LONG_CALL = 100
SMALL_RUNS = 7
CHUNK = 1 << 20         # edges per add_edges_from when a graph is built for ranking

IGRAPH_CLI = (
    "import sys, igraph\n"
    "g = igraph.Graph.Read_Ncol(sys.argv[1], weights=True, directed=True)\n"
    "g.pagerank(directed=True, damping=%r, weights='weight')\n" % ALPHA)


def _sample(fn, number: int = 1, keep: bool = False) -> float:
    """Seconds per call of `number` calls of fn() in a row, the cyclic
    garbage collector off (as timeit does).  With keep, fn()'s result is
    released after the clock stops."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        if keep:
            result = fn()
        else:
            for _ in range(number):
                fn()
        seconds = (time.perf_counter() - start) / number
    finally:
        gc.enable()
    if keep:
        del result
    return seconds


def median_time(fn, runs: int) -> tuple[float, list[float]]:
    """Median wall time of `runs` calls of fn(), and the times."""
    times = [_sample(fn) for _ in range(runs)]
    return statistics.median(times), times


def interleaved_times(fns, runs: int, min_seconds: float = 0.02) -> list[float]:
    """Median time of one call of each fn, after a warm-up call.  Their
    samples are taken in turn, one of each per round, so that a slow spell
    of a shared machine hits them all alike; each sample times enough calls
    in a row to last about min_seconds, so that calls of a few microseconds
    are timed as reliably as long ones."""
    numbers = []
    for fn in fns:
        fn()
        once = _sample(fn)
        numbers.append(max(1, int(min_seconds / max(once, 1e-9))) if once < min_seconds else 1)
    samples = [[] for _ in fns]
    for _ in range(runs):
        for fn, number, out in zip(fns, numbers, samples):
            out.append(_sample(fn, number))
    return [statistics.median(s) for s in samples]


def median_build_time(build, runs: int) -> float:
    """Median time of build(), whose result is released after the clock
    stops: tearing a graph down is not part of building it."""
    return statistics.median(_sample(build, keep=True) for _ in range(runs))


def heavy_runs(runs: int, num_edges: int) -> int:
    """Runs for the measurements that take seconds per run on large graphs
    (building, the CLI): at most 3 above 2·10^6 edges."""
    return runs if num_edges <= SMALL_EDGES else min(runs, 3)


def build_digraph(edges, chunk: int = CHUNK):
    """A varkel DiGraph of the edge list, added in chunks so that the
    tuples of one chunk at a time exist."""
    from varkel.di_graph import DiGraph

    graph = DiGraph()
    src, dst, w = edges.src, edges.dst, edges.weight
    for lo in range(0, edges.num_edges, chunk):
        hi = lo + chunk
        graph.add_edges_from(zip(src[lo:hi].tolist(), dst[lo:hi].tolist(), w[lo:hi].tolist()))
    if graph.number_of_nodes() != edges.num_nodes:
        raise RuntimeError("the DiGraph does not have every node of the edge list")
    return graph


# --- the fixed cost of a call ---------------------------------------------------------

def call_costs(graph, num_nodes: int, num_edges: int, runs: int) -> dict:
    """The max_iter=0 call, one iteration, the fixed cost in iterations and
    the matrix build's share of a 20-iteration call (see the module
    docstring)."""
    from varkel.di_graph import DiGraph
    from varkel.pagerank import run_pagerank

    def call(g, k):
        return run_pagerank(g, alpha=ALPHA, max_iter=k, tol=0.0)

    small = num_edges <= SMALL_EDGES
    k = LONG_CALL if small else ITERATIONS
    result = call(graph, ITERATIONS)
    nodes_only = DiGraph()
    for node in range(num_nodes):
        nodes_only.add_node(node)
    fns = [lambda: call(graph, 0), lambda: call(graph, ITERATIONS), lambda: call(nodes_only, 0)]
    if k != ITERATIONS:
        fns.append(lambda: call(graph, k))
    times = interleaved_times(fns, max(runs, SMALL_RUNS) if small else runs)
    nodes_only = None  # the lambdas above hold it; this lets it go
    t0, t20, tn = times[:3]
    tk = times[3] if k != ITERATIONS else t20
    per_iter = (tk - t0) / k
    return {
        "max_iter_0": t0, f"max_iter_{ITERATIONS}": t20, "per_iter": per_iter,
        "per_iter_from": k,
        "fixed_cost_iterations": t0 / per_iter if per_iter > 0 else None,
        "nodes_only_max_iter_0": tn,
        "build_share": max(t0 - tn, 0.0) / t20,
        "layer_share": min(tn, t0) / t20,
        "result_hash": result_hash(result),
    }


def result_hash(result: dict) -> str:
    """The first 16 hex digits of the SHA-256 of the scores' bits, in the
    order of the node names' repr (names of any type): the same graph
    ranked the same way gives the same hash, whatever changed in how it was
    built or ranked, as long as every score keeps its bits."""
    scores = array.array("d", (result[k] for k in sorted(result, key=repr)))
    if sys.byteorder != "little":
        scores.byteswap()
    return hashlib.sha256(scores.tobytes()).hexdigest()[:16]


# --- graph building ------------------------------------------------------------------

def building(edges, runs: int, peers: bool, graph_type=None) -> dict:
    """Seconds per edge of each way to build the graph (module docstring);
    a way that is missing here gets a note instead.  graph_type stands in
    for varkel's DiGraph."""
    if graph_type is None:
        from varkel.di_graph import DiGraph as graph_type

    m = edges.num_edges
    runs = heavy_runs(runs, m)
    out = {"runs": runs}
    src, dst, w = edges.src.tolist(), edges.dst.tolist(), edges.weight.tolist()

    def per_edge(seconds):
        return seconds / m if m else None

    triples = list(zip(src, dst, w))

    def varkel_list():
        g = graph_type()
        g.add_edges_from(triples)
        return g

    out["varkel"] = per_edge(median_build_time(varkel_list, runs))
    triples = None  # varkel_list holds it; this lets it go

    if hasattr(graph_type, "add_edges_from_arrays"):
        arrays = _arrays(edges)

        def varkel_arrays():
            g = graph_type()
            g.add_edges_from_arrays(*arrays)
            return g

        try:
            out["varkel_arrays"] = per_edge(median_build_time(varkel_arrays, runs))
        except (TypeError, ValueError) as exc:
            out["varkel_arrays_note"] = f"{type(exc).__name__}: {exc}"
        del arrays
    else:
        out["varkel_arrays_note"] = "this DiGraph has no add_edges_from_arrays"

    if peers:
        out.update(_peer_building(edges, src, dst, w, runs, per_edge))
    return out


def _arrays(edges):
    """The edge arrays as add_edges_from_arrays takes them: NumPy arrays
    where NumPy exists, else the array module's (both are buffers of
    int64 and float64)."""
    try:
        import numpy as np
    except ImportError:
        return edges.src, edges.dst, edges.weight
    return (np.asarray(edges.src, dtype=np.int64), np.asarray(edges.dst, dtype=np.int64),
            np.asarray(edges.weight, dtype=np.float64))


def _peer_building(edges, src, dst, w, runs, per_edge):
    out = {}
    n = edges.num_nodes
    try:
        import igraph
    except ImportError as exc:
        out["igraph_note"] = f"not importable: {exc}"
    else:
        pairs = list(zip(src, dst))
        out["igraph"] = per_edge(median_build_time(
            lambda: igraph.Graph(n=n, edges=pairs, directed=True, edge_attrs={"weight": w}),
            runs))
        del pairs
    try:
        import graph_tool
        import numpy as np
    except ImportError as exc:
        out["graph_tool_note"] = f"not importable: {exc}"
    else:
        table = np.column_stack([np.asarray(edges.src, dtype=np.float64),
                                 np.asarray(edges.dst, dtype=np.float64),
                                 np.asarray(edges.weight, dtype=np.float64)])

        def graph_tool_build():
            g = graph_tool.Graph(directed=True)
            g.add_vertex(n)
            weight = g.new_edge_property("double")
            g.add_edge_list(table, eprops=[weight])
            return g, weight

        out["graph_tool"] = per_edge(median_build_time(graph_tool_build, runs))
        del table
    return out


# --- the command-line ranker -------------------------------------------------------

def _run_timed(cmd, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        times.append(time.perf_counter() - start)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} exited with status {done.returncode}: "
                               f"{done.stderr.strip()[-500:]}")
    return statistics.median(times)


def varkel_cli_command(path):
    return [sys.executable, "-m", "varkel", "rank", str(path), "--quiet", "--top", "1"]


def igraph_cli_command(path):
    return [sys.executable, "-c", IGRAPH_CLI, str(path)]


def igraph_available() -> bool:
    try:
        import igraph  # noqa: F401
    except ImportError:
        return False
    return True


def cli(path, lines: int, runs: int, peers: bool) -> dict:
    """The CLI's time and read rate on the edge list at `path`, and
    igraph's read and rank of the same file when the peers are wanted."""
    runs = heavy_runs(runs, lines)
    t = _run_timed(varkel_cli_command(path), runs)
    out = {"runs": runs, "lines": lines, "varkel": t, "lines_per_s": lines / t}
    if peers:
        if igraph_available():
            out["igraph"] = _run_timed(igraph_cli_command(path), runs)
        else:
            out["igraph_note"] = "igraph is not importable"
    return out


def cli_floor(scratch, runs: int, peers: bool) -> dict:
    """Both commands on a one-edge file: what starting the interpreter,
    importing and the rest of a run cost before any edge is read."""
    path = scratch / "one-edge.txt"
    path.write_text("0 1 1.0\n")
    return cli(path, 1, runs, peers)
