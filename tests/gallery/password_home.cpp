// The test program's own password-database lookup by user id: while a
// PasswordHome exists it answers with an entry whose home folder the test
// chose, so that no test depends on (or reaches) the machine's own home.
// Every other lookup goes on to the C library's.
#include <dlfcn.h>
#include <pwd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "gallery_test_support.h"

namespace {

std::atomic<const std::string*> chosenHome{nullptr};

// Copies text into the caller's buffer at used; nullptr when it does not fit.
char* place(const std::string& text, char* buffer, std::size_t size, std::size_t& used) {
    if (size - used < text.size() + 1) return nullptr;
    char* at = buffer + used;
    std::memcpy(at, text.c_str(), text.size() + 1);
    used += text.size() + 1;
    return at;
}

}  // namespace

extern "C" int getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size, struct passwd** result) {
    using Lookup = int (*)(uid_t, struct passwd*, char*, size_t, struct passwd**);
    static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getpwuid_r"));
    const std::string* home = chosenHome.load();
    if (!home) return next ? next(uid, entry, buffer, size, result) : ENOSYS;
    *result = nullptr;
    std::size_t used = 0;
    char* name = place("tester", buffer, size, used);
    char* dir = name ? place(*home, buffer, size, used) : nullptr;
    char* shell = dir ? place("/bin/sh", buffer, size, used) : nullptr;
    if (!shell) return ERANGE;
    *entry = passwd{};
    entry->pw_name = name;
    entry->pw_passwd = shell + std::strlen(shell);  // an empty text
    entry->pw_uid = uid;
    entry->pw_gid = 0;
    entry->pw_gecos = entry->pw_passwd;
    entry->pw_dir = dir;
    entry->pw_shell = shell;
    *result = entry;
    return 0;
}

namespace qv::test {

PasswordHome::PasswordHome(std::string home) : home_(std::move(home)) { chosenHome.store(&home_); }
PasswordHome::~PasswordHome() { chosenHome.store(nullptr); }

}  // namespace qv::test
