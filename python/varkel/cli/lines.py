"""The line parser the readers share: the fields of each line of an input
file, its comments, its separator (runs of blanks, or one mark: a tab, a
comma or any other, with CSV quoting), its column count and the columns
the rows take, and whether the first line names the columns.

What a data file may hold, read the same here and in the native reader
(src/edgelist): fields separated by runs of blanks (space and tab only;
any other character, NBSP and the other control characters included, is
part of a name) or by the separator, the blanks around each field dropped;
no empty field; numbers in the plain C forms that strtod and strtoll read
in the C locale: an optional sign, ASCII digits, one '.', an exponent, and
for weights inf, infinity and nan (which are then refused as not finite).
No '_' between digits, no other digits, no hexadecimal."""

import csv
import re
from dataclasses import dataclass

from varkel.cli.messages import InputError, _quote

# Words that make a first line a header even when it could also be read as
# an edge between two nodes with these names ("source target").
HEADER_WORDS = frozenset({
    "source", "target", "src", "dst", "dest", "destination", "from", "to",
    "fromnode", "tonode",  # SNAP's FromNodeId ToNodeId
    "node", "nodes", "node1", "node2", "head", "tail", "weight", "weights",
    "value", "score", "id", "name", "vertex",
})
# What may follow one of them in a column name: "from_id", "Id1", "node_2".
_COLUMN_NUMBER = re.compile(r"[ _.-]?\d\Z")
_COLUMN_PART = re.compile(r"[ _.-]?(?:id|name|node)\Z")
_WORD = re.compile(r"[^\W\d][\w.\- ]*\Z")


_DECIMAL = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")
_NOT_FINITE = re.compile(r"[+-]?(?:inf(?:inity)?|nan)\Z", re.I)
_INTEGER = re.compile(r"[+-]?[0-9]+\Z")


def _is_number(text):
    """Whether ``text`` is a number in a plain C form (strtod's, C locale)."""
    return bool(_DECIMAL.match(text) or _NOT_FINITE.match(text))


def _c_float(text):
    """The float that a number in a plain C form denotes; ValueError for any
    other text (float() would also read "1_000", other digits, blanks)."""
    if _DECIMAL.match(text) or _NOT_FINITE.match(text):
        return float(text)
    raise ValueError(text)


def _c_int(text):
    """The int of an optional sign and ASCII digits; ValueError otherwise."""
    if _INTEGER.match(text):
        return int(text)
    raise ValueError(text)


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


def _comment_pattern(comments):
    """The pattern of a comment sign that starts a comment (None: no
    comments): at the start of a line or after a blank."""
    if not comments:
        return None
    return re.compile(r"(?:^|(?<=[ \t]))" + re.escape(comments), re.M)


def _comment_start(line, quoted, pattern=None, sign="#"):
    """The index of the '#' that starts a comment in ``line``, or -1.

    A '#' starts one at the start of the line or after a blank, so that
    names may hold one ("a#b", "page.html#top").  Not inside a Python dict
    literal (the edge data of nx.write_edgelist), nor, when ``quoted`` (a
    comma-separated file), inside a double-quoted field.  One pass over the
    line, however many '#' it holds.
    """
    if pattern is None:
        pattern = _COMMENT
    elif pattern is _NO_COMMENTS:
        return -1
    if sign not in line:
        return -1
    quotes = depth = 0
    last = 0
    for match in pattern.finditer(line):
        at = match.start()
        if quoted:
            quotes += line.count('"', last, at)
        depth += line.count("{", last, at) - line.count("}", last, at)
        last = at
        if quotes % 2 == 0 and depth <= 0:
            return at
    return -1


def _split_csv(line, separator=","):
    """The fields of one line separated by ``separator`` (a comma, a
    semicolon...), quoted as RFC 4180 has it: a quoted field may hold the
    separator, '#', blanks and doubled quotes.  None for a quote that does
    not close on its line; ValueError for a line that the csv module
    refuses (a field above its size limit)."""
    try:
        return next(csv.reader((line,), delimiter=separator, skipinitialspace=True,
                               strict=True))
    except csv.Error as exc:
        if "unexpected end of data" in str(exc):
            return None
    # Blanks after a closing quote ('"x, y" , z'): the lenient reading keeps
    # them, and they are stripped with the other blanks around the fields.
    try:
        return next(csv.reader((line,), delimiter=separator, skipinitialspace=True))
    except csv.Error as exc:
        raise ValueError(str(exc)) from None


_BLANKS = re.compile(r"[ \t]+")


def _split_blanks(line):
    """The fields of a line at runs of blanks (space and tab only)."""
    line = line.strip(" \t")
    return _BLANKS.split(line) if line else []


def _split_fields(line, separator):
    """The fields of one line without its comment: at runs of blanks
    (None) or at ``separator``, a tab (blanks inside a field kept) or any
    other mark, with CSV quoting but for a tab.  Blanks around a field are
    dropped; an empty field stays, for the caller to refuse.  None for a
    quoted field that does not close on its line."""
    if separator is None:
        return _split_blanks(line)
    if separator != "\t" and '"' in line:
        fields = _split_csv(line, separator)
        if fields is None:
            return None
        return [field.strip(" \t") for field in fields]
    return [field.strip(" \t") for field in line.split(separator)]


# A '#' that may start a comment (in a line, or in lines joined by "\n").
_COMMENT = re.compile(r"(?:^|(?<=[ \t]))#", re.M)
_NO_COMMENTS = re.compile(r"(?!)")

# Where the edge data column that nx.write_edgelist writes last may start:
# a '{' at the start of a field.
_DATA_START = re.compile(r"(?:\A|(?<=[ \t,]))\{")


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


@dataclass(frozen=True, slots=True)
class _Layout:
    """How the data lines of a file are read once its first one is seen:
    the ``separator`` (None: runs of blanks), the number of ``columns`` of
    every line, and the 0-based columns of the ``source``, the ``target``
    and the ``weight`` (None: each edge weighs 1)."""

    separator: str | None
    columns: int
    source: int = 0
    target: int = 1
    weight: int | None = None


@dataclass(frozen=True, slots=True)
class _Columns:
    """The columns chosen with --source-col, --target-col and --weight-col:
    each None, a 1-based number or a header's column name."""

    source: int | str | None = None
    target: int | str | None = None
    weight: int | str | None = None

    def chosen(self):
        return any(pick is not None for pick in (self.source, self.target, self.weight))

    def by_name(self):
        return [(option, pick) for option, pick in self.options() if isinstance(pick, str)]

    def options(self):
        return [("--source-col", self.source), ("--target-col", self.target),
                ("--weight-col", self.weight)]


def _column_choice(text):
    """A column option's value: a 1-based number, or a name."""
    if text is None or isinstance(text, int):
        return text
    return int(text) if _INTEGER.match(text) and int(text) > 0 else text


def _find_column(header, name):
    """The 0-based column of ``name`` in the header's fields: the exact
    name, else the only one that differs in case only; None without one."""
    if name in header:
        return header.index(name)
    folded = [k for k, field in enumerate(header) if field.casefold() == name.casefold()]
    return folded[0] if len(folded) == 1 else None


class _LineParser:
    """Turns the lines of one input file into lists of fields.

    A comment sign (``comments``, '#' by default, None for none) at the
    start of a line or after a blank starts a comment; blank lines are
    skipped.  The first data line fixes the separator (``separator`` when
    given, else a tab if it holds one, else a comma if it holds one, else
    runs of blanks) and the number of fields, which must be one of
    ``allowed`` (with ``columns`` chosen, any number that holds them); it is
    skipped as a header when ``header`` is true, or when ``header`` is None
    and it looks like one.  An ``edge_list`` refuses a first line of another
    graph format, and takes a last field that is a Python dict literal
    (nx.write_edgelist's edge data) as one field, blanks and commas
    included.  An empty field is an error that names the line.

    ``layout`` is the _Layout once the first data line is seen.
    ``header_line`` is set to a _FirstLine when a header was recognised by
    its look, and ``header_like`` to one with the names when a first line
    of words was read as data.  ``comment_lines`` holds the first comments
    of the file (before its data), for the hints they give.
    """

    def __init__(self, source, allowed, describe, header, weight_index, int_nodes,
                 edge_list=False, separator=None, columns=None, comments="#"):
        self.source = source
        self.allowed = allowed
        self.describe = describe
        self.header = header
        self.weight_index = weight_index
        self.int_nodes = int_nodes
        self.edge_list = edge_list
        self.forced_separator = separator
        self.picks = columns if columns is not None and columns.chosen() else None
        if self.picks is not None and self.picks.by_name():
            option, name = self.picks.by_name()[0]
            if header is False:
                raise InputError("%s %s names a column, which needs a header line; give the "
                                 "column's number or leave --no-header out" % (option, name))
            self.header = True
        self.comment_sign = comments
        self.comment_pattern = _comment_pattern(comments) if comments != "#" else _COMMENT
        if self.comment_pattern is None:
            self.comment_pattern = _NO_COMMENTS
        self.separator = None  # once self.started
        self.started = False   # the first data line has been seen
        self.columns = None    # the number of fields, once the first edge is seen
        self.layout = None
        self.header_fields = None
        self.first_line = None
        self.header_line = None
        self.header_like = None
        self.comment_lines = []

    def _start(self, lineno, line):
        """Fixes the separator from the first data line (None: no data)."""
        cut = _comment_start(line, True, self.comment_pattern, self.comment_sign)
        if cut >= 0 and len(self.comment_lines) < 20:
            self.comment_lines.append(line[cut + len(self.comment_sign):].strip(" \t"))
        data = (line[:cut] if cut >= 0 else line).strip(" \t")
        if not data:
            return False
        for pattern, option, title in _OTHER_FORMATS if self.edge_list else ():
            if pattern.match(data):
                raise InputError("%s:%d: this looks like %s, not an edge list: %s; read it "
                                 "with --input-format %s"
                                 % (self.source.name, lineno, title, _quote(data), option))
        if self.forced_separator is not None:
            self.separator = None if self.forced_separator == " " else self.forced_separator
        else:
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
        head = line[:match.start()].rstrip(" \t")
        fields = None
        if self.separator is None or self.separator == "\t":
            fields = _split_fields(head, self.separator)
        elif head.endswith(self.separator):
            fields = _split_fields(head[:-1], self.separator)
        if fields is not None:
            fields.append(line[match.start():].strip(" \t"))
        return fields

    def _resolve(self, lineno, header):
        """The _Layout of the chosen columns, names looked up in the
        header's fields (None: no header line)."""
        picks = self.picks
        indexes = {}
        for option, pick in picks.options():
            if isinstance(pick, str):
                at = _find_column(header, pick)
                if at is None:
                    raise InputError("%s:%d: %s %s: no such column; the columns are %s"
                                     % (self.source.name, lineno, option, _quote(pick),
                                        ", ".join(_quote(f) for f in header)))
                indexes[option] = at
            elif pick is not None:
                indexes[option] = pick - 1
        source = indexes.get("--source-col", 0)
        target = indexes.get("--target-col", 1)
        weight = indexes.get("--weight-col")
        taken = [source, target] + ([weight] if weight is not None else [])
        if len(set(taken)) < len(taken):
            raise InputError("%s: the source, target and weight columns must differ (columns "
                             "%s)" % (self.source.name, ", ".join(str(k + 1) for k in taken)))
        return source, target, weight

    def _check_width(self, lineno, line, fields):
        if self.picks is None:
            if len(fields) not in self.allowed:
                hint = ""
                if self.edge_list and len(fields) > max(self.allowed):
                    hint = ("; choose the columns with --source-col, --target-col and "
                            "--weight-col")
                raise InputError("%s:%d: expected %s, found %d field%s: %s%s"
                                 % (self.source.name, lineno, self.describe(None), len(fields),
                                    "" if len(fields) == 1 else "s", _quote(line), hint))
            columns = len(fields)
            weight = self.weight_index if columns > self.weight_index else None
            self.layout = _Layout(self.separator, columns, 0, 1, weight) if self.edge_list \
                else None
            return
        source, target, weight = self._resolved
        need = max(source, target, -1 if weight is None else weight) + 1
        if len(fields) < need:
            raise InputError("%s:%d: expected at least %d fields for the chosen columns, "
                             "found %d: %s" % (self.source.name, lineno, need, len(fields),
                                               _quote(line)))
        self.layout = _Layout(self.separator, len(fields), source, target, weight)

    def fields(self, lineno, raw):
        """The fields of line ``lineno`` (bytes ``raw``), or None for a line
        without data."""
        try:
            line = raw.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise InputError("%s:%d: not %s text (byte 0x%02x at column %d)"
                             % (self.source.name, lineno, self.source.encoding_name,
                                raw[exc.start], exc.start + 1)) from None
        if lineno == 1 and line.startswith("\ufeff"):
            line = line[1:]
        if not self.started and not self._start(lineno, line):
            return None
        cut = _comment_start(line, self.separator not in (None, "\t"), self.comment_pattern,
                             self.comment_sign)
        if cut >= 0:
            # The blank before the comment sign ends the data, a tab too.
            line = line[:cut].rstrip(" \t")
        if not line.strip(" \t"):
            return None
        fields = self._split(lineno, line)
        columns = self.columns
        if columns is None:
            if self.first_line is None:
                self.first_line = lineno
                most = max(self.allowed) if self.picks is None else len(fields)
                if self.header or (self.header is None and _looks_like_header(
                        fields, self.weight_index, self.int_nodes, most)):
                    if self.header is None:
                        self.header_line = _FirstLine(lineno, line)
                    self.header_fields = fields
                    if self.picks is not None:
                        self._resolved = self._resolve(lineno, fields)
                    return None
                if self.header is None and _is_words(fields, most):
                    self.header_like = _FirstLine(lineno, line,
                                                  tuple(fields[:self.weight_index]))
            if self.picks is not None and self.header_fields is None:
                self._resolved = self._resolve(lineno, None)
            self._empty_field(lineno, line, fields)
            self._check_width(lineno, line, fields)
            self.columns = len(fields)
            self.first_line = lineno
        else:
            self._empty_field(lineno, line, fields)
            if len(fields) != columns:
                raise InputError("%s:%d: expected %s as on line %d, found %d field%s: %s"
                                 % (self.source.name, lineno, self._describe(columns),
                                    self.first_line, len(fields),
                                    "" if len(fields) == 1 else "s", _quote(line)))
        return fields

    def resume_point(self):
        """What a reader of a later byte range of the same file needs to go
        on as this parser would: (layout, first edge's line, header fields),
        or None before the first edge."""
        if self.layout is None:
            return None
        header = None if self.header_fields is None else tuple(self.header_fields)
        return (self.layout, self.first_line, header)

    def resume(self, point):
        """Goes on from a resume_point() of a parser of the same file: the
        lines given next are read as data lines after its first edge."""
        self.layout, self.first_line, header = point
        self.separator = self.layout.separator
        self.columns = self.layout.columns
        self.header_fields = None if header is None else list(header)
        self.started = True

    def _describe(self, columns):
        if self.picks is None:
            return self.describe(columns)
        return "%d fields" % columns

    def _empty_field(self, lineno, line, fields):
        if "" in fields:
            raise InputError("%s:%d: field %d is empty: %s"
                             % (self.source.name, lineno, fields.index("") + 1, _quote(line)))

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
