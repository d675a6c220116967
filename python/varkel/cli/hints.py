"""The note that an edge list looks undirected, and why: SNAP's
"# Undirected" comment, every edge there both ways, or every line listing
its ends in order (source < target, so that no edge is there both ways).
--undirected ranks it as both directions; --directed silences the note."""

# Fewer edge lines than this say little about a file's direction.
MIN_EDGES = 10


def _direction_hint(graph, reading, args):
    """The text of the note, or None."""
    if args.undirected or getattr(args, "directed", False) or reading.lines == 0:
        return None
    advice = ("the data looks undirected (%s); pass --undirected to rank each edge both ways, "
              "or --directed if it is directed")
    if reading.undirected_comment:
        return advice % "its header comment says 'Undirected'"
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
    above), for a block's edge tuples; names of mixed types count as
    neither."""
    up = down = 0
    for edge in edges:
        u, v = edge[0], edge[1]
        try:
            up += u < v
            down += u > v
        except TypeError:
            pass
    return up, down
