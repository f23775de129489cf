#pragma once
// A run that was killed outright (SIGKILL, a power cut) leaves its staged
// frames behind: hidden files named after the frames they were to replace.
// The next run into that folder removes them.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <vector>

namespace qvhost {

// Removes, beside the given outputs, the current user's regular files that
// carry a staged name of one of them (".NAME.XXXXXXXXXX", as StagedFile names
// them) and were last changed at least minAge ago: old enough that no
// running write still owns them. Returns how many went.
std::size_t removeStaleStagedFiles(const std::vector<std::filesystem::path>& outputs,
                                   std::chrono::seconds minAge = std::chrono::minutes(1));

}  // namespace qvhost
