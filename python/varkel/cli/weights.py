"""The files of node weights (--init, --personalization, --dangling): two
columns 'node weight', a list of nodes (each weight 1, a seed list), or the
ranker's own output (the table, CSV or JSON that --format writes), whose
scores are the weights."""

import itertools
import json
import zlib
from dataclasses import dataclass

from varkel.cli.lines import _c_int, _LineParser
from varkel.cli.messages import InputError, _quote
from varkel.cli.reading import _node_names, _weight
from varkel.cli.sources import _line_blocks, _Source


@dataclass(frozen=True, slots=True)
class _NodeWeights:
    """A file of node weights as read: the ``option`` that named it, its
    ``name`` in messages, the ``weights`` by node and the ``notes`` about
    its first line."""

    option: str
    name: str
    weights: dict
    notes: list


def _describe_weights(columns):
    if columns == 1:
        return "1 field (node)"
    if columns == 2:
        return "2 fields (node, weight)"
    if columns == 3:
        return "3 fields (rank, node, score) under a header"
    return "1 field (node) or 2 (node, weight)"


# The ranker's own output: its header's names for the node and the score.
OUTPUT_COLUMNS = ("node", "score")


class _Listed:
    """The weights of a file by node, each node once."""

    def __init__(self, source):
        self.source = source
        self.weights = {}
        self.first_seen = {}

    def add(self, lineno, node, weight):
        if node in self.weights:
            raise InputError("%s:%d: node %s is listed twice (first on line %d)"
                             % (self.source.name, lineno, _quote(str(node)),
                                self.first_seen[node]))
        self.weights[node] = weight
        self.first_seen[node] = lineno


def _read_weights(path, option, args, stdin):
    """Reads a file of node weights into a _NodeWeights."""
    with _Source(path, stdin, getattr(args, "encoding", "utf-8")) as source:
        try:
            blocks = _line_blocks(source)
            first = next(blocks, [])
            lines = itertools.chain(first, itertools.chain.from_iterable(blocks))
            head = b"\n".join(first[:50]).lstrip(b"\xef\xbb\xbf \t\n")
            if head.startswith((b"[", b"{")):
                weights = _read_json(source, b"\n".join(lines), args.int_nodes)
                return _NodeWeights(option, source.name, weights, [])
            listed, notes = _read_lines(source, lines, args)
        except (OSError, EOFError, zlib.error) as exc:
            raise InputError("cannot read %s: %s" % (source.name, exc)) from None
        except MemoryError:
            raise InputError("out of memory reading %s" % source.name) from None
    return _NodeWeights(option, source.name, listed.weights, notes)


def _read_lines(source, lines, args):
    int_nodes = args.int_nodes
    listed = _Listed(source)
    parser = _LineParser(source, (1, 2, 3), _describe_weights, args.header, 1, int_nodes)
    columns = None  # (node, weight or None), once the first data line is seen
    for lineno, raw in enumerate(lines, 1):
        fields = parser.fields(lineno, raw)
        if fields is None:
            continue
        if columns is None:
            columns = _weight_columns(source, lineno, parser, fields)
        node, = _node_names(source, lineno, [fields[columns[0]]], int_nodes)
        weight = 1.0 if columns[1] is None else _weight(source, lineno, fields[columns[1]])
        listed.add(lineno, node, weight)
    notes, _ = parser.notes()
    return listed, notes


def _weight_columns(source, lineno, parser, fields):
    """The columns of the node and of its weight (None: weight 1)."""
    header = [field.casefold() for field in parser.header_fields or ()]
    if len(fields) == 3:
        if all(name in header for name in OUTPUT_COLUMNS):
            return header.index("node"), header.index("score")
        raise InputError("%s:%d: expected %s, found 3 fields: %s"
                         % (source.name, lineno, _describe_weights(None), _quote(" ".join(fields))))
    return 0, (1 if len(fields) == 2 else None)


def _read_json(source, data, int_nodes):
    """The weights of a JSON file: the ranker's --format json output (a list
    of {"rank", "node", "score"} records), or an object {node: weight}."""
    try:
        value = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise InputError("%s: unreadable JSON: %s" % (source.name, exc)) from None
    if isinstance(value, dict):
        pairs = list(value.items())
    elif isinstance(value, list) and all(isinstance(r, dict) and "node" in r and "score" in r
                                         for r in value):
        pairs = [(record["node"], record["score"]) for record in value]
    else:
        raise InputError("%s: expected the ranker's JSON output (a list of records with "
                         "\"node\" and \"score\") or an object {node: weight}" % source.name)
    listed = _Listed(source)
    for k, (node, weight) in enumerate(pairs, 1):
        if int_nodes and not isinstance(node, int):
            try:
                node = _c_int(str(node))
            except ValueError:
                raise InputError("%s: record %d: expected an integer node name (--int-nodes), "
                                 "found %s" % (source.name, k, _quote(str(node)))) from None
        elif not int_nodes:
            node = str(node)
        if isinstance(weight, bool) or not isinstance(weight, (int, float)):
            raise InputError("%s: record %d: the weight of node %s is %s, not a number"
                             % (source.name, k, _quote(str(node)), _quote(json.dumps(weight))))
        listed.add(k, node, float(weight))
    return listed.weights
