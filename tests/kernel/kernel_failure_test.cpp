// Tests of how compute_pagerank fails (a negative out-weight total, each
// allocation failing in turn, the node vector shrinking under the call),
// and of free_kernel_buffers on its own.  The leak checkers (ASan,
// valgrind) see whether a failing call left anything behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "kernel_run.h"
#include "pagerank_kernel.h"

namespace varkel_test {
namespace {

using varkel::free_kernel_buffers;
using varkel::WeightEntry;
using varkel::WeightRow;

// A negative total stops the build at its slot: what was allocated for the
// slots before it is released, and nothing is printed or allocated for any
// later slot, not even for one whose total is negative too.
struct NegativeCase {
    const char *name;
    GraphShape shape;
    const char *line;
    int requests;  // matrix, totals, and the entry arrays of earlier live slots
};

void
PrintTo(const NegativeCase &c, std::ostream *os)
{
    *os << c.name;
}

class NegativeTotal : public testing::TestWithParam<NegativeCase> {};

TEST_P(NegativeTotal, PrintsTheSlotFreesAndThrows)
{
    const NegativeCase &c = GetParam();
    TestGraph g(c.shape);
    AllocProbe probe;
    Outcome o = run_kernel(g, uniform_inputs(c.shape), 0.85, 100, 1e-6, probe);
    ExpectThrown<std::runtime_error>(o, "Sum of out weights is negative");
    EXPECT_EQ(o.out, c.line);
    EXPECT_EQ(probe.calls(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, NegativeTotal,
    testing::Values(
        NegativeCase{"first_slot",
                     {{true, true}, {{0, 1, -1.0}, {1, 0, 1.0}}, {}},
                     "[Err] Sum of out weights is negative for node 0\n",
                     2},
        // Slots 0 and 1 already own entry arrays and slot 2 is empty; slot 5
        // has in-edges and a negative total as well.
        NegativeCase{"slot_3_before_another",
                     {{true, true, false, true, false, true},
                      {{0, 1, 1.0}, {1, 3, 2.0}, {3, 0, 1.0}, {3, 5, -2.0}, {5, 3, -1.0}},
                      {}},
                     "[Err] Sum of out weights is negative for node 3\n",
                     4},
        NegativeCase{"slot_3_minus_infinity",
                     {{true, true, true, true}, {{0, 3, 1.0}, {3, 0, -kInf}}, {}},
                     "[Err] Sum of out weights is negative for node 3\n",
                     5},
        // Far beyond the slots whose out lists are walked together.
        NegativeCase{"slot_200_before_another",
                     [] {
                         GraphShape shape{std::vector<bool>(300, true), {}, {}};
                         for (std::int64_t i = 0; i < 300; ++i) {
                             shape.edges.push_back({i, (i + 1) % 300, 1.0});
                         }
                         shape.edges.push_back({200, 0, -2.0});
                         shape.edges.push_back({250, 0, -2.0});
                         return shape;
                     }(),
                     "[Err] Sum of out weights is negative for node 200\n", 202},
        NegativeCase{"two_digit_slot",
                     {{false, false, false, false, false, false, false, false, false, false, false,
                       false, true},
                      {{12, 12, -0.5}},
                      {}},
                     "[Err] Sum of out weights is negative for node 12\n",
                     2}),
    [](const testing::TestParamInfo<NegativeCase> &info) { return info.param.name; });

struct AllocFailureCase {
    int fail_at;
    const char *line;
};

void
PrintTo(const AllocFailureCase &c, std::ostream *os)
{
    *os << "request " << c.fail_at;
}

class AllocationFailure : public testing::TestWithParam<AllocFailureCase> {};

// The example with three iterations makes nine requests; each one fails in
// turn.  The leak checkers (ASan, valgrind) see whether everything allocated
// before it was released.
TEST_P(AllocationFailure, PrintsItsLineFreesAndThrowsBadAlloc)
{
    const AllocFailureCase &c = GetParam();
    TestGraph g(example_shape());
    AllocProbe probe;
    probe.fail_at(c.fail_at);
    Outcome o = run_kernel(g, example_inputs(), kExampleAlpha, 3, 0.0, probe);
    ExpectThrown<std::bad_alloc>(o, nullptr);
    EXPECT_EQ(o.out, c.line);
    EXPECT_EQ(probe.calls(), c.fail_at) << "allocated again after the failure";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AllocationFailure,
    testing::Values(
        AllocFailureCase{1, "[Err] Memory allocation failed for weight_matrix array\n"},
        AllocFailureCase{2, "[Err] Memory allocation failed for out_weight_sum array\n"},
        AllocFailureCase{3, "[Err] Memory allocation failed for weight_matrix[0]->edges\n"},
        AllocFailureCase{4, "[Err] Memory allocation failed for weight_matrix[1]->edges\n"},
        AllocFailureCase{5, "[Err] Memory allocation failed for weight_matrix[3]->edges\n"},
        AllocFailureCase{6, "[Err] Memory allocation failed for score\n"},
        AllocFailureCase{7, "[Err] Memory allocation failed for new_score\n"},
        AllocFailureCase{8, "[Err] Memory allocation failed for new_score\n"},
        AllocFailureCase{9, "[Err] Memory allocation failed for new_score\n"}),
    [](const testing::TestParamInfo<AllocFailureCase> &info) {
        return "request_" + std::to_string(info.param.fail_at);
    });

// The node vector shrinks during one of the kernel's allocations, which the
// records' contract rules out; the next read past the new end throws, with
// nothing printed and (as the leak checkers confirm) nothing left behind.
struct ShrinkCase {
    const char *name;
    int at_request;
    std::size_t new_count;
};

void
PrintTo(const ShrinkCase &c, std::ostream *os)
{
    *os << c.name;
}

class VectorShrinks : public testing::TestWithParam<ShrinkCase> {};

TEST_P(VectorShrinks, ThrowsOutOfRange)
{
    const ShrinkCase &c = GetParam();
    TestGraph g(example_shape());
    AllocProbe probe;
    probe.on_call(c.at_request, [&g, &c] { g.set_element_count(c.new_count); });
    Outcome o = run_kernel(g, example_inputs(), kExampleAlpha, 3, 0.0, probe);
    ExpectThrown<std::out_of_range>(o, "invalid vector subscript");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(probe.calls(), c.at_request);
}

INSTANTIATE_TEST_SUITE_P(Reads, VectorShrinks,
                         testing::Values(
                             // First pass, slot 0: no entry arrays yet.
                             ShrinkCase{"before_slot_0", 2, 0},
                             // First pass, slot 2, after slots 0 and 1 got their entry arrays.
                             ShrinkCase{"before_slot_2", 4, 1},
                             // Second pass, slot 3, with every entry array allocated.
                             ShrinkCase{"second_pass_slot_3", 5, 3}),
                         [](const testing::TestParamInfo<ShrinkCase> &info) {
                             return info.param.name;
                         });

// Once the matrix is built the kernel reads the node vector no more, so a
// shrink during the iterations goes unnoticed: the call returns what it
// would have, and (as the leak checkers confirm) still frees the entry
// arrays of all the rows it made, not only of those the vector still counts.
TEST(VectorShrinksAfterTheBuild, ReturnsAndFreesEveryRow)
{
    TestGraph g(example_shape());
    Outcome kept = run_kernel(g, example_inputs(), kExampleAlpha, 3, 0.0);
    ASSERT_RETURNED(kept);
    for (int at_request : {6, 7}) {  // the first score vector, the first new_score
        AllocProbe probe;
        probe.on_call(at_request, [&g] { g.set_element_count(1); });
        Outcome o = run_kernel(g, example_inputs(), kExampleAlpha, 3, 0.0, probe);
        g.set_element_count(4);
        ASSERT_RETURNED(o);
        EXPECT_EQ(o.iterations, 3) << "shrunk at request " << at_request;
        ExpectSameBits(o.score.get(), std::vector<double>(kept.score.get(), kept.score.get() + 4));
    }
}

// ---------------------------------------------------------------------------
// free_kernel_buffers on its own.  ASan reports a double free or a free of
// a block the function must not touch, and the leak checkers a block it
// should have freed.

WeightRow *
make_matrix(std::size_t rows)
{
    auto *m = static_cast<WeightRow *>(std::calloc(rows, sizeof(WeightRow)));
    for (std::size_t i = 0; i < rows; ++i) {
        m[i].num_edges = 1;
        m[i].edges = static_cast<WeightEntry *>(std::calloc(1, sizeof(WeightEntry)));
    }
    return m;
}

double *
make_vector()
{
    return static_cast<double *>(std::calloc(2, sizeof(double)));
}

TEST(FreeKernelBuffers, AllNullIsANoOp)
{
    free_kernel_buffers(nullptr, nullptr, nullptr, nullptr);
    TestGraph g(example_shape());
    free_kernel_buffers(g.data(), nullptr, nullptr, nullptr);
}

TEST(FreeKernelBuffers, WithoutAGraphLeavesTheMatrixAlone)
{
    WeightRow *m = make_matrix(2);
    free_kernel_buffers(nullptr, m, make_vector(), make_vector());
    std::free(m[0].edges);  // still ours
    std::free(m[1].edges);
    std::free(m);
}

TEST(FreeKernelBuffers, FreesTheRowsOfTheCurrentElementCount)
{
    TestGraph g(example_shape());  // four slots
    WeightRow *m = make_matrix(4);
    std::free(m[2].edges);  // an empty slot's row: null edges
    m[2] = {-1, nullptr};
    free_kernel_buffers(g.data(), m, make_vector(), nullptr);

    // With the vector down to one element only row 0 goes.
    m = make_matrix(4);
    WeightEntry *beyond[3] = {m[1].edges, m[2].edges, m[3].edges};
    g.set_element_count(1);
    free_kernel_buffers(g.data(), m, nullptr, make_vector());
    for (WeightEntry *e : beyond) {
        std::free(e);
    }
}

}  // namespace
}  // namespace varkel_test
