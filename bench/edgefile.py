"""Benchmark graphs on disk, readable without NumPy.

The graphs are made where NumPy and graph-tool exist (bench/graphs.py, the
default build's interpreter) and saved here in a small binary format that
the array module reads back, so that the free-threaded interpreter, which
has neither, times varkel on exactly the same edges:

    b"VKEDGES1", a little-endian int64 header length, a JSON header
    {"name", "kind", "nodes", "edges"}, then src (int64 × edges),
    dst (int64 × edges) and weight (float64 × edges).

`write_text` writes a graph as the edge list that the command-line ranker
and igraph's Read_Ncol read: one "source target weight" line per edge,
the weight with every digit of its float.
"""

from __future__ import annotations

import array
import dataclasses
import json
import os
import struct
import sys
from pathlib import Path

MAGIC = b"VKEDGES1"
SUFFIX = ".edges"


@dataclasses.dataclass
class Edges:
    """An edge list held in arrays of the array module (or anything with
    the same slicing and tolist(), such as NumPy arrays)."""
    name: str
    kind: str
    num_nodes: int
    src: array.array      # int64
    dst: array.array      # int64
    weight: array.array   # float64

    @property
    def num_edges(self) -> int:
        return len(self.src)


def _raw(values, formats, what):
    view = memoryview(values)
    if view.itemsize != 8 or view.format not in formats or not view.c_contiguous:
        raise TypeError(f"{what}: expected a contiguous buffer of 8-byte "
                        f"{'integers' if 'q' in formats else 'floats'}, got format "
                        f"{view.format!r}, item size {view.itemsize}")
    if sys.byteorder != "little":
        copy = array.array("q" if "q" in formats else "d", view.cast("B").tobytes())
        copy.byteswap()
        return memoryview(copy).cast("B")
    return view.cast("B")


def path_for(directory: Path, name: str) -> Path:
    return Path(directory) / (name + SUFFIX)


def save(path: Path, edges) -> None:
    """Writes `edges` (an Edges or a graphs.EdgeList) to `path`, through a
    temporary file, so that a reader never sees half a graph."""
    m = edges.num_edges
    if not len(edges.src) == len(edges.dst) == len(edges.weight) == m:
        raise ValueError("src, dst and weight must have one length")
    header = json.dumps({"name": edges.name, "kind": edges.kind,
                         "nodes": int(edges.num_nodes), "edges": m}).encode()
    path = Path(path)
    tmp = path.with_name(path.name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(MAGIC)
        f.write(struct.pack("<q", len(header)))
        f.write(header)
        f.write(_raw(edges.src, ("q", "l"), "src"))
        f.write(_raw(edges.dst, ("q", "l"), "dst"))
        f.write(_raw(edges.weight, ("d",), "weight"))
    os.replace(tmp, path)


def load(path: Path) -> Edges:
    path = Path(path)
    with open(path, "rb") as f:
        if f.read(len(MAGIC)) != MAGIC:
            raise ValueError(f"{path}: not a benchmark edge file")
        (size,) = struct.unpack("<q", f.read(8))
        header = json.loads(f.read(size))
        m = header["edges"]
        columns = []
        for code in ("q", "q", "d"):
            column = array.array(code)
            data = f.read(column.itemsize * m)
            if len(data) != column.itemsize * m:
                raise ValueError(f"{path}: ends before its {m} edges")
            column.frombytes(data)
            del data
            if sys.byteorder != "little":
                column.byteswap()
            columns.append(column)
        if f.read(1):
            raise ValueError(f"{path}: data after its {m} edges")
    return Edges(header["name"], header["kind"], header["nodes"], *columns)


def write_text(path: Path, edges, chunk: int = 1 << 16) -> int:
    """Writes the edge list as text; returns the number of lines."""
    line = "{} {} {!r}\n".format
    m = edges.num_edges
    with open(path, "w", encoding="ascii") as f:
        for lo in range(0, m, chunk):
            hi = min(lo + chunk, m)
            f.write("".join(map(line, edges.src[lo:hi].tolist(), edges.dst[lo:hi].tolist(),
                                edges.weight[lo:hi].tolist())))
    return m
