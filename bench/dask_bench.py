"""varkel.dask on LocalClusters of 1, 2, 4 and 8 worker processes against
one process of run_pagerank, on power-law graphs that the workers draw
themselves (no process holds the whole graph, but the single-process run).

    PYTHONPATH=build/python python3 bench/dask_bench.py [--edges 1e7 ...]
        [--workers 1,2,4,8] [--iterations 20] [--out bench/results/dask]

For each graph size and worker count: seconds per iteration (median),
end to end (rank() from the input to the last iteration), the setup, the
memory each worker holds per edge (resident set growth, and the block data
itself), the scores sent between blocks per iteration; against
run_pagerank on the same rows (add_edges_from_arrays, then run_pagerank,
in this process), whose scores must have the same bits.  Writes a
Markdown table, the JSON of the figures and a picture.
"""

import argparse
import json
import os
import statistics
import sys
import time
import warnings

warnings.filterwarnings("ignore", category=FutureWarning)

import numpy as np  # noqa: E402

# The rows of partition i of a graph: sources and targets drawn from a
# power law over the nodes (node k has weight about 1/(k+1)^0.6 as a
# source, a steeper law as a target), scattered over the node numbers by
# a fixed bijection, weights in [0.5, 1.5).


def _scatter(x, nodes):
    a = 2654435761 % nodes or 1
    while np.gcd(a, nodes) != 1:
        a += 1
    return (x * a + 12345) % nodes


def partition(i, rows, nodes, seed):
    import pandas as pd

    rng = np.random.default_rng([seed, i])
    src = (nodes * rng.random(rows) ** 2.5).astype(np.int64)
    dst = (nodes * rng.random(rows) ** 3.5).astype(np.int64)
    return pd.DataFrame({"source": _scatter(src, nodes), "target": _scatter(dst, nodes),
                         "weight": 0.5 + rng.random(rows)})


def worker_rss():
    import psutil

    return psutil.Process().memory_info().rss


def worker_peak():
    """The worker's peak resident set (VmHWM), in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def graph_frame(edges, parts, nodes, seed):
    import dask
    import dask.dataframe as dd
    import pandas as pd

    rows = edges // parts
    meta = pd.DataFrame({"source": pd.Series([], dtype="int64"),
                         "target": pd.Series([], dtype="int64"),
                         "weight": pd.Series([], dtype="float64")})
    return dd.from_delayed([dask.delayed(partition)(i, rows, nodes, seed) for i in range(parts)],
                           meta=meta, verify_meta=False)


def single_process(edges, parts, nodes, seed, iterations):
    from varkel.di_graph import DiGraph
    from varkel.pagerank import run_pagerank

    frames = [partition(i, edges // parts, nodes, seed) for i in range(parts)]
    src = np.concatenate([f["source"].to_numpy() for f in frames])
    dst = np.concatenate([f["target"].to_numpy() for f in frames])
    w = np.concatenate([f["weight"].to_numpy() for f in frames])
    del frames
    started = time.perf_counter()
    g = DiGraph()
    g.add_edges_from_arrays(src, dst, w)
    build = time.perf_counter() - started
    started = time.perf_counter()
    scores = run_pagerank(g, max_iter=iterations, tol=0.0)
    rank = time.perf_counter() - started
    return {"build": build, "rank": rank, "per_iteration": rank / iterations,
            "nodes": g.number_of_nodes(), "edges": g.number_of_edges()}, scores


def on_cluster(edges, parts, nodes, seed, workers, iterations, expected):
    from distributed import Client, LocalCluster

    import varkel.dask as vd

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None, host="127.0.0.1", memory_limit=0) as cluster, \
            Client(cluster) as client:
        client.upload_file(os.path.abspath(__file__))
        before = client.run(worker_rss)
        started = time.perf_counter()
        result = vd.rank(graph_frame(edges, parts, nodes, seed), client=client,
                         max_iter=iterations, tol=0.0)
        end_to_end = time.perf_counter() - started
        after = client.run(worker_rss)
        peak = client.run(worker_peak)
        grown = [after[w] - before[w] for w in after]
        same = None
        if expected is not None:
            got = result.scores.compute()
            same = bool(len(got) == len(expected) and all(
                a == b or (a != a and b != b) for a, b in zip(got.tolist(), expected.values())))
        per_worker_edges = result.num_edges / workers
        return {
            "workers": workers,
            "per_iteration": statistics.median(result.timings),
            "end_to_end": end_to_end,
            "setup": result.setup_seconds,
            "rss_bytes_per_edge": max(grown) / per_worker_edges,
            "peak_bytes_per_edge": max(peak[w] - before[w] for w in peak) / per_worker_edges,
            "block_bytes_per_edge": max(result.block_bytes) / per_worker_edges,
            "traffic_bytes": result.traffic,
            "nodes": result.num_nodes,
            "edges": result.num_edges,
            "same_bits": same,
        }


GRAPHX_NS = 419.0 / (20 * 1.47e9) * 128 * 1e9  # ns per edge-iteration-core


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--edges", default="1e7", help="comma-separated edge counts")
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--iterations", type=int, default=20)
    parser.add_argument("--seed", type=int, default=2027)
    parser.add_argument("--single", action=argparse.BooleanOptionalAction, default=True,
                        help="also time one run_pagerank process (and compare the bits)")
    parser.add_argument("--out", default="bench/results/dask")
    args = parser.parse_args(argv)
    sizes = [int(float(x)) for x in args.edges.split(",")]
    counts = [int(x) for x in args.workers.split(",")]
    report = {"graphx_ns_per_edge_iteration_core": GRAPHX_NS, "cpus": os.cpu_count(),
              "graphs": []}
    for edges in sizes:
        nodes = max(1000, edges // 10)
        parts = max(8, edges // 1_000_000)
        entry = {"edges_drawn": edges, "nodes_range": nodes, "partitions": parts, "runs": []}
        expected = None
        if args.single:
            entry["single"], expected = single_process(edges, parts, nodes, args.seed,
                                                       args.iterations)
            print("single process: %(per_iteration).3f s/iteration, build %(build).1f s"
                  % entry["single"], file=sys.stderr)
        for workers in counts:
            run = on_cluster(edges, parts, nodes, args.seed, workers, args.iterations, expected)
            run["ns_per_edge_iteration_core"] = run["per_iteration"] * workers / run["edges"] * 1e9
            entry["runs"].append(run)
            print("%d workers: %.3f s/iteration, end to end %.1f s, %.1f B/edge (rss), "
                  "%.1f B/edge (blocks), traffic %.1f MB, same bits %s"
                  % (workers, run["per_iteration"], run["end_to_end"],
                     run["rss_bytes_per_edge"], run["block_bytes_per_edge"],
                     run["traffic_bytes"] / 1e6, run["same_bits"]), file=sys.stderr)
        report["graphs"].append(entry)
    os.makedirs(os.path.dirname(args.out) or ".", exist_ok=True)
    with open(args.out + ".json", "w") as f:
        json.dump(report, f, indent=1)
    write_markdown(report, args.out + ".md")
    plot(report, args.out + ".png")


def write_markdown(report, path):
    lines = ["# varkel.dask on LocalClusters of worker processes", "",
             "`make bench-dask` (bench/dask_bench.py) on %d CPUs shared with other work." %
             report["cpus"], ""]
    for g in report["graphs"]:
        runs = g["runs"]
        lines += ["## %s edges drawn (%s after merging repeats), %s nodes"
                  % (format(g["edges_drawn"], ","), format(runs[0]["edges"], ","),
                     format(runs[0]["nodes"], ",")), ""]
        single = g.get("single")
        if single:
            lines += ["One process of run_pagerank: %.3f s per iteration, %.1f s to build the "
                      "DiGraph." % (single["per_iteration"], single["build"]), ""]
        lines += ["| workers | s / iteration | speed-up vs 1 | vs run_pagerank | end to end s "
                  "| setup s | RSS B/edge/worker | peak B/edge/worker | block B/edge/worker "
                  "| traffic MB/iteration | ns/edge/iteration/core | same bits |",
                  "|---|---|---|---|---|---|---|---|---|---|---|---|"]
        base = runs[0]["per_iteration"]
        for r in runs:
            vs = "%.2f" % (single["per_iteration"] / r["per_iteration"]) if single else "-"
            peak = r.get("peak_bytes_per_edge")
            lines.append("| %d | %.3f | %.2f | %s | %.1f | %.1f | %.1f | %s | %.1f | %.1f | %.1f "
                         "| %s |"
                         % (r["workers"], r["per_iteration"], base / r["per_iteration"], vs,
                            r["end_to_end"], r["setup"], r["rss_bytes_per_edge"],
                            "-" if peak is None else "%.1f" % peak,
                            r["block_bytes_per_edge"], r["traffic_bytes"] / 1e6,
                            r["ns_per_edge_iteration_core"], r["same_bits"]))
        lines.append("")
    lines += ["GraphX's published PageRank on twitter-2010: 419 s for 20 iterations over "
              "1.47e9 edges on 128 cores, %.0f ns per edge per iteration per core."
              % report["graphx_ns_per_edge_iteration_core"], ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def plot(report, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    fig, ax = plt.subplots(figsize=(6, 4))
    for g in report["graphs"]:
        w = [r["workers"] for r in g["runs"]]
        t = [r["per_iteration"] for r in g["runs"]]
        size = format(g["edges_drawn"], ".0e")
        line, = ax.plot(w, t, marker="o", label="varkel.dask, %s edges" % size)
        if g.get("single"):
            ax.axhline(g["single"]["per_iteration"], linestyle="--", color=line.get_color(),
                       label="run_pagerank, one process, %s edges" % size)
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xlabel("worker processes")
    ax.set_ylabel("seconds per iteration")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)


if __name__ == "__main__":
    main()
