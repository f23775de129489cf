/*
 * Shows a message box as text on stdout and records it. show prints the raw message, then a framed
 * box with the title, style name, each message line and the button row, and returns the button
 * set's default choice without waiting for input. Every shown box is appended to a process-wide
 * history that shownBoxes copies and clearShownBoxes empties. One mutex guards both the printing
 * and the history, so boxes from several threads do not interleave.
 */
#include "boxer.h"

#include <cstdio>
#include <mutex>
#include <sstream>

namespace qv::boxer {
namespace {

// Function-local statics are initialised on first use, thread-safely, so the mutex and history
// exist before any caller needs them.
std::mutex& historyMutex() {
    static std::mutex m;
    return m;
}

std::vector<ShownBox>& history() {
    static std::vector<ShownBox> boxes;
    return boxes;
}

const char* styleName(Style style) {
    switch (style) {
        case Style::Info: return "Information";
        case Style::Warning: return "Warning";
        case Style::Error: return "Error";
        case Style::Question: return "Question";
    }
    return "";
}

const char* buttonRow(Buttons buttons) {
    switch (buttons) {
        case Buttons::OK: return "[ OK ]";
        case Buttons::OKCancel: return "[ OK ] [ Cancel ]";
        case Buttons::YesNo: return "[ Yes ] [ No ]";
        case Buttons::Quit: return "[ Quit ]";
    }
    return "";
}

// OKCancel and YesNo default to their affirmative button. None is returned only for a value
// outside the enum.
Selection defaultSelection(Buttons buttons) {
    switch (buttons) {
        case Buttons::OK:
        case Buttons::OKCancel: return Selection::OK;
        case Buttons::YesNo: return Selection::Yes;
        case Buttons::Quit: return Selection::Quit;
    }
    return Selection::None;
}

}  // namespace

Selection show(const std::string& message, const std::string& title, Style style, Buttons buttons) {
    std::ostringstream box;
    box << "+-- " << title << " (" << styleName(style) << ")\n";
    std::istringstream lines(message);
    std::string line;
    while (std::getline(lines, line)) box << "| " << line << "\n";
    box << "| " << buttonRow(buttons) << "\n+--\n";
    {
        std::lock_guard<std::mutex> lock(historyMutex());
        std::fputs(message.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fputs(box.str().c_str(), stdout);
        std::fflush(stdout);
        history().push_back({message, title, style, buttons});
    }
    return defaultSelection(buttons);
}

std::vector<ShownBox> shownBoxes() {
    std::lock_guard<std::mutex> lock(historyMutex());
    return history();
}

void clearShownBoxes() {
    std::lock_guard<std::mutex> lock(historyMutex());
    history().clear();
}

}  // namespace qv::boxer
