// A block read as indexed rows: what DiGraph._add_indexed_edges takes.
#ifndef VARKEL_EDGELIST_ROWS_H
#define VARKEL_EDGELIST_ROWS_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "edgelist/scan.h"

namespace varkel::edgelist {

// A block's distinct names in the order they first appear (a line's source
// before its target), and per row the indexes of its two names and its
// weight.  With `undirected` each line gives its row and the reverse one, a
// self-loop one row only.
struct IndexedBlock {
    std::vector<Field> names;
    std::vector<std::int64_t> sources;
    std::vector<std::int64_t> targets;
    std::vector<double> weights;      // empty without a weight column
    std::vector<std::int64_t> loops;  // names of self-loops, each once (undirected)
    std::int64_t lines = 0;
    std::int64_t ascending = 0;   // lines whose source name is below their target's
    std::int64_t descending = 0;  // and above it
    double low = 0.0;             // the weights' range, as min() and max() find it
    double high = 0.0;
};

// Reads `data` into `out`.  No Python code: runs without the GIL.
// With `order`, counts the lines whose names are in order.
Scan scan_indexed(std::string_view data, const Layout &layout, bool int_nodes, bool undirected,
                  bool order, IndexedBlock *out);

// Renumbers the rows and loops of `block` by `numbers` (a number per name).
void renumber(IndexedBlock *block, const std::vector<std::int64_t> &numbers);

}  // namespace varkel::edgelist

#endif  // VARKEL_EDGELIST_ROWS_H
