"""varkel.Ranking: the scores of one PageRank run, by node name.

A read-only Mapping of node name to score (a float), in the graph's node
order, with what the run found out about itself: how many iterations it
ran, the last L1 change between iterates and whether that change fell below
the threshold (num_nodes * tol).
"""

from __future__ import annotations

import heapq
from collections.abc import ItemsView, Iterator, Mapping, ValuesView
from typing import Any


class Ranking(Mapping):
    """Scores by node name, in node order; made by PageRank.run."""

    __slots__ = ("_names", "_scores", "_index", "iterations", "residual", "converged")

    def __init__(self, names: tuple, scores: bytes, iterations: int, residual: float,
                 converged: bool) -> None:
        self._names = names
        # float64 in node order: memoryview indexing gives Python floats.
        self._scores = memoryview(scores).cast("d")
        self._index: dict | None = None
        self.iterations = iterations
        self.residual = residual
        self.converged = converged

    def _positions(self) -> dict:
        index = self._index
        if index is None:
            index = dict(zip(self._names, range(len(self._names))))
            self._index = index
        return index

    def __getitem__(self, name: Any) -> float:
        return self._scores[self._positions()[name]]

    def __contains__(self, name: object) -> bool:
        try:
            return name in self._positions()
        except TypeError:
            return False

    def __iter__(self) -> Iterator:
        return iter(self._names)

    def __len__(self) -> int:
        return len(self._names)

    def values(self):  # noqa: D102 -- Mapping.values, without a lookup per name
        return _Values(self)

    def items(self):  # noqa: D102 -- Mapping.items, without a lookup per name
        return _Items(self)

    def __repr__(self) -> str:
        return (f"<Ranking of {len(self)} nodes: {self.iterations} iterations, "
                f"residual {self.residual!r}, converged={self.converged}>")

    def top(self, k: int) -> list[tuple[Any, float]]:
        """The k highest scores as (name, score), highest first; equal
        scores in node order."""
        scores = self._scores
        best = heapq.nlargest(k, range(len(scores)), key=scores.__getitem__)
        return [(self._names[i], scores[i]) for i in best]

    def to_numpy(self):
        """The scores as a float64 NumPy array in node order (a copy)."""
        import numpy as np

        return np.frombuffer(self._scores, dtype=np.float64).copy()

    def to_pandas(self):
        """The scores as a pandas Series indexed by node name."""
        import pandas as pd

        return pd.Series(self.to_numpy(), index=list(self._names), name="pagerank")


class _Values(ValuesView):
    __slots__ = ()

    def __iter__(self):
        return iter(self._mapping._scores)


class _Items(ItemsView):
    __slots__ = ()

    def __iter__(self):
        return zip(self._mapping._names, self._mapping._scores)
