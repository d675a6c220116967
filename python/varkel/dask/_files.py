"""Edge list files read by the workers: one partition per file, or per
range of lines of a large one, by the command-line ranker's own reader
(varkel.cli.edge_rows: the native reader where it applies, the Python one
for the rest), so that a file means the same rows here as it does to
``varkel rank``: the same rules, options and errors.

A large plain UTF-8 file is cut at line ends into ranges of about
``block_bytes``; the first range is read as the ranker reads a file (the
header, the separator and the columns are decided there), and every later
one from the parser's state after the first edge, its lines numbered from
where the range starts, so that an error names the line of the file.
Each read also returns what the checks over the whole file need
(``check``)."""

import codecs
import os

import pandas as pd

from varkel.cli.edge_rows import (
    check_edge_rows,
    edge_list_args,
    edge_list_start,
    read_edge_rows,
)
from varkel.cli.messages import InputError
from varkel.cli.sources import _gzip_magic

BLOCK_BYTES = 64 << 20


def read(path, options, start=0, end=None, resume=None, lineno=0):
    """The rows of the edge list file at ``path`` (or of its bytes [start,
    end) from the ``resume`` point, the first being line lineno + 1) as a
    DataFrame with the columns source, target and weight, and the reading's
    summary for ``check``.  A fault raises ValueError with the CLI's one
    line."""
    args = edge_list_args(**options)
    try:
        rows = read_edge_rows(path, args, start, end, resume, lineno)
    except InputError as exc:
        raise ValueError(str(exc)) from None
    sources, targets, weights = rows.sources, rows.targets, rows.weights
    rows.sources = rows.targets = rows.weights = []
    if args.int_nodes:
        try:
            names = [pd.array(sources, dtype="int64"), pd.array(targets, dtype="int64")]
        except (OverflowError, TypeError, ValueError):
            raise ValueError("%s: with --int-nodes the cluster ranks names of 64-bit "
                             "integers only (-2**63 to 2**63 - 1)" % path) from None
    else:
        names = [pd.Series(sources, dtype=object), pd.Series(targets, dtype=object)]
    frame = pd.DataFrame({"source": names[0], "target": names[1],
                          "weight": pd.Series(weights, dtype="float64")})
    return frame, rows


def frame_of(read_result):
    return read_result[0]


def summary_of(read_result):
    return read_result[1]


def check(path, options, *summaries):
    """The checks over the whole file at ``path`` from the summaries of the
    reads of its ranges, in order; a fault raises ValueError with the CLI's
    one line."""
    try:
        check_edge_rows(path, edge_list_args(**options), list(summaries))
    except InputError as exc:
        raise ValueError(str(exc)) from None


def layout(path, options, block_bytes=BLOCK_BYTES):
    """How to read the file at ``path``: a list of (start, end, lines
    before start) byte ranges cut at line ends, and the parser's resume
    point after the file's first edge (None for a file read whole: gzip,
    another encoding than UTF-8, small, or with no edge in its first
    range)."""
    whole = [(0, None, 0)], None
    args = edge_list_args(**options)
    try:
        if codecs.lookup(args.encoding).name != "utf-8":
            return whole
    except LookupError:
        return whole  # the reading says what is wrong
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            if path.endswith(".gz") or _gzip_magic(f) or size <= block_bytes:
                return whole
    except OSError:
        return whole
    cuts = []
    start = 0
    with open(path, "rb") as f:
        while start + block_bytes < size:
            cut = _line_end(f, start + block_bytes)
            if cut is None or cut >= size:
                break
            cuts.append((start, cut))
            start = cut
        cuts.append((start, None))
        ranges = []
        before = 0
        f.seek(0)
        for lo, hi in cuts:
            ranges.append((lo, hi, before))
            if hi is not None:
                before += _count_lines(f, hi - lo)
    found = edge_list_start(path, args)
    if found is None:
        return whole
    point, line = found
    # The ranges up to the one that holds the first edge are read as one:
    # the header and the separator are decided there.
    while len(ranges) > 1 and ranges[1][2] < line:
        ranges[0:2] = [(ranges[0][0], ranges[1][1], 0)]
    if len(ranges) == 1:
        return whole
    return ranges, point


def _line_end(f, at):
    """The offset just past the first LF at or after `at`."""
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
    """The lines of the next `length` bytes, which end at an LF: their line
    ends as the reader counts them (LF, CRLF or a lone CR)."""
    count = 0
    last = b""
    while length > 0:
        chunk = f.read(min(length, 1 << 23))
        if not chunk:
            break
        count += chunk.count(b"\n") + chunk.count(b"\r") - chunk.count(b"\r\n")
        if last == b"\r" and chunk[:1] == b"\n":
            count -= 1  # a CRLF across two chunks
        last = chunk[-1:]
        length -= len(chunk)
    return count
