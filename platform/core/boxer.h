#pragma once
// Stand-in for the message-box kit: the message is echoed to standard output
// (flushed) and the box is shown as a console block on standard output. It
// never waits for an answer; the single button counts as pressed.
#include <string>
#include <vector>

namespace qv::boxer {

enum class Style { Info, Warning, Error, Question };
enum class Buttons { OK, OKCancel, YesNo, Quit };
enum class Selection { OK, Cancel, Yes, No, Quit, None, Error };

Selection show(const std::string& message, const std::string& title, Style style = Style::Info,
               Buttons buttons = Buttons::OK);

// Every box shown so far in this process, oldest first, so that tests and
// the host stand-in can see what the user would have seen.
struct ShownBox {
    std::string message;
    std::string title;
    Style style;
    Buttons buttons;
};
std::vector<ShownBox> shownBoxes();
void clearShownBoxes();

}  // namespace qv::boxer
