"""Thread stress of varkel._engine without the GIL, for ThreadSanitizer.

    PYTHON_GIL=0 python3.14t tests/tsan/engine_stress.py [--seconds S] [--threads T]

Run by `make tsan-ft` with the TSan-instrumented free-threaded interpreter
and the modules built with -fsanitize=thread; any report makes the process
exit non-zero (TSAN_OPTIONS exitcode).  The stress checks results too:

- building while the graph changes: threads build PageRank(graph) from
  graphs that other threads keep changing (edges added, reweighted and
  removed, nodes removed and added); each engine then ranks alike however
  often and on however many threads it is run;
- sharing one engine: threads run one engine at once, each run itself on
  several threads, run and run_many, and must all get the bits of the
  single-threaded ranking.
"""

import argparse
import random
import struct
import sys
import threading
import time

from varkel import PageRank
from varkel.di_graph import DiGraph


def bits(ranking):
    return [(k, struct.pack("<d", v)) for k, v in ranking.items()]


def make_graph(seed, nodes=400, edges=3000):
    rnd = random.Random(seed)
    g = DiGraph()
    g.add_edges_from((rnd.randrange(nodes), rnd.randrange(nodes), rnd.random() + 0.01)
                     for _ in range(edges))
    return g


def changer(graph, stop, seed):
    rnd = random.Random(seed)
    while not stop.is_set():
        u, v = rnd.randrange(450), rnd.randrange(450)
        op = rnd.randrange(4)
        try:
            if op == 0:
                graph.add_edge(u, v, rnd.random() + 0.01)
            elif op == 1 and graph.has_edge(u, v):
                graph.remove_edge(u, v)
            elif op == 2 and graph.has_node(u) and rnd.random() < 0.05:
                graph.remove_node(u)
            else:
                graph.add_edges_from([(u, v, 1.0), (v, u, 2.0)])
        except (KeyError, ValueError):
            pass  # another thread removed it first


def builder(graph, stop, failures, counts):
    while not stop.is_set():
        engine = PageRank(graph)
        first = bits(engine.run(threads=1))
        again = bits(engine.run(threads=3))
        if first != again:
            failures.append("an engine ranked two ways")
        counts.append(1)


def sharer(engine, expected, expected_many, stop, failures, counts, seed):
    rnd = random.Random(seed)
    pers = [None, {0: 1.0}, {1: 1.0, 2: 3.0}]
    while not stop.is_set():
        if rnd.random() < 0.5:
            got = bits(engine.run(threads=rnd.randrange(1, 5)))
            if got != expected:
                failures.append("a shared engine ranked otherwise")
        else:
            got = [bits(r) for r in engine.run_many(pers, threads=rnd.randrange(1, 5))]
            if got != expected_many:
                failures.append("a shared engine's run_many ranked otherwise")
        counts.append(1)



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--threads", type=int, default=6)
    args = parser.parse_args()
    if sys._is_gil_enabled():
        sys.exit("engine_stress: run without the GIL (PYTHON_GIL=0 on a free-threaded build)")
    half = max(args.seconds / 2, 0.5)
    failures = []

    # Phase 1: building while the graph changes.
    stop = threading.Event()
    counts = []
    graphs = [make_graph(s) for s in range(2)]
    workers = []
    for i in range(args.threads):
        g = graphs[i % 2]
        if i % 2 == 0:
            workers.append(threading.Thread(target=changer, args=(g, stop, i)))
        else:
            workers.append(threading.Thread(target=builder, args=(g, stop, failures, counts)))
    for t in workers:
        t.start()
    time.sleep(half)
    stop.set()
    for t in workers:
        t.join()
    built = len(counts)

    # Phase 2: one engine shared by every thread.
    engine = PageRank(make_graph(7))
    expected = bits(engine.run(threads=1))
    pers = [None, {0: 1.0}, {1: 1.0, 2: 3.0}]
    expected_many = [bits(r) for r in engine.run_many(pers, threads=1)]
    stop = threading.Event()
    counts = []
    workers = [threading.Thread(target=sharer, args=(engine, expected, expected_many, stop,
                                                     failures, counts, i))
               for i in range(args.threads)]
    for t in workers:
        t.start()
    time.sleep(half)
    stop.set()
    for t in workers:
        t.join()

    if failures:
        sys.exit("engine_stress: " + "; ".join(sorted(set(failures))))
    if built == 0 or not counts:
        sys.exit("engine_stress: a phase made no call")
    print(f"engine_stress: {built} engines built under changes, {len(counts)} shared runs")


if __name__ == "__main__":
    main()
