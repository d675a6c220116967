// A block read as indexed rows: see rows.h.
#include "edgelist/rows.h"

#include "edgelist/names.h"

namespace varkel::edgelist {

Scan
scan_indexed(std::string_view data, const Layout &layout, bool int_nodes, bool undirected,
             IndexedBlock *out)
{
    try {
        FieldIndex index(&out->names, int_nodes);
        std::vector<bool> looped;
        std::size_t guess = data.size() / 16 + 1;
        out->sources.reserve(undirected ? 2 * guess : guess);
        out->targets.reserve(undirected ? 2 * guess : guess);
        bool weighted = layout.weight >= 0;
        if (weighted) {
            out->weights.reserve(undirected ? 2 * guess : guess);
        }
        auto on_row = [&](const Row &row) {
            std::int64_t source = index.get(row.source);
            std::int64_t target = index.get(row.target);
            if (weighted) {
                if (out->lines == 0) {
                    out->low = out->high = row.weight;
                }
                // As min() and max() compare: the first of equal values stays.
                if (row.weight < out->low) {
                    out->low = row.weight;
                }
                if (row.weight > out->high) {
                    out->high = row.weight;
                }
            }
            out->lines++;
            // Names in order: two integers by value (str names too, as a
            // file sorted by number lists them), else by their bytes, which
            // is how Python compares ASCII str.
            std::int64_t a = row.source.number;
            std::int64_t b = row.target.number;
            bool numbers = int_nodes ||
                           (parse_int(row.source.text, &a) && parse_int(row.target.text, &b));
            int order = numbers ? (a > b) - (a < b) : row.source.text.compare(row.target.text);
            out->ascending += order < 0;
            out->descending += order > 0;
            out->sources.push_back(source);
            out->targets.push_back(target);
            if (weighted) {
                out->weights.push_back(row.weight);
            }
            if (!undirected) {
                return;
            }
            if (source != target) {
                out->sources.push_back(target);
                out->targets.push_back(source);
                if (weighted) {
                    out->weights.push_back(row.weight);
                }
                return;
            }
            if (looped.size() <= static_cast<std::size_t>(source)) {
                looped.resize(out->names.size());
            }
            if (!looped[static_cast<std::size_t>(source)]) {
                looped[static_cast<std::size_t>(source)] = true;
                out->loops.push_back(source);
            }
        };
        return scan_rows(data, layout, int_nodes, on_row);
    }
    catch (const std::bad_alloc &) {
        return Scan::no_memory;
    }
}

void
renumber(IndexedBlock *block, const std::vector<std::int64_t> &numbers)
{
    for (std::int64_t &x : block->sources) {
        x = numbers[static_cast<std::size_t>(x)];
    }
    for (std::int64_t &x : block->targets) {
        x = numbers[static_cast<std::size_t>(x)];
    }
    for (std::int64_t &x : block->loops) {
        x = numbers[static_cast<std::size_t>(x)];
    }
}

}  // namespace varkel::edgelist
