"""The graph NetworkX hands to the varkel backend: a varkel DiGraph made
from a NetworkX graph, and the ranking engine built on it once."""

from __future__ import annotations

from typing import Any

from varkel._networkx import digraph_of


class BackendGraph:
    """A NetworkX graph converted for the varkel backend.

    ``digraph`` holds G's nodes in G's order and its weighted edges (see
    varkel._networkx.adjacency_rows); ``graph`` is G's graph attribute
    dict.  The engine (varkel.PageRank) is built on the first ranking and
    kept."""

    __networkx_backend__ = "varkel"

    def __init__(self, G: Any, weight: str | None = "weight", default: float = 1.0,
                 graph_attrs: dict[Any, Any] | None = None) -> None:
        self.__networkx_cache__: dict[str, Any] = {}
        self.graph = dict(graph_attrs or {})
        self.weight = weight
        self._directed = G.is_directed()
        self._multigraph = G.is_multigraph()
        self.digraph, _ = digraph_of(G, weight, default)
        self._engine: Any = None

    def engine(self) -> Any:
        if self._engine is None:
            import varkel

            self._engine = varkel.PageRank(self.digraph)
        return self._engine

    def is_directed(self) -> bool:
        return bool(self._directed)

    def is_multigraph(self) -> bool:
        return bool(self._multigraph)

    def __len__(self) -> int:
        return len(self.digraph)

    def __iter__(self) -> Any:
        return iter(self.digraph.nodes)

    def __contains__(self, node: Any) -> bool:
        try:
            return self.digraph.has_node(node)
        except TypeError:
            return False

    def number_of_nodes(self) -> int:
        return len(self.digraph)

    def number_of_edges(self) -> int:
        return self.digraph.number_of_edges()
