"""An edge list file, or one byte range of it, read by the ranker's own
reader (the native one where it applies, the Python one for the rest) into
rows in line order, every repeated line kept: what a reader that builds
the graph elsewhere (varkel.dask's workers) takes, so that a file means
the same rows to it as to ``varkel rank``.

A file is cut into ranges at line ends; ``edge_list_start`` reads it up to
its first edge (where the header, the separator and the columns are
decided), and every later range is read from that point with its lines
numbered from where it starts, so that an error names the line of the
file.  ``check_edge_rows`` then makes the checks that need the whole file.
"""

import argparse
import types
import zlib
from dataclasses import dataclass

from varkel.cli.messages import InputError
from varkel.cli.output import _Progress
from varkel.cli.reading import _DataKey, _edge_parser, _options, _read_edge_list, _Reading
from varkel.cli.sources import _Source, _text_blocks

# The options of an edge list and their defaults, in the command line's names.
DEFAULTS = {"header": None, "int_nodes": False, "undirected": False, "weight_key": None,
            "sep": None, "source_col": None, "target_col": None, "weight_col": None,
            "encoding": "utf-8", "comments": "#"}


def edge_list_args(**options):
    """The edge list options as the readers take them (the command line's
    Namespace): ``options`` in DEFAULTS' names, the rest their defaults."""
    unknown = sorted(set(options) - set(DEFAULTS))
    if unknown:
        raise TypeError("unknown edge list option %r" % unknown[0])
    return argparse.Namespace(**{**DEFAULTS, **options})


@dataclass(slots=True)
class EdgeRows:
    """The rows of a file or range in line order: ``sources``, ``targets``
    and ``weights`` (1.0 where a line has none), each line once (both ways
    with --undirected, a self-loop once); ``lines``, the edge lines read;
    ``resume_point``, the parser's state after the first edge (None
    without one); ``data_key`` and ``header``, for check_edge_rows."""

    sources: list
    targets: list
    weights: list
    lines: int
    resume_point: object
    data_key: object
    header: object


class _Collector:
    """Takes the blocks that _read_edge_list reads, in order, in place of
    the graph they would go to."""

    graph = None
    repeats = None

    def __init__(self):
        self.names = []  # the native reader's names by number
        self.sources, self.targets, self.weights = [], [], []

    def add(self, edges, linenos=None):
        for edge in edges:
            self.sources.append(edge[0])
            self.targets.append(edge[1])
            self.weights.append(edge[2] if len(edge) > 2 else 1.0)

    def add_rows(self, rows, first_line):
        names = self.names
        names.extend(rows.names)
        name = names.__getitem__
        sources = memoryview(rows.sources).cast("q")
        count = len(sources)
        self.sources.extend(map(name, sources))
        self.targets.extend(map(name, memoryview(rows.targets).cast("q")))
        if rows.weights is None:
            self.weights.extend([1.0] * count)
        else:
            self.weights.extend(memoryview(rows.weights).cast("d").tolist())
        return count


class _Range:
    """Bytes [start, start + length) of an open file (to its end when
    length is None)."""

    def __init__(self, raw, start, length):
        raw.seek(start)
        self._raw = raw
        self._left = length

    def read(self, size=-1):
        if self._left is None:
            return self._raw.read(size)
        if size < 0 or size > self._left:
            size = self._left
        data = self._raw.read(size)
        self._left -= len(data)
        return data


def read_edge_rows(path, args, start=0, end=None, resume=None, lineno=0):
    """The rows of the edge list file at ``path`` (``args`` as
    edge_list_args makes them, --duplicates left to the caller), or of its
    bytes [start, end) (to its end when end is None) from a parser's
    ``resume`` point, the range's first line being line ``lineno`` + 1.  A
    range is of a plain UTF-8 file (not gzip) and starts at a line start.
    A fault raises InputError with the ranker's one line."""
    columns, separator, _ = _options(args)
    with _Source(path, None, args.encoding) as source:
        if start or end is not None:
            source.lines = _Range(source.lines, start, None if end is None else end - start)
        reading = _Reading(_Progress(None, source))
        reading.undirected = args.undirected
        collector = _Collector()
        _read_edge_list(source, args, collector, reading, columns, separator, hinting=False,
                        resume=resume, lineno=lineno, check=False)
    return EdgeRows(collector.sources, collector.targets, collector.weights, reading.lines,
                    reading.resume_point, reading.data_key,
                    None if reading.resume_point is None else reading.resume_point[2])


def edge_list_start(path, args):
    """The parser's resume point once it has read the first edge of the
    file at ``path``, and that edge's line: (point, line); None without an
    edge, or with a fault before it (reading the file names it)."""
    columns, separator, _ = _options(args)
    with _Source(path, None, args.encoding) as source:
        parser = _edge_parser(source, args, columns, separator)
        lineno = 0
        try:
            for block in _text_blocks(source):
                for raw in block.lines():
                    lineno += 1
                    if parser.fields(lineno, raw) is not None:
                        return parser.resume_point(), lineno
        except (InputError, OSError, EOFError, zlib.error):
            return None
    return None


def check_edge_rows(path, args, parts):
    """The checks over the whole file at ``path`` that its parts (the
    EdgeRows of its ranges, in order) cannot make alone: a --weight-key
    that names no entry of its edge data."""
    if args.weight_key is None:
        return
    key = _DataKey(args.weight_key, True)
    for part in parts:
        key.columns += part.data_key.columns
        if key.seen is not None:
            if part.data_key.seen is None:
                key.seen = None
            else:
                for name, line in part.data_key.seen.items():
                    key.seen.setdefault(name, line)
    header = parts[0].header if parts else None
    key.check(types.SimpleNamespace(name=path), sum(part.lines for part in parts),
              None if header is None else list(header))
