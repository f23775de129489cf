#pragma once
// The one image value of the system: a size header followed by a pointer to
// interleaved pixel data, rows top to bottom. Element (x, y, c) lies at
// (y * width + x) * numChannels + c.
//
// Two pointer kinds:
//  - raw (P = T*): copies are shallow and destruction frees nothing; the
//    buffer from allocate/realloc/CopyFrom is freed only by dispose (or when
//    allocate replaces it). A view over memory the image did not allocate must
//    never be passed to allocate, realloc, CopyFrom or dispose.
//  - shared (P = std::shared_ptr<T[]>): copies share the buffer by reference
//    count; the last holder frees it.
//
// A buffer made by allocate holds one spare pixel beyond the image; byteSize
// and CopyFrom do not count it. Nothing here throws: a request that cannot be
// met returns false and leaves the image empty.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

struct image_sizes {
    int width = 0;
    int height = 0;
    int numChannels = 0;

    image_sizes() = default;
    image_sizes(int width_, int height_, int numChannels_)
        : width(width_), height(height_), numChannels(numChannels_) {}
};

namespace image_detail {

template <typename P>
struct pointer_kind;

template <typename T>
struct pointer_kind<T*> {
    static constexpr bool shared = false;
    static T* get(T* p) { return p; }
};

template <typename T>
struct pointer_kind<std::shared_ptr<T[]>> {
    static constexpr bool shared = true;
    static T* get(const std::shared_ptr<T[]>& p) { return p.get(); }
};

// Elements for w x h x c plus the spare pixel, or -1 when the count is
// negative or its byte size does not fit in 64 bits.
template <typename T>
inline std::int64_t allocationCount(int w, int h, int c) {
    std::int64_t wh = 0, whc = 0, n = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(w), static_cast<std::int64_t>(h), &wh) ||
        __builtin_mul_overflow(wh, static_cast<std::int64_t>(c), &whc) ||
        __builtin_add_overflow(whc, static_cast<std::int64_t>(c), &n) || n < 0)
        return -1;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(n), sizeof(T), &bytes)) return -1;
    return n;
}

}  // namespace image_detail

template <typename T, typename P = T*>
struct image_template : public image_sizes {
    P data{};

    using element_type = T;
    using pointer_type = P;
    static constexpr bool is_shared = image_detail::pointer_kind<P>::shared;

    image_template() = default;

    // View over memory owned elsewhere: copies nothing, takes no ownership.
    template <typename Q = P, typename = std::enable_if_t<std::is_pointer_v<Q>>>
    image_template(T* data_, int width_, int height_, int numChannels_)
        : image_sizes(width_, height_, numChannels_), data(data_) {}

    image_template(const image_template&) = default;
    image_template& operator=(const image_template&) = default;
    ~image_template() = default;

    // The element pointer whatever the pointer kind.
    T* ptr() const { return image_detail::pointer_kind<P>::get(data); }

    bool allocate(int w, int h, int c) {
        if (width == w && height == h && numChannels == c && ptr() != nullptr) return true;
        dispose();
        const std::int64_t n = image_detail::allocationCount<T>(w, h, c);
        if (n < 0) return false;
        if (static_cast<std::uint64_t>(n) > std::numeric_limits<std::size_t>::max() / sizeof(T))
            return false;
        T* buffer = new (std::nothrow) T[static_cast<std::size_t>(n)];
        if (buffer == nullptr) return false;
        if constexpr (is_shared)
            data = P(buffer);
        else
            data = buffer;
        width = w;
        height = h;
        numChannels = c;
        return true;
    }

    bool realloc(int w, int h, int c) {
        if (width == w && height == h && numChannels == c && ptr() != nullptr) return true;
        return allocate(w, h, c);
    }

    void dispose() {
        if constexpr (is_shared) {
            data.reset();
        } else {
            delete[] data;
            data = nullptr;
        }
        width = 0;
        height = 0;
        numChannels = 0;
    }

    bool exists() const { return ptr() != nullptr && width > 0 && height > 0 && numChannels > 0; }

    std::int64_t byteSize() const {
        return static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height) *
               static_cast<std::int64_t>(numChannels) * static_cast<std::int64_t>(sizeof(T));
    }

    // Deep copy into this image's own buffer.
    template <typename Source>
    bool CopyFrom(const Source& source) {
        static_assert(std::is_same_v<typename Source::element_type, T>,
                      "CopyFrom needs the same element type");
        if (source.ptr() == ptr()) return true;
        if (!allocate(source.width, source.height, source.numChannels)) return false;
        const std::int64_t bytes = byteSize();
        if (bytes > 0) std::memcpy(ptr(), source.ptr(), static_cast<std::size_t>(bytes));
        return true;
    }
};

using image_float = image_template<float>;
using image_uchar = image_template<unsigned char>;
using image_uint = image_template<unsigned int>;
using image_float_shared = image_template<float, std::shared_ptr<float[]>>;

namespace Image {

// A raw view of a shared image's buffer. It adds no reference: it is valid
// only while the shared image (or another holder) keeps the buffer alive.
inline image_template<float> ConvertSharedToUnshared(const image_template<float, std::shared_ptr<float[]>>& image) {
    return image_template<float>(image.data.get(), image.width, image.height, image.numChannels);
}

}  // namespace Image
