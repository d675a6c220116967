// The power iteration over a Matrix, on one thread or many.
//
// Scores of the k columns of a run are interleaved (slot i, column j at
// i * m + j, m the columns still running), so that each entry is read once
// for all of them.  A column that converges is copied out and the others
// are packed closer, so it costs no more work.
//
// Threads take chunks of rows in ascending order.  Whoever finishes a chunk
// also tries to take the accumulator, which adds the L1 change and the next
// D of every chunk that is done, strictly in chunk order, as far as it can;
// the calling thread adds whatever is left once all are done.  Either way
// each column's two sums run in slot order with one accumulator each.

#include "matrix.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace varkel::engine {

namespace {

// What the threads of the pool run, once per iteration.
class Task {
public:
    virtual void work() = 0;

protected:
    ~Task() = default;
};

// Threads kept for the whole run; the calling thread works beside them.
class Pool {
public:
    Pool() = default;
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    ~Pool() { stop(); }

    // Starts `extra` threads; false when the system gives none or too few
    // (those started are stopped again).
    bool
    start(unsigned extra) noexcept
    {
        try {
            threads_.reserve(extra);
            for (unsigned t = 0; t < extra; ++t) {
                threads_.emplace_back([this] { loop(); });
            }
        }
        catch (...) {
            stop();
            return false;
        }
        return true;
    }

    // Runs task.work() on every thread, this one included, and returns when
    // all have returned.
    void
    run(Task &task)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            task_ = &task;
            running_ = threads_.size();
            ++generation_;
        }
        wake_.notify_all();
        task.work();
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

private:
    void
    loop()
    {
        std::uint64_t seen = 0;
        for (;;) {
            Task *task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) {
                    return;
                }
                seen = generation_;
                task = task_;
            }
            task->work();
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (--running_ == 0) {
                    idle_.notify_one();
                }
            }
        }
    }

    void
    stop() noexcept
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : threads_) {
            t.join();
        }
        threads_.clear();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<std::thread> threads_;
    Task *task_ = nullptr;
    std::size_t running_ = 0;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
};

// Columns processed side by side within a row.
constexpr std::size_t group = 16;

// One iteration's inputs and sums.
struct Step {
    const Matrix *m = nullptr;
    const double *old_scores = nullptr;
    double *new_scores = nullptr;
    std::size_t stride = 0;           // columns still running
    const Column *columns = nullptr;  // stride of them
    const double *share = nullptr;    // D * alpha of each column
    double alpha = 0.0;
    double teleport = 0.0;
    double *change = nullptr;         // stride sums, in slot order
    double *next_dangling = nullptr;  // stride sums, in slot order
};

// Row pass of one column, with p and d each a shared value or a vector.
template <typename Index, bool p_vector, bool d_vector>
void
rows_single(const Step &s, std::size_t first, std::size_t last)
{
    const Matrix &m = *s.m;
    const auto *sources = static_cast<const Index *>(m.sources);
    const double *weights = m.weights;
    const double *score = s.old_scores;
    double *out = s.new_scores;
    const Column &col = s.columns[0];
    const double share = s.share[0];
    const double teleport = s.teleport;
    const double alpha = s.alpha;
    const double p_all = col.p_value;
    const double d_all = col.d_value;
    for (std::size_t i = first; i < last; ++i) {
        if (m.live[i] == 0) {
            out[i] = 0.0;
            continue;
        }
        const double p = p_vector ? col.p[i] : p_all;
        const double d = d_vector ? col.d[i] : d_all;
        double value = 0.0 + share * d;
        value = teleport * p + value;
        double sum = 0.0;
        const std::uint64_t end = m.row_start[i + 1];
        for (std::uint64_t k = m.row_start[i]; k < end; ++k) {
            sum += score[sources[k]] * weights[k];
        }
        out[i] = alpha * sum + value;
    }
}

// Row pass of `stride` columns, up to `group` at a time.
template <typename Index>
void
rows_many(const Step &s, std::size_t first, std::size_t last)
{
    const Matrix &m = *s.m;
    const auto *sources = static_cast<const Index *>(m.sources);
    const double *weights = m.weights;
    const std::size_t stride = s.stride;
    for (std::size_t i = first; i < last; ++i) {
        double *out = s.new_scores + i * stride;
        if (m.live[i] == 0) {
            for (std::size_t j = 0; j < stride; ++j) {
                out[j] = 0.0;
            }
            continue;
        }
        const std::uint64_t begin = m.row_start[i];
        const std::uint64_t end = m.row_start[i + 1];
        for (std::size_t g = 0; g < stride; g += group) {
            const std::size_t width = stride - g < group ? stride - g : group;
            double sum[group] = {};
            for (std::uint64_t k = begin; k < end; ++k) {
                const double w = weights[k];
                const double *score = s.old_scores + static_cast<std::size_t>(sources[k]) * stride +
                                      g;
                for (std::size_t j = 0; j < width; ++j) {
                    sum[j] += score[j] * w;
                }
            }
            for (std::size_t j = 0; j < width; ++j) {
                const Column &col = s.columns[g + j];
                const double p = col.p != nullptr ? col.p[i] : col.p_value;
                const double d = col.d != nullptr ? col.d[i] : col.d_value;
                double value = 0.0 + s.share[g + j] * d;
                value = s.teleport * p + value;
                out[g + j] = s.alpha * sum[j] + value;
            }
        }
    }
}

template <typename Index>
void
rows_of(const Step &s, std::size_t first, std::size_t last)
{
    if (s.stride != 1) {
        rows_many<Index>(s, first, last);
        return;
    }
    const Column &col = s.columns[0];
    if (col.p != nullptr && col.d != nullptr) {
        rows_single<Index, true, true>(s, first, last);
    }
    else if (col.p != nullptr) {
        rows_single<Index, true, false>(s, first, last);
    }
    else if (col.d != nullptr) {
        rows_single<Index, false, true>(s, first, last);
    }
    else {
        rows_single<Index, false, false>(s, first, last);
    }
}

void
compute_chunk(const Step &s, std::size_t c)
{
    const std::size_t first = s.m->chunk_row[c];
    const std::size_t last = s.m->chunk_row[c + 1];
    if (s.m->wide) {
        rows_of<std::uint64_t>(s, first, last);
    }
    else {
        rows_of<std::uint32_t>(s, first, last);
    }
}

// Adds chunk c's terms to the change and to the next D, in slot order.
void
accumulate_chunk(const Step &s, std::size_t c)
{
    const Matrix &m = *s.m;
    const std::size_t first = m.chunk_row[c];
    const std::size_t last = m.chunk_row[c + 1];
    const std::size_t stride = s.stride;
    if (stride == 1) {
        double change = s.change[0];
        for (std::size_t i = first; i < last; ++i) {
            change += std::fabs(s.new_scores[i] - s.old_scores[i]);
        }
        s.change[0] = change;
        double dangling = s.next_dangling[0];
        for (std::uint64_t k = m.chunk_dangling[c]; k < m.chunk_dangling[c + 1]; ++k) {
            dangling += s.new_scores[m.dangling[k]];
        }
        s.next_dangling[0] = dangling;
        return;
    }
    for (std::size_t i = first; i < last; ++i) {
        const double *now = s.new_scores + i * stride;
        const double *before = s.old_scores + i * stride;
        for (std::size_t j = 0; j < stride; ++j) {
            s.change[j] += std::fabs(now[j] - before[j]);
        }
    }
    for (std::uint64_t k = m.chunk_dangling[c]; k < m.chunk_dangling[c + 1]; ++k) {
        const double *now = s.new_scores + m.dangling[k] * stride;
        for (std::size_t j = 0; j < stride; ++j) {
            s.next_dangling[j] += now[j];
        }
    }
}

// One iteration shared out among the pool's threads.
class ParallelStep final : public Task {
public:
    ParallelStep(const Step &step, std::atomic<std::uint64_t> *done) : step_(step), done_(done) {}

    void
    begin(std::uint64_t epoch)
    {
        epoch_ = epoch;
        next_.store(0, std::memory_order_relaxed);
        cursor_.store(0, std::memory_order_relaxed);
    }

    void
    work() override
    {
        const std::size_t chunks = step_.m->num_chunks;
        for (;;) {
            const std::size_t c = next_.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks) {
                return;
            }
            compute_chunk(step_, c);
            done_[c].store(epoch_, std::memory_order_seq_cst);
            advance();
        }
    }

    // Called once every thread has returned from work(): adds the chunks
    // the accumulator has not reached yet.
    void
    finish()
    {
        for (std::size_t c = cursor_.load(std::memory_order_relaxed); c < step_.m->num_chunks;
             ++c) {
            accumulate_chunk(step_, c);
        }
    }

    Step &
    step()
    {
        return step_;
    }

private:
    // Takes the accumulator if it is free and adds the chunks that are done,
    // in order.  A chunk finished while the holder lets go is seen either
    // by the holder's second look or by its finisher's taking the lock.
    void
    advance()
    {
        const std::size_t chunks = step_.m->num_chunks;
        for (;;) {
            if (busy_.exchange(true, std::memory_order_seq_cst)) {
                return;
            }
            std::size_t c = cursor_.load(std::memory_order_relaxed);
            while (c < chunks && done_[c].load(std::memory_order_acquire) == epoch_) {
                accumulate_chunk(step_, c);
                ++c;
            }
            cursor_.store(c, std::memory_order_relaxed);
            busy_.store(false, std::memory_order_seq_cst);
            if (c >= chunks || done_[c].load(std::memory_order_seq_cst) != epoch_) {
                return;
            }
        }
    }

    Step step_;
    std::atomic<std::uint64_t> *done_;
    std::uint64_t epoch_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> cursor_{0};
    std::atomic<bool> busy_{false};
};

// The run's blocks, freed on every path out.
struct Blocks {
    double *a = nullptr;
    double *b = nullptr;
    double *sums = nullptr;
    Column *columns = nullptr;
    std::size_t *ids = nullptr;
    std::size_t *positions = nullptr;
    std::atomic<std::uint64_t> *done = nullptr;
    std::size_t num_done = 0;

    Blocks() = default;
    Blocks(const Blocks &) = delete;
    Blocks &operator=(const Blocks &) = delete;

    ~Blocks()
    {
        std::free(a);
        std::free(b);
        std::free(sums);
        std::free(columns);
        std::free(ids);
        std::free(positions);
        if (done != nullptr) {
            for (std::size_t c = 0; c < num_done; ++c) {
                done[c].~atomic();
            }
            std::free(static_cast<void *>(done));
        }
    }
};

}  // namespace

RunStatus
run_columns(const Matrix &m, const Column *columns, std::size_t k, double *scores,
            const RunParams &params, ColumnResult *results)
{
    const std::size_t n = m.n;
    Blocks blocks;
    const std::size_t cells = n * k;

    for (std::size_t j = 0; j < k; ++j) {
        results[j] = ColumnResult{0, std::numeric_limits<double>::quiet_NaN(), false};
    }
    if (k == 0) {
        return RunStatus::ok;
    }
    if (n == 0) {
        // No slots: every iteration changes nothing, and a change of 0 is
        // never below a threshold of 0 * tol.
        for (std::size_t j = 0; j < k; ++j) {
            if (params.max_iter > 0) {
                results[j] = ColumnResult{params.max_iter, 0.0, false};
            }
        }
        return RunStatus::ok;
    }
    // One column iterates in `scores` itself and one more vector; more are
    // interleaved into two blocks of their own.
    if (k == 1) {
        blocks.b = static_cast<double *>(std::malloc(n * sizeof(double)));
    }
    else {
        blocks.a = static_cast<double *>(std::malloc(cells * sizeof(double)));
        blocks.b = static_cast<double *>(std::malloc(cells * sizeof(double)));
    }
    blocks.sums = static_cast<double *>(std::calloc(4 * k, sizeof(double)));
    blocks.columns = static_cast<Column *>(std::malloc(k * sizeof(Column)));
    blocks.ids = static_cast<std::size_t *>(std::malloc(k * sizeof(std::size_t)));
    blocks.positions = static_cast<std::size_t *>(std::malloc(k * sizeof(std::size_t)));
    if (blocks.b == nullptr || (k > 1 && blocks.a == nullptr) || blocks.sums == nullptr ||
        blocks.columns == nullptr || blocks.ids == nullptr || blocks.positions == nullptr) {
        return RunStatus::no_memory;
    }
    double *cur = k == 1 ? scores : blocks.a;
    double *nxt = blocks.b;
    if (k > 1) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < k; ++j) {
                cur[i * k + j] = scores[j * n + i];
            }
        }
    }
    double *dangling = blocks.sums;   // D of each running column
    double *share = blocks.sums + k;  // D * alpha
    double *change = blocks.sums + 2 * k;
    double *next_dangling = blocks.sums + 3 * k;
    std::size_t stride = k;
    for (std::size_t j = 0; j < k; ++j) {
        blocks.columns[j] = columns[j];
        blocks.ids[j] = j;
    }
    for (std::size_t d = 0; d < m.num_dangling; ++d) {
        for (std::size_t j = 0; j < k; ++j) {
            dangling[j] += cur[m.dangling[d] * k + j];
        }
    }

    unsigned threads = params.threads;
    if (threads > m.num_chunks) {
        threads = static_cast<unsigned>(m.num_chunks);
    }
    Pool pool;
    if (threads > 1) {
        void *done = std::malloc(m.num_chunks * sizeof(std::atomic<std::uint64_t>));
        if (done == nullptr) {
            return RunStatus::no_memory;
        }
        blocks.done = static_cast<std::atomic<std::uint64_t> *>(done);
        for (std::size_t c = 0; c < m.num_chunks; ++c) {
            new (&blocks.done[c]) std::atomic<std::uint64_t>(0);
        }
        blocks.num_done = m.num_chunks;
        if (!pool.start(threads - 1)) {
            return RunStatus::no_thread;
        }
    }

    const double threshold = static_cast<double>(m.num_nodes) * params.tol;
    Step step;
    step.m = &m;
    step.alpha = params.alpha;
    step.teleport = 1.0 - params.alpha;
    step.share = share;
    step.change = change;
    step.next_dangling = next_dangling;
    step.columns = blocks.columns;
    ParallelStep parallel(step, blocks.done);

    // Copies running column j (at position j of `stride`) out of `from`.
    auto copy_out = [&](const double *from, std::size_t j) {
        double *to = scores + blocks.ids[j] * n;
        if (stride == 1) {
            if (to != from) {
                std::memcpy(to, from, n * sizeof(double));
            }
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            to[i] = from[i * stride + j];
        }
    };

    RunStatus status = RunStatus::ok;
    for (std::int32_t t = 0; t < params.max_iter && stride > 0; ++t) {
        for (std::size_t j = 0; j < stride; ++j) {
            share[j] = dangling[j] * params.alpha;
            change[j] = 0.0;
            next_dangling[j] = 0.0;
        }
        Step &s = threads > 1 ? parallel.step() : step;
        s.old_scores = cur;
        s.new_scores = nxt;
        s.stride = stride;
        if (threads > 1) {
            parallel.begin(static_cast<std::uint64_t>(t) + 1);
            pool.run(parallel);
            parallel.finish();
        }
        else {
            for (std::size_t c = 0; c < m.num_chunks; ++c) {
                compute_chunk(s, c);
                accumulate_chunk(s, c);
            }
        }
        double *tmp = cur;
        cur = nxt;
        nxt = tmp;

        // Columns that converged (or ran out of iterations) leave; the
        // others move up, in cur and in every per-column array.
        const bool last = t + 1 == params.max_iter;
        for (std::size_t j = 0; j < stride; ++j) {
            ColumnResult &r = results[blocks.ids[j]];
            r.iterations = t + 1;
            r.residual = change[j];
            r.converged = change[j] < threshold;
            if (r.converged || last) {
                copy_out(cur, j);
            }
        }
        if (!last) {
            std::size_t kept = 0;
            for (std::size_t j = 0; j < stride; ++j) {
                if (!results[blocks.ids[j]].converged) {
                    blocks.positions[kept++] = j;
                }
            }
            if (kept != stride && kept > 0) {
                // Forward in place: a cell moves to an index no later than its own.
                for (std::size_t i = 0; i < n; ++i) {
                    for (std::size_t q = 0; q < kept; ++q) {
                        cur[i * kept + q] = cur[i * stride + blocks.positions[q]];
                    }
                }
            }
            for (std::size_t q = 0; q < kept; ++q) {
                const std::size_t j = blocks.positions[q];
                blocks.ids[q] = blocks.ids[j];
                blocks.columns[q] = blocks.columns[j];
                dangling[q] = next_dangling[j];
            }
            stride = kept;
        }
        else {
            stride = 0;
        }
        if (stride > 0 && params.interrupted != nullptr &&
            params.interrupted(params.interrupt_arg)) {
            status = RunStatus::interrupted;
            break;
        }
    }
    if (status == RunStatus::ok) {
        for (std::size_t j = 0; j < stride; ++j) {
            copy_out(cur, j);
        }
    }
    return status;
}

}  // namespace varkel::engine
