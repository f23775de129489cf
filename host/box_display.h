#pragma once
// The effect's message boxes as a host's user sees them: each box once, in
// the order the effect showed it, on the terminal.
#include <cstddef>
#include <cstdio>

namespace qvhost {

class BoxDisplay {
public:
    explicit BoxDisplay(std::FILE* terminal) : terminal_(terminal) {}
    // Shows the boxes the process has shown since the last call.
    void showNew();

private:
    std::FILE* terminal_;
    std::size_t shown_ = 0;
};

}  // namespace qvhost
