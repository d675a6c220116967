"""Engines built while other threads change the graph, and one engine run by
many threads at once (on the free-threaded build with PYTHON_GIL=0 these
really overlap; tests/tsan/engine_stress.py runs the same under TSan)."""

import random
import threading

from varkel import PageRank
from varkel.pagerank import run_pagerank

from test_engine_identity import bits, random_graph

ROUNDS = 30


def test_engines_built_under_changes_rank_their_own_copy():
    graph = random_graph(11, 200, 1500)
    stop = threading.Event()
    failures = []

    def change(seed):
        rnd = random.Random(seed)
        while not stop.is_set():
            u, v = rnd.randrange(220), rnd.randrange(220)
            if rnd.random() < 0.5:
                graph.add_edge(u, v, rnd.random() + 0.1)
            elif graph.has_edge(u, v):
                try:
                    graph.remove_edge(u, v)
                except KeyError:
                    pass

    def build():
        for _ in range(ROUNDS):
            engine = PageRank(graph)
            if bits(engine.run(threads=1)) != bits(engine.run(threads=4)):
                failures.append("one engine, two rankings")
            if engine.num_edges < 1:
                failures.append("an empty matrix")

    changers = [threading.Thread(target=change, args=(s,)) for s in range(2)]
    builders = [threading.Thread(target=build) for _ in range(3)]
    for t in changers + builders:
        t.start()
    for t in builders:
        t.join()
    stop.set()
    for t in changers:
        t.join()
    assert failures == []
    # Once the changes stop, an engine is the graph's ranking again.
    assert bits(PageRank(graph).run()) == bits(run_pagerank(graph))


def test_one_engine_shared_by_many_threads():
    graph = random_graph(12, 300, 2500, removed=20)
    engine = PageRank(graph)
    expected = bits(run_pagerank(graph))
    pers = [None, {graph.nodes[0]: 1.0}]
    expected_many = [bits(run_pagerank(graph, personalization=p)) for p in pers]
    failures = []

    def worker(seed):
        rnd = random.Random(seed)
        for _ in range(ROUNDS):
            if rnd.random() < 0.5:
                if bits(engine.run(threads=rnd.randrange(1, 4))) != expected:
                    failures.append("run")
            elif [bits(r) for r in engine.run_many(pers, threads=rnd.randrange(1, 4))] != \
                    expected_many:
                failures.append("run_many")

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
