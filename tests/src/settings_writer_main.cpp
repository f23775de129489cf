// Writes settings from a separate process, for the cross-process tests:
//   qv_settings_writer set PREFIX COUNT   -> setToReg("Writer", PREFIX<i>, "v<i>")
//   qv_settings_writer get PREFIX COUNT   -> getFromReg("Writer", PREFIX<i>, "d<i>")
// The settings location comes from QV_TEST_ROOT. Exit status 0 when every
// write reported success.
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils_registry_mac.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const bool set = std::strcmp(argv[1], "set") == 0;
    const std::string prefix = argv[2];
    const int count = std::atoi(argv[3]);
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        if (set) {
            if (!setToReg("Writer", prefix + n, "v" + n)) ++failures;
        } else if (getFromReg("Writer", prefix + n, "d" + n, true, false) != "d" + n) {
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
