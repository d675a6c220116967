"""The readers of the ranker's input files: the sources (a file, standard
input, gzip), the blocks of lines they are read in, the edge list (a fast
sweep for plain blocks, the line parser for the rest), the graph formats
read through NetworkX, and the files of node weights."""

import ast
import gzip
import itertools
import math
import os
import re
import time
import zlib
from dataclasses import dataclass, field

from varkel.cli.lines import _COMMENT, _LineParser, _is_number, _split_fields
from varkel.cli.messages import InputError, _quote
from varkel.cli.output import _Progress

try:
    from varkel._edgelist import parse_block as _parse_block
    from varkel._edgelist import name_table as _name_table
    from varkel._edgelist import parse_indexed as _parse_indexed
except ImportError:  # a build without the native reader: the Python sweep reads alone
    _parse_block = _parse_indexed = _name_table = None

# Edge lists are read in blocks of about this many bytes; the edges of each
# block go to DiGraph.add_edges_from at once, so parsed tuples never pile up
# for the whole file.
BLOCK_BYTES = 1 << 20

# No input line may be longer than this (bytes): a file without line ends
# (a gzip bomb, /dev/zero) would otherwise be read whole into memory.
MAX_LINE_BYTES = 1 << 20

# Lines end at LF, CRLF or a lone CR (old Mac files).
_LINE_END = re.compile(rb"\r\n?|\n")


class _Source:
    """An input file opened for reading lines of bytes.

    ``-`` is standard input.  A name ending in ``.gz`` is read through gzip,
    and so is any input that starts with the gzip magic number (bytes that
    no UTF-8 text starts with).  ``position`` tells how many bytes of the file (compressed bytes
    for gzip) have been consumed, for the progress line.
    """

    def __init__(self, path, stdin):
        self._close = []
        if path == "-":
            self.name = "<stdin>"
            if stdin is None:
                raise InputError("no standard input to read")
            raw = getattr(stdin, "buffer", stdin)
            self.size = None
            gz = _gzip_magic(raw)
        else:
            self.name = path
            try:
                raw = open(path, "rb")
            except OSError as exc:
                raise InputError("cannot open %s: %s" % (path, exc.strerror or exc)) from None
            self._close.append(raw)
            try:
                self.size = os.fstat(raw.fileno()).st_size or None
            except OSError:
                self.size = None
            gz = path.endswith(".gz") or _gzip_magic(raw)
        self._raw = raw
        if gz:
            self.lines = gzip.GzipFile(fileobj=raw, mode="rb")
            self._close.insert(0, self.lines)
        else:
            self.lines = raw

    def position(self):
        try:
            return self._raw.tell()
        except (OSError, ValueError):
            return None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        for stream in self._close:
            try:
                stream.close()
            except (OSError, EOFError, zlib.error):
                pass


def _gzip_magic(raw):
    try:
        return hasattr(raw, "peek") and raw.peek(2)[:2] == b"\x1f\x8b"
    except OSError:
        # Unreadable (a directory): the first read reports it.
        return False


class _Block:
    """A block of whole lines of an input file: ``data``, its ``count``
    lines joined by b"\n" (every line end made one), and ``lines``, the
    list of them, split only when asked for."""

    __slots__ = ("data", "count")

    def __init__(self, data, count):
        self.data = data
        self.count = count

    def lines(self):
        return self.data.split(b"\n")


def _text_blocks(source):
    """The lines of ``source`` in _Blocks of about BLOCK_BYTES.

    A line longer than MAX_LINE_BYTES ends the reading with an error that
    names it, before more of it is held in memory.
    """
    stream = source.lines
    read = getattr(stream, "read1", None) or stream.read
    carry = b""
    lineno = 0
    while True:
        chunk = read(BLOCK_BYTES)
        if not chunk:
            break
        data = carry + chunk
        # A CR at the end may be the first half of a CRLF: keep it for the
        # next chunk, so that CRLF stays one line end.
        hold = b""
        if data.endswith(b"\r"):
            data, hold = data[:-1], b"\r"
        if b"\r" in data:
            data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
        cut = data.rfind(b"\n")
        carry = data[cut + 1:]
        if cut >= 0:
            data = data[:cut]
            count = data.count(b"\n") + 1
            # Only the first line can be longer than a chunk.
            first = data.find(b"\n")
            if (first if first >= 0 else len(data)) > MAX_LINE_BYTES:
                _too_long(source, lineno + 1)
            if BLOCK_BYTES > MAX_LINE_BYTES:
                lengths = map(len, data.split(b"\n"))
                longest = next((i for i, n in enumerate(lengths) if n > MAX_LINE_BYTES), None)
                if longest is not None:
                    _too_long(source, lineno + longest + 1)
        if len(carry) > MAX_LINE_BYTES:
            _too_long(source, lineno + (count if cut >= 0 else 0) + 1)
        carry += hold
        if cut >= 0:
            lineno += count
            yield _Block(data, count)
    if carry:
        data = carry.replace(b"\r", b"\n")
        if data.endswith(b"\n"):
            data = data[:-1]
        yield _Block(data, data.count(b"\n") + 1)


def _line_blocks(source):
    """The lines of ``source`` in blocks of about BLOCK_BYTES, each a list of
    lines as bytes without their line ends."""
    for block in _text_blocks(source):
        yield block.lines()


def _too_long(source, lineno):
    raise InputError("%s:%d: line longer than %d bytes" % (source.name, lineno, MAX_LINE_BYTES))


def _node_names(source, lineno, names, int_nodes):
    """The node names ``names`` (fields of line ``lineno``) as the graph takes
    them, integers with --int-nodes, or the error that names the first
    unusable one."""
    try:
        if not all(names):
            raise ValueError
        if int_nodes:
            return [int(name) for name in names]
    except ValueError:
        raise _node_error(source, lineno, names, int_nodes) from None
    return names


def _node_error(source, lineno, names, int_nodes):
    """The error for the first unusable node name among ``names``."""
    for text in names:
        if not text:
            return InputError("%s:%d: empty node name" % (source.name, lineno))
        if int_nodes:
            try:
                int(text)
            except ValueError:
                return InputError("%s:%d: expected an integer node name (--int-nodes), "
                                  "found %s" % (source.name, lineno, _quote(text)))
    return InputError("%s:%d: unusable node name" % (source.name, lineno))


_DECIMAL_COMMA = re.compile(r"[-+]?\d*,\d+\Z")


def _weight_error(source, lineno, text):
    if _is_number(text):
        return InputError("%s:%d: weight %s is not a finite number"
                          % (source.name, lineno, _quote(text)))
    hint = "expected a number"
    if _DECIMAL_COMMA.match(text):
        hint += " with a decimal point"
    return InputError("%s:%d: unreadable weight %s: %s"
                      % (source.name, lineno, _quote(text), hint))


def _describe_edges(columns):
    if columns == 2:
        return "2 fields (source, target)"
    if columns == 3:
        return "3 fields (source, target, weight)"
    return "2 fields (source, target) or 3 (source, target, weight)"


def _describe_weights(columns):
    return "2 fields (node, weight)"


def _weight(source, lineno, text, data_key=None):
    """The weight that the field ``text`` of line ``lineno`` holds, a finite
    float, or the error that names the fault.

    The field is a number.  With ``data_key`` (an edge list's third field)
    it may also be an edge data column, a Python dict literal such as
    nx.write_edgelist writes ({'weight': 4}): its ``data_key`` entry is the
    weight, 1.0 when it has none (as NetworkX reads it).  The literal is read
    with ast.literal_eval, which evaluates no code.
    """
    if data_key is None or not text.startswith("{"):
        weight = _finite(text)
        if weight is None:
            raise _weight_error(source, lineno, text)
        return weight
    try:
        data = ast.literal_eval(text)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        data = None
    if not isinstance(data, dict):
        raise InputError("%s:%d: unreadable edge data %s: expected a Python dict literal "
                         "such as {'weight': 2.5}" % (source.name, lineno, _quote(text)))
    value = data.get(data_key, 1.0)
    # A string entry is text, not a number, even when float() would read it.
    weight = None if isinstance(value, (str, bytes)) else _finite(value)
    if weight is None:
        raise InputError("%s:%d: edge data %s: its %r entry %s is not a finite number"
                         % (source.name, lineno, _quote(text), data_key, _quote(repr(value))))
    return weight


def _finite(value):
    """float(value) when that is a finite number, else None."""
    try:
        weight = float(value)
    except (TypeError, ValueError, OverflowError):
        return None
    return weight if math.isfinite(weight) else None


def _edge(source, lineno, fields, int_nodes, weight_key="weight"):
    """The edge tuple of one line's fields, or the error that names the
    fault.  The two names are checked here rather than through
    _node_names(), which would cost every line a slice and a list."""
    source_name, target_name = fields[0], fields[1]
    try:
        if not source_name or not target_name:
            raise ValueError
        if int_nodes:
            source_name, target_name = int(source_name), int(target_name)
    except ValueError:
        raise _node_error(source, lineno, fields[:2], int_nodes) from None
    if len(fields) == 2:
        return (source_name, target_name)
    return (source_name, target_name, _weight(source, lineno, fields[2], weight_key))


# Any white space that str.split() splits at, but a tab or a line end.
_OTHER_BLANKS = re.compile(r"[^\S\t\n]")
_OTHER_ASCII_BLANKS = " \x0b\x0c\x1c\x1d\x1e\x1f"


def _tabs_only(text):
    """Tells whether ``text`` holds no white space but tabs and line ends:
    then splitting at tabs (blanks around fields dropped) is str.split()."""
    if text.isascii():
        return not any(blank in text for blank in _OTHER_ASCII_BLANKS)
    return not _OTHER_BLANKS.search(text)


def _block_edges(data, columns, separator, int_nodes):
    """The edges of a block of lines (joined by b"\n") in one sweep, or None
    when the block needs a look line by line: a comment, a quote, edge
    data, a fault or anything unusual.

    Only used once the separator and the number of columns are known; the
    line-by-line path gives the same edges and names the faulty line.  The
    native sweep reads the common form (ASCII names, plain decimal weights)
    and leaves any other block to _sweep_edges, which gives the same edges.
    """
    if _parse_block is not None:
        edges = _parse_block(data, columns, separator, int_nodes)
        if edges is not None:
            return edges
    return _sweep_edges(data, columns, separator, int_nodes)


def _sweep_edges(data, columns, separator, int_nodes):
    """_block_edges's sweep in Python, over the block's lines joined by
    b"\n"."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if "#" in text and _COMMENT.search(text):
        return None
    if "{" in text:
        return None
    # The block's lines come without their ends: join and split them at
    # "\n" only (str's splitlines would also break at other separators).
    if separator is None or (separator == "\t" and _tabs_only(text)):
        rows = [row for row in map(str.split, text.split("\n")) if row]
    else:
        if separator == "," and '"' in text:
            return None
        rows = [_split_fields(line, separator) for line in text.split("\n") if line.strip()]
        if any(not row[0] or not row[1] for row in rows if len(row) >= 2):
            return None
    if rows and set(map(len, rows)) != {columns}:
        return None
    sources = [row[0] for row in rows]
    targets = [row[1] for row in rows]
    try:
        if int_nodes:
            sources = list(map(int, sources))
            targets = list(map(int, targets))
        if columns == 2:
            return list(zip(sources, targets))
        weights = list(map(float, [row[2] for row in rows]))
    except ValueError:
        return None
    if not all(map(math.isfinite, weights)):
        return None
    return list(zip(sources, targets, weights))


# The graph formats read through NetworkX: its name in messages and the
# reader's name in NetworkX.
GRAPH_FORMATS = {
    "graphml": ("GraphML", "read_graphml"),
    "gml": ("GML", "read_gml"),
    "pajek": ("Pajek", "read_pajek"),
}
INPUT_FORMATS = ("auto", "edgelist") + tuple(GRAPH_FORMATS)
# --input-format auto: the format by the file's suffix (also under .gz).
SUFFIXES = {".graphml": "graphml", ".gml": "gml", ".net": "pajek", ".pajek": "pajek"}


def _input_format(path, chosen):
    if chosen != "auto":
        return chosen
    name = path.lower()
    if name.endswith(".gz"):
        name = name[:-3]
    return SUFFIXES.get(os.path.splitext(name)[1], "edgelist")


@dataclass(slots=True)
class _Reading:
    """What reading the edge list gave: ``lines``, the edge lines (or the
    rows of a graph file) read; ``rows``, the directed edges added, both
    ways of each line with --undirected; ``loops``, the distinct self-loops
    of an undirected reading; ``low_weight`` and ``high_weight``, the range
    of the weights read (None without weights); ``build``, the seconds spent
    adding the edges to the graph (the rest of the time is reading and
    parsing); ``progress``, to close its line; ``notes`` and ``warnings``
    about the first line."""

    progress: _Progress
    undirected: bool = False
    lines: int = 0
    rows: int = 0
    loops: int = 0
    low_weight: float | None = None
    high_weight: float | None = None
    build: float = 0.0
    notes: list = field(default_factory=list)
    warnings: list = field(default_factory=list)

    def repeated(self, graph):
        """The lines that repeat an earlier edge: the same source and
        target, or with --undirected the same two ends either way round."""
        edges = graph.number_of_edges()
        if self.undirected:
            edges = (edges + self.loops) // 2
        return self.lines - edges


def _both_ways(edges, loops):
    """Each edge and its reverse, in that order; a self-loop once (and put
    in the set ``loops``)."""
    both = []
    for edge in edges:
        both.append(edge)
        if edge[0] != edge[1]:
            both.append((edge[1], edge[0]) + edge[2:])
        else:
            loops.add(edge[0])
    return both


class _Adder:
    """Adds blocks of edges to the graph, timing it and keeping the range
    of the weights in the _Reading."""

    def __init__(self, graph, reading):
        self.graph = graph
        self.reading = reading
        self.known = None  # what the graph knows of the native reader's names

    def _weights(self, low, high):
        reading = self.reading
        if reading.low_weight is not None:
            low, high = min(low, reading.low_weight), max(high, reading.high_weight)
        reading.low_weight, reading.high_weight = low, high

    def add(self, edges):
        if edges and len(edges[0]) == 3:
            weights = [edge[2] for edge in edges]
            self._weights(min(weights), max(weights))
        started = time.perf_counter()
        self.graph.add_edges_from(edges)
        self.reading.build += time.perf_counter() - started

    def add_indexed(self, block):
        """Adds a block as _edgelist.parse_indexed reads it with the file's
        name table (only the names new to the table listed); returns the
        number of rows."""
        names, sources, targets, weights, _, low, high, _ = block
        if low is not None:
            self._weights(low, high)
        sources = memoryview(sources).cast("q")
        targets = memoryview(targets).cast("q")
        if weights is not None:
            weights = memoryview(weights).cast("d")
        started = time.perf_counter()
        self.known = self.graph._add_indexed_edges(names, sources, targets, weights, self.known)
        self.reading.build += time.perf_counter() - started
        return len(sources)


def _read_graph(path, graph, args, stdin, stderr):
    """Adds the edges of the file at ``path`` to ``graph`` and returns a
    _Reading.

    An edge list is read in blocks of about BLOCK_BYTES; each block's edges
    go to the graph at once.
    """
    fmt = _input_format(path, args.input_format)
    with _Source(path, stdin) as source:
        reading = _Reading(_Progress(stderr, source))
        adder = _Adder(graph, reading)
        if fmt == "edgelist":
            _read_edge_list(source, args, adder, reading)
        else:
            _read_graph_file(source, fmt, args, adder, reading)
    return reading


def _read_edge_list(source, args, adder, reading):
    int_nodes = args.int_nodes
    weight_key = args.weight_key
    undirected = reading.undirected = args.undirected
    loops = set()
    parser = _LineParser(source, (2, 3), _describe_edges, args.header, 2, int_nodes,
                         edge_list=True)
    # The native reader hands whole blocks to the graph as indexed rows,
    # numbering the names by one table for the whole file.
    indexed = _parse_indexed if _parse_block is not None else None
    table = _name_table(int_nodes) if indexed is not None else None
    lineno = 0
    blocks = _text_blocks(source)
    rest = None  # the lines of a block after the one that fixed the columns
    try:
        while True:
            block, rest = (rest, None) if rest is not None else (next(blocks, None), None)
            if block is None:
                break
            count = block.count
            edges = None
            if indexed is not None and parser.columns is not None:
                rows = indexed(block.data, parser.columns, parser.separator, int_nodes,
                               undirected, table)
                if rows is not None:
                    lineno += block.count
                    reading.lines += rows[4]
                    loops.update(rows[7])
                    reading.rows += adder.add_indexed(rows)
                    reading.progress.update(lineno)
                    continue
                # What the native reader refuses, parse_block refuses too.
                edges = _sweep_edges(block.data, parser.columns, parser.separator, int_nodes)
            elif parser.columns is not None:
                edges = _block_edges(block.data, parser.columns, parser.separator, int_nodes)
            if edges is None:
                edges = []
                lines = block.lines()
                learning = indexed is not None and parser.columns is None
                for offset, raw in enumerate(lines):
                    number = lineno + 1 + offset
                    fields = parser.fields(number, raw)
                    if fields is not None:
                        edges.append(_edge(source, number, fields, int_nodes, weight_key))
                        # Once the columns are known, the native reader
                        # takes the rest of the block.
                        if learning and offset + 1 < len(lines):
                            count = offset + 1
                            rest = _Block(b"\n".join(lines[count:]), len(lines) - count)
                            break
            lineno += count
            reading.lines += len(edges)
            if undirected:
                edges = _both_ways(edges, loops)
            adder.add(edges)
            reading.rows += len(edges)
            reading.progress.update(lineno)
    except (OSError, EOFError, zlib.error) as exc:
        raise InputError("cannot read %s: %s" % (source.name, exc)) from None
    except MemoryError:
        raise InputError("out of memory reading %s (line %s)"
                         % (source.name, format(lineno, ","))) from None
    reading.loops = len(loops)
    reading.notes, reading.warnings = parser.notes(adder.graph, 2 if undirected else 1)


def _read_graph_file(source, fmt, args, adder, reading):
    """Reads a GraphML, GML or Pajek file through NetworkX's reader and adds
    its nodes (in the file's order, nodes without edges included) and its
    edges as varkel._networkx.edge_rows gives them: an undirected graph's
    edges both ways, parallel edges added up."""
    title, reader = GRAPH_FORMATS[fmt]
    try:
        import networkx
    except ImportError:
        raise InputError("cannot read %s: reading %s needs NetworkX, which is not installed; "
                         "install it (pip install networkx), or convert the graph to an edge "
                         "list (source target weight per line)" % (source.name, title)) from None
    try:
        G = getattr(networkx, reader)(source.lines)
    except MemoryError:
        raise InputError("out of memory reading %s" % source.name) from None
    except (OSError, EOFError, zlib.error) as exc:
        raise InputError("cannot read %s: %s" % (source.name, exc)) from None
    except Exception as exc:  # the reader's own faults: any type NetworkX raises
        detail = str(exc) if isinstance(exc, networkx.NetworkXError) else \
            "%s: %s" % (type(exc).__name__, exc)
        raise InputError("cannot read %s as %s: %s" % (source.name, title, detail)) from None
    if args.undirected and G.is_directed():
        raise InputError("%s: --undirected, but the file holds a directed graph; leave "
                         "--undirected out to rank its edges as they are" % source.name)
    try:
        rows = _graph_rows(G, source, args, adder.graph)
        adder.add(rows)
    except MemoryError:
        raise InputError("out of memory reading %s" % source.name) from None
    reading.lines = reading.rows = len(rows)


def _graph_rows(G, source, args, graph):
    """Adds the nodes of the NetworkX graph G to ``graph`` in G's order and
    returns G's edges as rows (source, target, weight)."""
    from varkel._networkx import edge_rows

    names = {}
    for node in G:
        name = node
        if args.int_nodes:
            try:
                name = int(node)
            except (TypeError, ValueError):
                raise InputError("%s: expected an integer node name (--int-nodes), found %s"
                                 % (source.name, _quote(str(node)))) from None
        names[node] = name
        graph.add_node(name)
    try:
        rows = [(names[u], names[v], w) for u, v, w in edge_rows(G, args.weight_key)]
    except ValueError as exc:
        raise InputError("%s: %s" % (source.name, exc)) from None
    for u, v, w in rows:
        if not math.isfinite(w):
            raise InputError("%s: edge %s -> %s: weight %r is not a finite number"
                             % (source.name, _quote(str(u)), _quote(str(v)), w))
    return rows


@dataclass(frozen=True, slots=True)
class _NodeWeights:
    """A file of node weights as read: the ``option`` that named it, its
    ``name`` in messages, the ``weights`` by node and the ``notes`` about
    its first line."""

    option: str
    name: str
    weights: dict
    notes: list


def _read_weights(path, option, args, stdin):
    """Reads a two-column file of node weights into a _NodeWeights."""
    int_nodes = args.int_nodes
    weights = {}
    first_seen = {}
    with _Source(path, stdin) as source:
        parser = _LineParser(source, (2,), _describe_weights, args.header, 1, int_nodes)
        try:
            numbered = enumerate(itertools.chain.from_iterable(_line_blocks(source)), 1)
            for lineno, raw in numbered:
                fields = parser.fields(lineno, raw)
                if fields is None:
                    continue
                node, = _node_names(source, lineno, fields[:1], int_nodes)
                weight = _weight(source, lineno, fields[1])
                if node in weights:
                    raise InputError("%s:%d: node %s is listed twice (first on line %d)"
                                     % (source.name, lineno, _quote(str(node)), first_seen[node]))
                weights[node] = weight
                first_seen[node] = lineno
        except (OSError, EOFError, zlib.error) as exc:
            raise InputError("cannot read %s: %s" % (source.name, exc)) from None
        except MemoryError:
            raise InputError("out of memory reading %s" % source.name) from None
    notes, _ = parser.notes()
    return _NodeWeights(option, source.name, weights, notes)
