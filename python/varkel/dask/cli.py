"""``varkel rank EDGES --scheduler ADDRESS`` and ``--workers N``: the
command-line ranker on a Dask cluster.

The workers read EDGES (a file or a glob of files, one partition each in
name order) and rank it with varkel.dask; the ranking is written exactly
as ``varkel rank`` without these options writes it.  On standard error,
the warnings that need the whole graph on this machine (repeated edge
lines, weights of nodes that are not in the graph, the residual of one
more iteration) are not given; the closing line reports the last
iteration's change as the residual.
"""

import io
import logging
import math
import time
import warnings

from varkel.cli.messages import InputError, _count, _warn
from varkel.cli.output import WRITERS, _write_file, _write_stdout
from varkel.cli.ranking import _ranking, _suggested_tol
from varkel.cli.reading import _input_format, _options
from varkel.cli.weights import _read_weights

# The edge list options that the workers' reader takes from the command line.
READ_OPTIONS = ("header", "int_nodes", "undirected", "weight_key", "sep", "source_col",
                "target_col", "weight_col", "encoding")


def _weights(option, path, args, stdin):
    """The node weights of ``path`` as a dict (None without one), refused
    when they cannot be normalised, as the ranker refuses them."""
    if path is None:
        return None
    read = _read_weights(path, option, args, stdin)
    total = sum(read.weights.values())
    if total == 0:
        raise InputError("%s %s: the weights add up to 0, so they cannot be normalised"
                         % (option, read.name))
    if not math.isfinite(total):
        raise InputError("%s %s: the weights add up to more than the largest double"
                         % (option, read.name))
    return read.weights


def _connect(args):
    """A client of the cluster the options name, and what to close after."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            import distributed

            import varkel.dask  # noqa: F401
    except ImportError as exc:
        raise InputError("--scheduler and --workers need varkel.dask: %s" % exc) from None
    if args.workers is not None:
        cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                           processes=True, dashboard_address=None,
                                           host="127.0.0.1", silence_logs=logging.CRITICAL)
        client = distributed.Client(cluster)
        return client, [client, cluster]
    try:
        client = distributed.Client(args.scheduler, timeout="10s")
    except (OSError, TimeoutError, ValueError) as exc:
        raise InputError("cannot reach the Dask scheduler at %s: %s"
                         % (args.scheduler, str(exc).splitlines()[0] if str(exc) else
                            type(exc).__name__)) from None
    return client, [client]


def run(args, stdin, stdout, stderr):
    """Ranks as the parsed command line ``args`` asks, on the cluster of
    --scheduler or --workers, and returns the exit status; a fault in the
    input raises InputError."""
    if args.scheduler is not None and args.workers is not None:
        raise InputError("--scheduler and --workers: give one of them")
    if args.edges == "-":
        raise InputError("with --scheduler or --workers the workers read EDGES, so it must "
                         "be a file or a glob of files, not standard input")
    if _input_format(args.edges, args.input_format) != "edgelist":
        raise InputError("with --scheduler or --workers EDGES must be an edge list (no "
                         "GraphML, GML or Pajek)")
    _, _, duplicates = _options(args)
    if duplicates != "last":
        raise InputError("--duplicates %s needs the whole graph on one machine: with "
                         "--scheduler or --workers a repeated edge line keeps the weight "
                         "listed last (--duplicates last)" % duplicates)
    vectors = [_weights(option, path, args, stdin) for option, path in
               (("--init", args.init), ("--personalization", args.personalization),
                ("--dangling", args.dangling))]
    client, opened = _connect(args)
    try:
        return _run(client, args, vectors, stdout, stderr)
    finally:
        for thing in opened:
            thing.close()


def _run(client, args, vectors, stdout, stderr):
    from varkel.dask import _rank

    started = time.perf_counter()
    options = {name: getattr(args, name) for name in READ_OPTIONS}
    try:
        ranking = _rank._rank(args.edges, client=client, init_score=vectors[0],
                              personalization=vectors[1], dangling_weight=vectors[2],
                              alpha=args.alpha, max_iter=args.max_iter, tol=args.tol,
                              exact=True, blocks=None, read_options=options)
        series = ranking.scores.compute()
    except _rank.EmptyGraph:
        _warn(stderr, "%s holds no edges" % args.edges)
        ranking, series = None, None
    except (ValueError, TypeError, FileNotFoundError, RuntimeError) as exc:
        text = str(exc)
        if text.startswith("the out-edge weights of node"):
            text = "%s: %s" % (args.edges, text)
        raise InputError(text) from None
    seconds = time.perf_counter() - started
    result = {} if series is None else dict(zip(series.index.tolist(), series.tolist()))
    num_nodes = len(result)
    tol = args.tol(num_nodes) if callable(args.tol) else args.tol
    if num_nodes * tol >= 2:
        _warn(stderr, "%s x tol %g = %g >= 2: the convergence test (L1 change < "
                      "nodes x tol) passes after the first iteration whatever the graph, so "
                      "this ranking means little; use --tol %g or smaller"
              % (_count(num_nodes, "node", "nodes"), tol, num_nodes * tol,
                 _suggested_tol(num_nodes)))
    not_finite = sum(1 for score in result.values() if not math.isfinite(score))
    if not_finite:
        _warn(stderr, _count(not_finite, "score is not a finite number",
                             "scores are not finite numbers"))
    if ranking is not None and not ranking.converged and tol > 0 and args.max_iter > 0:
        _warn(stderr, "the ranking has not converged: the last iteration still changed the "
                      "scores by %.3g (L1), not below nodes x tol = %.3g, after the %s of "
                      "--max-iter; raise --max-iter"
              % (ranking.residual, num_nodes * tol,
                 _count(args.max_iter, "iteration", "iterations")))
    text = io.StringIO()
    from varkel.cli import _output_format

    WRITERS[_output_format(args)](text, _ranking(result, args.top))
    text = text.getvalue()
    if args.output is None or args.output == "-":
        if stdout is None:
            raise InputError("no standard output to write to; use --output FILE")
        _write_stdout(stdout, text)
    else:
        _write_file(args.output, text)
    if not args.quiet and ranking is not None:
        stderr.write("varkel: %s, %s; residual %.2g (L1 change of the last iteration; the run "
                     "stops below %.2g); %d iterations on %s of the Dask cluster; seconds: "
                     "%.2f in all, %.2f for the setup\n"
                     % (_count(num_nodes, "node", "nodes"),
                        _count(ranking.num_edges, "edge", "edges"),
                        ranking.residual if ranking.residual is not None else 0.0,
                        num_nodes * tol, ranking.iterations,
                        _count(len(client.scheduler_info()["workers"]), "worker", "workers"),
                        seconds, ranking.setup_seconds))
    return 0
