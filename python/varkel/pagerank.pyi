"""PageRank by power iteration over a weighted DiGraph."""

from typing import Any

from varkel.di_graph import DiGraph

__all__ = ["run_pagerank"]

def run_pagerank(
    graph: DiGraph,
    init_score: dict[Any, float] | None = None,
    personalization: dict[Any, float] | None = None,
    dangling_weight: dict[Any, float] | None = None,
    alpha: float = 0.85,
    max_iter: int = 100,
    tol: float = 1e-06,
) -> dict[Any, float]:
    """Ranks the nodes of ``graph``; returns a new dict from every node name
    to its score.

    The three dicts map node names to weights (exactly ``dict``, not a
    subclass) and are each normalised by the sum of their values; a missing
    node gets 0.  Without ``init_score`` or ``personalization`` every node
    gets 1/N; without ``dangling_weight`` the personalization is used.  The
    iteration stops once the L1 change of the scores is below N * ``tol``,
    or after ``max_iter`` iterations, returning the last vector either way.
    """
