#pragma once
// A locale whose decimal point is a comma, for tests that check numbers read
// the same in every locale.
#include <filesystem>
#include <optional>
#include <string>

#include "scoped_env.h"

namespace qv::test {

// The name of a locale with a comma decimal that this process can switch to:
// the machine's own when it has one, else one compiled from the locale
// sources into folder and found through LOCPATH (set in locpath). Empty, with
// the reason in why, when there is none. The process's locale is left as it
// was.
std::string commaDecimalLocale(const std::filesystem::path& folder, std::optional<ScopedEnv>& locpath,
                               std::string& why);

}  // namespace qv::test
