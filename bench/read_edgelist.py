"""Reading an edge list file: varkel.read_edgelist beside NetworkX's and
igraph's readers, and the command line on the same file.

    PYTHONPATH=build/python python3 bench/read_edgelist.py --edges 1000000 --rounds 3

Writes the power-law graph of bench/graphs.py's synthetic(EDGES) as a text
file of 'source target weight' lines (bench/edgefile.py's write_text,
every digit of each weight; cached under /tmp), then times, in turn, each
round in a fresh interpreter: varkel.read_edgelist(path, int_nodes=True)
and with str names (as Read_Ncol keeps them),
nx.read_weighted_edgelist(path, nodetype=int, create_using=nx.DiGraph),
igraph.Graph.Read_Ncol(path, weights=True, directed=True), and
`varkel rank FILE --top 1` (reading, building and ranking) as a whole
process.  Prints each one's best and median seconds and the speed-ups of
varkel.read_edgelist over the two peers.  Each reader's graph must have
the file's number of edges.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
CACHE = pathlib.Path("/tmp/varkel-read-edgelist")

READERS = {
    "varkel.read_edgelist": (
        "import varkel",
        "g = varkel.read_edgelist(PATH, int_nodes=True); m = g.number_of_edges()"),
    # Names as str, as igraph's Read_Ncol keeps them.
    "varkel.read_edgelist, str": (
        "import varkel",
        "g = varkel.read_edgelist(PATH); m = g.number_of_edges()"),
    "nx.read_weighted_edgelist": (
        "import networkx as nx",
        "g = nx.read_weighted_edgelist(PATH, nodetype=int, create_using=nx.DiGraph); "
        "m = g.number_of_edges()"),
    "igraph Graph.Read_Ncol": (
        "import igraph",
        "g = igraph.Graph.Read_Ncol(PATH, weights=True, directed=True); m = g.ecount()"),
}

CHILD = """
import time
{setup}
PATH = {path!r}
start = time.perf_counter()
{body}
print(time.perf_counter() - start, m)
"""


def edge_file(num_edges: int) -> pathlib.Path:
    CACHE.mkdir(exist_ok=True)
    path = CACHE / f"powerlaw-{num_edges}.txt"
    if not path.exists():
        sys.path.insert(0, str(HERE))
        from edgefile import write_text
        from graphs import synthetic
        tmp = path.with_suffix(".tmp")
        write_text(tmp, synthetic(num_edges))
        os.replace(tmp, path)
    return path


def time_reader(name: str, path: pathlib.Path, num_edges: int) -> float:
    setup, body = READERS[name]
    out = subprocess.run([sys.executable, "-c", CHILD.format(setup=setup, body=body,
                                                             path=str(path))],
                         check=True, capture_output=True, text=True).stdout.split()
    seconds, edges = float(out[0]), int(out[1])
    if edges != num_edges:
        raise SystemExit(f"{name} read {edges} edges, not {num_edges}")
    return seconds


def time_cli(path: pathlib.Path) -> float:
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "varkel", "rank", str(path), "--top", "1", "-q"],
                   check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)
    path = edge_file(args.edges)
    times: dict[str, list[float]] = {name: [] for name in READERS}
    times["varkel rank FILE --top 1"] = []
    for _ in range(args.rounds):
        for name in READERS:
            times[name].append(time_reader(name, path, args.edges))
        times["varkel rank FILE --top 1"].append(time_cli(path))
    print(f"{path} ({args.edges:,} lines), {args.rounds} rounds")
    for name, runs in times.items():
        print(f"  {name:28s} best {min(runs):7.3f} s  median {statistics.median(runs):7.3f} s")
    for ours in ("varkel.read_edgelist", "varkel.read_edgelist, str"):
        for peer in ("nx.read_weighted_edgelist", "igraph Graph.Read_Ncol"):
            print(f"  {ours} is {min(times[peer]) / min(times[ours]):.1f}x faster than {peer}")


if __name__ == "__main__":
    main()
