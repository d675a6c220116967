// The edge index of a graph store: an open-addressed hash table over
// (source slot, target slot) with linear probing, whose entries pack an
// edge record's address with 16 bits of the key's hash (see store.h).
#include "store.h"

#include <cstddef>
#include <cstdint>

namespace varkel {

namespace {

// Enters every live edge again in a new table of `count` entries, walking
// the edge slab in memory order; false when memory is exhausted.
bool
index_rebuild(GraphStore *s, std::size_t count)
{
    std::uint64_t *index = static_cast<std::uint64_t *>(
        s->memory->calloc_fn(count, sizeof(std::uint64_t)));
    if (index == nullptr) {
        return false;
    }
    std::size_t mask = count - 1;
    s->edge_slab.for_each_carved([index, mask](EdgeData *e) {
        if (e->src != freed_edge) {
            index_insert(index, mask, e);
        }
    });
    s->memory->free_fn(s->index);
    s->index = index;
    s->index_mask = mask;
    s->index_removed = 0;
    return true;
}

}  // namespace

// A table with half its entries live doubles, one that is full of removed
// entries is rebuilt at its size.  Failure to rebuild only costs longer
// probes, until no free entry would be left.
bool
index_make_room(GraphStore *s)
{
    if (index_has_room(s)) {
        return true;
    }
    std::size_t count = s->index_mask + 1;
    if (2 * (s->index_used + 1) > count && count <= max_block_bytes / sizeof(std::uint64_t) / 2) {
        count *= 2;
    }
    return index_rebuild(s, count) || s->index_used + s->index_removed + 2 <= s->index_mask;
}

bool
index_reserve_more(GraphStore *s, std::int64_t edges)
{
    if (edges <= 0) {
        return true;
    }
    std::size_t wanted = s->index_used + static_cast<std::size_t>(edges);
    if (4 * (wanted + s->index_removed) <= 3 * (s->index_mask + 1)) {
        return true;
    }
    std::size_t count = s->index_mask + 1;
    while (4 * wanted > 3 * count) {
        if (count > max_block_bytes / sizeof(std::uint64_t) / 2) {
            return false;
        }
        count *= 2;
    }
    return index_rebuild(s, count);
}

void
index_unlink(GraphStore *s, EdgeData *e)
{
    std::size_t i = edge_hash(e->src, e->dst) & s->index_mask;
    while (entry_edge(s->index[i]) != e) {
        i = (i + 1) & s->index_mask;
    }
    // An entry just before a free one ends no probe that gets past it, so
    // it can be freed outright.
    if (s->index[(i + 1) & s->index_mask] == free_entry) {
        s->index[i] = free_entry;
    }
    else {
        s->index[i] = removed_entry;
        s->index_removed++;
    }
    s->index_used--;
}

bool
index_reserve(GraphStore *s, std::int64_t edges)
{
    std::size_t count = s->index_mask + 1;
    while (4 * (static_cast<std::size_t>(edges) + 1) > 3 * count &&
           count <= max_block_bytes / sizeof(std::uint64_t) / 2) {
        count *= 2;
    }
    if (count == s->index_mask + 1) {
        return true;
    }
    std::uint64_t *index = static_cast<std::uint64_t *>(
        s->memory->calloc_fn(count, sizeof(std::uint64_t)));
    if (index == nullptr) {
        return false;
    }
    s->memory->free_fn(s->index);
    s->index = index;
    s->index_mask = count - 1;
    return true;
}

}  // namespace varkel
