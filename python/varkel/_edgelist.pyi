"""The command-line ranker's native reading of edge list blocks."""

def parse_block(
    data: bytes, columns: int, separator: str | None, int_nodes: bool, /
) -> (
    list[tuple[str, str] | tuple[str, str, float] | tuple[int, int] | tuple[int, int, float]] | None
): ...

class _NameTable: ...  # a capsule: the names of a file's blocks

def name_table(int_nodes: bool, /) -> _NameTable: ...
def parse_indexed(
    data: bytes,
    columns: int,
    separator: str | None,
    int_nodes: bool,
    undirected: bool,
    table: _NameTable | None = None,
    /,
) -> (
    tuple[
        list[str] | list[int],  # names (with a table: only the new ones)
        bytes,  # sources, native int64
        bytes,  # targets, native int64
        bytes | None,  # weights, native float64
        int,  # edge lines
        float | None,  # the weights' min()
        float | None,  # and max()
        list[str] | list[int],  # self-loops (undirected)
    ]
    | None
): ...
