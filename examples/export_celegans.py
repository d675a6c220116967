"""Write examples/celegansneural.txt from graph-tool's bundled collection.

Run inside the toolchain root, where graph-tool is installed:

    tools/devenv python3 examples/export_celegans.py

The collection stores each node's original number as its "label" and each
edge's synapse weight as the edge property "value".  Fourteen node pairs
carry two edges each; their weights are added up, so that every line of the
edge list is one distinct directed edge (a DiGraph keeps one edge per pair).
"""

import os
import textwrap

import graph_tool.collection as collection

from edge_list_file import write_edge_list

NAME = "celegansneural"
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), NAME + ".txt")


def main():
    graph = collection.data[NAME]
    label = graph.vp["label"]
    value = graph.ep["value"]

    weights = {}  # (source, target) -> summed weight, in first-seen order
    for edge in graph.edges():
        key = (label[edge.source()], label[edge.target()])
        weights[key] = weights.get(key, 0.0) + value[edge]
    merged = graph.num_edges() - len(weights)

    description = collection.descriptions[NAME]
    readme = str(graph.gp["readme"]).strip()

    header = [
        "C. elegans neural network: directed, weighted; %d nodes, %d edges."
        % (graph.num_vertices(), len(weights)),
        "",
        "Columns: source target weight.  Node names are the original neuron",
        "numbers of Watts' data file; the weight is the edge's \"value\" (the",
        "number of connections).  %d node pairs appear twice in the source"
        % merged,
        "data; each is one line here with the two weights added up.",
        "",
        "Exported by examples/export_celegans.py from graph-tool's bundled",
        "collection (graph_tool.collection.data[\"%s\"]), described there as:" % NAME,
        "",
    ]
    header += textwrap.wrap(description, 76)
    header += ["", "Its readme:", ""]
    header += readme.splitlines()

    rows = ((source, target, format(weight, "g")) for (source, target), weight in weights.items())
    write_edge_list(OUT, header, rows, graph.num_vertices())


if __name__ == "__main__":
    main()
