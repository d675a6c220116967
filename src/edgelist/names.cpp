// The names of a block and of a file: see names.h.
#include "edgelist/names.h"

#include <algorithm>

namespace varkel::edgelist {

std::int64_t
FieldIndex::get(const Field &field)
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
        const Field &known = (*names_)[static_cast<std::size_t>(at)];
        if (int_nodes_ ? known.number == field.number
                       : known.hash == field.hash && known.text == field.text) {
            return at;
        }
    }
}

void
FieldIndex::grow()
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

FileNames::~FileNames()
{
    for (const Record &r : records) {
        Py_XDECREF(r.name);
    }
}

// Room for `more` names, so that find_or_add() cannot fail for them.
void
FileNames::reserve(std::size_t more, std::size_t bytes)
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
FileNames::rebuild(std::size_t size, std::size_t count)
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
FileNames::find_or_add(const Field &field)
{
    std::uint64_t hash = key_hash(field);
    std::size_t mask = index.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        std::int64_t at = index[i];
        if (at < 0) {
            records.push_back(Record{hash, field.number, text.size(), field.text.size(), nullptr});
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

void
FileNames::number(const std::vector<Field> &names, std::vector<std::int64_t> *numbers)
{
    std::size_t bytes = 0;
    for (const Field &field : names) {
        bytes += field.text.size();
    }
    std::size_t count = names.size();
    numbers->resize(count);
    reserve(count, bytes);
    // A large table's entries, records and bytes are cache misses, each
    // needing the one before: their loads start a few names ahead, name
    // k + 2d's entry, name k + d's record, name k + d/2's bytes.
    const std::size_t d = 8;
    const std::size_t mask = index.size() - 1;
    auto entry_of = [&](std::size_t k) { return &index[key_hash(names[k]) & mask]; };
    for (std::size_t k = 0; k < count; ++k) {
        if (k + 2 * d < count) {
            __builtin_prefetch(entry_of(k + 2 * d));
        }
        if (k + d < count) {
            std::int64_t at = *entry_of(k + d);
            if (at >= 0) {
                __builtin_prefetch(&records[static_cast<std::size_t>(at)]);
            }
        }
        if (!int_nodes && k + d / 2 < count) {
            std::int64_t at = *entry_of(k + d / 2);
            if (at >= 0) {
                __builtin_prefetch(text.data() + records[static_cast<std::size_t>(at)].offset);
            }
        }
        (*numbers)[k] = find_or_add(names[k]);
    }
}

void
FileNames::truncate(std::size_t count)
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

}  // namespace varkel::edgelist
