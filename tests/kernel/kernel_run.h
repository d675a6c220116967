// Running the kernel in a test: inputs, what a call printed, threw and
// allocated, and a plain reference to compare its results with.
//
// Every run goes through an AllocProbe, so the tests see each allocation
// the kernel makes.  The build makes 2 + num_nodes + 1 requests (matrix,
// out-weight totals, one entry array per live slot, the first score
// vector); each iteration makes exactly one more, so the number of
// iterations is the number of requests after the build.
#ifndef VARKEL_TESTS_KERNEL_KERNEL_RUN_H
#define VARKEL_TESTS_KERNEL_KERNEL_RUN_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "graph_fixture.h"
#include "pagerank_kernel.h"

namespace varkel_test {

using varkel::compute_pagerank;
using varkel::GraphData;
using varkel::NodeData;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

inline std::uint64_t
bits(double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Element-wise comparison to the bit (so 0.0 and -0.0 differ, and NaNs
// compare by payload).
inline void
ExpectSameBits(const double *actual, const std::vector<double> &expected)
{
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(bits(actual[i]), bits(expected[i]))
            << "slot " << i << ": got " << actual[i] << ", expected " << expected[i];
    }
}

struct Inputs {
    std::vector<double> init_score;
    std::vector<double> personalization;
    std::vector<double> dangling_weight;
};

// 1/num_nodes at every live slot of all three vectors, 0 at empty slots.
inline Inputs
uniform_inputs(const GraphShape &shape)
{
    std::size_t live = 0;
    for (bool b : shape.live) {
        live += b ? 1 : 0;
    }
    std::vector<double> v(shape.live.size(), 0.0);
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (shape.live[i]) {
            v[i] = 1.0 / static_cast<double>(live);
        }
    }
    return {v, v, v};
}

struct Outcome {
    KernelResult score;
    std::string out;           // everything printed during the call
    std::exception_ptr error;  // what the call threw, if anything
    std::vector<AllocRequest> requests;
    int iterations = -1;  // only when the call returned
};

inline Outcome
run_kernel(const TestGraph &graph, const Inputs &in, double alpha, std::int32_t max_iter,
           double tol, AllocProbe &probe)
{
    Outcome o;
    testing::internal::CaptureStdout();
    try {
        o.score.reset(compute_pagerank(graph.data(), in.init_score.data(),
                                       in.personalization.data(), in.dangling_weight.data(), alpha,
                                       max_iter, tol));
    }
    catch (...) {
        o.error = std::current_exception();
    }
    o.out = testing::internal::GetCapturedStdout();
    o.requests = probe.requests();
    if (!o.error) {
        o.iterations = probe.calls() - static_cast<int>(graph.data()->num_nodes) - 3;
    }
    return o;
}

inline Outcome
run_kernel(const TestGraph &graph, const Inputs &in, double alpha, std::int32_t max_iter,
           double tol)
{
    AllocProbe probe;
    return run_kernel(graph, in, alpha, max_iter, tol, probe);
}

// The call threw exactly an E (not a subclass) with the given what().
template <typename E>
inline void
ExpectThrown(const Outcome &o, const char *what)
{
    ASSERT_TRUE(o.error) << "the call returned instead of throwing";
    try {
        std::rethrow_exception(o.error);
    }
    catch (const E &e) {
        EXPECT_TRUE(typeid(e) == typeid(E)) << "thrown: " << typeid(e).name();
        if (what != nullptr) {
            EXPECT_STREQ(e.what(), what);
        }
    }
    catch (const std::exception &e) {
        ADD_FAILURE() << "unexpected exception " << typeid(e).name() << ": " << e.what();
    }
    catch (...) {
        ADD_FAILURE() << "unexpected non-standard exception";
    }
}

inline void
ExpectReturned(const Outcome &o)
{
    if (o.error) {
        try {
            std::rethrow_exception(o.error);
        }
        catch (const std::exception &e) {
            FAIL() << "the call threw " << typeid(e).name() << ": " << e.what();
        }
        catch (...) {
            FAIL() << "the call threw a non-standard exception";
        }
    }
}

// Stops the test (not just the helper) when the call threw.
#define ASSERT_RETURNED(outcome) ASSERT_NO_FATAL_FAILURE(ExpectReturned(outcome))

// ---------------------------------------------------------------------------
// A straightforward reference: the same rules written as plainly as possible
// from the records, with std::vector and no shared code with the kernel.

struct Reference {
    std::vector<double> score;
    int iterations = 0;
};

inline Reference
reference_pagerank(const GraphData &g, const Inputs &in, double alpha, std::int32_t max_iter,
                   double tol)
{
    const std::size_t n = g.nodes->size();
    NodeData *const *slots = g.nodes->begin;

    std::vector<double> total(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (slots[i] != nullptr) {
            for (auto *e = slots[i]->out_edges; e != nullptr; e = e->next_out) {
                total[i] += e->weight;
            }
        }
    }
    // Rows hold exactly in_degree entries; missing ones stay (0, 0.0).
    std::vector<std::vector<std::pair<std::int64_t, double>>> rows(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (slots[j] == nullptr) {
            continue;
        }
        rows[j].assign(static_cast<std::size_t>(slots[j]->in_degree), {0, 0.0});
        std::size_t k = 0;
        for (auto *e = slots[j]->in_edges; e != nullptr && k < rows[j].size();
             e = e->next_in, ++k) {
            const double t = total[static_cast<std::size_t>(e->src)];
            rows[j][k] = {e->src, t == 0.0 ? 0.0 : e->weight / t};
        }
    }

    Reference r;
    r.score = in.init_score;
    const double threshold = static_cast<double>(g.num_nodes) * tol;
    for (std::int32_t t = 0; t < max_iter; ++t) {
        double dangling = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (slots[i] != nullptr && total[i] == 0.0) {
                dangling += r.score[i];
            }
        }
        const double share = dangling * alpha;
        std::vector<double> next(n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            if (slots[i] == nullptr) {
                continue;
            }
            double v = 0.0 + share * in.dangling_weight[i];
            v = (1.0 - alpha) * in.personalization[i] + v;
            double s = 0.0;
            for (const auto &[src, w] : rows[i]) {
                s += r.score[static_cast<std::size_t>(src)] * w;
            }
            next[i] = alpha * s + v;
        }
        double change = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            change += std::fabs(next[i] - r.score[i]);
        }
        r.score = std::move(next);
        ++r.iterations;
        if (change < threshold) {
            break;
        }
    }
    return r;
}

// ---------------------------------------------------------------------------
// The small example: slots 0, 1, 3 live and 2 empty, edges 0->1 (1), 0->3 (3)
// and 3->0 (2), alpha 0.5.  Out-weight totals (4, 0, 0, 2); slot 1 is
// dangling.  The first iteration gives (0.375, 0.3125, 0, 0.3125) with an L1
// change of exactly 0.25.

inline GraphShape
example_shape()
{
    return {{true, true, false, true}, {{0, 1, 1.0}, {0, 3, 3.0}, {3, 0, 2.0}}, {}};
}

inline Inputs
example_inputs()
{
    return {{0.5, 0.25, 0.0, 0.25}, {0.5, 0.25, 0.0, 0.25}, {0.0, 1.0, 0.0, 0.0}};
}

constexpr double kExampleAlpha = 0.5;
inline const std::vector<double> kExampleFirst = {0.375, 0.3125, 0.0, 0.3125};

// The tolerance whose threshold 3 * tol is exactly the first change, 0.25.
inline double
example_equal_tol()
{
    return 0.25 / 3.0;
}

}  // namespace varkel_test

#endif  // VARKEL_TESTS_KERNEL_KERNEL_RUN_H
