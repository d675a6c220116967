// The byte scan of edge list lines: see scan.h.
#include "edgelist/scan.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace varkel::edgelist {
namespace {

bool
is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool
is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Bytes the scan leaves to Python: non-ASCII, control bytes but the tab
// (and the "\n" between lines), the comment sign, the dict column's brace
// and the CSV quote.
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

// A plain decimal: sign, digits with at most one point, an exponent.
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

}  // namespace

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
has_unusual_byte(std::string_view data, char mark)
{
    // A mark that is itself unusual ('#', a quote) leaves every block to
    // Python.
    if (mark != 0 && mark != '\t' && unusual_bytes.table[static_cast<unsigned char>(mark)]) {
        return true;
    }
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

int
split_line(std::string_view line, char mark, std::string_view *fields)
{
    int count = 0;
    if (mark == 0) {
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
            if (count < max_columns) {
                fields[count] = line.substr(start, at - start);
            }
            ++count;
        }
    }
    if (trim_blanks(line).empty()) {
        return 0;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t stop = line.find(mark, start);
        std::size_t end = stop == std::string_view::npos ? line.size() : stop;
        std::string_view field = trim_blanks(line.substr(start, end - start));
        if (field.empty()) {
            return -1;
        }
        if (count < max_columns) {
            fields[count] = field;
        }
        ++count;
        if (stop == std::string_view::npos) {
            return count;
        }
        start = stop + 1;
    }
}

// An optional sign and decimal digits, within int64.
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

// The weight, correctly rounded (as std::from_chars and float() round), when
// it is a finite plain decimal.  A value out of range (overflow, and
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

}  // namespace varkel::edgelist
