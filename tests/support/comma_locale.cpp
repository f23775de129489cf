#include "comma_locale.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <clocale>
#include <vector>

extern char** environ;

namespace qv::test {
namespace {

// Whether the locale loads and writes a comma decimal; the process's
// locale is put back.
bool usesCommaDecimal(const char* name) {
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    const bool comma = std::setlocale(LC_ALL, name) != nullptr && std::string(std::localeconv()->decimal_point) == ",";
    std::setlocale(LC_ALL, saved.c_str());
    return comma;
}

// Runs a program found on PATH with its output dropped; its exit status, or
// -1 when it could not be started.
int runQuietly(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

std::string commaDecimalLocale(const std::filesystem::path& folder, std::optional<ScopedEnv>& locpath,
                               std::string& why) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
        if (usesCommaDecimal(name)) return name;
    std::filesystem::create_directories(folder);
    const std::string name = "de_DE.UTF-8";
    // localedef reports warnings with status 1 and still writes the locale.
    const int status = runQuietly({"localedef", "-i", "de_DE", "-f", "UTF-8", (folder / name).string()});
    if (status < 0 || status > 1) {
        why = "localedef (package locales) could not build de_DE.UTF-8, status " + std::to_string(status);
        return "";
    }
    locpath.emplace("LOCPATH", folder.c_str());
    if (usesCommaDecimal(name.c_str())) return name;
    why = "the locale built by localedef does not load";
    locpath.reset();
    return "";
}

}  // namespace qv::test
