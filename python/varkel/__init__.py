"""varkel: graph analytics with a C++ core.

The package holds two compiled modules, imported on their own:

    from varkel.di_graph import DiGraph
    from varkel.pagerank import run_pagerank

conversions from and to NetworkX graphs (NetworkX is needed only for
to_networkx):

    from varkel import from_networkx, to_networkx

the ranking engine, which reads a graph once and ranks it as often as asked,
on every core:

    from varkel import PageRank
    ranking = PageRank(graph).run(alpha=0.85)   # a varkel.Ranking

and a command-line ranker, ``python -m varkel rank EDGES``.
"""

from varkel._networkx import from_networkx, to_networkx

__all__ = ["PageRank", "Ranking", "from_networkx", "to_networkx"]


def __getattr__(name):
    # The engine is loaded on first use, not with the package: importing
    # varkel.di_graph alone (in a subinterpreter, say, which the engine does
    # not support) loads no other compiled module.
    if name == "PageRank":
        from varkel._engine import PageRank as value
    elif name == "Ranking":
        from varkel.ranking import Ranking as value
    else:
        raise AttributeError(f"module 'varkel' has no attribute {name!r}")
    globals()[name] = value
    return value

# The one place the version is written; pyproject.toml reads it from here.
__version__ = "0.1.0"
