// The store's allocation failures, through a StoreMemory that keeps a
// ledger of the blocks it hands out and can refuse requests: every block
// is given back, and an operation that cannot get its memory reports it
// and leaves the graph as it was.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "store_checks.h"

namespace varkel_test {
namespace {

using varkel::FillResult;
using varkel::StoreMemory;

// What the test allocator has handed out, and which requests it refuses:
// with fail_from >= 0, the request numbered fail_from (counting from the
// last arm()) and every one after it, of the kinds in `kinds`.  With
// fake_next set, the next malloc() answers with that address, which no one
// may touch; freeing it only takes it off the books.
struct Ledger {
    enum Kind { kMalloc = 1, kCalloc = 2, kRealloc = 4, kAll = 7 };

    std::set<void *> live;
    long requests = 0;
    long fail_from = -1;
    int kinds = kAll;
    bool refused = false;
    bool stray_free = false;
    void *fake_next = nullptr;
    std::set<void *> fake;

    void
    arm(long from, int which = kAll)
    {
        requests = 0;
        fail_from = from;
        kinds = which;
        refused = false;
    }

    void
    disarm()
    {
        fail_from = -1;
    }

    bool
    refuse(Kind kind)
    {
        long n = requests++;
        if (fail_from >= 0 && n >= fail_from && (kinds & kind) != 0) {
            refused = true;
            return true;
        }
        return false;
    }
};

Ledger ledger;

void *
ledger_malloc(std::size_t size)
{
    if (ledger.refuse(Ledger::kMalloc)) {
        return nullptr;
    }
    if (ledger.fake_next != nullptr) {
        void *p = ledger.fake_next;
        ledger.fake_next = nullptr;
        ledger.fake.insert(p);
        ledger.live.insert(p);
        return p;
    }
    void *p = std::malloc(size);
    if (p != nullptr) {
        ledger.live.insert(p);
    }
    return p;
}

void *
ledger_calloc(std::size_t count, std::size_t size)
{
    if (ledger.refuse(Ledger::kCalloc)) {
        return nullptr;
    }
    void *p = std::calloc(count, size);
    if (p != nullptr) {
        ledger.live.insert(p);
    }
    return p;
}

void *
ledger_realloc(void *block, std::size_t size)
{
    if (ledger.refuse(Ledger::kRealloc)) {
        return nullptr;
    }
    if (block != nullptr && ledger.live.count(block) == 0) {
        ledger.stray_free = true;
    }
    void *p = std::realloc(block, size);
    if (p != nullptr) {
        ledger.live.erase(block);
        ledger.live.insert(p);
    }
    return p;
}

void
ledger_free(void *block)
{
    if (block == nullptr) {
        return;
    }
    if (ledger.live.erase(block) == 0) {
        ledger.stray_free = true;
    }
    if (ledger.fake.erase(block) == 0) {
        std::free(block);
    }
}

const StoreMemory ledger_memory = {ledger_malloc, ledger_calloc, ledger_realloc, ledger_free};

class StoreMemoryTest : public ::testing::Test {
protected:
    void
    SetUp() override
    {
        ledger = Ledger();
    }

    void
    TearDown() override
    {
        EXPECT_TRUE(ledger.live.empty()) << ledger.live.size() << " blocks never given back";
        EXPECT_FALSE(ledger.stray_free) << "a block the store's memory never handed out was freed";
    }
};

TEST_F(StoreMemoryTest, EveryBlockGoesBackToTheStoresMemory)
{
    StorePtr s(varkel::store_new(ledger_memory));
    ASSERT_NE(s, nullptr);
    SplitMix64 rng(42);
    for (int i = 0; i < 300; i++) {
        add_node(s.get());
    }
    for (int i = 0; i < 3000; i++) {
        put_edge(s.get(), rng.below(300), rng.below(300), 1.0);
    }
    for (int i = 0; i < 100; i++) {
        varkel::store_remove_node(s.get(), i * 3);
    }
    EXPECT_GT(ledger.live.size(), 3u);
    ASSERT_TRUE(CheckStore(s.get()));

    // A filled store too, and one whose fill was refused.
    StorePtr copy(varkel::store_new(ledger_memory));
    std::int64_t bad[2] = {0, 0};
    Arrays a = export_arrays(s.get());
    ASSERT_EQ(varkel::store_fill(copy.get(), a.view(), bad), FillResult::ok);
    StorePtr refused(varkel::store_new(ledger_memory));
    a.in_src.back() = -1;
    ASSERT_EQ(varkel::store_fill(refused.get(), a.view(), bad), FillResult::bad_in_list);
}

// A store kept inside another object, as the module keeps it: made with
// store_init(), given back with store_destroy(); an init that fails needs
// nothing given back.
TEST_F(StoreMemoryTest, StoreInsideAnotherObject)
{
    struct Holder {
        std::int64_t before;
        GraphStore store;
        std::int64_t after;
    } holder{-1, {}, -2};

    ledger.arm(0);
    EXPECT_FALSE(varkel::store_init(&holder.store, ledger_memory));
    ledger.disarm();
    EXPECT_TRUE(ledger.live.empty());

    ASSERT_TRUE(varkel::store_init(&holder.store, ledger_memory));
    for (int i = 0; i < 50; i++) {
        add_node(&holder.store);
        put_edge(&holder.store, i, i / 2, 1.0);
    }
    ASSERT_TRUE(CheckStore(&holder.store));
    varkel::store_destroy(&holder.store);
    EXPECT_TRUE(ledger.live.empty());
    EXPECT_EQ(holder.before, -1);
    EXPECT_EQ(holder.after, -2);
}

TEST_F(StoreMemoryTest, NewStoreFailsCleanly)
{
    for (long k = 0;; k++) {
        ledger.arm(k);
        GraphStore *s = varkel::store_new(ledger_memory);
        ledger.disarm();
        if (s != nullptr) {
            EXPECT_FALSE(ledger.refused);
            EXPECT_TRUE(CheckStore(s));
            varkel::store_free(s);
            break;
        }
        ASSERT_TRUE(ledger.refused);
        EXPECT_TRUE(ledger.live.empty()) << "after refusing request " << k;
    }
}

// A growing graph in which each allocating step is first tried with every
// request from the k-th on refused, k = 0, 1, ..., until it goes through.
// A refused step leaves the graph as it was; one that goes through
// although a request was refused (the index may stay full beyond three
// quarters) gives the same graph as without the refusal.
TEST_F(StoreMemoryTest, RefusedStepsLeaveTheGraphAsItWas)
{
    StorePtr s(varkel::store_new(ledger_memory));
    ASSERT_NE(s, nullptr);
    Model m;
    SplitMix64 rng(7);
    int refusals = 0;
    for (int step = 0; step < 1500; step++) {
        const int kind = m.num_nodes() < 4 ? 0 : static_cast<int>(rng.below(10));
        std::int64_t src = -1;
        std::int64_t dst = -1;
        if (kind >= 1) {
            do {
                src = rng.below(static_cast<std::int64_t>(m.live.size()));
                dst = rng.below(static_cast<std::int64_t>(m.live.size()));
            } while (!m.live[src] || !m.live[dst]);
        }
        if (kind == 9 && !m.weight.empty()) {
            // Removals make no requests; they keep the free lists busy.
            auto it = m.weight.begin();
            ASSERT_TRUE(take_edge(s.get(), it->first.first, it->first.second));
            m.remove_edge(it->first.first, it->first.second);
            continue;
        }
        if (kind >= 1 && m.weight.count({src, dst}) != 0) {
            continue;
        }
        const double w = rng.weight();
        for (long k = 0;; k++) {
            SCOPED_TRACE("step " + std::to_string(step) + ", refusing from request " +
                         std::to_string(k));
            ledger.arm(k);
            bool done;
            if (kind == 0) {
                NodeRecord *rec = nullptr;
                std::int64_t slot = varkel::store_open_slot(s.get(), &rec);
                done = slot >= 0;
                if (done) {
                    ASSERT_EQ(slot, static_cast<std::int64_t>(m.live.size()));
                    varkel::store_fill_slot(s.get(), slot, rec);
                }
            }
            else if (kind <= 4) {
                done = varkel::store_add_edge(s.get(), src, dst, w) != nullptr;
            }
            else {
                // Once reserved, the addition cannot fail, whatever the
                // allocator does.
                done = varkel::store_reserve_edge(s.get());
                if (done) {
                    ASSERT_NE(varkel::store_add_edge(s.get(), src, dst, w), nullptr);
                }
            }
            ledger.disarm();
            if (done) {
                if (kind == 0) {
                    m.add_node();
                }
                else {
                    m.put_edge(src, dst, w);
                }
                ASSERT_TRUE(CheckStore(s.get(), Load::any));
                ASSERT_TRUE(MatchesModel(s.get(), m));
                break;
            }
            refusals++;
            ASSERT_TRUE(ledger.refused) << "a step failed with no request refused";
            ASSERT_TRUE(CheckStore(s.get(), Load::any));
            ASSERT_TRUE(MatchesModel(s.get(), m));
        }
    }
    // The graph grew through every kind of request: the node vector, both
    // slabs' chunks and the index.
    EXPECT_GT(refusals, 10);
    EXPECT_GT(s->data.num_edges, 500);
}

// With no memory for a larger index, edges still go in past three
// quarters, but never so far that the table has no free entry left (a
// lookup would never end); then the next edge is refused, and with memory
// back the index grows.
TEST_F(StoreMemoryTest, IndexFillsUpWithoutMemoryThenGrows)
{
    StorePtr s(varkel::store_new(ledger_memory));
    for (int i = 0; i < 8; i++) {
        add_node(s.get());
    }
    const std::size_t entries = s->index_mask + 1;
    ledger.arm(0, Ledger::kCalloc);
    std::int64_t added = 0;
    for (std::int64_t k = 0; k < 64; k++) {
        if (varkel::store_add_edge(s.get(), k / 8, k % 8, 1.0) == nullptr) {
            break;
        }
        added++;
        // Stop before a table with no free entry sends a lookup round for
        // ever.
        ASSERT_LT(s->index_used + s->index_removed, entries) << "the index is full";
    }
    ledger.disarm();
    EXPECT_TRUE(ledger.refused);
    EXPECT_EQ(s->index_mask + 1, entries);
    EXPECT_GT(4 * added, 3 * static_cast<std::int64_t>(entries));
    EXPECT_LT(added, static_cast<std::int64_t>(entries));
    EXPECT_EQ(s->data.num_edges, added);
    ASSERT_TRUE(CheckStore(s.get(), Load::any));
    for (std::int64_t k = 0; k < 64; k++) {
        EXPECT_EQ(varkel::store_find_edge(s.get(), k / 8, k % 8) != nullptr, k < added) << k;
    }

    ASSERT_NE(varkel::store_add_edge(s.get(), added / 8, added % 8, 1.0), nullptr);
    EXPECT_GT(s->index_mask + 1, entries);
    EXPECT_TRUE(CheckStore(s.get()));
}

// Without memory, store_set_edge() still re-weights an edge that is there
// and refuses a new one, leaving the graph as it was; index_reserve_more()
// fails and leaves the index as it was.
TEST_F(StoreMemoryTest, SetEdgeAndReserveWithoutMemory)
{
    StorePtr s(varkel::store_new(ledger_memory));
    for (int i = 0; i < 8; i++) {
        add_node(s.get());
    }
    // Exactly the first chunk of records, so that a new edge needs memory.
    bool added = false;
    for (std::int64_t k = 0; k < 32; k++) {
        ASSERT_NE(varkel::store_set_edge(s.get(), k / 8, k % 8, 1.0, &added), nullptr);
    }
    ASSERT_EQ(s->edge_slab.fresh, s->edge_slab.last->end);
    const std::size_t entries = s->index_mask + 1;
    ledger.arm(0);
    EXPECT_FALSE(varkel::index_reserve_more(s.get(), 1000));
    EXPECT_EQ(s->index_mask + 1, entries);
    EdgeData *e = varkel::store_set_edge(s.get(), 0, 1, 5.0, &added);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(added);
    EXPECT_EQ(e->weight, 5.0);
    EXPECT_EQ(varkel::store_set_edge(s.get(), 7, 7, 1.0, &added), nullptr);
    EXPECT_FALSE(added);
    ledger.disarm();
    EXPECT_TRUE(ledger.refused);
    EXPECT_EQ(s->data.num_edges, 32);
    EXPECT_EQ(varkel::store_find_edge(s.get(), 7, 7), nullptr);
    EXPECT_TRUE(CheckStore(s.get()));
}

// The index keeps record addresses in 48 bits: a chunk whose records would
// reach past that is given back unused, and the step fails as if memory
// were exhausted.  (The addresses are never touched.)
TEST_F(StoreMemoryTest, ChunkPast48BitsIsRefused)
{
    const std::uintptr_t limit = std::uintptr_t{1} << 48;
    for (std::uintptr_t address : {limit, limit - 64, limit << 4}) {
        SCOPED_TRACE("chunk at " + std::to_string(address));
        StorePtr s(varkel::store_new(ledger_memory));
        ASSERT_NE(s, nullptr);

        // The first node record's chunk.
        NodeRecord *rec = nullptr;
        ledger.fake_next = reinterpret_cast<void *>(address);
        EXPECT_EQ(varkel::store_open_slot(s.get(), &rec), -1);
        EXPECT_EQ(ledger.fake_next, nullptr) << "the chunk was never asked for";
        EXPECT_TRUE(ledger.fake.empty()) << "the refused chunk was not given back";
        EXPECT_EQ(slots_of(s.get()), 0);
        ASSERT_EQ(add_node(s.get()), 0);
        ASSERT_EQ(add_node(s.get()), 1);

        // The first edge record's chunk.
        ledger.fake_next = reinterpret_cast<void *>(address);
        EXPECT_FALSE(varkel::store_reserve_edge(s.get()));
        ledger.fake_next = reinterpret_cast<void *>(address);
        EXPECT_EQ(varkel::store_add_edge(s.get(), 0, 1, 1.0), nullptr);
        EXPECT_TRUE(ledger.fake.empty()) << "the refused chunk was not given back";
        EXPECT_EQ(s->data.num_edges, 0);
        ASSERT_TRUE(CheckStore(s.get()));
        ASSERT_TRUE(put_edge(s.get(), 0, 1, 1.0));
        ASSERT_TRUE(CheckStore(s.get()));
    }
}

// A fill that cannot get its memory at any point leaves the store empty,
// holding no more blocks than before, and a later fill works.
TEST_F(StoreMemoryTest, RefusedFillLeavesTheStoreEmpty)
{
    Arrays a;
    a.num_nodes = 100;
    for (std::int64_t u = 0; u < 100; u++) {
        for (std::int64_t v = u % 7; v < 100; v += 7) {
            a.src.push_back(u);
            a.dst.push_back(v);
            a.weight.push_back(static_cast<double>(u + v));
        }
    }
    for (std::int64_t v = 0; v < 100; v++) {
        for (std::size_t k = 0; k < a.src.size(); k++) {
            if (a.dst[k] == v) {
                a.in_src.push_back(a.src[k]);
            }
        }
    }
    for (long k = 0;; k++) {
        SCOPED_TRACE("refusing from request " + std::to_string(k));
        StorePtr s(varkel::store_new(ledger_memory));
        ASSERT_NE(s, nullptr);
        std::size_t blocks = ledger.live.size();
        std::int64_t bad[2] = {0, 0};
        ledger.arm(k);
        FillResult r = varkel::store_fill(s.get(), a.view(), bad);
        ledger.disarm();
        if (r == FillResult::ok) {
            ASSERT_TRUE(CheckStore(s.get()));
            EXPECT_TRUE(export_arrays(s.get()) == a);
            EXPECT_GT(k, 4) << "the fill makes several requests";
            break;
        }
        ASSERT_EQ(r, FillResult::no_memory);
        ASSERT_TRUE(ledger.refused);
        ASSERT_TRUE(CheckStore(s.get()));
        EXPECT_EQ(slots_of(s.get()), 0);
        EXPECT_EQ(s->data.num_edges, 0);
        // The node vector and a larger index may stay; records may not.
        EXPECT_LE(ledger.live.size(), blocks + 1);
        ASSERT_EQ(varkel::store_fill(s.get(), a.view(), bad), FillResult::ok);
        ASSERT_TRUE(CheckStore(s.get()));
        EXPECT_TRUE(export_arrays(s.get()) == a);
    }
}

}  // namespace
}  // namespace varkel_test
