"""The native edge list reader of varkel.cli.reading."""

from typing import final

@final
class NameTable:
    """The names of one file, numbered across its blocks."""

    def __init__(self, int_nodes: bool, order: bool = True) -> None: ...
    def __len__(self) -> int: ...

@final
class Rows:
    """One block of an edge list as read_rows() reads it."""

    @property
    def names(self) -> list[str] | list[int]: ...  # new to the table, by number
    @property
    def sources(self) -> bytes: ...  # native int64 name numbers
    @property
    def targets(self) -> bytes: ...
    @property
    def weights(self) -> bytes | None: ...  # native float64; None without a weight column
    @property
    def lines(self) -> int: ...
    @property
    def low(self) -> float | None: ...  # the weights' min() and max()
    @property
    def high(self) -> float | None: ...
    @property
    def loops(self) -> list[str] | list[int]: ...  # self-loops (undirected), each once
    @property
    def ascending(self) -> int: ...  # lines with source < target
    @property
    def descending(self) -> int: ...  # and source > target

def read_rows(
    data: bytes,
    separator: str | None,
    columns: int,
    source: int,
    target: int,
    weight: int,
    undirected: bool,
    table: NameTable,
    /,
) -> Rows | None: ...
