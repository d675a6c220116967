"""The object NetworkX loads as the varkel backend (entry point
networkx.backends), with NetworkX's pagerank on varkel's engine."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

from varkel.backend.graph import BackendGraph

IMPLEMENTED = frozenset({"pagerank"})


def _known(vector: Mapping[Any, Any] | None, G: BackendGraph) -> dict[Any, Any] | None:
    """vector restricted to G's nodes, as NetworkX reads it
    (``vector.get(n, 0)`` for each node n)."""
    if vector is None:
        return None
    return {key: value for key, value in vector.items() if key in G}


class BackendInterface:
    """convert_from_nx, convert_to_nx, can_run, should_run and pagerank."""

    @staticmethod
    def convert_from_nx(G: Any, edge_attrs: Any = None, node_attrs: Any = None,
                        preserve_edge_attrs: bool = False, preserve_node_attrs: bool = False,
                        preserve_graph_attrs: bool = False, name: str | None = None,
                        graph_name: str | None = None) -> BackendGraph:
        """G as a BackendGraph.  edge_attrs is NetworkX's {attribute:
        default} for the call ({"weight": 1} for pagerank's default, None
        for weight=None); only one weight attribute is used."""
        if isinstance(G, BackendGraph):
            return G
        weight, default = None, 1.0
        if edge_attrs:
            if len(edge_attrs) != 1:
                raise NotImplementedError("the varkel backend reads one edge weight attribute")
            ((weight, default),) = edge_attrs.items()
            default = 1.0 if default is None else default
        return BackendGraph(G, weight, default,
                            graph_attrs=G.graph if preserve_graph_attrs else None)

    @staticmethod
    def convert_to_nx(obj: Any, *, name: str | None = None) -> Any:
        """pagerank's result is a dict already; a BackendGraph goes back as a
        networkx.DiGraph."""
        if isinstance(obj, BackendGraph):
            from varkel._networkx import to_networkx

            return to_networkx(obj.digraph, weight=obj.weight or "weight")
        return obj

    @staticmethod
    def can_run(name: str, args: Any, kwargs: Any) -> bool | str:
        if name not in IMPLEMENTED:
            return f"the varkel backend does not implement {name}"
        return True

    @staticmethod
    def should_run(name: str, args: Any, kwargs: Any) -> bool | str:
        # Converting costs about what NetworkX spends building its matrix,
        # and the ranking itself is faster on every size; nothing to refuse.
        return name in IMPLEMENTED

    @staticmethod
    def pagerank(G: Any, alpha: float = 0.85, personalization: Any = None,
                 max_iter: int = 100, tol: float = 1e-06, nstart: Any = None,
                 weight: Any = "weight", dangling: Any = None) -> dict[Any, float]:
        """nx.pagerank on varkel's engine: the same parameters, defaults,
        result (a dict in G's node order) and errors."""
        import networkx as nx

        if not isinstance(G, BackendGraph):
            G = BackendInterface.convert_from_nx(
                G, edge_attrs=None if weight is None else {weight: 1})
        if len(G) == 0:
            return {}
        p = _known(personalization, G)
        if p is not None and sum(p.values()) == 0:
            raise ZeroDivisionError("division by zero")
        ranking = G.engine().run(
            init_score=_known(nstart, G), personalization=p,
            dangling_weight=_known(dangling, G), alpha=float(alpha), max_iter=int(max_iter),
            tol=float(tol))
        if not ranking.converged or not math.isfinite(ranking.residual):
            raise nx.PowerIterationFailedConvergence(max_iter)
        return dict(ranking.items())
