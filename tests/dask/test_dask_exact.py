"""varkel.dask.rank against run_pagerank, bit for bit: random graphs with
every parameter, at several worker counts, blockings and partitionings."""

import pytest

import dask_helpers
from dask_helpers import needs_cluster, reference, same_bits

needs_cluster()
client = dask_helpers.client  # the module's cluster (a fixture)

import dask.dataframe as dd  # noqa: E402
import pandas as pd  # noqa: E402
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import varkel.dask as vd  # noqa: E402


def frame(rows, partitions):
    df = pd.DataFrame(rows, columns=["source", "target", "weight"])
    return dd.from_pandas(df, npartitions=partitions, sort=False)


# Few names, so that edges repeat (same source and target, other weight);
# zero weights, so that some sources' out-weights add up to exactly 0.
names = st.one_of(st.integers(0, 12), st.sampled_from(["a", "b", "c", "d", "e"]))
weights = st.one_of(st.sampled_from([0.0, 1.0, 0.5, 3.0]),
                    st.floats(0.0, 10.0, allow_nan=False, allow_subnormal=False))
int_rows = st.lists(st.tuples(st.integers(0, 15), st.integers(0, 15), weights),
                    min_size=1, max_size=60)
str_rows = st.lists(st.tuples(st.sampled_from(list("abcdefghij")),
                              st.sampled_from(list("abcdefghij")), weights),
                    min_size=1, max_size=60)


@st.composite
def node_weights(draw, rows):
    """None, or a dict over some of the graph's nodes and a name it lacks."""
    if draw(st.booleans()):
        return None
    nodes = sorted({r[0] for r in rows} | {r[1] for r in rows}, key=repr)
    keys = draw(st.lists(st.sampled_from(nodes), min_size=1, unique=True))
    d = {k: draw(st.floats(0.01, 5.0)) for k in keys}
    if draw(st.booleans()):
        d["not-a-node"] = 1.0
    return d


@st.composite
def cases(draw):
    rows = draw(st.one_of(int_rows, str_rows))
    kwargs = {
        "alpha": draw(st.sampled_from([0.85, 0.5, 0.99, 0.0, 1.0])),
        "max_iter": draw(st.sampled_from([100, 0, 1, 7])),
        "tol": draw(st.sampled_from([1e-06, 0.0, 1e-3, 1e-12])),
        "init_score": draw(node_weights(rows)),
        "personalization": draw(node_weights(rows)),
        "dangling_weight": draw(node_weights(rows)),
    }
    return rows, kwargs, draw(st.integers(1, 5)), draw(st.integers(1, 4))


@settings(max_examples=25, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(cases())
def test_random_graphs_match_run_pagerank(client, case):
    rows, kwargs, partitions, blocks = case
    expected = reference(rows, **kwargs)
    result = vd.rank(frame(rows, partitions), client=client, blocks=blocks, **kwargs)
    assert same_bits(result.scores.compute(), expected) is None
    assert result.num_nodes == len(expected)
    if kwargs["max_iter"] == 0:
        assert result.iterations == 0 and result.residual is None and not result.converged


# In-list and out-list order: T's row adds the scores of A, B and C, and
# X's out-weight total adds 1, 2**-53 and 2**-53; each sum is exact in one
# order and rounds (ties to even) in the other, so the bits tell which
# order the ranking used.  The start scores add up to exactly 2.
TINY = 2.0 ** -53
ORDER_ROWS = [("A", "T", 1.0), ("B", "T", 1.0), ("C", "T", 1.0),
              ("X", "A", 1.0), ("X", "B", TINY), ("X", "C", TINY), ("D", "X", 1.0)]
ORDER_INIT = {"A": 1.0, "B": TINY, "C": TINY, "X": 0.5, "D": 0.5 - 2 * TINY}
# A repeated row keeps its edge's first place: at its last place, A would
# come first in X's out list and in T's in list, and both sums would round.
REPEATS = [("X", "A", 1.0), ("A", "T", 1.0)]


@pytest.mark.parametrize("rows", [ORDER_ROWS, ORDER_ROWS + REPEATS], ids=["once", "repeated"])
@pytest.mark.parametrize("partitions", [1, 3, 7])
def test_in_list_and_out_list_order(client, rows, partitions):
    kwargs = {"init_score": ORDER_INIT, "max_iter": 1, "tol": 0.0}
    expected = reference(rows, **kwargs)
    result = vd.rank(frame(rows, partitions), client=client, **kwargs)
    assert same_bits(result.scores.compute(), expected) is None
    assert result.iterations == 1 and not result.converged


def test_convergence_and_result_fields(client):
    rows = [(i, (i * 7 + 3) % 50, float(i % 4)) for i in range(200)]
    expected = reference(rows)
    result = vd.rank(frame(rows, 4), client=client)
    assert same_bits(result.scores.compute(), expected) is None
    assert result.converged and result.residual < result.num_nodes * 1e-6
    assert len(result.timings) == result.iterations
    assert result.scores.npartitions == 4
    assert result.traffic > 0


@pytest.mark.parametrize("workers", [1, 2])
def test_fewer_workers(workers):
    from distributed import Client, LocalCluster

    rows = [(i % 37, (i * 11) % 41, 1.0 + (i % 3)) for i in range(300)]
    expected = reference(rows, alpha=0.9)
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None, host="127.0.0.1") as cluster, \
            Client(cluster) as c:
        result = vd.rank(frame(rows, 3), client=c, alpha=0.9)
        assert same_bits(result.scores.compute(), expected) is None


# exact=False adds each block's partial sums of D and E (each from 0.0)
# block by block instead of carrying one accumulator through them.  Each
# sum then differs by rounding only, at most about blocks x 2**-53 of its
# terms' total (<= 1 for D), and the iteration contracts any difference by
# alpha, so the scores differ by at most alpha / (1 - alpha) x blocks x
# 2**-53 in L1 (a margin of 4 for the second-order terms) -- unless the
# change E falls on the other side of the threshold and one iteration more
# or less runs: then they differ by about that iteration's change, which is
# near nodes x tol.
def loose_bound(alpha, blocks):
    return 4 * alpha / (1 - alpha) * blocks * 2.0 ** -53


@pytest.mark.parametrize("seed, blocks", [(1, 2), (2, 3), (3, 4), (4, 4)])
def test_inexact_reduction_stays_within_the_bound(client, seed, blocks):
    import random

    rnd = random.Random(seed)
    # Many nodes without out-edges, so that D has terms in every block.
    rows = [(rnd.randrange(300), rnd.randrange(600), rnd.random()) for _ in range(1500)]
    exact = vd.rank(frame(rows, 3), client=client, blocks=blocks)
    loose = vd.rank(frame(rows, 3), client=client, blocks=blocks, exact=False)
    a = exact.scores.compute()
    b = loose.scores.compute()
    assert a.index.tolist() == b.index.tolist()
    l1 = float((a - b).abs().sum())
    if loose.iterations == exact.iterations:
        assert l1 <= loose_bound(0.85, blocks)
    else:
        assert abs(loose.iterations - exact.iterations) == 1
        assert l1 <= 2 * exact.num_nodes * 1e-6
