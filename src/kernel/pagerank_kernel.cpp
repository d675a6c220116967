// PageRank power iteration.
//
// new_score[i] = alpha * S_i + ((1 - alpha) * p_i + (D * alpha) * d_i)
//
// with S_i the sum of score[src] * w over the in-edges of slot i, w the
// edge's weight over its source's out-weight total, D the score held by
// dangling nodes, p the personalization and d the dangling-weight vector.
//
// Every sum has a single accumulator and adds its terms in slot order (or
// list order, or entry order), and the build uses -ffp-contract=off, so
// the results are the same to the bit on every machine.

#include "pagerank_kernel.h"

#include "c_buffer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace varkel {

#ifdef VARKEL_KERNEL_ALLOC_HOOK
void *(*kernel_calloc_hook)(std::size_t count, std::size_t size) = nullptr;
#endif

void *
kernel_calloc(std::size_t count, std::size_t size)
{
#ifdef VARKEL_KERNEL_ALLOC_HOOK
    if (kernel_calloc_hook != nullptr) {
        return kernel_calloc_hook(count, size);
    }
#endif
    return std::calloc(count, size);
}

namespace {

// Report a failure on standard output before the exception surfaces, so
// the line reaches the file descriptor even if nobody catches the throw.
template <typename... Args>
void
print_error(const char *format, Args... args)
{
    std::printf(format, args...);
    std::fflush(stdout);
}

// Prints `message` and throws.  The buffers of the call are owned by
// CBuffer and WeightMatrix objects, which free them as the exception
// leaves the call.
[[noreturn]] void
fail_out_of_memory(const char *message)
{
    print_error("%s", message);
    throw std::bad_alloc();
}

void
free_rows(WeightRow *weight_matrix, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        std::free(weight_matrix[i].edges);
    }
}

// A zero-filled block of `count` elements from kernel_calloc, owned.  Null
// when the allocation failed, and possibly when `count` is 0.
template <typename T>
CBuffer<T>
allocate(std::size_t count)
{
    return CBuffer<T>(static_cast<T *>(kernel_calloc(count, sizeof(T))));
}

// The call's weight matrix: n rows, each of which owns its own entry array
// (one calloc per row; null until the row is made, and for an empty slot).
// All n rows are freed with the matrix, one by one, on every path out of
// the call: n is the element count the matrix was made for, which the node
// vector no longer reports should it shrink under the call.
class WeightMatrix {
public:
    WeightMatrix(CBuffer<WeightRow> rows, std::size_t n) noexcept : rows_(std::move(rows)), n_(n) {}

    WeightMatrix(const WeightMatrix &) = delete;
    WeightMatrix &operator=(const WeightMatrix &) = delete;

    ~WeightMatrix()
    {
        if (rows_.get() != nullptr) {
            free_rows(rows_.get(), n_);
        }
    }

    WeightRow *
    rows() const noexcept
    {
        return rows_.get();
    }

private:
    CBuffer<WeightRow> rows_;
    std::size_t n_;
};

// Bounds-checked read of slot i of the node vector while the matrix is
// built.  The vector cannot shrink under a call as long as nobody edits the
// graph; should it happen anyway, the throw releases the call's buffers.
const NodeData *
node_at(const GraphData *graph, std::int64_t i)
{
    const NodeVector *nodes = graph->nodes;
    if (i < 0 || static_cast<std::size_t>(i) >= nodes->size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return nodes->begin[i];
}

// Large score vectors are fresh mmap memory on every iteration; backing
// them with transparent huge pages (where the system offers them on
// request) turns hundreds of page faults per megabyte into one.
void
advise_huge_pages(void *block, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    if (block == nullptr || bytes < 4 * huge_page) {
        return;
    }
    auto first = (reinterpret_cast<std::uintptr_t>(block) + huge_page - 1) & ~(huge_page - 1);
    auto last = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(huge_page - 1);
    if (last > first) {
        madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)block;
    (void)bytes;
#endif
}

// A score vector of n doubles, zero-filled.
CBuffer<double>
alloc_vector(std::size_t n)
{
    CBuffer<double> v = allocate<double>(n);
    advise_huge_pages(v.get(), n * sizeof(double));
    return v;
}

// Tests slot i's out-weight total and gives its row a zero-filled entry
// array.
void
commit_row(const GraphData *graph, std::size_t i, bool live, double total, WeightRow *weight_matrix,
           double *out_weight_sum)
{
    if (!live) {
        weight_matrix[i].num_edges = -1;
        weight_matrix[i].edges = nullptr;
        out_weight_sum[i] = 0.0;
        return;
    }
    const auto slot = static_cast<std::int64_t>(i);
    out_weight_sum[i] = total;
    // A NaN total is not below 0 and passes.
    if (total < 0.0) {
        print_error("[Err] Sum of out weights is negative for node %lld\n",
                    static_cast<long long>(slot));
        throw std::runtime_error("Sum of out weights is negative");
    }
    const NodeData *node = node_at(graph, slot);
    const std::int64_t degree = node->in_degree;
    auto *edges = static_cast<WeightEntry *>(
        kernel_calloc(static_cast<std::size_t>(degree), sizeof(WeightEntry)));
    if (edges == nullptr && degree > 0) {
        print_error("[Err] Memory allocation failed for weight_matrix[%lld]->edges\n",
                    static_cast<long long>(slot));
        throw std::bad_alloc();
    }
    weight_matrix[i].num_edges = degree;
    weight_matrix[i].edges = edges;
}

// First pass: out-weight totals, and a zero-filled entry array per live
// row.  All totals must be complete before any entry is written, since an
// entry divides by the total of its source, which may be any slot.
//
// Out lists are chains of dependent loads like the in lists of the second
// pass, and are walked the same way: up to `lanes` lists side by side, one
// edge of each in turn (the next record prefetched), each total with its
// own accumulator in list order.
//
// The slots ahead of the last committed one sit in a window; a slot is
// committed (its total tested, its entry array allocated) only once every
// slot before it has been, so whatever is printed, allocated or thrown
// comes in slot order, exactly as if one list were walked at a time.  The
// only difference is that the records of up to `window` later slots may
// have been read when a negative total stops the pass.
void
build_rows(const GraphData *graph, std::size_t n, WeightRow *weight_matrix, double *out_weight_sum)
{
    struct Pending {
        double total;
        bool live;
        bool done;  // the total is complete
    };
    struct Walk {
        const EdgeData *edge;  // next edge of the slot's out list
        std::size_t slot;
        double total;
    };
    constexpr std::size_t window = 64;
    constexpr int lanes = 16;
    Pending pending[window];
    Walk walks[lanes];
    int active = 0;
    std::size_t taken = 0;  // slots [committed, taken) are in the window
    std::size_t committed = 0;

    while (committed < n) {
        while (taken < n && taken - committed < window && active < lanes) {
            const NodeData *node = node_at(graph, static_cast<std::int64_t>(taken));
            Pending &p = pending[taken % window];
            p = {0.0, node != nullptr, true};
            if (node != nullptr && node->out_edges != nullptr) {
                p.done = false;
                walks[active++] = {node->out_edges, taken, 0.0};
            }
            ++taken;
        }
        for (int l = 0; l < active;) {
            Walk &walk = walks[l];
            walk.total += walk.edge->weight;
            walk.edge = walk.edge->next_out;
            __builtin_prefetch(walk.edge);
            if (walk.edge == nullptr) {
                pending[walk.slot % window] = {walk.total, true, true};
                walk = walks[--active];
                continue;
            }
            ++l;
        }
        while (committed < taken && pending[committed % window].done) {
            const Pending &p = pending[committed % window];
            commit_row(graph, committed, p.live, p.total, weight_matrix, out_weight_sum);
            ++committed;
        }
    }
}

// Second pass: one entry per in-edge, in in-list order.  A source whose
// out-weights add up to exactly 0 is dangling; its edges carry no weight
// (rather than 0/0 or w/0, which would poison every later iteration).
//
// An in list is a chain of dependent loads through edge records that can
// lie anywhere in memory: walked alone, it waits out one cache miss per
// edge.  The lists of up to `lanes` rows are walked side by side instead,
// one edge of each in turn, so that their misses overlap, and each lane
// asks for its next record as soon as it knows the address (a prefetch
// never faults, even at the null that ends a list).  Every entry is still
// made from its own edge, in list order within its row.
void
fill_entries(const GraphData *graph, std::size_t n, WeightRow *weight_matrix,
             const double *out_weight_sum)
{
    struct Walk {
        const EdgeData *edge;  // next edge of the row's in list
        WeightEntry *entry;    // the entry it makes
        WeightEntry *end;      // past the row's last entry
    };
    constexpr int lanes = 16;
    Walk walks[lanes];
    std::size_t next_row = 0;

    // Points `walk` at the next row with entries to make; false at the end.
    auto start = [&](Walk &walk) {
        while (next_row < n) {
            const std::size_t j = next_row++;
            WeightRow &row = weight_matrix[j];
            if (row.num_edges < 0) {
                continue;
            }
            const NodeData *node = node_at(graph, static_cast<std::int64_t>(j));
            if (row.num_edges > 0 && node->in_edges != nullptr) {
                walk = {node->in_edges, row.edges, row.edges + row.num_edges};
                return true;
            }
        }
        return false;
    };

    int active = 0;
    while (active < lanes && start(walks[active])) {
        ++active;
    }
    while (active > 0) {
        for (int l = 0; l < active;) {
            Walk &walk = walks[l];
            const EdgeData *e = walk.edge;
            const double total = out_weight_sum[e->src];
            walk.entry->src = e->src;
            walk.entry->weight = total == 0.0 ? 0.0 : e->weight / total;
            ++walk.entry;
            walk.edge = e->next_in;
            __builtin_prefetch(walk.edge);
            if ((walk.edge == nullptr || walk.entry == walk.end) && !start(walk)) {
                // This lane is done: the last active one takes its place.
                walk = walks[--active];
                continue;
            }
            ++l;
        }
    }
}

// The slots of the dangling nodes (live, with an out-weight total of
// exactly 0; a NaN total is not 0), in ascending order.  They are the same
// in every iteration, and once the entries are made the totals serve no
// other purpose, so the list is written over the block of out_weight_sum:
// no further allocation, and an iteration adds D's terms without testing
// every row.
class DanglingSlots {
public:
    DanglingSlots(std::size_t n, const WeightRow *weight_matrix, double *out_weight_sum)
        : block_(reinterpret_cast<unsigned char *>(out_weight_sum))
    {
        for (std::size_t i = 0; i < n; ++i) {
            if (weight_matrix[i].num_edges >= 0 && out_weight_sum[i] == 0.0) {
                // Slot `count_` <= i: the totals still to be read lie beyond it.
                std::memcpy(block_ + count_ * sizeof i, &i, sizeof i);
                ++count_;
            }
        }
    }

    std::size_t
    size() const
    {
        return count_;
    }

    std::size_t
    operator[](std::size_t k) const
    {
        std::size_t slot;
        std::memcpy(&slot, block_ + k * sizeof slot, sizeof slot);
        return slot;
    }

private:
    static_assert(sizeof(std::size_t) == sizeof(double), "a slot fits where a total was");
    unsigned char *block_;
    std::size_t count_ = 0;
};

// Whether every live slot of v holds the same bits (as the default
// personalization 1/N does, and the dangling weights that default to it),
// and the value they hold; not shared without live slots.  Equal bits give
// equal operands, so every row computes exactly what it would from its own
// element (a shared NaN included).
struct SharedValue {
    bool shared;
    double value;
};

SharedValue
shared_value(std::size_t n, const WeightRow *weight_matrix, const double *v)
{
    SharedValue found{false, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        if (weight_matrix[i].num_edges < 0) {
            continue;
        }
        if (!found.shared) {
            found = SharedValue{true, v[i]};
            continue;
        }
        // The bits are compared on purpose: equal values with other bits
        // (0.0 and -0.0, NaNs) would not give the same operands.
        // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
        if (std::memcmp(&found.value, &v[i], sizeof(double)) != 0) {
            return SharedValue{false, 0.0};
        }
    }
    return found;
}

// What the iteration reads besides the scores; the same in every step.
struct Iteration {
    std::size_t n;
    const WeightRow *weight_matrix;
    DanglingSlots dangling;
    const double *personalization;
    const double *dangling_weight;
    SharedValue shared_personalization;  // else read per slot
    SharedValue shared_dangling_weight;  // else read per slot
    double alpha;
};

// The row pass, with the personalization and dangling weight each read
// either per slot or as the one value all live slots share: the same
// operands in the same operations, without streaming two vectors that
// hold a single value.  Returns the L1 change, its terms added in slot
// order as each element is made (an empty slot's element stays +0.0).
template <bool shared_p, bool shared_d>
double
update_rows(const Iteration &it, const double *score, double *new_score, double dangling_share)
{
    const double teleport = 1.0 - it.alpha;
    const double p_all = shared_p ? it.shared_personalization.value : 0.0;
    const double d_all = shared_d ? it.shared_dangling_weight.value : 0.0;
    double change = 0.0;
    for (std::size_t i = 0; i < it.n; ++i) {
        const WeightRow &row = it.weight_matrix[i];
        if (row.num_edges < 0) {
            change += std::fabs(0.0 - score[i]);
            continue;
        }
        const double p = shared_p ? p_all : it.personalization[i];
        const double d = shared_d ? d_all : it.dangling_weight[i];
        // new_score[i] is +0.0 here (calloc), so adding the literal is the
        // same addition, -0.0 + 0.0 included.  Not reading the block matters
        // when it is fresh mmap memory: a read before the first write maps
        // the shared zero page and the write then faults a second time.
        double value = 0.0 + dangling_share * d;
        value = teleport * p + value;
        const WeightEntry *entry = row.edges;
        const WeightEntry *end = entry + row.num_edges;
        double sum = 0.0;
        for (; entry != end; ++entry) {
            sum += score[entry->src] * entry->weight;
        }
        const double updated = it.alpha * sum + value;
        new_score[i] = updated;
        change += std::fabs(updated - score[i]);
    }
    return change;
}

// One step of the iteration into the zero-filled new_score; returns the L1
// change.
double
iterate_once(const Iteration &it, const double *score, double *new_score)
{
    double dangling_sum = 0.0;
    for (std::size_t k = 0; k < it.dangling.size(); ++k) {
        dangling_sum += score[it.dangling[k]];
    }
    const double dangling_share = dangling_sum * it.alpha;
    const bool shared_p = it.shared_personalization.shared;
    const bool shared_d = it.shared_dangling_weight.shared;
    if (shared_p && shared_d) {
        return update_rows<true, true>(it, score, new_score, dangling_share);
    }
    if (shared_p) {
        return update_rows<true, false>(it, score, new_score, dangling_share);
    }
    if (shared_d) {
        return update_rows<false, true>(it, score, new_score, dangling_share);
    }
    return update_rows<false, false>(it, score, new_score, dangling_share);
}

}  // namespace

void
free_kernel_buffers(const GraphData *graph, WeightRow *weight_matrix, double *vector_a,
                    double *vector_b)
{
    if (graph != nullptr && weight_matrix != nullptr) {
        free_rows(weight_matrix, graph->nodes->size());
        std::free(weight_matrix);
    }
    std::free(vector_a);
    std::free(vector_b);
}

double *
compute_pagerank(const GraphData *graph, const double *init_score, const double *personalization,
                 const double *dangling_weight, double alpha, std::int32_t max_iter, double tol)
{
    const std::size_t n = graph->nodes->size();

    // Allocate the matrix and the out-weight totals.  A request for no
    // elements never fails, whatever calloc returns for it.
    CBuffer<WeightRow> rows = allocate<WeightRow>(n);
    if (rows.get() == nullptr && n > 0) {
        fail_out_of_memory("[Err] Memory allocation failed for weight_matrix array\n");
    }
    const WeightMatrix weight_matrix(std::move(rows), n);
    CBuffer<double> out_weight_sum = allocate<double>(n);
    if (out_weight_sum.get() == nullptr && n > 0) {
        fail_out_of_memory("[Err] Memory allocation failed for out_weight_sum array\n");
    }

    // Build the rows, then what every iteration reads besides the scores.
    build_rows(graph, n, weight_matrix.rows(), out_weight_sum.get());
    fill_entries(graph, n, weight_matrix.rows(), out_weight_sum.get());
    const Iteration it{n,
                       weight_matrix.rows(),
                       DanglingSlots(n, weight_matrix.rows(), out_weight_sum.get()),
                       personalization,
                       dangling_weight,
                       shared_value(n, weight_matrix.rows(), personalization),
                       shared_value(n, weight_matrix.rows(), dangling_weight),
                       alpha};

    // Start from a copy of the initial scores.
    CBuffer<double> score = alloc_vector(n);
    if (score.get() == nullptr && n > 0) {
        fail_out_of_memory("[Err] Memory allocation failed for score\n");
    }
    for (std::size_t i = 0; i < n; ++i) {
        score[i] = init_score[i];
    }

    // Iterate, each step into a fresh vector that replaces the scores (the
    // old vector is freed as the new one takes its place), until the L1
    // change falls below the threshold.  With num_nodes 0 or tol <= 0 the
    // threshold is never passed and all max_iter iterations run; that is
    // intended, not guarded.
    const double threshold = static_cast<double>(graph->num_nodes) * tol;
    for (std::int32_t t = 0; t < max_iter; ++t) {
        CBuffer<double> new_score = alloc_vector(n);
        if (new_score.get() == nullptr && n > 0) {
            fail_out_of_memory("[Err] Memory allocation failed for new_score\n");
        }
        const double change = iterate_once(it, score.get(), new_score.get());
        score = std::move(new_score);
        if (change < threshold) {
            break;
        }
    }

    // The matrix and the totals go as the call returns; the scores go to
    // the caller.
    return score.release();
}

}  // namespace varkel
