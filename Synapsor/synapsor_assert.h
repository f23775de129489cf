#pragma once
// Assertions of the image utilities. They stay active in every build and
// report the utility's own file and line, so that a report from the field
// names the same place whatever file the code was inlined into.
#include <cstdio>
#include <cstdlib>

namespace synapsor_detail {

[[noreturn]] inline void assertFailed(const char* condition, const char* file, int line, const char* function) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace synapsor_detail

#define SYNAPSOR_ASSERT(condition, file, line, function) \
    ((condition) ? static_cast<void>(0) : ::synapsor_detail::assertFailed(#condition, file, line, function))
