#!/usr/bin/env python3
"""The benchmark pictures, drawn from the saved results alone.

    python3 bench/plots.py [--results DIR] [--out DIR]

Reads latest.json (bench/run.py), parallel.json (bench/parallel.py, when
there) and convergence.json (bench/convergence.py, when there) from the
results directory (bench/results by default) and writes, into the output
directory (the same by default):

- headline.png: end-to-end time of every peer relative to varkel on one
  thread, per benchmark graph, at each library's default setting and at
  equal accuracy;
- time_per_iteration.png: time per iteration against edges, one line per
  graph family, with the bare CSR product and the memory bound;
- convergence.png: the L1 change and the error to a converged reference per
  iteration, with the N x tol thresholds.

A value that was not measured is left out and marked "not run".
"""

from __future__ import annotations

import argparse
import json
import math
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"

HEADLINE = "headline.png"
PER_ITERATION = "time_per_iteration.png"
CONVERGENCE = "convergence.png"
NOT_RUN = "not run"

# Peers in the headline, in bar order: key in latest.json, label, colour.
HEADLINE_PEERS = [
    ("scipy", "SciPy CSR power iteration", "tab:orange"),
    ("networkx", "NetworkX pagerank", "tab:green"),
    ("igraph", "igraph pagerank (PRPACK)", "tab:red"),
    ("graph-tool-1", "graph-tool pagerank", "tab:purple"),
    ("graph-tool-all", "graph-tool pagerank", "tab:brown"),
]
PARALLEL_COLOUR = "tab:blue"
VARKEL_COLOUR = "tab:blue"

# Libraries in the per-iteration picture: key, label, colour.
PER_ITER_LIBS = [
    ("varkel", "varkel run_pagerank", VARKEL_COLOUR),
    ("scipy", "SciPy CSR power-iteration step", "tab:orange"),
    ("networkx", "NetworkX (matrix conversion not counted)", "tab:green"),
    ("igraph", "igraph PRPACK (call ÷ power iterations)", "tab:red"),
    ("graph-tool-1", "graph-tool", "tab:purple"),
    ("graph-tool-all", "graph-tool", "tab:brown"),
]


def pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def load_json(path):
    path = Path(path)
    return json.loads(path.read_text()) if path.is_file() else None


# --- helpers -------------------------------------------------------------------------

def short_count(x):
    """2345 -> '2.3k', 1247992 -> '1.2M'."""
    for scale, unit in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if x >= scale:
            v = x / scale
            return f"{v:.2g}{unit}" if v < 10 else f"{v:.0f}{unit}"
    return str(int(x))


def threads_of(entry):
    """The thread count a library ran with: recorded, or read from its label
    (results written before the count was recorded)."""
    if "threads" in entry:
        return int(entry["threads"])
    match = re.search(r"(\d+) threads?", entry.get("label", ""))
    return int(match.group(1)) if match else 1


def thread_counts(records, libs):
    """The thread count of each library, over the graphs it ran on."""
    return {key: max((threads_of(r["libs"][key]) for r in records
                      if key in r["libs"] and "skipped" not in r["libs"][key]), default=1)
            for key, *_ in libs}


def with_threads(label, threads):
    return f"{label}, {threads} thread{'s' if threads > 1 else ''}"


def positive(value):
    return value if isinstance(value, (int, float)) and value > 0 and math.isfinite(value) \
        else None


def is_synthetic(rec):
    return rec["kind"].startswith("synthetic")


def family_of(rec):
    """Graphs of one family differ in size only: each power-law edge order
    is a family; every collection graph is its own."""
    if is_synthetic(rec):
        return "power law, " + ("edges shuffled" if "shuffled" in rec["kind"]
                                else "edges grouped by source")
    return None


# --- the headline ----------------------------------------------------------------------

def parallel_figure(parallel):
    """(threads, time relative to one thread) of the widest row of
    parallel.json: K graphs ranked on K threads against one after another."""
    if not parallel or not parallel.get("rows"):
        return None
    row = max(parallel["rows"], key=lambda r: r["threads"])
    if row["threads"] < 2 or not positive(row.get("speedup")):
        return None
    return row["threads"], 1.0 / row["speedup"]


def headline_groups(records, parallel):
    """One group per benchmark graph, and one for the graph of parallel.json
    when it is none of them."""
    groups = [{"rec": r, "parallel": False} for r in sorted(records, key=lambda r: r["edges"])]
    if parallel and parallel.get("graph"):
        g = parallel["graph"]
        for group in groups:
            r = group["rec"]
            if r["graph"] == g.get("name") or (r["nodes"], r["edges"]) == \
                    (g.get("nodes"), g.get("edges")):
                group["parallel"] = True
                break
        else:
            groups.append({"rec": {"graph": g.get("name", "?"), "nodes": g.get("nodes", 0),
                                   "edges": g.get("edges", 0), "libs": {}},
                           "parallel": True})
    return groups


def panel_values(groups, slots, par, field):
    """(x, value, slot) of every bar of a panel: a time over varkel's, or
    None where either was not measured (a skipped library, a missing or
    non-positive figure)."""
    width = 0.8 / len(slots)
    for gi, group in enumerate(groups):
        libs = group["rec"]["libs"]
        ours = positive(libs.get("varkel", {}).get(field))
        for si, slot in enumerate(slots):
            key = slot[0]
            if key == "varkel-parallel":
                value = par[1] if par and group["parallel"] else None
            else:
                theirs = positive(libs.get(key, {}).get(field))
                value = theirs / ours if theirs and ours else None
            yield gi - 0.4 + width * (si + 0.5), value, slot


def fmt_seconds(s):
    if s >= 1:
        return f"{s:.3g} s"
    if s >= 1e-3:
        return f"{s * 1e3:.3g} ms"
    return f"{s * 1e6:.3g} µs"


def headline(records, parallel, path):
    plt = pyplot()
    from matplotlib import ticker
    groups = headline_groups(records, parallel)
    par = parallel_figure(parallel)
    threads = thread_counts(records, HEADLINE_PEERS)
    slots = [(key, with_threads(label, threads[key]), colour)
             for key, label, colour in HEADLINE_PEERS]
    par_label = (f"varkel, {par[0]} threads: {par[0]} graphs at once, time per graph"
                 if par else f"varkel on several threads: {NOT_RUN} (no parallel.json)")
    slots.append(("varkel-parallel", par_label, PARALLEL_COLOUR))

    fig, axes = plt.subplots(2, 1, figsize=(14, 10), sharex=True)
    panels = [("e2e_default", "error_default",
               "each library at its default setting (varkel and NetworkX tol 1e-6, "
               "graph-tool epsilon 1e-6): fast, and as far off as the L1 error says"),
              ("e2e", "error", "at equal accuracy: each at its loosest setting within 1e-9 (L1) "
                               "of a converged reference")]
    width = 0.8 / len(slots)
    handles = {}
    for ax, (field, error_field, title) in zip(axes, panels):
        ax.set_yscale("log")
        bars, missing = [], []
        for x, value, slot in panel_values(groups, slots, par, field):
            if value is None:
                missing.append(x)
            else:
                bars.append((x, value) + slot)
        values = [b[1] for b in bars] + [1.0]
        low, high = min(values) / 3, max(values) * 8
        ax.set_ylim(low, high)
        # Bars rise from the bottom of the axis, so a ratio below 1 is a
        # shorter bar than varkel's line.
        for x, value, key, label, colour in bars:
            parallel_bar = key == "varkel-parallel"
            bar = ax.bar(x, value - low, width, bottom=low, color=colour, label=label,
                         hatch="//" if parallel_bar else None,
                         edgecolor="navy" if parallel_bar else "white", linewidth=0.5)
            handles.setdefault(label, bar)
        for x in missing:
            ax.text(x, low * 1.15, NOT_RUN, rotation=90, ha="center", va="bottom",
                    fontsize=7, color="0.45")
        if not bars:
            ax.text(0.5, 0.6, f"{NOT_RUN}: these results hold no such times",
                    transform=ax.transAxes, ha="center", fontsize=11, color="0.45")
        for gi, group in enumerate(groups):
            entry = group["rec"]["libs"].get("varkel", {})
            ours = positive(entry.get(field))
            if ours:
                # At the defaults, how far off the result is matters as much.
                error = entry.get(error_field)
                note = f"\nL1 error {error:.1g}" if error is not None else ""
                ax.text(gi, high / 1.15, f"varkel {fmt_seconds(ours)}{note}", ha="center",
                        va="top", fontsize=7.5, color=VARKEL_COLOUR)
        ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:g}×"))
        ax.yaxis.set_minor_formatter(ticker.NullFormatter())
        ax.axhline(1.0, color=VARKEL_COLOUR, linewidth=1.5)
        ax.text(len(groups) - 0.45, 1.0, " varkel,\n 1 thread", color=VARKEL_COLOUR,
                va="center", ha="left", fontsize=8)
        ax.set_title(title, fontsize=10)
        ax.set_ylabel("end-to-end time ÷ varkel's\n(above 1: varkel is faster)")
        ax.grid(True, axis="y", which="major", alpha=0.3)
        ax.set_xlim(-0.5, len(groups) - 0.5)
    if not par:
        handles[par_label] = plt.Rectangle((0, 0), 1, 1, facecolor="white", edgecolor="0.45",
                                           hatch="//")
    axes[-1].set_xticks(range(len(groups)))
    axes[-1].set_xticklabels([f"{g['rec']['graph']}\n{short_count(g['rec']['nodes'])} nodes\n"
                              f"{short_count(g['rec']['edges'])} edges" for g in groups],
                             fontsize=8)
    fig.suptitle("PageRank end to end: each peer's time relative to varkel's on one thread "
                 "(log scale)", fontsize=12)
    fig.legend(list(handles.values()), list(handles.keys()), loc="lower center",
               ncol=3, fontsize=9, frameon=False)
    fig.tight_layout(rect=(0, 0.07, 1, 0.97))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


# --- time per iteration ------------------------------------------------------------------

def per_iteration(records, path):
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(13, 6.5))
    families = {}
    for rec in sorted(records, key=lambda r: r["edges"]):
        families.setdefault(family_of(rec) or rec["graph"], []).append(rec)
    family_marker = {}
    markers = iter(["s", "D", "^", "v"])
    threads = thread_counts(records, PER_ITER_LIBS)

    def draw(rs, values, style, **kw):
        # One point per graph; a family's points are joined in edge order,
        # a gap where a value is missing.
        xs = [r["edges"] for r in rs]
        ys = [v if v is not None else float("nan") for v in values]
        if any(v is not None for v in values):
            ax.plot(xs, ys, style, **kw)

    for fam, rs in families.items():
        lined = len(rs) > 1
        if family_of(rs[0]) is not None:
            marker = family_marker.setdefault(fam, next(markers))
        else:
            marker = "o"
        for key, _, colour in PER_ITER_LIBS:
            vals = [positive(r["libs"].get(key, {}).get("per_iter")) for r in rs]
            draw(rs, vals, marker + ("-" if lined else ""), color=colour,
                 mfc=colour if family_of(rs[0]) else "none",
                 linewidth=2.4 if key == "varkel" else 1.2, markersize=6)
        vals = [positive(r["libs"].get("csr-product", {}).get("per_iter")) for r in rs]
        draw(rs, vals, marker + (":" if lined else ""), color="0.5", mfc="none", linewidth=1.5)
        draw(rs, [positive(r.get("bound")) for r in rs], marker + ("--" if lined else ""),
             color="black", mfc="none", linewidth=1, markersize=4)

    lib_handles = [plt.Line2D([], [], color=c, linewidth=2.4 if k == "varkel" else 1.4,
                              label=with_threads(lab, threads[k]))
                   for k, lab, c in PER_ITER_LIBS]
    lib_handles += [plt.Line2D([], [], color="0.5", linestyle=":", linewidth=1.5,
                               label="gather floor: SciPy CSR product A @ x alone"),
                    plt.Line2D([], [], color="black", linestyle="--", linewidth=1,
                               label="memory bound: bytes touched ÷ STREAM add bandwidth")]
    fam_handles = [plt.Line2D([], [], color="0.3", marker=m, linestyle="-", label=f)
                   for f, m in family_marker.items()]
    fam_handles.append(plt.Line2D([], [], color="0.3", marker="o", mfc="none", linestyle="",
                                  label="graph-tool collection graphs (one point each)"))
    first = ax.legend(handles=lib_handles, loc="upper left", bbox_to_anchor=(1.01, 1.0),
                      fontsize=8, title="library (colour)", title_fontsize=8)
    ax.add_artist(first)
    ax.legend(handles=fam_handles, loc="lower left", bbox_to_anchor=(1.01, 0.0), fontsize=8,
              title="graph family (marker)", title_fontsize=8)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("edges of the graph")
    ax.set_ylabel("time per iteration [s]")
    ax.set_title("PageRank: time of one iteration (missing values left out)")
    ax.grid(True, which="both", alpha=0.3)
    # The legends sit right of the axes, in a margin kept for them.
    fig.subplots_adjust(left=0.07, right=0.67, bottom=0.1, top=0.93)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


# --- convergence ----------------------------------------------------------------------

def stop_at(changes, threshold):
    """The iteration at which the test |x_k - x_(k-1)|_1 < threshold first
    passes, or None within the recorded steps."""
    return next((k for k, c in enumerate(changes, 1) if c < threshold), None)


def thresholds(rec):
    """[(tol, label)] to draw, the equal defaults merged into one line."""
    tol = rec["tol"]
    out = []
    if tol["run_pagerank"] == tol["cli"]:
        out.append((tol["run_pagerank"], f"default tol {tol['run_pagerank']:g} "
                                         "(run_pagerank and varkel rank)"))
    else:
        out.append((tol["run_pagerank"], f"run_pagerank's default tol {tol['run_pagerank']:g}"))
        out.append((tol["cli"], f"varkel rank's default tol {tol['cli']:g}"))
    if tol.get("cli_suggested"):
        out.append((tol["cli_suggested"], "N × tol ≤ 1e-4, as varkel rank suggests when "
                                          "it warns"))
    return out


def convergence(conv, path):
    plt = pyplot()
    recs = conv["graphs"]
    fig, axes = plt.subplots(len(recs), 2, figsize=(13, 4.6 * len(recs)), squeeze=False)
    styles = ["--", "-."]
    colours = ["tab:red", "tab:green", "tab:purple"]
    for row, rec in zip(axes, recs):
        n = rec["nodes"]
        ours = rec["varkel"]
        theirs = rec.get("networkx")
        change_ax, error_ax = row
        k_change = range(1, len(ours["changes"]) + 1)
        k_error = range(0, len(ours["errors"]))
        change_ax.plot(k_change, ours["changes"], "-", color=VARKEL_COLOUR, linewidth=2,
                       label="varkel")
        error_ax.plot(k_error, ours["errors"], "-", color=VARKEL_COLOUR, linewidth=2,
                      label="varkel")
        if theirs:
            every = max(1, len(theirs["changes"]) // 25)
            change_ax.plot(range(1, len(theirs["changes"]) + 1), theirs["changes"], "o",
                           mfc="none", color="black", markersize=5, markevery=every,
                           label="NetworkX")
            error_ax.plot(range(len(theirs["errors"])), theirs["errors"], "o", mfc="none",
                          color="black", markersize=5, markevery=every, label="NetworkX")
        change_ax.axhline(2.0, color="0.4", linewidth=1)
        change_ax.text(len(ours["changes"]), 2.0, "2: the largest L1 change  ", ha="right",
                       va="bottom", fontsize=8, color="0.3")
        for i, (tol, label) in enumerate(thresholds(rec)):
            threshold = n * tol
            colour = colours[i % len(colours)]
            change_ax.axhline(threshold, color=colour, linestyle=styles[i % 2], linewidth=1.3,
                              label=f"N × tol = {threshold:.3g}: {label}")
            k = stop_at(ours["changes"], threshold)
            if k is None:
                continue
            error = ours["errors"][k]
            error_ax.axvline(k, color=colour, linestyle=styles[i % 2], linewidth=1.3)
            error_ax.plot([k], [error], "o", color=colour, markersize=7)
            error_ax.annotate(f"tol {tol:g} stops after {k} iteration{'s' if k > 1 else ''}:\n"
                              f"L1 error {error:.2g}", (k, error), xytext=(8, 4 + 22 * i),
                              textcoords="offset points", fontsize=8, color=colour)
        title = f"{rec['graph']} ({rec['nodes']:,} nodes, {rec['edges']:,} edges)"
        change_ax.set_title(f"{title}: L1 change per iteration", fontsize=10)
        error_ax.set_title(f"{title}: L1 error to the converged scores", fontsize=10)
        for ax in row:
            ax.set_yscale("log")
            ax.set_xlabel("iteration")
            ax.grid(True, which="major", alpha=0.3)
            ax.set_xlim(left=0)
        change_ax.set_ylabel("|x_k − x_(k−1)|₁ (sum over nodes)")
        error_ax.set_ylabel("|x_k − x*|₁ (sum over nodes)")
        change_ax.set_ylim(top=8)
        change_ax.legend(fontsize=7.5, loc="lower left")
        error_ax.legend(fontsize=8, loc="upper right")
    fig.suptitle(f"Convergence at alpha {recs[0]['alpha']}: a run stops once the L1 change "
                 "is below N × tol", fontsize=12)
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


# --- all of them ---------------------------------------------------------------------------

def beside(bench_json, name):
    """A results file next to latest.json, or else the committed one."""
    here = Path(bench_json).parent / name
    return here if here.is_file() else RESULTS / name


def render(bench_json, out_dir, parallel_json=None, convergence_json=None):
    """Draws every picture whose data is there; returns the paths written."""
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    data = load_json(bench_json)
    if data is None:
        raise SystemExit(f"no benchmark results at {bench_json}")
    parallel = load_json(parallel_json or beside(bench_json, "parallel.json"))
    conv = load_json(convergence_json or beside(bench_json, "convergence.json"))
    written = [headline(data["graphs"], parallel, out_dir / HEADLINE),
               per_iteration(data["graphs"], out_dir / PER_ITERATION)]
    if conv is not None:
        written.append(convergence(conv, out_dir / CONVERGENCE))
    return written


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--results", type=Path, default=RESULTS,
                   help="directory with latest.json, parallel.json, convergence.json "
                        "(default bench/results)")
    p.add_argument("--out", type=Path, help="where the pictures go (default: --results)")
    args = p.parse_args(argv)
    for path in render(args.results / "latest.json", args.out or args.results,
                       args.results / "parallel.json", args.results / "convergence.json"):
        print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
