/*
 * Prints each box from qv::boxer::shownBoxes that no earlier call printed, framed under its title,
 * then flushes the terminal.
 */
#include "box_display.h"

#include <sstream>
#include <string>

#include "boxer.h"

namespace qvhost {

void BoxDisplay::showNew() {
    const std::vector<qv::boxer::ShownBox> boxes = qv::boxer::shownBoxes();
    // shown_ carries over between calls, so only boxes past those already printed are written.
    for (; shown_ < boxes.size(); ++shown_) {
        const qv::boxer::ShownBox& box = boxes[shown_];
        std::string text = "+-- " + box.title + "\n";
        std::istringstream lines(box.message);
        for (std::string line; std::getline(lines, line);) text += "| " + line + "\n";
        text += "+--\n";
        std::fputs(text.c_str(), terminal_);
    }
    std::fflush(terminal_);
}

}  // namespace qvhost
