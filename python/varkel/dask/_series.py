"""Node weights given as a Dask Series (index: node name), for rank's
init_score, personalization and dangling_weight.

They mean what the dict of the same entries in the same order means to
run_pagerank: the total is the builtin ``sum`` of the values, carried from
partition to partition in order (``sum_state`` continues the builtin's own
loop: exact int addition, then its compensated float addition), and each
node's value is its weight over that total by the interpreter's true
division.  The entries go to the buckets that know the node numbers, and
from there to the blocks: no process holds the whole Series.
"""

import math

import numpy as np
import pandas as pd

from varkel.dask._tasks import bucket_of, block_of


def _add(state, x):
    """One float of the builtin sum's compensated loop (Neumaier)."""
    hi, lo = state
    t = hi + x
    if abs(hi) >= abs(x):
        lo += (hi - t) + x
    else:
        lo += (x - t) + hi
    return t, lo


def sum_state(part, state, parameter="weights"):
    """The builtin sum's state after the values of one more partition:
    ("int", total) while every value is an int, then ("float", hi, lo)."""
    values = part.tolist()
    for value in values:
        if state[0] == "int":
            if type(value) is int or type(value) is bool:
                state = ("int", state[1] + value)
                continue
            first = state[1] + value
            if type(first) is not float:
                raise TypeError("%s: a Series of weights needs float or int values, not %s"
                                % (parameter, type(value).__name__))
            state = ("float", first, 0.0)
            continue
        if type(value) is not float:
            raise TypeError("%s: a Series of weights needs float values throughout, not %s"
                            % (parameter, type(value).__name__))
        state = ("float",) + _add(state[1:], value)
    return state


def finish_sum(state):
    if state[0] == "int":
        return state[1]
    hi, lo = state[1], state[2]
    if lo and math.isfinite(lo):
        return hi + lo
    return hi


def series_pieces(parameter, part, buckets, int_names):
    """A Series partition's entries split by the bucket of their name."""
    if int_names:
        if part.index.dtype.kind not in "iu":
            raise TypeError("%s: the nodes are named by ints, the Series index holds %s"
                            % (parameter, part.index.dtype))
        keys = part.index.to_numpy().astype(np.int64)
    else:
        keys = part.index.to_numpy().astype(object)
    values = np.asarray(part.tolist(), dtype=object)
    owner = bucket_of(keys, buckets)
    return [(keys[owner == k], values[owner == k]) for k in range(buckets)]


def piece_for(pieces, k):
    return pieces[k]


def series_lookup(parameter, table, bounds, *pieces):
    """A bucket's entries as (node number, weight) split by block; a name
    listed twice is refused, names that are not nodes are left out."""
    names, id_of_code = table
    keys = np.concatenate([p[0] for p in pieces]) if pieces else np.zeros(0, dtype=object)
    values = np.concatenate([p[1] for p in pieces]) if pieces else np.zeros(0, dtype=object)
    given = pd.Index(keys, dtype=object)
    twice = given.duplicated()
    if twice.any():
        raise ValueError("%s: node %r is listed twice in the Series"
                         % (parameter, keys[twice].tolist()[0]))
    at = pd.Index(names, dtype=object).get_indexer(given) if len(names) else \
        np.full(len(keys), -1)
    hit = at >= 0
    gids = id_of_code[at[hit]]
    values = values[hit]
    where = block_of(gids, bounds)
    return [(gids[where == b] - bounds[b], values[where == b]) for b in range(len(bounds) - 1)]


def block_vector(info, total, *pieces):
    """A block's values: weight / total by the interpreter's division, and
    0.0 / total for a node the Series does not name."""
    out = np.full(info["rows"], float(0.0 / total), dtype=np.float64)
    for local, values in pieces:
        out[local] = [float(v / total) for v in values]
    return out


def vectors(run, series, tables, bounds, info, int_names, which):
    """Per block, the future of its vector from the Dask Series `series`;
    the total as well."""
    parts = run.client.compute(series.to_delayed())
    state = ("int", 0)
    for i, part in enumerate(parts):
        state = run.submit(sum_state, part, state, which, name="ss-%s-%d" % (which, i))
    total = run.gather(run.submit(finish_sum, state, name="fs-%s" % which))
    buckets = len(tables)
    pieces = [run.submit(series_pieces, which, part, buckets, int_names,
                         name="sp-%s-%d" % (which, i))
              for i, part in enumerate(parts)]
    looked = [run.submit(series_lookup, which, tables[k], bounds,
                         *[run.submit(piece_for, pieces[i], k, name="spf-%s-%d-%d" % (which, i, k))
                           for i in range(len(parts))], name="sl-%s-%d" % (which, k))
              for k in range(buckets)]
    blocks = len(bounds) - 1
    return total, [run.submit(block_vector, info[b], total,
                              *[run.submit(piece_for, looked[k], b,
                                           name="sbf-%s-%d-%d" % (which, k, b))
                                for k in range(buckets)], name="sv-%s-%d" % (which, b))
                   for b in range(blocks)]
