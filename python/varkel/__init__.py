"""varkel: graph analytics with a C++ core.

The package holds two compiled modules, imported on their own:

    from varkel.di_graph import DiGraph
    from varkel.pagerank import run_pagerank

and a command-line ranker, ``python -m varkel rank EDGES``.
"""

# The one place the version is written; pyproject.toml reads it from here.
__version__ = "0.1.0"
