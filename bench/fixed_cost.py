"""The fixed cost of a call, side by side on several builds.

    python3 bench/fixed_cost.py --build build-base --build build \
        --graph serengeti-foodweb --graph pgp-strong-2009 --rounds 5

For each graph, each round runs bench/waits.py's call_costs once per build,
each in a fresh interpreter that imports that build's modules, the builds
in turn, so that a slow spell of a shared machine hits them alike.  Prints
per graph and build the medians over the rounds of the max_iter=0 call,
one iteration and the fixed cost in iterations, with the result hash of a
20-iteration call (which must be the same for every build).  The edge
arrays are cached under /tmp, so that a round does not draw them again.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CACHE = pathlib.Path("/tmp/varkel-fixed-cost")

CHILD = r"""
import json, sys
import numpy as np
sys.path.insert(0, {bench!r})
import graphs, waits
data = np.load({path!r})
edges = graphs.EdgeList({name!r}, "", int(data["n"]), data["src"], data["dst"], data["w"])
g = waits.build_digraph(edges)
rec = waits.call_costs(g, edges.num_nodes, edges.num_edges, {runs})
print(json.dumps(rec))
"""


def cached_edges(name: str) -> pathlib.Path:
    import re

    import numpy as np

    sys.path.insert(0, str(HERE))
    import graphs

    CACHE.mkdir(exist_ok=True)
    path = CACHE / f"{name}.npz"
    if not path.exists():
        match = re.fullmatch(r"powerlaw-(\d+(?:\.\d+)?e\d+)", name)
        if match:
            edges = graphs.synthetic(int(float(match.group(1))))
        else:
            edges = graphs.load_collection(name)
        np.savez(path, n=edges.num_nodes, src=edges.src, dst=edges.dst, w=edges.weight)
    return path


def one_run(build: str, name: str, path: pathlib.Path, runs: int, cpu: str | None) -> dict:
    env = dict(os.environ, PYTHONPATH=str(ROOT / build / "python"))
    code = CHILD.format(bench=str(HERE), path=str(path), name=name, runs=runs)
    cmd = [sys.executable, "-c", code]
    if cpu is not None:
        cmd = ["taskset", "-c", cpu, *cmd]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True)
    parser.add_argument("--graph", action="append", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--runs", type=int, default=7, help="call_costs' runs")
    parser.add_argument("--cpu", default=None, help="taskset -c list for the children")
    args = parser.parse_args()

    for name in args.graph:
        path = cached_edges(name)
        recs: dict[str, list[dict]] = {b: [] for b in args.build}
        for _ in range(args.rounds):
            for build in args.build:
                recs[build].append(one_run(build, name, path, args.runs, args.cpu))
        for build in args.build:
            rs = recs[build]
            t0 = statistics.median(r["max_iter_0"] for r in rs)
            it = statistics.median(r["per_iter"] for r in rs)
            tn = statistics.median(r["nodes_only_max_iter_0"] for r in rs)
            fixed = statistics.median(r["fixed_cost_iterations"] for r in rs)
            hashes = sorted({r["result_hash"] for r in rs})
            print(f"{name:22} {build:14} max_iter=0 {t0 * 1e3:9.3f} ms  "
                  f"iteration {it * 1e3:8.3f} ms  fixed {fixed:6.2f} it  "
                  f"nodes-only {tn * 1e3:8.3f} ms  hash {','.join(hashes)}", flush=True)


if __name__ == "__main__":
    main()
