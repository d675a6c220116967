"""varkel: graph analytics with a C++ core.

Rank any graph you hold (a NetworkX graph, a DiGraph, a SciPy sparse array,
a pandas DataFrame of edges, or arrays of sources and targets):

    import varkel
    ranking = varkel.rank(graph)                # a varkel.Ranking
    ranking.top(10), ranking.iterations, ranking.converged

The ranking engine, which reads a graph once and ranks it as often as asked,
on every core:

    from varkel import PageRank
    ranking = PageRank(graph).run(alpha=0.85)

readers and converters:

    from varkel import read_edgelist, from_networkx, to_networkx
    from varkel import from_pandas_edgelist, from_scipy_sparse_array, from_igraph

the two compiled modules the engine's numbers are checked against:

    from varkel.di_graph import DiGraph
    from varkel.pagerank import run_pagerank

and a command-line ranker, ``python -m varkel rank EDGES``.

Each name is imported when it is first used, so ``import varkel`` loads no
compiled module (and works in any subinterpreter).
"""

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    # "as" re-exports each name for type checkers (mypy --strict).
    from varkel._engine import PageRank as PageRank
    from varkel._networkx import from_networkx as from_networkx
    from varkel._networkx import to_networkx as to_networkx
    from varkel.convert import from_igraph as from_igraph
    from varkel.convert import from_pandas_edgelist as from_pandas_edgelist
    from varkel.convert import from_scipy_sparse_array as from_scipy_sparse_array
    from varkel.front import PowerIterationFailedConvergence as PowerIterationFailedConvergence
    from varkel.front import rank as rank
    from varkel.ranking import Ranking as Ranking
    from varkel.readers import read_edgelist as read_edgelist

# Public name -> the module that defines it.
_EXPORTS = {
    "PageRank": "varkel._engine",
    "PowerIterationFailedConvergence": "varkel.front",
    "Ranking": "varkel.ranking",
    "from_igraph": "varkel.convert",
    "from_networkx": "varkel._networkx",
    "from_pandas_edgelist": "varkel.convert",
    "from_scipy_sparse_array": "varkel.convert",
    "rank": "varkel.front",
    "read_edgelist": "varkel.readers",
    "to_networkx": "varkel._networkx",
}

__all__ = sorted(_EXPORTS)

# The one place the version is written; pyproject.toml reads it from here.
__version__ = "0.1.0"


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError("module 'varkel' has no attribute %r" % (name,))
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
