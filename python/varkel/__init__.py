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

from varkel._engine import PageRank
from varkel._networkx import from_networkx, to_networkx
from varkel.convert import from_igraph, from_pandas_edgelist, from_scipy_sparse_array
from varkel.front import PowerIterationFailedConvergence, rank
from varkel.ranking import Ranking

__all__ = ["PageRank", "Ranking", "from_networkx", "to_networkx"]
__all__ += ["PowerIterationFailedConvergence", "from_igraph", "from_pandas_edgelist",
            "from_scipy_sparse_array", "rank"]

# The one place the version is written; pyproject.toml reads it from here.
__version__ = "0.1.0"
