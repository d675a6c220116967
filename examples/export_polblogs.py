"""Write examples/polblogs.txt from graph-tool's bundled collection.

Run inside the toolchain root, where graph-tool is installed:

    tools/devenv python3 examples/export_polblogs.py

The collection stores each blog's URL as the node property "label".  The
graph has parallel edges (a blog that links to another more than once);
they become one line whose weight is the number of links, which ranks as
graph-tool ranks the multigraph.  Self-loops are kept.  Names are
tab-separated from each other and from the weight: a few URLs hold '#',
'&' or a trailing blank (the blank is dropped on reading; no two names
differ only by it).
"""

import os
import textwrap

import graph_tool.collection as collection

from edge_list_file import write_edge_list

NAME = "polblogs"
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), NAME + ".txt")


def main():
    graph = collection.data[NAME]
    label = graph.vp["label"]
    names = [label[vertex] for vertex in graph.vertices()]
    if len({name.strip() for name in names}) != len(names):
        raise SystemExit("two labels differ only by blanks around them")

    weights = {}  # (source, target) -> number of links, in first-seen order
    for edge in graph.edges():
        key = (names[int(edge.source())], names[int(edge.target())])
        weights[key] = weights.get(key, 0) + 1
    merged = graph.num_edges() - len(weights)
    loops = sum(1 for source, target in weights if source == target)

    description = collection.descriptions[NAME]
    readme = str(graph.gp["readme"]).strip()

    header = [
        "Political blogs: directed; %d nodes, %d edges (%d of them self-loops)."
        % (graph.num_vertices(), len(weights), loops),
        "",
        "Columns: source target weight, tab-separated.  Node names are the",
        "blogs' URLs (the collection's \"label\"); the weight is the number of",
        "links: %d links repeat an earlier source and target in the source" % merged,
        "data and are counted in the weight of its line.",
        "",
        "Exported by examples/export_polblogs.py from graph-tool's bundled",
        "collection (graph_tool.collection.data[\"%s\"]), described there as:" % NAME,
        "",
    ]
    header += textwrap.wrap(description, 76, break_on_hyphens=False)
    header += ["", "Its readme:", ""]
    header += readme.splitlines()

    rows = ((source, target, "%d" % weight) for (source, target), weight in weights.items())
    write_edge_list(OUT, header, rows, graph.num_vertices())


if __name__ == "__main__":
    main()
