// A block read as indexed rows: see rows.h.
#include "edgelist/rows.h"

#include "edgelist/names.h"

namespace varkel::edgelist {
namespace {

// An optional sign and decimal digits: the part after the sign, or an empty
// view for any other text.
std::string_view
integer_digits(std::string_view text)
{
    std::size_t at = !text.empty() && (text[0] == '+' || text[0] == '-');
    if (at == text.size()) {
        return {};
    }
    for (std::size_t i = at; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return {};
        }
    }
    return text.substr(at);
}

int
sign_of(int x)
{
    return (x > 0) - (x < 0);
}

// -1, 0 or 1 as `a` is below, equal to or above `b`: two integers by value
// (of any size; "007" is 7, "-0" is 0), as Python compares the ints, else
// by their bytes, as Python compares ASCII str.  No division, no
// conversion: it runs for every line.
int
name_order(std::string_view a, std::string_view b)
{
    std::string_view da = integer_digits(a);
    std::string_view db = integer_digits(b);
    if (da.empty() || db.empty()) {
        return sign_of(a.compare(b));
    }
    da.remove_prefix(std::min(da.find_first_not_of('0'), da.size()));
    db.remove_prefix(std::min(db.find_first_not_of('0'), db.size()));
    bool negative_a = a[0] == '-' && !da.empty();
    bool negative_b = b[0] == '-' && !db.empty();
    if (negative_a != negative_b) {
        return negative_a ? -1 : 1;
    }
    int magnitude = da.size() != db.size() ? (da.size() < db.size() ? -1 : 1)
                                           : sign_of(da.compare(db));
    return negative_a ? -magnitude : magnitude;
}

}  // namespace

Scan
scan_indexed(std::string_view data, const Layout &layout, bool int_nodes, bool undirected,
             bool order, IndexedBlock *out)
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
            if (order) {
                std::int64_t a = row.source.number;
                std::int64_t b = row.target.number;
                int sign = int_nodes ? (a > b) - (a < b)
                                     : name_order(row.source.text, row.target.text);
                out->ascending += sign < 0;
                out->descending += sign > 0;
            }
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
