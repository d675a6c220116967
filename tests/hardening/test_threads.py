"""Eight threads calling run_pagerank at once, on a shared graph and on
graphs of their own, while other threads rebuild the dicts passed in and
change a graph that one of them ranks.

The weights are objects whose arithmetic is Python code, and the switch
interval is tiny, so the interpreter hands the lock to another thread in
the middle of calls: in the sums, between nodes of the first pass.  Calls
whose inputs nobody touches must give exactly the single-threaded result;
the others a well-formed result or one of the exceptions documented for
inputs that change under a call.  On the free-threaded build with
PYTHON_GIL=0 the calls really run at once, and the graph being changed is
not ranked.
"""

import math
import sys
import threading

import pytest

from varkel.pagerank import run_pagerank

from support import hardening as hs
from support.builds import GIL_FORCED_OFF
from support.graphs import build

CALLS = 150


class Weight:
    """A number whose addition and division run as Python code."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def __radd__(self, other):
        return other + self.value

    def __truediv__(self, other):
        return self.value / other


def ring(n, prefix, chords=3):
    names = [f"{prefix}{i}" for i in range(n)]
    edges = [(names[i], names[(i * chords + 1) % n], 1.0 + i % 4) for i in range(n)]
    edges += [(names[i], names[(i + 1) % n], 0.5) for i in range(0, n, 2)]
    return build(nodes=names, edges=edges), names


def weights(names, step):
    return {name: Weight((i * step) % 5 + 1) for i, name in enumerate(names)}


def well_formed(result, names):
    return (list(result) == names
            and all(type(v) is float and math.isfinite(v) for v in result.values()))


@pytest.fixture
def busy_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def test_concurrent_calls_and_changing_inputs(busy_switching):
    shared, shared_names = ring(60, "s")
    shared_kwargs = dict(init_score=weights(shared_names, 1),
                         personalization=weights(shared_names[::2], 2),
                         dangling_weight=weights(shared_names[::3], 3), tol=1e-10)
    shared_expected = run_pagerank(shared, **shared_kwargs)

    own = [ring(40, "p"), ring(1500, "q", chords=7)]
    own_kwargs = [dict(personalization=weights(names, k + 2)) for k, (_, names) in enumerate(own)]
    own_expected = [run_pagerank(g, **kw) for (g, _), kw in zip(own, own_kwargs)]

    # Dicts that a rebuilding thread empties and refills while two callers
    # use them for the shared graph.
    rebuilt = [dict(shared_kwargs["init_score"]), dict(shared_kwargs["personalization"])]
    changing, changing_names = ring(30, "m")

    stop = threading.Event()
    start = threading.Barrier(10)
    problems = []

    def record(what):
        if len(problems) < 20:
            problems.append(what)

    def call_shared():
        for _ in range(CALLS):
            result = run_pagerank(shared, **shared_kwargs)
            if not hs.same_scores(result, shared_expected):
                record(("shared", result))

    def call_own(k):
        g, _ = own[k]
        for _ in range(CALLS // 10 if k else CALLS):
            result = run_pagerank(g, **own_kwargs[k])
            if not hs.same_scores(result, own_expected[k]):
                record(("own", k, result))

    def call_rebuilt():
        for _ in range(CALLS):
            try:
                result = run_pagerank(shared, init_score=rebuilt[0],
                                      personalization=rebuilt[1])
            except ZeroDivisionError:
                pass        # a dict caught empty: its sum is 0
            except RuntimeError as e:
                # The builtin sum's dict iteration, caught between a clear and
                # a refill, or after a refill to the same size (common once
                # the calls really run at once, with PYTHON_GIL=0).
                if str(e) not in ("dictionary changed size during iteration",
                                  "dictionary keys changed during iteration"):
                    record(("rebuilt", repr(e)))
            else:
                if list(result) != shared_names or not all(
                        type(v) is float for v in result.values()):
                    record(("rebuilt", result))

    # With PYTHON_GIL=0 nothing keeps the changer from writing the records
    # while a call reads them, and ranking a graph that another thread
    # changes is not supported: there this caller ranks a graph of its own,
    # and the changing graph is only changed.
    ranked, ranked_names = (ring(30, "m") if GIL_FORCED_OFF else (changing, changing_names))

    def call_changing():
        for _ in range(CALLS):
            try:
                result = run_pagerank(ranked, init_score=weights(ranked_names, 1))
            except (RuntimeError, AttributeError, IndexError) as e:
                # The node map or the slot count changed during the call, a
                # node came in after the slot count was taken, or the node
                # map was None at the moment.
                if not any(text in str(e) for text in (
                        "changed size during", "is out of range for a graph of",
                        "'NoneType' object has no attribute 'items'")):
                    record(("changing", repr(e)))
            else:
                names = list(result)
                if not set(ranked_names) <= set(names) or not all(
                        type(v) is float for v in result.values()):
                    record(("changing", result))

    def rebuild_dicts():
        variants = [list(d.items()) for d in rebuilt]
        step = 0
        while not stop.is_set():
            step += 1
            for d, items in zip(rebuilt, variants):
                d.clear()
                for name, w in items[step % 3:]:
                    d[name] = w

    def change_graph():
        node_map = changing._node_map
        step = 0
        while not stop.is_set():
            step += 1
            extra = ("extra", step)
            changing.add_node(extra)
            changing.add_edge(extra, changing_names[step % len(changing_names)], 2.0)
            changing.add_edge(changing_names[(step * 7) % len(changing_names)], extra, 1.0)
            if step % 2:
                changing.remove_node(extra)
            if step % 5 == 0:
                changing._node_map = None
                changing._node_map = node_map

    def run(target, *args):
        def body():
            start.wait()
            try:
                target(*args)
            except BaseException as e:  # noqa: BLE001 -- reported below
                record((target.__name__, repr(e)))
        return threading.Thread(target=body)

    callers = [run(call_shared) for _ in range(3)]
    callers += [run(call_own, 0), run(call_own, 1)]
    callers += [run(call_rebuilt) for _ in range(2)]
    callers += [run(call_changing)]
    changers = [run(rebuild_dicts), run(change_graph)]
    assert len(callers) == 8
    for t in callers + changers:
        t.start()
    for t in callers:
        t.join()
    stop.set()
    for t in changers:
        t.join()

    assert problems == []
    # Untouched inputs still give the same result.
    assert hs.same_scores(run_pagerank(shared, **shared_kwargs), shared_expected)
