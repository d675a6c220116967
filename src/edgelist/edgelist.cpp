// varkel._edgelist: the command-line ranker's sweep over a block of edge
// list lines, in native code.
//
// parse_block() reads the common form only: ASCII names, two or three
// fields a line, separated by runs of blanks (separator None), by tabs or by
// commas, int64 names or str names, plain decimal weights.  It returns
// exactly what varkel.cli's Python sweep returns for the same block, or
// None whenever the block holds anything else (a comment, a quote, a dict
// column, non-ASCII text, a fault): the Python code then reads the block
// and, for a fault, names the line.  So there is one reading of a file,
// whichever code did it.
//
// parse_indexed() reads the same blocks into what DiGraph._add_indexed_edges
// takes: the block's distinct names once each, and int64 index buffers and
// a float64 weight buffer for its rows, so that no object is made per edge.
//
// The bytes are scanned with the GIL released (a bytes object never
// changes); only then are the names, weights and tuples built.  Each
// distinct name becomes one object per call, so that a name is hashed and
// stored once however many edges it has.
//
// The module keeps no state and calls no Python code but the allocator:
// it runs without the GIL (Py_MOD_GIL_NOT_USED).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace varkel {
namespace {

enum class Separator { blanks, tab, comma };

struct Field {
    std::string_view text;
    std::uint64_t hash = 0;   // of the text, for the name table
    std::int64_t number = 0;  // the value of an int name
};

struct Row {
    Field source;
    Field target;
    double weight = 0.0;
};

// A hash of a name's bytes, eight at a time (names are short).
std::uint64_t
hash_bytes(std::string_view text)
{
    const std::uint64_t factor = 0x9e3779b97f4a7c15ULL;
    std::uint64_t hash = text.size() * factor;
    std::size_t at = 0;
    while (at < text.size()) {
        std::uint64_t word = 0;
        std::size_t n = text.size() - at < 8 ? text.size() - at : 8;
        std::memcpy(&word, text.data() + at, n);
        at += n;
        hash = (hash ^ word) * factor;
        hash ^= hash >> 29;
    }
    return hash;
}

bool
is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Bytes the sweep leaves to Python: non-ASCII (str.split knows Unicode
// white space), control bytes but the tab (other white space and the line
// ends), the comment sign, the dict column's brace and the CSV quote.
struct UnusualBytes {
    bool table[256] = {};
    constexpr UnusualBytes()
    {
        for (int c = 0; c < 256; ++c) {
            table[c] = c >= 0x7f || (c < 0x20 && c != '\t' && c != '\n') || c == '#' || c == '{' ||
                       c == '"';
        }
    }
};
constexpr UnusualBytes unusual_bytes;

bool
has_unusual_byte(std::string_view data)
{
    // Looked for a stretch at a time, without a branch per byte.
    const std::size_t stretch = 256;
    for (std::size_t at = 0; at < data.size(); at += stretch) {
        std::size_t end = data.size() - at < stretch ? data.size() : at + stretch;
        bool found = false;
        for (std::size_t i = at; i < end; ++i) {
            found |= unusual_bytes.table[static_cast<unsigned char>(data[i])];
        }
        if (found) {
            return true;
        }
    }
    return false;
}

std::string_view
trim_blanks(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin])) {
        ++begin;
    }
    while (end > begin && is_blank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// The end of the field that starts at `at`: the next blank, or the line's
// end.  Eight bytes at a time: the scan has made sure that the only bytes
// below 0x21 are blanks and that none is above 0x7e, so a word holds a
// blank where one of its bytes minus 0x21 borrows, and the lowest such
// byte is the first blank.
std::size_t
field_end(std::string_view line, std::size_t at)
{
    const std::uint64_t ones = 0x0101010101010101ULL;
    while (at + 8 <= line.size()) {
        std::uint64_t word;
        std::memcpy(&word, line.data() + at, sizeof word);
        std::uint64_t below = (word - 0x21 * ones) & ~word & (0x80 * ones);
        if (below != 0) {
            return at + static_cast<std::size_t>(__builtin_ctzll(below) / 8);
        }
        at += 8;
    }
    while (at < line.size() && !is_blank(line[at])) {
        ++at;
    }
    return at;
}

// The fields of one line as Python splits them: at runs of blanks, or at
// tabs or commas with the blanks around each field dropped (and, for tabs,
// empty fields dropped too).  Returns the number of fields, at most `limit`
// of them stored; an empty comma-separated field gives -1, since Python
// refuses it in any column.
int
split_line(std::string_view line, Separator separator, std::string_view *fields, int limit)
{
    int count = 0;
    if (separator == Separator::blanks) {
        std::size_t at = 0;
        while (true) {
            while (at < line.size() && is_blank(line[at])) {
                ++at;
            }
            if (at == line.size()) {
                return count;
            }
            std::size_t start = at;
            at = field_end(line, at);
            if (count < limit) {
                fields[count] = line.substr(start, at - start);
            }
            ++count;
        }
    }
    if (trim_blanks(line).empty()) {
        return 0;
    }
    char mark = separator == Separator::tab ? '\t' : ',';
    std::size_t start = 0;
    while (true) {
        std::size_t stop = line.find(mark, start);
        std::size_t end = stop == std::string_view::npos ? line.size() : stop;
        std::string_view field = trim_blanks(line.substr(start, end - start));
        if (!field.empty()) {
            if (count < limit) {
                fields[count] = field;
            }
            ++count;
        }
        else if (separator == Separator::comma) {
            return -1;
        }
        if (stop == std::string_view::npos) {
            return count;
        }
        start = stop + 1;
    }
}

bool
is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// An optional sign and decimal digits, within int64: what int() reads in
// the same way.  Underscores and everything else are left to Python.
bool
parse_int(std::string_view text, std::int64_t *value)
{
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    if (at == text.size()) {
        return false;
    }
    // Accumulated as a negative number, whose range holds INT64_MIN.
    std::int64_t result = 0;
    for (; at < text.size(); ++at) {
        if (!is_digit(text[at])) {
            return false;
        }
        int digit = text[at] - '0';
        if (result < (INT64_MIN + digit) / 10) {
            return false;
        }
        result = result * 10 - digit;
    }
    if (!negative) {
        if (result == INT64_MIN) {
            return false;
        }
        result = -result;
    }
    *value = result;
    return true;
}

// A plain decimal: sign, digits with at most one point, an exponent.  No
// "inf", "nan", underscores or hex: float() reads those, and Python keeps
// them.
bool
is_plain_decimal(std::string_view text)
{
    std::size_t at = 0;
    std::size_t n = text.size();
    if (at < n && (text[at] == '+' || text[at] == '-')) {
        ++at;
    }
    std::size_t digits = 0;
    while (at < n && is_digit(text[at])) {
        ++at, ++digits;
    }
    if (at < n && text[at] == '.') {
        ++at;
        while (at < n && is_digit(text[at])) {
            ++at, ++digits;
        }
    }
    if (digits == 0) {
        return false;
    }
    if (at < n && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < n && (text[at] == '+' || text[at] == '-')) {
            ++at;
        }
        std::size_t exponent_digits = 0;
        while (at < n && is_digit(text[at])) {
            ++at, ++exponent_digits;
        }
        if (exponent_digits == 0) {
            return false;
        }
    }
    return at == n;
}

// The weight as float() rounds it (correctly, as std::from_chars does),
// when it is a finite plain decimal.  A value out of range (overflow, and
// underflow too, which from_chars reports the same way) goes to Python.
bool
parse_weight(std::string_view text, double *value)
{
    if (!is_plain_decimal(text)) {
        return false;
    }
    if (text[0] == '+') {  // from_chars reads no plus sign
        text.remove_prefix(1);
    }
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, *value, std::chars_format::general);
    return ec == std::errc() && ptr == end && std::isfinite(*value);
}

enum class Scan { ok, refused, no_memory };

// Reads every line of `data`, handing each row to on_row(row); `refused`
// when any line is outside the common form.  Int names get their values,
// and each name a hash of its bytes.  No Python code and no interpreter
// state: this runs without the GIL.
template <typename OnRow>
Scan
scan_rows(std::string_view data, int columns, Separator separator, bool int_nodes, OnRow on_row)
{
    if (has_unusual_byte(data)) {
        return Scan::refused;
    }
    try {
        std::size_t start = 0;
        while (start <= data.size()) {
            std::size_t stop = data.find('\n', start);
            if (stop == std::string_view::npos) {
                stop = data.size();
            }
            std::string_view line = data.substr(start, stop - start);
            start = stop + 1;
            std::string_view fields[3];
            int count = split_line(line, separator, fields, 3);
            if (count == 0) {
                continue;
            }
            if (count != columns) {
                return Scan::refused;
            }
            Row row;
            row.source.text = fields[0];
            row.source.hash = hash_bytes(fields[0]);
            row.target.text = fields[1];
            row.target.hash = hash_bytes(fields[1]);
            if (int_nodes && !(parse_int(fields[0], &row.source.number) &&
                               parse_int(fields[1], &row.target.number))) {
                return Scan::refused;
            }
            if (columns == 3 && !parse_weight(fields[2], &row.weight)) {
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

// Reads every line of `data` into `rows`.
Scan
scan_block(std::string_view data, int columns, Separator separator, bool int_nodes,
           std::vector<Row> *rows)
{
    try {
        // About one edge per 16 bytes in a typical file; a guess, no limit.
        rows->reserve(data.size() / 16 + 1);
    }
    catch (const std::bad_alloc &) {
        return Scan::no_memory;
    }
    return scan_rows(data, columns, separator, int_nodes,
                     [rows](const Row &row) { rows->push_back(row); });
}

// A str of ASCII bytes (checked by the scan), copied without decoding.
PyObject *
ascii_str(std::string_view text)
{
    PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (str != nullptr) {
        std::memcpy(PyUnicode_DATA(str), text.data(), text.size());
    }
    return str;
}

// One object per distinct name: an open-addressing table over the names'
// bytes (linear probing, at most half full), which owns a reference to
// each name it holds.
class NameCache {
public:
    NameCache() = default;
    NameCache(const NameCache &) = delete;
    NameCache &operator=(const NameCache &) = delete;
    ~NameCache()
    {
        for (const Slot &slot : slots_) {
            Py_XDECREF(slot.name);
        }
    }

    // A borrowed reference to the name's object, or nullptr with an
    // exception set.
    PyObject *
    get(const Field &field, bool int_nodes)
    {
        if (2 * (used_ + 1) > slots_.size() && !grow()) {
            PyErr_NoMemory();
            return nullptr;
        }
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = field.hash & mask;; i = (i + 1) & mask) {
            Slot &slot = slots_[i];
            if (slot.name == nullptr) {
                PyObject *name = int_nodes ? PyLong_FromLongLong(field.number)
                                           : ascii_str(field.text);
                if (name == nullptr) {
                    return nullptr;
                }
                slot = Slot{field.text, field.hash, name};
                ++used_;
                return name;
            }
            if (slot.hash == field.hash && slot.text == field.text) {
                return slot.name;
            }
        }
    }

private:
    struct Slot {
        std::string_view text;
        std::uint64_t hash = 0;
        PyObject *name = nullptr;  // nullptr: a free slot
    };

    bool
    grow()
    {
        try {
            std::vector<Slot> larger(slots_.empty() ? 1024 : 2 * slots_.size());
            std::size_t mask = larger.size() - 1;
            for (const Slot &slot : slots_) {
                if (slot.name != nullptr) {
                    std::size_t i = slot.hash & mask;
                    while (larger[i].name != nullptr) {
                        i = (i + 1) & mask;
                    }
                    larger[i] = slot;
                }
            }
            slots_.swap(larger);
            return true;
        }
        catch (const std::bad_alloc &) {
            return false;
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// The list of (source, target) or (source, target, weight) tuples.
PyObject *
build_edges(const std::vector<Row> &rows, int columns, bool int_nodes)
{
    NameCache names;
    PyObject *edges = PyList_New(static_cast<Py_ssize_t>(rows.size()));
    if (edges == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        PyObject *source = names.get(row.source, int_nodes);
        if (source == nullptr) {
            goto error;
        }
        PyObject *target = names.get(row.target, int_nodes);
        if (target == nullptr) {
            goto error;
        }
        PyObject *edge = PyTuple_New(columns);
        if (edge == nullptr) {
            goto error;
        }
        PyTuple_SET_ITEM(edge, 0, Py_NewRef(source));
        PyTuple_SET_ITEM(edge, 1, Py_NewRef(target));
        if (columns == 3) {
            PyObject *weight = PyFloat_FromDouble(row.weight);
            if (weight == nullptr) {
                Py_DECREF(edge);
                goto error;
            }
            PyTuple_SET_ITEM(edge, 2, weight);
        }
        // The tuple holds only str, int and float objects, so it can be in
        // no reference cycle: the collector need not traverse it (CPython
        // itself untracks such tuples when it meets them).
        PyObject_GC_UnTrack(edge);
        PyList_SET_ITEM(edges, static_cast<Py_ssize_t>(i), edge);
    }
    return edges;

error:
    Py_DECREF(edges);
    return nullptr;
}

// The arguments both functions start with: the block, the column count,
// the separator and whether names are ints.  0, or -1 with an exception
// set; `function` names the caller in messages.
struct BlockArguments {
    std::string_view text;
    int columns;
    Separator separator;
    bool int_nodes;
};

int
block_arguments(const char *function, PyObject *const *args, BlockArguments *out)
{
    PyObject *data = args[0];
    if (!PyBytes_Check(data)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 1 must be bytes, not %T", function, data);
        return -1;
    }
    int columns = PyLong_AsInt(args[1]);
    if (columns == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (columns != 2 && columns != 3) {
        PyErr_Format(PyExc_ValueError, "%s() columns must be 2 or 3, not %d", function, columns);
        return -1;
    }
    PyObject *mark = args[2];
    if (mark == Py_None) {
        out->separator = Separator::blanks;
    }
    else if (PyUnicode_Check(mark) && PyUnicode_EqualToUTF8(mark, "\t")) {
        out->separator = Separator::tab;
    }
    else if (PyUnicode_Check(mark) && PyUnicode_EqualToUTF8(mark, ",")) {
        out->separator = Separator::comma;
    }
    else {
        PyErr_Format(PyExc_ValueError, "%s() separator must be None, '\\t' or ',', not %R",
                     function, mark);
        return -1;
    }
    int int_nodes = PyObject_IsTrue(args[3]);
    if (int_nodes < 0) {
        return -1;
    }
    out->text = std::string_view(PyBytes_AS_STRING(data),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    out->columns = columns;
    out->int_nodes = int_nodes != 0;
    return 0;
}

PyObject *
parse_block(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 4) {
        PyErr_Format(PyExc_TypeError, "parse_block() takes exactly 4 arguments (%zd given)", nargs);
        return nullptr;
    }
    BlockArguments block;
    if (block_arguments("parse_block", args, &block) < 0) {
        return nullptr;
    }
    std::vector<Row> rows;
    Scan scan;
    Py_BEGIN_ALLOW_THREADS
    scan = scan_block(block.text, block.columns, block.separator, block.int_nodes, &rows);
    Py_END_ALLOW_THREADS
    if (scan == Scan::no_memory) {
        return PyErr_NoMemory();
    }
    if (scan == Scan::refused) {
        Py_RETURN_NONE;
    }
    return build_edges(rows, block.columns, block.int_nodes);
}

// --- a block as indexed rows --------------------------------------------------------

// A block read as what DiGraph._add_indexed_edges takes: its distinct names
// in the order they first appear (a line's source before its target), and
// per row the indexes of its two names and its weight.  With `undirected`
// each line gives its row and the reverse one, a self-loop one row only.
struct IndexedBlock {
    std::vector<Field> names;
    std::vector<std::int64_t> sources;
    std::vector<std::int64_t> targets;
    std::vector<double> weights;      // empty for two columns
    std::vector<std::int64_t> loops;  // names of self-loops, each once (undirected)
    std::int64_t lines = 0;
    double low = 0.0;  // the weights' range, as min() and max() find it
    double high = 0.0;
};

// The distinct names of a block: an open-addressing table (linear probing,
// at most half full) of indexes into IndexedBlock::names.  An int name is
// known by its value, so "7" and "07" are one name, as they are one int to
// the graph; a str name by its bytes.  No Python objects: it runs without
// the GIL.
class FieldIndex {
public:
    FieldIndex(std::vector<Field> *names, bool int_nodes) : names_(names), int_nodes_(int_nodes) {}

    // The index of the field's name, entered when new; throws bad_alloc.
    std::int64_t
    get(const Field &field)
    {
        if (2 * (names_->size() + 1) > table_.size()) {
            grow();
        }
        std::uint64_t hash = key_hash(field);
        std::size_t mask = table_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            std::int64_t at = table_[i];
            if (at < 0) {
                names_->push_back(field);
                table_[i] = static_cast<std::int64_t>(names_->size() - 1);
                return table_[i];
            }
            if (same(field, (*names_)[static_cast<std::size_t>(at)])) {
                return at;
            }
        }
    }

private:
    std::uint64_t
    key_hash(const Field &field) const
    {
        if (!int_nodes_) {
            return field.hash;
        }
        std::uint64_t h = static_cast<std::uint64_t>(field.number) * 0x9e3779b97f4a7c15ULL;
        return h ^ (h >> 29);
    }

    bool
    same(const Field &a, const Field &b) const
    {
        return int_nodes_ ? a.number == b.number : a.hash == b.hash && a.text == b.text;
    }

    void
    grow()
    {
        std::vector<std::int64_t> larger(table_.empty() ? 1024 : 2 * table_.size(), -1);
        std::size_t mask = larger.size() - 1;
        for (std::size_t k = 0; k < names_->size(); ++k) {
            std::size_t i = key_hash((*names_)[k]) & mask;
            while (larger[i] >= 0) {
                i = (i + 1) & mask;
            }
            larger[i] = static_cast<std::int64_t>(k);
        }
        table_.swap(larger);
    }

    std::vector<Field> *names_;
    bool int_nodes_;
    std::vector<std::int64_t> table_;
};

// Reads `data` into `out`, as scan_block() reads it into rows.
Scan
scan_indexed(const BlockArguments &block, bool undirected, IndexedBlock *out)
{
    try {
        FieldIndex index(&out->names, block.int_nodes);
        std::vector<bool> looped;
        std::size_t guess = block.text.size() / 16 + 1;
        out->sources.reserve(undirected ? 2 * guess : guess);
        out->targets.reserve(undirected ? 2 * guess : guess);
        if (block.columns == 3) {
            out->weights.reserve(undirected ? 2 * guess : guess);
        }
        bool weighted = block.columns == 3;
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
        return scan_rows(block.text, block.columns, block.separator, block.int_nodes, on_row);
    }
    catch (const std::bad_alloc &) {
        return Scan::no_memory;
    }
}

// The names of a whole file, across its blocks: each distinct name (an
// int by value, a str by its bytes) once, numbered in the order the blocks
// first meet it, with its object.  parse_indexed() given a table numbers
// rows by it, so that DiGraph._add_indexed_edges, given what it knew of
// the earlier blocks, looks each name up once per file rather than once
// per block.  Its lock makes the calls that share it take turns.
struct NameTable {
    struct Record {
        std::uint64_t hash;
        std::int64_t number;
        std::size_t offset;  // of the name's bytes in `text`
        std::size_t size;
        PyObject *name;  // strong; null only inside a call that is adding it
    };

    PyMutex mutex = {};
    bool int_nodes;
    std::vector<Record> records;
    std::string text;
    std::vector<std::int64_t> index;  // open addressing into records, -1 free

    explicit NameTable(bool ints) : int_nodes(ints) {}
    NameTable(const NameTable &) = delete;
    NameTable &operator=(const NameTable &) = delete;
    ~NameTable()
    {
        for (const Record &r : records) {
            Py_XDECREF(r.name);
        }
    }

    std::uint64_t
    key_hash(const Field &field) const
    {
        if (!int_nodes) {
            return field.hash;
        }
        std::uint64_t h = static_cast<std::uint64_t>(field.number) * 0x9e3779b97f4a7c15ULL;
        return h ^ (h >> 29);
    }

    // Room for `more` names, so that find_or_add() cannot fail for them.
    // Throws bad_alloc.
    void
    reserve(std::size_t more, std::size_t bytes)
    {
        // Doubling, so that the records are not copied block after block.
        if (records.capacity() < records.size() + more) {
            records.reserve(std::max(records.size() + more, 2 * records.capacity()));
        }
        if (text.capacity() < text.size() + bytes) {
            text.reserve(std::max(text.size() + bytes, 2 * text.capacity()));
        }
        std::size_t want = index.empty() ? 1024 : index.size();
        while (want < 2 * (records.size() + more)) {
            want *= 2;
        }
        if (want != index.size()) {
            rebuild(want, records.size());
        }
    }

    // Indexes the first `count` records in a table of `size` entries.
    void
    rebuild(std::size_t size, std::size_t count)
    {
        std::vector<std::int64_t> fresh(size, -1);
        std::size_t mask = size - 1;
        for (std::size_t k = 0; k < count; ++k) {
            std::size_t i = records[k].hash & mask;
            while (fresh[i] >= 0) {
                i = (i + 1) & mask;
            }
            fresh[i] = static_cast<std::int64_t>(k);
        }
        index.swap(fresh);
    }

    // The number of the field's name, entered when new.  reserve() has made
    // room, so nothing here allocates.
    std::int64_t
    find_or_add(const Field &field)
    {
        std::uint64_t hash = key_hash(field);
        std::size_t mask = index.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            std::int64_t at = index[i];
            if (at < 0) {
                records.push_back(
                    Record{hash, field.number, text.size(), field.text.size(), nullptr});
                text.append(field.text);
                index[i] = static_cast<std::int64_t>(records.size() - 1);
                return index[i];
            }
            const Record &r = records[static_cast<std::size_t>(at)];
            if (r.hash == hash &&
                (int_nodes ? r.number == field.number
                           : std::string_view(text).substr(r.offset, r.size) == field.text)) {
                return at;
            }
        }
    }

    // Forgets the records from `count` on (a call that failed).
    void
    truncate(std::size_t count)
    {
        for (std::size_t k = count; k < records.size(); ++k) {
            Py_XDECREF(records[k].name);
        }
        if (count < records.size()) {
            text.resize(records[count].offset);
            records.resize(count);
            rebuild(index.size(), count);
        }
    }
};

constexpr const char name_table_capsule[] = "varkel._edgelist.NameTable";

void
name_table_free(PyObject *capsule)
{
    delete static_cast<NameTable *>(PyCapsule_GetPointer(capsule, name_table_capsule));
}

// Numbers the block's names by the table: its rows and loops then name
// table numbers, and its new names are the table's records from `first`
// on.  Throws bad_alloc with the table as it was.
void
number_by_table(NameTable *table, IndexedBlock *block, std::size_t *first)
{
    *first = table->records.size();
    std::size_t bytes = 0;
    for (const Field &field : block->names) {
        bytes += field.text.size();
    }
    std::size_t count = block->names.size();
    std::vector<std::int64_t> numbers(count);
    table->reserve(count, bytes);
    // A large table's entries, records and bytes are cache misses, each
    // needing the one before: their loads start a few names ahead, name
    // k + 2d's entry, name k + d's record, name k + d/2's bytes.
    const std::size_t d = 8;
    const std::size_t mask = table->index.size() - 1;
    auto entry_of = [&](std::size_t k) {
        return &table->index[table->key_hash(block->names[k]) & mask];
    };
    for (std::size_t k = 0; k < count; ++k) {
        if (k + 2 * d < count) {
            __builtin_prefetch(entry_of(k + 2 * d));
        }
        if (k + d < count) {
            std::int64_t at = *entry_of(k + d);
            if (at >= 0) {
                __builtin_prefetch(&table->records[static_cast<std::size_t>(at)]);
            }
        }
        if (!table->int_nodes && k + d / 2 < count) {
            std::int64_t at = *entry_of(k + d / 2);
            if (at >= 0) {
                __builtin_prefetch(table->text.data() +
                                   table->records[static_cast<std::size_t>(at)].offset);
            }
        }
        numbers[k] = table->find_or_add(block->names[k]);
    }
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

// A bytes object holding the items of `values`.
template <typename T>
PyObject *
items_bytes(const std::vector<T> &values)
{
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(values.data()),
                                     static_cast<Py_ssize_t>(values.size() * sizeof(T)));
}

// The tuple parse_indexed() returns for a block it has read: (names,
// sources, targets, weights, lines, low, high, loops).  With a table the
// names are the table's new records from `first` on, each object held by
// the table too; on failure those records are forgotten again.
PyObject *
build_indexed(const IndexedBlock &block, bool weighted, bool int_nodes, NameTable *table,
              std::size_t first)
{
    std::size_t fresh = table != nullptr ? table->records.size() - first : block.names.size();
    PyObject *names = nullptr;
    PyObject *result = PyTuple_New(8);
    if (result == nullptr) {
        goto error;
    }
    names = PyList_New(static_cast<Py_ssize_t>(fresh));
    if (names == nullptr) {
        goto error;
    }
    PyTuple_SET_ITEM(result, 0, names);
    for (std::size_t i = 0; i < fresh; ++i) {
        PyObject *name;
        if (table != nullptr) {
            const NameTable::Record &r = table->records[first + i];
            name = int_nodes ? PyLong_FromLongLong(r.number)
                             : ascii_str(std::string_view(table->text).substr(r.offset, r.size));
        }
        else {
            const Field &field = block.names[i];
            name = int_nodes ? PyLong_FromLongLong(field.number) : ascii_str(field.text);
        }
        if (name == nullptr) {
            goto error;
        }
        PyList_SET_ITEM(names, static_cast<Py_ssize_t>(i), name);
        if (table != nullptr) {
            table->records[first + i].name = Py_NewRef(name);
        }
    }
    {
        PyObject *items[7] = {
            items_bytes(block.sources),
            items_bytes(block.targets),
            weighted ? items_bytes(block.weights) : Py_NewRef(Py_None),
            PyLong_FromLongLong(block.lines),
            weighted && block.lines > 0 ? PyFloat_FromDouble(block.low) : Py_NewRef(Py_None),
            weighted && block.lines > 0 ? PyFloat_FromDouble(block.high) : Py_NewRef(Py_None),
            PyList_New(static_cast<Py_ssize_t>(block.loops.size())),
        };
        bool made = true;
        for (int k = 0; k < 7; ++k) {
            made &= items[k] != nullptr;
            PyTuple_SET_ITEM(result, k + 1, items[k]);  // null where it failed
        }
        if (!made) {
            goto error;
        }
    }
    for (std::size_t i = 0; i < block.loops.size(); ++i) {
        std::size_t at = static_cast<std::size_t>(block.loops[i]);
        PyObject *name = table != nullptr ? table->records[at].name
                                          : PyList_GET_ITEM(names, static_cast<Py_ssize_t>(at));
        PyList_SET_ITEM(PyTuple_GET_ITEM(result, 7), static_cast<Py_ssize_t>(i), Py_NewRef(name));
    }
    return result;

error:
    if (table != nullptr) {
        table->truncate(first);
    }
    Py_XDECREF(result);  // a tuple's null items are skipped
    return nullptr;
}

PyObject *
parse_indexed(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 5 && nargs != 6) {
        PyErr_Format(PyExc_TypeError, "parse_indexed() takes 5 or 6 arguments (%zd given)", nargs);
        return nullptr;
    }
    BlockArguments block;
    if (block_arguments("parse_indexed", args, &block) < 0) {
        return nullptr;
    }
    int undirected = PyObject_IsTrue(args[4]);
    if (undirected < 0) {
        return nullptr;
    }
    NameTable *table = nullptr;
    if (nargs == 6 && args[5] != Py_None) {
        table = static_cast<NameTable *>(PyCapsule_GetPointer(args[5], name_table_capsule));
        if (table == nullptr) {
            return nullptr;
        }
        if (table->int_nodes != block.int_nodes) {
            PyErr_SetString(PyExc_ValueError,
                            "parse_indexed() int_nodes must be what the name table was made for");
            return nullptr;
        }
    }
    IndexedBlock indexed;
    std::size_t first = 0;
    Scan scan;
    PyObject *result = nullptr;
    // The table's lock is held until its new records have their objects.
    if (table != nullptr) {
        PyMutex_Lock(&table->mutex);
    }
    Py_BEGIN_ALLOW_THREADS
    scan = scan_indexed(block, undirected != 0, &indexed);
    if (scan == Scan::ok && table != nullptr) {
        try {
            number_by_table(table, &indexed, &first);
        }
        catch (const std::bad_alloc &) {
            scan = Scan::no_memory;
        }
    }
    Py_END_ALLOW_THREADS
    if (scan == Scan::no_memory) {
        PyErr_NoMemory();
    }
    else if (scan == Scan::refused) {
        result = Py_NewRef(Py_None);
    }
    else {
        result = build_indexed(indexed, block.columns == 3, block.int_nodes, table, first);
    }
    if (table != nullptr) {
        PyMutex_Unlock(&table->mutex);
    }
    return result;
}

PyObject *
name_table(PyObject *, PyObject *int_nodes_arg)
{
    int int_nodes = PyObject_IsTrue(int_nodes_arg);
    if (int_nodes < 0) {
        return nullptr;
    }
    NameTable *table = new (std::nothrow) NameTable(int_nodes != 0);
    if (table == nullptr) {
        return PyErr_NoMemory();
    }
    PyObject *capsule = PyCapsule_New(table, name_table_capsule, name_table_free);
    if (capsule == nullptr) {
        delete table;
    }
    return capsule;
}

PyDoc_STRVAR(parse_block_doc,
             "parse_block($module, data, columns, separator, int_nodes, /)\n"
             "--\n"
             "\n"
             "The edges of a block of edge list lines (bytes, lines joined by b\"\\n\"):\n"
             "a list of (source, target) or (source, target, weight) tuples, as\n"
             "varkel.cli's Python sweep gives them, or None when the block holds\n"
             "anything but ASCII names and plain decimal weights in `columns` fields a\n"
             "line, split at blanks (separator None), tabs or commas.  Names are int\n"
             "with int_nodes, else str.");

PyDoc_STRVAR(parse_indexed_doc,
             "parse_indexed($module, data, columns, separator, int_nodes, undirected,\n"
             "              table=None, /)\n"
             "--\n"
             "\n"
             "The block that parse_block() reads, as the rows that\n"
             "DiGraph._add_indexed_edges() takes: a tuple (names, sources, targets,\n"
             "weights, lines, low, high, loops), or None where parse_block() gives None.\n"
             "names lists the distinct names (one object each) in the order they first\n"
             "appear, a line's source before its target; sources and targets are bytes\n"
             "of native int64 indexes into names, one per row; weights bytes of float64\n"
             "weights, or None for two columns.  lines counts the edge lines, low and\n"
             "high are the weights' min() and max() (None without weights).  With\n"
             "undirected each line gives its row and then the reverse one, a self-loop\n"
             "one row only, and loops lists the names of the self-loops, each once.\n"
             "\n"
             "With `table` (made by name_table()) the rows number the names by the\n"
             "table, across every block it has read, and names lists only the names\n"
             "new to it, in the order of their numbers.");

PyDoc_STRVAR(name_table_doc,
             "name_table($module, int_nodes, /)\n"
             "--\n"
             "\n"
             "A new, empty table of the names of a file's blocks, for parse_indexed().");

PyMethodDef edgelist_methods[] = {
    {"parse_block", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_block)),
     METH_FASTCALL, parse_block_doc},
    {"parse_indexed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_indexed)),
     METH_FASTCALL, parse_indexed_doc},
    {"name_table", name_table, METH_O, name_table_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot edgelist_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef edgelist_module = {
    PyModuleDef_HEAD_INIT,
    "varkel._edgelist",
    PyDoc_STR("The command-line ranker's native reading of edge list blocks."),
    0,  // no state
    edgelist_methods,
    edgelist_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace varkel

PyMODINIT_FUNC
PyInit__edgelist(void)
{
    return PyModuleDef_Init(&varkel::edgelist_module);
}
