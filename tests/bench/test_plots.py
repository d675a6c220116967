"""The benchmark pictures and the convergence data behind one of them.

The pictures are drawn from small saved results into a temporary directory
and checked to be written (what they look like is checked by eye); the
choices they rest on, what counts as missing, where the parallel figures
go and where a tolerance stops a run, are checked directly.
"""

import json

import pytest

from support.builds import compiled_library

# NumPy has no free-threaded build: there this module is skipped.
np = compiled_library("numpy")

import convergence  # noqa: E402
import graphs  # noqa: E402
import plots  # noqa: E402


def lib(e2e, per_iter, **extra):
    return {"label": "x", "e2e": e2e, "per_iter": per_iter, **extra}


def record(name, kind, nodes, edges, scale=1.0, **libs):
    base = {
        "varkel": lib(1.0 * scale, 0.01 * scale, e2e_default=0.2 * scale, threads=1),
        "scipy": lib(1.2 * scale, 0.012 * scale, e2e_default=0.3 * scale, threads=1),
        "csr-product": {"label": "x", "per_iter": 0.008 * scale},
        "networkx": lib(5.0 * scale, 0.02 * scale, e2e_default=2.0 * scale, threads=1),
        "igraph": lib(0.5 * scale, 0.02 * scale, threads=1),
        "graph-tool-1": lib(2.0 * scale, 0.03 * scale, e2e_default=0.5 * scale, threads=1),
        "graph-tool-all": {"label": "graph-tool pagerank, 4 threads", "e2e": 0.3 * scale,
                           "per_iter": 0.004 * scale},
    }
    base.update(libs)
    return {"graph": name, "kind": kind, "nodes": nodes, "edges": edges, "libs": base,
            "bound": 0.005 * scale}


SORTED = "synthetic power law, edges grouped by tail"


@pytest.fixture
def records():
    return [
        record("small-real", "directed", 100, 600, 0.001),
        record("powerlaw-1e5", SORTED, 12_000, 100_000, 0.1),
        # NetworkX skipped, and a per-iteration difference that came out
        # negative: both are missing values, neither may become a zero.
        record("powerlaw-1e6", SORTED, 125_000, 1_000_000,
               networkx={"label": "NetworkX pagerank", "skipped": "too big"},
               igraph=lib(0.4, -0.001)),
        record("powerlaw-1e6-shuffled", "synthetic power law, edges shuffled",
               125_000, 1_000_000, 1.2),
    ]


def parallel_file(name, nodes, edges):
    return {"interpreter": "CPython 3.14t", "gil_enabled": False,
            "graph": {"name": name, "nodes": nodes, "edges": edges},
            "rows": [{"threads": t, "sequential_s": 1.0, "parallel_s": 1.0 / (0.75 * t),
                      "speedup": 0.75 * t, "efficiency": 0.75} for t in (1, 2, 4, 8)]}


def convergence_file():
    changes = [0.7 * 0.5 ** k for k in range(30)]
    errors = [1.0] + [0.9 * 0.5 ** k for k in range(30)]
    return {"graphs": [{"graph": "tiny", "kind": "directed", "nodes": 1000, "edges": 8000,
                        "alpha": 0.85,
                        "tol": {"run_pagerank": 1e-6, "cli": 1e-6, "cli_suggested": 1e-7},
                        "varkel_default_call": {"iterations": 10, "error": errors[10]},
                        "varkel": {"changes": changes, "errors": errors},
                        "networkx": {"changes": changes, "errors": errors}}]}


@pytest.mark.parametrize("with_parallel", [True, False], ids=["parallel", "no-parallel"])
def test_render_writes_every_picture(tmp_path, records, with_parallel):
    results = tmp_path / "results"
    results.mkdir()
    (results / "latest.json").write_text(json.dumps({"graphs": records}))
    (results / "convergence.json").write_text(json.dumps(convergence_file()))
    if with_parallel:
        (results / "parallel.json").write_text(
            json.dumps(parallel_file("powerlaw-1e5", 12_000, 100_000)))
    out = tmp_path / "pictures"
    assert plots.main(["--results", str(results), "--out", str(out)]) == 0
    for name in (plots.HEADLINE, plots.PER_ITERATION, plots.CONVERGENCE):
        data = (out / name).read_bytes()
        assert data.startswith(b"\x89PNG") and len(data) > 10_000, name


def test_render_from_results_without_default_times(tmp_path, records):
    # Results of an older run: end to end at equal accuracy only, and no
    # convergence data beside them; the headline still comes out.
    for rec in records:
        for entry in rec["libs"].values():
            entry.pop("e2e_default", None)
    bench_json = tmp_path / "latest.json"
    bench_json.write_text(json.dumps({"graphs": records}))
    written = plots.render(bench_json, tmp_path, tmp_path / "none.json",
                           tmp_path / "none.json")
    assert [p.name for p in written] == [plots.HEADLINE, plots.PER_ITERATION]


def values_by_slot(records, parallel, field):
    groups = plots.headline_groups(records, parallel)
    par = plots.parallel_figure(parallel)
    slots = [(key, key, "k") for key, _, _ in plots.HEADLINE_PEERS] + \
        [("varkel-parallel", "p", "k")]
    out = {}
    for x, value, slot in plots.panel_values(groups, slots, par, field):
        out.setdefault(slot[0], []).append(value)
    return [g["rec"]["graph"] for g in groups], out


def test_missing_values_are_left_out_not_zero(records):
    names, values = values_by_slot(records, None, "e2e")
    at = names.index("powerlaw-1e6")
    assert values["networkx"][at] is None
    assert values["networkx"][names.index("powerlaw-1e5")] == pytest.approx(5.0)
    # Defaults missing for one library only, and the parallel figures
    # missing altogether.
    _, defaults = values_by_slot(records, None, "e2e_default")
    assert defaults["igraph"] == [None] * len(names)
    assert defaults["scipy"][0] == pytest.approx(1.5)
    assert values["varkel-parallel"] == [None] * len(names)
    # A non-positive per-iteration time is no point of the line.
    assert plots.positive(records[2]["libs"]["igraph"]["per_iter"]) is None


@pytest.mark.parametrize("graph, expected_names", [
    (("powerlaw-1e5", 12_000, 100_000), None),              # matched by name
    (("another-name", 12_000, 100_000), None),              # matched by size
    (("powerlaw-5e6", 600_000, 5_000_000), "powerlaw-5e6"),  # a group of its own
], ids=["by-name", "by-size", "own-group"])
def test_parallel_figure_goes_to_its_graph(records, graph, expected_names):
    names, values = values_by_slot(records, parallel_file(*graph), "e2e")
    target = names.index(expected_names or "powerlaw-1e5")
    par = values["varkel-parallel"]
    # The widest row, 8 threads at speedup 6: one sixth of the time.
    assert par[target] == pytest.approx(1 / 6)
    assert sum(v is not None for v in par) == 1
    assert len(names) == len(records) + (expected_names is not None)


def test_thread_counts_come_from_the_results():
    assert plots.threads_of({"threads": 8, "label": "graph-tool pagerank, 16 threads"}) == 8
    assert plots.threads_of({"label": "graph-tool pagerank, 16 threads"}) == 16
    assert plots.threads_of({"label": "NetworkX pagerank"}) == 1


def test_families_are_separate_lines(records):
    fams = [plots.family_of(r) for r in records]
    assert fams[0] is None                      # a collection graph: a point of its own
    assert fams[1] == fams[2] != fams[3]        # one power-law line; shuffled is another


@pytest.mark.parametrize("threshold, expected", [
    (0.5, 2),       # strictly below: 0.7, 0.35 -> stops at the second
    (0.35, 3),
    (1e-30, None),  # never within the recorded steps
])
def test_stop_at_is_the_strict_test(threshold, expected):
    assert plots.stop_at([0.7, 0.35, 0.1], threshold) == expected


def test_thresholds_merge_equal_defaults():
    rec = convergence_file()["graphs"][0]
    assert [t for t, _ in plots.thresholds(rec)] == [1e-6, 1e-7]
    rec["tol"]["cli"] = 1e-8
    assert [t for t, _ in plots.thresholds(rec)] == [1e-6, 1e-8, 1e-7]


# --- the convergence data -------------------------------------------------------

@pytest.fixture(scope="module")
def measured():
    return convergence.measure(graphs.synthetic(20_000, seed=7))


def test_convergence_iterates_line_up(measured):
    ours, theirs = measured["varkel"], measured["networkx"]
    n = measured["nodes"]
    assert len(ours["errors"]) == len(ours["changes"]) + 1
    # Start from the uniform vector: error 0 only at the fixed point.
    assert ours["errors"][0] > 0.01
    assert ours["errors"][-1] < 1e-11
    # NetworkX takes the same steps, up to rounding.
    np.testing.assert_allclose(theirs["changes"], ours["changes"], rtol=1e-6, atol=1e-15)
    np.testing.assert_allclose(theirs["errors"], ours["errors"], rtol=1e-6, atol=1e-15)
    # The recorded changes and the real default call agree on where it
    # stops and how far off it is there.
    stop = measured["varkel_default_call"]
    k = plots.stop_at(ours["changes"], n * measured["tol"]["run_pagerank"])
    assert k == stop["iterations"]
    assert ours["errors"][k] == pytest.approx(stop["error"], rel=1e-12)



def test_cli_default_is_a_bound_on_the_total_change(measured):
    # The ranker's default tolerance is recorded per node; its threshold,
    # the line drawn, is the same total bound whatever the graph, reached
    # within the default 100 iterations and close to the fixed point.
    from varkel.cli import DEFAULT_L1_BOUND
    n, ours = measured["nodes"], measured["varkel"]
    assert n * measured["tol"]["cli"] == pytest.approx(DEFAULT_L1_BOUND, rel=1e-12)
    k = plots.stop_at(ours["changes"], n * measured["tol"]["cli"])
    assert k is not None and k <= 100
    assert ours["errors"][k] < 6 * DEFAULT_L1_BOUND
