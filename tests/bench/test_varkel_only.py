"""The benchmark's varkel-only side: saved graphs, the measurements that
need neither NumPy nor the peers, and the target table.

Nothing here imports NumPy, so this module runs on the free-threaded
interpreter too, where the varkel-only mode is the whole benchmark (no
timing is checked: speed is what bench/run.py measures).
"""

import array
import json

import pytest

from support.builds import FREE_THREADED

import edgefile
import run
import waits


def tiny_edges(name="tiny"):
    # A weight with a long decimal form (0.1 + 0.2), a dangling node (3)
    # and a node that only sends (0).
    return edgefile.Edges(name, "test", 4,
                          array.array("q", [0, 1, 2, 0, 1]),
                          array.array("q", [1, 2, 1, 2, 3]),
                          array.array("d", [1.0, 0.1 + 0.2, 2.5, 1e-300, 7.0]))


def test_saved_graph_reads_back_exactly(tmp_path):
    e = tiny_edges()
    path = edgefile.path_for(tmp_path, e.name)
    edgefile.save(path, e)
    back = edgefile.load(path)
    assert back == e
    assert not list(tmp_path.glob("*.tmp"))


@pytest.mark.parametrize("damage, message", [
    (lambda b: b[:-4], "ends before its 5 edges"),
    (lambda b: b + b"\0", "data after its 5 edges"),
    (lambda b: b"XXXXXXXX" + b[8:], "not a benchmark edge file"),
])
def test_damaged_saved_graph_is_refused(tmp_path, damage, message):
    path = tmp_path / "g.edges"
    edgefile.save(path, tiny_edges())
    path.write_bytes(damage(path.read_bytes()))
    with pytest.raises(ValueError, match=message):
        edgefile.load(path)


def test_save_refuses_columns_of_another_type(tmp_path):
    e = tiny_edges()
    e.src = array.array("i", e.src)          # 4-byte ints would be read as garbage
    with pytest.raises(TypeError, match="src"):
        edgefile.save(tmp_path / "g.edges", e)


def test_text_edge_list_keeps_every_digit(tmp_path):
    e = tiny_edges()
    path = tmp_path / "g.txt"
    assert edgefile.write_text(path, e, chunk=2) == e.num_edges
    rows = [line.split() for line in path.read_text().splitlines()]
    assert [(int(u), int(v), float(w)) for u, v, w in rows] == \
        list(zip(e.src, e.dst, e.weight))


# --- graph building ------------------------------------------------------------------

def test_building_takes_the_array_path_when_the_graph_type_has_it():
    from varkel.di_graph import DiGraph

    calls = []

    class WithArrays(DiGraph):
        def add_edges_from_arrays(self, sources, targets, weights):
            calls.append([list(sources), list(targets), list(weights)])
            self.add_edges_from(zip(sources, targets, weights))

    e = tiny_edges()
    out = waits.building(e, 1, peers=False, graph_type=WithArrays)
    assert out["varkel"] > 0 and out["varkel_arrays"] > 0
    assert calls[-1] == [list(e.src), list(e.dst), list(e.weight)]

    if not hasattr(DiGraph, "add_edges_from_arrays"):     # before the method lands
        out = waits.building(e, 1, peers=False)
        assert "varkel_arrays" not in out
        assert "no add_edges_from_arrays" in out["varkel_arrays_note"]


@pytest.mark.parametrize("small_edges", [0, 10**9], ids=["20-iteration call", "long call"])
def test_call_costs_take_one_iteration_from_the_right_call(monkeypatch, small_edges):
    # Seconds of the max_iter=0 call, the 20-iteration call, the same call
    # on the nodes alone and (small graphs only) the 100-iteration call:
    # one iteration is 0.1 s either way.
    monkeypatch.setattr(waits, "SMALL_EDGES", small_edges)
    monkeypatch.setattr(waits, "interleaved_times",
                        lambda fns, runs: [1.0, 3.0, 0.5, 11.0][:len(fns)])
    e = tiny_edges()
    c = waits.call_costs(waits.build_digraph(e), e.num_nodes, e.num_edges, 1)
    assert c["per_iter_from"] == (100 if small_edges else 20)
    assert c["per_iter"] == pytest.approx(0.1)
    assert c["fixed_cost_iterations"] == pytest.approx(10.0)
    assert (c["build_share"], c["layer_share"]) == pytest.approx((0.5 / 3.0, 0.5 / 3.0))


# --- the driver in varkel-only mode ----------------------------------------------------

def test_varkel_only_run(tmp_path):
    graphs_dir, out = tmp_path / "graphs", tmp_path / "out"
    graphs_dir.mkdir()
    out.mkdir()
    e = tiny_edges()
    edgefile.save(edgefile.path_for(graphs_dir, e.name), e)
    # A default build's results in the same place: a free-threaded run
    # puts its figures beside them.
    default = {"command": "make bench", "machine": {"python": "CPython 3.14 (GIL)"},
               "graphs": [{"graph": "tiny", "edges": 5, "call": {"per_iter": 1e-6,
                           "fixed_cost_iterations": 12.0, "build_share": 0.25},
                           "building": {"varkel": 6e-7}, "cli": {"lines_per_s": 9e5}}]}
    (out / "latest.json").write_text(json.dumps(default))

    status = run.main(["--varkel-only", "--graph-dir", str(graphs_dir), "--graphs", "tiny",
                       "--runs", "1", "--out", str(out)])
    assert status == 0
    stem = run.FT_NAME if FREE_THREADED else run.VARKEL_ONLY_NAME
    data = json.loads((out / f"{stem}.json").read_text())
    (rec,) = data["graphs"]
    assert (rec["nodes"], rec["edges"]) == (4, 5)
    call = rec["call"]
    assert call["max_iter_0"] > 0 and call["max_iter_20"] > 0
    assert 0 <= call["build_share"] <= 1 and 0 <= call["layer_share"] <= 1
    assert rec["building"]["varkel"] > 0
    cli = rec["cli"]
    assert cli["lines"] == 5 and cli["lines_per_s"] > 0 and "igraph" not in cli
    assert data["cli_floor"]["lines"] == 1
    text = (out / f"{stem}.md").read_text()
    assert "| tiny | 5 |" in text and "fixed cost of a call" in text
    assert ("## Both builds" in text) == FREE_THREADED
    if FREE_THREADED:
        assert "| tiny | 5 | 1 µs / " in text and "| 12.0 / " in text


def test_varkel_only_run_without_saved_graphs_says_what_to_do(tmp_path):
    with pytest.raises(SystemExit, match="--export-graphs"):
        run.main(["--varkel-only", "--graph-dir", str(tmp_path), "--graphs", "nothing",
                  "--runs", "1", "--no-cli", "--out", str(tmp_path)])


# --- the target table -------------------------------------------------------------------

def record(name, fixed, step_ratio, e2e_ratio, build_ratio, cli_ratio):
    """A graph's figures with the ratios varkel / peer given directly (for
    the CLI, igraph / varkel)."""
    per_iter = 1e-3
    return {
        "graph": name, "bound": 1e-3,
        "call": {"max_iter_0": fixed * per_iter, "per_iter": per_iter,
                 "fixed_cost_iterations": fixed, "build_share": 0.5, "layer_share": 0.2,
                 "nodes_only_max_iter_0": 2 * per_iter},
        "libs": {"varkel": {"per_iter": per_iter, "e2e": 1.0, "iterations": 30},
                 "scipy": {"per_iter": per_iter / step_ratio},
                 "csr-product": {"per_iter": 0.8 * per_iter},
                 "igraph": {"e2e": 1.0 / e2e_ratio}},
        "building": {"varkel": 1e-6, "igraph": 1e-6 / build_ratio},
        "cli": {"varkel": 1.0, "igraph": cli_ratio, "lines": 10**6, "lines_per_s": 1e6},
    }


def test_target_rows_take_each_worst_graph():
    records = [record("a", fixed=8, step_ratio=0.95, e2e_ratio=0.5, build_ratio=1.4,
                      cli_ratio=2.0),
               record("b", fixed=12, step_ratio=0.7, e2e_ratio=1.0, build_ratio=0.9,
                      cli_ratio=5.0)]
    floor = {"varkel": 0.1, "igraph": 0.5}
    rows = {r["target"].split()[0] + " " + r["target"].split()[1]: r
            for r in run.target_rows(records, floor)}
    expect = {                                  # worst graph, met
        "fixed cost": ("b", False),
        "per iteration": ("a", False),
        "end to": ("b", False),                 # equal to igraph is not ahead of it
        "graph building": ("a", False),
        "the CLI": ("a", False),                # the CLI's worst is the smallest speedup
    }
    assert {k: (r["graph"], r["met"]) for k, r in rows.items()} == expect
    assert all(r["why"] for r in rows.values())
    assert "3× faster is 667 ms" in rows["the CLI"]["why"]     # igraph's 2 s / 3

    met = [record("a", fixed=10, step_ratio=0.8, e2e_ratio=0.99, build_ratio=0.95,
                  cli_ratio=3.5)]
    assert all(r["met"] and not r["why"] for r in run.target_rows(met, None))


def test_target_rows_skip_what_a_run_did_not_measure():
    rec = record("a", fixed=30, step_ratio=1, e2e_ratio=1, build_ratio=1, cli_ratio=1)
    rec["libs"] = {}                            # a varkel-only run: no peers
    del rec["building"]["igraph"], rec["cli"]["igraph"]
    rows = run.target_rows([rec], None)
    assert [r["target"] for r in rows] == ["fixed cost of a call at most 10 iterations' worth"]


def test_result_hash_follows_the_bits_not_the_node_order():
    import math

    a = waits.result_hash({1: 0.5, 2: 0.25, "x": 0.25})
    assert waits.result_hash({"x": 0.25, 2: 0.25, 1: 0.5}) == a
    assert waits.result_hash({1: 0.5, 2: math.nextafter(0.25, 1), "x": 0.25}) != a
    assert waits.result_hash({1: 0.0}) != waits.result_hash({1: -0.0})
