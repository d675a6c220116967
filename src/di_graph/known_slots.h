// What the bulk calls (add_edges_from, add_edges_from_arrays) remember of
// the names they meet, and the loads they start ahead of their rows.
#ifndef VARKEL_DI_GRAPH_KNOWN_SLOTS_H
#define VARKEL_DI_GRAPH_KNOWN_SLOTS_H

#include "di_graph_internal.h"

#include <cstddef>
#include <cstdint>

namespace varkel {

// Within one bulk call (add_edges_from, add_edges_from_arrays), the slot of
// each int name met so far, so that a name is looked up in the node map
// once.  Names are most often the ints 0 .. N-1, so small non-negative keys
// go in a plain array indexed by the key (no hash, and 8 bytes a name
// rather than 32), grown while it stays within a few entries per name
// remembered; the other keys go in a hash table, open addressing with
// linear probing.  A slot of -1 marks a free entry in both.  Running out
// of memory only means less is remembered.
struct IntSlots {
    struct Entry {
        std::int64_t key;
        std::int64_t slot;
    };
    Entry *entries;
    std::size_t mask;
    std::size_t used;
    std::int64_t *dense = nullptr;  // dense[key] for 0 <= key < dense_size
    std::size_t dense_size = 0;
    std::size_t dense_used = 0;

    // Keys that the array covers as it is now.
    bool
    in_dense(std::int64_t key) const
    {
        return static_cast<std::uint64_t>(key) < dense_size;
    }

    static std::size_t
    hash(std::int64_t key)
    {
        std::uint64_t h = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15u;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }

    const Entry *
    probe(std::int64_t key) const
    {
        std::size_t i = hash(key) & mask;
        while (entries[i].slot >= 0 && entries[i].key != key) {
            i = (i + 1) & mask;
        }
        return &entries[i];
    }

    // The slot of `key`, or -1.
    std::int64_t
    find(std::int64_t key) const
    {
        if (in_dense(key)) {
            return dense[key];
        }
        return entries == nullptr ? -1 : probe(key)->slot;
    }

    void
    prefetch(std::int64_t key) const
    {
        if (in_dense(key)) {
            __builtin_prefetch(&dense[key]);
        }
        else if (entries != nullptr) {
            __builtin_prefetch(&entries[hash(key) & mask]);
        }
    }

    // Grows the array to cover `key` when it may: the array doubles (at
    // least to key + 1) as long as it stays within 8 entries per name
    // remembered, plus a first 4096.  A key that the hash table holds
    // already is simply forgotten once the array covers it.
    bool
    grow_dense(std::int64_t key)
    {
        std::size_t limit = 8 * (used + dense_used) + 4096;
        if (key < 0 || static_cast<std::uint64_t>(key) >= limit) {
            return false;
        }
        std::size_t size = dense_size != 0 ? 2 * dense_size : 1024;
        if (size <= static_cast<std::size_t>(key)) {
            size = static_cast<std::size_t>(key) + 1;
        }
        if (size > limit) {
            size = limit;
        }
        auto *fresh = static_cast<std::int64_t *>(
            PyMem_Realloc(dense, size * sizeof(std::int64_t)));
        if (fresh == nullptr) {
            return false;
        }
        for (std::size_t i = dense_size; i < size; i++) {
            fresh[i] = -1;
        }
        dense = fresh;
        dense_size = size;
        return true;
    }

    bool
    resize(std::size_t count)
    {
        Entry *fresh = static_cast<Entry *>(PyMem_Malloc(count * sizeof(Entry)));
        if (fresh == nullptr) {
            return false;
        }
        for (std::size_t i = 0; i < count; i++) {
            fresh[i].slot = -1;
        }
        Entry *old = entries;
        std::size_t old_count = old == nullptr ? 0 : mask + 1;
        entries = fresh;
        mask = count - 1;
        for (std::size_t i = 0; i < old_count; i++) {
            if (old[i].slot >= 0) {
                *const_cast<Entry *>(probe(old[i].key)) = old[i];
            }
        }
        PyMem_Free(old);
        return true;
    }

    void
    put(std::int64_t key, std::int64_t slot)
    {
        if (in_dense(key) || grow_dense(key)) {
            if (dense[key] < 0) {
                dense_used++;
            }
            dense[key] = slot;
            return;
        }
        if (entries == nullptr || 2 * (used + 1) > mask + 1) {
            std::size_t count = entries == nullptr ? 1024 : 2 * (mask + 1);
            if (count > PY_SSIZE_T_MAX / sizeof(Entry) || !resize(count)) {
                return;
            }
        }
        Entry *e = const_cast<Entry *>(probe(key));
        if (e->slot < 0) {
            used++;
        }
        *e = {key, slot};
    }

    void
    clear()
    {
        for (std::size_t i = 0; entries != nullptr && i <= mask; i++) {
            entries[i].slot = -1;
        }
        for (std::size_t i = 0; i < dense_size; i++) {
            dense[i] = -1;
        }
        used = 0;
        dense_used = 0;
    }

    void
    release()
    {
        PyMem_Free(entries);
        entries = nullptr;
        PyMem_Free(dense);
        dense = nullptr;
        dense_size = 0;
        dense_used = 0;
    }
};

// The int names a bulk call has met, and the name epoch their slots hold
// for: whatever may make a remembered slot wrong (a removed node, a
// replaced node map) starts a new epoch, which forgets them all.
struct KnownInts {
    IntSlots slots;
    std::uint64_t epoch;
    // Whether this thread may change the graph, found at the first edge
    // between remembered nodes: the changes a thread has begun are the same
    // at every row of a bulk call (code run meanwhile ends what it begins).
    bool may_change = false;
};

// Starts the loads of the rows ahead of a bulk call, whose names are ints:
// in a large graph each row's records are cache misses, and these loads
// need each other in turn: the remembered slots of a row's names, then the
// node vector's elements and the index entry, then the node records.  Row
// k + 3d is read, row k + 2d's slots are looked up, row k + d's records
// loaded.  (A prefetch is only a hint; the one load made, of a node vector
// element, is bounds-checked, and what it finds is not trusted.)
class Lookahead {
public:
    static constexpr Py_ssize_t distance = 8;

    // Before row k; fetch(j, &a, &b) reads row j's names, false when row
    // j is not there or not two ints.
    template <typename Fetch>
    void
    before_row(Py_ssize_t k, const GraphStore *s, const KnownInts &known, Fetch fetch)
    {
        Row &far = rows_[(k + 3 * distance) % size];
        far.named = fetch(k + 3 * distance, &far.a, &far.b);
        far.src = far.dst = -1;
        if (far.named) {
            known.slots.prefetch(far.a);
            known.slots.prefetch(far.b);
        }
        Row &mid = rows_[(k + 2 * distance) % size];
        std::int64_t slots = slot_count(s);
        if (mid.named) {
            mid.src = known.slots.find(mid.a);
            mid.dst = known.slots.find(mid.b);
            if (mid.src >= 0 && mid.dst >= 0 && mid.src < slots && mid.dst < slots) {
                __builtin_prefetch(s->nodes.begin + mid.src);
                __builtin_prefetch(s->nodes.begin + mid.dst);
                __builtin_prefetch(s->index + (edge_hash(mid.src, mid.dst) & s->index_mask));
            }
        }
        const Row &near = rows_[(k + distance) % size];
        if (near.src >= 0 && near.dst >= 0 && near.src < slots && near.dst < slots) {
            __builtin_prefetch(s->nodes.begin[near.src], 1);
            __builtin_prefetch(s->nodes.begin[near.dst], 1);
        }
    }

private:
    struct Row {
        std::int64_t a;
        std::int64_t b;
        std::int64_t src;  // -1 until looked up, or when not remembered
        std::int64_t dst;
        bool named;
    };
    static constexpr Py_ssize_t size = 4 * distance;
    Row rows_[size] = {};
};

// Before a bulk call of `rows` rows: room in the edge index for that many
// new edges, so that the index is rebuilt once rather than at every
// doubling.  Only a hint (repeated edges need no room, and a call may fail
// halfway), so it is capped, and failing to reserve is no error.
inline void
reserve_rows(GraphStore *s, Py_ssize_t rows)
{
    constexpr Py_ssize_t cap = Py_ssize_t{1} << 26;
    index_reserve_more(s, rows < cap ? rows : cap);
}

// Adds the edge between the int names a and b as add_edge_by_name() adds
// it for the ints themselves.  u and v are those ints as objects, or null
// to make them when needed.  With both names remembered no Python code
// runs at all.  (bulk.cpp)
int add_int_edge(PyObject *graph, KnownInts *known, std::int64_t a, std::int64_t b, double weight,
                 PyObject *u, PyObject *v);

}  // namespace varkel

#endif  // VARKEL_DI_GRAPH_KNOWN_SLOTS_H
