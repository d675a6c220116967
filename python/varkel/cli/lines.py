"""The line parser the readers share: the fields of each line of an input
file, its comments, its separator (tabs, commas with CSV quoting, blanks)
and its column count, and whether the first line names the columns."""

import csv
import re
from dataclasses import dataclass

from varkel.cli.messages import InputError, _quote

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


@dataclass(frozen=True, slots=True)
class _FirstLine:
    """A first data line the parser has a word about: its number, its text
    and, for a line of words read as an edge, the node names it gave."""

    lineno: int
    text: str
    names: tuple = ()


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

    ``header_line`` is set to a _FirstLine when a header was recognised by
    its look, and ``header_like`` to one with the names when a first line
    of words was read as data.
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
                        self.header_line = _FirstLine(lineno, line)
                        return None
                    if _is_words(fields, max(self.allowed)):
                        self.header_like = _FirstLine(lineno, line,
                                                      tuple(fields[:self.weight_index]))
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
            first = self.header_line
            notes.append("%s:%d: %s read as a header line (column names), not as data; use "
                         "--no-header to read it as data"
                         % (self.source.name, first.lineno, _quote(first.text)))
        if self.header_like is not None and graph is not None:
            first = self.header_like
            names = first.names
            if graph.number_of_edges() > ways and len(set(names)) == len(names) and all(
                    graph.has_node(name) and _degree(graph, name) == ways for name in names):
                warnings_.append("%s:%d: %s was read as an edge, but it looks like a header "
                                 "(its names are words that appear nowhere else in the file); "
                                 "if it is one, use --header"
                                 % (self.source.name, first.lineno, _quote(first.text)))
        return notes, warnings_


def _degree(graph, name):
    node = graph.node(name)
    return node.in_degree + node.out_degree
