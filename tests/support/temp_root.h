#pragma once
// A fresh temporary folder that every fixed system path is redirected under
// for the lifetime of the object; removed again afterwards.
#include <filesystem>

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
};

}  // namespace qv::test
