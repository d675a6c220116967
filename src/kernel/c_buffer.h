// An owning pointer to a block from calloc: the one place the block is
// freed, on every path out of the scope that holds it, a throw included.
//
// Plain C++: the block comes from whatever allocator the owner was given
// (the kernel's kernel_calloc), and goes back with std::free.
#ifndef VARKEL_KERNEL_C_BUFFER_H
#define VARKEL_KERNEL_C_BUFFER_H

#include <cstddef>
#include <cstdlib>

namespace varkel {

template <typename T>
class CBuffer {
public:
    CBuffer() noexcept = default;

    // Takes over `block` (from calloc, or null).
    explicit CBuffer(T *block) noexcept : block_(block) {}

    CBuffer(const CBuffer &) = delete;
    CBuffer &operator=(const CBuffer &) = delete;

    CBuffer(CBuffer &&other) noexcept : block_(other.release()) {}

    // The block held so far is freed once the other one is taken over.
    CBuffer &
    operator=(CBuffer &&other) noexcept
    {
        reset(other.release());
        return *this;
    }

    ~CBuffer() { std::free(block_); }

    T *
    get() const noexcept
    {
        return block_;
    }

    T &
    operator[](std::size_t i) const noexcept
    {
        return block_[i];
    }

    // Hands the block to the caller, who frees it.
    [[nodiscard]] T *
    release() noexcept
    {
        T *block = block_;
        block_ = nullptr;
        return block;
    }

    void
    reset(T *block = nullptr) noexcept
    {
        T *old = block_;
        block_ = block;
        std::free(old);
    }

private:
    T *block_ = nullptr;
};

}  // namespace varkel

#endif  // VARKEL_KERNEL_C_BUFFER_H
