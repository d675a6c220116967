"""What varkel.dask does with bad input, bad parameters, an unreachable
cluster and a worker that dies in the middle of a run."""

import os

import pytest

import dask_helpers
from dask_helpers import needs_cluster, reference, same_bits

needs_cluster()
client = dask_helpers.client  # the module's cluster (a fixture)

import dask.dataframe as dd  # noqa: E402
import pandas as pd  # noqa: E402

import varkel.dask as vd  # noqa: E402
from varkel.dask import _rank  # noqa: E402
from varkel.di_graph import DiGraph  # noqa: E402
from varkel.pagerank import run_pagerank  # noqa: E402


def frame(data, partitions=2, **kwargs):
    return dd.from_pandas(pd.DataFrame(data, **kwargs), npartitions=partitions, sort=False)


GOOD = frame([(0, 1, 1.0), (1, 2, 1.0), (2, 0, 1.0)], columns=["source", "target", "weight"])


@pytest.mark.parametrize("edges, message", [
    (frame({"source": [0, 1], "dest": [1, 0], "weight": [1.0, 1.0], "extra": [0, 0]}),
     "expected the columns source and target"),
    (frame({"source": [0, 1], "target": [1, 0], "weight": ["1.0", "heavy"]}),
     "edge weight must be a real number, not str"),
    (frame([(0, 1, 1.0), (1, 0, -3.0), (1, 2, 1.0)], partitions=3,
           columns=["source", "target", "weight"]),
     "the out-edge weights of node '1' add up to a negative total"),
    (frame({"source": pd.Series([], dtype="int64"), "target": pd.Series([], dtype="int64")},
           partitions=1),
     "the graph is empty"),
])
def test_bad_edges_fail_with_one_line(client, edges, message):
    with pytest.raises((ValueError, TypeError)) as info:
        vd.rank(edges, client=client)
    assert message in str(info.value) and "\n" not in str(info.value)


# The parameters are refused as run_pagerank refuses them: the same type
# and the same message.
@pytest.mark.parametrize("kwargs", [
    {"alpha": "high"},
    {"max_iter": "many"},
    {"max_iter": 2**40},
    {"tol": None},
    {"init_score": [1.0]},
    {"personalization": {0: "x"}},
    {"dangling_weight": {0: 0.0}},
])
def test_parameters_are_refused_as_run_pagerank_refuses_them(client, kwargs):
    graph = DiGraph([(0, 1), (1, 2)])
    with pytest.raises(Exception) as want:
        run_pagerank(graph, **kwargs)
    with pytest.raises(type(want.value)) as got:
        vd.rank(GOOD, client=client, **kwargs)
    assert str(got.value) == str(want.value)


def test_no_client_and_unknown_input(client):
    with pytest.raises(TypeError, match="expected a Dask DataFrame or a path"):
        vd.rank([(0, 1)], client=client)
    with pytest.raises(FileNotFoundError, match="no file matches"):
        vd.rank("/nonexistent/*.txt", client=client)


def test_a_worker_killed_mid_run_changes_no_bit(client):
    rows = [(i % 97, (i * 13 + 5) % 101, 1.0 + (i % 5)) for i in range(2000)]
    expected = reference(rows, tol=0.0, max_iter=12)
    killed = []

    def kill_one(iteration, c):
        if iteration == 4 and not killed:
            victim = sorted(c.scheduler_info()["workers"])[0]
            killed.append(victim)
            try:
                c.run(os._exit, 1, workers=[victim])
            except Exception:  # the connection to the dying worker closes
                pass

    result = _rank._rank(frame(rows, 5, columns=["source", "target", "weight"]), client=client,
                         init_score=None, personalization=None, dangling_weight=None,
                         alpha=0.85, max_iter=12, tol=0.0, exact=True, blocks=4,
                         on_iteration=kill_one)
    assert killed
    assert result.iterations == 12
    assert same_bits(result.scores.compute(), expected) is None
    client.wait_for_workers(4, timeout=60)
