// A seeded stream of pseudo-random numbers (splitmix64): small, fast, and
// the same stream for the same seed on every platform, so that a test or a
// benchmark that draws its graph from it sees the same graph everywhere.
//
// Shared by the kernel tests and bench/kernel_bench.cpp.
#ifndef VARKEL_TESTS_KERNEL_SEEDED_RANDOM_H
#define VARKEL_TESTS_KERNEL_SEEDED_RANDOM_H

#include <cstddef>
#include <cstdint>

namespace varkel_test {

class SeededRandom {
public:
    explicit SeededRandom(std::uint64_t seed) noexcept : state_(seed) {}

    // The next 64 bits of the stream.
    std::uint64_t
    next() noexcept
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // A double in [0, 1) from the top 53 bits of the next value.
    double
    uniform() noexcept
    {
        return static_cast<double>(next() >> 11) * 0x1.0p-53;
    }

    // The next value modulo n (n > 0).
    std::size_t
    below(std::size_t n) noexcept
    {
        return static_cast<std::size_t>(next() % n);
    }

private:
    std::uint64_t state_;
};

}  // namespace varkel_test

#endif  // VARKEL_TESTS_KERNEL_SEEDED_RANDOM_H
