#pragma once
// A temporary root with its own HOME, and small LUT files for the gallery tests.
#include <filesystem>
#include <string>

#include "scoped_env.h"
#include "temp_root.h"
#include "test_files.h"

namespace qv::test {

class TempHome {
public:
    TempHome() : home_(root_.path() / "home"), env_("HOME", home_.c_str()) {}
    const std::filesystem::path& home() const { return home_; }

private:
    TempRoot root_;
    std::filesystem::path home_;
    ScopedEnv env_;
};

// While one exists, the password database gives the user home as home
// folder (password_home.cpp stands in for the lookup).
class PasswordHome {
public:
    explicit PasswordHome(std::string home);
    ~PasswordHome();
    PasswordHome(const PasswordHome&) = delete;
    PasswordHome& operator=(const PasswordHome&) = delete;

private:
    std::string home_;
};

// Writes the file, making its folders first.
inline void writeText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    writeFile(p, text);
}

// A 2-point ".cube" whose last entry is (v, v, v).
inline std::string cubeText(float v) {
    return "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n" + std::to_string(v) + " " +
           std::to_string(v) + " " + std::to_string(v) + "\n";
}

// A 6-point ".3dl" whose entries are all (v, v, v) out of 1023.
inline std::string hvtText(int v) {
    std::string s = "0 204 409 613 818 1023\n";
    for (int i = 0; i < 216; ++i) s += std::to_string(v) + " " + std::to_string(v) + " " + std::to_string(v) + "\n";
    return s;
}

}  // namespace qv::test
