// The graph store: making and freeing stores, nodes and edges, and whole
// graphs filled from arrays (see store.h).
#include "store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace varkel {

// Builds, changes and tears down a graph kept as slab records, a vector of node pointers and a
// hash index of edges. A node comes in by opening a slot and filling it later, and its record
// returns to a free list on removal. An edge sits in three places at once, its source's out list,
// its target's in list and the index, so removal unlinks the lists first and recycles the record
// last. Bulk filling bypasses the free lists, builds both lists in the order given, and on failure
// past its allocations resets the whole graph.
const StoreMemory system_memory = {std::malloc, std::calloc, std::realloc, std::free};

// --- stores -------------------------------------------------------------------

bool
store_init(GraphStore *s, const StoreMemory &memory)
{
    // All zeros is a valid empty state: null free lists, an empty node vector, and slabs without
    // chunks whose first chunk takes the default record count.
    std::memset(static_cast<void *>(s), 0, sizeof(*s));
    s->memory = &memory;
    // Zeroed memory is needed because 0 is free_entry; probes stop only at such an entry.
    s->index = static_cast<std::uint64_t *>(
        memory.calloc_fn(first_index_entries, sizeof(std::uint64_t)));
    if (s->index == nullptr) {
        return false;
    }
    s->index_mask = first_index_entries - 1;
    // This points into the store itself, so a store must not be moved or copied bytewise after
    // this.
    s->data.nodes = &s->nodes;
    return true;
}

void
store_destroy(GraphStore *s)
{
    const StoreMemory &memory = *s->memory;
    s->edge_slab.release(memory);
    s->node_slab.release(memory);
    memory.free_fn(s->index);
    memory.free_fn(s->nodes.begin);
    // Counts and free lists keep their old values, so the store needs store_init() before it is
    // used again.
    s->index = nullptr;
    s->nodes.begin = s->nodes.end = s->nodes.capacity = nullptr;
}

GraphStore *
store_new(const StoreMemory &memory)
{
    GraphStore *s = static_cast<GraphStore *>(memory.malloc_fn(sizeof(GraphStore)));
    if (s == nullptr) {
        return nullptr;
    }
    if (!store_init(s, memory)) {
        memory.free_fn(s);
        return nullptr;
    }
    return s;
}

void
store_free(GraphStore *s)
{
    if (s == nullptr) {
        return;
    }
    // The reference is to the table outside the store, so it still works while the store's own
    // block is being freed.
    const StoreMemory &memory = *s->memory;
    store_destroy(s);
    memory.free_fn(s);
}

// --- nodes and edges ------------------------------------------------------------

std::int64_t
store_open_slot(GraphStore *s, NodeRecord **rec_out)
{
    NodeVector &v = s->nodes;
    if (v.end == v.capacity) {
        // The size is taken before realloc, since the old begin and end are meaningless once the
        // block has moved.
        std::size_t size = v.size();
        std::size_t cap = static_cast<std::size_t>(v.capacity - v.begin);
        // Capacity goes 16, 32, 64 and so on. The limit is checked by division before the
        // multiplication, so the byte count cannot wrap.
        std::size_t new_cap = cap != 0 ? cap * 2 : 16;
        if (new_cap > max_block_bytes / sizeof(NodeData *)) {
            return -1;
        }
        NodeData **begin = static_cast<NodeData **>(
            s->memory->realloc_fn(v.begin, new_cap * sizeof(NodeData *)));
        if (begin == nullptr) {
            // A failed realloc leaves the old block in place, so the vector is unchanged.
            return -1;
        }
        v.begin = begin;
        v.end = begin + size;
        v.capacity = begin + new_cap;
    }
    NodeRecord *rec = s->free_nodes;
    if (rec != nullptr) {
        s->free_nodes = rec->next_free;
    }
    else if ((rec = s->node_slab.carve(*s->memory)) == nullptr) {
        return -1;
    }
    // A recycled record still holds its free-list link and a carved one is uninitialised, so both
    // are cleared here.
    std::memset(static_cast<void *>(rec), 0, sizeof(*rec));
    // The count before the push is the new slot: with slots 0 to 2 present, it is 3.
    std::int64_t slot = slot_count(s);
    rec->data.slot = slot;
    *v.end++ = nullptr;
    *rec_out = rec;
    return slot;
}

void
store_abandon_slot(GraphStore *s, std::int64_t slot, NodeRecord *rec, bool untouched)
{
    // The link overwrites the start of the node's data, so the caller must not read the record
    // after this.
    rec->next_free = s->free_nodes;
    s->free_nodes = rec;
    if (untouched && slot == slot_count(s) - 1) {
        s->nodes.end--;
    }
}

// The list is singly linked, so the predecessor is found by walking from the head, in time
// proportional to the position of `e`. `e` must be on this list, as the walk has no end check. Its
// own next_out is left intact.
void
unlink_out(NodeRecord *node, EdgeData *e)
{
    EdgeData *prev = nullptr;
    EdgeData *cur = node->data.out_edges;
    while (cur != e) {
        prev = cur;
        cur = cur->next_out;
    }
    if (prev != nullptr) {
        prev->next_out = e->next_out;
    }
    else {
        node->data.out_edges = e->next_out;
    }
    node->data.out_degree--;
}

void
unlink_in(NodeRecord *node, EdgeData *e)
{
    EdgeData *prev = nullptr;
    EdgeData *cur = node->data.in_edges;
    while (cur != e) {
        prev = cur;
        cur = cur->next_in;
    }
    if (prev != nullptr) {
        prev->next_in = e->next_in;
    }
    else {
        node->data.in_edges = e->next_in;
    }
    node->data.in_degree--;
}

void
drop_edge(GraphStore *s, EdgeData *e)
{
    // The index is keyed by src and dst, so the edge leaves it before src is overwritten with the
    // freed mark.
    index_unlink(s, e);
    e->src = freed_edge;
    e->next_out = s->free_edges;
    s->free_edges = e;
    s->data.num_edges--;
}

void
store_remove_edge(GraphStore *s, EdgeData *e)
{
    // Both lists are unlinked before drop_edge(), which reuses next_out for the free list and
    // would cut the out list short.
    unlink_out(node_at(s, e->src), e);
    unlink_in(node_at(s, e->dst), e);
    drop_edge(s, e);
}

void
store_remove_node(GraphStore *s, std::int64_t slot)
{
    // For node 2 with edges 1->2, 2->2 and 2->3, the in pass takes 1->2 off node 1's out list and
    // skips 2->2; the out pass then drops 2->2 and takes 2->3 off node 3's in list.
    NodeRecord *node = node_at(s, slot);
    EdgeData *e;
    EdgeData *next;
    // The node's own lists are dropped whole, so only the far end of each
    // edge is unlinked.  A self-loop sits on both lists: the in pass leaves
    // it to the out pass, which frees it.
    for (e = node->data.in_edges; e != nullptr; e = next) {
        next = e->next_in;
        if (e->src == slot) {
            continue;
        }
        unlink_out(node_at(s, e->src), e);
        drop_edge(s, e);
    }
    for (e = node->data.out_edges; e != nullptr; e = next) {
        // Read first, because drop_edge() overwrites next_out.
        next = e->next_out;
        if (e->dst != slot) {
            unlink_in(node_at(s, e->dst), e);
        }
        drop_edge(s, e);
    }
    // The vector does not shrink, so higher slots keep their numbers.
    s->nodes.begin[slot] = nullptr;
    s->data.num_nodes--;
    s->name_epoch++;
    node->next_free = s->free_nodes;
    s->free_nodes = node;
}

// --- whole graphs -------------------------------------------------------------

void
store_reset(GraphStore *s)
{
    s->edge_slab.release(*s->memory);
    // release() keeps the grown chunk size; zero makes the next chunk start small again.
    s->edge_slab.next_records = 0;
    s->node_slab.release(*s->memory);
    s->node_slab.next_records = 0;
    // Both free lists point into the chunks just released.
    s->free_nodes = nullptr;
    s->free_edges = nullptr;
    std::memset(s->index, 0, (s->index_mask + 1) * sizeof(std::uint64_t));
    s->index_used = 0;
    s->index_removed = 0;
    s->nodes.end = s->nodes.begin;
    s->data.num_nodes = 0;
    s->data.num_edges = 0;
}

FillResult
store_fill(GraphStore *s, const GraphArrays &a, std::int64_t bad_edge[2])
{
    const std::int64_t n = a.num_nodes;
    const StoreMemory &memory = *s->memory;
    NodeVector &v = s->nodes;
    // The default lets a failed carve jump to the exit without setting a result.
    FillResult result = FillResult::no_memory;
    // Each node's list tail while its list grows.
    EdgeData **tails = nullptr;
    std::int64_t j = 0;

    // A negative count becomes a huge unsigned value here and is refused too.
    if (static_cast<std::size_t>(n) > max_block_bytes / sizeof(NodeData *)) {
        return FillResult::no_memory;
    }
    if (static_cast<std::size_t>(v.capacity - v.begin) < static_cast<std::size_t>(n)) {
        NodeData **begin = static_cast<NodeData **>(
            memory.realloc_fn(v.begin, static_cast<std::size_t>(n) * sizeof(NodeData *)));
        if (begin == nullptr) {
            return FillResult::no_memory;
        }
        v.begin = v.end = begin;
        v.capacity = begin + n;
    }
    // Room for every edge is made up front, so the loop below can insert without checking or
    // rebuilding.
    if (!index_reserve(s, a.num_edges)) {
        return FillResult::no_memory;
    }
    tails = static_cast<EdgeData **>(
        memory.malloc_fn(static_cast<std::size_t>(n != 0 ? n : 1) * sizeof(EdgeData *)));
    if (tails == nullptr) {
        return FillResult::no_memory;
    }
    for (std::int64_t i = 0; i < n; i++) {
        NodeRecord *rec = s->node_slab.carve(memory);
        if (rec == nullptr) {
            goto fail;
        }
        std::memset(static_cast<void *>(rec), 0, sizeof(*rec));
        rec->data.slot = i;
        v.begin[i] = &rec->data;
        tails[i] = nullptr;
    }
    v.end = v.begin + n;
    s->data.num_nodes = n;

    // Out lists, and the index.  An edge not on its in list yet points its
    // next_in at itself, which no linked edge does.
    for (std::int64_t k = 0; k < a.num_edges; k++) {
        std::int64_t src = a.src[k];
        std::int64_t dst = a.dst[k];
        if (src < 0 || src >= n || dst < 0 || dst >= n) {
            bad_edge[0] = src;
            bad_edge[1] = dst;
            result = FillResult::bad_slot;
            goto fail;
        }
        if (store_find_edge(s, src, dst) != nullptr) {
            bad_edge[0] = src;
            bad_edge[1] = dst;
            result = FillResult::duplicate_edge;
            goto fail;
        }
        EdgeData *e = s->edge_slab.carve(memory);
        if (e == nullptr) {
            goto fail;
        }
        e->src = src;
        e->dst = dst;
        e->weight = a.weight[k];
        e->owner = nullptr;
        index_insert(s->index, s->index_mask, e);
        s->index_used++;
        e->next_out = nullptr;
        e->next_in = e;
        NodeData *from = v.begin[src];
        // Appending at the tail keeps the given order: 0->5 then 0->3 gives the list 5, 3, where
        // link_new_edge() would give 3, 5.
        if (tails[src] == nullptr) {
            from->out_edges = e;
        }
        else {
            tails[src]->next_out = e;
        }
        tails[src] = e;
        from->out_degree++;
        // This count later decides how many entries of in_src belong to the node.
        v.begin[dst]->in_degree++;
        s->data.num_edges++;
    }

    // In lists, in the order given; every edge must turn up exactly once.
    // The counts come from the edges, so an entry that names no unlinked
    // edge into its node is the only way to go wrong.
    for (std::int64_t i = 0; i < n; i++) {
        tails[i] = nullptr;
    }
    for (std::int64_t t = 0; t < n; t++) {
        NodeData *to = v.begin[t];
        // j runs on across nodes: in-degrees 2, 0, 1 give node 0 entries 0 and 1, node 1 none, and
        // node 2 entry 2.
        for (std::int64_t i = 0; i < to->in_degree; i++, j++) {
            std::int64_t src = a.in_src[j];
            EdgeData *e = src >= 0 && src < n ? store_find_edge(s, src, t) : nullptr;
            // A source repeated for one target fails here, because its edge stopped pointing at
            // itself when it was first linked.
            if (e == nullptr || e->next_in != e) {
                bad_edge[0] = src;
                bad_edge[1] = t;
                result = FillResult::bad_in_list;
                goto fail;
            }
            e->next_in = nullptr;
            if (tails[t] == nullptr) {
                to->in_edges = e;
            }
            else {
                tails[t]->next_in = e;
            }
            tails[t] = e;
        }
    }
    memory.free_fn(tails);
    return FillResult::ok;

fail:
    memory.free_fn(tails);
    // Half-built lists need no unlinking, as their records go with the slabs; the node vector and
    // index blocks stay allocated for reuse.
    store_reset(s);
    return result;
}

}  // namespace varkel
