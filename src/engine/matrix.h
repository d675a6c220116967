// The ranking engine's matrix and its power iteration, in plain C++ (no
// Python.h).
//
// A Matrix is built once (from a graph's records, or from edge rows) and
// then only read, by any number of runs at a time.  Row i holds the
// in-entries of slot i in in-list order, each its source's slot and the
// edge's weight over that source's out-weight total; the rows are one CSR
// pair of arrays (4-byte sources while the slot count allows, else 8).
//
// The iteration does exactly what src/kernel/pagerank_kernel.cpp does, in
// the same operations on the same operands:
//
//     new[i] = alpha * S_i + ((1 - alpha) * p_i + (0.0 + (D * alpha) * d_i))
//
// S_i summed over row i in entry order with one accumulator, D (the score
// of the dangling slots) and the L1 change each with one accumulator in
// slot order.  Rows are shared out among threads in chunks, but every row
// is summed by one thread, and D and the change are added chunk by chunk in
// slot order by whichever thread holds the accumulator: the bits never
// depend on the thread count.
//
// Every buffer comes from calloc/malloc, called from this shared object
// (the allocation-failure tests count them); a failed one is reported, not
// thrown.
#ifndef VARKEL_ENGINE_MATRIX_H
#define VARKEL_ENGINE_MATRIX_H

#include <cstddef>
#include <cstdint>

namespace varkel::engine {

struct Matrix {
    std::size_t n = 0;                   // slots, empty ones included
    std::int64_t num_nodes = 0;          // live slots
    std::size_t nnz = 0;                 // entries
    std::uint64_t *row_start = nullptr;  // n + 1 offsets into the entries
    void *sources = nullptr;             // nnz sources: uint32 when `wide` is false
    bool wide = false;
    double *weights = nullptr;          // nnz normalised weights
    unsigned char *live = nullptr;      // n flags
    std::uint64_t *dangling = nullptr;  // live slots whose total is exactly 0, ascending
    std::size_t num_dangling = 0;
    // Chunks of rows for the threads: rows [chunk_row[c], chunk_row[c + 1])
    // and their dangling slots dangling[chunk_dangling[c] .. chunk_dangling[c + 1]).
    std::size_t num_chunks = 0;
    std::uint64_t *chunk_row = nullptr;
    std::uint64_t *chunk_dangling = nullptr;
};

// Allocates row_start (n + 1, zeroed), live (n) and the entry arrays for
// `nnz` entries.  False when any allocation failed (the matrix is then left
// for free_matrix).
bool allocate_matrix(Matrix *m, std::size_t n, std::size_t nnz);

// Once the rows, live flags and weights are in: the dangling list (from
// `totals`, one per slot) and the chunks.  False when out of memory.
bool finish_matrix(Matrix *m, const double *totals);

void free_matrix(Matrix *m);

// The bytes the matrix holds.
std::size_t matrix_bytes(const Matrix &m);

inline std::uint64_t
source_at(const Matrix &m, std::size_t k)
{
    return m.wide ? static_cast<const std::uint64_t *>(m.sources)[k]
                  : static_cast<const std::uint32_t *>(m.sources)[k];
}

inline void
set_source(Matrix &m, std::size_t k, std::uint64_t src)
{
    if (m.wide) {
        static_cast<std::uint64_t *>(m.sources)[k] = src;
    }
    else {
        static_cast<std::uint32_t *>(m.sources)[k] = static_cast<std::uint32_t>(src);
    }
}

// One ranking's vectors: p and d either a value shared by every live slot
// or a vector of one value per slot.
struct Column {
    const double *p = nullptr;  // null: p_value at every live slot
    double p_value = 0.0;
    const double *d = nullptr;  // null: d_value at every live slot
    double d_value = 0.0;
};

struct RunParams {
    double alpha = 0.85;
    std::int32_t max_iter = 100;
    double tol = 1e-06;
    unsigned threads = 1;
    // Called by the calling thread between iterations; true stops the run.
    bool (*interrupted)(void *) = nullptr;
    void *interrupt_arg = nullptr;
};

struct ColumnResult {
    std::int32_t iterations = 0;
    double residual = 0.0;  // the last L1 change; NaN before any iteration
    bool converged = false;
};

enum class RunStatus { ok, interrupted, no_memory, no_thread };

// Ranks k columns at once.  `scores` holds k vectors of m.n doubles, one
// after another, each its column's start vector; on success each holds its
// column's final scores.  Needs 2 * k * n doubles of working space, which
// it allocates.
RunStatus run_columns(const Matrix &m, const Column *columns, std::size_t k, double *scores,
                      const RunParams &params, ColumnResult *results);

}  // namespace varkel::engine

#endif  // VARKEL_ENGINE_MATRIX_H
