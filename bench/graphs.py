"""Benchmark graphs as plain edge arrays.

Every library under test gets the same graph: nodes 0 .. N-1, each with at
least one edge, no self-loops and no parallel edges (the first weight of a
repeated pair is kept), edges in one fixed order.  Two sources:

- graph-tool's bundled collection: the directed graphs as they are, the
  undirected ones taken both ways (u -> v and v -> u for every edge);
- synthetic power-law digraphs drawn with a fixed seed.
"""

from __future__ import annotations

import dataclasses

try:
    import numpy as np
except ImportError:
    # The free-threaded interpreter has no NumPy; it still needs the graphs'
    # names, and reads the graphs themselves from files (bench/edgefile.py).
    np = None

# Directed graphs of graph-tool's collection, and undirected ones that are
# taken both ways.
COLLECTION_DIRECTED = ("celegansneural", "polblogs", "serengeti-foodweb", "pgp-strong-2009")
COLLECTION_UNDIRECTED = ("email-Enron", "as-22july06")

# Edge weights where the collection has them.
COLLECTION_WEIGHT = {"celegansneural": "value"}


@dataclasses.dataclass
class EdgeList:
    name: str
    kind: str
    num_nodes: int
    src: np.ndarray      # int64, node of the edge's tail
    dst: np.ndarray      # int64, node of the edge's head
    weight: np.ndarray   # float64

    @property
    def num_edges(self) -> int:
        return int(self.src.size)

    def out_weight_sum(self) -> np.ndarray:
        return np.bincount(self.src, weights=self.weight, minlength=self.num_nodes)


def first_occurrences(keys: np.ndarray) -> np.ndarray:
    """Ascending positions of the first occurrence of each distinct key
    (a stable sort, which is much faster than np.unique on large arrays)."""
    if keys.size == 0:
        return np.empty(0, dtype=np.int64)
    order = np.argsort(keys, kind="stable")
    ordered = keys[order]
    fresh = np.empty(keys.size, dtype=bool)
    fresh[0] = True
    np.not_equal(ordered[1:], ordered[:-1], out=fresh[1:])
    first = order[fresh]
    first.sort()
    return first


def canonical(name: str, kind: str, src, dst, weight) -> EdgeList:
    """Drops self-loops and repeated pairs (keeping the first), and
    renumbers the nodes that have edges as 0 .. N-1 in ascending order of
    their old numbers.  The edge order is otherwise kept."""
    src = np.asarray(src, dtype=np.int64)
    dst = np.asarray(dst, dtype=np.int64)
    weight = np.asarray(weight, dtype=np.float64)
    if not (src.shape == dst.shape == weight.shape) or src.ndim != 1:
        raise ValueError("src, dst and weight must be 1-d arrays of one length")
    keep = src != dst
    src, dst, weight = src[keep], dst[keep], weight[keep]
    if src.size:
        if min(src.min(), dst.min()) < 0:
            raise ValueError("node numbers must not be negative")
        present = np.zeros(int(max(src.max(), dst.max())) + 1, dtype=bool)
        present[src] = True
        present[dst] = True
        new_id = np.cumsum(present, dtype=np.int64) - 1
        n = int(new_id[-1]) + 1
        src, dst = new_id[src], new_id[dst]
        first = first_occurrences(src * n + dst)
        src, dst, weight = src[first], dst[first], weight[first]
    else:
        n = 0
    return EdgeList(name, kind, n, src, dst, weight)


def collection_names() -> tuple[str, ...]:
    return COLLECTION_DIRECTED + COLLECTION_UNDIRECTED


def load_collection(name: str) -> EdgeList:
    """A graph of graph-tool's bundled collection (read from the files that
    come with graph-tool; nothing is fetched)."""
    import graph_tool.collection

    if name not in collection_names():
        raise KeyError(f"not a benchmark graph of the collection: {name!r}")
    g = graph_tool.collection.data[name]
    # Property arrays are indexed by edge index, get_edges() lists the
    # edges in iteration order: the index column lines them up.
    edges = g.get_edges([g.edge_index])
    src, dst = edges[:, 0], edges[:, 1]
    prop = COLLECTION_WEIGHT.get(name)
    if prop is not None:
        weight = np.asarray(g.edge_properties[prop].a, dtype=np.float64)[edges[:, 2]]
    else:
        weight = np.ones(src.size)
    if g.is_directed():
        if name not in COLLECTION_DIRECTED:
            raise ValueError(f"{name} is directed, expected an undirected graph")
        return canonical(name, "directed", src, dst, weight)
    if name not in COLLECTION_UNDIRECTED:
        raise ValueError(f"{name} is undirected, expected a directed graph")
    # Both ways, each reverse edge right after its forward edge.
    both_src = np.empty(2 * src.size, dtype=np.int64)
    both_dst = np.empty(2 * src.size, dtype=np.int64)
    both_src[0::2], both_src[1::2] = src, dst
    both_dst[0::2], both_dst[1::2] = dst, src
    return canonical(name, "undirected, both ways", both_src, both_dst, np.repeat(weight, 2))


def synthetic_name(num_edges: float, order: str = "sorted") -> str:
    mantissa, exponent = f"{num_edges:.0e}".split("e")
    name = f"powerlaw-{mantissa}e{int(exponent)}"
    return name if order == "sorted" else f"{name}-{order}"


def synthetic(num_edges: int, seed: int = 1, degree: float = 8.0,
              out_exponent: float = 0.6, in_exponent: float = 0.9,
              order: str = "sorted") -> EdgeList:
    """A power-law digraph with `num_edges` edges on about num_edges / degree
    nodes (fewer: nodes that draw no edge are dropped).

    Each edge draws its tail with probability proportional to
    (rank + 1) ** -out_exponent and its head likewise with in_exponent, the
    ranks scattered over the nodes by fixed random permutations: expected
    degrees follow power laws with tails of exponent 1 + 1/exponent (about
    2.7 out, 2.1 in).  Weights are uniform in [0.5, 1.5).  With order
    "sorted" the edges are grouped by tail, the heads of one tail in random
    order (as an edge list sorted by source lists them); with "shuffled"
    they come in random order.  Same arguments, same graph."""
    num_edges = int(num_edges)
    if order not in ("sorted", "shuffled"):
        raise ValueError(f"order must be 'sorted' or 'shuffled', not {order!r}")
    if num_edges < 1:
        raise ValueError("num_edges must be at least 1")
    rng = np.random.default_rng(seed)
    n = max(2, int(round(num_edges / degree)))
    ranks = np.arange(1, n + 1, dtype=np.float64)

    def law(exponent):
        cdf = np.cumsum(ranks ** -exponent)
        cdf /= cdf[-1]
        return cdf, rng.permutation(n)

    out_cdf, out_perm = law(out_exponent)
    in_cdf, in_perm = law(in_exponent)

    def draw(cdf, perm, k):
        # Sorted queries make the binary searches cache-friendly; the
        # permutation afterwards restores independent draws.
        u = rng.random(k)
        u.sort()
        r = np.minimum(np.searchsorted(cdf, u), n - 1)
        return perm[r][rng.permutation(k)]

    keys = np.empty(0, dtype=np.int64)
    while keys.size < num_edges:
        # Pairs of hubs repeat: draw a little more than is missing.
        k = int((num_edges - keys.size) * 1.15) + 16
        s = draw(out_cdf, out_perm, k)
        t = draw(in_cdf, in_perm, k)
        both = np.concatenate([keys, (s * n + t)[s != t]])
        keys = both[first_occurrences(both)]
    keys = keys[rng.permutation(keys.size)[:num_edges]]
    src, dst = keys // n, keys % n
    weight = rng.uniform(0.5, 1.5, keys.size)
    if order == "sorted":
        by_tail = np.argsort(src, kind="stable")
        src, dst, weight = src[by_tail], dst[by_tail], weight[by_tail]
    kind = f"synthetic power law, edges {'grouped by tail' if order == 'sorted' else 'shuffled'}"
    return canonical(synthetic_name(num_edges, order), kind, src, dst, weight)
