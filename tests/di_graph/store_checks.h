// Helpers for the graph store's tests: an owning handle, the ways the
// module drives the store (a node becomes live in two steps, an edge is
// added or re-weighted), a walk of the lists, an invariant checker, a plain
// model to compare with, and a deterministic random source.
//
// CheckStore() looks at the store from every side at once: the node
// vector and the counts, each node's out and in lists, the edge index and
// the two free lists.  It returns the first disagreement it finds, so a
// test can run it after every step and stop at the step that broke.
#ifndef VARKEL_TESTS_DI_GRAPH_STORE_CHECKS_H
#define VARKEL_TESTS_DI_GRAPH_STORE_CHECKS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "graph_records.h"
#include "store.h"

namespace varkel_test {

using varkel::EdgeData;
using varkel::GraphArrays;
using varkel::GraphData;
using varkel::GraphStore;
using varkel::NodeData;
using varkel::NodeRecord;

struct StoreDeleter {
    void
    operator()(GraphStore *s) const
    {
        varkel::store_free(s);
    }
};
using StorePtr = std::unique_ptr<GraphStore, StoreDeleter>;

inline StorePtr
new_store()
{
    return StorePtr(varkel::store_new());
}

inline std::int64_t
slots_of(const GraphStore *s)
{
    return static_cast<std::int64_t>(s->nodes.size());
}

// The record of a slot as the kernel reads it: null for an empty slot.
inline NodeData *
node_of(const GraphStore *s, std::int64_t slot)
{
    return s->nodes.begin[slot];
}

// A node as the module adds one: a slot is opened, then filled.
inline std::int64_t
add_node(GraphStore *s)
{
    NodeRecord *rec = nullptr;
    std::int64_t slot = varkel::store_open_slot(s, &rec);
    if (slot >= 0) {
        varkel::store_fill_slot(s, slot, rec);
    }
    return slot;
}

// An edge as the module adds one (add_edge_by_slots): an existing edge
// takes the new weight, a new one goes in.  True when the edge is new.
inline bool
put_edge(GraphStore *s, std::int64_t src, std::int64_t dst, double weight)
{
    EdgeData *e = varkel::store_find_edge(s, src, dst);
    if (e != nullptr) {
        e->weight = weight;
        return false;
    }
    EXPECT_TRUE(varkel::store_reserve_edge(s));
    EXPECT_NE(varkel::store_add_edge(s, src, dst, weight), nullptr);
    return true;
}

// Removes the edge src -> dst when there is one; true when there was.
inline bool
take_edge(GraphStore *s, std::int64_t src, std::int64_t dst)
{
    EdgeData *e = varkel::store_find_edge(s, src, dst);
    if (e == nullptr) {
        return false;
    }
    varkel::store_remove_edge(s, e);
    return true;
}

// The far ends of a node's out list (targets) or in list (sources), from
// the head, at most `limit` of them so that a cycle cannot hang a test.
inline std::vector<std::int64_t>
out_targets(const GraphStore *s, std::int64_t slot, std::size_t limit = 1u << 20)
{
    std::vector<std::int64_t> r;
    for (const EdgeData *e = node_of(s, slot)->out_edges; e != nullptr && r.size() < limit;
         e = e->next_out) {
        r.push_back(e->dst);
    }
    return r;
}

inline std::vector<std::int64_t>
in_sources(const GraphStore *s, std::int64_t slot, std::size_t limit = 1u << 20)
{
    std::vector<std::int64_t> r;
    for (const EdgeData *e = node_of(s, slot)->in_edges; e != nullptr && r.size() < limit;
         e = e->next_in) {
        r.push_back(e->src);
    }
    return r;
}

template <typename T>
std::size_t
carved_count(varkel::Slab<T> &slab)
{
    std::size_t n = 0;
    slab.for_each_carved([&n](T *) { n++; });
    return n;
}

// How full the index may be: at most three quarters, as the store keeps
// it, or beyond that (but never without a free entry) after the store
// could not get the memory to rebuild it larger.
enum class Load { bounded, any };

inline ::testing::AssertionResult
CheckStore(GraphStore *s, Load load = Load::bounded)
{
    std::ostringstream why;
    auto fail = [&why]() { return ::testing::AssertionFailure() << why.str(); };

    // The record the kernel is handed is the store's own first word.
    if (static_cast<void *>(&s->data) != static_cast<void *>(s) || s->data.nodes != &s->nodes) {
        why << "GraphData is not the head of the store or does not point at its node vector";
        return fail();
    }
    const std::int64_t slots = slots_of(s);
    if (s->nodes.end < s->nodes.begin || s->nodes.capacity < s->nodes.end) {
        why << "node vector bounds out of order";
        return fail();
    }

    // Nodes: a live slot's record knows its slot; the count matches.
    std::int64_t live = 0;
    std::set<const NodeData *> live_records;
    for (std::int64_t i = 0; i < slots; i++) {
        const NodeData *node = node_of(s, i);
        if (node == nullptr) {
            continue;
        }
        live++;
        if (!live_records.insert(node).second) {
            why << "slot " << i << " shares its record with another slot";
            return fail();
        }
        if (node->slot != i) {
            why << "slot " << i << " holds the record of slot " << node->slot;
            return fail();
        }
    }
    if (live != s->data.num_nodes) {
        why << "num_nodes is " << s->data.num_nodes << " but " << live << " slots are live";
        return fail();
    }

    // Lists: every edge on its source's out list and its target's in list,
    // once each; the degrees are the lists' lengths.
    const std::int64_t num_edges = s->data.num_edges;
    const std::size_t bound = static_cast<std::size_t>(std::max<std::int64_t>(num_edges, 0)) + 1;
    std::set<const EdgeData *> on_out;
    std::set<const EdgeData *> on_in;
    for (std::int64_t i = 0; i < slots; i++) {
        const NodeData *node = node_of(s, i);
        if (node == nullptr) {
            continue;
        }
        std::size_t n = 0;
        for (const EdgeData *e = node->out_edges; e != nullptr; e = e->next_out) {
            if (++n > bound) {
                why << "out list of slot " << i << " is longer than num_edges (a cycle?)";
                return fail();
            }
            if (e->src != i || e->dst < 0 || e->dst >= slots || node_of(s, e->dst) == nullptr) {
                why << "out list of slot " << i << " holds " << e->src << " -> " << e->dst;
                return fail();
            }
            if (!on_out.insert(e).second) {
                why << "edge " << e->src << " -> " << e->dst << " is on two out lists";
                return fail();
            }
        }
        if (static_cast<std::int64_t>(n) != node->out_degree) {
            why << "slot " << i << ": out_degree " << node->out_degree << ", out list " << n;
            return fail();
        }
        n = 0;
        for (const EdgeData *e = node->in_edges; e != nullptr; e = e->next_in) {
            if (++n > bound) {
                why << "in list of slot " << i << " is longer than num_edges (a cycle?)";
                return fail();
            }
            if (e->dst != i || e->src < 0 || e->src >= slots || node_of(s, e->src) == nullptr) {
                why << "in list of slot " << i << " holds " << e->src << " -> " << e->dst;
                return fail();
            }
            if (!on_in.insert(e).second) {
                why << "edge " << e->src << " -> " << e->dst << " is on two in lists";
                return fail();
            }
        }
        if (static_cast<std::int64_t>(n) != node->in_degree) {
            why << "slot " << i << ": in_degree " << node->in_degree << ", in list " << n;
            return fail();
        }
    }
    if (on_out != on_in) {
        why << "the out lists and the in lists hold different edges";
        return fail();
    }
    if (static_cast<std::int64_t>(on_out.size()) != num_edges) {
        why << "num_edges is " << num_edges << " but the lists hold " << on_out.size();
        return fail();
    }

    // Index: a power of two of entries, at most three quarters taken, each
    // live edge in exactly one entry, and every lookup lands on its record.
    const std::size_t entries = s->index_mask + 1;
    if ((entries & s->index_mask) != 0) {
        why << "index has " << entries << " entries, not a power of two";
        return fail();
    }
    std::size_t used = 0;
    std::size_t removed = 0;
    std::set<const EdgeData *> indexed;
    for (std::size_t i = 0; i < entries; i++) {
        std::uint64_t entry = s->index[i];
        if (entry == varkel::free_entry) {
            continue;
        }
        if (entry == varkel::removed_entry) {
            removed++;
            continue;
        }
        const EdgeData *e = varkel::entry_edge(entry);
        if (on_out.count(e) == 0) {
            why << "index entry " << i << " names a record that is not a live edge";
            return fail();
        }
        if (!indexed.insert(e).second) {
            why << "edge " << e->src << " -> " << e->dst << " is in the index twice";
            return fail();
        }
        used++;
    }
    if (used != s->index_used || removed != s->index_removed) {
        why << "index counts used/removed " << s->index_used << "/" << s->index_removed
            << " but the table holds " << used << "/" << removed;
        return fail();
    }
    if (indexed.size() != on_out.size()) {
        why << "index holds " << indexed.size() << " edges, the lists " << on_out.size();
        return fail();
    }
    if (used + removed >= entries ||
        (load == Load::bounded && 4 * (used + removed) > 3 * entries)) {
        why << "index too full: " << used + removed << " of " << entries << " entries taken";
        return fail();
    }
    for (const EdgeData *e : on_out) {
        if (varkel::store_find_edge(s, e->src, e->dst) != e) {
            why << "lookup of " << e->src << " -> " << e->dst << " misses its record";
            return fail();
        }
    }

    // Free lists: freed records are marked and disjoint from the live ones;
    // together they account for every record carved.
    const std::size_t carved_edges = carved_count(s->edge_slab);
    const std::size_t carved_nodes = carved_count(s->node_slab);
    std::size_t free_edges = 0;
    for (const EdgeData *e = s->free_edges; e != nullptr; e = e->next_out) {
        if (++free_edges > carved_edges) {
            why << "edge free list is longer than the slab (a cycle?)";
            return fail();
        }
        if (e->src != varkel::freed_edge || on_out.count(e) != 0) {
            why << "edge free list holds a live record";
            return fail();
        }
    }
    if (free_edges + on_out.size() != carved_edges) {
        why << "edge records: " << on_out.size() << " live + " << free_edges << " free of "
            << carved_edges << " carved";
        return fail();
    }
    std::size_t free_nodes = 0;
    for (const NodeRecord *r = s->free_nodes; r != nullptr; r = r->next_free) {
        if (++free_nodes > carved_nodes) {
            why << "node free list is longer than the slab (a cycle?)";
            return fail();
        }
        if (live_records.count(&r->data) != 0) {
            why << "node free list holds the record of live slot " << r->data.slot;
            return fail();
        }
    }
    if (free_nodes + live_records.size() != carved_nodes) {
        why << "node records: " << live_records.size() << " live + " << free_nodes << " free of "
            << carved_nodes << " carved";
        return fail();
    }
    return ::testing::AssertionSuccess();
}

// What the store should hold, kept the plain way: which slots are live,
// the weight of each edge, and each node's lists as sequences from the
// head (new edges first; removal and re-weighting keep the others' order).
struct Model {
    std::vector<bool> live;
    std::map<std::pair<std::int64_t, std::int64_t>, double> weight;
    std::vector<std::vector<std::int64_t>> out;  // targets, head first
    std::vector<std::vector<std::int64_t>> in;   // sources, head first

    std::int64_t
    add_node()
    {
        live.push_back(true);
        out.emplace_back();
        in.emplace_back();
        return static_cast<std::int64_t>(live.size()) - 1;
    }

    void
    put_edge(std::int64_t src, std::int64_t dst, double w)
    {
        auto key = std::make_pair(src, dst);
        if (weight.count(key) == 0) {
            out[src].insert(out[src].begin(), dst);
            in[dst].insert(in[dst].begin(), src);
        }
        weight[key] = w;
    }

    void
    remove_edge(std::int64_t src, std::int64_t dst)
    {
        weight.erase(std::make_pair(src, dst));
        out[src].erase(std::find(out[src].begin(), out[src].end(), dst));
        in[dst].erase(std::find(in[dst].begin(), in[dst].end(), src));
    }

    void
    remove_node(std::int64_t slot)
    {
        std::vector<std::pair<std::int64_t, std::int64_t>> gone;
        for (const auto &kv : weight) {
            if (kv.first.first == slot || kv.first.second == slot) {
                gone.push_back(kv.first);
            }
        }
        for (const auto &key : gone) {
            remove_edge(key.first, key.second);
        }
        live[slot] = false;
    }

    std::int64_t
    num_nodes() const
    {
        return static_cast<std::int64_t>(std::count(live.begin(), live.end(), true));
    }
};

inline std::uint64_t
bits_of(double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// The store against the model: counts, slots, both lists of every node in
// order, and every weight to the bit.
inline ::testing::AssertionResult
MatchesModel(GraphStore *s, const Model &m)
{
    std::ostringstream why;
    auto fail = [&why]() { return ::testing::AssertionFailure() << why.str(); };
    if (slots_of(s) != static_cast<std::int64_t>(m.live.size())) {
        why << "store has " << slots_of(s) << " slots, model " << m.live.size();
        return fail();
    }
    if (s->data.num_nodes != m.num_nodes() ||
        s->data.num_edges != static_cast<std::int64_t>(m.weight.size())) {
        why << "store counts " << s->data.num_nodes << " nodes " << s->data.num_edges
            << " edges, model " << m.num_nodes() << " " << m.weight.size();
        return fail();
    }
    for (std::int64_t i = 0; i < slots_of(s); i++) {
        if ((node_of(s, i) != nullptr) != m.live[i]) {
            why << "slot " << i << " live in one and empty in the other";
            return fail();
        }
        if (!m.live[i]) {
            continue;
        }
        if (out_targets(s, i) != m.out[i] || in_sources(s, i) != m.in[i]) {
            why << "lists of slot " << i << " differ from the model in content or order";
            return fail();
        }
    }
    for (const auto &kv : m.weight) {
        const EdgeData *e = varkel::store_find_edge(s, kv.first.first, kv.first.second);
        if (e == nullptr || bits_of(e->weight) != bits_of(kv.second)) {
            why << "edge " << kv.first.first << " -> " << kv.first.second
                << (e == nullptr ? " missing" : " has another weight");
            return fail();
        }
    }
    return ::testing::AssertionSuccess();
}

// The store laid out as arrays the way DiGraph.__getstate__ lays it out:
// live slots renumbered 0, 1, ... in order; the edges of each out list
// from the head; and each node's in list, as sources, from the head.
struct Arrays {
    std::int64_t num_nodes = 0;
    std::vector<std::int64_t> src;
    std::vector<std::int64_t> dst;
    std::vector<double> weight;
    std::vector<std::int64_t> in_src;

    GraphArrays
    view() const
    {
        GraphArrays a;
        a.num_nodes = num_nodes;
        a.num_edges = static_cast<std::int64_t>(src.size());
        a.src = src.data();
        a.dst = dst.data();
        a.weight = weight.data();
        a.in_src = in_src.data();
        return a;
    }

    bool
    operator==(const Arrays &o) const
    {
        if (num_nodes != o.num_nodes || src != o.src || dst != o.dst || in_src != o.in_src ||
            weight.size() != o.weight.size()) {
            return false;
        }
        for (std::size_t k = 0; k < weight.size(); k++) {
            if (bits_of(weight[k]) != bits_of(o.weight[k])) {
                return false;
            }
        }
        return true;
    }
};

inline Arrays
export_arrays(const GraphStore *s)
{
    Arrays a;
    std::vector<std::int64_t> renumber(static_cast<std::size_t>(slots_of(s)), -1);
    for (std::int64_t i = 0; i < slots_of(s); i++) {
        if (node_of(s, i) != nullptr) {
            renumber[i] = a.num_nodes++;
        }
    }
    for (std::int64_t i = 0; i < slots_of(s); i++) {
        const NodeData *node = node_of(s, i);
        if (node == nullptr) {
            continue;
        }
        for (const EdgeData *e = node->out_edges; e != nullptr; e = e->next_out) {
            a.src.push_back(renumber[i]);
            a.dst.push_back(renumber[e->dst]);
            a.weight.push_back(e->weight);
        }
        for (const EdgeData *e = node->in_edges; e != nullptr; e = e->next_in) {
            a.in_src.push_back(renumber[e->src]);
        }
    }
    return a;
}

// splitmix64: a fixed seed gives the same sequence everywhere.
struct SplitMix64 {
    std::uint64_t state;

    explicit SplitMix64(std::uint64_t seed) : state(seed) {}

    std::uint64_t
    next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }

    // Uniform enough in [0, n) for the small n the tests use.
    std::int64_t
    below(std::int64_t n)
    {
        return static_cast<std::int64_t>(next() % n);
    }

    double
    weight()
    {
        return static_cast<double>(next() >> 11) * 0x1.0p-53 * 8.0 - 2.0;
    }
};

}  // namespace varkel_test

#endif  // VARKEL_TESTS_DI_GRAPH_STORE_CHECKS_H
