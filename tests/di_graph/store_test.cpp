// Tests of the graph store behind varkel.di_graph, without Python: slots
// and node records, edges and their lists, removal, and the records as the
// PageRank kernel reads them.
//
// Every test ends with CheckStore(), the invariant checker of
// store_checks.h, so a fault anywhere in the store shows up even where the
// test's own expectations look elsewhere.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store_checks.h"

namespace varkel_test {
namespace {

using Slots = std::vector<std::int64_t>;

// --- slots and node records ---------------------------------------------------

TEST(StoreNodes, NewStoreIsEmpty)
{
    StorePtr s = new_store();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(slots_of(s.get()), 0);
    EXPECT_EQ(s->data.num_nodes, 0);
    EXPECT_EQ(s->data.num_edges, 0);
    EXPECT_EQ(varkel::store_find_edge(s.get(), 0, 0), nullptr);
    EXPECT_TRUE(CheckStore(s.get()));
}

// Slots are handed out in order and never again: a removed node leaves an
// empty slot, so num_nodes and the node vector's size part ways.
TEST(StoreNodes, RemovedSlotStaysEmptyAndIsNotHandedOutAgain)
{
    StorePtr s = new_store();
    for (std::int64_t i = 0; i < 3; i++) {
        EXPECT_EQ(add_node(s.get()), i);
    }
    varkel::store_remove_node(s.get(), 1);
    EXPECT_EQ(node_of(s.get(), 1), nullptr);
    EXPECT_EQ(s->data.num_nodes, 2);
    EXPECT_EQ(slots_of(s.get()), 3);

    EXPECT_EQ(add_node(s.get()), 3);
    EXPECT_EQ(s->data.num_nodes, 3);
    EXPECT_EQ(slots_of(s.get()), 4);
    EXPECT_NE(node_of(s.get(), 3), nullptr);
    EXPECT_EQ(node_of(s.get(), 3)->slot, 3);
    EXPECT_EQ(node_of(s.get(), 3)->in_edges, nullptr);
    EXPECT_EQ(node_of(s.get(), 3)->out_edges, nullptr);
    EXPECT_TRUE(CheckStore(s.get()));
}

// live_node() is how the module checks a slot it read from the node map
// (which anyone can fill through a testing hook): only a live slot gives a
// record.
TEST(StoreNodes, LiveNodeOnlyForLiveSlots)
{
    StorePtr s = new_store();
    for (int i = 0; i < 3; i++) {
        add_node(s.get());
    }
    varkel::store_remove_node(s.get(), 1);
    NodeRecord *opened = nullptr;
    std::int64_t open_slot = varkel::store_open_slot(s.get(), &opened);
    ASSERT_EQ(open_slot, 3);

    EXPECT_EQ(varkel::live_node(s.get(), 0), varkel::record_of(node_of(s.get(), 0)));
    EXPECT_EQ(varkel::live_node(s.get(), 2), varkel::record_of(node_of(s.get(), 2)));
    const std::int64_t refused[] = {1,
                                    open_slot,
                                    4,
                                    -1,
                                    std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max()};
    for (std::int64_t slot : refused) {
        EXPECT_EQ(varkel::live_node(s.get(), slot), nullptr) << "slot " << slot;
    }
    varkel::store_fill_slot(s.get(), open_slot, opened);
    EXPECT_EQ(varkel::live_node(s.get(), open_slot), opened);
    EXPECT_TRUE(CheckStore(s.get()));
}

// The name epoch moves when a node is removed, and only then: the module
// keeps names it looked up for as long as the epoch stays.
TEST(StoreNodes, NameEpochMovesOnNodeRemovalOnly)
{
    StorePtr s = new_store();
    const std::uint64_t start = s->name_epoch;
    add_node(s.get());
    add_node(s.get());
    NodeRecord *rec = nullptr;
    std::int64_t slot = varkel::store_open_slot(s.get(), &rec);
    varkel::store_abandon_slot(s.get(), slot, rec, true);
    put_edge(s.get(), 0, 1, 1.0);
    put_edge(s.get(), 0, 1, 2.0);
    take_edge(s.get(), 0, 1);
    EXPECT_EQ(s->name_epoch, start);
    varkel::store_remove_node(s.get(), 1);
    EXPECT_NE(s->name_epoch, start);
    const std::uint64_t after = s->name_epoch;
    varkel::store_remove_node(s.get(), 0);
    EXPECT_NE(s->name_epoch, after);
}

// An opened slot is empty until it is filled: the node count, the records
// and the node map agree while the module runs the name's code.
TEST(StoreNodes, OpenedSlotIsEmptyUntilFilled)
{
    StorePtr s = new_store();
    add_node(s.get());
    NodeRecord *rec = nullptr;
    std::int64_t slot = varkel::store_open_slot(s.get(), &rec);
    ASSERT_EQ(slot, 1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(slots_of(s.get()), 2);
    EXPECT_EQ(node_of(s.get(), 1), nullptr);
    EXPECT_EQ(s->data.num_nodes, 1);
    varkel::store_fill_slot(s.get(), slot, rec);
    EXPECT_EQ(node_of(s.get(), 1), &rec->data);
    EXPECT_EQ(s->data.num_nodes, 2);
    EXPECT_TRUE(CheckStore(s.get()));
}

// Giving back an opened slot: the slot itself comes back only when it is
// still the last and nothing happened meanwhile; the record always does.
struct AbandonCase {
    const char *name;
    bool untouched;
    bool another_node_meanwhile;  // a node opened and filled after ours
    std::int64_t slots_after;     // from 2 live nodes
    std::int64_t next_slot;       // what the next add_node() gets
};

std::ostream &
operator<<(std::ostream &os, const AbandonCase &c)
{
    return os << c.name;
}

class StoreAbandon : public ::testing::TestWithParam<AbandonCase> {};

TEST_P(StoreAbandon, SlotComesBackOnlyWhenLastAndUntouched)
{
    const AbandonCase &c = GetParam();
    StorePtr s = new_store();
    add_node(s.get());
    add_node(s.get());
    NodeRecord *rec = nullptr;
    std::int64_t slot = varkel::store_open_slot(s.get(), &rec);
    ASSERT_EQ(slot, 2);
    if (c.another_node_meanwhile) {
        EXPECT_EQ(add_node(s.get()), 3);
    }
    std::size_t carved = carved_count(s->node_slab);
    varkel::store_abandon_slot(s.get(), slot, rec, c.untouched);
    EXPECT_EQ(slots_of(s.get()), c.slots_after);
    EXPECT_EQ(node_of(s.get(), 2), nullptr) << "an abandoned slot never becomes live";
    EXPECT_TRUE(CheckStore(s.get()));

    EXPECT_EQ(add_node(s.get()), c.next_slot);
    EXPECT_EQ(carved_count(s->node_slab), carved) << "the abandoned record is taken again";
    EXPECT_TRUE(CheckStore(s.get()));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreAbandon,
                         ::testing::Values(AbandonCase{"last_untouched", true, false, 2, 2},
                                           AbandonCase{"last_touched", false, false, 3, 3},
                                           AbandonCase{"not_last", true, true, 4, 4},
                                           AbandonCase{"not_last_touched", false, true, 4, 4}),
                         [](const ::testing::TestParamInfo<AbandonCase> &info) {
                             return std::string(info.param.name);
                         });

// Removed nodes' and edges' records are taken again before new ones are
// carved: adding and removing forever does not grow the slabs.
TEST(StoreNodes, ChurnReusesRecords)
{
    StorePtr s = new_store();
    std::int64_t hub = add_node(s.get());
    std::size_t node_records = 0;
    std::size_t edge_records = 0;
    for (int round = 0; round < 5000; round++) {
        std::int64_t a = add_node(s.get());
        std::int64_t b = add_node(s.get());
        put_edge(s.get(), a, b, 1.0);
        put_edge(s.get(), hub, a, 2.0);
        put_edge(s.get(), b, b, 3.0);
        varkel::store_remove_node(s.get(), a);
        varkel::store_remove_node(s.get(), b);
        if (round == 0) {
            node_records = carved_count(s->node_slab);
            edge_records = carved_count(s->edge_slab);
        }
    }
    EXPECT_EQ(carved_count(s->node_slab), node_records);
    EXPECT_EQ(carved_count(s->edge_slab), edge_records);
    EXPECT_EQ(slots_of(s.get()), 1 + 2 * 5000);
    EXPECT_EQ(s->data.num_nodes, 1);
    EXPECT_EQ(s->data.num_edges, 0);
    EXPECT_TRUE(CheckStore(s.get()));
}

// The vector of slots grows many times; every record stays where it was.
TEST(StoreNodes, GrowingNodeVectorKeepsRecords)
{
    StorePtr s = new_store();
    std::vector<const NodeData *> records;
    for (std::int64_t i = 0; i < 3000; i++) {
        ASSERT_EQ(add_node(s.get()), i);
        records.push_back(node_of(s.get(), i));
        if (i > 0) {
            put_edge(s.get(), i - 1, i, static_cast<double>(i));
        }
    }
    for (std::int64_t i = 0; i < 3000; i++) {
        ASSERT_EQ(node_of(s.get(), i), records[i]);
    }
    EXPECT_TRUE(CheckStore(s.get()));
}

// --- edges ---------------------------------------------------------------------

// A new edge goes to the head of both its lists; an existing edge given a
// new weight (as DiGraph.add_edge does it) keeps its place in both.
TEST(StoreEdges, NewEdgeAtHeadReweightedEdgeKeepsPlace)
{
    StorePtr s = new_store();
    for (int i = 0; i < 4; i++) {
        add_node(s.get());
    }
    EXPECT_TRUE(put_edge(s.get(), 0, 1, 1.0));
    EXPECT_TRUE(put_edge(s.get(), 0, 2, 2.0));
    EXPECT_TRUE(put_edge(s.get(), 0, 3, 3.0));
    EXPECT_TRUE(put_edge(s.get(), 2, 1, 4.0));
    EXPECT_TRUE(put_edge(s.get(), 3, 1, 5.0));
    EXPECT_EQ(out_targets(s.get(), 0), (Slots{3, 2, 1}));
    EXPECT_EQ(in_sources(s.get(), 1), (Slots{3, 2, 0}));
    EXPECT_EQ(s->data.num_edges, 5);

    EXPECT_FALSE(put_edge(s.get(), 0, 2, -7.5));
    EXPECT_FALSE(put_edge(s.get(), 2, 1, 0.0));
    EXPECT_EQ(out_targets(s.get(), 0), (Slots{3, 2, 1}));
    EXPECT_EQ(in_sources(s.get(), 1), (Slots{3, 2, 0}));
    EXPECT_EQ(s->data.num_edges, 5);
    EXPECT_EQ(varkel::store_find_edge(s.get(), 0, 2)->weight, -7.5);
    EXPECT_EQ(varkel::store_find_edge(s.get(), 2, 1)->weight, 0.0);
    EXPECT_EQ(node_of(s.get(), 0)->out_degree, 3);
    EXPECT_EQ(node_of(s.get(), 1)->in_degree, 3);
    EXPECT_TRUE(CheckStore(s.get()));
}

// Lookups are by direction: u -> v says nothing about v -> u.
TEST(StoreEdges, LookupIsDirected)
{
    StorePtr s = new_store();
    add_node(s.get());
    add_node(s.get());
    put_edge(s.get(), 0, 1, 1.0);
    EXPECT_NE(varkel::store_find_edge(s.get(), 0, 1), nullptr);
    EXPECT_EQ(varkel::store_find_edge(s.get(), 1, 0), nullptr);
    EXPECT_EQ(varkel::store_find_edge(s.get(), 0, 0), nullptr);
    EXPECT_EQ(varkel::store_find_edge(s.get(), 1, 1), nullptr);
    put_edge(s.get(), 1, 0, 2.0);
    EXPECT_EQ(varkel::store_find_edge(s.get(), 0, 1)->weight, 1.0);
    EXPECT_EQ(varkel::store_find_edge(s.get(), 1, 0)->weight, 2.0);
    EXPECT_TRUE(CheckStore(s.get()));
}

// --- the records as the kernel reads them --------------------------------------

// One slot of the fixture as the kernel finds it: null, or a record with
// its in list (source, weight) and its out list (target, weight) from the
// head, and the degrees.
struct EdgeRow {
    std::int64_t far;
    double weight;

    bool
    operator==(const EdgeRow &o) const
    {
        return far == o.far && bits_of(weight) == bits_of(o.weight);
    }
};

std::ostream &
operator<<(std::ostream &os, const EdgeRow &r)
{
    return os << "(" << r.far << ", " << r.weight << ")";
}

struct SlotRow {
    bool live;
    std::vector<EdgeRow> in;
    std::vector<EdgeRow> out;
};

// Nodes 0..4; 1 removed after its edges are in; 0 -> 2 re-weighted; a
// self-loop on 3 and a pair of opposite edges 2 <-> 3; 4 isolated.
StorePtr
kernel_fixture()
{
    StorePtr s = new_store();
    for (int i = 0; i < 5; i++) {
        add_node(s.get());
    }
    put_edge(s.get(), 0, 2, 1.5);
    put_edge(s.get(), 0, 3, 2.0);
    put_edge(s.get(), 1, 2, 9.0);
    put_edge(s.get(), 2, 0, 0.25);
    put_edge(s.get(), 3, 3, 4.0);
    put_edge(s.get(), 0, 1, 6.0);
    put_edge(s.get(), 2, 3, 0.5);
    put_edge(s.get(), 3, 2, 0.125);
    put_edge(s.get(), 0, 2, 3.5);
    varkel::store_remove_node(s.get(), 1);
    return s;
}

TEST(StoreRecords, KernelWalkMatchesTable)
{
    const std::vector<SlotRow> expected = {
        {true, {{2, 0.25}}, {{3, 2.0}, {2, 3.5}}},
        {false, {}, {}},
        {true, {{3, 0.125}, {0, 3.5}}, {{3, 0.5}, {0, 0.25}}},
        {true, {{2, 0.5}, {3, 4.0}, {0, 2.0}}, {{2, 0.125}, {3, 4.0}}},
        {true, {}, {}},
    };
    StorePtr s = kernel_fixture();

    // Walk the records through GraphData alone, as the kernel does.
    const GraphData *g = &s->data;
    EXPECT_EQ(g->num_nodes, 4);
    EXPECT_EQ(g->num_edges, 6);
    ASSERT_EQ(g->nodes->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE("slot " + std::to_string(i));
        const NodeData *node = g->nodes->begin[i];
        ASSERT_EQ(node != nullptr, expected[i].live);
        if (node == nullptr) {
            continue;
        }
        EXPECT_EQ(node->slot, static_cast<std::int64_t>(i));
        std::vector<EdgeRow> in;
        for (const EdgeData *e = node->in_edges; e != nullptr; e = e->next_in) {
            EXPECT_EQ(e->dst, static_cast<std::int64_t>(i));
            in.push_back({e->src, e->weight});
        }
        std::vector<EdgeRow> out;
        for (const EdgeData *e = node->out_edges; e != nullptr; e = e->next_out) {
            EXPECT_EQ(e->src, static_cast<std::int64_t>(i));
            EXPECT_EQ(e->owner, nullptr);
            out.push_back({e->dst, e->weight});
        }
        EXPECT_EQ(in, expected[i].in);
        EXPECT_EQ(out, expected[i].out);
        EXPECT_EQ(node->in_degree, static_cast<std::int64_t>(expected[i].in.size()));
        EXPECT_EQ(node->out_degree, static_cast<std::int64_t>(expected[i].out.size()));
    }
    EXPECT_TRUE(CheckStore(s.get()));
}

// --- removal ----------------------------------------------------------------------

// A fixture with lists long enough that an edge can sit at the head, in
// the middle or at the tail of each of its two lists.
//   0 -> 1, 0 -> 2, 0 -> 3, 1 -> 2, 2 -> 2, 3 -> 2, 2 -> 0, 3 -> 0
StorePtr
removal_fixture(std::vector<std::pair<std::int64_t, std::int64_t>> *edges)
{
    *edges = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {2, 2}, {3, 2}, {2, 0}, {3, 0}};
    StorePtr s = new_store();
    for (int i = 0; i < 4; i++) {
        add_node(s.get());
    }
    double w = 1.0;
    for (const auto &e : *edges) {
        put_edge(s.get(), e.first, e.second, w);
        w += 1.0;
    }
    return s;
}

Model
removal_model(const std::vector<std::pair<std::int64_t, std::int64_t>> &edges)
{
    Model m;
    for (int i = 0; i < 4; i++) {
        m.add_node();
    }
    double w = 1.0;
    for (const auto &e : edges) {
        m.put_edge(e.first, e.second, w);
        w += 1.0;
    }
    return m;
}

struct RemoveEdgeCase {
    const char *name;
    std::int64_t src;
    std::int64_t dst;
};

std::ostream &
operator<<(std::ostream &os, const RemoveEdgeCase &c)
{
    return os << c.name;
}

class StoreRemoveEdge : public ::testing::TestWithParam<RemoveEdgeCase> {};

TEST_P(StoreRemoveEdge, UnlinksBothWaysAndLeavesTheRest)
{
    const RemoveEdgeCase &c = GetParam();
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
    StorePtr s = removal_fixture(&edges);
    Model m = removal_model(edges);

    ASSERT_TRUE(take_edge(s.get(), c.src, c.dst));
    m.remove_edge(c.src, c.dst);
    EXPECT_EQ(varkel::store_find_edge(s.get(), c.src, c.dst), nullptr);
    EXPECT_FALSE(take_edge(s.get(), c.src, c.dst));
    EXPECT_TRUE(MatchesModel(s.get(), m));
    EXPECT_TRUE(CheckStore(s.get()));

    // Added back, it is a new edge: at the head of both lists.
    EXPECT_TRUE(put_edge(s.get(), c.src, c.dst, -1.0));
    m.put_edge(c.src, c.dst, -1.0);
    EXPECT_TRUE(MatchesModel(s.get(), m));
    EXPECT_TRUE(CheckStore(s.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreRemoveEdge,
    ::testing::Values(
        // Out list of 0 is 3, 2, 1; in list of 2 is 3, 2, 1, 0; of 0 is 3, 2.
        RemoveEdgeCase{"out_tail_in_only", 0, 1}, RemoveEdgeCase{"out_middle_in_tail", 0, 2},
        RemoveEdgeCase{"out_head_in_only", 0, 3}, RemoveEdgeCase{"in_middle", 1, 2},
        RemoveEdgeCase{"self_loop", 2, 2}, RemoveEdgeCase{"in_head_out_tail", 3, 2},
        RemoveEdgeCase{"in_tail_out_head", 2, 0}, RemoveEdgeCase{"both_heads", 3, 0}),
    [](const ::testing::TestParamInfo<RemoveEdgeCase> &info) {
        return std::string(info.param.name);
    });

class StoreRemoveNode : public ::testing::TestWithParam<std::int64_t> {};

// Every slot of the removal fixture in turn: with a self-loop (2), with
// edges both ways to the same neighbours (0 and 2, 0 and 3), with one
// edge in and one out (1).
TEST_P(StoreRemoveNode, UnlinksEveryEdgeBothWays)
{
    const std::int64_t slot = GetParam();
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
    StorePtr s = removal_fixture(&edges);
    Model m = removal_model(edges);
    std::size_t free_before = 0;
    for (const EdgeData *e = s->free_edges; e != nullptr; e = e->next_out) {
        free_before++;
    }

    varkel::store_remove_node(s.get(), slot);
    m.remove_node(slot);
    EXPECT_TRUE(MatchesModel(s.get(), m));
    EXPECT_TRUE(CheckStore(s.get()));
    for (const auto &e : edges) {
        bool touches = e.first == slot || e.second == slot;
        EXPECT_EQ(varkel::store_find_edge(s.get(), e.first, e.second) == nullptr, touches)
            << e.first << " -> " << e.second;
    }
    std::size_t free_after = 0;
    for (const EdgeData *e = s->free_edges; e != nullptr; e = e->next_out) {
        free_after++;
    }
    EXPECT_EQ(free_after - free_before, edges.size() - m.weight.size())
        << "each removed edge's record is freed once";

    // The others still take edges, among themselves and as before.
    for (std::int64_t a = 0; a < 4; a++) {
        for (std::int64_t b = 0; b < 4; b++) {
            if (a != slot && b != slot) {
                put_edge(s.get(), a, b, 0.5);
                m.put_edge(a, b, 0.5);
            }
        }
    }
    EXPECT_TRUE(MatchesModel(s.get(), m));
    EXPECT_TRUE(CheckStore(s.get()));
}

INSTANTIATE_TEST_SUITE_P(EachSlot, StoreRemoveNode, ::testing::Values(0, 1, 2, 3));

TEST(StoreRemoveNodeAlone, IsolatedAndLastNode)
{
    StorePtr s = new_store();
    add_node(s.get());
    varkel::store_remove_node(s.get(), 0);
    EXPECT_EQ(s->data.num_nodes, 0);
    EXPECT_EQ(slots_of(s.get()), 1);
    EXPECT_TRUE(CheckStore(s.get()));

    // Only a self-loop.
    std::int64_t a = add_node(s.get());
    put_edge(s.get(), a, a, 1.0);
    varkel::store_remove_node(s.get(), a);
    EXPECT_EQ(s->data.num_edges, 0);
    EXPECT_EQ(varkel::store_find_edge(s.get(), a, a), nullptr);
    EXPECT_TRUE(CheckStore(s.get()));
}

}  // namespace
}  // namespace varkel_test
