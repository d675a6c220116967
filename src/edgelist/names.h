// The names of one block, and of a whole file across its blocks.
//
// A block's rows first number its names by a FieldIndex (in the order they
// first appear, a line's source before its target), with no Python objects,
// so that it runs without the GIL.  The file's FileNames then numbers them
// across blocks: each distinct name (an int by its value, so that "7" and
// "07" are one name as they are one int to the graph; a str by its bytes)
// once, in the order the blocks first meet it, with its object.
#ifndef VARKEL_EDGELIST_NAMES_H
#define VARKEL_EDGELIST_NAMES_H

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "edgelist/scan.h"

namespace varkel::edgelist {

// A hash of an int name's value.
inline std::uint64_t
number_hash(std::int64_t number)
{
    std::uint64_t h = static_cast<std::uint64_t>(number) * 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 29);
}

// The distinct names of a block: an open-addressing table (linear probing,
// at most half full) of indexes into `names`.
class FieldIndex {
public:
    FieldIndex(std::vector<Field> *names, bool int_nodes) : names_(names), int_nodes_(int_nodes) {}

    // The index of the field's name, entered when new; throws bad_alloc.
    std::int64_t get(const Field &field);

private:
    std::uint64_t
    key_hash(const Field &field) const
    {
        return int_nodes_ ? number_hash(field.number) : field.hash;
    }
    void grow();

    std::vector<Field> *names_;
    bool int_nodes_;
    std::vector<std::int64_t> table_;
};

// The names of a whole file.  Its mutex makes the calls that share it take
// turns; records[k].name is a strong reference, null only inside a call
// that is adding it.
struct FileNames {
    struct Record {
        std::uint64_t hash;
        std::int64_t number;
        std::size_t offset;  // of the name's bytes in `text`
        std::size_t size;
        PyObject *name;
    };

    PyMutex mutex = {};
    bool int_nodes;
    bool order = true;  // count the lines whose names are in order
    std::vector<Record> records;
    std::string text;
    std::vector<std::int64_t> index;  // open addressing into records, -1 free

    explicit FileNames(bool ints) : int_nodes(ints) {}
    FileNames(const FileNames &) = delete;
    FileNames &operator=(const FileNames &) = delete;
    ~FileNames();

    std::uint64_t
    key_hash(const Field &field) const
    {
        return int_nodes ? number_hash(field.number) : field.hash;
    }

    // Numbers `names` (a block's, in its order) by the file's table into
    // `numbers`, entering the new ones.  Throws bad_alloc with the table as
    // it was.  No Python code: runs without the GIL (with `mutex` held).
    void number(const std::vector<Field> &names, std::vector<std::int64_t> *numbers);
    // Forgets the records from `count` on (a call that failed).
    void truncate(std::size_t count);

private:
    void reserve(std::size_t more, std::size_t bytes);
    void rebuild(std::size_t size, std::size_t count);
    std::int64_t find_or_add(const Field &field);
};

}  // namespace varkel::edgelist

#endif  // VARKEL_EDGELIST_NAMES_H
