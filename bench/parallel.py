#!/usr/bin/env python3
"""K graphs ranked by K threads against the same K ranked one after another.

    make bench-parallel [BENCH_ARGS="--quick"]
    PYTHON_GIL=0 PYTHONPATH=build-ft/python python3.14t bench/parallel.py [options]

Runs on the free-threaded interpreter with the GIL off (PYTHON_GIL=0): each
thread ranks a graph of its own, which is safe there.  For K = 1, 2, 4, 8
it times ranking K separate graphs of the same size one after another and
by K threads released together (best of --repeat each), checks that both
give exactly the same scores, and reports the speedup (sequential /
parallel) and the efficiency (speedup / K).  Every call runs the same
number of iterations (tol=0), so the work per graph is fixed.  Results go
to bench/results/parallel.json (with --quick, to a file in the build tree).
"""

import argparse
import json
import os
import random
import sys
import sysconfig
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent

from varkel.di_graph import DiGraph  # noqa: E402
from varkel.pagerank import run_pagerank  # noqa: E402

THREADS = (1, 2, 4, 8)


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def random_graph(nodes, edges, seed):
    """A weighted digraph with `edges` distinct random edges."""
    rng = random.Random(seed)
    g = DiGraph()
    for v in range(nodes):
        g.add_node(v)
    seen = set()
    while len(seen) < edges:
        u, v = rng.randrange(nodes), rng.randrange(nodes)
        if (u, v) not in seen:
            seen.add((u, v))
            g.add_edge(u, v, rng.uniform(0.5, 2.0))
    return g


def rank(g, iterations):
    return run_pagerank(g, tol=0.0, max_iter=iterations)


def sequential(graphs, iterations):
    start = time.perf_counter()
    results = [rank(g, iterations) for g in graphs]
    return time.perf_counter() - start, results


def parallel(graphs, iterations):
    results = [None] * len(graphs)
    barrier = threading.Barrier(len(graphs) + 1)

    def body(k):
        barrier.wait()
        results[k] = rank(graphs[k], iterations)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(len(graphs))]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - start, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small graph, one repeat")
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--iterations", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    if args.quick:
        args.nodes, args.edges, args.iterations, args.repeat = 2000, 10_000, 20, 1
    out = args.out or (REPO / "build-ft" / "parallel-quick.json" if args.quick
                       else HERE / "results" / "parallel.json")

    if not sysconfig.get_config_var("Py_GIL_DISABLED") or sys._is_gil_enabled():
        sys.exit("parallel: needs the free-threaded interpreter with PYTHON_GIL=0")

    log(f"parallel: building {max(THREADS)} graphs of {args.nodes} nodes, {args.edges} edges")
    graphs = [random_graph(args.nodes, args.edges, seed) for seed in range(max(THREADS))]
    expected = [rank(g, args.iterations) for g in graphs]

    rows = []
    for k in THREADS:
        chosen = graphs[:k]
        best_seq = best_par = float("inf")
        for _ in range(args.repeat):
            t, results = sequential(chosen, args.iterations)
            if results != expected[:k]:
                sys.exit(f"parallel: sequential results differ at K={k}")
            best_seq = min(best_seq, t)
            t, results = parallel(chosen, args.iterations)
            if results != expected[:k]:
                sys.exit(f"parallel: threaded results differ from the sequential ones at K={k}")
            best_par = min(best_par, t)
        speedup = best_seq / best_par
        rows.append({"threads": k, "sequential_s": round(best_seq, 6),
                     "parallel_s": round(best_par, 6), "speedup": round(speedup, 3),
                     "efficiency": round(speedup / k, 3)})
        log("parallel: K=%d  sequential %.3f s  parallel %.3f s  speedup %.2f  efficiency %.2f"
            % (k, best_seq, best_par, speedup, speedup / k))

    report = {
        "interpreter": sys.version,
        "gil_enabled": sys._is_gil_enabled(),
        "graph": {"name": f"random-{args.nodes}-{args.edges}", "nodes": args.nodes,
                  "edges": args.edges},
        "rows": rows,
    }
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=2) + "\n")
    log(f"parallel: {os.path.relpath(out)} written; {os.cpu_count()} CPUs, "
        f"{args.iterations} iterations a call, best of {args.repeat}")


if __name__ == "__main__":
    main()
