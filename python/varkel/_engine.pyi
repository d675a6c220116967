"""The ranking engine behind varkel.PageRank."""

from collections.abc import Buffer, Hashable, Mapping, Sequence
from typing import Any, Self, SupportsFloat, SupportsIndex, final

from varkel.di_graph import DiGraph
from varkel.ranking import Ranking

_Weights = Mapping[Any, SupportsFloat] | None
_Float = SupportsFloat | SupportsIndex

@final
class PageRank:
    """A DiGraph's weight matrix, read once, ranked as often as asked."""

    def __new__(cls, graph: DiGraph) -> Self: ...
    @classmethod
    def from_edges(
        cls,
        sources: Buffer | Sequence[Hashable],
        targets: Buffer | Sequence[Hashable],
        weights: Buffer | Sequence[_Float] | None = None,
    ) -> Self: ...
    def run(
        self,
        init_score: _Weights = None,
        personalization: _Weights = None,
        dangling_weight: _Weights = None,
        alpha: _Float = 0.85,
        max_iter: SupportsIndex = 100,
        tol: _Float = 1e-06,
        threads: int | None = None,
    ) -> Ranking: ...
    def run_many(
        self,
        personalizations: Sequence[_Weights],
        *,
        init_scores: Sequence[_Weights] | None = None,
        dangling_weights: Sequence[_Weights] | None = None,
        alpha: _Float = 0.85,
        max_iter: SupportsIndex = 100,
        tol: _Float = 1e-06,
        threads: int | None = None,
    ) -> list[Ranking]: ...
    @property
    def num_nodes(self) -> int: ...
    @property
    def num_edges(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    @property
    def nodes(self) -> tuple[Any, ...]: ...
