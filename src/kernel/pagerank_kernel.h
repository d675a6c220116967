// The PageRank power iteration over the native graph records.
//
// Plain C++: no interpreter, no global state.  A failed allocation and a
// negative out-weight total print one "[Err] " line to standard output;
// every failure releases the buffers of the call and throws a standard
// exception.
#ifndef VARKEL_KERNEL_PAGERANK_KERNEL_H
#define VARKEL_KERNEL_PAGERANK_KERNEL_H

#include <cstddef>
#include <cstdint>

#include "graph_records.h"

namespace varkel {

struct WeightEntry {
    std::int64_t src;  // slot of the in-edge's source
    double weight;     // the edge's weight over its source's out-weight total
};

struct WeightRow {
    std::int64_t num_edges;  // -1 for an empty slot, else the in-degree
    WeightEntry *edges;      // num_edges entries; null for an empty slot
};

static_assert(sizeof(WeightEntry) == 16, "one entry is a slot and a double");
static_assert(sizeof(WeightRow) == 16, "one row is a count and a pointer");

// Ranks the slots of `graph`.  The three vectors hold one double per slot
// of the node vector and are only read; `personalization` and
// `dangling_weight` are read at live slots only.  Returns a new vector of
// as many doubles from calloc, which the caller releases with free.
//
// Throws std::bad_alloc when a buffer cannot be allocated,
// std::runtime_error("Sum of out weights is negative") for a node whose
// out-edge weights add up below 0, and std::out_of_range("invalid vector
// subscript") if the node vector shrinks under the call.  Every buffer of
// the call is released by the time any of these reaches the caller.
double *compute_pagerank(const GraphData *graph, const double *init_score,
                         const double *personalization, const double *dangling_weight, double alpha,
                         std::int32_t max_iter, double tol);

// Frees the entry arrays of the rows of every current slot and the matrix
// itself (when both `graph` and `weight_matrix` are non-null), then each
// non-null vector.
void free_kernel_buffers(const GraphData *graph, WeightRow *weight_matrix, double *vector_a,
                         double *vector_b);

// Every buffer of the kernel comes from here: calloc, or in test builds a
// replaceable hook so that each allocation can be made to fail in turn.
void *kernel_calloc(std::size_t count, std::size_t size);

#ifdef VARKEL_KERNEL_ALLOC_HOOK
// Test builds only: when set, kernel_calloc calls this instead of calloc.
extern void *(*kernel_calloc_hook)(std::size_t count, std::size_t size);
#endif

}  // namespace varkel

#endif  // VARKEL_KERNEL_PAGERANK_KERNEL_H
