"""Helpers of the varkel.dask suites: where they can run, one LocalCluster
of four worker processes on loopback per module (the fixture ``client``,
imported by each module that uses it), and the bit-for-bit comparison with
run_pagerank.  A module of its own name, not a conftest: the suites that
import from their conftest would meet this one under the same name.

Worker processes are new interpreters that import varkel from the same
PYTHONPATH, so everything they run lives in the package."""

import os
import struct
import sysconfig
import warnings

import pytest

# Debian's dask has no dask-expr: the legacy DataFrame warns on import.
warnings.filterwarnings("ignore", message=".*dask-expr.*", category=FutureWarning)
warnings.filterwarnings("ignore", message=".*query.planning.*", category=FutureWarning)

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def needs_cluster():
    """Skips a module that starts worker processes where they cannot run."""
    if FREE_THREADED:
        pytest.skip("varkel.dask needs NumPy and pandas, which the free-threaded build lacks",
                    allow_module_level=True)
    if UNDER_ASAN:
        pytest.skip("worker processes under the sanitizer preload would be judged by the leak "
                    "check at their exit, which a killed worker never reaches; the native "
                    "block module is checked in test_dask_blocks.py", allow_module_level=True)
    pytest.importorskip("numpy")
    pytest.importorskip("pandas")
    pytest.importorskip("distributed")


def bits(value):
    return struct.pack("<d", value)


def same_bits(series, expected):
    """The Series (index: node names, in order) against run_pagerank's dict,
    name by name and bit by bit; the first difference, or None."""
    got = list(zip(series.index.tolist(), series.tolist()))
    want = list(expected.items())
    if [k for k, _ in got] != [k for k, _ in want]:
        return "node order: %r vs %r" % ([k for k, _ in got][:8], [k for k, _ in want][:8])
    for (name, a), (_, b) in zip(got, want):
        if bits(a) != bits(b):
            return "node %r: %r vs %r" % (name, a, b)
    return None


def reference(rows, **kwargs):
    from varkel.di_graph import DiGraph
    from varkel.pagerank import run_pagerank

    graph = DiGraph()
    graph.add_edges_from(rows)
    return run_pagerank(graph, **kwargs)


@pytest.fixture(scope="module")
def client():
    """A cluster of four worker processes on loopback, for one module."""
    from distributed import Client, LocalCluster

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                               dashboard_address=None, host="127.0.0.1")
    c = Client(cluster, timeout="30s")
    try:
        yield c
    finally:
        c.close()
        cluster.close()
