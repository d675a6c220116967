// The matrix's storage: allocation, the dangling list and the chunks.

#include "matrix.h"

#include <cstdlib>

namespace varkel::engine {

namespace {

// Rows and entries per chunk: a 256th of the matrix, between 16 and 16384,
// so that taking a chunk costs nothing beside its work, the threads stay
// balanced, and even a small graph is shared out.
std::uint64_t
chunk_work_of(std::size_t n, std::size_t nnz)
{
    // The sum is rounded down before it is clamped: 1000 rows with 9000 entries give 10000 / 256 =
    // 39, while 300 rows with 700 entries give 3, raised to 16.
    const std::uint64_t work = (static_cast<std::uint64_t>(n) + nnz) / 256;
    return work < 16 ? 16 : (work > 16384 ? 16384 : work);
}

}  // namespace

bool
allocate_matrix(Matrix *m, std::size_t n, std::size_t nnz)
{
    m->n = n;
    m->nnz = nnz;
    // Slots run from 0 to n - 1, so 32 bits still hold them all at n = 0xffffffff. source_at and
    // set_source pick the element size by this flag, so it must not change once the array is
    // allocated.
    m->wide = n > 0xffffffffULL;
    m->row_start = static_cast<std::uint64_t *>(std::calloc(n + 1, sizeof(std::uint64_t)));
    // A size of zero may make the allocator return null, which the check below would take for a
    // failure; hence at least one byte here and in the arrays that follow.
    m->live = static_cast<unsigned char *>(std::calloc(n > 0 ? n : 1, 1));
    m->sources = std::malloc(nnz > 0 ? nnz * (m->wide ? 8 : 4) : 1);
    m->weights = static_cast<double *>(std::malloc(nnz > 0 ? nnz * sizeof(double) : 1));
    return m->row_start != nullptr && m->live != nullptr && m->sources != nullptr &&
           m->weights != nullptr;
}

bool
finish_matrix(Matrix *m, const double *totals)
{
    const std::size_t n = m->n;
    std::size_t dangling = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Counted first so that the list gets its exact size. The filling loop below must keep the
        // same test, or it would write past the end.
        dangling += (m->live[i] != 0 && totals[i] == 0.0) ? 1 : 0;
    }
    m->dangling = static_cast<std::uint64_t *>(
        std::malloc((dangling > 0 ? dangling : 1) * sizeof(std::uint64_t)));
    if (m->dangling == nullptr) {
        return false;
    }
    m->num_dangling = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (m->live[i] != 0 && totals[i] == 0.0) {
            m->dangling[m->num_dangling++] = i;
        }
    }

    // Chunks: consecutive rows until their rows and entries reach chunk_work.
    const std::uint64_t chunk_work = chunk_work_of(n, m->nnz);
    std::size_t chunks = 0;
    std::uint64_t work = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // A row costs one plus its entries, so empty rows also fill a chunk. Ten rows of 5 entries
        // with chunk_work 16 add up to 6, 12, 18 and close after three rows, giving chunk_row 0,
        // 3, 6, 9, 10.
        work += 1 + (m->row_start[i + 1] - m->row_start[i]);
        if (work >= chunk_work || i + 1 == n) {
            ++chunks;
            work = 0;
        }
    }
    m->chunk_row = static_cast<std::uint64_t *>(std::malloc((chunks + 1) * sizeof(std::uint64_t)));
    m->chunk_dangling = static_cast<std::uint64_t *>(
        std::malloc((chunks + 1) * sizeof(std::uint64_t)));
    if (m->chunk_row == nullptr || m->chunk_dangling == nullptr) {
        return false;
    }
    m->num_chunks = chunks;
    std::size_t c = 0;
    std::size_t d = 0;
    work = 0;
    m->chunk_row[0] = 0;
    m->chunk_dangling[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        work += 1 + (m->row_start[i + 1] - m->row_start[i]);
        // The list ascends, so d is the number of dangling slots up to row i. With slots 2 and 7
        // dangling and the chunk_row above, chunk_dangling becomes 0, 1, 1, 2, 2.
        while (d < m->num_dangling && m->dangling[d] <= i) {
            ++d;
        }
        if (work >= chunk_work || i + 1 == n) {
            ++c;
            m->chunk_row[c] = i + 1;
            m->chunk_dangling[c] = d;
            work = 0;
        }
    }
    return true;
}

void
free_matrix(Matrix *m)
{
    std::free(m->row_start);
    std::free(m->sources);
    std::free(m->weights);
    std::free(m->live);
    std::free(m->dangling);
    std::free(m->chunk_row);
    std::free(m->chunk_dangling);
    *m = Matrix{};
}

std::size_t
matrix_bytes(const Matrix &m)
{
    return (m.n + 1) * sizeof(std::uint64_t) + m.nnz * (m.wide ? 8 : 4) + m.nnz * sizeof(double) +
           m.n + m.num_dangling * sizeof(std::uint64_t) +
           2 * (m.num_chunks + 1) * sizeof(std::uint64_t);
}

}  // namespace varkel::engine
