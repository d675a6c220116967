"""Command-line ranker: ``python -m varkel rank EDGES [options]``.

Reads a weighted edge list, ranks its nodes with the ranking engine
``varkel.PageRank`` (the numbers of ``varkel.pagerank.run_pagerank``, on
every core) and writes the top of the ranking as an
aligned table, CSV or JSON.  Faults in the input end the run with one line on
standard error and exit status 1; a bad command line exits with status 2.

This module holds the command's flow; its rooms are arguments (the command
line), reading (the input files, lines for their lines), ranking (the
engine's build and run), output (what is written) and messages (the
errors, warnings and notes).
"""

import io
import math
import os
import sys
import time
from dataclasses import dataclass

from varkel.cli.arguments import build_parser
from varkel.cli.messages import (
    EXIT_INPUT,
    EXIT_INTERRUPTED,
    EXIT_USAGE,
    InputError,
    _count,
    _note,
    _quote,
    _warn,
)
from varkel.cli.output import SUFFIX_FORMATS, WRITERS, _write_file, _write_stdout, _Status
from varkel.cli.ranking import (
    DEFAULT_L1_BOUND,
    LOOSE_RESIDUAL,
    _build,
    _check_out_weights,
    _default_tol,
    _load_modules,
    _NodeVectors,
    _rank,
    _ranking,
    _suggested_tol,
)
from varkel.cli.hints import _direction_hint
from varkel.cli.reading import _read_graph, _read_rows, _sweep_edges
from varkel.cli.weights import _read_weights

__all__ = [
    "main", "build_parser", "InputError", "DEFAULT_L1_BOUND",
    "EXIT_INPUT", "EXIT_USAGE", "EXIT_INTERRUPTED",
    # The pieces that tests and benchmarks reach through varkel.cli.
    "_NodeVectors", "_build", "_default_tol", "_rank", "_read_rows", "_ranking", "_read_graph",
    "_sweep_edges",
]


@dataclass(slots=True)
class _Timing:
    """Where the seconds of a run went: reading and parsing the edges,
    adding them to the graph, and the engine (its build and its run)."""

    read: float = 0.0
    build: float = 0.0
    rank: float = 0.0


def _node_weights(option, path, args, graph, stdin, stderr, status_stream):
    """The weights by node that the file ``path`` given to ``option`` holds
    (None without one), refused when they cannot be normalised, with a
    warning for the nodes that are not in the graph."""
    if path is None:
        return None
    read = _read_weights(path, option, args, stdin)
    for text in read.notes if status_stream is not None else ():
        _note(stderr, text)
    weights = read.weights
    total = sum(weights.values())
    if graph.number_of_nodes() and total == 0:
        raise InputError("%s %s: the weights add up to 0, so they cannot be normalised"
                         % (option, read.name))
    if not math.isfinite(total):
        raise InputError("%s %s: the weights add up to more than the largest double"
                         % (option, read.name))
    missing = [node for node in weights if not graph.has_node(node)]
    if missing:
        _warn(stderr, "%s %s: %s of its nodes %s not in the graph (%s); their weights "
                      "still count in the sum that normalises the others"
              % (option, read.name, format(len(missing), ","),
                 "is" if len(missing) == 1 else "are",
                 ", ".join(_quote(str(node)) for node in missing[:3])
                 + (", ..." if len(missing) > 3 else "")))
    return weights


def _output_format(args):
    """--format, else the one the --output file's suffix names, else the
    table."""
    if args.format is not None:
        return args.format
    return SUFFIX_FORMATS.get(os.path.splitext(args.output or "")[1].lower(), "table")


def _run(args, stdin, stdout, stderr):
    """Ranks as the parsed command line ``args`` asks and returns the exit
    status; a fault in the input raises InputError."""
    inputs = [("EDGES", args.edges), ("--init", args.init),
              ("--personalization", args.personalization), ("--dangling", args.dangling)]
    from_stdin = [option for option, path in inputs if path == "-"]
    if args.scheduler is not None or args.workers is not None:
        from varkel.dask.cli import run as run_on_cluster

        return run_on_cluster(args, stdin, stdout, stderr)
    if len(from_stdin) > 1:
        raise InputError("only one input can be read from standard input ('-'), not %s"
                         % " and ".join(from_stdin))

    DiGraph, PageRank = _load_modules()

    graph = DiGraph()
    timing = _Timing()
    started = time.perf_counter()
    status_stream = None if args.quiet else stderr
    reading = _read_graph(args.edges, graph, args, stdin, status_stream)
    timing.build = reading.build
    timing.read = time.perf_counter() - started - timing.build
    num_nodes = graph.number_of_nodes()
    num_edges = graph.number_of_edges()
    edge_lines = reading.lines
    edges_name = "<stdin>" if args.edges == "-" else args.edges
    reading.progress.finish("read %s of %s"
                            % (_count(edge_lines, "edge line", "edge lines"), edges_name))
    if edge_lines == 0 and num_nodes == 0:
        raise InputError("%s holds no edges" % edges_name)
    for text in reading.notes if status_stream is not None else ():
        _note(stderr, text)
    for text in reading.warnings:
        _warn(stderr, text)

    # Out-weight totals that overflow or nearly cancel can only come from
    # negative weights or from weights near the largest double; the engine
    # refuses the first, this warns of the second.
    low, high = reading.low_weight, reading.high_weight
    if low is not None and (low < 0 or max(-low, high) * reading.rows > sys.float_info.max):
        _check_out_weights(graph, edges_name, stderr)

    repeated = reading.repeated(graph)
    if edge_lines == 0:
        _warn(stderr, "%s holds no edges" % edges_name)
    elif repeated > 0 and reading.summed:
        if status_stream is not None:
            _note(stderr, "%s: %s edge line%s an earlier source and target; the weights are "
                          "added up (--duplicates sum)"
                  % (edges_name, format(repeated, ","),
                     " repeats" if repeated == 1 else "s repeat"))
    elif repeated > 0:
        _warn(stderr, "%s: %s edge line%s an earlier source and target; the weight listed "
                      "last is the one used (--duplicates sum adds them up, --duplicates error "
                      "refuses them)"
              % (edges_name, format(repeated, ","), " repeats" if repeated == 1 else "s repeat"))
    hint = _direction_hint(graph, reading, args) if status_stream is not None else None
    if hint is not None:
        _note(stderr, "%s: %s" % (edges_name, hint))

    vectors = _NodeVectors(
        init=_node_weights("--init", args.init, args, graph, stdin, stderr, status_stream),
        personalization=_node_weights("--personalization", args.personalization, args, graph,
                                      stdin, stderr, status_stream),
        dangling=_node_weights("--dangling", args.dangling, args, graph, stdin, stderr,
                               status_stream))

    if callable(args.tol):
        args.tol = args.tol(num_nodes)
    trapped = num_nodes * args.tol >= 2
    if trapped:
        _warn(stderr, "%s x tol %g = %g >= 2: the convergence test (L1 change < "
                      "nodes x tol) passes after the first iteration whatever the graph, so "
                      "this ranking means little; use --tol %g or smaller"
              % (_count(num_nodes, "node", "nodes"), args.tol, num_nodes * args.tol,
                 _suggested_tol(num_nodes)))

    status = _Status(status_stream)
    status.start("ranking %s and %s" % (_count(num_nodes, "node", "nodes"),
                                        _count(num_edges, "edge", "edges")))
    started = time.perf_counter()
    engine = _build(PageRank, graph, edges_name, stderr)
    result = _rank(engine, args, vectors, args.threads)
    del engine
    timing.rank = time.perf_counter() - started
    status.done()

    not_finite = sum(1 for score in result.values() if not math.isfinite(score))
    if not_finite:
        _warn(stderr, _count(not_finite, "score is not a finite number",
                             "scores are not finite numbers"))

    # The L1 change of the run's last iteration tells how far the result is
    # from the fixed point (the error is within a factor alpha / (1 - alpha)
    # of it), whatever stopped the run.
    residual = result.residual if num_nodes else 0.0
    bound = num_nodes * args.tol
    # With tol 0 (or max-iter 0) the run was asked for a number of
    # iterations, not for convergence.
    converging = num_nodes and args.tol > 0 and args.max_iter > 0
    if converging and not result.converged:
        _warn(stderr, "the ranking has not converged: the last iteration still changed the "
                      "scores by %.3g (L1), not below nodes x tol = %.3g, after the %s of "
                      "--max-iter; raise --max-iter"
              % (residual, bound, _count(args.max_iter, "iteration", "iterations")))
    elif converging and not trapped and residual > LOOSE_RESIDUAL:
        _warn(stderr, "the ranking is loose: the last iteration still changed the scores by "
                      "%.3g (L1), which nodes x tol = %.3g lets pass; leave --tol out (a bound "
                      "of %g in all) or use --tol %g or smaller"
              % (residual, bound, DEFAULT_L1_BOUND, _suggested_tol(num_nodes)))

    rows = _ranking(result, args.top)
    # The whole output is made first, so that a fault in writing it leaves
    # nothing half-written behind.
    text = io.StringIO()
    WRITERS[_output_format(args)](text, rows)
    text = text.getvalue()
    if args.output is None or args.output == "-":
        if stdout is None:
            raise InputError("no standard output to write to; use --output FILE")
        _write_stdout(stdout, text)
    else:
        _write_file(args.output, text)
    # The closing line, once the ranking is written: what was ranked, how
    # close it is, and where the time went.
    if not args.quiet:
        stderr.write("varkel: %s, %s; residual %.2g (L1 change of the last iteration; the "
                     "run stops below %.2g); seconds: read %.2f (parsing the file), "
                     "build %.2f (adding the edges), rank %.2f (%s)\n"
                     % (_count(num_nodes, "node", "nodes"), _count(num_edges, "edge", "edges"),
                        residual, bound, timing.read, timing.build, timing.rank,
                        _count(result.iterations, "iteration", "iterations")))
    return 0


def main(argv=None, prog="varkel"):
    """Runs the command line ``argv`` (default: ``sys.argv[1:]``) and returns
    the exit status."""
    args = build_parser(prog).parse_args(argv)
    try:
        return _run(args, sys.stdin, sys.stdout, sys.stderr)
    except InputError as exc:
        sys.stderr.write("varkel: error: %s\n" % exc)
        return EXIT_INPUT
    except BrokenPipeError:
        # The reader went away (e.g. "| head"): stop quietly, and keep the
        # interpreter's final flush of stdout from failing again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return EXIT_INPUT
    except KeyboardInterrupt:
        sys.stderr.write("varkel: interrupted\n")
        return EXIT_INTERRUPTED
