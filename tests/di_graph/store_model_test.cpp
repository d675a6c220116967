// The store against a plain model over seeded random sequences of
// operations: after every step the invariant checker runs and the store
// must hold what the model holds, lists in order and weights to the bit.
// Now and then the graph is laid out as arrays and filled into a new store,
// which must give the same arrays back; every so often the run goes on in
// that copy.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "store_checks.h"

namespace varkel_test {
namespace {

struct Mix {
    const char *name;
    std::uint64_t seed;
    int steps;
    std::int64_t max_live;  // nodes live at most
    // Relative odds of each operation.
    int add_node;
    int abandon_slot;
    int remove_node;
    int put_edge;
    int remove_edge;
};

std::ostream &
operator<<(std::ostream &os, const Mix &m)
{
    return os << m.name;
}

class StoreModel : public ::testing::TestWithParam<Mix> {};

std::int64_t
random_live(SplitMix64 &rng, const Model &m)
{
    std::vector<std::int64_t> live;
    for (std::size_t i = 0; i < m.live.size(); i++) {
        if (m.live[i]) {
            live.push_back(static_cast<std::int64_t>(i));
        }
    }
    if (live.empty()) {
        return -1;
    }
    return live[rng.below(static_cast<std::int64_t>(live.size()))];
}

// The copy round trip: arrays out, a new store filled from them, the same
// arrays out of that.
::testing::AssertionResult
CopiesBack(const GraphStore *s)
{
    Arrays a = export_arrays(s);
    StorePtr copy = new_store();
    std::int64_t bad[2] = {0, 0};
    if (varkel::store_fill(copy.get(), a.view(), bad) != varkel::FillResult::ok) {
        return ::testing::AssertionFailure() << "fill refused the arrays of a valid store";
    }
    ::testing::AssertionResult ok = CheckStore(copy.get());
    if (!ok) {
        return ok << " (in the copy)";
    }
    if (!(export_arrays(copy.get()) == a)) {
        return ::testing::AssertionFailure() << "the copy lays out differently";
    }
    return ::testing::AssertionSuccess();
}

// The model of a copy: live slots renumbered 0, 1, ... in order, lists and
// weights carried over.
Model
compacted(const Model &m)
{
    std::vector<std::int64_t> renumber(m.live.size(), -1);
    Model c;
    for (std::size_t i = 0; i < m.live.size(); i++) {
        if (m.live[i]) {
            renumber[i] = c.add_node();
        }
    }
    for (std::size_t i = 0; i < m.live.size(); i++) {
        if (!m.live[i]) {
            continue;
        }
        for (std::int64_t dst : m.out[i]) {
            c.out[renumber[i]].push_back(renumber[dst]);
        }
        for (std::int64_t src : m.in[i]) {
            c.in[renumber[i]].push_back(renumber[src]);
        }
    }
    for (const auto &kv : m.weight) {
        c.weight[{renumber[kv.first.first], renumber[kv.first.second]}] = kv.second;
    }
    return c;
}

TEST_P(StoreModel, RandomOperationsKeepStoreAndModelInStep)
{
    const Mix &mix = GetParam();
    SplitMix64 rng(mix.seed);
    StorePtr s = new_store();
    Model m;
    const int total = mix.add_node + mix.abandon_slot + mix.remove_node + mix.put_edge +
                      mix.remove_edge;

    for (int step = 0; step < mix.steps; step++) {
        int pick = static_cast<int>(rng.below(total));
        std::string what;
        if ((pick -= mix.add_node) < 0) {
            if (m.num_nodes() >= mix.max_live) {
                continue;
            }
            what = "add node";
            ASSERT_EQ(add_node(s.get()), m.add_node());
        }
        else if ((pick -= mix.abandon_slot) < 0) {
            // A node whose name did not make it into the map.
            bool untouched = rng.below(2) == 0;
            what = untouched ? "abandon untouched slot" : "abandon touched slot";
            NodeRecord *rec = nullptr;
            std::int64_t slot = varkel::store_open_slot(s.get(), &rec);
            ASSERT_EQ(slot, static_cast<std::int64_t>(m.live.size()));
            varkel::store_abandon_slot(s.get(), slot, rec, untouched);
            if (!untouched) {
                m.add_node();
                m.live.back() = false;
            }
        }
        else if ((pick -= mix.remove_node) < 0) {
            std::int64_t slot = random_live(rng, m);
            if (slot < 0) {
                continue;
            }
            what = "remove node " + std::to_string(slot);
            varkel::store_remove_node(s.get(), slot);
            m.remove_node(slot);
        }
        else if ((pick -= mix.put_edge) < 0) {
            std::int64_t src = random_live(rng, m);
            std::int64_t dst = random_live(rng, m);
            if (src < 0) {
                continue;
            }
            // Now and then a self-loop or an edge that is there already.
            if (rng.below(8) == 0) {
                dst = src;
            }
            else if (!m.weight.empty() && rng.below(4) == 0) {
                auto it = m.weight.begin();
                std::advance(it, rng.below(static_cast<std::int64_t>(m.weight.size())));
                src = it->first.first;
                dst = it->first.second;
            }
            double w = rng.weight();
            what = "put edge " + std::to_string(src) + " -> " + std::to_string(dst);
            bool is_new = m.weight.count({src, dst}) == 0;
            ASSERT_EQ(put_edge(s.get(), src, dst, w), is_new);
            m.put_edge(src, dst, w);
        }
        else {
            if (m.weight.empty()) {
                continue;
            }
            auto it = m.weight.begin();
            std::advance(it, rng.below(static_cast<std::int64_t>(m.weight.size())));
            std::int64_t src = it->first.first;
            std::int64_t dst = it->first.second;
            what = "remove edge " + std::to_string(src) + " -> " + std::to_string(dst);
            ASSERT_TRUE(take_edge(s.get(), src, dst));
            m.remove_edge(src, dst);
        }

        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        ASSERT_TRUE(CheckStore(s.get()));
        ASSERT_TRUE(MatchesModel(s.get(), m));
        // Pairs the model does not hold, empty slots and slots past the
        // end included, are not found.
        std::int64_t range = static_cast<std::int64_t>(m.live.size()) + 2;
        for (int probe = 0; probe < 8; probe++) {
            std::int64_t src = rng.below(range);
            std::int64_t dst = rng.below(range);
            bool held = m.weight.count({src, dst}) != 0;
            ASSERT_EQ(varkel::store_find_edge(s.get(), src, dst) != nullptr, held)
                << src << " -> " << dst;
        }
        if (step % 200 == 199) {
            ASSERT_TRUE(CopiesBack(s.get()));
        }
        // Now and then the run goes on in a copy, so that filled stores
        // take the same edits.
        if (step % 1000 == 999) {
            StorePtr copy = new_store();
            std::int64_t bad[2] = {0, 0};
            ASSERT_EQ(varkel::store_fill(copy.get(), export_arrays(s.get()).view(), bad),
                      varkel::FillResult::ok);
            s = std::move(copy);
            m = compacted(m);
            ASSERT_TRUE(MatchesModel(s.get(), m));
        }
    }
    ASSERT_TRUE(CopiesBack(s.get()));
}

INSTANTIATE_TEST_SUITE_P(Mixes, StoreModel,
                         ::testing::Values(
                             // Few nodes, many edges: long lists, removal deep inside them.
                             Mix{"dense", 0x00C0FFEEu, 4000, 12, 2, 1, 1, 30, 12},
                             // Nodes come and go with their edges; many empty slots.
                             Mix{"node_churn", 0xBADC0DEu, 4000, 40, 10, 3, 8, 20, 4},
                             // Edges come and go: the index fills with removed entries.
                             Mix{"edge_churn", 0x1234567u, 6000, 24, 1, 1, 1, 20, 18}),
                         [](const ::testing::TestParamInfo<Mix> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace varkel_test
