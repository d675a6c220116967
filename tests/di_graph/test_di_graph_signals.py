"""The bulk calls stop on a signal (Ctrl-C) as on any other failure: the
rows before stay added, the graph whole.

A timer's signal handler raises; the calls check for signals every block
of rows, so the handler runs inside the call, which ends with its
exception.  Each call is given rows enough that the timer goes off inside
it; should a slow machine not have started the call by then, the call is
tried again with more rows."""

import signal
from array import array

import pytest

from varkel.di_graph import DiGraph

from support.arrays import numpy
from support.records import check_invariants

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")


class Stop(Exception):
    pass


def interrupted(call, delay=0.01):
    """Runs call() with a timer that raises Stop from its handler after
    `delay` seconds; returns whether the handler ran before call() was
    seen to return (inside it, or just after it)."""
    state = {"returned": False, "inside": None}

    def handler(signum, frame):
        state["inside"] = not state["returned"]
        raise Stop

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, delay)
        try:
            call()
            state["returned"] = True
            # The timer must go off: wait for it here, outside the call.
            while state["inside"] is None:
                pass
        except Stop:
            pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    return state["inside"]


def stride_zero(value, rows):
    """`rows` items of one int64, all at one address."""
    if numpy is None:
        pytest.skip("numpy is not built for the free-threaded interpreter")
    return numpy.broadcast_to(numpy.int64(value), (rows,))


# Each makes its arguments, then returns the call to interrupt.
def arrays_call(g, rows):
    sources, targets = stride_zero(1, rows), stride_zero(2, rows)
    return lambda: g.add_edges_from_arrays(sources, targets)


def indexed_call(g, rows):
    sources, targets = stride_zero(0, rows), stride_zero(1, rows)
    return lambda: g._add_indexed_edges([1, 2], sources, targets)


def list_call(g, rows):
    edges = [(1, 2)] * rows
    return lambda: g.add_edges_from(edges)


@pytest.mark.parametrize("call", [arrays_call, indexed_call, list_call],
                         ids=["arrays", "indexed", "list"])
def test_a_signal_stops_a_bulk_call(call):
    g = DiGraph([("a", "b")])
    for rows in (2**40, 2**44, 2**48) if call is not list_call else (2**22, 2**23, 2**24):
        inside = interrupted(call(g, rows))
        if inside:
            break
    else:
        pytest.fail("the signal never stopped the call")
    # The rows before the signal are added (the one edge 1 -> 2, again and
    # again), and the graph is whole and takes more.  (_add_indexed_edges
    # checks every index before the first row, and a signal there changes
    # nothing.)
    before = [("a", "b", 1.0)]
    allowed = [before + [(1, 2, 1.0)]] + ([before] if call is indexed_call else [])
    assert g.edges in allowed
    check_invariants(g)
    g.add_edges_from_arrays(array("q", [2]), array("q", [1]))
    assert g.has_edge(2, 1)


def test_a_signal_while_names_go_into_an_unpickled_graph():
    # Unpickling enters every name in the new map, with a check every block
    # of names; a signal there leaves the graph empty, as any failure does.
    # (A handler that runs just after the call returns finds the graph
    # filled: then the next try gives the timer less time.)
    g = DiGraph((i, i + 1) for i in range(200_000))
    state = g.__getstate__()
    for delay in (0.01, 0.004, 0.002, 0.001, 0.0005):
        h = DiGraph.__new__(DiGraph)
        setstate = h.__setstate__
        if interrupted(lambda: setstate(state), delay) and len(h) == 0:
            assert h.number_of_edges() == 0
            check_invariants(h)
            h.__setstate__(state)
            assert h.number_of_edges() == g.number_of_edges()
            return
    pytest.skip("the machine filled every graph before the timer went off")
