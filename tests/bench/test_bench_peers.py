"""The benchmark driver's graphs, peers and equal-accuracy search.

The driver's figures are only worth something if every library is given
the same graph and is timed at the same accuracy; these tests check that
on small graphs (no timing here: speed is what bench/run.py measures).
"""

import ctypes
import json
import math

import pytest

from support.builds import compiled_library

np = compiled_library("numpy")

import graphs  # noqa: E402
import peers  # noqa: E402
import run  # noqa: E402

ALPHA = 0.85


# --- graphs ----------------------------------------------------------------------

def test_canonical_drops_loops_and_repeats_and_renumbers():
    # Node 7 only has a self-loop and node 5 no edge at all: both vanish;
    # the repeated pair keeps its first weight; the order is kept.
    e = graphs.canonical("t", "test",
                         src=[3, 7, 1, 3, 9, 1],
                         dst=[1, 7, 3, 1, 3, 9],
                         weight=[1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    assert e.num_nodes == 3                       # 1, 3, 9 -> 0, 1, 2
    assert e.src.tolist() == [1, 0, 2, 0]
    assert e.dst.tolist() == [0, 1, 1, 2]
    assert e.weight.tolist() == [1.0, 3.0, 5.0, 6.0]


def test_canonical_of_nothing():
    e = graphs.canonical("t", "test", [4], [4], [1.0])
    assert (e.num_nodes, e.num_edges) == (0, 0)


@pytest.mark.parametrize("order", ["sorted", "shuffled"])
def test_synthetic_is_fixed_by_its_seed_and_clean(order):
    a = graphs.synthetic(5000, seed=3, order=order)
    b = graphs.synthetic(5000, seed=3, order=order)
    c = graphs.synthetic(5000, seed=4, order=order)
    for field in ("src", "dst", "weight"):
        assert np.array_equal(getattr(a, field), getattr(b, field))
    assert not np.array_equal(a.dst, c.dst)
    assert a.num_edges == 5000
    assert not np.any(a.src == a.dst)
    assert np.unique(a.src * a.num_nodes + a.dst).size == a.num_edges
    used = np.zeros(a.num_nodes, bool)
    used[a.src] = used[a.dst] = True
    assert used.all()
    assert ((a.weight >= 0.5) & (a.weight < 1.5)).all()
    assert np.all(np.diff(a.src) >= 0) == (order == "sorted")


def test_synthetic_orders_hold_the_same_edges():
    a = graphs.synthetic(3000, seed=2, order="sorted")
    b = graphs.synthetic(3000, seed=2, order="shuffled")
    assert a.num_nodes == b.num_nodes
    def key(e):
        return sorted(zip(e.src.tolist(), e.dst.tolist(), e.weight.tolist()))
    assert key(a) == key(b)


def test_synthetic_has_heavy_tails():
    e = graphs.synthetic(200_000)
    in_degree = np.bincount(e.dst, minlength=e.num_nodes)
    # A power law, not a Poisson graph: the largest in-degree is far above
    # the mean of 8.
    assert in_degree.max() > 50 * in_degree.mean()


def test_undirected_collection_graph_is_taken_both_ways():
    e = graphs.load_collection("as-22july06")
    pairs = set(zip(e.src.tolist(), e.dst.tolist()))
    assert all((v, u) in pairs for u, v in pairs)
    assert e.num_edges == len(pairs) and e.num_edges % 2 == 0


def test_collection_weights_follow_their_edges():
    import graph_tool.collection

    g = graph_tool.collection.data["celegansneural"]
    value = g.edge_properties["value"]
    expected = {}
    for ed in g.edges():
        pair = (int(ed.source()), int(ed.target()))
        if pair[0] != pair[1]:
            expected.setdefault(pair, value[ed])     # a repeated pair keeps its first weight
    e = graphs.load_collection("celegansneural")
    assert e.weight.max() > 1.0
    # The collection graph has no isolated nodes, so numbers are kept.
    assert e.num_nodes == g.num_vertices()
    got = dict(zip(zip(e.src.tolist(), e.dst.tolist()), e.weight.tolist()))
    assert got.keys() == expected.keys()
    assert all(got[k] == pytest.approx(expected[k]) for k in got)


# --- peers -----------------------------------------------------------------------

@pytest.fixture(scope="module")
def small_graph():
    # A power-law graph with dangling nodes added: nodes that only receive.
    base = graphs.synthetic(4000, seed=5)
    n = base.num_nodes
    extra_src = np.arange(0, 40, dtype=np.int64)
    extra_dst = n + np.arange(40, dtype=np.int64)
    e = graphs.canonical("small", "test",
                         np.concatenate([base.src, extra_src]),
                         np.concatenate([base.dst, extra_dst]),
                         np.concatenate([base.weight, np.full(40, 0.75)]))
    assert (e.out_weight_sum() == 0).sum() >= 40
    return e


@pytest.fixture(scope="module")
def reference(small_graph):
    return peers.ScipyPower(small_graph, ALPHA).reference()


def test_reference_is_the_fixed_point(small_graph, reference):
    a, dangling = peers.transition_matrix(small_graph)
    n = small_graph.num_nodes
    step = ALPHA * (a @ reference) + ((1 - ALPHA) / n + ALPHA * reference[dangling].sum() / n)
    assert peers.l1(step, reference) < 1e-13
    assert reference.sum() == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("make", [
    lambda e: peers.Varkel(e, ALPHA),
    lambda e: peers.NetworkX(e, ALPHA),
    lambda e: peers.IGraph(e, ALPHA),
    lambda e: peers.GraphTool(e, ALPHA, threads=1),
    lambda e: peers.GraphTool(e, ALPHA, threads=2),
], ids=["varkel", "networkx", "igraph", "graph-tool-1", "graph-tool-2"])
def test_every_library_solves_the_same_problem(small_graph, reference, make):
    lib = make(small_graph)
    setting = lib.setting_for_tol(1e-14) if lib.has_setting else None
    scores = lib.run(setting) if lib.has_setting else lib.run()
    assert peers.l1(scores, reference) < 1e-9


def test_equal_accuracy_start_stops_varkel_and_scipy_at_the_same_step(small_graph, reference):
    peer = peers.ScipyPower(small_graph, ALPHA)
    errors = peer.trajectory(reference)
    k_star, tol, ratio = run.equal_accuracy_start(peer.changes, errors, small_graph.num_nodes)
    assert errors[k_star - 1] <= run.TARGET < errors[k_star - 2]
    assert 0.3 <= ratio <= 0.95
    ours = peers.Varkel(small_graph, ALPHA)
    assert peer.iterations(tol, k_star) == k_star
    assert ours.iterations(tol, k_star) == k_star
    nx_lib = peers.NetworkX(small_graph, ALPHA)
    assert nx_lib.iterations(tol, k_star) == k_star
    assert peers.l1(ours.run(tol), reference) <= run.TARGET
    # varkel and NetworkX take the same steps: they differ by rounding only.
    assert np.abs(ours.run(tol) - nx_lib.run(tol)).max() < 1e-15


@pytest.mark.parametrize("hint", [0, 1, 5, 200])
def test_varkel_iterations_is_where_the_call_stops(small_graph, hint):
    ours = peers.Varkel(small_graph, ALPHA)
    k = ours.iterations(1e-9, hint)
    final = ours.run(1e-9)
    assert np.array_equal(ours.run(1e-9, k), final)
    assert not np.array_equal(ours.run(1e-9, k - 1), final)


def test_graph_tool_iterations_and_thread_setting_are_restored(small_graph):
    import graph_tool

    before = graph_tool.openmp_get_num_threads()
    lib = peers.GraphTool(small_graph, ALPHA, threads=1)
    k = lib.iterations(1e-6, 0)
    assert k == lib.call(1e-6)[1] > 1
    assert graph_tool.openmp_get_num_threads() == before


# --- the loosest setting ------------------------------------------------------

class FakeLibrary(peers.Library):
    """Scores whose L1 error is `setting` itself."""

    def __init__(self):
        self.n = 1
        self.calls = []

    def run(self, setting):
        self.calls.append(setting)
        return np.array([setting])


@pytest.mark.parametrize("start", [1e-12, 3e-10, 1e-9, 4e-9, 1e-6])
def test_loosest_setting_finds_the_loosest_grid_point(start):
    lib = FakeLibrary()
    setting, scores, error, runs = peers.loosest_setting(lib, np.zeros(1), start, 0.5, 1e-9)
    assert error == setting <= 1e-9 < setting / 0.5
    assert runs == len(lib.calls)


def test_loosest_setting_gives_up():
    lib = FakeLibrary()
    setting, _, _, runs = peers.loosest_setting(lib, np.full(1, -1.0), 1e-3, 0.5, 1e-9,
                                                max_steps=5)
    assert setting is None and runs == 6


# --- the driver ------------------------------------------------------------------

def test_driver_smoke_run(tmp_path):
    # Under the sanitizer build (tests/hardening/asan_pytest.py) every child
    # process inherits the sanitizer runtime, and igraph's interpreter
    # reports what it leaves behind at exit: the commands stay out there
    # (test_varkel_only runs varkel's under the sanitizer too).
    sanitized = hasattr(ctypes.CDLL(None), "__asan_init")
    status = run.main(["--quick", "--graphs", "serengeti-foodweb", "--runs", "1",
                       "--stream-mib", "4", "--no-kernel-bench", "--out", str(tmp_path)]
                      + ["--no-cli"] * sanitized)
    assert status == 0
    data = json.loads((tmp_path / "latest.json").read_text())
    (rec,) = data["graphs"]
    assert set(rec["libs"]) == {"varkel", "scipy", "csr-product", "networkx", "igraph",
                                "graph-tool-1", "graph-tool-all"}
    for key, entry in rec["libs"].items():
        # A difference of two single timings on a tiny graph: any sign.
        assert math.isfinite(entry["per_iter"]), key
        if key != "csr-product":
            assert entry["error"] <= run.TARGET, key
            # The plain call with the library's defaults, timed beside it.
            assert entry["e2e_default"] > 0 and entry["error_default"] >= 0, key
    assert rec["max_abs_diff_networkx"] < 1e-15
    assert rec["memory"]["buffers"] == run.buffers_of_call(rec["nodes"], rec["edges"])
    # Where users wait: every peer's building and igraph's read and rank
    # beside varkel's.
    assert rec["call"]["max_iter_0"] > 0
    assert all(rec["building"][k] > 0 for k in ("varkel", "igraph", "graph_tool"))
    if not sanitized:
        assert rec["cli"]["lines"] == rec["edges"] and rec["cli"]["igraph"] > 0
        assert data["cli_floor"]["igraph"] > 0
    text = (tmp_path / "latest.md").read_text()
    assert "serengeti-foodweb" in text and "## Targets" in text
    targets = text[text.index("## Targets"):]
    expected = ["fixed cost of a call", "0.9× SciPy's full step", "ahead of igraph",
                "building at most 1.0× igraph"]
    if not sanitized:
        expected.append("3× faster than igraph")
    for target in expected:
        assert target in targets, target
    for picture in ("headline.png", "time_per_iteration.png"):
        assert (tmp_path / picture).stat().st_size > 1000
