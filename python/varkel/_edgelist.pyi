"""The command-line ranker's native reading of edge list blocks."""

def parse_block(
    data: bytes, columns: int, separator: str | None, int_nodes: bool, /
) -> (
    list[tuple[str, str] | tuple[str, str, float] | tuple[int, int] | tuple[int, int, float]] | None
): ...
