"""The tasks that varkel.dask's workers run, from the rows of each input
partition to the blocks of the iteration.

Each input partition numbers its names by first appearance (source before
target, row order); the names are then sent by hash to buckets, which find
the partition each name first appears in; the partitions number their new
names from an offset (the counts of the partitions before them), so that a
node's number is its place of first appearance in the whole input, as
``add_edges_from`` gives it its slot.  The edges then go to the block of
their source, which merges repeated edges (the first place, the last
weight), adds the out-weight totals in out-list order and normalises, and
from there to the block of their target, which lays out its rows in
in-list order.

Everything here is a plain function of its arguments: a task that is run
again (after a worker is lost) makes the same bits.
"""

import numpy as np
import pandas as pd

from varkel import _blocks

def _fail(message):
    raise ValueError(message)


def _columns(frame):
    """The source, target and weight (or None) columns of a partition."""
    names = [str(c) for c in frame.columns]
    if "source" in names and "target" in names:
        cols = list(frame.columns)
        src = frame[cols[names.index("source")]]
        dst = frame[cols[names.index("target")]]
        w = frame[cols[names.index("weight")]] if "weight" in names else None
        return src, dst, w
    if frame.shape[1] in (2, 3):
        return (frame.iloc[:, 0], frame.iloc[:, 1],
                frame.iloc[:, 2] if frame.shape[1] == 3 else None)
    _fail("edges: expected the columns source and target, and weight if the edges have weights "
          "(or two or three columns), got %s" % (names,))


def _weights(column, rows):
    """The weights as add_edges_from converts them: a float, or an object
    with __float__ or __index__; anything else is refused with its
    message."""
    if column is None:
        return np.ones(rows, dtype=np.float64)
    if column.dtype.kind in "fiub":
        return column.to_numpy(dtype=np.float64)
    out = np.empty(rows, dtype=np.float64)
    for i, value in enumerate(column.tolist()):
        kind = type(value)
        if not isinstance(value, float) and not hasattr(kind, "__float__") \
                and not hasattr(kind, "__index__"):
            raise TypeError("edge weight must be a real number, not %s" % kind.__name__)
        out[i] = float(value) if hasattr(kind, "__float__") else float(value.__index__())
    return out


def _name_array(values):
    """A partition's names as an array of one kind: int64, or objects."""
    if values.dtype.kind in "iu":
        return values.astype(np.int64)
    return values.astype(object)


def bucket_of(names, buckets):
    """The bucket of each name: a hash that every process computes alike."""
    if len(names) == 0:
        return np.zeros(0, dtype=np.int64)
    hashed = pd.util.hash_array(np.asarray(names), categorize=False)
    return (hashed % np.uint64(buckets)).astype(np.int64)


def local_rows(frame, buckets):
    """A partition's rows, numbered by the partition's own first
    appearances: its names in that order, the codes of each row's source
    and target, the weights, and per bucket the local numbers of the names
    it gets."""
    if not isinstance(frame, pd.DataFrame):
        frame = pd.DataFrame(frame)
    src, dst, w = _columns(frame)
    rows = len(frame)
    weights = _weights(w, rows)
    s = src.to_numpy()
    d = dst.to_numpy()
    kind = np.int64 if s.dtype.kind in "iu" and d.dtype.kind in "iu" else object
    both = np.empty(2 * rows, dtype=kind)
    both[0::2] = _name_array(s)
    both[1::2] = _name_array(d)
    if kind is object and pd.isna(both).any():
        _fail("edges: a source or target is missing (%s)"
              % repr(both[pd.isna(both)][0]))
    codes, names = pd.factorize(both, sort=False, use_na_sentinel=False)
    names = np.asarray(names, dtype=kind)
    codes = codes.astype(np.int64)
    owner = bucket_of(names, buckets)
    return {
        "names": names,
        "src": codes[0::2].copy(),
        "dst": codes[1::2].copy(),
        "weight": weights,
        "rows": rows,
        "owner": owner,
        "by_bucket": [np.flatnonzero(owner == k) for k in range(buckets)],
    }


def count_rows(local):
    return local["rows"]


def bucket_piece(local, k):
    """The names a partition sends to bucket k, with their local numbers."""
    where = local["by_bucket"][k]
    return local["names"][where], where


def bucket_first(*pieces):
    """A bucket's names from every partition in order: for each partition,
    the local numbers of the names that appear there first."""
    names = np.concatenate([p[0] for p in pieces]) if pieces else np.zeros(0)
    part = np.concatenate([np.full(len(p[0]), i, dtype=np.int64) for i, p in enumerate(pieces)])
    codes, uniques = pd.factorize(names, sort=False, use_na_sentinel=False)
    codes = codes.astype(np.int64)
    _, first = np.unique(codes, return_index=True)  # first entry of each code, by code
    first_part = part[first]
    starts = np.cumsum([0] + [len(p[0]) for p in pieces])
    firsts = []
    for i, p in enumerate(pieces):
        mine = first[first_part == i] - starts[i]
        firsts.append(p[1][np.sort(mine)])
    state = {"codes": codes, "first": first, "first_part": first_part, "starts": starts,
             "names": np.asarray(uniques, dtype=names.dtype)}
    return state, firsts


def first_state(result):
    return result[0]


def firsts_for(result, i):
    return result[1][i]


def count_new(local, *firsts):
    """How many names appear first in this partition."""
    return int(sum(len(f) for f in firsts))


def new_ids(local, offset, *firsts):
    """Numbers for the names that appear first in this partition, from
    `offset` in local order; per bucket, the numbers of the names it asked
    about, in its order."""
    new = np.sort(np.concatenate(firsts)) if firsts else np.zeros(0, dtype=np.int64)
    ids = np.full(len(local["names"]), -1, dtype=np.int64)
    ids[new] = offset + np.arange(len(new), dtype=np.int64)
    return [ids[f] for f in firsts]


def bucket_ids(state, *ids_from_parts):
    """The number of every name of a bucket, per partition in the order
    the partition sent them."""
    codes, first, first_part, starts = (state["codes"], state["first"], state["first_part"],
                                        state["starts"])
    id_of_code = np.empty(len(first), dtype=np.int64)
    code_of_first = np.arange(len(first), dtype=np.int64)
    for i, ids in enumerate(ids_from_parts):
        mine = first_part == i
        # Bucket_first sent partition i its first entries in local order,
        # which is their order here (entries keep the partition's order).
        entries = first[mine]
        order = np.argsort(entries, kind="stable")
        id_of_code[code_of_first[mine][order]] = ids
    all_ids = id_of_code[codes]
    table = (state["names"], id_of_code)
    return [all_ids[starts[i]:starts[i + 1]] for i in range(len(ids_from_parts))], table


def ids_for(result, i):
    return result[i]


def back_ids_for(result, i):
    return result[0][i]


def table_of(result):
    """A bucket's names and their node numbers."""
    return result[1]


def block_of(ids, bounds):
    return np.searchsorted(bounds, ids, side="right") - 1


def numbered_edges(local, row_offset, new_lo, new_hi, *ids_from_buckets):
    """The partition's rows as numbered edges (source, target, place,
    weight), with the numbers and names of the names that appear first in
    this partition (numbered from new_lo to new_hi)."""
    ids = np.empty(len(local["names"]), dtype=np.int64)
    for k, got in enumerate(ids_from_buckets):
        ids[local["by_bucket"][k]] = got
    src = ids[local["src"]]
    dst = ids[local["dst"]]
    pos = row_offset + np.arange(local["rows"], dtype=np.int64)
    new = np.flatnonzero((ids >= new_lo) & (ids < new_hi))
    return src, dst, pos, local["weight"], ids[new], local["names"][new]


def target_histogram(edges, width, bins):
    """How many rows have their target in each range of `width` node
    numbers: what the blocks' bounds are chosen by."""
    return np.bincount(edges[1] // width, minlength=bins).astype(np.int64)


def routed_edges(edges, bounds):
    """The numbered edges split by the block of their source, each with
    the block's share of the names first seen here."""
    src, dst, pos, weight, ids, names = edges
    edge_block = block_of(src, bounds)
    name_block = block_of(ids, bounds)
    out = []
    for b in range(len(bounds) - 1):
        e = np.flatnonzero(edge_block == b)
        n = np.flatnonzero(name_block == b)
        out.append((src[e], dst[e], pos[e], weight[e], ids[n], names[n]))
    return out


def bounds_of(histogram, width, nodes, blocks):
    """Block bounds (node numbers) that give each block about the same
    share of rows plus nodes, at the histogram's resolution."""
    bins = len(histogram)
    sizes = np.minimum(width, np.maximum(0, nodes - width * np.arange(bins)))
    cost = np.cumsum(histogram + sizes)
    total = cost[-1] if bins else 0
    bounds = [0]
    for b in range(1, blocks):
        at = int(np.searchsorted(cost, total * b / blocks, side="left")) + 1
        bounds.append(max(bounds[-1], min(nodes, at * width)))
    bounds.append(nodes)
    return np.array(bounds, dtype=np.int64)


def piece_for(result, b):
    return result[b]


def source_block(lo, hi, nodes, descending, *pieces):
    """A block of sources: its nodes' names; its edges merged (a repeated
    edge keeps its first place and takes its last weight), the out-weight
    totals added in out-list order, a total below 0 refused with the
    node's name, the weights normalised; the edges split by the block of
    their target."""
    src = np.concatenate([p[0] for p in pieces])
    dst = np.concatenate([p[1] for p in pieces])
    pos = np.concatenate([p[2] for p in pieces])
    weight = np.concatenate([p[3] for p in pieces])
    gids = np.concatenate([p[4] for p in pieces])
    labels = np.concatenate([p[5] for p in pieces])
    n = hi - lo
    names = np.empty(n, dtype=labels.dtype)
    names[gids - lo] = labels
    # The rows come in input order; a pair's first row is its place.
    key = (src - lo) * np.int64(nodes) + dst
    codes, _ = pd.factorize(key, sort=False)
    _, first = np.unique(codes, return_index=True)
    _, last_rev = np.unique(codes[::-1], return_index=True)
    last = len(codes) - 1 - last_rev
    src, dst, pos, weight = src[first], dst[first], pos[first], weight[last]
    local = src - lo
    row_ptr = np.empty(n + 1, dtype=np.int64)
    order = np.empty(len(local), dtype=np.int64)
    _blocks.sort_rows(local, pos, descending, row_ptr, order)
    totals = np.empty(n, dtype=np.float64)
    _blocks.row_sums(row_ptr, order, weight, totals)
    negative = np.flatnonzero(totals < 0)
    if len(negative):
        _fail("the out-edge weights of node %s add up to a negative total; every node's "
              "out-edge weights must add up to 0 or more" % _quote(names[negative[0]]))
    normalised = np.empty(len(local), dtype=np.float64)
    _blocks.normalise(local, weight, totals, normalised)
    dangling = np.flatnonzero(totals == 0.0).astype(np.int64)
    info = {"names": names, "dangling": dangling, "rows": n, "edges": len(local)}
    return info, (dst, src, pos, normalised)


def _quote(name):
    text = str(name).strip()
    if len(text) > 60:
        text = text[:57] + "..."
    return repr(text)


def block_info(result):
    return result[0]


def target_piece(result, bounds, b):
    dst, src, pos, w = result[1]
    where = np.flatnonzero(block_of(dst, bounds) == b)
    return dst[where], src[where], pos[where], w[where]


def target_block(lo, hi, bounds, descending, *pieces):
    """A block of rows in the form the step reads: row_ptr, per entry the
    index of its source among the sources the block reads, and its weight,
    each row's entries in in-list order; and per block of sources, the
    local numbers of the sources read from it."""
    dst = np.concatenate([p[0] for p in pieces])
    src = np.concatenate([p[1] for p in pieces])
    pos = np.concatenate([p[2] for p in pieces])
    w = np.concatenate([p[3] for p in pieces])
    n = hi - lo
    row_ptr = np.empty(n + 1, dtype=np.int64)
    order = np.empty(len(dst), dtype=np.int64)
    _blocks.sort_rows(dst - lo, pos, descending, row_ptr, order)
    src = src[order]
    w = w[order]
    need, local = np.unique(src, return_inverse=True)
    if len(need) >= 2**32:
        _fail("a block reads more than 2**32 sources; use more blocks")
    cuts = np.searchsorted(need, bounds)
    sends = [need[cuts[a]:cuts[a + 1]] - bounds[a] for a in range(len(bounds) - 1)]
    rows = {"row_ptr": row_ptr, "src": local.astype(np.uint32), "weight": w,
            "sources": len(need)}
    return rows, sends


def rows_of(result):
    return result[0]


def sends_of(result, a):
    return result[1][a]


def send_lists(*from_readers):
    """What a block of sources sends each reading block every iteration."""
    return list(from_readers)


def vector(info, shared, keys, values, absent):
    """A block's start, teleport or dangling values: the one value every
    node shares (a float), or per node its value in (keys, values), and
    `absent` for the nodes not among keys."""
    if keys is None:
        return shared
    index = pd.Index(keys, dtype=object) if len(keys) else pd.Index([], dtype=object)
    at = index.get_indexer(pd.Index(info["names"], dtype=object)) if len(index) else None
    out = np.full(info["rows"], absent, dtype=np.float64)
    if at is not None:
        hit = at >= 0
        out[hit] = np.asarray(values, dtype=np.float64)[at[hit]]
    return out


def start_scores(info, init):
    if isinstance(init, float):
        return np.full(info["rows"], init, dtype=np.float64)
    return np.array(init, dtype=np.float64)


def piece(sends, score, b):
    """The scores a block of sources sends block b."""
    return score.take(sends[b])


def step(rows, personalization, dangling_weight, alpha, totals, *pieces):
    """One iteration over a block's rows, from the scores of its sources."""
    gathered = np.concatenate(pieces) if pieces else np.zeros(0)
    dangling_share = totals[1] * alpha
    n = len(rows["row_ptr"]) - 1
    out = np.empty(n, dtype=np.float64)
    _blocks.step(rows["row_ptr"], rows["src"], rows["weight"], gathered, personalization,
                 dangling_weight, alpha, dangling_share, out)
    return out


def chain(new, old, info, totals):
    """The L1 change and the dangling sum, continued over one block."""
    return _blocks.chain(new, old, info["dangling"], totals[0], totals[1])


def partial(new, old, info):
    """The block's own L1 change and dangling sum, each from 0.0."""
    return _blocks.chain(new, old, info["dangling"], 0.0, 0.0)


def add_partials(*partials):
    change = 0.0
    dangling = 0.0
    for e, d in partials:
        change += e
        dangling += d
    return change, dangling


def held_bytes(rows, sends, info):
    """The bytes a block keeps through the iteration: its rows, what it
    sends, its dangling rows and names, and two score vectors (the
    current one and the one being made)."""
    arrays = [rows["row_ptr"], rows["src"], rows["weight"], info["dangling"], *sends]
    names = info["names"]
    return int(sum(a.nbytes for a in arrays) + (names.nbytes if names.dtype != object else 0)
               + 2 * 8 * info["rows"])


def meta_of(info):
    """An empty Series of the kind as_series makes."""
    return pd.Series(np.zeros(0), index=pd.Index(info["names"][:0], name="node"), name="score")


def as_series(info, score):
    return pd.Series(score, index=pd.Index(info["names"], name="node"), name="score")
