// Native records behind a varkel.di_graph.DiGraph.
//
// varkel.di_graph owns these records; the PageRank kernel and the
// varkel.pagerank module only read them.  The field order, widths and word
// positions are a binary interface between separately built modules, so
// every offset is pinned below.  Words that the ranking code does not read
// are di_graph's own business.
#ifndef VARKEL_KERNEL_GRAPH_RECORDS_H
#define VARKEL_KERNEL_GRAPH_RECORDS_H

#include <cstddef>
#include <cstdint>

namespace varkel {

struct NodeData;

struct EdgeData {
    std::int64_t src;    // word 0: slot of the source node
    std::int64_t dst;    // word 1: slot of the target node (di_graph only)
    double weight;       // word 2
    EdgeData *next_out;  // word 3: next edge of the same source
    void *owner;         // word 4: di_graph only
    EdgeData *next_in;   // word 5: next edge of the same target
};

struct NodeData {
    std::int64_t slot;        // word 0: di_graph only
    EdgeData *in_edges;       // word 1: head of the in list
    std::int64_t in_degree;   // word 2: length of the in list
    EdgeData *out_edges;      // word 3: head of the out list
    std::int64_t out_degree;  // word 4: di_graph only
};

// A vector of NodeData pointers, one per slot; null marks an empty slot.
// Word 0 is the first element's address and word 1 the address just past
// the last, so the slot count is (end - begin).
struct NodeVector {
    NodeData **begin;     // word 0
    NodeData **end;       // word 1
    NodeData **capacity;  // word 2: di_graph only

    std::size_t
    size() const
    {
        return static_cast<std::size_t>(end - begin);
    }
};

struct GraphData {
    NodeVector *nodes;       // word 0
    std::int64_t num_edges;  // word 1: di_graph only
    std::int64_t num_nodes;  // word 2: number of live nodes
};

static_assert(sizeof(void *) == 8, "the record layout assumes 8-byte words");
static_assert(sizeof(double) == 8, "the record layout assumes 8-byte doubles");

static_assert(offsetof(EdgeData, src) == 0, "EdgeData.src is word 0");
static_assert(offsetof(EdgeData, weight) == 16, "EdgeData.weight is word 2");
static_assert(offsetof(EdgeData, next_out) == 24, "EdgeData.next_out is word 3");
static_assert(offsetof(EdgeData, next_in) == 40, "EdgeData.next_in is word 5");

static_assert(offsetof(NodeData, in_edges) == 8, "NodeData.in_edges is word 1");
static_assert(offsetof(NodeData, in_degree) == 16, "NodeData.in_degree is word 2");
static_assert(offsetof(NodeData, out_edges) == 24, "NodeData.out_edges is word 3");

static_assert(offsetof(NodeVector, begin) == 0, "NodeVector.begin is word 0");
static_assert(offsetof(NodeVector, end) == 8, "NodeVector.end is word 1");

static_assert(offsetof(GraphData, nodes) == 0, "GraphData.nodes is word 0");
static_assert(offsetof(GraphData, num_nodes) == 16, "GraphData.num_nodes is word 2");

}  // namespace varkel

#endif  // VARKEL_KERNEL_GRAPH_RECORDS_H
