"""varkel.dask: the ranking of ``varkel.pagerank.run_pagerank`` on a Dask
distributed cluster, for graphs that outgrow one process.

``rank(edges, client=...)`` takes a Dask DataFrame of rows (source, target[,
weight]) or a path or glob of edge list files, which the workers read, and
returns a ``Ranking`` whose ``scores`` is a partitioned Dask Series indexed
by node name.  With ``exact=True`` (the default) the scores are the bits
that ``run_pagerank`` gives for a ``DiGraph`` built by ``add_edges_from``
from the same rows in the same order.

Needs NumPy, pandas, dask and distributed (``pip install 'varkel[dask]'``).
"""

_NEEDED = ("numpy", "pandas", "dask", "distributed")


def _check_dependencies():
    """Raises ImportError naming the packages that are missing.  NumPy and
    pandas are imported (an interpreter without a build of them fails
    here, cleanly); dask and distributed are only looked up as installed
    distributions, since importing distributed also loads compiled helpers
    (psutil) that may not be built for this interpreter either."""
    import importlib
    import importlib.metadata

    missing = []
    for name in _NEEDED[:2]:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    for name in _NEEDED[2:]:
        try:
            importlib.metadata.distribution(name)
        except importlib.metadata.PackageNotFoundError:
            missing.append(name)
    if missing:
        raise ImportError("varkel.dask needs %s, which %s not installed (pip install "
                          "'varkel[dask]')" % (", ".join(missing),
                                                "is" if len(missing) == 1 else "are"),
                          name=missing[0])


_check_dependencies()

import warnings  # noqa: E402

with warnings.catch_warnings():
    # Without dask-expr, dask.dataframe warns on import that it uses its
    # legacy DataFrame, which is the one varkel.dask is written for.
    warnings.filterwarnings("ignore", category=FutureWarning, module="dask.dataframe")
    from varkel.dask._rank import Ranking, rank  # noqa: E402

__all__ = ["rank", "Ranking"]
