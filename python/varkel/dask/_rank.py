"""varkel.dask.rank: the client's side of the distributed ranking.

The client only submits tasks and reads a few numbers back (row and name
counts, the L1 change of each iteration); the edges, the blocks and the
scores stay on the workers.  A block of nodes is a range of node numbers;
every iteration each block gets from every other block only the scores of
the sources its rows read, makes its new scores in native code, and the
L1 change E and the dangling sum D are carried from block to block in node
order, as one accumulator (exact), or added up from each block's own
partial sums (exact=False).

The tasks keep their lineage on the scheduler: a block lost with its worker
is made again from the input by the same functions, so the run finishes
with the same bits.
"""

import glob
import math
import os
import time
import uuid
from dataclasses import dataclass, field

import dask
import dask.dataframe as dd
import distributed
import numpy as np
import pandas as pd

from varkel.dask import _files, _series, _tasks


class EmptyGraph(ValueError):
    """The input holds no edges."""


@dataclass
class Ranking:
    """What ``rank`` returns.

    ``scores`` is a Dask Series of scores indexed by node name, one
    partition per block of nodes, in the order the nodes first appear in
    the input (``.compute()`` for a small graph, ``.to_parquet()`` for a big
    one).  ``iterations`` ran; ``residual`` is the L1 change of the last of
    them (None when none ran); ``converged`` tells whether it fell below
    nodes x tol; ``timings`` holds the seconds of each iteration.
    ``traffic`` is the number of bytes of scores sent between blocks in
    each iteration, ``block_bytes`` what each block holds through the
    iteration, ``num_nodes`` and ``num_edges`` the graph's counts.
    """

    scores: object
    iterations: int
    residual: object
    converged: bool
    timings: list = field(default_factory=list)
    traffic: int = 0
    block_bytes: list = field(default_factory=list)
    num_nodes: int = 0
    num_edges: int = 0
    setup_seconds: float = 0.0


class _Run:
    """The futures of one run, with keys of its own."""

    def __init__(self, client):
        self.client = client
        self.token = uuid.uuid4().hex[:12]

    def submit(self, func, *args, name):
        return self.client.submit(func, *args, key="varkel-%s-%s-%s" % (func.__name__, self.token,
                                                                          name), pure=False)

    def gather(self, futures):
        return self.client.gather(futures)


def _client(client):
    if client is not None:
        return client
    try:
        return distributed.default_client()
    except ValueError:
        raise ValueError("varkel.dask.rank: no Dask client; pass client= or start a "
                         "distributed.Client first") from None


def _check_parameters(init_score, personalization, dangling_weight, alpha, max_iter, tol):
    """The checks and conversions run_pagerank makes, in its order, with its
    messages: alpha, max_iter and tol, then the types of the three dicts and
    their sums.  Returns (alpha, max_iter, tol, the three totals)."""
    from varkel.di_graph import DiGraph
    from varkel.pagerank import run_pagerank

    run_pagerank(DiGraph(), None, None, None, alpha, 0, 1.0)
    if type(max_iter) is not int:
        kind = type(max_iter)
        if not any(hasattr(kind, m) for m in ("__index__", "__int__", "__float__",
                                              "__complex__")):
            # Refused by the conversion, before any iteration.
            run_pagerank(DiGraph(), None, None, None, alpha, max_iter, 1.0)
        max_iter = int(max_iter)
    if not -2**31 <= max_iter < 2**31:
        # Refused by the conversion to a C int, before any iteration.
        run_pagerank(DiGraph(), None, None, None, alpha, max_iter, 1.0)
    dicts = [d if not _is_series(d) else None for d in (init_score, personalization,
                                                         dangling_weight)]
    run_pagerank(DiGraph(), *dicts, alpha, 0, tol)
    totals = [None if d is None else sum(d.values()) for d in dicts]
    return float(alpha), max_iter, float(tol), totals


def _is_series(value):
    return isinstance(value, (dd.Series, pd.Series))


def _in_list_order():
    """Whether add_edges_from puts a new edge at the head of a node's in
    list and out list (True) or at the tail (False), as this build's
    di_graph does; the rows of a block and the out-weight totals follow it."""
    from varkel.di_graph import DiGraph

    g = DiGraph([(0, 2), (1, 2), (2, 0), (2, 1)])
    return list(g.predecessors(2)) == [1, 0], list(g.successors(2)) == [1, 0]


def _partitions(edges, run, read_options, checks):
    """The input as futures of partitions, in order; the futures of the
    checks over each whole file go to the list ``checks``."""
    if isinstance(edges, (str, os.PathLike)):
        paths = sorted(glob.glob(os.fspath(edges))) if glob.has_magic(os.fspath(edges)) \
            else [os.fspath(edges)]
        if not paths:
            raise FileNotFoundError("edges: no file matches %r" % os.fspath(edges))
        options = dict(read_options or {})
        block_bytes = options.pop("block_bytes", _files.BLOCK_BYTES)
        # A worker cuts each large file into ranges at line ends; the
        # partitions then follow the files in name order, and the ranges of
        # each file in order.
        layouts = run.gather([run.submit(_files.layout, p, options, block_bytes,
                                         name="layout-%d" % i) for i, p in enumerate(paths)])
        parts = []
        for i, (p, (ranges, point)) in enumerate(zip(paths, layouts)):
            reads = [run.submit(_files.read, p, options, lo, hi, point if lo else None, before,
                                name="read-%d-%d" % (i, j))
                     for j, (lo, hi, before) in enumerate(ranges)]
            summaries = [run.submit(_files.summary_of, r, name="summary-%d-%d" % (i, j))
                         for j, r in enumerate(reads)]
            checks.append(run.submit(_files.check, p, options, *summaries, name="check-%d" % i))
            parts += [run.submit(_files.frame_of, r, name="frame-%d-%d" % (i, j))
                      for j, r in enumerate(reads)]
        return parts
    if isinstance(edges, dd.DataFrame):
        parts = edges.to_delayed()
        return run.client.compute(parts)
    raise TypeError("edges: expected a Dask DataFrame or a path or glob of edge list files, "
                    "not %s" % type(edges).__name__)


def _normalised(weights, total):
    """A dict's values over its total with the interpreter's arithmetic, and
    the value of a node it does not name."""
    keys = list(weights)
    values = [float(weights[k] / total) for k in keys]
    return keys, values, float(0.0 / total)


def _setup(run, edges, num_blocks, read_options):
    """The blocks of the graph: per block its info (names, dangling rows),
    its rows and what it sends the others; and the counts."""
    checks = []
    parts = _partitions(edges, run, read_options, checks)
    p = len(parts)
    buckets = max(1, num_blocks)
    local = [run.submit(_tasks.local_rows, f, buckets, name="local-%d" % i)
             for i, f in enumerate(parts)]
    rows = [run.submit(_tasks.count_rows, f, name="rows-%d" % i) for i, f in enumerate(local)]
    pieces = [[run.submit(_tasks.bucket_piece, local[i], k, name="bp-%d-%d" % (i, k))
               for k in range(buckets)] for i in range(p)]
    first = [run.submit(_tasks.bucket_first, *[pieces[i][k] for i in range(p)],
                        name="bf-%d" % k) for k in range(buckets)]
    firsts = [[run.submit(_tasks.firsts_for, first[k], i, name="ff-%d-%d" % (k, i))
               for k in range(buckets)] for i in range(p)]
    counts = [run.submit(_tasks.count_new, local[i], *firsts[i], name="cn-%d" % i)
              for i in range(p)]
    counts_v, rows_v, _ = run.gather([counts, rows, checks])
    nodes = int(sum(counts_v))
    num_rows = int(sum(rows_v))
    if nodes == 0:
        raise EmptyGraph("edges: the graph is empty (no edges)")
    offsets = np.cumsum([0] + counts_v).tolist()
    row_offsets = np.cumsum([0] + rows_v).tolist()
    ids = [run.submit(_tasks.new_ids, local[i], offsets[i], *firsts[i], name="ni-%d" % i)
           for i in range(p)]
    states = [run.submit(_tasks.first_state, first[k], name="fs-%d" % k) for k in range(buckets)]
    back = [run.submit(_tasks.bucket_ids, states[k],
                       *[run.submit(_tasks.ids_for, ids[i], k, name="if-%d-%d" % (i, k))
                         for i in range(p)], name="bi-%d" % k) for k in range(buckets)]
    numbered = [run.submit(_tasks.numbered_edges, local[i], row_offsets[i], offsets[i],
                           offsets[i + 1],
                           *[run.submit(_tasks.back_ids_for, back[k], i, name="ib-%d-%d" % (k, i))
                             for k in range(buckets)], name="ne-%d" % i) for i in range(p)]
    # Blocks are ranges of node numbers with about the same rows and nodes
    # each: the nodes that appear first tend to have the most in-edges.
    blocks = max(1, min(num_blocks, nodes))
    width = max(1, -(-nodes // 4096))
    bins = -(-nodes // width)
    histogram = sum(run.gather([run.submit(_tasks.target_histogram, numbered[i], width, bins,
                                           name="th-%d" % i) for i in range(p)]))
    bounds = _tasks.bounds_of(histogram, width, nodes, blocks)
    routed = [run.submit(_tasks.routed_edges, numbered[i], bounds, name="re-%d" % i)
              for i in range(p)]
    tables = [run.submit(_tasks.table_of, back[k], name="tbl-%d" % k) for k in range(buckets)]
    # The client lets go of each stage once the next is submitted: the
    # workers then drop a stage's data as soon as its dependents have run
    # (the scheduler keeps the tasks themselves, to make lost blocks again).
    del parts, local, pieces, first, firsts, ids, states, back, numbered
    in_head, out_head = _in_list_order()
    sources = [run.submit(_tasks.source_block, int(bounds[b]), int(bounds[b + 1]), nodes,
                          out_head,
                          *[run.submit(_tasks.piece_for, routed[i], b, name="pf-%d-%d" % (i, b))
                            for i in range(p)], name="sb-%d" % b) for b in range(blocks)]
    del routed
    info = [run.submit(_tasks.block_info, sources[b], name="info-%d" % b) for b in range(blocks)]
    targets = [run.submit(_tasks.target_block, int(bounds[b]), int(bounds[b + 1]), bounds,
                          in_head,
                          *[run.submit(_tasks.target_piece, sources[a], bounds, b,
                                       name="tp-%d-%d" % (a, b)) for a in range(blocks)],
                          name="tb-%d" % b) for b in range(blocks)]
    del sources
    block_rows = [run.submit(_tasks.rows_of, targets[b], name="rows-of-%d" % b)
                  for b in range(blocks)]
    sends = [run.submit(_tasks.send_lists,
                        *[run.submit(_tasks.sends_of, targets[b], a, name="so-%d-%d" % (b, a))
                          for b in range(blocks)], name="sl-%d" % a) for a in range(blocks)]
    return info, block_rows, sends, nodes, num_rows, blocks, tables, bounds


def _traffic(run, sends, blocks):
    sizes = run.gather([run.submit(_send_sizes, s, name="ss-%d" % a)
                        for a, s in enumerate(sends)])
    return int(sum(8 * n for a in range(blocks) for b, n in enumerate(sizes[a]) if a != b))


def _send_sizes(sends):
    return [len(s) for s in sends]


def _edge_count(block_rows):
    return int(len(block_rows["weight"]))


def _vectors(run, info, blocks, nodes, dicts, totals, tables, bounds):
    """Per block: the start scores, the teleport and the dangling values."""
    uniform = 1.0 / nodes
    made = []
    int_names = None
    for which, (weights, total) in enumerate(zip(dicts, totals)):
        if weights is None:
            made.append(None)
            continue
        if _is_series(weights):
            if int_names is None:
                meta = run.gather(run.submit(_tasks.meta_of, info[0], name="names-kind"))
                int_names = meta.index.dtype.kind in "iu"
            series = weights if isinstance(weights, dd.Series) else \
                dd.from_pandas(weights, npartitions=1, sort=False)
            parameter = ("init_score", "personalization", "dangling_weight")[which]
            made.append(_series.vectors(run, series, tables, bounds, info, int_names,
                                        parameter)[1])
            continue
        keys, values, absent = _normalised(weights, total)
        scattered = run.client.scatter([keys, values], broadcast=True)
        made.append([run.submit(_tasks.vector, info[b], uniform, scattered[0], scattered[1],
                                absent, name="vec-%d-%d" % (which, b)) for b in range(blocks)])
    init, personalization, dangling = made
    if init is None:
        init = [uniform] * blocks
    if personalization is None:
        personalization = [uniform] * blocks
    if dangling is None:
        dangling = personalization
    return init, personalization, dangling


def rank(edges, *, client=None, init_score=None, personalization=None, dangling_weight=None,
         alpha=0.85, max_iter=100, tol=1e-06, exact=True, blocks=None):
    """PageRank of the graph of ``edges`` on a Dask cluster.

    ``edges`` is a Dask DataFrame of rows (source, target[, weight]) in the
    order they are added, or a path or glob of edge list files
    (``source target [weight]`` lines, ``#`` comments), read by the workers
    with the command-line ranker's reader and rules, one partition per file
    (or per range of lines of a large one) in name order.  ``init_score``,
    ``personalization`` and ``dangling_weight`` are dicts from node name to
    weight, normalised by the sum of their values, as ``run_pagerank``
    takes them, or Dask Series indexed by node name that mean the same.
    ``blocks`` is the number of node blocks (default: the number of
    workers).

    With ``exact=True`` the scores are the bits ``run_pagerank`` gives for
    a ``DiGraph`` built by ``add_edges_from`` from the same rows.  With
    ``exact=False`` the dangling sum and the L1 change are added up from
    per-block partial sums, which differ from the exact sums by rounding
    only (see docs/dask.md for the bound).
    """
    return _rank(edges, client=client, init_score=init_score, personalization=personalization,
                 dangling_weight=dangling_weight, alpha=alpha, max_iter=max_iter, tol=tol,
                 exact=exact, blocks=blocks)


def _rank(edges, *, client, init_score, personalization, dangling_weight, alpha, max_iter, tol,
          exact, blocks, on_iteration=None, read_options=None):
    dicts = (init_score, personalization, dangling_weight)
    # The command line's default tolerance depends on the number of nodes.
    tol_of_nodes = tol if callable(tol) else None
    alpha, max_iter, tol, totals = _check_parameters(*dicts, alpha, max_iter,
                                                     1e-06 if tol_of_nodes else tol)
    client = _client(client)
    run = _Run(client)
    if blocks is None:
        blocks = max(1, len(client.scheduler_info()["workers"]))
    started = time.perf_counter()
    try:
        info, block_rows, sends, nodes, num_rows, blocks, tables, bounds = _setup(
            run, edges, int(blocks), read_options)
        if tol_of_nodes is not None:
            tol = float(tol_of_nodes(nodes))
        init, personalization_v, dangling_v = _vectors(run, info, blocks, nodes, dicts, totals,
                                                       tables, bounds)
        del tables
        scores = [run.submit(_tasks.start_scores, info[b], init[b], name="s0-%d" % b)
                  for b in range(blocks)]
        traffic = _traffic(run, sends, blocks)
        num_edges = sum(run.gather([run.submit(_edge_count, r, name="ec-%d" % b)
                                    for b, r in enumerate(block_rows)]))
        block_bytes = run.gather([run.submit(_tasks.held_bytes, block_rows[b], sends[b], info[b],
                                             name="hb-%d" % b) for b in range(blocks)])
        setup_seconds = time.perf_counter() - started
        acc = _reduce(run, scores, None, info, "d0", exact)
        threshold = float(nodes) * tol
        timings = []
        residual = None
        converged = False

        def submit_iteration(t, scores, acc):
            fresh = []
            for b in range(blocks):
                got = [run.submit(_tasks.piece, sends[a], scores[a], b,
                                  name="p-%d-%d-%d" % (t, a, b)) for a in range(blocks)]
                fresh.append(run.submit(_tasks.step, block_rows[b], personalization_v[b],
                                        dangling_v[b], alpha, acc, *got,
                                        name="st-%d-%d" % (t, b)))
            return fresh, _reduce(run, fresh, scores, info, "c-%d" % t, exact)

        t = 0
        ahead = submit_iteration(0, scores, acc) if max_iter > 0 else None
        last = time.perf_counter()
        while ahead is not None:
            fresh, acc = ahead
            # The next iteration is submitted before this one's change is
            # known, so that the workers never wait for the client; it is
            # dropped (its futures released) if this one converged.
            ahead = submit_iteration(t + 1, fresh, acc) if t + 1 < max_iter else None
            change = run.gather(acc)[0]
            scores = fresh
            t += 1
            now = time.perf_counter()
            timings.append(now - last)
            last = now
            residual = change
            if on_iteration is not None:
                on_iteration(t, client)
            if change < threshold:
                converged = True
                ahead = None
        series = [run.submit(_tasks.as_series, info[b], scores[b], name="series-%d" % b)
                  for b in range(blocks)]
        meta = run.gather(run.submit(_tasks.meta_of, info[0], name="meta"))
    except distributed.scheduler.KilledWorker as exc:
        raise RuntimeError("varkel.dask.rank: the cluster kept losing the workers that ran %s; "
                           "no ranking was made" % (exc.args[0] if exc.args else "a task")) \
            from None
    scores_series = dd.from_delayed(series, meta=meta, verify_meta=False)
    return Ranking(scores=scores_series, iterations=t, residual=residual, converged=converged,
                   timings=timings, traffic=traffic, block_bytes=block_bytes,
                   num_nodes=nodes, num_edges=num_edges,
                   setup_seconds=setup_seconds)


def _reduce(run, new, old, info, name, exact):
    """The future of (L1 change, dangling sum) over the blocks in order."""
    if exact:
        acc = (0.0, 0.0)
        for b in range(len(new)):
            acc = run.submit(_tasks.chain, new[b], None if old is None else old[b], info[b], acc,
                             name="%s-%d" % (name, b))
        return acc
    partials = [run.submit(_tasks.partial, new[b], None if old is None else old[b], info[b],
                           name="%s-%d" % (name, b)) for b in range(len(new))]
    return run.submit(_tasks.add_partials, *partials, name="%s-sum" % name)


_ = (math, dask)
