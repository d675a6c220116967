"""varkel as a NetworkX backend: ``nx.pagerank(G, backend="varkel")``.

NetworkX finds it through the entry points ``networkx.backends`` (the
object ``backend_interface`` here) and ``networkx.backend_info``
(``varkel.backend.info:get_info``) of the installed distribution, and then
dispatches to it as to any backend: with ``backend="varkel"`` or through
``nx.config.backend_priority``.  NetworkX converts a graph once, with
``backend_interface.convert_from_nx``, and keeps the converted graph in the
original's ``__networkx_cache__`` while the original is not changed
(``nx.config.cache_converted_graphs``); the converted graph keeps the
ranking engine it builds, so later calls skip both steps.

The function has NetworkX's own parameters, defaults and behaviour
(``tol`` per node, unknown personalization keys ignored,
``networkx.PowerIterationFailedConvergence``); ``varkel.rank`` is the
function with varkel's.
"""

from varkel.backend.interface import BackendInterface

backend_interface = BackendInterface()

__all__ = ["BackendInterface", "backend_interface"]
