#!/usr/bin/env python3
"""The front door side by side with NetworkX: nx.pagerank on its own, on
the varkel backend (the first call, which converts the graph, and repeated
calls, which reuse the cached conversion and engine), and varkel.rank.

    PYTHONPATH=build/python python3 bench/front.py [--edges 1e5 1e6] [--repeats 5]

Graphs: bench/graphs.py's power-law digraphs, as networkx.DiGraph with a
weight on every edge.  Every call is at NetworkX's defaults (tol 1e-6 per
node, max_iter 100); varkel.rank at its own default (1e-6 in all), on G and
on the same edges as NumPy arrays.  Times are medians of --repeats runs in
one process.  The backend is registered
through a bare dist-info on sys.path when no installed varkel provides the
entry points (as a wheel does).
"""

from __future__ import annotations

import argparse
import importlib.metadata
import os
import statistics
import sys
import tempfile
import time


def register_backend() -> None:
    """Entry points for networkx.backends, as the wheel installs them; must
    run before networkx is imported."""
    groups = importlib.metadata.entry_points(group="networkx.backends")
    if any(ep.name == "varkel" for ep in groups):
        return
    root = tempfile.mkdtemp(prefix="varkel-bench-")
    info = os.path.join(root, "varkel_bench-0.dist-info")
    os.mkdir(info)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write("Metadata-Version: 2.1\nName: varkel-bench\nVersion: 0\n")
    with open(os.path.join(info, "entry_points.txt"), "w") as f:
        f.write("[networkx.backends]\nvarkel = varkel.backend:backend_interface\n\n"
                "[networkx.backend_info]\nvarkel = varkel.backend.info:get_info\n")
    sys.path.insert(0, root)


def timed(call, repeats, before=None):
    times, result = [], None
    for _ in range(repeats):
        if before is not None:
            before()
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--edges", type=float, nargs="+", default=[1e5, 1e6])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    register_backend()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import networkx as nx

    import graphs
    import varkel

    nx.config.warnings_to_ignore.add("cache")
    print("| edges | nodes | nx.pagerank s | backend, first call s | ratio | "
          "backend, repeated s | ratio | varkel.rank(G) s | varkel.rank(arrays) s | "
          "L1 backend vs nx |")
    print("|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for num_edges in args.edges:
        edges = graphs.synthetic(int(num_edges))
        G = nx.DiGraph()
        G.add_nodes_from(range(edges.num_nodes))
        G.add_weighted_edges_from(zip(edges.src.tolist(), edges.dst.tolist(),
                                      edges.weight.tolist()))
        t_nx, theirs = timed(lambda: nx.pagerank(G), args.repeats)
        t_first, ours = timed(lambda: nx.pagerank(G, backend="varkel"), args.repeats,
                              before=G.__networkx_cache__.clear)
        nx.pagerank(G, backend="varkel")
        t_again, _ = timed(lambda: nx.pagerank(G, backend="varkel"), args.repeats)
        t_rank, _ = timed(lambda: varkel.rank(G), args.repeats)
        t_arrays, _ = timed(lambda: varkel.rank((edges.src, edges.dst, edges.weight)),
                            args.repeats)
        error = sum(abs(ours[k] - theirs[k]) for k in theirs)
        print(f"| {G.number_of_edges():,} | {len(G):,} | {t_nx:.4f} | {t_first:.4f} | "
              f"{t_nx / t_first:.1f}x | {t_again:.5f} | {t_nx / t_again:.0f}x | "
              f"{t_rank:.4f} | {t_arrays:.4f} | {error:.1e} |")


if __name__ == "__main__":
    main()
