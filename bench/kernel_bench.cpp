// Microbenchmark of compute_pagerank alone, without the interpreter.
//
// Builds the native records of a synthetic power-law digraph in memory
// (the same graph for every run with the same seed) and reports
//   - build_ms: the matrix build, a compute_pagerank call with max_iter 0
//     (median of the repetitions; build_lo_ms and build_hi_ms the fastest
//     and the slowest);
//   - iter_ms: the median time of one iteration (iter_lo_ms and iter_hi_ms
//     the 10th and 90th percentiles of all the iterations timed).  The kernel is compiled
//     with its allocation hook, and the hook stamps the time of every
//     score-vector allocation: each iteration allocates exactly one
//     new_score, so the stamps split the call into iterations and the
//     build's noise stays out of the figure;
//   - faults_per_iter: the median of the minor page faults per iteration;
//   - hash: FNV-1a of the result's bits, so that two builds of the kernel
//     can be checked for bit-identical output on the same graph.
//
//   kernel_bench [--edges M] [--degree D] [--iters K] [--reps R] [--seed S]
//                [--order sorted|shuffled]
//
// The edges are linked in draw order (--order shuffled), or grouped by
// source as an edge list sorted by source would add them (the default).
//
// Output: one line of key=value pairs (easy to parse from the driver).
// The kernel source must be compiled with -DVARKEL_KERNEL_ALLOC_HOOK.

#include "graph_records.h"
#include "pagerank_kernel.h"
#include "seeded_random.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

namespace {

using varkel::EdgeData;
using varkel::GraphData;
using varkel::NodeData;
using varkel::NodeVector;
using Rng = varkel_test::SeededRandom;

// Draws slots with probability proportional to (rank + 1)^-exponent, the
// ranks scattered over the slots by a fixed permutation.
struct PowerLaw {
    std::vector<double> cumulative;
    std::vector<std::int64_t> slot_of_rank;

    PowerLaw(std::int64_t n, double exponent, Rng &rng)
        : cumulative(static_cast<std::size_t>(n)), slot_of_rank(static_cast<std::size_t>(n))
    {
        double total = 0.0;
        for (std::int64_t r = 0; r < n; ++r) {
            total += std::pow(static_cast<double>(r + 1), -exponent);
            cumulative[static_cast<std::size_t>(r)] = total;
        }
        for (double &c : cumulative) {
            c /= total;
        }
        std::iota(slot_of_rank.begin(), slot_of_rank.end(), std::int64_t{0});
        for (std::size_t i = slot_of_rank.size(); i > 1; --i) {
            std::swap(slot_of_rank[i - 1], slot_of_rank[rng.next() % i]);
        }
    }

    std::int64_t
    draw(Rng &rng) const
    {
        auto it = std::lower_bound(cumulative.begin(), cumulative.end(), rng.uniform());
        auto r = std::min<std::size_t>(static_cast<std::size_t>(it - cumulative.begin()),
                                       cumulative.size() - 1);
        return slot_of_rank[r];
    }
};

struct Graph {
    std::vector<NodeData> node_records;
    std::vector<NodeData *> node_pointers;
    std::vector<EdgeData> edge_records;
    NodeVector nodes{};
    GraphData core{};
};

// Pushes each edge at the head of its source's out list and its target's
// in list, as varkel.di_graph does, in record order.
void
build_graph(Graph &g, std::int64_t n, std::int64_t m, std::uint64_t seed, bool sorted)
{
    Rng rng(seed);
    PowerLaw out_law(n, 0.6, rng);
    PowerLaw in_law(n, 0.9, rng);
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs(static_cast<std::size_t>(m));
    for (auto &p : pairs) {
        p.first = out_law.draw(rng);
        p.second = in_law.draw(rng);
    }
    if (sorted) {
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
    }

    g.node_records.assign(static_cast<std::size_t>(n), NodeData{});
    g.edge_records.assign(static_cast<std::size_t>(m), EdgeData{});
    for (std::int64_t i = 0; i < n; ++i) {
        g.node_records[static_cast<std::size_t>(i)].slot = i;
    }
    for (std::int64_t k = 0; k < m; ++k) {
        const std::int64_t s = pairs[static_cast<std::size_t>(k)].first;
        const std::int64_t t = pairs[static_cast<std::size_t>(k)].second;
        EdgeData &e = g.edge_records[static_cast<std::size_t>(k)];
        NodeData &sn = g.node_records[static_cast<std::size_t>(s)];
        NodeData &tn = g.node_records[static_cast<std::size_t>(t)];
        e.src = s;
        e.dst = t;
        e.weight = 0.5 + rng.uniform();
        e.next_out = sn.out_edges;
        sn.out_edges = &e;
        sn.out_degree += 1;
        e.next_in = tn.in_edges;
        tn.in_edges = &e;
        tn.in_degree += 1;
    }
    g.node_pointers.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        g.node_pointers[static_cast<std::size_t>(i)] = &g.node_records[static_cast<std::size_t>(i)];
    }
    g.nodes.begin = g.node_pointers.data();
    g.nodes.end = g.node_pointers.data() + n;
    g.nodes.capacity = g.nodes.end;
    g.core.nodes = &g.nodes;
    g.core.num_edges = m;
    g.core.num_nodes = n;
}

double
now_seconds()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

long
minor_faults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

std::uint64_t
fnv1a(const double *v, std::size_t n)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &v[i], sizeof bits);
        for (int b = 0; b < 8; ++b) {
            h ^= (bits >> (8 * b)) & 0xff;
            h *= 0x100000001b3ULL;
        }
    }
    return h;
}

// Stamps of the score-vector allocations of the running call.
struct Stamp {
    double seconds;
    long faults;
};
std::size_t stamped_count = 0;
std::vector<Stamp> stamps;

void *
stamping_calloc(std::size_t count, std::size_t size)
{
    if (size == sizeof(double) && count == stamped_count) {
        stamps.push_back({now_seconds(), minor_faults()});
    }
    return std::calloc(count, size);
}

struct Timing {
    double seconds;
    std::vector<double> iter_seconds;
    std::vector<double> iter_faults;
    std::uint64_t hash;
};

Timing
run_once(const Graph &g, const std::vector<double> &uniform, int iters)
{
    stamps.clear();
    stamps.reserve(static_cast<std::size_t>(iters) + 4);
    stamped_count = uniform.size();
    varkel::kernel_calloc_hook = stamping_calloc;
    double start = now_seconds();
    double *result = varkel::compute_pagerank(&g.core, uniform.data(), uniform.data(),
                                              uniform.data(), 0.85, iters, 0.0);
    double elapsed = now_seconds() - start;
    varkel::kernel_calloc_hook = nullptr;
    Timing t{elapsed, {}, {}, fnv1a(result, uniform.size())};
    std::free(result);
    // stamps: out_weight_sum, score, then one new_score per iteration.
    for (std::size_t k = 3; k < stamps.size(); ++k) {
        t.iter_seconds.push_back(stamps[k].seconds - stamps[k - 1].seconds);
        t.iter_faults.push_back(static_cast<double>(stamps[k].faults - stamps[k - 1].faults));
    }
    return t;
}

double
median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// The element below which a share q of the sorted values lie (nearest rank).
double
quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[k];
}

}  // namespace

int
main(int argc, char **argv)
{
    std::int64_t m = 1000000;
    double degree = 8.0;
    int iters = 20;
    int reps = 5;
    std::uint64_t seed = 1;
    bool sorted = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        const char *value = argv[i + 1];
        if (key == "--edges") {
            m = static_cast<std::int64_t>(std::atof(value));
        }
        else if (key == "--degree") {
            degree = std::atof(value);
        }
        else if (key == "--iters") {
            iters = std::atoi(value);
        }
        else if (key == "--reps") {
            reps = std::atoi(value);
        }
        else if (key == "--seed") {
            seed = std::strtoull(value, nullptr, 10);
        }
        else if (key == "--order") {
            sorted = std::string(value) != "shuffled";
        }
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (m < 1 || degree <= 0.0 || iters < 2 || reps < 1) {
        std::fprintf(stderr, "need --edges >= 1, --degree > 0, --iters >= 2, --reps >= 1\n");
        return 2;
    }
    auto n = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(m) / degree));

    Graph g;
    build_graph(g, n, m, seed, sorted);
    std::vector<double> uniform(static_cast<std::size_t>(n), 1.0 / static_cast<double>(n));

    run_once(g, uniform, 1);  // warm the allocator and the caches
    std::vector<double> build_times, iter_times, iter_faults;
    std::uint64_t hash = 0;
    for (int r = 0; r < reps; ++r) {
        build_times.push_back(run_once(g, uniform, 0).seconds);
        Timing tk = run_once(g, uniform, iters);
        iter_times.insert(iter_times.end(), tk.iter_seconds.begin(), tk.iter_seconds.end());
        iter_faults.insert(iter_faults.end(), tk.iter_faults.begin(), tk.iter_faults.end());
        hash = tk.hash;
    }
    double build = median(build_times);
    double per_iter = median(iter_times);
    double faults = median(iter_faults);
    std::printf(
        "order=%s nodes=%lld edges=%lld iters=%d reps=%d build_ms=%.3f "
        "build_lo_ms=%.3f build_hi_ms=%.3f iter_ms=%.3f iter_lo_ms=%.3f "
        "iter_hi_ms=%.3f faults_per_iter=%.1f hash=%016llx\n",
        sorted ? "sorted" : "shuffled", static_cast<long long>(n), static_cast<long long>(m), iters,
        reps, 1e3 * build, 1e3 * quantile(build_times, 0.0), 1e3 * quantile(build_times, 1.0),
        1e3 * per_iter, 1e3 * quantile(iter_times, 0.1), 1e3 * quantile(iter_times, 0.9), faults,
        static_cast<unsigned long long>(hash));
    return 0;
}
