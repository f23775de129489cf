// The message box (posted to the main queue, shown there one at a time) and
// the UTF-8 to UTF-16 conversion.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "boxer.h"
#include "mac_utils.h"
#include "main_queue.h"

namespace {

// Each test starts with no pending blocks and no recorded boxes.
class MessageBox : public ::testing::Test {
protected:
    void SetUp() override {
        qv::mainqueue::drain();
        qv::boxer::clearShownBoxes();
    }
};

TEST_F(MessageBox, IsPostedAndShownWhenTheMainThreadServesItsQueue) {
    // The call only posts. The box joins the header and the text with a colon and a newline, and
    // it uses the Info style even though its title is "Error".
    showBoxerMessage("Quorvane Velmora Premiere", "Not enough RAM to process the image!", "Error");
    // Nothing is shown until the main queue is served.
    EXPECT_TRUE(qv::boxer::shownBoxes().empty());
    EXPECT_EQ(qv::mainqueue::pending(), 1u);

    testing::internal::CaptureStdout();
    // drain returns the number of blocks it ran. The box is shown inside drain, so the capture has
    // to wrap this call.
    EXPECT_EQ(qv::mainqueue::drain(), 1u);
    const std::string out = testing::internal::GetCapturedStdout();

    const auto boxes = qv::boxer::shownBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_EQ(boxes[0].message, "Quorvane Velmora Premiere:\nNot enough RAM to process the image!");
    EXPECT_EQ(boxes[0].style, qv::boxer::Style::Info);
    EXPECT_EQ(boxes[0].buttons, qv::boxer::Buttons::OK);
    // The message comes first on standard output, as two lines, then the box.
    EXPECT_EQ(out.rfind("Quorvane Velmora Premiere:\nNot enough RAM to process the image!\n", 0), 0u) << out;
    EXPECT_NE(out.find("Error"), std::string::npos);
    EXPECT_NE(out.find("[ OK ]"), std::string::npos);
}

// Forty posts come from four threads. How the threads interleave varies from run to run, so only
// the order within each thread is checked.
TEST_F(MessageBox, BoxesFromManyThreadsShowOneAtATimeInRequestOrder) {
    constexpr int kThreads = 4;
    constexpr int kBoxes = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kBoxes; ++i) showBoxerMessage("H", std::to_string(t) + ":" + std::to_string(i), "T");
        });
    }
    for (auto& th : threads) th.join();
    testing::internal::CaptureStdout();
    EXPECT_EQ(qv::mainqueue::drain(), static_cast<std::size_t>(kThreads * kBoxes));
    // The captured output is thrown away just to keep the test log quiet.
    testing::internal::GetCapturedStdout();
    const auto boxes = qv::boxer::shownBoxes();
    ASSERT_EQ(boxes.size(), static_cast<std::size_t>(kThreads * kBoxes));
    // Each thread's boxes keep their order.
    std::vector<int> next(kThreads, 0);
    for (const auto& box : boxes) {
        // The body after the header line is "thread:index", and next[t] expects 0, 1, 2 and so on
        // for each thread.
        const std::string body = box.message.substr(box.message.find('\n') + 1);
        const int t = std::stoi(body.substr(0, body.find(':')));
        EXPECT_EQ(std::stoi(body.substr(body.find(':') + 1)), next[t]++);
    }
}

struct Utf16Case {
    const char* what;
    std::string source;
    unsigned capacity;
    bool ok;
    std::vector<std::uint16_t> units;  // expected units before the terminator
};

// Capacity counts units including the terminator. "abc" at 4 takes 3 units plus the terminator and
// fits, while "abcd" would need 5. The supplementary character takes two units, so 'a' plus a pair
// plus the terminator is exactly 4.
TEST(TextConversion, Utf8ToUtf16) {
    const Utf16Case cases[] = {
        {"three characters fit in four", "abc", 4, true, {'a', 'b', 'c'}},
        {"four characters do not fit in four", "abcd", 4, false, {}},
        {"a character beyond the basic plane takes two units", "a\xF0\x9F\x98\x80", 4, true, {'a', 0xD83D, 0xDE00}},
        {"and may not fit", "ab\xF0\x9F\x98\x80", 4, false, {}},
        {"two- and three-byte forms", "\xC3\xA9\xE2\x82\xAC", 3, true, {0x00E9, 0x20AC}},
        {"empty text", "", 1, true, {}},
        {"no room even for the terminator", "", 0, false, {}},
        {"invalid byte", "ab\xFF", 16, false, {}},
        {"truncated sequence", "ab\xE2\x82", 16, false, {}},
        {"overlong form", "\xC0\xAF", 16, false, {}},
        {"encoded surrogate", "\xED\xA0\x80", 16, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The sentinel shows any write past the terminator, or any write at all on failure.
        std::vector<std::uint16_t> dest(8, 0xBEEF);
        EXPECT_EQ(UTF8toUTF16(c.source.c_str(), dest.data(), c.capacity), c.ok);
        if (c.ok) {
            for (std::size_t i = 0; i < c.units.size(); ++i) EXPECT_EQ(dest[i], c.units[i]) << i;
            EXPECT_EQ(dest[c.units.size()], 0);
            EXPECT_EQ(dest[c.units.size() + 1], 0xBEEF);  // nothing written past the terminator
        } else {
            EXPECT_EQ(dest, std::vector<std::uint16_t>(8, 0xBEEF));  // destination untouched
        }
    }
}

// A capacity of 255 takes 254 characters plus the terminator; 255 characters would need 256.
TEST(TextConversion, FullHostBufferTakes254Units) {
    std::vector<std::uint16_t> dest(256, 0xBEEF);
    EXPECT_TRUE(UTF8toUTF16(std::string(254, 'x').c_str(), dest.data(), 255));
    EXPECT_EQ(dest[254], 0);
    EXPECT_EQ(dest[255], 0xBEEF);
    EXPECT_FALSE(UTF8toUTF16(std::string(255, 'x').c_str(), dest.data(), 255));
}

}  // namespace
