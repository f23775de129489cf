#pragma once
// Memory for frame buffers. A 4K frame is tens of megabytes; mapped in small
// pages, a fresh one takes thousands of page faults before the first row is
// written, which on a virtual machine costs as much as decoding the frame.
// Large buffers are therefore aligned to, and marked for, large pages.
#include <cstddef>
#include <new>
#include <vector>

namespace qvhost {

void* allocateFrameBytes(std::size_t bytes);
void freeFrameBytes(void* p, std::size_t bytes) noexcept;

template <typename T>
struct FrameAllocator {
    using value_type = T;
    FrameAllocator() = default;
    template <typename U>
    FrameAllocator(const FrameAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocateFrameBytes(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { freeFrameBytes(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const FrameAllocator<U>&) const noexcept { return true; }
};

using FrameBytes = std::vector<unsigned char, FrameAllocator<unsigned char>>;

}  // namespace qvhost
