// Names as the host shows them on the terminal: nothing in a name can move
// the cursor, recolour or split a line, and every name stays readable.
#include <gtest/gtest.h>

#include <string>

#include "shown_name.h"

namespace {

TEST(ShownName, EscapesControlsAndWhatIsNoUtf8) {
    struct Case {
        const char* what;
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "frame 001.png", "frame 001.png"},
        {"UTF-8 letters", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xac.png", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xac.png"},
        {"escape sequence", "\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
        {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"a backslash stays unambiguous", "a\\x1b", "a\\\\x1b"},
        {"DEL and NUL", std::string("a\x7f" "b\0c", 5), "a\\x7fb\\x00c"},
        {"C1 control (CSI)", "\xc2\x9b" "31m", "\\xc2\\x9b31m"},
        {"lone continuation byte", "a\x80z", "a\\x80z"},
        {"cut sequence at the end", "a\xe6\x97", "a\\xe6\\x97"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(qvhost::shownName(c.name), c.shown) << c.what;
}

}  // namespace
