"""Node weights as a Dask Series: the builtin sum carried over partitions,
and the ranking against run_pagerank with the same weights as a dict."""

import math

import pytest

import dask_helpers
from dask_helpers import bits, needs_cluster, reference, same_bits

needs_cluster()
client = dask_helpers.client  # the module's cluster (a fixture)

import dask.dataframe as dd  # noqa: E402
import pandas as pd  # noqa: E402
from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import varkel.dask as vd  # noqa: E402
from varkel.dask import _series  # noqa: E402

# Values whose sum the compensation changes: wide magnitudes, cancellation,
# infinities and NaN.
floats = st.one_of(st.floats(allow_nan=True, allow_infinity=True),
                   st.sampled_from([1e16, -1e16, 1.0, 2.0 ** -53, -0.0, 0.1, 1e308]))


@settings(max_examples=300, deadline=None, derandomize=True)
@given(st.one_of(st.lists(floats, max_size=12), st.lists(st.integers(-2**70, 2**70), max_size=8)),
       st.lists(st.integers(0, 12), max_size=4))
def test_sum_state_is_the_builtin_sum(values, cuts):
    state = ("int", 0)
    edges = sorted(set([0, len(values)] + [c for c in cuts if c < len(values)]))
    for lo, hi in zip(edges, edges[1:]):
        state = _series.sum_state(pd.Series(values[lo:hi], dtype=object), state)
    got, want = _series.finish_sum(state), sum(values)
    assert type(got) is type(want)
    if isinstance(want, float):
        assert bits(got) == bits(want) or (math.isnan(got) and math.isnan(want))
    else:
        assert got == want


ROWS = [(i % 23, (i * 7 + 1) % 29, 1.0 + i % 3) for i in range(120)]


@pytest.mark.parametrize("partitions", [1, 3])
def test_series_weights_match_the_dict(client, partitions):
    weights = {n: 0.1 + (n % 5) * 0.7 for n in range(0, 29, 2)}
    weights[1000] = 2.5  # not a node: it still counts in the total
    series = dd.from_pandas(pd.Series(weights), npartitions=partitions, sort=False)
    for name in ("init_score", "personalization", "dangling_weight"):
        expected = reference(ROWS, **{name: weights})
        result = vd.rank(dd.from_pandas(pd.DataFrame(ROWS, columns=["source", "target", "weight"]),
                                        npartitions=2, sort=False),
                         client=client, **{name: series})
        assert same_bits(result.scores.compute(), expected) is None


def test_series_faults(client):
    edges = dd.from_pandas(pd.DataFrame(ROWS, columns=["source", "target", "weight"]),
                           npartitions=2, sort=False)
    twice = dd.from_pandas(pd.Series([1.0, 2.0], index=[3, 3]), npartitions=1)
    with pytest.raises(ValueError, match="personalization: node 3 is listed twice"):
        vd.rank(edges, client=client, personalization=twice)
    by_str = dd.from_pandas(pd.Series([1.0], index=["a"]), npartitions=1)
    with pytest.raises(TypeError, match="personalization: the nodes are named by ints"):
        vd.rank(edges, client=client, personalization=by_str)
    zero = dd.from_pandas(pd.Series([0.0, 0.0], index=[1, 2]), npartitions=1)
    with pytest.raises(ZeroDivisionError):
        vd.rank(edges, client=client, personalization=zero)
