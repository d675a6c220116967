// Tests of the whole-graph operations: filling an empty store from arrays
// (what copies and unpickling use), the checks it makes on the way, and a
// failed fill leaving the store empty and usable.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "store_checks.h"

// A request too large must come back as null here as it does from the
// system allocator, rather than stop the run.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *
__asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace varkel_test {
namespace {

using varkel::FillResult;
using Slots = std::vector<std::int64_t>;

const char *
result_name(FillResult r)
{
    switch (r) {
    case FillResult::ok:
        return "ok";
    case FillResult::no_memory:
        return "no_memory";
    case FillResult::bad_slot:
        return "bad_slot";
    case FillResult::duplicate_edge:
        return "duplicate_edge";
    case FillResult::bad_in_list:
        return "bad_in_list";
    }
    return "?";
}

FillResult
fill(GraphStore *s, const Arrays &a, std::int64_t bad[2])
{
    return varkel::store_fill(s, a.view(), bad);
}

::testing::AssertionResult
IsEmpty(const GraphStore *s)
{
    if (slots_of(s) != 0 || s->data.num_nodes != 0 || s->data.num_edges != 0 ||
        s->index_used != 0 || s->index_removed != 0) {
        return ::testing::AssertionFailure()
               << slots_of(s) << " slots, " << s->data.num_nodes << " nodes, " << s->data.num_edges
               << " edges, " << s->index_used << " index entries";
    }
    return ::testing::AssertionSuccess();
}

// Three nodes; out lists 0: 1, 2; 1: 2; 2: 0, 2; in lists in an order of
// their own (not the order the edges come in).
Arrays
valid_arrays()
{
    Arrays a;
    a.num_nodes = 3;
    a.src = {0, 0, 1, 2, 2};
    a.dst = {1, 2, 2, 0, 2};
    a.weight = {0.5, 1.5, 2.5, 3.5, -0.0};
    a.in_src = {2, 0, 2, 1, 0};  // node 0: 2; node 1: 0; node 2: 2, 1, 0
    return a;
}

TEST(StoreFill, TakesListsInTheGivenOrder)
{
    StorePtr s = new_store();
    std::int64_t bad[2] = {0, 0};
    Arrays a = valid_arrays();
    ASSERT_EQ(fill(s.get(), a, bad), FillResult::ok);
    ASSERT_TRUE(CheckStore(s.get()));
    EXPECT_EQ(s->data.num_nodes, 3);
    EXPECT_EQ(s->data.num_edges, 5);
    EXPECT_EQ(out_targets(s.get(), 0), (Slots{1, 2}));
    EXPECT_EQ(out_targets(s.get(), 1), (Slots{2}));
    EXPECT_EQ(out_targets(s.get(), 2), (Slots{0, 2}));
    EXPECT_EQ(in_sources(s.get(), 0), (Slots{2}));
    EXPECT_EQ(in_sources(s.get(), 1), (Slots{0}));
    EXPECT_EQ(in_sources(s.get(), 2), (Slots{2, 1, 0}));
    EXPECT_EQ(bits_of(varkel::store_find_edge(s.get(), 2, 2)->weight), bits_of(-0.0));
    EXPECT_TRUE(export_arrays(s.get()) == a);

    // A filled store takes edits like any other: the new edge at the head.
    put_edge(s.get(), 1, 0, 9.0);
    EXPECT_TRUE(take_edge(s.get(), 0, 2));
    EXPECT_EQ(add_node(s.get()), 3);
    put_edge(s.get(), 3, 2, 1.0);
    EXPECT_EQ(out_targets(s.get(), 1), (Slots{0, 2}));
    EXPECT_EQ(in_sources(s.get(), 2), (Slots{3, 2, 1}));
    EXPECT_TRUE(CheckStore(s.get()));
}

TEST(StoreFill, EmptyArrays)
{
    StorePtr s = new_store();
    std::int64_t bad[2] = {0, 0};
    ASSERT_EQ(fill(s.get(), Arrays{}, bad), FillResult::ok);
    EXPECT_TRUE(IsEmpty(s.get()));
    EXPECT_TRUE(CheckStore(s.get()));
    EXPECT_EQ(add_node(s.get()), 0);
    EXPECT_TRUE(CheckStore(s.get()));
}

// Nodes only, and more edges than the first index holds: the index is made
// large enough up front, and every edge is found.
TEST(StoreFill, ManyEdges)
{
    Arrays a;
    a.num_nodes = 64;
    for (std::int64_t u = 0; u < 64; u++) {
        for (std::int64_t v = 0; v < 64; v += 1 + u % 5) {
            a.src.push_back(u);
            a.dst.push_back(v);
            a.weight.push_back(static_cast<double>(u) - static_cast<double>(v) / 64.0);
        }
    }
    for (std::int64_t v = 0; v < 64; v++) {
        for (std::size_t k = a.src.size(); k-- > 0;) {
            if (a.dst[k] == v) {
                a.in_src.push_back(a.src[k]);
            }
        }
    }
    StorePtr s = new_store();
    std::int64_t bad[2] = {0, 0};
    ASSERT_EQ(fill(s.get(), a, bad), FillResult::ok);
    ASSERT_TRUE(CheckStore(s.get()));
    EXPECT_TRUE(export_arrays(s.get()) == a);
}

// Arrays the fill must refuse, and which edge it names.
struct BadFill {
    const char *name;
    Arrays arrays;
    FillResult result;
    std::int64_t bad_src;
    std::int64_t bad_dst;
};

std::ostream &
operator<<(std::ostream &os, const BadFill &c)
{
    return os << c.name;
}

Arrays
with_edges(Slots src, Slots dst, Slots in_src)
{
    Arrays a;
    a.num_nodes = 3;
    a.src = src;
    a.dst = dst;
    a.weight.assign(src.size(), 1.0);
    a.in_src = in_src;
    return a;
}

class StoreFillRefuses : public ::testing::TestWithParam<BadFill> {};

TEST_P(StoreFillRefuses, NamesTheEdgeAndLeavesTheStoreEmpty)
{
    const BadFill &c = GetParam();
    StorePtr s = new_store();
    std::int64_t bad[2] = {-99, -99};
    EXPECT_EQ(fill(s.get(), c.arrays, bad), c.result) << result_name(c.result);
    EXPECT_EQ(bad[0], c.bad_src);
    EXPECT_EQ(bad[1], c.bad_dst);
    EXPECT_TRUE(IsEmpty(s.get()));
    ASSERT_TRUE(CheckStore(s.get()));
    // Nothing of the refused graph is left in the index.
    for (std::size_t k = 0; k < c.arrays.src.size(); k++) {
        EXPECT_EQ(varkel::store_find_edge(s.get(), c.arrays.src[k], c.arrays.dst[k]), nullptr);
    }

    // The store takes a valid graph next.
    Arrays good = valid_arrays();
    ASSERT_EQ(fill(s.get(), good, bad), FillResult::ok);
    ASSERT_TRUE(CheckStore(s.get()));
    EXPECT_TRUE(export_arrays(s.get()) == good);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreFillRefuses,
    ::testing::Values(
        BadFill{"source_past_end", with_edges({0, 3}, {1, 2}, {0, 3}), FillResult::bad_slot, 3, 2},
        BadFill{"target_negative", with_edges({0, 1}, {1, -1}, {0}), FillResult::bad_slot, 1, -1},
        BadFill{"source_negative", with_edges({-1}, {0}, {}), FillResult::bad_slot, -1, 0},
        BadFill{"duplicate_edge", with_edges({0, 1, 2, 0}, {1, 2, 0, 1}, {2, 0, 0, 1}),
                FillResult::duplicate_edge, 0, 1},
        BadFill{"duplicate_self_loop", with_edges({2, 2}, {2, 2}, {2, 2}),
                FillResult::duplicate_edge, 2, 2},
        // Edges 0 -> 1, 1 -> 2, 2 -> 0; node 0's in list names 1 -> 0.
        BadFill{"in_list_names_missing_edge", with_edges({0, 1, 2}, {1, 2, 0}, {1, 0, 1}),
                FillResult::bad_in_list, 1, 0},
        // Edges 0 -> 2, 1 -> 2; node 2's in list names 0 -> 2 twice.
        BadFill{"in_list_repeats_edge", with_edges({0, 1}, {2, 2}, {0, 0}), FillResult::bad_in_list,
                0, 2},
        BadFill{"in_list_source_past_end", with_edges({0}, {1}, {7}), FillResult::bad_in_list, 7,
                1},
        BadFill{"in_list_source_negative", with_edges({1}, {1}, {-4}), FillResult::bad_in_list, -4,
                1}),
    [](const ::testing::TestParamInfo<BadFill> &info) { return std::string(info.param.name); });

// Sizes no allocation can meet: the fill reports no_memory, without
// reading the arrays, and the store stays empty and usable.
struct TooLarge {
    const char *name;
    std::int64_t num_nodes;
    std::int64_t num_edges;
};

std::ostream &
operator<<(std::ostream &os, const TooLarge &c)
{
    return os << c.name;
}

class StoreFillTooLarge : public ::testing::TestWithParam<TooLarge> {};

TEST_P(StoreFillTooLarge, ReportsNoMemoryAndStaysEmpty)
{
    const TooLarge &c = GetParam();
    StorePtr s = new_store();
    GraphArrays a{};
    a.num_nodes = c.num_nodes;
    a.num_edges = c.num_edges;
    std::int64_t bad[2] = {0, 0};
    EXPECT_EQ(varkel::store_fill(s.get(), a, bad), FillResult::no_memory);
    EXPECT_TRUE(IsEmpty(s.get()));
    ASSERT_TRUE(CheckStore(s.get()));

    Arrays good = valid_arrays();
    ASSERT_EQ(fill(s.get(), good, bad), FillResult::ok);
    ASSERT_TRUE(CheckStore(s.get()));
    EXPECT_TRUE(export_arrays(s.get()) == good);
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreFillTooLarge,
    ::testing::Values(TooLarge{"node_vector_overflows", kMax / 8 + 1, 0},
                      TooLarge{"negative_node_count", -1, 0},
                      TooLarge{"node_vector_too_large", std::int64_t{1} << 56, 0},
                      TooLarge{"index_too_large", 3, kMax / 4}),
    [](const ::testing::TestParamInfo<TooLarge> &info) { return std::string(info.param.name); });

// store_reset empties a store whose free lists and index hold entries, and
// the store fills afterwards like a new one.
TEST(StoreReset, DropsRecordsFreeListsAndIndex)
{
    StorePtr s = new_store();
    for (int i = 0; i < 40; i++) {
        add_node(s.get());
    }
    for (std::int64_t u = 0; u < 40; u++) {
        put_edge(s.get(), u, (u * 7) % 40, 1.0);
        put_edge(s.get(), u, (u * 11 + 3) % 40, 2.0);
    }
    take_edge(s.get(), 0, 0);
    varkel::store_remove_node(s.get(), 5);
    varkel::store_reset(s.get());
    EXPECT_TRUE(IsEmpty(s.get()));
    EXPECT_EQ(s->free_edges, nullptr);
    EXPECT_EQ(s->free_nodes, nullptr);
    ASSERT_TRUE(CheckStore(s.get()));
    for (std::int64_t u = 0; u < 40; u++) {
        EXPECT_EQ(varkel::store_find_edge(s.get(), u, (u * 7) % 40), nullptr);
    }
    std::int64_t bad[2] = {0, 0};
    Arrays good = valid_arrays();
    ASSERT_EQ(fill(s.get(), good, bad), FillResult::ok);
    ASSERT_TRUE(CheckStore(s.get()));
    EXPECT_TRUE(export_arrays(s.get()) == good);
}

}  // namespace
}  // namespace varkel_test
