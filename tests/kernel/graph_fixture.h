// Small hand-built graph records and an allocation probe for the kernel
// tests.
//
// TestGraph builds the records that varkel.di_graph would own (GraphData,
// the node vector, NodeData and EdgeData) from a short description and frees
// them again.  Both lists of a node follow the order of the description's
// edges, so a test knows exactly in which order the kernel meets them.
//
// AllocProbe replaces the kernel's allocator for one scope: it counts and
// records every request, can make the k-th one fail, and can run an action
// on the k-th one (for instance, shrink the node vector under the call).
#ifndef VARKEL_TESTS_KERNEL_GRAPH_FIXTURE_H
#define VARKEL_TESTS_KERNEL_GRAPH_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "graph_records.h"
#include "pagerank_kernel.h"

namespace varkel_test {

struct ShapeEdge {
    std::int64_t src;
    std::int64_t dst;
    double weight;
};

struct GraphShape {
    // One entry per slot: true for a live node, false for an empty slot.
    std::vector<bool> live;
    // In description order; each edge is appended to its source's out list
    // and to its target's in list.
    std::vector<ShapeEdge> edges;
    // Slot -> in_degree to store instead of the in list's true length.
    std::map<std::int64_t, std::int64_t> in_degree_override;
};

class TestGraph {
public:
    explicit TestGraph(const GraphShape &shape)
    {
        const std::size_t n = shape.live.size();
        nodes_.resize(n);
        slots_.assign(n, nullptr);
        for (std::size_t i = 0; i < n; ++i) {
            if (shape.live[i]) {
                nodes_[i] = std::make_unique<varkel::NodeData>();
                nodes_[i]->slot = static_cast<std::int64_t>(i);
                slots_[i] = nodes_[i].get();
                ++data_.num_nodes;
            }
        }
        // Tails of each node's lists, so that appending keeps the order.
        std::vector<varkel::EdgeData *> out_tail(n, nullptr);
        std::vector<varkel::EdgeData *> in_tail(n, nullptr);
        for (const ShapeEdge &es : shape.edges) {
            varkel::NodeData *src = live_node(es.src);
            varkel::NodeData *dst = live_node(es.dst);
            edges_.push_back(std::make_unique<varkel::EdgeData>());
            varkel::EdgeData *e = edges_.back().get();
            e->src = es.src;
            e->dst = es.dst;
            e->weight = es.weight;
            auto s = static_cast<std::size_t>(es.src);
            auto d = static_cast<std::size_t>(es.dst);
            (out_tail[s] ? out_tail[s]->next_out : src->out_edges) = e;
            out_tail[s] = e;
            ++src->out_degree;
            (in_tail[d] ? in_tail[d]->next_in : dst->in_edges) = e;
            in_tail[d] = e;
            ++dst->in_degree;
            ++data_.num_edges;
        }
        for (const auto &[slot, degree] : shape.in_degree_override) {
            live_node(slot)->in_degree = degree;
        }
        vector_.begin = slots_.data();
        vector_.end = slots_.data() + n;
        vector_.capacity = vector_.end;
        data_.nodes = &vector_;
    }

    TestGraph(const TestGraph &) = delete;
    TestGraph &operator=(const TestGraph &) = delete;

    const varkel::GraphData *
    data() const
    {
        return &data_;
    }

    varkel::GraphData *
    data()
    {
        return &data_;
    }

    std::size_t
    slot_count() const
    {
        return slots_.size();
    }

    // Changes the element count the records report, as if the vector had
    // shrunk (or grown back, up to the original count) under a call.
    void
    set_element_count(std::size_t count)
    {
        vector_.end = vector_.begin + count;
    }

private:
    varkel::NodeData *
    live_node(std::int64_t slot)
    {
        const auto s = static_cast<std::size_t>(slot);
        if (slot < 0 || s >= nodes_.size() || !nodes_[s]) {
            throw std::invalid_argument("edge or override names a slot that is not live");
        }
        return nodes_[s].get();
    }

    varkel::GraphData data_{};
    varkel::NodeVector vector_{};
    std::vector<varkel::NodeData *> slots_;
    std::vector<std::unique_ptr<varkel::NodeData>> nodes_;
    std::vector<std::unique_ptr<varkel::EdgeData>> edges_;
};

// A kernel result, released with free as the caller of the kernel must.
struct FreeDeleter {
    void
    operator()(double *p) const
    {
        std::free(p);
    }
};
using KernelResult = std::unique_ptr<double[], FreeDeleter>;

struct AllocRequest {
    std::size_t count;
    std::size_t size;
    bool
    operator==(const AllocRequest &o) const
    {
        return count == o.count && size == o.size;
    }
};

// Installs itself as the kernel's allocator for its lifetime.  Calls are
// numbered from 1.
class AllocProbe {
public:
    AllocProbe()
    {
        current_ = this;
        varkel::kernel_calloc_hook = &AllocProbe::hook;
    }
    ~AllocProbe()
    {
        varkel::kernel_calloc_hook = nullptr;
        current_ = nullptr;
    }
    AllocProbe(const AllocProbe &) = delete;
    AllocProbe &operator=(const AllocProbe &) = delete;

    // Call number k returns null (0: none does).
    void
    fail_at(int k)
    {
        fail_at_ = k;
    }

    // Every call returns null.
    void
    fail_all()
    {
        fail_all_ = true;
    }

    // `action` runs at the start of call number k.
    void
    on_call(int k, std::function<void()> action)
    {
        action_at_ = k;
        action_ = std::move(action);
    }

    int
    calls() const
    {
        return static_cast<int>(requests_.size());
    }

    const std::vector<AllocRequest> &
    requests() const
    {
        return requests_;
    }

private:
    static void *
    hook(std::size_t count, std::size_t size)
    {
        AllocProbe &p = *current_;
        p.requests_.push_back({count, size});
        const int k = p.calls();
        if (k == p.action_at_ && p.action_) {
            p.action_();
        }
        if (p.fail_all_ || k == p.fail_at_) {
            return nullptr;
        }
        return std::calloc(count, size);
    }

    static inline AllocProbe *current_ = nullptr;
    std::vector<AllocRequest> requests_;
    int fail_at_ = 0;
    bool fail_all_ = false;
    int action_at_ = 0;
    std::function<void()> action_;
};

}  // namespace varkel_test

#endif  // VARKEL_TESTS_KERNEL_GRAPH_FIXTURE_H
