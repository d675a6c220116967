#!/usr/bin/env python3
"""How the power iteration converges, and where the N x tol test stops it.

    PYTHONPATH=build/python python3 bench/convergence.py [--out FILE]

For one graph of graph-tool's collection and one power-law graph of about
10^6 nodes, records after every iteration k the L1 change |x_k - x_(k-1)|
and the L1 error |x_k - x*| to a converged reference x*, for varkel and for
NetworkX, together with the thresholds N x tol of run_pagerank's default
tolerance and the command-line ranker's default (1e-6 in all).  bench/plots.py draws the
result (convergence.png).

varkel's iterates are exact: x_k is run_pagerank with max_iter=k.  NetworkX
gives no vector when it does not converge, so its iterates are chained: each
is one step of nx.pagerank from the previous one (nstart), its conversion to
a SciPy matrix done once; the rescaling of nstart changes the last bits only.
"""

from __future__ import annotations

import argparse
import inspect
import json
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import graphs  # noqa: E402
import peers  # noqa: E402

ALPHA = 0.85
FILENAME = "convergence.json"
GRAPHS = ["pgp-strong-2009", "powerlaw-8e6"]   # 8 * 10^6 edges: about 10^6 nodes
STOP_ERROR = 1e-12     # iterate until the error to the reference is below this
MAX_STEPS = 200


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def load(name):
    if name in graphs.collection_names():
        return graphs.load_collection(name)
    if name.startswith("powerlaw-"):
        return graphs.synthetic(int(float(name.split("-", 1)[1])))
    raise SystemExit(f"unknown graph {name!r}")


def tolerances(num_nodes):
    """run_pagerank's default tol and the command-line ranker's default for
    this many nodes, read from the code itself.

    The ranker's default scales with the graph (a bound on the total L1
    change); the tolerance its N x tol warning suggests is that bound
    rounded down to a power of ten, the same line in the picture, so it is
    not recorded apart (None)."""
    from varkel import cli
    from varkel.pagerank import run_pagerank

    default = inspect.signature(run_pagerank).parameters["tol"].default
    cli_default = cli.build_parser().parse_args(["rank", "-"]).tol
    if callable(cli_default):           # a default that scales with the graph
        cli_default = cli_default(num_nodes)
    return {"run_pagerank": float(default), "cli": float(cli_default), "cli_suggested": None}


def varkel_iterates(edges, reference, steps):
    """(changes, errors) of run_pagerank with max_iter = 0, 1, 2, ...:
    errors[k] is x_k's, changes[k - 1] the step from x_(k-1) to x_k."""
    lib = peers.Varkel(edges, ALPHA)
    prev = lib.run(0.0, max_iter=0)
    changes, errors = [], [peers.l1(prev, reference)]
    for k in range(1, steps + 1):
        x = lib.run(0.0, max_iter=k)
        changes.append(peers.l1(x, prev))
        errors.append(peers.l1(x, reference))
        prev = x
    default = lib.run_default()
    stop = {"iterations": lib.iterations_default(), "error": peers.l1(default, reference)}
    lib.close()
    return changes, errors, stop


def networkx_iterates(edges, reference, steps):
    """The same for NetworkX, one nx.pagerank step at a time from the last
    vector, with the graph's SciPy matrix made once."""
    lib = peers.NetworkX(edges, ALPHA)
    nx = lib.nx
    convert = nx.to_scipy_sparse_array
    matrix = convert(lib.graph, nodelist=list(lib.graph), weight="weight", dtype=float)
    names = list(lib.names)
    nx.to_scipy_sparse_array = lambda *args, **kwargs: matrix
    try:
        prev = np.full(lib.n, 1.0 / lib.n)
        changes, errors = [], [peers.l1(prev, reference)]
        for _ in range(steps):
            # tol 1 puts the threshold at N >= 2, above any L1 change: the
            # call returns after its one step.
            result = nx.pagerank(lib.graph, alpha=ALPHA, max_iter=1, tol=1.0, weight="weight",
                                 nstart=dict(zip(names, prev.tolist())))
            x = lib.to_array(result)
            changes.append(peers.l1(x, prev))
            errors.append(peers.l1(x, reference))
            prev = x
    finally:
        nx.to_scipy_sparse_array = convert
    lib.close()
    return changes, errors


def steps_needed(edges, reference):
    """Steps of the SciPy iteration (the same update) until the error to the
    reference falls below STOP_ERROR, a few more to show the tail."""
    peer = peers.ScipyPower(edges, ALPHA)
    errors = peer.trajectory(reference, max_iter=MAX_STEPS, target=STOP_ERROR * 100)
    return min(len(errors) + 3, MAX_STEPS)


def measure(edges, with_networkx=True):
    started = time.perf_counter()
    n = edges.num_nodes
    log(f"== {edges.name}: {n} nodes, {edges.num_edges} edges; reference")
    reference = peers.ScipyPower(edges, ALPHA).reference()
    steps = steps_needed(edges, reference)
    log(f"   varkel, {steps} iterates")
    changes, errors, stop = varkel_iterates(edges, reference, steps)
    rec = {"graph": edges.name, "kind": edges.kind, "nodes": n, "edges": edges.num_edges,
           "alpha": ALPHA, "tol": tolerances(n), "varkel_default_call": stop,
           "varkel": {"changes": changes, "errors": errors}}
    if with_networkx:
        log("   NetworkX")
        nx_changes, nx_errors = networkx_iterates(edges, reference, steps)
        rec["networkx"] = {"changes": nx_changes, "errors": nx_errors}
    rec["seconds"] = time.perf_counter() - started
    return rec


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", type=Path, default=HERE / "results" / FILENAME)
    p.add_argument("--graphs", help=f"comma-separated graph names (default: {','.join(GRAPHS)})")
    p.add_argument("--no-networkx", action="store_true")
    args = p.parse_args(argv)
    names = args.graphs.split(",") if args.graphs else GRAPHS
    records = [measure(load(name), not args.no_networkx) for name in names]
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(
        {"reference": "SciPy power iteration until one step changes the scores by less "
                      "than 1e-14 (L1)",
         "graphs": records}, indent=1) + "\n")
    log(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
