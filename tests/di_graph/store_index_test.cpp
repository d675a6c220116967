// Tests of the store's edge index: growth, rebuilds that clear removed
// entries, and keys whose hashes share the 16-bit tag an entry keeps.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "store_checks.h"

namespace varkel_test {
namespace {

using Key = std::pair<std::int64_t, std::int64_t>;

StorePtr
store_with_nodes(std::int64_t n)
{
    StorePtr s = new_store();
    for (std::int64_t i = 0; i < n; i++) {
        add_node(s.get());
    }
    return s;
}

// The tag an index entry keeps for a key: the top 16 bits of its hash.
std::uint64_t
tag_of(std::int64_t src, std::int64_t dst)
{
    return varkel::entry_tag(varkel::edge_hash(src, dst));
}

// Every time the index is rebuilt larger, every edge added so far is
// found again, and none that was not added.
TEST(StoreIndex, GrowthKeepsEveryEdgeFindable)
{
    const std::int64_t n = 150;
    StorePtr s = store_with_nodes(n);
    std::vector<Key> added;
    std::size_t entries = s->index_mask + 1;
    int rebuilds = 0;
    for (std::int64_t src = 0; src < n; src++) {
        for (std::int64_t dst = src % 3; dst < n; dst += 3) {
            put_edge(s.get(), src, dst, static_cast<double>(src * n + dst));
            added.emplace_back(src, dst);
            if (s->index_mask + 1 != entries) {
                entries = s->index_mask + 1;
                rebuilds++;
                ASSERT_TRUE(CheckStore(s.get())) << "after growing to " << entries;
            }
        }
    }
    EXPECT_GE(rebuilds, 8);
    ASSERT_TRUE(CheckStore(s.get()));
    for (std::int64_t src = 0; src < n; src++) {
        for (std::int64_t dst = 0; dst < n; dst++) {
            const EdgeData *e = varkel::store_find_edge(s.get(), src, dst);
            if (dst % 3 == src % 3) {
                ASSERT_NE(e, nullptr) << src << " -> " << dst;
                EXPECT_EQ(e->weight, static_cast<double>(src * n + dst));
            }
            else {
                ASSERT_EQ(e, nullptr) << src << " -> " << dst;
            }
        }
    }
}

// Many additions and removals with few edges live at a time: removed
// entries pile up and are cleared by rebuilds at the same size, so the
// table neither grows nor runs out of free entries (a lookup would never
// end).
TEST(StoreIndex, ChurnRebuildsInPlace)
{
    const std::int64_t n = 32;
    StorePtr s = store_with_nodes(n);
    const std::size_t entries = s->index_mask + 1;
    SplitMix64 rng(0x5EED0001u);
    std::map<Key, double> live;
    for (int step = 0; step < 40000; step++) {
        Key k(rng.below(n), rng.below(n));
        if (live.size() >= 6 || (live.count(k) != 0 && rng.below(2) == 0)) {
            auto victim = live.begin();
            std::advance(victim, rng.below(static_cast<std::int64_t>(live.size())));
            ASSERT_TRUE(take_edge(s.get(), victim->first.first, victim->first.second));
            live.erase(victim);
        }
        else {
            double w = rng.weight();
            put_edge(s.get(), k.first, k.second, w);
            live[k] = w;
        }
        if (step % 499 == 0) {
            ASSERT_TRUE(CheckStore(s.get())) << "step " << step;
        }
    }
    EXPECT_EQ(s->index_mask + 1, entries);
    ASSERT_TRUE(CheckStore(s.get()));
    for (std::int64_t src = 0; src < n; src++) {
        for (std::int64_t dst = 0; dst < n; dst++) {
            const EdgeData *e = varkel::store_find_edge(s.get(), src, dst);
            auto it = live.find(Key(src, dst));
            ASSERT_EQ(e != nullptr, it != live.end()) << src << " -> " << dst;
            if (e != nullptr) {
                EXPECT_EQ(bits_of(e->weight), bits_of(it->second));
            }
        }
    }
}

// Keys that start their probes at the same entry of the first table sit
// one after another.  Removing one from the middle of that run must leave
// the ones behind it findable, and a later key takes the entries given up.
TEST(StoreIndex, RemovalInsideAProbeRun)
{
    StorePtr s = store_with_nodes(64);
    ASSERT_EQ(s->index_mask + 1, varkel::first_index_entries);
    const std::size_t home = varkel::edge_hash(0, 0) & s->index_mask;
    std::vector<Key> run;
    for (std::int64_t src = 0; src < 64 && run.size() < 4; src++) {
        for (std::int64_t dst = 0; dst < 64 && run.size() < 4; dst++) {
            if ((varkel::edge_hash(src, dst) & s->index_mask) == home) {
                run.emplace_back(src, dst);
            }
        }
    }
    ASSERT_EQ(run.size(), 4u);
    for (int i = 0; i < 3; i++) {
        put_edge(s.get(), run[i].first, run[i].second, static_cast<double>(i));
    }
    auto found = [&s](const Key &k) {
        return varkel::store_find_edge(s.get(), k.first, k.second) != nullptr;
    };

    ASSERT_TRUE(take_edge(s.get(), run[1].first, run[1].second));
    EXPECT_TRUE(found(run[0]));
    EXPECT_FALSE(found(run[1]));
    EXPECT_TRUE(found(run[2])) << "the key behind a removed one is lost";
    ASSERT_TRUE(CheckStore(s.get()));

    ASSERT_TRUE(take_edge(s.get(), run[0].first, run[0].second));
    EXPECT_TRUE(found(run[2])) << "the key behind two removed ones is lost";
    ASSERT_TRUE(CheckStore(s.get()));

    // The fourth key goes in ahead of the third, and both are found.
    put_edge(s.get(), run[3].first, run[3].second, 3.0);
    EXPECT_TRUE(found(run[2]));
    EXPECT_TRUE(found(run[3]));
    ASSERT_TRUE(CheckStore(s.get()));

    ASSERT_TRUE(take_edge(s.get(), run[2].first, run[2].second));
    ASSERT_TRUE(take_edge(s.get(), run[3].first, run[3].second));
    for (const Key &k : run) {
        EXPECT_FALSE(found(k));
    }
    ASSERT_TRUE(CheckStore(s.get()));
}

// store_set_edge() walks a probe run once for both jobs: a key that sits
// behind a removed entry is re-weighted where it is, not added again in the
// removed entry, and a new key takes the first removed entry of its run.
TEST(StoreIndex, SetEdgeFindsTheKeyBehindARemovedEntry)
{
    StorePtr s = store_with_nodes(64);
    const std::size_t home = varkel::edge_hash(0, 0) & s->index_mask;
    std::vector<Key> run;
    for (std::int64_t src = 0; src < 64 && run.size() < 3; src++) {
        for (std::int64_t dst = 0; dst < 64 && run.size() < 3; dst++) {
            if ((varkel::edge_hash(src, dst) & s->index_mask) == home) {
                run.emplace_back(src, dst);
            }
        }
    }
    ASSERT_EQ(run.size(), 3u);
    bool added = false;
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(varkel::store_set_edge(s.get(), run[i].first, run[i].second, i, &added), nullptr);
        EXPECT_TRUE(added);
    }
    ASSERT_TRUE(take_edge(s.get(), run[0].first, run[0].second));
    ASSERT_EQ(s->index_removed, 1u);

    EdgeData *e = varkel::store_set_edge(s.get(), run[1].first, run[1].second, 7.0, &added);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(added);
    EXPECT_EQ(e->weight, 7.0);
    EXPECT_EQ(s->data.num_edges, 1);
    EXPECT_EQ(s->index_removed, 1u);
    ASSERT_TRUE(CheckStore(s.get()));

    e = varkel::store_set_edge(s.get(), run[2].first, run[2].second, 8.0, &added);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(added);
    EXPECT_EQ(s->index_removed, 0u);
    EXPECT_EQ(s->index[home],
              varkel::make_entry(e, varkel::edge_hash(run[2].first, run[2].second)));
    EXPECT_EQ(out_targets(s.get(), run[2].first).front(), run[2].second);
    EXPECT_EQ(in_sources(s.get(), run[2].second).front(), run[2].first);
    ASSERT_TRUE(CheckStore(s.get()));
}

// store_set_edge() against the model of find, then re-weight or add, under
// churn that leaves removed entries all over the table.
TEST(StoreIndex, SetEdgeMatchesFindThenAdd)
{
    const std::int64_t n = 24;
    StorePtr s = store_with_nodes(n);
    StorePtr ref = store_with_nodes(n);
    SplitMix64 rng(0x5EED0002u);
    for (int step = 0; step < 20000; step++) {
        Key k(rng.below(n), rng.below(n));
        if (rng.below(3) == 0) {
            EXPECT_EQ(take_edge(s.get(), k.first, k.second),
                      take_edge(ref.get(), k.first, k.second));
            continue;
        }
        double w = rng.weight();
        bool added = false;
        ASSERT_NE(varkel::store_set_edge(s.get(), k.first, k.second, w, &added), nullptr);
        ASSERT_EQ(added, put_edge(ref.get(), k.first, k.second, w)) << "step " << step;
        if (step % 997 == 0) {
            ASSERT_TRUE(CheckStore(s.get())) << "step " << step;
        }
    }
    ASSERT_TRUE(CheckStore(s.get()));
    EXPECT_EQ(s->data.num_edges, ref->data.num_edges);
    for (std::int64_t slot = 0; slot < n; slot++) {
        EXPECT_EQ(out_targets(s.get(), slot), out_targets(ref.get(), slot)) << slot;
        EXPECT_EQ(in_sources(s.get(), slot), in_sources(ref.get(), slot)) << slot;
    }
}

// index_reserve_more() rebuilds once, to a table that then takes that many
// new edges without growing, whatever the graph holds already (removed
// entries included).
TEST(StoreIndex, ReserveMoreMakesRoomOnce)
{
    const std::int64_t n = 100;
    StorePtr s = store_with_nodes(n);
    for (std::int64_t k = 0; k < 300; k++) {
        put_edge(s.get(), k % n, (k * 7 + 1) % n, 1.0);
    }
    for (std::int64_t k = 0; k < 300; k += 3) {
        take_edge(s.get(), k % n, (k * 7 + 1) % n);
    }
    ASSERT_TRUE(varkel::index_reserve_more(s.get(), 5000));
    const std::size_t entries = s->index_mask + 1;
    EXPECT_EQ(s->index_removed, 0u);
    EXPECT_LE(4 * (s->index_used + 5000), 3 * entries);
    EXPECT_GT(4 * (s->index_used + 5000), 3 * entries / 2) << "more than one doubling too many";
    ASSERT_TRUE(CheckStore(s.get()));
    ASSERT_TRUE(varkel::index_reserve_more(s.get(), 5000));
    EXPECT_EQ(s->index_mask + 1, entries) << "a second reservation rebuilt the table";
    std::int64_t room = 0;
    for (std::int64_t src = 0; src < n && room < 5000; src++) {
        for (std::int64_t dst = 0; dst < n && room < 5000; dst++) {
            room += put_edge(s.get(), src, dst, 2.0) ? 1 : 0;
        }
    }
    ASSERT_EQ(room, 5000);
    EXPECT_EQ(s->index_mask + 1, entries);
    EXPECT_TRUE(CheckStore(s.get()));
}

// Keys whose hashes all share one tag: a probe meets entries that agree on
// the tag and must still tell the keys apart by the records.
class StoreIndexTags : public ::testing::Test {
protected:
    static constexpr std::int64_t kNodes = 4096;

    void
    SetUp() override
    {
        const std::uint64_t tag = tag_of(0, 0);
        for (std::int64_t src = 0; src < kNodes; src++) {
            for (std::int64_t dst = 0; dst < kNodes; dst++) {
                if (tag_of(src, dst) == tag) {
                    keys_.emplace_back(src, dst);
                }
            }
        }
        ASSERT_GE(keys_.size(), 128u);
        s_ = store_with_nodes(kNodes);
    }

    // The entry of each key that is in the store keeps the shared tag.
    void
    ExpectEntriesShareTag(const std::vector<Key> &present)
    {
        std::uint64_t tag = tag_of(0, 0);
        std::size_t tagged = 0;
        for (std::size_t i = 0; i <= s_->index_mask; i++) {
            std::uint64_t entry = s_->index[i];
            if (entry != varkel::free_entry && entry != varkel::removed_entry) {
                EXPECT_EQ(entry & 0xFFFF, tag);
                tagged++;
            }
        }
        EXPECT_EQ(tagged, present.size());
    }

    std::vector<Key> keys_;
    StorePtr s_;
};

TEST_F(StoreIndexTags, SameTagKeysAreToldApart)
{
    // Three keys in four go in; the fourth are the decoys.
    std::vector<Key> in;
    std::vector<Key> out;
    for (std::size_t i = 0; i < keys_.size(); i++) {
        (i % 4 == 3 ? out : in).push_back(keys_[i]);
    }
    for (std::size_t i = 0; i < in.size(); i++) {
        EXPECT_TRUE(put_edge(s_.get(), in[i].first, in[i].second, static_cast<double>(i)));
    }
    ASSERT_TRUE(CheckStore(s_.get()));
    ExpectEntriesShareTag(in);
    for (std::size_t i = 0; i < in.size(); i++) {
        const EdgeData *e = varkel::store_find_edge(s_.get(), in[i].first, in[i].second);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->src, in[i].first);
        EXPECT_EQ(e->dst, in[i].second);
        EXPECT_EQ(e->weight, static_cast<double>(i));
    }
    for (const Key &k : out) {
        EXPECT_EQ(varkel::store_find_edge(s_.get(), k.first, k.second), nullptr)
            << k.first << " -> " << k.second;
    }
    // A decoy added is a new edge, not a re-weighting of a same-tag one.
    EXPECT_TRUE(put_edge(s_.get(), out[0].first, out[0].second, -1.0));
    EXPECT_EQ(s_->data.num_edges, static_cast<std::int64_t>(in.size()) + 1);
    EXPECT_TRUE(CheckStore(s_.get()));
}

TEST_F(StoreIndexTags, RemovalAmongSameTagKeys)
{
    std::map<Key, double> live;
    for (std::size_t i = 0; i < keys_.size(); i++) {
        put_edge(s_.get(), keys_[i].first, keys_[i].second, static_cast<double>(i));
        live[keys_[i]] = static_cast<double>(i);
    }
    // Every other key out, then back in with a new weight, checking all
    // keys after each half.
    for (int pass = 0; pass < 2; pass++) {
        for (std::size_t i = pass; i < keys_.size(); i += 2) {
            ASSERT_TRUE(take_edge(s_.get(), keys_[i].first, keys_[i].second));
            live.erase(keys_[i]);
        }
        ASSERT_TRUE(CheckStore(s_.get()));
        for (const Key &k : keys_) {
            const EdgeData *e = varkel::store_find_edge(s_.get(), k.first, k.second);
            auto it = live.find(k);
            ASSERT_EQ(e != nullptr, it != live.end()) << k.first << " -> " << k.second;
            if (e != nullptr) {
                EXPECT_EQ(e->weight, it->second);
            }
        }
        for (std::size_t i = pass; i < keys_.size(); i += 2) {
            put_edge(s_.get(), keys_[i].first, keys_[i].second, -static_cast<double>(i));
            live[keys_[i]] = -static_cast<double>(i);
        }
        ASSERT_TRUE(CheckStore(s_.get()));
    }
    std::vector<Key> all(keys_.begin(), keys_.end());
    ExpectEntriesShareTag(all);
}

}  // namespace
}  // namespace varkel_test
