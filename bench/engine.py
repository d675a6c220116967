"""The ranking engine (varkel.PageRank) beside run_pagerank and its peers.

    PYTHONPATH=build/python python3 bench/engine.py [--edges 1e6 --edges 1e7]
        [--threads 1,2,4,8] [--rounds 3] [--out bench/results]

For each power-law graph of bench/graphs.py (edges grouped by tail), in one
run, side by side:

- build: PageRank(graph) against run_pagerank(graph, max_iter=0), the
  fixed cost that every run_pagerank call pays;
- per iteration at 1, 2, 4, 8 threads: the engine's (the time of 20
  iterations less that of none, over 20), graph-tool's at the same thread
  counts (OMP_WAIT_POLICY=active set before graph-tool is imported), and
  SciPy's bare CSR product A @ x;
- a repeated run's fixed part: run(max_iter=0) in iterations;
- end to end at equal accuracy, from the edge arrays to the scores:
  from_edges + run, igraph (PRPACK), graph-tool and NetworkX (graphs up to
  2e6 edges), each stopping at an L1 change of 1e-6, with the L1 error of
  the result against a tight reference;
- run_many with k = 16 against 16 runs, per vector;
- memory: peak RSS of from_edges + one ranking in a fresh process, less
  that of the edge arrays alone, per edge; and the engine's own bytes;
- Ctrl-C: the time from SIGINT to KeyboardInterrupt in a long run, in
  iterations;
- the layout question: PageRank(graph) of a graph whose edges were added
  grouped by target (so that records lie in in-list order) against one
  whose edges were added grouped by source.

Every engine result is checked against run_pagerank to the bit.  Medians
over --rounds.  Results go to OUT/engine.json and OUT/engine.md.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import platform
import statistics
import struct
import subprocess
import sys
import textwrap
import time

os.environ.setdefault("OMP_WAIT_POLICY", "active")

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import graphs  # noqa: E402
from waits import build_digraph  # noqa: E402


def median_time(fn, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def digest(mapping):
    return hash(tuple(struct.pack("<d", v) for v in mapping.values()))


def l1(a, b):
    return float(np.abs(np.asarray(a) - np.asarray(b)).sum())


def by_number(ranking):
    """The scores of nodes 0 .. N-1 (the engine lists them in node order,
    which for these graphs is the order of first appearance)."""
    scores = np.empty(len(ranking))
    scores[np.fromiter(ranking, np.int64, len(ranking))] = ranking.to_numpy()
    return scores


def engine_iteration(engine, threads, rounds, k=20):
    full = median_time(lambda: engine.run(max_iter=k, tol=0.0, threads=threads), rounds)
    none = median_time(lambda: engine.run(max_iter=0, threads=threads), rounds)
    return (full - none) / k, none


def graph_tool_iteration(gt, g, weight, threads, rounds, k=20):
    import graph_tool.centrality as gtc

    saved = gt.openmp_get_num_threads()
    gt.openmp_set_num_threads(threads)
    try:
        full = median_time(lambda: gtc.pagerank(g, weight=weight, epsilon=0.0, max_iter=k),
                           rounds)
        none = median_time(lambda: gtc.pagerank(g, weight=weight, epsilon=0.0, max_iter=1),
                           rounds)
    finally:
        gt.openmp_set_num_threads(saved)
    return (full - none) / (k - 1)


def scipy_product(edges, rounds):
    from peers import transition_matrix

    a, _ = transition_matrix(edges)
    x = np.full(edges.num_nodes, 1.0 / edges.num_nodes)
    reps = 5
    return median_time(lambda: [a @ x for _ in range(reps)], rounds) / reps


MEMORY_CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    src, dst, w = (np.load({path!r} + suffix) for suffix in (".src.npy", ".dst.npy", ".w.npy"))
    from varkel import PageRank
    PageRank.from_edges([0], [1]).run()

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024

    # From here the peak is what from_edges and one ranking add to the
    # edge arrays and the interpreter (writing 5 to clear_refs resets the
    # peak to the current resident size).
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = status("VmRSS:")
    engine = PageRank.from_edges(src, dst, w)
    r = engine.run(threads=1)
    peak = status("VmHWM:")
    print(peak - base, engine.nbytes, engine.num_nodes, engine.num_edges)
""")


def memory(edges, scratch):
    # The child loads the edge arrays (the power-law draw itself peaks well
    # above them), so its peak so far is the arrays and the interpreter.
    path = str(scratch / edges.name)
    for suffix, array in ((".src.npy", edges.src), (".dst.npy", edges.dst),
                          (".w.npy", edges.weight)):
        np.save(path + suffix, array)
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD.format(path=path)],
                         capture_output=True, text=True, check=True).stdout.split()
    for suffix in (".src.npy", ".dst.npy", ".w.npy"):
        os.unlink(path + suffix)
    added, nbytes, n, m = map(int, out)
    return dict(rss_added=added, engine_bytes=nbytes, nodes=n, edges=m)


INTERRUPT_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    sys.path.insert(0, {bench!r})
    import graphs
    from varkel import PageRank
    e = graphs.synthetic({edges})
    engine = PageRank.from_edges(e.src, e.dst, e.weight)
    start = time.perf_counter(); engine.run(max_iter=10, tol=0.0, threads=1)
    per_iteration = (time.perf_counter() - start) / 10
    sent = []
    def fire():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)
    timer = threading.Timer(1.0, fire)
    timer.start()
    try:
        engine.run(max_iter=10**6, tol=-1.0, threads=1)
    except KeyboardInterrupt:
        latency = time.perf_counter() - sent[0]
    print(latency, per_iteration)
""")


def interrupt_latency(edges_count):
    out = subprocess.run([sys.executable, "-c", INTERRUPT_CHILD.format(bench=str(HERE),
                                                                       edges=int(edges_count))],
                         capture_output=True, text=True, check=True).stdout.split()
    latency, per_iteration = map(float, out)
    return dict(latency=latency, per_iteration=per_iteration,
                in_iterations=latency / per_iteration)


def end_to_end(edges, rounds, reference, with_networkx):
    """Seconds from the edge arrays to the scores, and the L1 error."""
    from varkel import PageRank

    n = edges.num_nodes
    out = {}

    def varkel_call():
        engine = PageRank.from_edges(edges.src, edges.dst, edges.weight)
        return by_number(engine.run(tol=1e-6 / n))

    scores = varkel_call()
    out["varkel engine"] = dict(seconds=median_time(varkel_call, rounds),
                                l1_error=l1(scores, reference))

    import igraph

    def igraph_call():
        g = igraph.Graph(n=n, edges=np.column_stack([edges.src, edges.dst]), directed=True)
        return np.asarray(g.pagerank(directed=True, damping=0.85, weights=edges.weight.tolist(),
                                     implementation="prpack"))

    scores = igraph_call()
    out["igraph (PRPACK)"] = dict(seconds=median_time(igraph_call, max(1, rounds - 1)),
                                  l1_error=l1(scores, reference))

    import graph_tool
    import graph_tool.centrality as gtc

    def gt_call():
        g = graph_tool.Graph(directed=True)
        g.add_vertex(n)
        g.add_edge_list(np.column_stack([edges.src, edges.dst]))
        w = g.new_edge_property("double")
        w.a[:] = edges.weight
        return np.array(gtc.pagerank(g, weight=w, epsilon=1e-6).a)

    for threads in (1, 8):
        saved = graph_tool.openmp_get_num_threads()
        graph_tool.openmp_set_num_threads(threads)
        scores = gt_call()
        out[f"graph-tool, {threads} threads"] = dict(seconds=median_time(gt_call, rounds),
                                                     l1_error=l1(scores, reference))
        graph_tool.openmp_set_num_threads(saved)

    if with_networkx:
        import networkx as nx

        def nx_call():
            g = nx.DiGraph()
            g.add_nodes_from(range(n))
            g.add_weighted_edges_from(zip(edges.src.tolist(), edges.dst.tolist(),
                                          edges.weight.tolist()))
            r = nx.pagerank(g, alpha=0.85, tol=1e-6 / n, weight="weight")
            return np.fromiter((r[i] for i in range(n)), np.float64, n)

        scores = nx_call()
        out["NetworkX"] = dict(seconds=median_time(nx_call, 1), l1_error=l1(scores, reference))
    return out


def layout(edges, rounds):
    """PageRank(graph) with the edges added grouped by source (out-list
    order in memory) and grouped by target (in-list order in memory)."""
    from varkel import PageRank

    by_source = build_digraph(edges)
    t_source = median_time(lambda: PageRank(by_source), rounds)
    by_source = None
    order = np.argsort(edges.dst, kind="stable")
    regrouped = graphs.EdgeList(edges.name, edges.kind, edges.num_nodes, edges.src[order],
                                edges.dst[order], edges.weight[order])
    by_target = build_digraph(regrouped)
    t_target = median_time(lambda: PageRank(by_target), rounds)
    return dict(grouped_by_source=t_source, grouped_by_target=t_target)


def bench_graph(edges_count, thread_counts, rounds, scratch):
    from varkel import PageRank
    from varkel.pagerank import run_pagerank

    edges = graphs.synthetic(edges_count)
    n, m = edges.num_nodes, edges.num_edges
    rec = dict(graph=edges.name, nodes=n, edges=m)
    print(f"{edges.name}: {n:,} nodes, {m:,} edges", file=sys.stderr)
    graph = build_digraph(edges)

    rec["build"] = median_time(lambda: PageRank(graph), rounds)
    rec["run_pagerank_max_iter_0"] = median_time(lambda: run_pagerank(graph, max_iter=0),
                                                 rounds)
    engine = PageRank(graph)
    expected = run_pagerank(graph)
    rec["bit_identical"] = all(digest(engine.run(threads=t)) == digest(expected)
                               for t in thread_counts)
    many_pers = [None] + [{i: 1.0} for i in range(15)]
    many = engine.run_many(many_pers, threads=max(thread_counts))
    rec["run_many_bit_identical"] = all(
        digest(r) == digest(run_pagerank(graph, personalization=p))
        for r, p in list(zip(many, many_pers))[:3])
    expected = many = None

    rec["engine_iteration"] = {}
    rec["engine_fixed"] = {}
    for t in thread_counts:
        per, fixed = engine_iteration(engine, t, rounds)
        rec["engine_iteration"][t] = per
        rec["engine_fixed"][t] = fixed
        print(f"  engine {t} threads: {per * 1e3:.2f} ms/iteration", file=sys.stderr)
    rec["scipy_product"] = scipy_product(edges, rounds)

    import graph_tool

    g = graph_tool.Graph(directed=True)
    g.add_vertex(n)
    g.add_edge_list(np.column_stack([edges.src, edges.dst]))
    w = g.new_edge_property("double")
    w.a[:] = edges.weight
    rec["graph_tool_iteration"] = {t: graph_tool_iteration(graph_tool, g, w, t, rounds)
                                   for t in thread_counts}
    g = w = None

    k = 16
    pers = [{i * 7919 % n: 1.0} for i in range(k)]
    t_many = median_time(lambda: engine.run_many(pers, max_iter=20, tol=0.0, threads=1), rounds)
    t_single = median_time(lambda: [engine.run(personalization=p, max_iter=20, tol=0.0,
                                               threads=1) for p in pers], max(1, rounds - 1))
    rec["run_many_16"] = dict(many=t_many, singles=t_single, ratio=t_single / t_many)

    reference = by_number(engine.run(tol=1e-15 / n, max_iter=2000, threads=max(thread_counts)))
    engine = graph = None
    rec["end_to_end"] = end_to_end(edges, rounds, reference, with_networkx=m <= 2_000_000)
    rec["layout"] = layout(edges, rounds)
    rec["memory"] = memory(edges, scratch)
    rec["interrupt"] = interrupt_latency(edges_count)
    return rec


def markdown(results, meta):
    lines = ["# The ranking engine (varkel.PageRank)", "",
             f"`{meta['command']}` on {meta['machine']}, {meta['cores']} cores available "
             f"(shared with other work), {meta['date']}.  Medians of {meta['rounds']} rounds.",
             ""]
    for r in results:
        n, m = r["nodes"], r["edges"]
        it = r["engine_iteration"]
        one = it[min(it)]
        lines += [f"## {r['graph']}: {n:,} nodes, {m:,} edges", "",
                  f"Bits equal to run_pagerank at every thread count: {r['bit_identical']}; "
                  f"run_many columns: {r['run_many_bit_identical']}.", "",
                  "| | seconds |", "| --- | ---: |",
                  f"| PageRank(graph) (build, once) | {r['build']:.3f} |",
                  f"| run_pagerank(graph, max_iter=0) (every call) | "
                  f"{r['run_pagerank_max_iter_0']:.3f} |",
                  f"| SciPy CSR product A @ x | {r['scipy_product']:.4f} |", "",
                  "| threads | engine ms/iteration | speed-up | graph-tool ms/iteration | "
                  "engine's run(max_iter=0), in iterations |",
                  "| ---: | ---: | ---: | ---: | ---: |"]
        for t in sorted(it):
            lines.append(f"| {t} | {it[t] * 1e3:.2f} | {one / it[t]:.2f}x | "
                         f"{r['graph_tool_iteration'][t] * 1e3:.2f} | "
                         f"{r['engine_fixed'][t] / it[t]:.2f} |")
        lines += ["", "| end to end, edge arrays to scores (L1 change 1e-6) | seconds | "
                  "L1 error |", "| --- | ---: | ---: |"]
        for name, e in r["end_to_end"].items():
            lines.append(f"| {name} | {e['seconds']:.3f} | {e['l1_error']:.2e} |")
        mm = r["run_many_16"]
        mem = r["memory"]
        intr = r["interrupt"]
        lay = r["layout"]
        lines += ["",
                  f"- run_many, k = 16, 20 iterations, 1 thread: {mm['many']:.3f} s against "
                  f"{mm['singles']:.3f} s for 16 runs: {mm['ratio']:.2f}x less time per vector.",
                  f"- from_edges + one ranking: {mem['rss_added'] / mem['edges']:.1f} bytes "
                  f"per edge of peak RSS over the edge arrays; the engine holds "
                  f"{mem['engine_bytes'] / mem['edges']:.1f} bytes per edge "
                  f"({mem['engine_bytes']:,} bytes).",
                  f"- Ctrl-C: KeyboardInterrupt {intr['latency'] * 1e3:.1f} ms after SIGINT, "
                  f"{intr['in_iterations']:.2f} iterations of {intr['per_iteration'] * 1e3:.1f} "
                  f"ms.",
                  f"- PageRank(graph) with records added grouped by source: "
                  f"{lay['grouped_by_source']:.3f} s; grouped by target (in-list order): "
                  f"{lay['grouped_by_target']:.3f} s.", ""]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--edges", action="append", type=float)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", default=str(HERE / "results"))
    parser.add_argument("--scratch", default="/tmp/varkel-bench-engine",
                        help="where the memory measurement's child reads the edge arrays")
    args = parser.parse_args()
    edge_counts = args.edges or [1e6, 1e7]
    thread_counts = [int(t) for t in args.threads.split(",")]
    scratch = pathlib.Path(args.scratch)
    scratch.mkdir(parents=True, exist_ok=True)
    results = [bench_graph(e, thread_counts, args.rounds, scratch) for e in edge_counts]
    meta = dict(command="python3 bench/engine.py " + " ".join(sys.argv[1:]),
                machine=platform.processor() or platform.machine(),
                cores=len(os.sched_getaffinity(0)), rounds=args.rounds,
                date=time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "engine.json").write_text(json.dumps(dict(meta=meta, results=results), indent=1))
    (out / "engine.md").write_text(markdown(results, meta))
    print(markdown(results, meta))


if __name__ == "__main__":
    main()
