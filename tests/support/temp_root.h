#pragma once
// A fresh temporary folder that every fixed system path is redirected under
// for the lifetime of the object; removed again afterwards, and the previous
// redirection (if any) is back in force.
#include <filesystem>
#include <optional>

#include "scoped_env.h"

namespace qv::test {

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
    // What was in force before, restored afterwards: a scratch root the test
    // run itself set, so that nothing after this object (a detached thread, a
    // later test) falls through to the machine's own paths.
    std::filesystem::path previousRoot_;
    std::optional<ScopedEnv> env_;  // QV_TEST_ROOT, so child processes start under the root too
};

}  // namespace qv::test
