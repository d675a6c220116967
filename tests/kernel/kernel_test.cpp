// Tests of what compute_pagerank computes over hand-built records: the
// worked example to the bit, iteration limits and tolerances, sizes of
// zero, the shapes of slots and rows, and random graphs against the plain
// reference (kernel_run.h).  Its failures are in kernel_failure_test.cpp.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "graph_fixture.h"
#include "kernel_run.h"
#include "pagerank_kernel.h"
#include "seeded_random.h"

namespace varkel_test {
namespace {

using varkel::WeightEntry;
using varkel::WeightRow;

TEST(WorkedExample, FirstIterationToTheBit)
{
    TestGraph g(example_shape());
    Outcome o = run_kernel(g, example_inputs(), kExampleAlpha, 1, 0.0);
    ASSERT_RETURNED(o);
    ExpectSameBits(o.score.get(), kExampleFirst);
    EXPECT_EQ(o.iterations, 1);
    EXPECT_EQ(o.out, "");
}

TEST(WorkedExample, AllocatesBuildBuffersThenOneVectorPerIteration)
{
    TestGraph g(example_shape());
    Outcome o = run_kernel(g, example_inputs(), kExampleAlpha, 3, 0.0);
    ASSERT_RETURNED(o);
    const std::vector<AllocRequest> expected = {
        {4, sizeof(WeightRow)},    // weight_matrix
        {4, sizeof(double)},       // out_weight_sum
        {1, sizeof(WeightEntry)},  // entries of slot 0
        {1, sizeof(WeightEntry)},  // entries of slot 1
        {1, sizeof(WeightEntry)},  // entries of slot 3
        {4, sizeof(double)},       // score
        {4, sizeof(double)},       // new_score, iteration 1
        {4, sizeof(double)},       // iteration 2
        {4, sizeof(double)},       // iteration 3
    };
    EXPECT_EQ(o.requests, expected);
}

struct ConvergenceCase {
    const char *name;
    double tol;
    std::int32_t max_iter;
    int iterations;
};

void
PrintTo(const ConvergenceCase &c, std::ostream *os)
{
    *os << c.name;
}

class WorkedExampleConvergence : public testing::TestWithParam<ConvergenceCase> {};

TEST_P(WorkedExampleConvergence, StopsOnlyWhenTheChangeIsBelowTheThreshold)
{
    const ConvergenceCase &c = GetParam();
    ASSERT_EQ(3.0 * example_equal_tol(), 0.25);
    TestGraph g(example_shape());
    Inputs in = example_inputs();
    Outcome o = run_kernel(g, in, kExampleAlpha, c.max_iter, c.tol);
    ASSERT_RETURNED(o);
    EXPECT_EQ(o.iterations, c.iterations);
    Reference r = reference_pagerank(*g.data(), in, kExampleAlpha, c.max_iter, c.tol);
    EXPECT_EQ(r.iterations, c.iterations);
    ExpectSameBits(o.score.get(), r.score);
    if (c.iterations == 1) {
        ExpectSameBits(o.score.get(), kExampleFirst);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, WorkedExampleConvergence,
    testing::Values(
        // 3 * tol just above 0.25: converged after the first iteration.
        ConvergenceCase{"above", std::nextafter(std::nextafter(example_equal_tol(), 1.0), 1.0), 100,
                        1},
        // 3 * tol == 0.25: an equal change is not below the threshold.
        ConvergenceCase{"equal", example_equal_tol(), 2, 2},
        ConvergenceCase{"below", std::nextafter(example_equal_tol(), 0.0), 2, 2}),
    [](const testing::TestParamInfo<ConvergenceCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Iteration limits and tolerances.

class NonPositiveMaxIter : public testing::TestWithParam<std::int32_t> {};

TEST_P(NonPositiveMaxIter, ReturnsAFreshCopyOfInitScore)
{
    TestGraph g(example_shape());
    Inputs in = example_inputs();
    in.init_score = {0.125, -3.0, 7.0, kNaN};  // slot 2 is empty but still copied
    Outcome o = run_kernel(g, in, kExampleAlpha, GetParam(), 1e-6);
    ASSERT_RETURNED(o);
    EXPECT_EQ(o.iterations, 0);
    EXPECT_NE(o.score.get(), in.init_score.data());
    ExpectSameBits(o.score.get(), in.init_score);
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(Limits, NonPositiveMaxIter,
                         testing::Values(0, -1, std::numeric_limits<std::int32_t>::min()));

// Two live nodes, no edges, everything 0.5: both are dangling and the first
// iteration reproduces the start vector exactly, so the change is 0.
class FixedPointTolerance : public testing::TestWithParam<std::pair<double, int>> {};

TEST_P(FixedPointTolerance, RunsEveryIterationUnlessTheChangeIsBelowTheThreshold)
{
    const auto [tol, iterations] = GetParam();
    GraphShape shape{{true, true}, {}, {}};
    TestGraph g(shape);
    Outcome o = run_kernel(g, uniform_inputs(shape), 0.5, 7, tol);
    ASSERT_RETURNED(o);
    ExpectSameBits(o.score.get(), {0.5, 0.5});
    EXPECT_EQ(o.iterations, iterations);
}

INSTANTIATE_TEST_SUITE_P(Tolerances, FixedPointTolerance,
                         testing::Values(std::pair{1e-300, 1}, std::pair{0.0, 7},
                                         std::pair{-0.0, 7}, std::pair{-1.0, 7},
                                         std::pair{-kInf, 7}, std::pair{kNaN, 7}));

// ---------------------------------------------------------------------------
// Sizes of zero.

TEST(EmptyGraph, RunsEveryIterationAndPrintsNothing)
{
    TestGraph g(GraphShape{});
    AllocProbe probe;
    testing::internal::CaptureStdout();
    // No element of any vector is read, so none need exist.
    KernelResult score(compute_pagerank(g.data(), nullptr, nullptr, nullptr, 0.85, 5, 1.0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const AllocRequest empty_vector{0, sizeof(double)};
    const std::vector<AllocRequest> expected = {{0, sizeof(WeightRow)}, empty_vector, empty_vector,
                                                empty_vector,           empty_vector, empty_vector,
                                                empty_vector,           empty_vector};
    EXPECT_EQ(probe.requests(), expected);
}

struct ZeroSizeCase {
    const char *name;
    GraphShape shape;
    int fail_at;  // 0: every request fails
};

void
PrintTo(const ZeroSizeCase &c, std::ostream *os)
{
    *os << c.name;
}

class ZeroSizeRequests : public testing::TestWithParam<ZeroSizeCase> {};

TEST_P(ZeroSizeRequests, AreNeverAFailure)
{
    const ZeroSizeCase &c = GetParam();
    TestGraph g(c.shape);
    Inputs in = uniform_inputs(c.shape);
    AllocProbe probe;
    if (c.fail_at == 0) {
        probe.fail_all();
    }
    else {
        probe.fail_at(c.fail_at);
    }
    Outcome o = run_kernel(g, in, 0.85, 3, 0.0, probe);
    ASSERT_RETURNED(o);
    EXPECT_EQ(o.out, "");
    if (!in.init_score.empty()) {
        ExpectSameBits(o.score.get(), reference_pagerank(*g.data(), in, 0.85, 3, 0.0).score);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ZeroSizeRequests,
    testing::Values(ZeroSizeCase{"no_slots", GraphShape{}, 0},
                    // Slot 0 has no in-edges: request 3 asks for 0 entries.
                    ZeroSizeCase{"live_node_without_in_edges",
                                 GraphShape{{true, true}, {{0, 1, 1.0}}, {}}, 3}),
    [](const testing::TestParamInfo<ZeroSizeCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Slots and the shape of the graph.

TEST(EmptySlot, IsSkippedButItsInitScoreCountsInTheFirstChange)
{
    TestGraph g(example_shape());
    Inputs in = example_inputs();
    in.init_score[2] = 1.0;        // adds |0 - 1| to the first change
    in.personalization[2] = kNaN;  // never read
    in.dangling_weight[2] = kNaN;
    // With the threshold just above 0.25 the run would stop after one
    // iteration if the empty slot did not count; it also is not dangling,
    // or the first iteration would differ from the example.
    const double tol = std::nextafter(std::nextafter(example_equal_tol(), 1.0), 1.0);
    Outcome one = run_kernel(g, in, kExampleAlpha, 1, tol);
    ASSERT_RETURNED(one);
    ExpectSameBits(one.score.get(), kExampleFirst);

    Outcome more = run_kernel(g, in, kExampleAlpha, 2, tol);
    ASSERT_RETURNED(more);
    EXPECT_EQ(more.iterations, 2);
    EXPECT_EQ(bits(more.score[2]), bits(0.0));
    EXPECT_TRUE(std::isfinite(more.score[0]) && std::isfinite(more.score[3]));
}

TEST(DanglingNode, SpreadsItsScoreByDanglingWeight)
{
    // 0 -> 1 only; slot 1 has no out-edges.  D = 0.5, A = 0.25:
    // new[0] = 0.5 * 0 + (0.25 + 0.25 * 0.25), new[1] = 0.5 * 0.5 + (0.25 + 0.25 * 0.75).
    TestGraph g(GraphShape{{true, true}, {{0, 1, 1.0}}, {}});
    Inputs in{{0.5, 0.5}, {0.5, 0.5}, {0.25, 0.75}};
    Outcome o = run_kernel(g, in, 0.5, 1, 0.0);
    ASSERT_RETURNED(o);
    ExpectSameBits(o.score.get(), {0.3125, 0.6875});
}

// A source whose out-weights add up to exactly 0 is dangling, and its edges
// carry no weight: the run matches, to the bit, the same graph with that
// source's out-edges removed, and nothing becomes NaN or infinite.
class ZeroOutWeightTotal : public testing::TestWithParam<std::vector<double>> {};

TEST_P(ZeroOutWeightTotal, SourceIsDanglingAndTargetsStayFinite)
{
    const std::vector<double> &weights = GetParam();
    GraphShape with{{true, true, true}, {{1, 2, 1.0}, {2, 1, 1.0}, {2, 0, 0.5}}, {}};
    GraphShape without = with;
    for (std::size_t k = 0; k < weights.size(); ++k) {
        with.edges.push_back({0, static_cast<std::int64_t>(1 + k % 2), weights[k]});
    }
    TestGraph g_with(with);
    TestGraph g_without(without);
    Inputs in{{0.25, 0.25, 0.5}, {0.5, 0.25, 0.25}, {0.25, 0.25, 0.5}};

    Outcome a = run_kernel(g_with, in, 0.85, 20, 0.0);
    Outcome b = run_kernel(g_without, in, 0.85, 20, 0.0);
    ASSERT_RETURNED(a);
    ASSERT_RETURNED(b);
    EXPECT_EQ(a.out, "");
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::isfinite(a.score[i])) << "slot " << i << ": " << a.score[i];
    }
    ExpectSameBits(a.score.get(), std::vector<double>(b.score.get(), b.score.get() + 3));
    ExpectSameBits(a.score.get(), reference_pagerank(*g_with.data(), in, 0.85, 20, 0.0).score);
}

INSTANTIATE_TEST_SUITE_P(Weights, ZeroOutWeightTotal,
                         testing::Values(std::vector<double>{0.0}, std::vector<double>{0.0, 0.0},
                                         std::vector<double>{-0.0}, std::vector<double>{1.0, -1.0},
                                         std::vector<double>{0.5, -0.25, -0.25}));

// The personalization and the dangling weights are read as one value only
// when every live slot holds it; one differing element, first or last, must
// still count.  Slot 0 is empty (and holds 0) and slot 4 is dangling.
struct TeleportCase {
    const char *name;
    std::vector<double> personalization;
    std::vector<double> dangling_weight;
};

void
PrintTo(const TeleportCase &c, std::ostream *os)
{
    *os << c.name;
}

class TeleportVectors : public testing::TestWithParam<TeleportCase> {};

TEST_P(TeleportVectors, MatchTheReferenceToTheBit)
{
    const TeleportCase &c = GetParam();
    GraphShape shape{{false, true, true, true, true},
                     {{1, 2, 1.0}, {2, 3, 2.0}, {3, 1, 1.0}, {1, 3, 0.5}, {3, 4, 1.0}},
                     {}};
    TestGraph g(shape);
    Inputs in{{0.0, 0.1, 0.2, 0.3, 0.4}, c.personalization, c.dangling_weight};
    Outcome o = run_kernel(g, in, 0.85, 3, 0.0);
    ASSERT_RETURNED(o);
    ExpectSameBits(o.score.get(), reference_pagerank(*g.data(), in, 0.85, 3, 0.0).score);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TeleportVectors,
    testing::Values(
        TeleportCase{"both_shared", {0.0, 0.25, 0.25, 0.25, 0.25}, {0.0, 0.25, 0.25, 0.25, 0.25}},
        TeleportCase{"last_personalization_differs",
                     {0.0, 0.25, 0.25, 0.25, 0.3},
                     {0.0, 0.25, 0.25, 0.25, 0.25}},
        TeleportCase{"first_dangling_weight_differs",
                     {0.0, 0.25, 0.25, 0.25, 0.25},
                     {0.0, 0.1, 0.3, 0.3, 0.3}},
        TeleportCase{"neither_shared", {0.0, 0.4, 0.3, 0.2, 0.1}, {0.0, 0.0, 0.0, 0.5, 0.5}},
        TeleportCase{"shared_nan", {0.0, kNaN, kNaN, kNaN, kNaN}, {0.0, 0.25, 0.25, 0.25, 0.25}}),
    [](const testing::TestParamInfo<TeleportCase> &info) { return info.param.name; });

TEST(NaNWeight, PoisonsItsSourcesEntriesWithoutMakingItDangling)
{
    // Slot 0's total is NaN: not negative, not dangling.  Slot 3 is isolated
    // and the only dangling node, and takes all the dangling mass.
    GraphShape shape{{true, true, true, true},
                     {{0, 1, kNaN}, {0, 2, 1.0}, {1, 2, 1.0}, {2, 0, 1.0}},
                     {}};
    TestGraph g(shape);
    Inputs in = uniform_inputs(shape);
    in.dangling_weight = {0.0, 0.0, 0.0, 1.0};

    Outcome one = run_kernel(g, in, 0.5, 1, 0.0);
    ASSERT_RETURNED(one);
    EXPECT_EQ(one.out, "");
    // new[0] = 0.5 * 0.25 + 0.5 * 0.25; new[3] = 0.5 * 0.25 + 0.125 * 1 (D = 0.25).
    EXPECT_EQ(one.score[0], 0.25);
    EXPECT_TRUE(std::isnan(one.score[1]));
    EXPECT_TRUE(std::isnan(one.score[2]));
    EXPECT_EQ(one.score[3], 0.25);

    // The change is NaN in every iteration, so even a huge tolerance never
    // stops the run early.
    Outcome all = run_kernel(g, in, 0.5, 9, 1e300);
    ASSERT_RETURNED(all);
    EXPECT_EQ(all.iterations, 9);
}

// Slot 0 has in-edges from 1, 2 and 3, in that order, each its source's only
// out-edge; p = d = 0, so new[0] = 0.5 * S.  The stored in_degree decides how
// many entries the row has: a shorter one cuts the in list, a longer one
// pads with entries (slot 0, weight 0).
class InDegree : public testing::TestWithParam<std::pair<std::int64_t, double>> {};

TEST_P(InDegree, SizesTheRowRatherThanTheInList)
{
    const auto [degree, expected] = GetParam();
    GraphShape shape{{true, true, true, true}, {{1, 0, 1.0}, {2, 0, 1.0}, {3, 0, 1.0}}, {}};
    shape.in_degree_override[0] = degree;
    TestGraph g(shape);
    Inputs in{{0.0625, 0.125, 0.25, 0.5}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    AllocProbe probe;
    Outcome o = run_kernel(g, in, 0.5, 1, 0.0, probe);
    ASSERT_RETURNED(o);
    EXPECT_EQ(o.score[0], expected);
    EXPECT_EQ(o.requests.at(2),
              (AllocRequest{static_cast<std::size_t>(degree), sizeof(WeightEntry)}));
}

INSTANTIATE_TEST_SUITE_P(Degrees, InDegree,
                         testing::Values(std::pair<std::int64_t, double>{0, 0.0},
                                         std::pair<std::int64_t, double>{1, 0.0625},
                                         std::pair<std::int64_t, double>{2, 0.1875},
                                         std::pair<std::int64_t, double>{3, 0.4375},
                                         std::pair<std::int64_t, double>{5, 0.4375}));

TEST(InDegreePadding, EntriesReadSlotZero)
{
    // Slot 0 is empty with an infinite start score, which no true entry
    // reads; only a padding entry (slot 0, weight 0) turns it into NaN.
    for (std::int64_t degree : {1, 2}) {
        GraphShape shape{{false, true, true}, {{2, 1, 1.0}, {1, 2, 1.0}}, {}};
        shape.in_degree_override[1] = degree;
        TestGraph g(shape);
        Inputs in{{kInf, 0.5, 0.5}, {0.0, 0.5, 0.5}, {0.0, 0.5, 0.5}};
        Outcome o = run_kernel(g, in, 0.85, 1, 0.0);
        ASSERT_RETURNED(o);
        EXPECT_EQ(std::isnan(o.score[1]), degree == 2) << "in_degree " << degree;
        EXPECT_TRUE(std::isfinite(o.score[2]));
    }
}

// ---------------------------------------------------------------------------
// Bit-for-bit agreement with the reference on random graphs.

struct RandomCase {
    std::uint64_t seed;
    std::size_t slots;
    std::size_t edges;
    double alpha;
    std::int32_t max_iter;
    double tol;
    bool fake_degrees;  // also store some in_degrees that differ from the lists
};

void
PrintTo(const RandomCase &c, std::ostream *os)
{
    *os << "seed " << c.seed << ", " << c.slots << " slots, " << c.edges << " edges";
}

class RandomGraphs : public testing::TestWithParam<RandomCase> {};

TEST_P(RandomGraphs, MatchTheReferenceToTheBit)
{
    const RandomCase &c = GetParam();
    SeededRandom rng(c.seed);
    GraphShape shape;
    std::vector<std::int64_t> live;
    for (std::size_t i = 0; i < c.slots; ++i) {
        const bool is_live = rng.uniform() < 0.85;
        shape.live.push_back(is_live);
        if (is_live) {
            live.push_back(static_cast<std::int64_t>(i));
        }
    }
    ASSERT_GE(live.size(), 2u);
    // Sources are drawn from the first three quarters of the live nodes, so
    // the rest stay dangling; some weights are exactly 0 and a few sources
    // get a zero total.
    const std::size_t sources = live.size() * 3 / 4;
    for (std::size_t k = 0; k < c.edges; ++k) {
        const std::int64_t src = live[rng.below(sources)];
        const std::int64_t dst = live[rng.below(live.size())];
        double w = rng.uniform() < 0.1 ? 0.0 : rng.uniform() * 4.0;
        if (src % 17 == 0) {
            w = 0.0;
        }
        shape.edges.push_back({src, dst, w});
    }
    if (c.fake_degrees) {
        for (std::size_t k = 0; k < live.size() / 10; ++k) {
            shape.in_degree_override[live[rng.below(live.size())]] = static_cast<std::int64_t>(
                rng.below(6));
        }
    }
    TestGraph g(shape);

    Inputs in;
    for (auto *v : {&in.init_score, &in.personalization, &in.dangling_weight}) {
        v->assign(c.slots, 0.0);
        double sum = 0.0;
        for (std::int64_t i : live) {
            (*v)[static_cast<std::size_t>(i)] = rng.uniform();
            sum += (*v)[static_cast<std::size_t>(i)];
        }
        for (std::int64_t i : live) {
            (*v)[static_cast<std::size_t>(i)] /= sum;
        }
    }

    Outcome o = run_kernel(g, in, c.alpha, c.max_iter, c.tol);
    ASSERT_RETURNED(o);
    Reference r = reference_pagerank(*g.data(), in, c.alpha, c.max_iter, c.tol);
    EXPECT_EQ(o.iterations, r.iterations);
    ExpectSameBits(o.score.get(), r.score);
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomGraphs,
                         testing::Values(RandomCase{1, 10, 25, 0.85, 100, 1e-6, false},
                                         RandomCase{2, 60, 400, 0.85, 100, 1e-10, false},
                                         RandomCase{3, 200, 1500, 0.5, 100, 1e-8, true},
                                         RandomCase{4, 1000, 8000, 0.99, 40, 0.0, true},
                                         RandomCase{5, 3000, 30000, 0.85, 100, 1e-12, false}));

}  // namespace
}  // namespace varkel_test
