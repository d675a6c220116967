"""The ranking itself: loading the compiled modules, the checks of the
out-weight totals before run_pagerank is called, the tolerance, the call
with Ctrl-C let through, the residual that tells how close the result is,
and the order of the ranking."""

import argparse
import dataclasses
import heapq
import itertools
import math
import operator
import os
import signal
import sys
import tempfile
import threading
import warnings
from dataclasses import dataclass

from varkel.cli.messages import InputError, _count, _quote, _warn


def _load_modules():
    """varkel.di_graph's DiGraph and varkel.pagerank's run_pagerank, or the
    InputError that tells why they cannot be loaded."""
    try:
        with warnings.catch_warnings():
            # On the free-threaded interpreter, loading a module that needs
            # the GIL switches it on with a RuntimeWarning.  That is the
            # library's business; a command-line user can do nothing with it.
            warnings.filterwarnings("ignore", category=RuntimeWarning,
                                    message=r"The global interpreter lock \(GIL\) has been enabled")
            from varkel.di_graph import DiGraph
            from varkel.pagerank import run_pagerank
    except ImportError as exc:
        raise InputError("cannot load the compiled modules: %s" % exc) from None
    return DiGraph, run_pagerank


def _kernel_default(name):
    """run_pagerank's default for its parameter ``name``."""
    import inspect

    _, run_pagerank = _load_modules()
    return inspect.signature(run_pagerank).parameters[name].default


@dataclass(frozen=True, slots=True)
class _NodeVectors:
    """The node weights run_pagerank takes, each a dict by node or None for
    its default: the start scores, the teleport weights and where the score
    of nodes without out-weight goes."""

    init: dict | None = None
    personalization: dict | None = None
    dangling: dict | None = None


class _KernelOutput:
    """Catches what the native kernel prints on standard output during a call.

    The kernel reports a failure with an "[Err] ..." line on the C library's
    standard output before it throws.  The ranker refuses a negative
    out-weight total itself before the call, so the one it can still meet
    is running out of memory.  Nothing is on standard output yet when that
    happens, and a pipe or a file that expects CSV or JSON would get the
    line as all it reads; the error line on standard error says it all.  So
    the call runs with file descriptor 1 pointed at a temporary file and
    the text is read back afterwards.  Where the C library's buffers cannot
    be flushed (no ctypes), nothing is redirected.
    """

    def __init__(self):
        self.text = ""
        self._saved = None
        self._tmp = None
        self._fflush = None

    def __enter__(self):
        try:
            import ctypes

            fflush = ctypes.CDLL(None).fflush
            fflush.argtypes = [ctypes.c_void_p]
        except (ImportError, OSError, AttributeError):
            return self
        try:
            sys.stdout.flush()
        except (AttributeError, OSError, ValueError):
            pass
        fflush(None)
        try:
            self._tmp = tempfile.TemporaryFile()
            self._saved = os.dup(1)
            os.dup2(self._tmp.fileno(), 1)
        except OSError:
            if self._saved is not None:
                os.close(self._saved)
                self._saved = None
            if self._tmp is not None:
                self._tmp.close()
                self._tmp = None
            return self
        self._fflush = fflush
        return self

    def __exit__(self, *exc_info):
        if self._saved is None:
            return
        self._fflush(None)
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._saved = None
        self._tmp.seek(0)
        self.text = self._tmp.read().decode("utf-8", "replace")
        self._tmp.close()


# A total this much smaller than the sum of its terms' magnitudes is mostly
# rounding error: its edges then carry scores far beyond 1.
CANCELLATION = 1e-12


def _check_out_weights(graph, edges_path, stderr):
    """Refuses a node whose out-edge weights add up to more than the largest
    double, warns of one whose weights nearly cancel, and returns the first
    node whose weights add up to a negative total (None when none does),
    which the kernel would refuse.

    The totals are formed as the kernel forms them: each node's out-edges
    newest first (graph.edges lists them oldest first), and the nodes in
    the graph's order, which is the order of the kernel's slots.  A total
    that overflows makes the node's score vanish from the ranking.
    """
    cancelled = []
    negative = None
    for node, edges in itertools.groupby(graph.edges, key=lambda edge: edge[0]):
        weights = [edge[2] for edge in edges]
        total = 0.0
        for weight in reversed(weights):
            total += weight
        if not math.isfinite(total):
            raise InputError("%s: the out-edge weights of node %s add up to more than the "
                             "largest double; scale the weights down"
                             % (edges_path, _quote(str(node))))
        if 0 < total <= CANCELLATION * math.fsum(map(abs, weights)):
            cancelled.append((node, total))
        elif total < 0.0 and negative is None:
            negative = node
    if cancelled:
        node, total = cancelled[0]
        more = " (and %s)" % _count(len(cancelled) - 1, "other node", "other nodes") \
            if len(cancelled) > 1 else ""
        _warn(stderr, "%s: the out-edge weights of node %s nearly cancel (they add up to %.3g)%s; "
                      "its edges carry scores far beyond 1"
              % (edges_path, _quote(str(node)), total, more))
    return negative


def _negative_total(edges_path, node):
    """The error for a node whose out-edge weights add up to a negative
    total."""
    return InputError("%s: the out-edge weights of node %s add up to a negative total; "
                      "every node's out-edge weights must add up to 0 or more"
                      % (edges_path, _quote(str(node))))


# Without --tol the iteration runs until the total L1 change of the scores
# falls below this, whatever the size of the graph.  The L1 change shrinks by
# at least a factor alpha per iteration and starts at 2 or less, so at the
# default alpha of 0.85 the 100 default iterations reach it on any graph
# (0.85**89 * 2 < 1e-6), and the scores are then within about
# 1e-6 * alpha / (1 - alpha), under 6e-6 in all, of the exact ones.
DEFAULT_L1_BOUND = 1e-6


# A residual above this, let through by a --tol that is loose for the
# graph, is warned about: the scores are then off by several times as much
# (at --tol 1e-6 on a power-law graph of 10^6 nodes the residual is 0.25,
# the L1 error 0.34 and the largest error a quarter of the top score).
LOOSE_RESIDUAL = 1e-4


def _default_tol(num_nodes):
    """The per-node tolerance used without --tol: DEFAULT_L1_BOUND in all."""
    return DEFAULT_L1_BOUND / num_nodes if num_nodes else DEFAULT_L1_BOUND


def _suggested_tol(num_nodes):
    # The default's total bound, rounded down to a power of ten.
    return 10.0 ** math.floor(math.log10(DEFAULT_L1_BOUND / num_nodes))


def _residual(run_pagerank, graph, args, vectors, scores, stderr):
    """The L1 change of one more iteration from ``scores``: how far the
    ranking is from the fixed point (the error is within a factor
    1 / (1 - alpha) of it), or NaN for scores that are not all finite."""
    total = sum(scores.values())
    if not math.isfinite(total):
        return math.nan
    values = itertools.repeat(0.0)
    if total != 0:
        again = argparse.Namespace(**{**vars(args), "max_iter": 1})
        values = _rank(run_pagerank, graph, again, dataclasses.replace(vectors, init=scores),
                       stderr).values()
    if total != 1:
        # Scores that add up to less than 1 (teleport or dangling weight on
        # nodes outside the graph) go in as start scores divided by their
        # total.  The step x -> alpha*(M x + D(x) d) + (1 - alpha)*p is
        # linear but for its teleport term, so the step from x itself is
        # total * step(x / total) + (1 - total) * (1 - alpha) * p.
        keep = (1 - total) * (1 - args.alpha)
        values = [total * new + keep * share
                  for new, share in zip(values, _teleport(graph, vectors.personalization))]
    # The weights list the nodes in the graph's order.
    return math.fsum(map(abs, map(operator.sub, values, scores.values())))


def _teleport(graph, personalization):
    """The teleport share of each node, in the graph's order, as
    run_pagerank normalises it."""
    if personalization is None:
        return itertools.repeat(1.0 / graph.number_of_nodes())
    total = sum(personalization.values())
    return (personalization.get(node, 0.0) / total for node in graph.nodes)


class _DefaultSigint:
    """Lets Ctrl-C end the process at once while the ranking runs.

    run_pagerank holds the interpreter until it returns, so Python's own
    SIGINT handler would only run after the whole ranking.  Nothing has
    been written by then (an output file is only replaced once it is
    complete), so the default disposition, which ends the process, is the
    right one.  Only the main thread can change it.
    """

    def __enter__(self):
        self._saved = None
        if threading.current_thread() is threading.main_thread():
            try:
                self._saved = signal.signal(signal.SIGINT, signal.SIG_DFL)
            except (ValueError, OSError):
                self._saved = None
        return self

    def __exit__(self, *exc_info):
        if self._saved is not None:
            signal.signal(signal.SIGINT, self._saved)


def _rank(run_pagerank, graph, args, vectors, stderr):
    """run_pagerank's scores of ``graph`` with the options ``args`` and the
    _NodeVectors ``vectors``; running out of memory is an InputError."""
    kernel = _KernelOutput()
    try:
        with kernel, _DefaultSigint():
            result = run_pagerank(graph, vectors.init, vectors.personalization,
                                  vectors.dangling, args.alpha, args.max_iter, args.tol)
    except MemoryError:
        raise InputError("out of memory ranking %s and %s"
                         % (_count(graph.number_of_nodes(), "node", "nodes"),
                            _count(graph.number_of_edges(), "edge", "edges"))) from None
    finally:
        # The kernel's "[Err] " lines only come with a failure, which the
        # error line above reports; anything else it printed is passed on.
        stray = "\n".join(line for line in kernel.text.splitlines()
                          if not line.startswith("[Err] ")).strip()
        if stray:
            stderr.write(stray + "\n")
    return result


def _ranking(result, top):
    """The (node, score) pairs by falling score, ties by name, NaN last."""
    def key(item):
        score = item[1]
        if score != score:
            return (True, 0.0, item[0])
        return (False, -score, item[0])
    if top and top < len(result):
        return heapq.nsmallest(top, result.items(), key=key)
    return sorted(result.items(), key=key)
