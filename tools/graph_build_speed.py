"""Times building a weighted directed graph from the same random edges:
DiGraph.add_edges_from on a list of (u, v, w) tuples, DiGraph.add_edges_from_arrays
on NumPy arrays, igraph's Graph(n, edges, edge_attrs) on the same list and
graph-tool's add_edge_list with an edge property on the NumPy array.

    tools/devenv python3 tools/graph_build_speed.py [--edges 1e6 1e7] [--repeats 5]

Each figure is the median of the repeats, in ns per edge, all in one process
on the same data, with the median count of page faults per build beside it
(memory the builder gets fresh from the system rather than reuses from its
heap; where a fault is dear, as in a virtual machine, it weighs on the
times).  The benchmark suite can call build_times() directly.
"""

import argparse
import gc
import resource
import statistics
import sys
import time


def random_edges(edges, nodes, seed=1):
    """Sources, targets (int64) and weights (float64) as NumPy arrays:
    sources skewed towards low ids, targets uniform."""
    import numpy as np
    rng = np.random.default_rng(seed)
    src = (rng.pareto(1.5, edges) * nodes / 50).astype(np.int64) % nodes
    dst = rng.integers(0, nodes, edges, dtype=np.int64)
    weight = rng.uniform(0.1, 2.0, edges)
    return src, dst, weight


def _minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def _time(fn, repeats):
    """Median seconds and median page faults of fn(), whose result is
    released after the clock stops."""
    times = []
    faults = []
    for _ in range(repeats):
        gc.collect()
        f0 = _minor_faults()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        faults.append(_minor_faults() - f0)
        del result
    return statistics.median(times), statistics.median(faults)


def build_times(edges, nodes=None, repeats=5, peers=True, with_faults=False):
    """Median seconds to build the graph of `edges` random edges over
    `nodes` nodes (default edges / 10), per builder: a dict from builder name
    to seconds (to (seconds, faults) with_faults)."""
    from varkel.di_graph import DiGraph
    nodes = nodes or max(edges // 10, 1)
    src, dst, weight = random_edges(edges, nodes)
    rows = list(zip(src.tolist(), dst.tolist(), weight.tolist()))

    def from_list():
        g = DiGraph()
        g.add_edges_from(rows)
        return g

    def from_arrays():
        g = DiGraph()
        g.add_edges_from_arrays(src, dst, weight)
        return g

    builders = {"varkel add_edges_from(list)": from_list}
    if hasattr(DiGraph, "add_edges_from_arrays"):
        builders["varkel add_edges_from_arrays(ndarray)"] = from_arrays
    if peers:
        import igraph
        import graph_tool.all as gt
        import numpy as np
        pairs = [(u, v) for u, v, _ in rows]
        weights = [w for _, _, w in rows]
        table = np.column_stack([src, dst, weight])

        def igraph_build():
            return igraph.Graph(nodes, pairs, directed=True, edge_attrs={"weight": weights})

        def graph_tool_build():
            g = gt.Graph(directed=True)
            w = g.new_edge_property("double")
            g.add_edge_list(table, eprops=[w])
            return g

        builders["igraph Graph(n, list, edge_attrs)"] = igraph_build
        builders["graph-tool add_edge_list(ndarray, eprops)"] = graph_tool_build
    costs = {name: _time(fn, repeats) for name, fn in builders.items()}
    return costs if with_faults else {name: cost[0] for name, cost in costs.items()}


def build_costs(edges, nodes=None, repeats=5, peers=True):
    """As build_times(), with the median page faults per build: a dict from
    builder name to (seconds, faults)."""
    return build_times(edges, nodes, repeats, peers, with_faults=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edges", type=float, nargs="+", default=[1e6, 1e7])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--no-peers", action="store_true")
    args = parser.parse_args(argv)
    for m in args.edges:
        m = int(m)
        costs = build_costs(m, repeats=args.repeats, peers=not args.no_peers)
        print(f"{m:,} edges, {max(m // 10, 1):,} nodes, median of {args.repeats}:")
        for name, (seconds, faults) in costs.items():
            print(f"  {name:45s} {seconds:8.3f} s  {seconds / m * 1e9:7.0f} ns/edge"
                  f"  {faults:8.0f} page faults")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
