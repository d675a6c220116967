"""Thread stress of both modules without the GIL, for ThreadSanitizer.

    PYTHON_GIL=0 python3.14t tests/tsan/stress.py [--seconds S] [--threads T]

Run by `make tsan-ft` with the TSan-instrumented free-threaded interpreter
and both modules built with -fsanitize=thread; any report makes the process
exit non-zero (TSAN_OPTIONS exitcode).  The stress itself checks results:

- imports: threads import varkel.pagerank at the same moment, in this
  process (before anything else imported it) and in fresh subprocesses;
- separate graphs: each thread ranks a graph of its own;
- shared graph: threads rank one graph that nobody changes, some with dicts
  that other threads keep emptying and refilling;
- changing graphs: threads add and remove nodes and edges of shared graphs
  (add_edges_from_arrays too), read them through views (len, in, nodes,
  edges, node(), edge(), successors, predecessors, degrees) and copy them;
- the function object: threads read and assign its stored attributes while
  others call it;
- names that run code: one graph whose names collide and compare in Python
  (sometimes letting the thread go, which suspends the graph's lock),
  changed by add_node, add_edge, add_edges_from, add_edges_from_arrays,
  _add_indexed_edges and remove_node, read through nodes, edges, views,
  successors, predecessors, copy() and pickling, its _node_map read
  directly, with a thread collecting garbage all the while.

Calls whose inputs nobody changes must give exactly the single-threaded
result.  Every phase runs for its share of --seconds, each thread at least
once, and at most a fixed number of calls.
"""

import argparse
import gc
import math
import pickle
import os
import subprocess
import sys
import threading
import time
import warnings
from array import array

HERE = os.path.dirname(os.path.abspath(__file__))

RACING_IMPORT = """
import sys, threading
barrier = threading.Barrier({threads})
modules = []
def body():
    barrier.wait()
    import varkel.pagerank
    modules.append(sys.modules["varkel.pagerank"])
threads = [threading.Thread(target=body) for _ in range({threads})]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert len(modules) == {threads} and all(m is modules[0] for m in modules), modules
assert modules[0].run_pagerank.__module__ == "varkel.pagerank"
"""


def racing_import(threads):
    """Imports varkel.pagerank from `threads` threads released together;
    all of them must get the one module object."""
    namespace = {}
    exec(RACING_IMPORT.format(threads=threads), namespace)


# Before anything below imports the modules.
if __name__ == "__main__":
    _import_threads = 8
    racing_import(_import_threads)

from varkel.di_graph import DiGraph  # noqa: E402
from varkel.pagerank import run_pagerank  # noqa: E402


class Phase:
    """Runs `body(k, check)` on `threads` threads released together, each
    over and over until the phase's deadline or `max_calls` rounds, at
    least once; counts the rounds and collects problems."""

    def __init__(self, name, seconds, max_calls):
        self.name = name
        self.seconds = seconds
        self.max_calls = max_calls
        self.problems = []
        self.calls = 0
        self.lock = threading.Lock()

    def problem(self, what):
        with self.lock:
            if len(self.problems) < 10:
                self.problems.append(what)

    def run(self, workers, background=()):
        """`workers`: callables run in rounds; `background`: callables that
        loop until the stop event is set."""
        stop = threading.Event()
        barrier = threading.Barrier(len(workers) + len(background))
        start = time.monotonic()
        deadline = start + self.seconds

        def worker(fn):
            barrier.wait()
            rounds = 0
            try:
                while True:
                    fn()
                    rounds += 1
                    if rounds >= self.max_calls or time.monotonic() >= deadline:
                        break
            except BaseException as e:  # noqa: BLE001 -- reported below
                self.problem(repr(e))
            with self.lock:
                self.calls += rounds

        def looper(fn):
            barrier.wait()
            try:
                while not stop.is_set():
                    fn()
            except BaseException as e:  # noqa: BLE001 -- reported below
                self.problem(repr(e))

        threads = [threading.Thread(target=worker, args=(fn,)) for fn in workers]
        loopers = [threading.Thread(target=looper, args=(fn,)) for fn in background]
        for t in threads + loopers:
            t.start()
        for t in threads:
            t.join()
        stop.set()
        for t in loopers:
            t.join()
        self.elapsed = time.monotonic() - start
        self.threads = len(threads) + len(loopers)
        return self


def same_scores(got, expected):
    """Same keys in the same order and the same doubles."""
    return (list(got) == list(expected)
            and all(type(got[k]) is float and got[k] == v for k, v in expected.items()))


def ring(n, prefix, chords=3):
    """A graph of n nodes: a chorded ring with varied weights and a few
    dangling nodes."""
    names = [f"{prefix}{i}" for i in range(n)]
    g = DiGraph()
    for name in names:
        g.add_node(name)
    for i in range(n):
        if i % 11 != 5:
            g.add_edge(names[i], names[(i * chords + 1) % n], 1.0 + i % 4)
        if i % 2 == 0:
            g.add_edge(names[i], names[(i + 7) % n], 0.5)
    return g, names


def weights(names, step):
    return {name: (i * step) % 5 + 1 for i, name in enumerate(names)}


def separate_graphs(threads, seconds):
    graphs = [ring(300 + 50 * k, f"g{k}_", chords=3 + k % 4) for k in range(threads)]
    expected = [run_pagerank(g, tol=1e-12) for g, _ in graphs]
    phase = Phase("separate graphs", seconds, max_calls=5000)

    def worker(k):
        def rank():
            if not same_scores(run_pagerank(graphs[k][0], tol=1e-12), expected[k]):
                phase.problem(("separate", k))
        return rank
    return phase.run([worker(k) for k in range(threads)])


def shared_graph(threads, seconds):
    g, names = ring(400, "s")
    kwargs = dict(init_score=weights(names, 1), personalization=weights(names[::2], 2),
                  dangling_weight=weights(names[::3], 3), tol=1e-12)
    expected = run_pagerank(g, **kwargs)
    rebuilt = [dict(kwargs["init_score"]), dict(kwargs["personalization"])]
    phase = Phase("shared graph", seconds, max_calls=5000)

    def read_only():
        if not same_scores(run_pagerank(g, **kwargs), expected):
            phase.problem("shared graph, untouched dicts")

    def with_rebuilt():
        try:
            result = run_pagerank(g, init_score=rebuilt[0], personalization=rebuilt[1])
        except ZeroDivisionError:
            pass        # a dict caught empty: its sum is 0
        except RuntimeError as e:
            # The builtin sum over a dict's values, caught between a clear
            # and a refill, or after a refill to the same size.
            if str(e) not in ("dictionary changed size during iteration",
                              "dictionary keys changed during iteration"):
                phase.problem(repr(e))
        else:
            if list(result) != names or not all(
                    type(v) is float and math.isfinite(v) for v in result.values()):
                phase.problem("shared graph, rebuilt dicts")

    variants = [list(d.items()) for d in rebuilt]

    def rebuild():
        for step in range(3):
            for d, items in zip(rebuilt, variants):
                d.clear()
                d.update(items[step:])

    readers = max(2, threads - 2)
    workers = [read_only] * (readers - readers // 3) + [with_rebuilt] * (readers // 3)
    return phase.run(workers, background=[rebuild, rebuild])


def changing_graphs(threads, seconds):
    """Threads change two shared graphs, each on names of its own, so that
    once they are done the graphs' content is known exactly."""
    graphs = [DiGraph(), DiGraph()]
    for g in graphs:
        g.add_edges_from((("hub", i, 1.0) for i in range(20)))
    phase = Phase("changing graphs", seconds, max_calls=5000)
    kept = [[] for _ in range(threads)]

    def worker(k):
        g = graphs[k % 2]
        step = [0]

        def change():
            step[0] += 1
            s = step[0]
            a, b = (k, s, "a"), (k, s, "b")
            g.add_edge(a, b, float(s))
            g.add_edge(b, "hub", 2.0)
            g.add_edges_from([("hub", a), (a, a, 0.5)])
            if not (g.has_node(a) and g.has_edge(a, b) and a in g):
                phase.problem(("lost", a))
            edge = g.edge(a, b)
            if (edge.source, edge.target, edge.weight) != (a, b, float(s)):
                phase.problem(("edge view", a))
            if g.node(a).out_degree != 2 or g.node(b).in_degree != 1:
                phase.problem(("node view", a))
            if (g.successors(a), g.predecessors(a), g.out_degree(a), g.in_degree(b)) \
                    != ([a, b], [a, "hub"], 2, 1):
                phase.problem(("neighbours", a))
            x, y = 10**9 * (k + 1) + 2 * s, 10**9 * (k + 1) + 2 * s + 1
            g.add_edges_from_arrays(array("q", [x, y]), array("q", [y, y]), array("d", [s, 1]))
            if not (g.has_edge(x, y) and g.edge(y, y).weight == 1.0):
                phase.problem(("arrays", x))
            g.remove_node(x)
            g.remove_node(y)
            if s % 25 == 0:
                c = g.copy()
                if len(c.edges) != c.number_of_edges() or c.nodes != list(c._node_map):
                    phase.problem(("copy", a))
            len(g), g.number_of_edges(), g.nodes, g.edges
            g.remove_edge(a, a)
            if s % 3:
                g.remove_node(a)
                g.remove_node(b)
            else:
                kept[k].append((a, b, float(s)))
        return change

    phase.run([worker(k) for k in range(threads)])
    for i, g in enumerate(graphs):
        want_nodes = {"hub", *range(20)}
        want_edges = {("hub", j, 1.0) for j in range(20)}
        for k in range(i, threads, 2):
            for a, b, w in kept[k]:
                want_nodes |= {a, b}
                want_edges |= {(a, b, w), (b, "hub", 2.0), ("hub", a, 1.0)}
        if set(g.nodes) != want_nodes or set(g.edges) != want_edges \
                or len(g) != len(want_nodes) or g.number_of_edges() != len(want_edges):
            phase.problem(("final content", i))
        if set(run_pagerank(g)) != want_nodes:
            phase.problem(("ranking after the changes", i))
    return phase


ATTRIBUTES = {
    "__name__": "run_pagerank",
    "__qualname__": "run_pagerank",
    "__doc__": run_pagerank.__doc__,
    "__defaults__": run_pagerank.__defaults__,
    "__kwdefaults__": run_pagerank.__kwdefaults__,
    "__annotations__": run_pagerank.__annotations__,
}


def function_attributes(threads, seconds):
    g, names = ring(200, "f")
    expected = run_pagerank(g)
    phase = Phase("function attributes", seconds, max_calls=5000)

    def call():
        if not same_scores(run_pagerank(g), expected):
            phase.problem("call while attributes change")

    def touch():
        # Equal values in fresh objects: callers see no difference, while
        # every assignment swaps the stored reference.
        for name, value in ATTRIBUTES.items():
            current = getattr(run_pagerank, name)
            if current != value:
                phase.problem(("attribute", name, current))
            if isinstance(value, tuple):
                fresh = tuple(list(value))
            elif isinstance(value, dict):
                fresh = dict(value)
            elif isinstance(value, str):
                fresh = "".join(list(value))
            else:
                fresh = value
            setattr(run_pagerank, name, fresh)

    callers = max(2, threads // 2)
    with warnings.catch_warnings():
        # Said of __defaults__ and __kwdefaults__, which the binder does
        # not read.
        warnings.filterwarnings("ignore", "changes to __", RuntimeWarning)
        phase.run([call] * callers + [touch] * (threads - callers))
    for name, value in ATTRIBUTES.items():
        if getattr(run_pagerank, name) != value:
            phase.problem(("attribute after the phase", name))
    return phase


class Colliding:
    """A name with few hash values, compared in Python; every few
    comparisons it lets its thread go (time.sleep(0) detaches it, which
    suspends the critical sections it holds)."""

    __slots__ = ("label",)
    pause = [0]

    def __init__(self, label):
        self.label = label

    def __hash__(self):
        return hash(self.label) % 5

    def __eq__(self, other):
        Colliding.pause[0] += 1
        if Colliding.pause[0] % 7 == 0:
            time.sleep(0)
        return isinstance(other, Colliding) and other.label == self.label

    def __repr__(self):
        return f"C({self.label!r})"

    def __reduce__(self):
        return (Colliding, (self.label,))


def names_that_run_code(threads, seconds, max_calls=2000):
    """One graph whose names run Python code in every lookup; each thread
    changes it on names of its own (so that the final content is known)
    while others read it whole, copy and pickle it, read its map, and one
    collects garbage."""
    g = DiGraph()
    hub = Colliding("hub")
    first = [hub] + [Colliding(i) for i in range(30)]
    g._add_indexed_edges(first, array("q", [0] * 30), array("q", range(1, 31)))
    phase = Phase("names that run code", seconds, max_calls=max_calls)
    kept = [[] for _ in range(threads)]

    def changer(k):
        step = [0]

        def change():
            step[0] += 1
            s = step[0]
            a, b = Colliding((k, s, "a")), Colliding((k, s, "b"))
            g.add_node(a)
            g.add_edge(a, b, float(s))
            g.add_edges_from([(b, hub), (hub, a, 2.0)])
            x = 10**9 * (k + 1) + 2 * s
            g.add_edges_from_arrays(array("q", [x, x + 1]), array("q", [x + 1, x]))
            # Its indexes count every earlier call's names: the first 31
            # are the ones given before the threads started.
            # (hub -> a name of those: an edge that is there already).
            g._add_indexed_edges([Colliding((k, s, "c"))], array("q", [0]),
                                 array("q", [1 + (k + s) % 30]))
            if (g.successors(a), g.predecessors(a), g.node(a).name) != ([b], [hub], a):
                phase.problem(("neighbours", k, s))
            g.remove_node(x)
            g.remove_node(x + 1)
            if s % 3:
                g.remove_node(a)
                g.remove_node(b)
            else:
                kept[k].append((a, b, float(s)))
        return change

    def reader():
        nodes, edges = g.nodes, g.edges
        if len(set(map(id, nodes))) != len(nodes):
            phase.problem("a name listed twice")
        for u, v, w in edges[:20]:
            if not isinstance(u, (Colliding, int)) or type(w) is not float:
                phase.problem(("edge", u, v, w))
        h = g.copy()
        if len(h.edges) != h.number_of_edges() or len(h.nodes) != len(h):
            phase.problem("copy out of step")
        p = pickle.loads(pickle.dumps(g))
        if len(p.nodes) != len(p):
            phase.problem("pickle out of step")
        g.node(hub).out_degree, g.successors(hub), g.predecessors(hub)

    def map_reader():
        m = g._node_map
        items = list(m.items())
        if any(type(slot) is not int for _, slot in items):
            phase.problem("a slot that is no int")
        len(m), hub in m

    def collector():
        # Each collection stops every thread; a pause between them lets
        # the others get on with their rounds.
        gc.collect()
        time.sleep(0.002)

    changers = max(2, threads - 3)
    phase.run([changer(k) for k in range(changers)] + [reader],
              background=[map_reader, collector])
    want_nodes = {hub, *(Colliding(i) for i in range(30))}
    want_edges = {(hub, Colliding(i), 1.0) for i in range(30)}
    for k in range(changers):
        for a, b, w in kept[k]:
            want_nodes |= {a, b}
            want_edges |= {(a, b, w), (b, hub, 1.0), (hub, a, 2.0)}
    if set(g.nodes) != want_nodes or set(g.edges) != want_edges \
            or len(g) != len(want_nodes) or g.number_of_edges() != len(want_edges):
        phase.problem("final content")
    if sorted(g._node_map.values()) != [g.node(n).slot for n in g.nodes]:
        phase.problem("map and slots out of step")
    return phase


def ranked_while_changed(threads, seconds):
    """Outside the contract: one graph ranked while other threads change
    it.  Not part of the stress; run alone (--control) it shows that the
    sanitizer sees the kernel's unsynchronised reads of the records."""
    g, names = ring(300, "c")
    phase = Phase("ranked while changed (control)", seconds, max_calls=5000)

    def rank():
        try:
            run_pagerank(g)
        except (RuntimeError, IndexError):
            pass

    def change():
        g.add_edge(names[0], ("extra", 1), 1.0)
        g.remove_node(("extra", 1))

    return phase.run([rank] * max(1, threads // 2), background=[change] * max(1, threads // 2))


def import_subprocesses(threads, rounds):
    phase = Phase("racing imports (subprocesses)", 0, max_calls=rounds)
    start = time.monotonic()
    for _ in range(rounds):
        proc = subprocess.run([sys.executable, "-c", RACING_IMPORT.format(threads=threads)],
                              capture_output=True, text=True, timeout=600)
        phase.calls += 1
        if proc.returncode != 0:
            phase.problem("exit %d: %s" % (proc.returncode, proc.stderr[-4000:]))
    phase.elapsed = time.monotonic() - start
    phase.threads = threads
    return phase


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60.0,
                        help="time for the whole stress (default 60)")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--import-rounds", type=int, default=3)
    parser.add_argument("--control", action="store_true",
                        help="only rank a graph that other threads change (expect reports)")
    parser.add_argument("--names-only", action="store_true",
                        help="only the phase of names that run code, for all of --seconds")
    args = parser.parse_args()
    if sys._is_gil_enabled():
        sys.exit("stress: the GIL is enabled; run with PYTHON_GIL=0 on a free-threaded build")

    share = args.seconds / 6
    start = time.monotonic()
    if args.control:
        phase = ranked_while_changed(args.threads, args.seconds)
        print("stress: %s: %d threads, %d calls, %.1f s"
              % (phase.name, phase.threads, phase.calls, phase.elapsed))
        return 0
    if args.names_only:
        phases = [names_that_run_code(args.threads, args.seconds, max_calls=10**9)]
    else:
        phases = [
            separate_graphs(args.threads, share),
            shared_graph(args.threads, share),
            changing_graphs(args.threads, share),
            function_attributes(args.threads, share),
            names_that_run_code(args.threads, share),
            import_subprocesses(args.threads, args.import_rounds),
        ]
    failed = 0
    print("stress: racing imports (this process): %d threads, 1 module object" % _import_threads)
    for phase in phases:
        status = "ok" if not phase.problems else "FAILED %r" % (phase.problems,)
        failed += bool(phase.problems)
        print("stress: %s: %d threads, %d calls, %.1f s: %s"
              % (phase.name, phase.threads, phase.calls, phase.elapsed, status))
    print("stress: %.1f s in all, GIL %s" % (time.monotonic() - start,
                                             "enabled" if sys._is_gil_enabled() else "disabled"))
    if sys._is_gil_enabled():
        print("stress: the GIL came on during the run")
        failed += 1
    print("stress: %d passed, %d failed" % (len(phases) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
