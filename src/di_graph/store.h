// The graph store behind varkel.di_graph: the records that varkel.pagerank
// reads, and the lists and edge index that keep them, in plain C++ (no
// Python here, so that the store is tested on its own).
//
// A GraphStore owns the GraphData record, the node vector, and the storage
// behind the node and edge records.  Nodes are known by slot alone: slots
// are handed out 0, 1, 2, ... and never reused, so a removed node leaves an
// empty (null) slot behind.
//
// Records are carved from chunks (slabs) rather than allocated one by one,
// so a graph of 10^7 edges costs one 48-byte EdgeData per edge plus the
// edge index, and destroying it frees a few hundred chunks.  The edge index
// is an open-addressed hash table over (source slot, target slot) whose
// 8-byte entries hold a record's address and 16 bits of the key's hash.
//
// Every block comes from the StoreMemory the store was made with (the
// module hands it the interpreter's allocator, so that tracemalloc sees the
// records).  No function here sets an error of any kind: a failure is a
// false, null or -1 result, and the store is left as the function says.
// The store is not thread-safe; its owner serialises the calls.
#ifndef VARKEL_DI_GRAPH_STORE_H
#define VARKEL_DI_GRAPH_STORE_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "graph_records.h"

namespace varkel {

// The functions a store allocates with, as malloc, calloc, realloc and free
// behave.
struct StoreMemory {
    void *(*malloc_fn)(std::size_t size);
    void *(*calloc_fn)(std::size_t count, std::size_t size);
    void *(*realloc_fn)(void *block, std::size_t size);
    void (*free_fn)(void *block);
};

// The C library's malloc, calloc, realloc and free.
extern const StoreMemory system_memory;

// The largest block the store asks for, in bytes (the interpreter's
// PY_SSIZE_T_MAX).
constexpr std::size_t max_block_bytes = static_cast<std::size_t>(
    std::numeric_limits<std::ptrdiff_t>::max());

// ---------------------------------------------------------------------------
// Record storage
// ---------------------------------------------------------------------------

// A slab hands out records of type T from chunks that double in size up to
// a cap; a chunk is never given back before the whole slab is released.
template <typename T>
struct Slab {
    struct Chunk {
        Chunk *prev;  // the chunk made before this one
        T *end;       // one past the chunk's last record
    };
    static_assert(sizeof(Chunk) % alignof(T) == 0, "records follow the chunk header");

    static constexpr std::size_t first_records = 32;
    static constexpr std::size_t max_records = std::size_t{1} << 16;

    Chunk *last;               // newest chunk, null before the first
    T *fresh;                  // next record never handed out in `last`
    std::size_t next_records;  // record count of the next chunk (0: first_records)

    static T *
    records(Chunk *chunk)
    {
        return reinterpret_cast<T *>(chunk + 1);
    }

    // Makes sure carve() cannot fail.
    bool
    reserve(const StoreMemory &memory)
    {
        if (last != nullptr && fresh != last->end) {
            return true;
        }
        std::size_t count = next_records != 0 ? next_records : first_records;
        void *raw = memory.malloc_fn(sizeof(Chunk) + count * sizeof(T));
        if (raw == nullptr) {
            return false;
        }
        // The edge index keeps record addresses in 48 bits, as every
        // x86-64 and AArch64 Linux process's heap has them.
        if ((reinterpret_cast<std::uintptr_t>(raw) + sizeof(Chunk) + count * sizeof(T)) >> 48 !=
            0) {
            memory.free_fn(raw);
            return false;
        }
        Chunk *chunk = static_cast<Chunk *>(raw);
        chunk->prev = last;
        chunk->end = records(chunk) + count;
        last = chunk;
        fresh = records(chunk);
        next_records = count < max_records ? count * 2 : max_records;
        return true;
    }

    // An uninitialised record, or null when memory is exhausted.
    T *
    carve(const StoreMemory &memory)
    {
        if (!reserve(memory)) {
            return nullptr;
        }
        return fresh++;
    }

    // Calls fn on every record ever carved, live or not.
    template <typename Fn>
    void
    for_each_carved(Fn fn)
    {
        for (Chunk *chunk = last; chunk != nullptr; chunk = chunk->prev) {
            T *stop = chunk == last ? fresh : chunk->end;
            for (T *rec = records(chunk); rec != stop; ++rec) {
                fn(rec);
            }
        }
    }

    void
    release(const StoreMemory &memory)
    {
        Chunk *chunk = last;
        while (chunk != nullptr) {
            Chunk *prev = chunk->prev;
            memory.free_fn(chunk);
            chunk = prev;
        }
        last = nullptr;
        fresh = nullptr;
    }
};

// The node vector points at `data`; a freed record is chained on the free
// list through the same storage.
struct NodeRecord {
    union {
        NodeData data;          // live record; first, so the pointers convert
        NodeRecord *next_free;  // freed record: next on the free list
    };
};

// A freed edge record is marked by a negative src and chained on the free
// list through next_out.
constexpr std::int64_t freed_edge = -1;

struct GraphStore {
    GraphData data;  // first: DiGraphObject.core points here
    NodeVector nodes;
    Slab<NodeRecord> node_slab;
    Slab<EdgeData> edge_slab;
    NodeRecord *free_nodes;
    EdgeData *free_edges;
    std::uint64_t *index;       // edge index: open addressing, linear probing
    std::size_t index_mask;     // entry count - 1 (a power of two)
    std::size_t index_used;     // entries holding an edge
    std::size_t index_removed;  // entries marked removed
    // Bumped whenever a name may stop meaning the slot it meant: a node is
    // removed here, and the owner bumps it when it replaces its names.
    std::uint64_t name_epoch;
    const StoreMemory *memory;  // where every block of the store comes from
};

static_assert(std::is_standard_layout<NodeRecord>::value, "NodeRecord must be standard layout");
static_assert(offsetof(NodeRecord, data) == 0, "NodeRecord.data comes first");
static_assert(std::is_standard_layout<GraphStore>::value, "GraphStore must be standard layout");
static_assert(offsetof(GraphStore, data) == 0, "GraphStore.data comes first");

constexpr std::size_t first_index_entries = 16;

inline GraphStore *
store_of(GraphData *core)
{
    return reinterpret_cast<GraphStore *>(core);
}

inline NodeRecord *
record_of(NodeData *node)
{
    return reinterpret_cast<NodeRecord *>(node);
}

// Makes `s` an empty store whose blocks come from `memory`; false when
// memory is exhausted (then nothing needs to be given back).  The store
// keeps the address of `memory`, which must outlive it (the module and
// the tests pass tables that live as long as the program).
bool store_init(GraphStore *s, const StoreMemory &memory);

// Gives back every block of a store made by store_init(); `s` itself stays.
void store_destroy(GraphStore *s);

// A new empty store, or null when memory is exhausted; store_free() gives
// it back (null is accepted).  `memory` must outlive the store.
GraphStore *store_new(const StoreMemory &memory = system_memory);
void store_free(GraphStore *s);

inline std::int64_t
slot_count(const GraphStore *s)
{
    return s->nodes.end - s->nodes.begin;
}

// The record of a live node, or null for an empty or out-of-range slot.
inline NodeRecord *
live_node(const GraphStore *s, std::int64_t slot)
{
    if (slot < 0 || slot >= slot_count(s)) {
        return nullptr;
    }
    NodeData *node = s->nodes.begin[slot];
    return node == nullptr ? nullptr : record_of(node);
}

// The record of a slot known to be live.
inline NodeRecord *
node_at(const GraphStore *s, std::int64_t slot)
{
    return record_of(s->nodes.begin[slot]);
}

// ---------------------------------------------------------------------------
// Edge index (inline here, the rest in store_index.cpp)
// ---------------------------------------------------------------------------

inline std::size_t
edge_hash(std::int64_t src, std::int64_t dst)
{
    std::uint64_t h = static_cast<std::uint64_t>(src) * 0x9E3779B97F4A7C15u;
    h ^= static_cast<std::uint64_t>(dst);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93u;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

// An index entry packs an edge record's address (which fits in 48 bits, as
// Slab makes sure) above 16 bits of the key's hash, so a probe compares
// hashes in the table itself and reads a record only when they agree: a new
// edge costs one miss, in the table, rather than one per record chained in
// a bucket.  0 marks a free entry and 1 (no address) a removed one.
constexpr std::uint64_t free_entry = 0;
constexpr std::uint64_t removed_entry = 1;

inline std::uint64_t
entry_tag(std::size_t hash)
{
    return static_cast<std::uint64_t>(hash) >> 48;
}

inline EdgeData *
entry_edge(std::uint64_t entry)
{
    return reinterpret_cast<EdgeData *>(static_cast<std::uintptr_t>(entry >> 16));
}

inline std::uint64_t
make_entry(EdgeData *e, std::size_t hash)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(e)) << 16 | entry_tag(hash);
}

// The edge src -> dst, or null when there is none.  The slots need not be
// live: the index holds only edges between live nodes.
inline EdgeData *
store_find_edge(const GraphStore *s, std::int64_t src, std::int64_t dst)
{
    std::size_t hash = edge_hash(src, dst);
    std::uint64_t tag = entry_tag(hash);
    for (std::size_t i = hash & s->index_mask;; i = (i + 1) & s->index_mask) {
        std::uint64_t entry = s->index[i];
        if (entry == free_entry) {
            return nullptr;
        }
        if ((entry & 0xFFFF) == tag) {
            EdgeData *e = entry_edge(entry);
            if (e != nullptr && e->src == src && e->dst == dst) {
                return e;
            }
        }
    }
}

// Puts `e` (not in the index yet) in the first free or removed entry of
// its probe sequence; the caller has made room.  True when the entry was a
// removed one.
inline bool
index_insert(std::uint64_t *index, std::size_t mask, EdgeData *e)
{
    std::size_t hash = edge_hash(e->src, e->dst);
    std::size_t i = hash & mask;
    while (index[i] != free_entry && index[i] != removed_entry) {
        i = (i + 1) & mask;
    }
    bool reused = index[i] == removed_entry;
    index[i] = make_entry(e, hash);
    return reused;
}

// Whether one more edge can go in with the table at most three quarters
// full (removed entries count).
inline bool
index_has_room(const GraphStore *s)
{
    return 4 * (s->index_used + s->index_removed + 1) <= 3 * (s->index_mask + 1);
}

// Makes sure that index_has_room() holds, growing or rebuilding the table
// when it does not; see store_index.cpp.
bool index_make_room(GraphStore *s);

// Takes `e`, which the index holds, out of it.
void index_unlink(GraphStore *s, EdgeData *e);

// Gives an empty graph an index with room for `edges` edges at the load
// index_make_room() keeps; false when memory is exhausted.
bool index_reserve(GraphStore *s, std::int64_t edges);

// Makes room in the index for `edges` more edges than it holds, at the load
// index_make_room() keeps, with at most one rebuild: a bulk insert that
// knows its row count saves the rebuilds of every doubling on the way.
// False when memory is exhausted; the index then stays as it was.
bool index_reserve_more(GraphStore *s, std::int64_t edges);

// ---------------------------------------------------------------------------
// Nodes and edges (inline here, the rest in store.cpp)
// ---------------------------------------------------------------------------

// Opens a new slot at the end of the node vector and takes a fresh record
// for it, but leaves the slot empty: the node becomes live only with
// store_fill_slot(), once its owner has named it.  Returns the slot, or -1
// when memory is exhausted.
std::int64_t store_open_slot(GraphStore *s, NodeRecord **rec_out);

// Makes the node of a slot opened by store_open_slot() live.
inline void
store_fill_slot(GraphStore *s, std::int64_t slot, NodeRecord *rec)
{
    s->nodes.begin[slot] = &rec->data;
    s->data.num_nodes++;
}

// Gives back a slot opened by store_open_slot() that is not to be filled.
// The slot itself is given back only when it is still the last one and
// nothing has happened to the graph meanwhile (`untouched`); otherwise it
// stays empty, like the slot of a removed node.
void store_abandon_slot(GraphStore *s, std::int64_t slot, NodeRecord *rec, bool untouched);

// Makes sure that store_add_edge() cannot fail: a record and room in the
// index.  The index grows first, since its rebuild walks every carved
// record and must not meet one that is not initialised yet.
inline bool
store_reserve_edge(GraphStore *s)
{
    return (index_has_room(s) || index_make_room(s)) &&
           (s->free_edges != nullptr || s->edge_slab.reserve(*s->memory));
}

// A record for a new edge, from the free list or the slab; the caller has
// reserved it (store_reserve_edge).
inline EdgeData *
take_edge_record(GraphStore *s)
{
    EdgeData *e = s->free_edges;
    if (e != nullptr) {
        s->free_edges = e->next_out;
        return e;
    }
    return s->edge_slab.carve(*s->memory);
}

// Fills the fresh record `e` as the edge src -> dst and puts it at the
// front of both lists.  New edges go to the front: appending would write
// into the last edge, which in a large graph is a cache miss of its own.
inline void
link_new_edge(GraphStore *s, EdgeData *e, std::int64_t src, std::int64_t dst, double weight)
{
    e->src = src;
    e->dst = dst;
    e->weight = weight;
    e->owner = nullptr;

    NodeData *from = s->nodes.begin[src];
    e->next_out = from->out_edges;
    from->out_edges = e;
    from->out_degree++;

    NodeData *to = s->nodes.begin[dst];
    e->next_in = to->in_edges;
    to->in_edges = e;
    to->in_degree++;

    s->data.num_edges++;
}

// Adds the edge src -> dst, which must not exist yet, between two live
// nodes, at the front of both lists.  Returns null when memory is exhausted.
inline EdgeData *
store_add_edge(GraphStore *s, std::int64_t src, std::int64_t dst, double weight)
{
    if (!store_reserve_edge(s)) {
        return nullptr;
    }
    EdgeData *e = take_edge_record(s);
    if (e == nullptr) {
        return nullptr;
    }
    link_new_edge(s, e, src, dst, weight);
    if (index_insert(s->index, s->index_mask, e)) {
        s->index_removed--;
    }
    s->index_used++;
    return e;
}

// The edge src -> dst between two live nodes, given `weight`: an existing
// edge keeps its place, a new one goes in as store_add_edge() puts it, with
// one walk of the index's probe sequence for both.  *added tells which.
// Null when memory is exhausted (an existing edge is updated even then).
inline EdgeData *
store_set_edge(GraphStore *s, std::int64_t src, std::int64_t dst, double weight, bool *added)
{
    *added = false;
    if (!store_reserve_edge(s)) {
        EdgeData *e = store_find_edge(s, src, dst);
        if (e != nullptr) {
            e->weight = weight;
        }
        return e;
    }
    std::size_t hash = edge_hash(src, dst);
    std::uint64_t tag = entry_tag(hash);
    std::size_t reuse = s->index_mask + 1;  // the first removed entry met, if any
    std::size_t i = hash & s->index_mask;
    for (;; i = (i + 1) & s->index_mask) {
        std::uint64_t entry = s->index[i];
        if (entry == free_entry) {
            break;
        }
        if (entry == removed_entry) {
            if (reuse > s->index_mask) {
                reuse = i;
            }
        }
        else if ((entry & 0xFFFF) == tag) {
            EdgeData *e = entry_edge(entry);
            if (e->src == src && e->dst == dst) {
                e->weight = weight;
                return e;
            }
        }
    }
    EdgeData *e = take_edge_record(s);  // reserved above: cannot fail
    link_new_edge(s, e, src, dst, weight);
    if (reuse <= s->index_mask) {
        i = reuse;
        s->index_removed--;
    }
    s->index[i] = make_entry(e, hash);
    s->index_used++;
    *added = true;
    return e;
}

// Takes `e` off the out list or the in list of `node`, which holds it.
void unlink_out(NodeRecord *node, EdgeData *e);
void unlink_in(NodeRecord *node, EdgeData *e);

// Takes an edge out of the index and hands its record back; the caller has
// unlinked it from the lists it must stay consistent with.
void drop_edge(GraphStore *s, EdgeData *e);

// Removes an edge the store holds.
void store_remove_edge(GraphStore *s, EdgeData *e);

// Removes a live node with all its edges; its slot stays, empty.
void store_remove_node(GraphStore *s, std::int64_t slot);

// ---------------------------------------------------------------------------
// Whole graphs (store.cpp)
// ---------------------------------------------------------------------------

// Drops every node and edge record of a graph that nothing else points
// into yet (one being filled by store_fill()), leaving it empty.
void store_reset(GraphStore *s);

// A graph laid out as arrays: node slots 0 .. num_nodes - 1, all live; the
// edges in out-list order (src[k] -> dst[k], weight[k]; each source's out
// list holds its edges in the order they come here); and in_src, for each
// node in slot order, the sources of its in list in list order.
struct GraphArrays {
    std::int64_t num_nodes;
    std::int64_t num_edges;
    const std::int64_t *src;
    const std::int64_t *dst;
    const double *weight;
    const std::int64_t *in_src;
};

enum class FillResult { ok, no_memory, bad_slot, duplicate_edge, bad_in_list };

// Fills an empty graph (no slots) from `a`.  Any failure leaves the graph
// empty again.  The arrays may be a buffer that another thread writes to,
// so each element is read once and checked as it is used.  bad_edge names
// the edge that a failure other than no_memory is about.
FillResult store_fill(GraphStore *s, const GraphArrays &a, std::int64_t bad_edge[2]);

}  // namespace varkel

#endif  // VARKEL_DI_GRAPH_STORE_H
