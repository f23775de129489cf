#pragma once
// Stand-in for the system log (NSLog): one timestamped line on standard error.
#include <string>

namespace qv {

void systemLog(const std::string& message);

}  // namespace qv
