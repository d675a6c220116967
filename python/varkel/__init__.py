"""varkel: graph analytics with a C++ core.

The package holds two compiled modules, imported on their own:

    from varkel.di_graph import DiGraph
    from varkel.pagerank import run_pagerank

conversions from and to NetworkX graphs (NetworkX is needed only for
to_networkx):

    from varkel import from_networkx, to_networkx

and a command-line ranker, ``python -m varkel rank EDGES``.
"""

from varkel._networkx import from_networkx, to_networkx
from varkel.convert import from_igraph, from_pandas_edgelist, from_scipy_sparse_array

__all__ = ["from_networkx", "to_networkx"]
__all__ += ["from_igraph", "from_pandas_edgelist", "from_scipy_sparse_array"]

# The one place the version is written; pyproject.toml reads it from here.
__version__ = "0.1.0"
