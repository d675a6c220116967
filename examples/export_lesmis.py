"""Write examples/lesmis.txt from NetworkX's les Misérables graph.

Run inside the toolchain root, where NetworkX is installed:

    tools/devenv python3 examples/export_lesmis.py

NetworkX's les_miserables_graph() is undirected and weighted: an edge joins
two characters who appear in a chapter together, its "weight" the number of
such chapters.  Each edge is one line, written once, as
nx.write_weighted_edgelist writes it; rank it with --undirected, which
counts each edge both ways as NetworkX's pagerank does for an undirected
graph.
"""

import os

import networkx as nx

from edge_list_file import write_edge_list

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lesmis.txt")


def main():
    graph = nx.les_miserables_graph()
    header = [
        "Les Misérables: the coappearance network of the characters in Victor",
        "Hugo's novel; undirected, weighted; %d nodes, %d edges."
        % (graph.number_of_nodes(), graph.number_of_edges()),
        "",
        "Columns: source target weight, tab-separated.  Each undirected edge is",
        "one line; rank it with --undirected.  The weight is the number of",
        "chapters in which the two characters appear together.",
        "",
        "Exported by examples/export_lesmis.py from NetworkX's",
        "les_miserables_graph() (networkx %s).  Please cite D. E. Knuth, The"
        % nx.__version__,
        "Stanford GraphBase: a platform for combinatorial computing, pp. 74-87,",
        "ACM Press, New York (1993).",
    ]
    rows = ((source, target, format(float(weight), "g"))
            for source, target, weight in graph.edges(data="weight"))
    write_edge_list(OUT, header, rows, graph.number_of_nodes())


if __name__ == "__main__":
    main()
