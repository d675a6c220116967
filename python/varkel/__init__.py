"""varkel: graph analytics with a C++ core.

The package holds two compiled modules, imported on their own:

    from varkel.di_graph import DiGraph
    from varkel.pagerank import run_pagerank

conversions from and to NetworkX graphs (NetworkX is needed only for
to_networkx):

    from varkel import from_networkx, to_networkx

an edge list reader, the command-line ranker's:

    from varkel import read_edgelist

and a command-line ranker, ``python -m varkel rank EDGES``.
"""

from varkel._networkx import from_networkx, to_networkx
from varkel.readers import read_edgelist

__all__ = ["from_networkx", "read_edgelist", "to_networkx"]

# The one place the version is written; pyproject.toml reads it from here.
__version__ = "0.1.0"
