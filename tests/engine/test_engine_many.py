"""run_many: k rankings in one pass per iteration, each column the bits of
its own run_pagerank call, at every thread count; and a hypothesis
property over random graphs and parameters."""

import random
import struct

import pytest

from varkel import PageRank
from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

from test_engine_identity import GRAPHS, bits

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402


def personalizations(graph, k, seed):
    """k mappings: None, and single-node and spread ones, so that columns
    converge after different numbers of iterations."""
    rnd = random.Random(seed)
    nodes = graph.nodes
    out = []
    for j in range(k):
        if j == 0 or not nodes:
            out.append(None)
        elif j % 3 == 1:
            out.append({rnd.choice(nodes): 1.0})
        else:
            out.append({n: rnd.random() for n in rnd.sample(nodes, min(len(nodes), 2 + j))})
    return out


@pytest.mark.parametrize("k", [1, 2, 3, 7, 16, 17])
@pytest.mark.parametrize("threads", [1, 2, 5, 8])
@pytest.mark.parametrize("graph_name", ["random removed", "random negative", "zero total"])
def test_each_column_is_its_own_run(graph_name, threads, k):
    graph = GRAPHS[graph_name]()
    pers = personalizations(graph, k, seed=k)
    rankings = PageRank(graph).run_many(pers, threads=threads)
    assert len(rankings) == k
    for ranking, p in zip(rankings, pers):
        expected = run_pagerank(graph, personalization=p)
        assert bits(ranking) == bits(expected)
    iterations = {r.iterations for r in rankings}
    if k >= 7:
        # Columns converged at different iterations and left the pass.
        assert len(iterations) > 1


def test_start_and_dangling_vectors_per_column():
    graph = GRAPHS["random removed"]()
    k = 5
    pers = personalizations(graph, k, seed=1)
    inits = [None] + personalizations(graph, k, seed=2)[1:]
    dangs = list(reversed(personalizations(graph, k, seed=3)))
    rankings = PageRank(graph).run_many(pers, init_scores=inits, dangling_weights=dangs,
                                        alpha=0.7, max_iter=30, tol=1e-9, threads=3)
    for r, p, i, d in zip(rankings, pers, inits, dangs):
        expected = run_pagerank(graph, init_score=i, personalization=p, dangling_weight=d,
                                alpha=0.7, max_iter=30, tol=1e-9)
        assert bits(r) == bits(expected)
        assert r.iterations <= 30


@pytest.mark.parametrize("kwargs, error", [
    ({"personalizations": None}, TypeError),
    ({"personalizations": "ab"}, TypeError),
    ({"personalizations": [None, 3]}, TypeError),
    ({"personalizations": [None], "init_scores": [None, None]}, ValueError),
    ({"personalizations": [None], "dangling_weights": 5}, TypeError),
    ({"personalizations": [{}]}, ZeroDivisionError),
])
def test_run_many_refusals(kwargs, error):
    with pytest.raises(error):
        PageRank(GRAPHS["chain"]()).run_many(**kwargs)


def test_no_personalizations():
    assert PageRank(GRAPHS["chain"]()).run_many([]) == []


weights = st.one_of(st.just(0.0), st.just(1.0), st.floats(0.0, 10.0, allow_nan=False),
                    st.floats(-1.0, 0.0, allow_nan=False))


@st.composite
def graphs(draw):
    n = draw(st.integers(0, 40))
    rows = draw(st.lists(st.tuples(st.integers(0, max(n - 1, 0)), st.integers(0, max(n - 1, 0)),
                                   weights), max_size=150 if n else 0))
    g = DiGraph()
    for u in range(n):
        g.add_node(u)
    g.add_edges_from(rows)
    for u in draw(st.lists(st.integers(0, max(n - 1, 0)), max_size=4 if n else 0)):
        if g.has_node(u):
            g.remove_node(u)
    return g


def mapping_over(nodes):
    keys = st.sampled_from(nodes + ["none"]) if nodes else st.just("none")
    return st.one_of(st.none(), st.dictionaries(keys, st.floats(0.01, 5.0), min_size=1,
                                                max_size=6))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_property_bits_of_run_pagerank(data):
    graph = data.draw(graphs())
    nodes = graph.nodes
    kwargs = {
        "init_score": data.draw(mapping_over(nodes)),
        "personalization": data.draw(mapping_over(nodes)),
        "dangling_weight": data.draw(mapping_over(nodes)),
        "alpha": data.draw(st.sampled_from([0.0, 0.5, 0.85, 1.0])),
        "max_iter": data.draw(st.integers(0, 60)),
        "tol": data.draw(st.sampled_from([0.0, 1e-9, 1e-6, 1e-2])),
    }
    try:
        expected = run_pagerank(graph, **kwargs)
    except ZeroDivisionError:
        # A mapping whose values add up to 0 (or an empty graph) with
        # nothing to normalise by: the engine refuses it alike.
        with pytest.raises(ZeroDivisionError):
            PageRank(graph).run(**kwargs)
        return
    except (RuntimeError, ValueError):
        # A negative out-weight total: run_pagerank refuses, and so does
        # the engine, at build time.
        with pytest.raises(ValueError, match="negative"):
            PageRank(graph)
        return
    engine = PageRank(graph)
    threads = data.draw(st.integers(1, 8))
    got = engine.run(threads=threads, **kwargs)
    assert bits(got) == bits(expected)
    k = data.draw(st.integers(1, 4))
    pers = [kwargs["personalization"]] * k
    many = engine.run_many(pers, init_scores=[kwargs["init_score"]] * k,
                           dangling_weights=[kwargs["dangling_weight"]] * k,
                           alpha=kwargs["alpha"], max_iter=kwargs["max_iter"],
                           tol=kwargs["tol"], threads=threads)
    for r in many:
        assert bits(r) == bits(expected)
        assert struct.pack("<d", r.residual) == struct.pack("<d", got.residual)
