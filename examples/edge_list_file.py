"""Writes an example edge list: a commented header, a column line, then one
tab-separated line per edge.  Shared by the export_*.py scripts."""


def write_edge_list(path, header, rows, nodes):
    """Writes the `header` lines as comments and `rows` of (source, target,
    weight text) to `path`; `nodes` is only reported."""
    count = 0
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        for line in header:
            out.write(("# " + line).rstrip() + "\n")
        out.write("source\ttarget\tweight\n")
        for source, target, weight in rows:
            out.write("%s\t%s\t%s\n" % (source, target, weight))
            count += 1
    print("wrote %s: %d nodes, %d edges" % (path, nodes, count))
