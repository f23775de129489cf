#pragma once
// Standard output of a block, as one string; for code under test that
// reports on stdout.
#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace qv::test {

template <typename F>
std::string captureStdout(F&& f) {
    testing::internal::CaptureStdout();
    std::forward<F>(f)();
    return testing::internal::GetCapturedStdout();
}

}  // namespace qv::test
