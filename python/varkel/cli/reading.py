"""The readers of the ranker's input files: the sources (a file, standard
input, gzip, another encoding), the blocks of lines they are read in, the
edge list (the native reader for blocks in the common form, the Python
sweep and the line parser for the rest, under the same rules), and the
graph formats read through NetworkX."""

import ast
import math
import os
import re
import time
import warnings
import zlib
from dataclasses import dataclass, field

from varkel.cli.lines import (
    _COMMENT,
    _Columns,
    _LineParser,
    _c_float,
    _c_int,
    _column_choice,
    _is_number,
    _split_fields,
)
from varkel.cli.hints import _order_counts
from varkel.cli.messages import InputError, _quote
from varkel.cli.output import _Progress
from varkel.cli.sources import _Block, _Source, _text_blocks

try:
    from varkel._edgelist import NameTable as _NameTable
    from varkel._edgelist import read_rows as _read_rows
except ImportError:  # a build without the native reader: the Python sweep reads alone
    _NameTable = _read_rows = None

DUPLICATES = ("last", "sum", "error")

def _node_names(source, lineno, names, int_nodes):
    """The node names ``names`` (fields of line ``lineno``) as the graph takes
    them, integers with --int-nodes, or the error that names the first
    unusable one."""
    try:
        if not all(names):
            raise ValueError
        if int_nodes:
            return [_c_int(name) for name in names]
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
                _c_int(text)
            except ValueError:
                return InputError("%s:%d: expected an integer node name (--int-nodes: an "
                                  "optional sign and the digits 0-9), found %s"
                                  % (source.name, lineno, _quote(text)))
    return InputError("%s:%d: unusable node name" % (source.name, lineno))


_DECIMAL_COMMA = re.compile(r"[-+]?\d*,\d+\Z")


def _weight_error(source, lineno, text):
    if _is_number(text):
        return InputError("%s:%d: weight %s is not a finite number"
                          % (source.name, lineno, _quote(text)))
    hint = "expected a number"
    if _DECIMAL_COMMA.match(text):
        hint += " with a decimal point"
    else:
        hint += " (sign, digits 0-9, '.', exponent)"
    return InputError("%s:%d: unreadable weight %s: %s"
                      % (source.name, lineno, _quote(text), hint))


def _describe_edges(columns):
    if columns == 2:
        return "2 fields (source, target)"
    if columns == 3:
        return "3 fields (source, target, weight)"
    return "2 fields (source, target) or 3 (source, target, weight)"


def _weight(source, lineno, text, data_key=None):
    """The weight that the field ``text`` of line ``lineno`` holds, a finite
    float, or the error that names the fault.

    The field is a number.  With ``data_key`` (an edge list's third field)
    it may also be an edge data column, a Python dict literal such as
    nx.write_edgelist writes ({'weight': 4}): its ``data_key`` entry is the
    weight, 1.0 when it has none (as NetworkX reads it), and an error that
    lists the keys there are when no line has the key.  The literal is read
    with ast.literal_eval, which evaluates no code.
    """
    if data_key is None or not text.startswith("{"):
        weight = _finite(text)
        if weight is None:
            raise _weight_error(source, lineno, text)
        return weight
    try:
        with warnings.catch_warnings():
            # The compiler's warnings about the text ("invalid decimal
            # literal") are no business of the user's: a fault is an error.
            warnings.simplefilter("ignore", SyntaxWarning)
            data = ast.literal_eval(text)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        data = None
    if not isinstance(data, dict):
        raise InputError("%s:%d: unreadable edge data %s: expected a Python dict literal "
                         "such as {'weight': 2.5}" % (source.name, lineno, _quote(text)))
    if data_key.seen is not None:
        data_key.see(data, lineno)
    value = data.get(data_key.key, 1.0)
    # A string entry is text, not a number, even when float() would read it.
    weight = None if isinstance(value, (str, bytes)) else _finite(value, False)
    if weight is None:
        raise InputError("%s:%d: edge data %s: its %r entry %s is not a finite number"
                         % (source.name, lineno, _quote(text), data_key.key,
                            _quote(repr(value))))
    return weight


class _DataKey:
    """The --weight-key of an edge list's dict column, and the keys its
    lines hold (None once the key was found)."""

    def __init__(self, key, explicit):
        self.key = key
        self.explicit = explicit
        self.seen = {}
        self.columns = 0  # the dict columns read

    def see(self, data, lineno):
        self.columns += 1
        if self.key in data:
            self.seen = None
            return
        for key in data:
            self.seen.setdefault(key, lineno)

    def check(self, source, lines, header):
        """Refuses a --weight-key that no dict column holds, when there are
        other keys (a mistyped key would rank every edge with weight 1), and
        one given for an edge list of ``lines`` lines without dict columns
        (where it means nothing; the ``header``'s column of that name is
        --weight-col's)."""
        if self.explicit and lines and self.seen is not None and not self.columns:
            hint = "choose a weight column with --weight-col"
            if header and self.key in header:
                hint = "to read column %r as the weight, use --weight-col %s" % (self.key,
                                                                                   self.key)
            raise InputError("%s: --weight-key %r names an entry of an edge data column "
                             "({'weight': 2.5}), which this edge list has none of; %s"
                             % (source.name, self.key, hint))
        if self.seen and self.explicit:
            keys = ", ".join(repr(key) for key in list(self.seen)[:10])
            raise InputError("%s: --weight-key %r is in no line's edge data; the keys there "
                             "are %s" % (source.name, self.key, keys))


def _finite(value, text=True):
    """The finite float that ``value`` (a field's text, a number when not
    ``text``) holds, else None."""
    try:
        weight = _c_float(value) if text else float(value)
    except (TypeError, ValueError, OverflowError):
        return None
    return weight if math.isfinite(weight) else None


def _edge(source, lineno, fields, layout, int_nodes, data_key):
    """The edge tuple of one line's fields, or the error that names the
    fault."""
    source_name, target_name = fields[layout.source], fields[layout.target]
    try:
        if not source_name or not target_name:
            raise ValueError
        if int_nodes:
            source_name, target_name = _c_int(source_name), _c_int(target_name)
    except ValueError:
        raise _node_error(source, lineno, [fields[layout.source], fields[layout.target]],
                          int_nodes) from None
    if layout.weight is None:
        return (source_name, target_name)
    key = data_key if layout.weight == layout.columns - 1 else None
    return (source_name, target_name, _weight(source, lineno, fields[layout.weight], key))


def _sweep_edges(data, layout, int_nodes, comments="#"):
    """The edges of a block of lines (joined by b"\n") in one sweep, or None
    when the block needs a look line by line: a comment, a quote, edge
    data, an empty field, a fault or anything unusual.  The fallback of the
    native reader, for the blocks it leaves (non-ASCII text, numbers beyond
    int64 or the normal range); the line-by-line path gives the same edges
    and names the faulty line."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if comments and comments in text:
        if comments != "#" or _COMMENT.search(text):
            return None
    if "{" in text:
        return None
    separator = layout.separator
    lines = text.split("\n")
    if separator is None:
        rows = [row for row in map(_split_blanks_fast, lines) if row]
    else:
        if separator != "\t" and '"' in text:
            return None
        rows = [_split_fields(line, separator) for line in lines if line.strip(" \t")]
        if any("" in row for row in rows):
            return None
    if rows and set(map(len, rows)) != {layout.columns}:
        return None
    sources = [row[layout.source] for row in rows]
    targets = [row[layout.target] for row in rows]
    try:
        if int_nodes:
            sources = list(map(_c_int, sources))
            targets = list(map(_c_int, targets))
        if layout.weight is None:
            return list(zip(sources, targets))
        weights = list(map(_c_float, [row[layout.weight] for row in rows]))
    except ValueError:
        return None
    if not all(map(math.isfinite, weights)):
        return None
    return list(zip(sources, targets, weights))


# The word in a file's first comments (SNAP's "# Undirected graph: ...").
_UNDIRECTED = re.compile(r"\bundirected\b", re.I)
_BLANK_RUN = re.compile(r"[ \t]+")


def _split_blanks_fast(line):
    line = line.strip(" \t")
    return _BLANK_RUN.split(line) if line else None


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
    about the first line; ``summed``, the repeated lines added up with
    --duplicates sum; ``hints``, what the file says of its direction."""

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
    summed: bool = False
    undirected_comment: bool = False
    ascending: int = 0
    descending: int = 0
    data_key: object = None
    resume_point: object = None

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


class _Repeats:
    """--duplicates sum and error: the weight of each (source, target) read
    so far, and the line it was first read on; ``sum`` adds a repeated
    line's weight to it in line order, ``error`` refuses the first repeated
    line.  Rows are (source, target, weight, line)."""

    def __init__(self, source, mode, undirected):
        self.source = source
        self.mode = mode
        self.undirected = undirected
        self.weights = {}
        self.first = {}

    def rows(self, rows):
        """The rows with each repeated one's weight made the running sum
        (sum), or the error for the first repeated line (error)."""
        weights, first = self.weights, self.first
        out = []
        for u, v, w, lineno in rows:
            key = (u, v)
            if key in weights:
                if self.mode == "error":
                    pair = (u, v) if not self.undirected else tuple(sorted((u, v), key=repr))
                    raise InputError("%s:%s: edge %s -> %s repeats line %s (--duplicates error)"
                                     % (self.source.name, lineno, _quote(str(pair[0])),
                                        _quote(str(pair[1])), first[key]))
                w = weights[key] + w
            else:
                first[key] = lineno
            weights[key] = w
            out.append((u, v, w))
        return out


class _Adder:
    """Adds blocks of edges to the graph, timing it and keeping the range
    of the weights in the _Reading."""

    def __init__(self, graph, reading, repeats=None):
        self.graph = graph
        self.reading = reading
        self.repeats = repeats
        self.known = None  # what the graph knows of the native reader's names
        self.names = []    # the native reader's names by number, with repeats

    def _weights(self, low, high):
        reading = self.reading
        if reading.low_weight is not None:
            low, high = min(low, reading.low_weight), max(high, reading.high_weight)
        reading.low_weight, reading.high_weight = low, high

    def add(self, edges, linenos=None):
        """Adds the edge tuples ``edges``; with repeats, ``linenos`` gives
        each one's line."""
        if self.repeats is not None:
            rows = ((e[0], e[1], e[2] if len(e) > 2 else 1.0, n) for e, n in zip(edges, linenos))
            edges = self.repeats.rows(rows)
        if edges and len(edges[0]) == 3:
            weights = [edge[2] for edge in edges]
            self._weights(min(weights), max(weights))
        started = time.perf_counter()
        self.graph.add_edges_from(edges)
        self.reading.build += time.perf_counter() - started

    def add_rows(self, rows, first_line):
        """Adds a block as _edgelist.read_rows reads it (the names new to
        the file's table listed); returns the number of rows."""
        if rows.low is not None:
            self._weights(rows.low, rows.high)
        sources = memoryview(rows.sources).cast("q")
        targets = memoryview(rows.targets).cast("q")
        weights = rows.weights
        if weights is not None:
            weights = memoryview(weights).cast("d")
        if self.repeats is not None:
            return self._add_repeats(rows, sources, targets, weights, first_line)
        started = time.perf_counter()
        self.known = self.graph._add_indexed_edges(rows.names, sources, targets, weights,
                                                   self.known)
        self.reading.build += time.perf_counter() - started
        return len(sources)

    def _add_repeats(self, rows, sources, targets, weights, first_line):
        # Rows are lines in order (each line twice with --undirected, a loop
        # once); the line of a row is only needed for an error, so it is
        # counted from the block's first line.
        names = self.names
        names.extend(rows.names)
        ways = 2 if self.reading.undirected else 1
        edges = []
        lineno = first_line
        step = 0
        for k, (a, b) in enumerate(zip(sources.tolist(), targets.tolist())):
            edges.append((names[a], names[b], 1.0 if weights is None else weights[k], lineno))
            step += 1
            if step == ways or a == b:
                step = 0
                lineno += 1
        edges = self.repeats.rows(edges)
        started = time.perf_counter()
        self.graph.add_edges_from(edges)
        self.reading.build += time.perf_counter() - started
        return len(edges)


def _options(args):
    """The edge list options of ``args`` (the command line, or
    varkel.read_edgelist's keywords in the same names), with their
    defaults."""
    columns = _Columns(*(_column_choice(getattr(args, name, None))
                         for name in ("source_col", "target_col", "weight_col")))
    separator = getattr(args, "sep", None)
    if separator in ("tab", "\\t"):
        separator = "\t"
    elif separator in ("space", "blanks", "whitespace"):
        separator = " "
    if separator is not None and (len(separator) != 1 or separator in "\"#\r\n{" or
                                  (separator.isalnum())):
        raise InputError("--sep %r: expected one character that is not a letter, a digit, a "
                         "quote, '#' or '{' (or 'tab', 'space')" % separator)
    duplicates = getattr(args, "duplicates", "last")
    if duplicates not in DUPLICATES:
        raise InputError("--duplicates %r: expected one of %s"
                         % (duplicates, ", ".join(DUPLICATES)))
    return columns, separator, duplicates


def _read_graph(path, graph, args, stdin, stderr):
    """Adds the edges of the file at ``path`` to ``graph`` and returns a
    _Reading.

    An edge list is read in blocks of about BLOCK_BYTES; each block's edges
    go to the graph at once.
    """
    fmt = _input_format(path, args.input_format)
    columns, separator, duplicates = _options(args)
    with _Source(path, stdin, getattr(args, "encoding", "utf-8")) as source:
        reading = _Reading(_Progress(stderr, source))
        reading.undirected = args.undirected
        # A graph file has one edge per pair (its parallel edges added up).
        repeats = None if duplicates == "last" or fmt != "edgelist" else \
            _Repeats(source, duplicates, args.undirected)
        reading.summed = duplicates == "sum"
        adder = _Adder(graph, reading, repeats)
        if fmt == "edgelist":
            # The note that the data looks undirected needs the names' order.
            hinting = stderr is not None and not (args.undirected or
                                                  getattr(args, "directed", False))
            _read_edge_list(source, args, adder, reading, columns, separator, hinting)
        else:
            _read_graph_file(source, fmt, args, adder, reading)
    return reading


def _native_layout(layout):
    """read_rows's layout arguments, or None for one it does not read: more
    columns than it keeps, or a separator that is not a printable ASCII mark
    or the tab (Hive's ^A, a '§')."""
    mark = layout.separator
    if layout.columns > 64 or (mark is not None and mark != "\t" and not " " < mark < "\x7f"):
        return None
    weight = -1 if layout.weight is None else layout.weight
    return (layout.separator, layout.columns, layout.source, layout.target, weight)


def _edge_parser(source, args, columns, separator):
    """The line parser of an edge list read as ``args`` ask."""
    return _LineParser(source, (2, 3), _describe_edges, args.header, 2, args.int_nodes,
                       edge_list=True, separator=separator, columns=columns,
                       comments=getattr(args, "comments", "#"))


def _read_edge_list(source, args, adder, reading, columns, separator, hinting=True,
                    resume=None, lineno=0, check=True):
    """Reads the edge list of ``source`` into ``adder``.  From a parser's
    ``resume`` point the lines are a later byte range of a file, whose
    first line is line ``lineno`` + 1; without ``check`` the file-wide
    check of --weight-key is left to the caller (reading.data_key)."""
    int_nodes = args.int_nodes
    undirected = args.undirected
    comments = getattr(args, "comments", "#")
    data_key = _DataKey(args.weight_key or "weight", args.weight_key is not None)
    loops = set()
    parser = _edge_parser(source, args, columns, separator)
    if resume is not None:
        parser.resume(resume)
    # The native reader hands whole blocks to the graph as indexed rows,
    # numbering the names by one table for the whole file.
    table = _NameTable(int_nodes, order=hinting) if _read_rows is not None else None
    # Another comment sign than '#', which the native reader knows, sends
    # the blocks that hold it to the Python reader.
    other_sign = comments.encode("utf-8") if comments and comments != "#" else None
    blocks = _text_blocks(source, lineno)
    rest = None  # the lines of a block after the one that fixed the columns
    try:
        while True:
            block, rest = (rest, None) if rest is not None else (next(blocks, None), None)
            if block is None:
                break
            count = block.count
            edges = None
            layout = parser.layout
            if layout is not None:
                native = _native_layout(layout) if table is not None else None
                if native is not None and not (other_sign and other_sign in block.data):
                    rows = _read_rows(block.data, *native, undirected, table)
                    if rows is not None:
                        reading.lines += rows.lines
                        reading.ascending += rows.ascending
                        reading.descending += rows.descending
                        loops.update(rows.loops)
                        reading.rows += adder.add_rows(rows, lineno + 1)
                        lineno += block.count
                        reading.progress.update(lineno)
                        continue
                if adder.repeats is None:
                    edges = _sweep_edges(block.data, layout, int_nodes, comments)
                    linenos = None
            if edges is None:
                edges = []
                linenos = []
                lines = block.lines()
                learning = parser.layout is None
                for offset, raw in enumerate(lines):
                    number = lineno + 1 + offset
                    fields = parser.fields(number, raw)
                    if fields is not None:
                        edges.append(_edge(source, number, fields, parser.layout, int_nodes,
                                           data_key))
                        linenos.append(number)
                        # Once the columns are known, the native reader
                        # takes the rest of the block.
                        if learning and offset + 1 < len(lines):
                            count = offset + 1
                            rest = _Block(b"\n".join(lines[count:]), len(lines) - count)
                            break
            lineno += count
            reading.lines += len(edges)
            if hinting:
                up, down = _order_counts(edges)
                reading.ascending += up
                reading.descending += down
            if undirected:
                linenos = [n for e, n in zip(edges, linenos) for _ in range(1 + (e[0] != e[1]))] \
                    if linenos is not None else None
                edges = _both_ways(edges, loops)
            adder.add(edges, linenos)
            reading.rows += len(edges)
            reading.progress.update(lineno)
    except (OSError, EOFError, zlib.error) as exc:
        raise InputError("cannot read %s: %s" % (source.name, exc)) from None
    except MemoryError:
        raise InputError("out of memory reading %s (line %s)"
                         % (source.name, format(lineno, ","))) from None
    reading.data_key = data_key
    reading.resume_point = parser.resume_point()
    if check:
        data_key.check(source, reading.lines, parser.header_fields)
    reading.loops = len(loops)
    reading.notes, reading.warnings = parser.notes(adder.graph, 2 if undirected else 1)
    reading.undirected_comment = any(_UNDIRECTED.search(text) for text in parser.comment_lines)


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
                name = _c_int(node) if isinstance(node, str) else int(node)
            except (TypeError, ValueError):
                raise InputError("%s: expected an integer node name (--int-nodes), found %s"
                                 % (source.name, _quote(str(node)))) from None
        names[node] = name
        graph.add_node(name)
    try:
        key = args.weight_key or "weight"
        rows = [(names[u], names[v], w) for u, v, w in edge_rows(G, key)]
        if args.weight_key is not None and G.number_of_edges() and not any(
                key in data for _, _, data in G.edges(data=True)):
            keys = sorted({k for _, _, data in G.edges(data=True) for k in data}, key=str)
            raise InputError("%s: --weight-key %r is in no edge's data; the keys there are %s"
                             % (source.name, key, ", ".join(repr(k) for k in keys[:10])
                                if keys else "none"))
    except ValueError as exc:
        raise InputError("%s: %s" % (source.name, exc)) from None
    for u, v, w in rows:
        if not math.isfinite(w):
            raise InputError("%s: edge %s -> %s: weight %r is not a finite number"
                             % (source.name, _quote(str(u)), _quote(str(v)), w))
    return rows
