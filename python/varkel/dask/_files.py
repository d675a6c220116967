"""Edge list files read by the workers: one partition per file, or per
range of lines of a large one, by the command-line ranker's own line rules
(varkel.cli.reading and lines), so that a file means the same rows here as
it does to ``varkel rank``.

A large plain file is cut at line ends into ranges of about
``block_bytes``; the first range is read as the ranker reads a file (the
header, the separator and the number of columns are decided there), and
every later one with the parser in the state the first edge left it, its
lines numbered from where the range starts, so that an error names the
line of the file."""

import io
import os
import types
import zlib

import pandas as pd

from varkel.cli.lines import _LineParser
from varkel.cli.messages import InputError
from varkel.cli.reading import (
    _block_edges,
    _describe_edges,
    _edge,
    _gzip_magic,
    _Source,
    _text_blocks,
)

BLOCK_BYTES = 64 << 20


def read_partition(path, header=None, int_nodes=False, weight_key="weight"):
    """The rows of the edge list file at ``path`` as a DataFrame with the
    columns source, target and weight (1.0 where a line has none).  A fault
    raises ValueError with the CLI's one line."""
    try:
        with _Source(path, None) as source:
            return _read(source, _parser(source, header, int_nodes), 0, int_nodes, weight_key)
    except InputError as exc:
        raise ValueError(str(exc)) from None


def _parser(source, header, int_nodes):
    return _LineParser(source, (2, 3), _describe_edges, header, 2, int_nodes, edge_list=True)


def layout(path, header=None, int_nodes=False, block_bytes=BLOCK_BYTES):
    """How to read the file at ``path``: a list of (start, end, lines
    before start) byte ranges cut at line ends, and the parser's state
    after the file's first edge ((separator, columns, first line); None for
    a file read whole: gzip, small, or with no edge in its first range)."""
    whole = [(0, None, 0)]
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            if path.endswith(".gz") or _gzip_magic(f) or size <= block_bytes:
                return whole, None
    except OSError:
        return whole, None  # the reading says what is wrong
    ranges = []
    start = 0
    with open(path, "rb") as f:
        while start + block_bytes < size:
            cut = _line_end(f, start + block_bytes)
            if cut is None or cut >= size:
                break
            ranges.append((start, cut))
            start = cut
        ranges.append((start, None))
        # The lines before each range.
        counted = []
        before = 0
        f.seek(0)
        for lo, hi in ranges:
            counted.append((lo, hi, before))
            if hi is not None:
                before += _count_lines(f, hi - lo)
    found = _first_edge(path, header, int_nodes)
    if found is None:
        return whole, None
    state, line = found
    # The ranges up to the one that holds the first edge are read as one:
    # the header and the separator are decided there.
    while len(counted) > 1 and counted[1][2] < line:
        counted[0:2] = [(counted[0][0], counted[1][1], 0)]
    if len(counted) == 1:
        return whole, None
    return counted, state


def _line_end(f, at):
    """The offset just past the first line end at or after `at`."""
    f.seek(at)
    pos = at
    while True:
        chunk = f.read(1 << 16)
        if not chunk:
            return None
        i = chunk.find(b"\n")
        if i >= 0:
            return pos + i + 1
        pos += len(chunk)


def _count_lines(f, length):
    count = 0
    while length > 0:
        chunk = f.read(min(length, 1 << 23))
        if not chunk:
            break
        count += chunk.count(b"\n")
        length -= len(chunk)
    return count


def _first_edge(path, header, int_nodes):
    """The parser's state once it has read the file's first edge
    (separator, columns, first line) and that edge's line number; None
    without an edge, or with a fault before it (the reading names it)."""
    with _Source(path, None) as source:
        parser = _parser(source, header, int_nodes)
        try:
            lineno = 0
            for block in _text_blocks(source):
                for raw in block.lines():
                    lineno += 1
                    if parser.fields(lineno, raw) is not None:
                        return (parser.separator, parser.columns, parser.first_line), lineno
        except InputError:
            return None
    return None


def read_range(path, start, end, before, state, header=None, int_nodes=False,
               weight_key="weight"):
    """The rows of bytes [start, end) of the file at ``path`` (to its end
    when end is None), whose first line is line before + 1; `state` is the
    parser's state after the file's first edge, for every range but the
    first."""
    try:
        with open(path, "rb") as f:
            f.seek(start)
            data = f.read() if end is None else f.read(end - start)
        source = types.SimpleNamespace(name=path, lines=io.BytesIO(data))
        parser = _parser(source, header, int_nodes)
        if state is not None and start > 0:
            parser.started = True
            parser.separator, parser.columns, parser.first_line = state
        return _read(source, parser, before, int_nodes, weight_key)
    except OSError as exc:
        raise ValueError("cannot read %s: %s" % (path, exc.strerror or exc)) from None
    except InputError as exc:
        raise ValueError(str(exc)) from None


def _read(source, parser, lineno, int_nodes, weight_key):
    """The rows of `source` from line lineno + 1 on, read by `parser`."""
    sources, targets, weights = [], [], []
    try:
        for block in _text_blocks(source):
            edges = None
            if parser.columns is not None:
                edges = _block_edges(block.data, parser.columns, parser.separator, int_nodes)
            if edges is None:
                edges = []
                for offset, raw in enumerate(block.lines()):
                    number = lineno + 1 + offset
                    fields = parser.fields(number, raw)
                    if fields is not None:
                        edges.append(_edge(source, number, fields, int_nodes, weight_key))
            lineno += block.count
            for edge in edges:
                sources.append(edge[0])
                targets.append(edge[1])
                weights.append(edge[2] if len(edge) == 3 else 1.0)
    except (OSError, EOFError, zlib.error) as exc:
        raise InputError("cannot read %s: %s" % (source.name, exc)) from None
    kind = "int64" if int_nodes else object
    return pd.DataFrame({"source": pd.array(sources, dtype=kind) if int_nodes else
                         pd.Series(sources, dtype=object),
                         "target": pd.array(targets, dtype=kind) if int_nodes else
                         pd.Series(targets, dtype=object),
                         "weight": pd.Series(weights, dtype="float64")})
