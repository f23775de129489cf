#pragma once
// A copy of some text whose last byte lies just before a page that cannot be
// read, so a reader that runs on past the end faults at once, even inside
// the C library where AddressSanitizer does not look.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qv::fuzz {

class GuardedText {
public:
    explicit GuardedText(std::string_view text) : size_(text.size()) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t readable = (size_ + page - 1) / page * page;
        mapped_ = readable + page;
        void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        base_ = static_cast<char*>(p);
        if (::mprotect(base_ + readable, page, PROT_NONE) != 0) std::abort();
        data_ = base_ + readable - size_;
        if (size_) std::memcpy(data_, text.data(), size_);
    }
    ~GuardedText() { ::munmap(base_, mapped_); }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::size_t mapped_ = 0;
    char* base_ = nullptr;
    char* data_ = nullptr;
};

}  // namespace qv::fuzz
