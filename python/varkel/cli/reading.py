"""Command-line ranker: ``python -m varkel rank EDGES [options]``.

Reads a weighted edge list, ranks its nodes with
``varkel.pagerank.run_pagerank`` and writes the top of the ranking as an
aligned table, CSV or JSON.  Faults in the input end the run with one line on
standard error and exit status 1; a bad command line exits with status 2.
"""

import argparse
import ast
import csv
import difflib
import gzip
import heapq
import io
import itertools
import json
import math
import operator
import os
import re
import signal
import stat
import sys
import tempfile
import threading
import time
import warnings
import zlib

import varkel

try:
    from varkel._edgelist import parse_block as _parse_block
except ImportError:  # a build without the native reader: the Python sweep reads alone
    _parse_block = None

EXIT_INPUT = 1  # unreadable or malformed input, or a ranking that failed
EXIT_USAGE = 2  # bad command line (argparse's own status)
EXIT_INTERRUPTED = 130

# Edge lists are read in blocks of about this many bytes; the edges of each
# block go to DiGraph.add_edges_from at once, so parsed tuples never pile up
# for the whole file.
BLOCK_BYTES = 1 << 20

# No input line may be longer than this (bytes): a file without line ends
# (a gzip bomb, /dev/zero) would otherwise be read whole into memory.
MAX_LINE_BYTES = 1 << 20

# Lines end at LF, CRLF or a lone CR (old Mac files).
_LINE_END = re.compile(rb"\r\n?|\n")

# A progress line appears once reading has taken this long (seconds), and
# only when standard error is a terminal.
PROGRESS_DELAY = 1.0
PROGRESS_INTERVAL = 0.25

# Words that make a first line a header even when it could also be read as
# an edge between two nodes with these names ("source target").
HEADER_WORDS = frozenset({
    "source", "target", "src", "dst", "dest", "destination", "from", "to",
    "node", "nodes", "node1", "node2", "head", "tail", "weight", "weights",
    "value", "score", "id", "name", "vertex",
})
# What may follow one of them in a column name: "from_id", "Id1", "node_2".
_COLUMN_NUMBER = re.compile(r"[ _.-]?\d\Z")
_COLUMN_PART = re.compile(r"[ _.-]?(?:id|name|node)\Z")
_WORD = re.compile(r"[^\W\d][\w.\- ]*\Z")


class InputError(Exception):
    """A fault in the input or the environment: one line, exit status 1."""


def _count(number, one, many):
    """``number`` with thousands separators and the noun that fits it."""
    return "%s %s" % (format(number, ","), one if number == 1 else many)


# --- reading ------------------------------------------------------------------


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


def _line_blocks(source):
    """The lines of ``source`` in blocks of about BLOCK_BYTES, each a list of
    lines as bytes without their line ends.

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
        lines = _LINE_END.split(data) if b"\r" in data else data.split(b"\n")
        carry = lines.pop()
        # Only the first line can be longer than a chunk.
        if lines and (len(lines[0]) > MAX_LINE_BYTES or (
                BLOCK_BYTES > MAX_LINE_BYTES and max(map(len, lines)) > MAX_LINE_BYTES)):
            longest = next(i for i, line in enumerate(lines) if len(line) > MAX_LINE_BYTES)
            _too_long(source, lineno + longest + 1)
        if len(carry) > MAX_LINE_BYTES:
            _too_long(source, lineno + len(lines) + 1)
        carry += hold
        if lines:
            lineno += len(lines)
            yield lines
    if carry:
        lines = _LINE_END.split(carry)
        if not lines[-1]:
            lines.pop()
        yield lines


def _too_long(source, lineno):
    raise InputError("%s:%d: line longer than %d bytes" % (source.name, lineno, MAX_LINE_BYTES))


class _Progress:
    """A progress line on a terminal's standard error while a file is read.

    Nothing is written until reading has taken ``delay`` seconds, so small
    files never show it, and nothing at all when the stream is not a
    terminal (a log file or a pipe gets no carriage returns).
    """

    def __init__(self, stream, source, clock=time.monotonic, delay=None):
        self._on = _is_terminal(stream)
        self._stream = stream
        self._source = source
        self._clock = clock
        self._delay = PROGRESS_DELAY if delay is None else delay
        self._start = clock()
        self._last = None
        self.shown = False

    def update(self, lines):
        if not self._on:
            return
        now = self._clock()
        if now - self._start < self._delay:
            return
        if self._last is not None and now - self._last < PROGRESS_INTERVAL:
            return
        self._last = now
        text = "varkel: reading %s: %s lines" % (self._source.name, format(lines, ","))
        position, size = self._source.position(), self._source.size
        if position is not None and size:
            text += " (%d%%)" % min(100, 100 * position // size)
        self._stream.write("\r" + text + "\x1b[K")
        self._stream.flush()
        self.shown = True

    def finish(self, summary):
        """Replaces a shown progress line by ``summary`` and a line end."""
        if self.shown:
            elapsed = self._clock() - self._start
            self._stream.write("\rvarkel: %s in %.1f s\x1b[K\n" % (summary, elapsed))
            self._stream.flush()


class _Status:
    """A status line on a terminal's standard error for one step that runs
    without a word of its own (the ranking): what runs while it does, and
    how long it took once done.  Nothing when the stream is not a terminal.
    """

    def __init__(self, stream, clock=time.monotonic):
        self._on = _is_terminal(stream)
        self._stream = stream
        self._clock = clock
        self._text = None
        self._start = None

    def start(self, text):
        self._text, self._start = text, self._clock()
        if self._on:
            self._stream.write("varkel: %s ...\x1b[K" % text)
            self._stream.flush()

    def done(self):
        if self._on and self._text is not None:
            self._stream.write("\rvarkel: %s: done in %.1f s\x1b[K\n"
                               % (self._text, self._clock() - self._start))
            self._stream.flush()
        self._text = None


def _is_terminal(stream):
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, OSError, ValueError):
        return False


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def _is_column_name(field):
    """A usual column name: one of HEADER_WORDS, also with an "id", "name"
    or "node" part or a number after it ("from_id", "Id1", "node_2")."""
    name = _COLUMN_NUMBER.sub("", field.lower())
    return name in HEADER_WORDS or _COLUMN_PART.sub("", name) in HEADER_WORDS


def _is_words(fields, max_fields):
    return len(fields) <= max_fields and all(_WORD.match(field) for field in fields)


def _looks_like_header(fields, weight_index, int_nodes, max_fields):
    """Tells whether the first data line of a file names its columns.

    A header is made of words, no more of them than the file may have
    columns.  It is taken as one when its weight column
    holds a word rather than a number ("source target weight"), when node
    names must be integers, or when every field is a usual column name
    ("source target", "from_id to_id"); two ordinary words remain an edge
    ("alice bob").
    """
    if not _is_words(fields, max_fields):
        return False
    if len(fields) > weight_index and not _is_number(fields[weight_index]):
        return True
    if int_nodes:
        return True
    return all(map(_is_column_name, fields))


def _quote(text, limit=60):
    text = text.strip()
    if len(text) > limit:
        text = text[: limit - 3] + "..."
    return repr(text)


def _comment_start(line, quoted):
    """The index of the '#' that starts a comment in ``line``, or -1.

    A '#' starts one at the start of the line or after a blank, so that
    names may hold one ("a#b", "page.html#top").  Not inside a Python dict
    literal (the edge data of nx.write_edgelist), nor, when ``quoted`` (a
    comma-separated file), inside a double-quoted field.  One pass over the
    line, however many '#' it holds.
    """
    if "#" not in line:
        return -1
    quotes = depth = 0
    last = 0
    for match in _COMMENT.finditer(line):
        at = match.start()
        if quoted:
            quotes += line.count('"', last, at)
        depth += line.count("{", last, at) - line.count("}", last, at)
        last = at
        if quotes % 2 == 0 and depth <= 0:
            return at
    return -1


def _split_csv(line):
    """The fields of one comma-separated line, quoted as RFC 4180 has it:
    a quoted field may hold commas, '#', blanks and doubled quotes.  None
    for a quote that does not close on its line; ValueError for a line
    that the csv module refuses (a field above its size limit)."""
    try:
        return next(csv.reader((line,), skipinitialspace=True, strict=True))
    except csv.Error as exc:
        if "unexpected end of data" in str(exc):
            return None
    # Blanks after a closing quote ('"x, y" , z'): the lenient reading keeps
    # them, and they are stripped with the other blanks around the fields.
    try:
        return next(csv.reader((line,), skipinitialspace=True))
    except csv.Error as exc:
        raise ValueError(str(exc)) from None


def _split_fields(line, separator):
    """The fields of one line without its comment: at commas (``","``),
    at tabs (``"\\t"``, blanks inside a field kept) or at runs of blanks
    (None).  Blanks around a field are dropped.  None for a quoted field
    that does not close on its line."""
    if separator is None:
        return line.split()
    if separator == "\t":
        return [field for field in map(str.strip, line.split("\t")) if field]
    if '"' in line:
        fields = _split_csv(line)
        if fields is None:
            return None
        return [field.strip() for field in fields]
    return [field.strip() for field in line.split(",")]


# A '#' that may start a comment (in a line, or in lines joined by "\n").
_COMMENT = re.compile(r"(?:^|(?<=[ \t]))#", re.M)

# Where the edge data column that nx.write_edgelist writes last may start:
# a '{' at the start of a field.
_DATA_START = re.compile(r"(?:\A|(?<=[\s,]))\{")


def _data_column(line):
    """The match of the '{' that starts a dict column running to the end of
    ``line``, or None."""
    match = _DATA_START.search(line)
    if match and line.rstrip().endswith("}"):
        return match
    return None

# What the first line of a graph format other than an edge list starts with.
_OTHER_FORMATS = (
    (re.compile(r"<\?xml|<graphml", re.I), "graphml", "GraphML"),
    (re.compile(r"graph\s*(?:\[|\Z)|creator\s+\"", re.I), "gml", "GML"),
    (re.compile(r"\*(?:vertices|network|arcs|edges)\b", re.I), "pajek", "Pajek"),
)


class _LineParser:
    """Turns the lines of one input file into lists of fields.

    A '#' at the start of a line or after a blank starts a comment; blank
    lines are skipped.  The first data line fixes the separator (a tab if
    it holds one, else a comma if it holds one, else runs of blanks) and the
    number of fields, which must be one of ``allowed``; it is skipped as a
    header when ``header`` is true, or when ``header`` is None and it looks
    like one.  An ``edge_list`` refuses a first line of another graph
    format, and takes a last field that is a Python dict literal
    (nx.write_edgelist's edge data) as one field, blanks and commas
    included.

    ``header_line`` is set to (line number, text) when a header was
    recognised by its look, and ``header_like`` to (line number, text,
    names) when a first line of words was read as data.
    """

    def __init__(self, source, allowed, describe, header, weight_index, int_nodes,
                 edge_list=False):
        self.source = source
        self.allowed = allowed
        self.describe = describe
        self.header = header
        self.weight_index = weight_index
        self.int_nodes = int_nodes
        self.edge_list = edge_list
        self.separator = None  # "\t", "," or None (blanks), once self.started
        self.started = False   # the first data line has been seen
        self.columns = None    # the number of fields, once the first edge is seen
        self.first_line = None
        self.header_line = None
        self.header_like = None

    def _start(self, lineno, line):
        """Fixes the separator from the first data line (None: no data)."""
        cut = _comment_start(line, True)
        data = (line[:cut] if cut >= 0 else line).strip()
        if not data:
            return False
        for pattern, option, title in _OTHER_FORMATS if self.edge_list else ():
            if pattern.match(data):
                raise InputError("%s:%d: this looks like %s, not an edge list: %s; read it "
                                 "with --input-format %s"
                                 % (self.source.name, lineno, title, _quote(data), option))
        if self.edge_list and "{" in data:
            # The commas and blanks of a dict column do not separate fields.
            match = _data_column(data)
            if match:
                data = data[:match.start()]
        self.separator = "\t" if "\t" in data else "," if "," in data else None
        self.started = True
        return True

    def _split(self, lineno, line):
        try:
            fields = self._data_fields(line)
            if fields is None:
                fields = _split_fields(line, self.separator)
        except ValueError as exc:
            raise InputError("%s:%d: unreadable CSV line (%s): %s"
                             % (self.source.name, lineno, exc, _quote(line))) from None
        if fields is None:
            raise InputError("%s:%d: a quoted field does not end on its line: %s"
                             % (self.source.name, lineno, _quote(line)))
        return fields

    def _data_fields(self, line):
        """The fields of a line whose last column is a dict literal, that
        column whole; None for any other line."""
        match = self.edge_list and "{" in line and _data_column(line)
        if not match:
            return None
        head = line[:match.start()].rstrip()
        fields = None
        if self.separator != ",":
            fields = _split_fields(head, self.separator)
        elif head.endswith(","):
            fields = _split_fields(head[:-1], self.separator)
        if fields is not None:
            fields.append(line[match.start():].strip())
        return fields

    def fields(self, lineno, raw):
        """The fields of line ``lineno`` (bytes ``raw``), or None for a line
        without data."""
        try:
            line = raw.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise InputError("%s:%d: not UTF-8 text (byte 0x%02x at column %d)"
                             % (self.source.name, lineno, raw[exc.start], exc.start + 1)) from None
        if lineno == 1 and line.startswith("\ufeff"):
            line = line[1:]
        if not self.started and not self._start(lineno, line):
            return None
        cut = _comment_start(line, self.separator == ",")
        if cut >= 0:
            line = line[:cut]
        if not line.strip():
            return None
        fields = self._split(lineno, line)
        columns = self.columns
        if columns is None:
            if self.first_line is None:
                self.first_line = lineno
                if self.header:
                    return None
                if self.header is None:
                    if _looks_like_header(fields, self.weight_index, self.int_nodes,
                                          max(self.allowed)):
                        self.header_line = (lineno, line)
                        return None
                    if _is_words(fields, max(self.allowed)):
                        self.header_like = (lineno, line, fields[:self.weight_index])
            if len(fields) not in self.allowed:
                raise InputError("%s:%d: expected %s, found %d field%s: %s"
                                 % (self.source.name, lineno, self.describe(None), len(fields),
                                    "" if len(fields) == 1 else "s", _quote(line)))
            self.columns = len(fields)
            self.first_line = lineno
        elif len(fields) != columns:
            raise InputError("%s:%d: expected %s as on line %d, found %d field%s: %s"
                             % (self.source.name, lineno, self.describe(columns),
                                self.first_line, len(fields),
                                "" if len(fields) == 1 else "s", _quote(line)))
        return fields

    def notes(self, graph=None, ways=1):
        """The note and the warning about the first line: taken as a header
        by its look, or read as an edge although it looks like one, and its
        names appear nowhere else in a file of more edges (each has just the
        ``ways`` edges of that line in ``graph``).  Returns (notes,
        warnings), lists of texts."""
        notes, warnings_ = [], []
        if self.header_line is not None:
            lineno, line = self.header_line
            notes.append("%s:%d: %s read as a header line (column names), not as data; use "
                         "--no-header to read it as data"
                         % (self.source.name, lineno, _quote(line)))
        if self.header_like is not None and graph is not None:
            lineno, line, names = self.header_like
            if graph.number_of_edges() > ways and len(set(names)) == len(names) and all(
                    graph.has_node(name) and _degree(graph, name) == ways for name in names):
                warnings_.append("%s:%d: %s was read as an edge, but it looks like a header "
                                 "(its names are words that appear nowhere else in the file); "
                                 "if it is one, use --header"
                                 % (self.source.name, lineno, _quote(line)))
        return notes, warnings_


def _degree(graph, name):
    node = graph.node(name)
    return node.in_degree + node.out_degree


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


def _number(source, lineno, text):
    """The finite float that ``text`` spells, or the error that names it."""
    try:
        weight = float(text)
    except ValueError:
        raise _weight_error(source, lineno, text) from None
    if not math.isfinite(weight):
        raise _weight_error(source, lineno, text)
    return weight


def _data_weight(source, lineno, text, key):
    """The weight in an edge data column, a Python dict literal such as
    nx.write_edgelist writes ({'weight': 4}): its ``key`` entry, 1.0 when it
    has none (as NetworkX reads it).  The literal is read with
    ast.literal_eval, which evaluates no code."""
    try:
        data = ast.literal_eval(text)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        data = None
    if not isinstance(data, dict):
        raise InputError("%s:%d: unreadable edge data %s: expected a Python dict literal "
                         "such as {'weight': 2.5}" % (source.name, lineno, _quote(text)))
    value = data.get(key, 1.0)
    try:
        if isinstance(value, (str, bytes, complex)) or value is None:
            raise TypeError
        weight = float(value)
    except (TypeError, ValueError, OverflowError):
        weight = None
    if weight is None or not math.isfinite(weight):
        raise InputError("%s:%d: edge data %s: its %r entry %s is not a finite number"
                         % (source.name, lineno, _quote(text), key, _quote(repr(value))))
    return weight


def _edge(source, lineno, fields, int_nodes, weight_key="weight"):
    """The edge tuple of one line's fields, or the error that names the
    fault."""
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
    text = fields[2]
    if text.startswith("{"):
        return (source_name, target_name, _data_weight(source, lineno, text, weight_key))
    return (source_name, target_name, _number(source, lineno, text))


# Any white space that str.split() splits at, but a tab or a line end.
_OTHER_BLANKS = re.compile(r"[^\S\t\n]")
_OTHER_ASCII_BLANKS = " \x0b\x0c\x1c\x1d\x1e\x1f"


def _tabs_only(text):
    """Tells whether ``text`` holds no white space but tabs and line ends:
    then splitting at tabs (blanks around fields dropped) is str.split()."""
    if text.isascii():
        return not any(blank in text for blank in _OTHER_ASCII_BLANKS)
    return not _OTHER_BLANKS.search(text)


def _block_edges(block, columns, separator, int_nodes):
    """The edges of a block of lines in one sweep, or None when the block
    needs a look line by line: a comment, a quote, edge data, a fault or
    anything unusual.

    Only used once the separator and the number of columns are known; the
    line-by-line path gives the same edges and names the faulty line.  The
    native sweep reads the common form (ASCII names, plain decimal weights)
    and leaves any other block to _sweep_edges, which gives the same edges.
    """
    data = b"\n".join(block)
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


class _Reading:
    """What reading the edge list gave: ``lines``, the edge lines (or the
    rows of a graph file) read; ``rows``, the directed edges added, both
    ways of each line with --undirected; ``loops``, the distinct self-loops
    of an undirected reading; ``progress``, to close its line; ``notes``
    and ``warnings`` about the first line."""

    def __init__(self, progress):
        self.lines = 0
        self.rows = 0
        self.loops = 0
        self.undirected = False
        self.progress = progress
        self.notes = []
        self.warnings = []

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
    of the weights (in a list given as ``weight_range``)."""

    def __init__(self, graph, weight_range):
        self.graph = graph
        self.weight_range = weight_range
        self.build = 0.0

    def add(self, edges):
        weight_range = self.weight_range
        if weight_range is not None and edges and len(edges[0]) == 3:
            weights = [edge[2] for edge in edges]
            low, high = min(weights), max(weights)
            if weight_range:
                low, high = min(low, weight_range[0]), max(high, weight_range[1])
            weight_range[:] = [low, high]
        started = time.perf_counter()
        self.graph.add_edges_from(edges)
        self.build += time.perf_counter() - started


def _read_graph(path, graph, args, stdin, stderr, weight_range=None, timing=None):
    """Adds the edges of the file at ``path`` to ``graph`` and returns a
    _Reading.

    An edge list is read in blocks of about BLOCK_BYTES; each block's edges
    go to the graph at once.  A list given as ``weight_range`` receives the
    smallest and the largest weight read, when the edges have weights.  A
    dict given as ``timing`` receives under "build" the seconds spent adding
    the edges to the graph (the rest of the time is reading and parsing).
    """
    adder = _Adder(graph, weight_range)
    fmt = _input_format(path, args.input_format)
    with _Source(path, stdin) as source:
        reading = _Reading(_Progress(stderr, source))
        if fmt == "edgelist":
            _read_edge_list(source, args, adder, reading)
        else:
            _read_graph_file(source, fmt, args, adder, reading)
    if timing is not None:
        timing["build"] = adder.build
    return reading


def _read_edge_list(source, args, adder, reading):
    int_nodes = args.int_nodes
    weight_key = args.weight_key
    undirected = reading.undirected = args.undirected
    loops = set()
    parser = _LineParser(source, (2, 3), _describe_edges, args.header, 2, int_nodes,
                         edge_list=True)
    lineno = 0
    try:
        for block in _line_blocks(source):
            edges = None
            if parser.columns is not None:
                edges = _block_edges(block, parser.columns, parser.separator, int_nodes)
            if edges is None:
                edges = []
                for number, raw in enumerate(block, lineno + 1):
                    fields = parser.fields(number, raw)
                    if fields is not None:
                        edges.append(_edge(source, number, fields, int_nodes, weight_key))
            lineno += len(block)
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


def _read_weights(path, option, args, stdin):
    """Reads a two-column file of node weights into a dict."""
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
                node = fields[0]
                try:
                    if not node:
                        raise ValueError
                    if int_nodes:
                        node = int(node)
                except ValueError:
                    raise _node_error(source, lineno, fields[:1], int_nodes) from None
                weight = _number(source, lineno, fields[1])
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
    return {"option": option, "name": source.name, "weights": weights, "notes": notes}


# --- ranking ------------------------------------------------------------------


class _KernelOutput:
    """Catches what the native kernel prints on standard output during a call.

    The kernel reports its failures with an "[Err] ..." line on the C
    library's standard output before it throws.  CSV or JSON on standard
    output would be spoilt by that line, and the slot number in it names the
    node at fault, so the call runs with file descriptor 1 pointed at a
    temporary file and the text is read back afterwards.  Where the C
    library's buffers cannot be flushed (no ctypes), nothing is redirected.
    """

    def __init__(self):
        self.text = ""
        self._saved = None
        self._tmp = None
        self._fflush = None

    def __enter__(self):
        try:
            import ctypes

            fflush = ctypes.CDLL(None).fflush
            fflush.argtypes = [ctypes.c_void_p]
        except (ImportError, OSError, AttributeError):
            return self
        try:
            sys.stdout.flush()
        except (AttributeError, OSError, ValueError):
            pass
        fflush(None)
        try:
            self._tmp = tempfile.TemporaryFile()
            self._saved = os.dup(1)
            os.dup2(self._tmp.fileno(), 1)
        except OSError:
            if self._saved is not None:
                os.close(self._saved)
                self._saved = None
            if self._tmp is not None:
                self._tmp.close()
                self._tmp = None
            return self
        self._fflush = fflush
        return self

    def __exit__(self, *exc_info):
        if self._saved is None:
            return
        self._fflush(None)
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._saved = None
        self._tmp.seek(0)
        self.text = self._tmp.read().decode("utf-8", "replace")
        self._tmp.close()


# A total this much smaller than the sum of its terms' magnitudes is mostly
# rounding error: its edges then carry scores far beyond 1.
CANCELLATION = 1e-12


def _check_out_weights(graph, edges_path, stderr):
    """Refuses a node whose out-edge weights add up to more than the largest
    double, and warns of one whose weights nearly cancel.

    The totals are formed as the kernel forms them: each node's out-edges
    newest first (graph.edges lists them oldest first).  A total that
    overflows makes the node's score vanish from the ranking; a negative
    total is the kernel's own error.
    """
    cancelled = []
    for node, edges in itertools.groupby(graph.edges, key=lambda edge: edge[0]):
        weights = [edge[2] for edge in edges]
        total = 0.0
        for weight in reversed(weights):
            total += weight
        if not math.isfinite(total):
            raise InputError("%s: the out-edge weights of node %s add up to more than the "
                             "largest double; scale the weights down"
                             % (edges_path, _quote(str(node))))
        if 0 < total <= CANCELLATION * math.fsum(map(abs, weights)):
            cancelled.append((node, total))
    if cancelled:
        node, total = cancelled[0]
        more = " (and %s)" % _count(len(cancelled) - 1, "other node", "other nodes") \
            if len(cancelled) > 1 else ""
        _warn(stderr, "%s: the out-edge weights of node %s nearly cancel (they add up to %.3g)%s; "
                      "its edges carry scores far beyond 1"
              % (edges_path, _quote(str(node)), total, more))


def _nth_node(graph, slot):
    # The ranker only ever adds nodes, and a graph gives its nodes slots
    # 0, 1, 2, ... in insertion order, so slot k is the k-th node.
    return next(itertools.islice(iter(graph.nodes), slot, None), None)


# Without --tol the iteration runs until the total L1 change of the scores
# falls below this, whatever the size of the graph.  The L1 change shrinks by
# at least a factor alpha per iteration and starts at 2 or less, so at the
# default alpha of 0.85 the 100 default iterations reach it on any graph
# (0.85**89 * 2 < 1e-6), and the scores are then within about
# 1e-6 * alpha / (1 - alpha), under 6e-6 in all, of the exact ones.
DEFAULT_L1_BOUND = 1e-6


# A residual above this, let through by a --tol that is loose for the
# graph, is warned about: the scores are then off by several times as much
# (at --tol 1e-6 on a power-law graph of 10^6 nodes the residual is 0.25,
# the L1 error 0.34 and the largest error a quarter of the top score).
LOOSE_RESIDUAL = 1e-4


def _default_tol(num_nodes):
    """The per-node tolerance used without --tol: DEFAULT_L1_BOUND in all."""
    return DEFAULT_L1_BOUND / num_nodes if num_nodes else DEFAULT_L1_BOUND


def _suggested_tol(num_nodes):
    # The default's total bound, rounded down to a power of ten.
    return 10.0 ** math.floor(math.log10(DEFAULT_L1_BOUND / num_nodes))


def _residual(run_pagerank, graph, args, dicts, scores, edges_path, stderr):
    """The L1 change of one more iteration from ``scores``: how far the
    ranking is from the fixed point (the error is within a factor
    1 / (1 - alpha) of it), or NaN for scores that are not all finite."""
    total = sum(scores.values())
    if not math.isfinite(total):
        return math.nan
    values = itertools.repeat(0.0)
    if total != 0:
        again = argparse.Namespace(**{**vars(args), "max_iter": 1})
        values = _rank(run_pagerank, graph, again, {**dicts, "init": scores},
                       edges_path, stderr).values()
    if total != 1:
        # Scores that add up to less than 1 (teleport or dangling weight on
        # nodes outside the graph) go in as start scores divided by their
        # total.  The step x -> alpha*(M x + D(x) d) + (1 - alpha)*p is
        # linear but for its teleport term, so the step from x itself is
        # total * step(x / total) + (1 - total) * (1 - alpha) * p.
        keep = (1 - total) * (1 - args.alpha)
        values = [total * new + keep * share
                  for new, share in zip(values, _teleport(graph, dicts["personalization"]))]
    # The dicts list the nodes in the graph's order.
    return math.fsum(map(abs, map(operator.sub, values, scores.values())))


def _teleport(graph, personalization):
    """The teleport share of each node, in the graph's order, as
    run_pagerank normalises it."""
    if personalization is None:
        return itertools.repeat(1.0 / graph.number_of_nodes())
    total = sum(personalization.values())
    return (personalization.get(node, 0.0) / total for node in graph.nodes)


class _DefaultSigint:
    """Lets Ctrl-C end the process at once while the ranking runs.

    run_pagerank holds the interpreter until it returns, so Python's own
    SIGINT handler would only run after the whole ranking.  Nothing has
    been written by then (an output file is only replaced once it is
    complete), so the default disposition, which ends the process, is the
    right one.  Only the main thread can change it.
    """

    def __enter__(self):
        self._saved = None
        if threading.current_thread() is threading.main_thread():
            try:
                self._saved = signal.signal(signal.SIGINT, signal.SIG_DFL)
            except (ValueError, OSError):
                self._saved = None
        return self

    def __exit__(self, *exc_info):
        if self._saved is not None:
            signal.signal(signal.SIGINT, self._saved)


def _rank(run_pagerank, graph, args, dicts, edges_path, stderr):
    kernel = _KernelOutput()
    try:
        with kernel, _DefaultSigint():
            result = run_pagerank(graph, dicts["init"], dicts["personalization"],
                                  dicts["dangling"], args.alpha, args.max_iter, args.tol)
    except RuntimeError as exc:
        if "negative" not in str(exc):
            raise
        match = re.search(r"negative for node (\d+)", kernel.text)
        node = _nth_node(graph, int(match.group(1))) if match else None
        where = "node %s" % _quote(str(node)) if node is not None else "a node"
        raise InputError("%s: the out-edge weights of %s add up to a negative total; "
                         "every node's out-edge weights must add up to 0 or more"
                         % (edges_path, where)) from None
    except MemoryError:
        raise InputError("out of memory ranking %s and %s"
                         % (_count(graph.number_of_nodes(), "node", "nodes"),
                            _count(graph.number_of_edges(), "edge", "edges"))) from None
    finally:
        # The kernel's "[Err] " lines only come with a failure, which the
        # error line above reports; anything else it printed is passed on.
        stray = "\n".join(line for line in kernel.text.splitlines()
                          if not line.startswith("[Err] ")).strip()
        if stray:
            stderr.write(stray + "\n")
    return result


def _ranking(result, top):
    """The (node, score) pairs by falling score, ties by name, NaN last."""
    def key(item):
        score = item[1]
        if score != score:
            return (True, 0.0, item[0])
        return (False, -score, item[0])
    if top and top < len(result):
        return heapq.nsmallest(top, result.items(), key=key)
    return sorted(result.items(), key=key)


# --- output -------------------------------------------------------------------


def _score_text(score):
    return format(score, ".6g")


def _write_table(out, rows):
    body = [(str(rank), str(node), _score_text(score))
            for rank, (node, score) in enumerate(rows, 1)]
    wide = [max([len(title)] + [len(row[i]) for row in body])
            for i, title in enumerate(("rank", "node", "score"))]
    out.write("%*s  %-*s  %*s\n" % (wide[0], "rank", wide[1], "node", wide[2], "score"))
    for rank, node, score in body:
        out.write(("%*s  %-*s  %*s" % (wide[0], rank, wide[1], node, wide[2], score)).rstrip()
                  + "\n")


def _write_csv(out, rows):
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(("rank", "node", "score"))
    for rank, (node, score) in enumerate(rows, 1):
        writer.writerow((rank, node, repr(score)))


def _write_json(out, rows):
    # One record per line; scores that are not finite become null, since
    # JSON has no NaN or infinity.
    out.write("[")
    for rank, (node, score) in enumerate(rows, 1):
        record = {"rank": rank, "node": node,
                  "score": score if math.isfinite(score) else None}
        out.write(("\n  " if rank == 1 else ",\n  ") + json.dumps(record, ensure_ascii=False))
    out.write("\n]\n" if rows else "]\n")


WRITERS = {"table": _write_table, "csv": _write_csv, "json": _write_json}


# --- command line -------------------------------------------------------------


def _bounded_float(low, high, what):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError("expected a number, got %r" % text) from None
        if not (math.isfinite(value) and low <= value <= high):
            raise argparse.ArgumentTypeError("%s, got %r" % (what, text))
        return value
    return parse


def _bounded_int(low, high, what):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("expected an integer, got %r" % text) from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError("%s, got %r" % (what, text))
        return value
    return parse


class _Parser(argparse.ArgumentParser):
    """argparse's parser, with a suggestion for a mistyped option
    ("--alhpa": maybe you meant '--alpha'?).  suggest_on_error covers the
    choices (the command, --format); unknown options are handled here."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("suggest_on_error", True)
        super().__init__(*args, **kwargs)

    def _long_options(self):
        options = set()
        for action in self._actions:
            options.update(option for option in action.option_strings if option.startswith("--"))
            if isinstance(action, argparse._SubParsersAction):
                for sub in action.choices.values():
                    options.update(sub._long_options())
        return sorted(options)

    def parse_args(self, args=None, namespace=None):
        args, extras = self.parse_known_args(args, namespace)
        if extras:
            message = "unrecognized arguments: %s" % " ".join(extras)
            known = self._long_options()
            for extra in extras:
                if extra.startswith("--"):
                    close = difflib.get_close_matches(extra.split("=", 1)[0], known, 1)
                    if close:
                        message += "; maybe you meant %r?" % close[0]
                        break
            self.error(message)
        return args


def build_parser(prog="varkel"):
    parser = _Parser(
        prog=prog,
        description="Rank the nodes of a weighted directed graph with PageRank.")
    parser.add_argument("--version", action="version", version="varkel " + varkel.__version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    rank = commands.add_parser(
        "rank", help="rank the nodes of an edge list",
        description="Read an edge list, rank its nodes with PageRank and print the top "
                    "of the ranking, by falling score with ties by node name.",
        epilog="Input files: one item per line, fields separated by tabs, commas (quoted "
               "as in CSV) or blanks (the first data line decides: a tab, else a comma); "
               "'#' at the start of a line or after a blank starts a comment; an optional "
               "header line; '-' reads standard input; gzip data (or a name ending in "
               ".gz) is read through gzip.  Exit status: 0 on success, 1 for unreadable or "
               "malformed input, 2 for a bad command line.")
    rank.add_argument("edges", metavar="EDGES",
                      help="edge list: 'source target' (weight 1) or 'source target weight' "
                           "per line")
    rank.add_argument("--int-nodes", action="store_true",
                      help="node names are integers (default: strings)")
    rank.add_argument("--alpha", type=_bounded_float(0.0, 1.0, "expected 0 <= alpha <= 1"),
                      default=0.85, help="damping factor (default: %(default)s)")
    rank.add_argument("--max-iter", type=_bounded_int(0, 2**31 - 1,
                                                      "expected 0 <= max-iter < 2**31"),
                      default=100, metavar="N",
                      help="iteration limit (default: %(default)s)")
    rank.add_argument("--tol", type=_bounded_float(0.0, math.inf, "expected tol >= 0"),
                      default=_default_tol,
                      help="tolerance per node: the iteration stops once the L1 change "
                           "of the scores is below nodes x tol (default: %g / nodes, so "
                           "that the L1 change at the stop is below %g whatever the size "
                           "of the graph)" % (DEFAULT_L1_BOUND, DEFAULT_L1_BOUND))
    rank.add_argument("--personalization", metavar="FILE",
                      help="teleport weights, 'node weight' per line (default: uniform)")
    rank.add_argument("--dangling", metavar="FILE",
                      help="where the score of nodes without out-weight goes, 'node weight' "
                           "per line (default: the personalization)")
    rank.add_argument("--init", metavar="FILE",
                      help="start scores, 'node weight' per line (default: uniform)")
    rank.add_argument("--top", type=_bounded_int(0, sys.maxsize, "expected K >= 0"),
                      default=10, metavar="K",
                      help="print the K best nodes, 0 for all (default: %(default)s)")
    rank.add_argument("--format", choices=sorted(WRITERS), default="table",
                      help="output format (default: %(default)s)")
    rank.add_argument("-o", "--output", metavar="FILE",
                      help="write the ranking to FILE instead of standard output")
    rank.add_argument("--undirected", action="store_true",
                      help="the edge list is undirected: each edge counts both ways (a "
                           "self-loop once), as NetworkX ranks an undirected graph")
    rank.add_argument("--input-format", choices=INPUT_FORMATS, default="auto",
                      help="the format of EDGES (default: auto, by the file's suffix: .graphml, "
                           ".gml, .net or .pajek, also under .gz; else an edge list); GraphML, "
                           "GML and Pajek are read through NetworkX")
    rank.add_argument("--weight-key", default="weight", metavar="KEY",
                      help="the edge attribute that holds the weight, in GraphML, GML and Pajek "
                           "files and in an edge list's dict column ({'weight': 4}, as "
                           "nx.write_edgelist writes it) (default: %(default)s)")
    rank.add_argument("--header", action=argparse.BooleanOptionalAction, default=None,
                      help="the first data line of each input file is (or is not) a header "
                           "(default: decided from the line, e.g. 'source target weight')")
    rank.add_argument("-q", "--quiet", action="store_true",
                      help="no summary line (nodes, edges, residual, times) and no status "
                           "lines on standard error; warnings and errors still show")
    return parser


def _write_stdout(stdout, text):
    """Writes ``text`` to standard output, or raises InputError with nothing
    written when its encoding cannot represent the text."""
    encoding = getattr(stdout, "encoding", None)
    if encoding:
        try:
            text.encode(encoding, getattr(stdout, "errors", None) or "strict")
        except UnicodeEncodeError as exc:
            raise InputError("cannot write %r to standard output in its encoding (%s); "
                             "use --output FILE, or set PYTHONIOENCODING=utf-8"
                             % (exc.object[exc.start:exc.end], encoding)) from None
        except LookupError:
            pass
    try:
        stdout.write(text)
        stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as exc:
        # What is left in the stream's buffer would fail again in the
        # interpreter's final flush: let it go to /dev/null instead.
        _silence_stdout(stdout)
        raise InputError("cannot write to standard output: %s"
                         % (exc.strerror or exc)) from None


def _silence_stdout(stdout):
    try:
        fd = stdout.fileno()
    except (AttributeError, OSError, ValueError):
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, fd)
    os.close(devnull)


def _write_file(path, text):
    """Writes ``text`` to the file ``path`` in UTF-8.

    A regular file (or a new one) is written under a temporary name in the
    same directory and renamed into place once complete, so that a failure
    (a full disk, a file size limit) leaves the old content as it was.
    Anything else (a device, a pipe) is written directly.
    """
    target = os.path.realpath(path)
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        mode = None
    except OSError as exc:
        raise InputError("cannot write %s: %s" % (path, exc.strerror or exc)) from None
    if mode is not None and not stat.S_ISREG(mode):
        try:
            with open(path, "w", encoding="utf-8", newline="") as out:
                out.write(text)
        except OSError as exc:
            raise InputError("cannot write %s: %s" % (path, exc.strerror or exc)) from None
        return
    if mode is None:
        # A new file gets the permissions open() would give it.
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    directory, name = os.path.split(target)
    tmp = None
    try:
        fd, tmp = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=directory or ".")
        with open(fd, "w", encoding="utf-8", newline="") as out:
            out.write(text)
        os.chmod(tmp, stat.S_IMODE(mode))
        os.replace(tmp, target)
        tmp = None
    except OSError as exc:
        raise InputError("cannot write %s: %s" % (path, exc.strerror or exc)) from None
    finally:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass


def _warn(stderr, text):
    stderr.write("varkel: warning: %s\n" % text)


def _note(stderr, text):
    stderr.write("varkel: note: %s\n" % text)


def _run(args, stdin, stdout, stderr):
    inputs = [("EDGES", args.edges), ("--init", args.init),
              ("--personalization", args.personalization), ("--dangling", args.dangling)]
    from_stdin = [option for option, path in inputs if path == "-"]
    if len(from_stdin) > 1:
        raise InputError("only one input can be read from standard input ('-'), not %s"
                         % " and ".join(from_stdin))

    try:
        with warnings.catch_warnings():
            # On the free-threaded interpreter, loading a module that needs
            # the GIL switches it on with a RuntimeWarning.  That is the
            # library's business; a command-line user can do nothing with it.
            warnings.filterwarnings("ignore", category=RuntimeWarning,
                                    message=r"The global interpreter lock \(GIL\) has been enabled")
            from varkel.di_graph import DiGraph
            from varkel.pagerank import run_pagerank
    except ImportError as exc:
        raise InputError("cannot load the compiled modules: %s" % exc) from None

    graph = DiGraph()
    weight_range = []
    timing = {}
    started = time.perf_counter()
    status_stream = None if args.quiet else stderr
    reading = _read_graph(args.edges, graph, args, stdin, status_stream, weight_range, timing)
    timing["read"] = time.perf_counter() - started - timing["build"]
    num_nodes = graph.number_of_nodes()
    num_edges = graph.number_of_edges()
    edge_lines = reading.lines
    edges_name = "<stdin>" if args.edges == "-" else args.edges
    reading.progress.finish("read %s of %s"
                            % (_count(edge_lines, "edge line", "edge lines"), edges_name))
    for text in reading.notes if status_stream is not None else ():
        _note(stderr, text)
    for text in reading.warnings:
        _warn(stderr, text)

    # Out-weight totals that overflow or nearly cancel can only come from
    # negative weights or from weights near the largest double.
    if weight_range and (weight_range[0] < 0
                         or max(-weight_range[0], weight_range[1]) * reading.rows
                         > sys.float_info.max):
        _check_out_weights(graph, edges_name, stderr)

    repeated = reading.repeated(graph)
    if edge_lines == 0:
        _warn(stderr, "%s holds no edges" % edges_name)
    elif repeated > 0:
        _warn(stderr, "%s: %s edge line%s an earlier source and target; the weight listed "
                      "last is the one used"
              % (edges_name, format(repeated, ","), " repeats" if repeated == 1 else "s repeat"))

    dicts = {"init": None, "personalization": None, "dangling": None}
    for key, option, path in (("init", "--init", args.init),
                              ("personalization", "--personalization", args.personalization),
                              ("dangling", "--dangling", args.dangling)):
        if path is None:
            continue
        read = _read_weights(path, option, args, stdin)
        for text in read["notes"] if status_stream is not None else ():
            _note(stderr, text)
        weights = read["weights"]
        total = sum(weights.values())
        if num_nodes and total == 0:
            raise InputError("%s %s: the weights add up to 0, so they cannot be normalised"
                             % (option, read["name"]))
        if not math.isfinite(total):
            raise InputError("%s %s: the weights add up to more than the largest double"
                             % (option, read["name"]))
        missing = [node for node in weights if not graph.has_node(node)]
        if missing:
            _warn(stderr, "%s %s: %s of its nodes %s not in the graph (%s); their weights "
                          "still count in the sum that normalises the others"
                  % (option, read["name"], format(len(missing), ","),
                     "is" if len(missing) == 1 else "are",
                     ", ".join(_quote(str(node)) for node in missing[:3])
                     + (", ..." if len(missing) > 3 else "")))
        dicts[key] = weights

    if callable(args.tol):
        args.tol = args.tol(num_nodes)
    trapped = num_nodes * args.tol >= 2
    if trapped:
        _warn(stderr, "%s x tol %g = %g >= 2: the convergence test (L1 change < "
                      "nodes x tol) passes after the first iteration whatever the graph, so "
                      "this ranking means little; use --tol %g or smaller"
              % (_count(num_nodes, "node", "nodes"), args.tol, num_nodes * args.tol,
                 _suggested_tol(num_nodes)))

    status = _Status(status_stream)
    status.start("ranking %s and %s" % (_count(num_nodes, "node", "nodes"),
                                        _count(num_edges, "edge", "edges")))
    started = time.perf_counter()
    result = _rank(run_pagerank, graph, args, dicts, edges_name, stderr)
    timing["rank"] = time.perf_counter() - started
    status.done()

    not_finite = sum(1 for score in result.values() if not math.isfinite(score))
    if not_finite:
        _warn(stderr, _count(not_finite, "score is not a finite number",
                             "scores are not finite numbers"))

    # One more iteration from the result tells how far it is from the fixed
    # point, whatever stopped the run.
    residual = 0.0
    started = time.perf_counter()
    if num_nodes:
        status.start("checking the ranking with one more iteration")
        residual = _residual(run_pagerank, graph, args, dicts, result, edges_name, stderr)
        status.done()
    timing["check"] = time.perf_counter() - started
    bound = num_nodes * args.tol
    # With tol 0 (or max-iter 0) the run was asked for a number of
    # iterations, not for convergence.
    converging = num_nodes and args.tol > 0 and args.max_iter > 0
    if converging and residual >= bound:
        _warn(stderr, "the ranking has not converged: one more iteration still changes the "
                      "scores by %.3g (L1), not below nodes x tol = %.3g, after the %s of "
                      "--max-iter; raise --max-iter"
              % (residual, bound, _count(args.max_iter, "iteration", "iterations")))
    elif converging and not trapped and residual > LOOSE_RESIDUAL:
        _warn(stderr, "the ranking is loose: one more iteration still changes the scores by "
                      "%.3g (L1), which nodes x tol = %.3g lets pass; leave --tol out (a bound "
                      "of %g in all) or use --tol %g or smaller"
              % (residual, bound, DEFAULT_L1_BOUND, _suggested_tol(num_nodes)))

    rows = _ranking(result, args.top)
    # The whole output is made first, so that a fault in writing it leaves
    # nothing half-written behind.
    text = io.StringIO()
    WRITERS[args.format](text, rows)
    text = text.getvalue()
    if args.output is None or args.output == "-":
        if stdout is None:
            raise InputError("no standard output to write to; use --output FILE")
        _write_stdout(stdout, text)
    else:
        _write_file(args.output, text)
    # The closing line, once the ranking is written: what was ranked, how
    # close it is, and where the time went.
    if not args.quiet:
        stderr.write("varkel: %s, %s; residual %.2g (L1 change of one more iteration; the "
                     "run stops below %.2g); seconds: read %.2f (parsing the file), "
                     "build %.2f (adding the edges), rank %.2f (run_pagerank), check %.2f "
                     "(the residual)\n"
                     % (_count(num_nodes, "node", "nodes"), _count(num_edges, "edge", "edges"),
                        residual, bound, timing["read"], timing["build"], timing["rank"],
                        timing["check"]))
    return 0


def main(argv=None, prog="varkel"):
    """Runs the command line ``argv`` (default: ``sys.argv[1:]``) and returns
    the exit status."""
    args = build_parser(prog).parse_args(argv)
    try:
        return _run(args, sys.stdin, sys.stdout, sys.stderr)
    except InputError as exc:
        sys.stderr.write("varkel: error: %s\n" % exc)
        return EXIT_INPUT
    except BrokenPipeError:
        # The reader went away (e.g. "| head"): stop quietly, and keep the
        # interpreter's final flush of stdout from failing again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return EXIT_INPUT
    except KeyboardInterrupt:
        sys.stderr.write("varkel: interrupted\n")
        return EXIT_INTERRUPTED
