#pragma once
// Starting a program of this build from a test. In a cross build the tests
// run under an emulator, and so must the programs they start: the build
// passes the emulator's command words (empty in a native build).
#include <sstream>
#include <string>
#include <vector>

#ifndef QV_TEST_TARGET_LAUNCHER
#define QV_TEST_TARGET_LAUNCHER ""
#endif

namespace qv::test {

// The words that start program: the emulator's first, split at spaces.
inline std::vector<std::string> targetProgramCommand(const std::string& program) {
    std::vector<std::string> words;
    std::istringstream launcher(QV_TEST_TARGET_LAUNCHER);
    for (std::string word; launcher >> word;) words.push_back(word);
    words.push_back(program);
    return words;
}

// The same words for a shell, each in single quotes (they hold none).
inline std::string targetProgramShellCommand(const std::string& program) {
    std::string line;
    for (const auto& word : targetProgramCommand(program)) line += (line.empty() ? "'" : " '") + word + "'";
    return line;
}

}  // namespace qv::test
