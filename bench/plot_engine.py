#!/usr/bin/env python3
"""The engine's picture, drawn from bench/engine.py's saved results alone.

    python3 bench/plot_engine.py [--results FILE] [--out FILE]

Reads engine.json (bench/results by default) and writes engine.png beside
it: on the left, milliseconds per iteration against threads for
varkel.PageRank and graph-tool on each graph, with SciPy's bare CSR product
(one thread) as a reference; on the right, the end-to-end time from edge
arrays to scores of each library on each graph.  A figure that was not
measured is left out and marked "not run".
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results" / "engine.json"

NOT_RUN = "not run"
COLOURS = ["tab:blue", "tab:orange", "tab:green", "tab:red"]
# Libraries end to end, in bar order: key in engine.json, label, colour.
END_TO_END = [
    ("varkel engine", "varkel.PageRank.from_edges + run", "tab:blue"),
    ("graph-tool, 1 threads", "graph-tool, 1 thread", "tab:purple"),
    ("graph-tool, 8 threads", "graph-tool, 8 threads", "tab:brown"),
    ("igraph (PRPACK)", "igraph (PRPACK)", "tab:red"),
    ("NetworkX", "NetworkX", "tab:green"),
]


def _by_threads(series: dict) -> tuple[list[int], list[float]]:
    threads = sorted(int(t) for t in series)
    return threads, [series[str(t)] * 1e3 for t in threads]


def draw(results: dict, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    graphs = results["results"]
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 6))

    for i, g in enumerate(graphs):
        colour = COLOURS[i % len(COLOURS)]
        label = f"{g['graph']} ({g['edges']:,} edges)"
        t, ms = _by_threads(g["engine_iteration"])
        left.plot(t, ms, "o-", color=colour, label=f"varkel.PageRank, {label}")
        if g.get("graph_tool_iteration"):
            t, ms = _by_threads(g["graph_tool_iteration"])
            left.plot(t, ms, "s--", color=colour, alpha=0.7, label=f"graph-tool, {label}")
        if g.get("scipy_product") is not None:
            left.axhline(
                g["scipy_product"] * 1e3,
                color=colour,
                linestyle=":",
                label=f"SciPy CSR product A @ x (1 thread), {g['graph']}",
            )
    left.set_xscale("log", base=2)
    left.set_yscale("log")
    left.set_xticks([1, 2, 4, 8])
    left.set_xticklabels(["1", "2", "4", "8"])
    left.set_xlabel("threads")
    left.set_ylabel("ms per iteration (log)")
    left.set_title("One iteration")
    left.grid(True, which="both", alpha=0.3)
    left.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=2)

    width = 0.8 / len(END_TO_END)
    names = [g["graph"] for g in graphs]
    for j, (lib, label, colour) in enumerate(END_TO_END):
        xs, ys = [], []
        for i, g in enumerate(graphs):
            entry = g.get("end_to_end", {}).get(lib)
            x = i + (j - (len(END_TO_END) - 1) / 2) * width
            if entry is not None:
                xs.append(x)
                ys.append(entry["seconds"])
            else:
                right.text(
                    x,
                    0.02,
                    NOT_RUN,
                    transform=right.get_xaxis_transform(),
                    rotation=90,
                    ha="center",
                    va="bottom",
                    fontsize=8,
                    color=colour,
                )
        if xs:
            right.bar(xs, ys, width=width, color=colour, label=label)
    right.set_xlim(-0.5, len(graphs) - 0.5)
    right.set_xticks(range(len(graphs)))
    right.set_xticklabels(names)
    right.set_yscale("log")
    right.set_ylabel("seconds (log)")
    right.set_title("End to end: edge arrays to scores, L1 change 1e-6")
    right.grid(True, axis="y", which="both", alpha=0.3)
    right.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.1), ncol=3)

    fig.suptitle(f"varkel.PageRank ({results['meta']['command']})", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", type=Path, default=RESULTS)
    parser.add_argument("--out", type=Path, default=None)
    args = parser.parse_args(argv)
    out = args.out or args.results.with_suffix(".png")
    draw(json.loads(args.results.read_text()), out)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
