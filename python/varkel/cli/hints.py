"""The note that an edge list looks undirected, and why: a comment before
the first edge that says so (SNAP's "# Undirected graph: ..."), every edge
there both ways, or every line listing its ends in order (source < target,
so that no edge is there both ways).
--undirected ranks it as both directions; --directed silences the note."""

from varkel.cli.lines import _INTEGER

# Fewer edge lines than this say little about a file's direction.
MIN_EDGES = 10


def _direction_hint(graph, reading, args):
    """The text of the note, or None."""
    if args.undirected or getattr(args, "directed", False) or reading.lines == 0:
        return None
    advice = ("the data looks undirected (%s); pass --undirected to rank each edge both ways, "
              "or --directed if it is directed")
    if reading.undirected_comment:
        return advice % "a comment before its first edge says 'undirected'"
    up, down = reading.ascending, reading.descending
    if reading.lines < MIN_EDGES:
        return None
    if down == 0 and up > 0:
        return advice % "every line lists its ends in order, source < target"
    if up == down > 0 and all(graph.has_edge(v, u) for u, v, _ in graph.edges):
        return advice % "every edge is there both ways"
    return None


def _order_counts(edges):
    """(lines whose source is below their target, lines where it is
    above), for a block's edge tuples: two names that are integers by
    value (str names too, as a file sorted by number lists them), others
    as Python compares them; names of mixed types count as neither."""
    up = down = 0
    for edge in edges:
        u, v = edge[0], edge[1]
        if type(u) is str and type(v) is str and _INTEGER.match(u) and _INTEGER.match(v):
            u, v = int(u), int(v)
        try:
            up += u < v
            down += u > v
        except TypeError:
            pass
    return up, down
