"""The ranking itself: loading the compiled modules, the ranking engine's
build and run (interruptible, on every core), naming the node whose
out-weights the engine refuses, the tolerance, and the order of the
ranking."""

import heapq
import io
import itertools
import math
import warnings
from dataclasses import dataclass

from varkel.cli.messages import InputError, _count, _quote, _warn


def _load_modules():
    """varkel.di_graph's DiGraph and the ranking engine varkel.PageRank, or
    the InputError that tells why they cannot be loaded."""
    try:
        with warnings.catch_warnings():
            # On the free-threaded interpreter, loading a module that needs
            # the GIL switches it on with a RuntimeWarning.  That is the
            # library's business; a command-line user can do nothing with it.
            warnings.filterwarnings("ignore", category=RuntimeWarning,
                                    message=r"The global interpreter lock \(GIL\) has been enabled")
            from varkel._engine import PageRank
            from varkel.di_graph import DiGraph
    except ImportError as exc:
        raise InputError("cannot load the compiled modules: %s" % exc) from None
    return DiGraph, PageRank


def _kernel_default(name):
    """The engine's default for its run() parameter ``name`` (run_pagerank's)."""
    import inspect

    _, PageRank = _load_modules()
    return inspect.signature(PageRank.run).parameters[name].default


@dataclass(frozen=True, slots=True)
class _NodeVectors:
    """The node weights a ranking takes, each a dict by node or None for
    its default: the start scores, the teleport weights and where the score
    of nodes without out-weight goes."""

    init: dict | None = None
    personalization: dict | None = None
    dangling: dict | None = None


# A total this much smaller than the sum of its terms' magnitudes is mostly
# rounding error: its edges then carry scores far beyond 1.
CANCELLATION = 1e-12


def _check_out_weights(graph, edges_path, stderr):
    """Warns of a node whose out-edge weights nearly cancel, refuses one
    whose weights add up to more than the largest double, and returns the
    first node whose weights add up to a negative total (None when none
    does).

    The totals are formed as the engine forms them: each node's out-edges
    newest first (graph.edges lists them oldest first), and the nodes in
    the graph's order.  The engine refuses a non-finite or negative total
    itself; this names the node as the command line quotes names.
    """
    cancelled = []
    negative = None
    for node, edges in itertools.groupby(graph.edges, key=lambda edge: edge[0]):
        weights = [edge[2] for edge in edges]
        total = 0.0
        for weight in reversed(weights):
            total += weight
        if not math.isfinite(total) and negative is None:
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


def _build(PageRank, graph, edges_path, stderr):
    """The engine of ``graph``.  A weight or total the engine refuses is an
    InputError that names the node as the command line quotes it."""
    try:
        return PageRank(graph)
    except MemoryError:
        raise InputError("out of memory ranking %s and %s"
                         % (_count(graph.number_of_nodes(), "node", "nodes"),
                            _count(graph.number_of_edges(), "edge", "edges"))) from None
    except ValueError as exc:
        # The warnings of this pass were given before the build.
        negative = _check_out_weights(graph, edges_path, io.StringIO())
        if negative is not None:
            raise _negative_total(edges_path, negative) from None
        raise InputError("%s: %s" % (edges_path, exc)) from None


def _rank(engine, args, vectors, threads=None):
    """The engine's varkel.Ranking with the options ``args`` and the
    _NodeVectors ``vectors`` on ``threads`` threads (None: every core);
    running out of memory is an InputError.  Ctrl-C stops the run within an
    iteration with KeyboardInterrupt."""
    try:
        return engine.run(vectors.init, vectors.personalization, vectors.dangling, args.alpha,
                          args.max_iter, args.tol, threads)
    except MemoryError:
        raise InputError("out of memory ranking %s and %s"
                         % (_count(engine.num_nodes, "node", "nodes"),
                            _count(engine.num_edges, "edge", "edges"))) from None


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
