/*
 * Makes a unique folder under the system temporary directory with tmp and home inside it, then
 * points both the path redirection and QV_TEST_ROOT at it. The destructor restores the earlier
 * redirection and the environment, and only then deletes the folder.
 */
#include "temp_root.h"

#include <paths.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qv::test {

TempRoot::TempRoot() : previousRoot_(qv::paths::testRoot()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::create_directories(root_ / "tmp");
    std::filesystem::create_directories(root_ / "home");
    qv::paths::setTestRoot(root_);
    env_.emplace("QV_TEST_ROOT", root_.c_str());
}

TempRoot::~TempRoot() {
    qv::paths::setTestRoot(previousRoot_);
    env_.reset();
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
}

}  // namespace qv::test
