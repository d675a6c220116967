"""Measures the memory that a graph and a run_pagerank call take per node and
per edge, for the README's section on limits.

    tools/devenv sh -c 'PYTHONPATH=build/python python3 tools/memory_per_element.py'

Each measurement runs in a fresh interpreter and reads the resident set size
(VmRSS) and its peak (VmHWM, reset through /proc/self/clear_refs before the
call) from /proc/self/status.  Two graphs with the same nodes, one without
edges and one with DEGREE * NODES random edges, separate the cost of a node
from that of an edge.  Node names are the ints 0 ... NODES-1; other names add
their own size (sys.getsizeof) per node.
"""

import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import gc, json, random, sys, tracemalloc
from varkel.di_graph import DiGraph
from varkel.pagerank import run_pagerank

TRACE = MODE == "trace"

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)

def used():
    # Bytes in use: traced Python allocations (the graph's records come
    # from PyMem too), or the resident set size.
    return tracemalloc.get_traced_memory()[0] if TRACE else status("VmRSS")

nodes, edges = NODES, EDGES
# The names exist before the first reading, so that the graph's share is
# its records and its node map.
names = list(range(nodes))
if TRACE:
    tracemalloc.start()
gc.collect()
base = used()
graph = DiGraph()
for name in names:
    graph.add_node(name)
rng = random.Random(1)
left = edges
while left:
    n = min(left, 100_000)
    graph.add_edges_from([(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(n)])
    left -= n
gc.collect()
built = used()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets VmHWM to the current VmRSS
before_call = used()
result = run_pagerank(graph, max_iter=3, tol=0.0)
peak = status("VmHWM") - status("VmRSS") + used() if not TRACE else None
after_call = used()
print(json.dumps({"nodes": graph.number_of_nodes(), "edges": graph.number_of_edges(),
                  "graph": built - base, "result": after_call - before_call,
                  "call_peak": None if TRACE else peak - before_call}))
"""


def measure(python, nodes, edges, mode):
    code = "MODE = %r\n" % mode + CHILD.replace("NODES", str(nodes)).replace("EDGES", str(edges))
    # A fixed mmap threshold: glibc otherwise raises it after each large
    # free, so that later large blocks come from (and hide in) the heap.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072", MALLOC_TRIM_THRESHOLD_="131072")
    out = subprocess.run([python, "-c", code], check=True, capture_output=True, text=True,
                         env=env)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--degree", type=int, default=10)
    parser.add_argument("--json", action="store_true", help="print the raw measurements")
    args = parser.parse_args()

    runs = {(edges, mode): measure(sys.executable, args.nodes, edges, mode)
            for edges in (0, args.degree * args.nodes) for mode in ("trace", "rss")}
    if args.json:
        print(json.dumps({"%s edges, %s" % key: value for key, value in runs.items()},
                         indent=2))
    bare_trace, full_trace = runs[0, "trace"], runs[args.degree * args.nodes, "trace"]
    bare_rss, full_rss = runs[0, "rss"], runs[args.degree * args.nodes, "rss"]
    n, m = full_trace["nodes"], full_trace["edges"]  # repeated random edges collapse

    def per(bare, full, key):
        return bare[key] / n, (full[key] - bare[key]) / m

    print("Measured with %s nodes and %s edges (int names), Python %s:\n"
          % (format(n, ","), format(m, ","), sys.version.split()[0]))
    print("| part | bytes per node | bytes per edge |")
    print("|---|---:|---:|")
    rows = [
        ("graph: records, edge index and node map (traced)", per(bare_trace, full_trace, "graph")),
        ("graph: resident set", per(bare_rss, full_rss, "graph")),
        ("a call, at its peak, above the graph (resident set)",
         per(bare_rss, full_rss, "call_peak")),
        ("result dict kept after the call (traced)", per(bare_trace, full_trace, "result")),
    ]
    for title, (node, edge) in rows:
        print("| %s | %.0f | %.1f |" % (title, node, edge))
    graph_node, graph_edge = rows[1][1]
    peak_node, peak_edge = rows[2][1]
    print("| **graph and call at its peak** | **%.0f** | **%.1f** |"
          % (graph_node + peak_node, graph_edge + peak_edge))


if __name__ == "__main__":
    main()
