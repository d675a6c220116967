"""Edge list files read by a worker: one partition per file, by the
command-line ranker's own line rules (varkel.cli.reading and lines), so that
a file means the same rows here as it does to ``varkel rank``."""

import zlib

import pandas as pd

from varkel.cli.lines import _LineParser
from varkel.cli.messages import InputError
from varkel.cli.reading import _block_edges, _describe_edges, _edge, _Source, _text_blocks


def read_partition(path, header=None, int_nodes=False, weight_key="weight"):
    """The rows of the edge list file at ``path`` as a DataFrame with the
    columns source, target and weight (1.0 where a line has none).  A fault
    raises ValueError with the CLI's one line."""
    try:
        return _read(path, header, int_nodes, weight_key)
    except InputError as exc:
        raise ValueError(str(exc)) from None


def _read(path, header, int_nodes, weight_key):
    sources, targets, weights = [], [], []
    with _Source(path, None) as source:
        parser = _LineParser(source, (2, 3), _describe_edges, header, 2, int_nodes,
                             edge_list=True)
        lineno = 0
        try:
            for block in _text_blocks(source):
                edges = None
                if parser.columns is not None:
                    edges = _block_edges(block.data, parser.columns, parser.separator,
                                         int_nodes)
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
