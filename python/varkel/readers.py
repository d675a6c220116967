"""varkel.read_edgelist: an edge list file read into a DiGraph by the
command-line ranker's reader (the native one, with the Python one for what
it leaves), with the same options and the same rules (docs/data-files.md);
a fault is a ValueError with the ranker's message, which names the line."""

from __future__ import annotations

import argparse
import os
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # importing varkel loads no compiled module
    from varkel.di_graph import DiGraph

__all__ = ["read_edgelist"]


def read_edgelist(path: str | os.PathLike[str], *, sep: str | None = None,
                  source_col: int | str | None = None, target_col: int | str | None = None,
                  weight_col: int | str | None = None, weight_key: str | None = None,
                  int_nodes: bool = False, undirected: bool = False,
                  duplicates: str = "last", encoding: str = "utf-8",
                  comments: str | None = "#") -> DiGraph:
    """Reads the edge list at ``path`` (gzip data too) into a new DiGraph.

    Each line is 'source target' (weight 1) or 'source target weight';
    fields are separated by ``sep`` (one character, 'tab' or 'space' for
    runs of blanks; by default the first data line decides: a tab, else a
    comma, else runs of blanks).  ``source_col``, ``target_col`` and
    ``weight_col`` choose columns by header name or 1-based number (with
    any of them, no weight unless ``weight_col`` is given).  A first line
    that names the columns is skipped.  ``weight_key`` is the entry of a
    dict column ({'weight': 4}, as nx.write_edgelist writes it) that holds
    the weight.  ``int_nodes`` makes node names ints; ``undirected`` adds
    each edge both ways (a self-loop once).  A line that repeats an earlier
    source and target keeps the weight listed last (``duplicates="last"``),
    adds it up in line order ("sum") or is an error ("error").
    ``comments`` is the sign that starts a comment at the start of a line
    or after a blank (None: no comments).  An empty file is an error.
    """
    for name, value in (("source_col", source_col), ("target_col", target_col),
                        ("weight_col", weight_col)):
        if isinstance(value, bool) or not (value is None or isinstance(value, (int, str))):
            raise TypeError("%s must be a column number or name, not %s"
                            % (name, type(value).__name__))
        if isinstance(value, int) and value < 1:
            raise ValueError("%s must be 1 or more (columns are numbered from 1), not %d"
                             % (name, value))
    if comments is not None and (not isinstance(comments, str) or not comments):
        raise ValueError("comments must be a non-empty str or None, not %r" % (comments,))
    from varkel.cli.messages import InputError
    from varkel.cli.reading import _read_graph
    from varkel.di_graph import DiGraph

    name = os.fspath(path)
    args = argparse.Namespace(
        input_format="edgelist", header=None, int_nodes=int_nodes, undirected=undirected,
        weight_key=weight_key, sep=sep, source_col=source_col, target_col=target_col,
        weight_col=weight_col, duplicates=duplicates, encoding=encoding, comments=comments)
    graph = DiGraph()
    try:
        reading = _read_graph(name, graph, args, None, None)
    except InputError as exc:
        raise ValueError(str(exc)) from None
    if reading.lines == 0:
        raise ValueError("%s holds no edges" % name)
    return graph
