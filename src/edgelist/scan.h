// The byte scan of a block of edge list lines: the fields of each line, the
// integer names and the weights, in plain C++ (no Python.h), so that it runs
// without the GIL.
//
// It reads the common form only: ASCII text without control bytes but the
// tab, no comment sign, no quote and no dict column, every line `columns`
// fields separated by runs of blanks (space and tab) or by one ASCII mark
// (a tab, a comma, a semicolon...) with the blanks around each field
// dropped.  Integer names are an optional sign and decimal digits within
// int64; weights are plain decimals (sign, digits, one point, exponent).
// Anything else, faults included, makes the block `refused`: the Python
// reader then reads it under the same rules and names the faulty line.
#ifndef VARKEL_EDGELIST_SCAN_H
#define VARKEL_EDGELIST_SCAN_H

#include <cstdint>
#include <new>
#include <string_view>

namespace varkel::edgelist {

// How a line splits into fields and which of them the row takes.
struct Layout {
    char mark = 0;  // 0: runs of blanks; else the one separator byte
    int columns = 2;
    int source = 0;
    int target = 1;
    int weight = -1;  // -1: no weight column, each row weighs 1
};

// Lines of more fields than this are left to Python.
constexpr int max_columns = 64;

struct Field {
    std::string_view text;
    std::uint64_t hash = 0;   // of the text
    std::int64_t number = 0;  // the value of an int name
};

struct Row {
    Field source;
    Field target;
    double weight = 1.0;
};

enum class Scan { ok, refused, no_memory };

std::uint64_t hash_bytes(std::string_view text);
bool has_unusual_byte(std::string_view data, char mark);
// The number of fields of `line`, at most max_columns of them stored in
// `fields`; -1 for an empty field between marks.
int split_line(std::string_view line, char mark, std::string_view *fields);
bool parse_int(std::string_view text, std::int64_t *value);
bool parse_weight(std::string_view text, double *value);

// Reads every line of `data`, handing each row to on_row(row); `refused`
// when any line is outside the common form.  Blank lines are skipped.
template <typename OnRow>
Scan
scan_rows(std::string_view data, const Layout &layout, bool int_nodes, OnRow on_row)
{
    if (has_unusual_byte(data, layout.mark)) {
        return Scan::refused;
    }
    try {
        std::size_t start = 0;
        std::string_view fields[max_columns];
        while (start <= data.size()) {
            std::size_t stop = data.find('\n', start);
            if (stop == std::string_view::npos) {
                stop = data.size();
            }
            std::string_view line = data.substr(start, stop - start);
            start = stop + 1;
            int count = split_line(line, layout.mark, fields);
            if (count == 0) {
                continue;
            }
            if (count != layout.columns) {
                return Scan::refused;
            }
            Row row;
            row.source.text = fields[layout.source];
            row.source.hash = hash_bytes(row.source.text);
            row.target.text = fields[layout.target];
            row.target.hash = hash_bytes(row.target.text);
            if (int_nodes && !(parse_int(row.source.text, &row.source.number) &&
                               parse_int(row.target.text, &row.target.number))) {
                return Scan::refused;
            }
            if (layout.weight >= 0 && !parse_weight(fields[layout.weight], &row.weight)) {
                return Scan::refused;
            }
            on_row(row);
        }
    }
    catch (const std::bad_alloc &) {
        return Scan::no_memory;
    }
    return Scan::ok;
}

}  // namespace varkel::edgelist

#endif  // VARKEL_EDGELIST_SCAN_H
