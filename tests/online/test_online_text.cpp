// The client's small text services: the textual JSON lookup, the endpoint
// cache scrambler, request signatures and the observable login flag.
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "online_config.h"
#include "online_test_service.h"
#include "quorvane_online_api.h"
#include "temp_root.h"
#include "utils_registry_mac.h"

namespace {

using qv::test::opensslSignature;

// One lookup case: name becomes the test's suffix through the naming lambda at instantiation, and
// expected is compared against the lookup run with "DEF" as its default.
struct LookupCase {
    const char* name;
    std::string json;
    std::string key;
    std::string expected;
};

class JsonLookup : public testing::TestWithParam<LookupCase> {};

// "DEF" comes back whenever the key is absent, is followed by a space before the colon, or opens a
// quote that never closes.
TEST_P(JsonLookup, FindsTheFirstMemberTextually) {
    const LookupCase& c = GetParam();
    EXPECT_EQ(getStringJsonValueByKey(c.json, c.key, "DEF"), c.expected);
}

// The cases pin down textual rules. Only one space after the colon is skipped, so with two the
// unquoted value is " \"v\"". An unquoted value runs to the first comma, else to a closing brace,
// else to the end, which is why the nested case yields "5}". The key must be matched with its
// quotes, so "luticons" never answers for "luticon".
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonLookup,
    testing::Values(
        LookupCase{"quoted", R"({"luticon":"a.example/x.php"})", "luticon", "a.example/x.php"},
        LookupCase{"escapedSlashes", R"({"u":"https:\/\/h\/p.php"})", "u", "https://h/p.php"},
        LookupCase{"oneSpaceSkipped", R"({"u": "v"})", "u", "v"},
        LookupCase{"twoSpacesNotSkipped", R"({"u":  "v"})", "u", R"( "v")"},
        LookupCase{"spaceBeforeColonNoMatch", R"({"u" :"v"})", "u", "DEF"},
        LookupCase{"missing", R"({"a":"b"})", "u", "DEF"},
        LookupCase{"unterminatedQuote", R"({"u":"abc)", "u", "DEF"},
        LookupCase{"number", R"({"status":401,"x":1})", "status", "401"},
        LookupCase{"numberEndsAtBrace", R"({"status":401})", "status", "401"},
        LookupCase{"numberToEnd", R"({"status":401)", "status", "401"},
        LookupCase{"spaceBeforeCommaKept", R"({"status":401 ,"x":1})", "status", "401 "},
        LookupCase{"firstCommaWinsOverBrace", R"({"a":{"status":5},"b":1})", "status", "5}"},
        LookupCase{"nestedFirstOccurrence", R"({"o":{"k":"inner"},"k":"outer"})", "k", "inner"},
        LookupCase{"longerNameDoesNotMatch", R"({"luticons":"x","luticon":"y"})", "luticon", "y"},
        LookupCase{"escapedQuoteEndsEarly", R"({"u":"a\"b"})", "u", "a\\"},
        LookupCase{"emptyQuoted", R"({"u":""})", "u", ""},
        LookupCase{"escapedBackslashBeforeSlash", R"({"u":"a\\/b"})", "u", R"(a\/b)"},
        LookupCase{"slashesBackToBack", R"({"u":"\/\/\/"})", "u", "///"},
        LookupCase{"backslashAtTheEnd", R"({"u":"a\/\"})", "u", R"(a/\)"},
        LookupCase{"loneBackslashKept", R"({"u":"a\b\/"})", "u", R"(a\b/)"}),
    [](const testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

// An answer full of escaped slashes costs about what a plain one of the same
// size does: the unescaping is one pass, not a search-and-replace per slash.
TEST(JsonLookupCost, EscapedSlashesCostAboutWhatPlainTextDoes) {
    // There are 128 Ki pairs of two bytes each. The escaped value unescapes to one slash per pair
    // (pairs bytes), while the plain value keeps both letters (2 * pairs bytes).
    const std::size_t pairs = 128 * 1024;  // 256 KB of escaped slashes
    std::string escaped = R"({"luticon":")";
    std::string plain = escaped;
    for (std::size_t i = 0; i < pairs; ++i) {
        escaped += "\\/";
        plain += "ab";
    }
    escaped += "\"}";
    plain += "\"}";
    // Equal lengths mean any gap in time comes from the unescaping, not from the size of the
    // input.
    ASSERT_EQ(escaped.size(), plain.size());

    // std::clock measures processor time, so waiting on other processes does not count. Each call
    // also checks the value's length, so a lookup that fails fast cannot pass for a fast one.
    auto cpuSeconds = [](const std::string& json, std::size_t expectedSize) {
        const std::clock_t start = std::clock();
        const std::string value = getStringJsonValueByKey(json, "luticon", "");
        const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        EXPECT_EQ(value.size(), expectedSize);
        return seconds;
    };
    // Alternately, keeping the fastest of each (others share the machine).
    double escapedBest = 1e9, plainBest = 1e9;
    // The bound allows twenty times the plain time plus 2 ms of slack, so clock granularity on
    // very short runs cannot fail the test.
    for (int round = 0; round < 5; ++round) {
        escapedBest = std::min(escapedBest, cpuSeconds(escaped, pairs));
        plainBest = std::min(plainBest, cpuSeconds(plain, 2 * pairs));
    }
    // A per-slash replace is thousands of times slower at this size.
    EXPECT_LT(escapedBest, 20 * plainBest + 0.002) << "escaped " << escapedBest << " s, plain " << plainBest << " s";
}

TEST(EndpointScrambler, XorsWithKeyAndIndexAndRestores) {
    // With 24 key bytes, position 256 uses key[256 % 24] = key[16] and position 25 uses key[1].
    // The index term is XORed in too, and at 256 it contributes 0, so it wraps at 256.
    const std::string key = "ABCDEFGHIJKLMNOPQRSTUVWX";  // 24 characters
    std::string text(300, '\0');
    // Each byte is i * 7 + 3 truncated to a char, so neighbouring bytes always differ.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + 3);

    const std::string scrambled = XorEncryptDecrypt(text, key);
    ASSERT_EQ(scrambled.size(), text.size());
    // Byte 0: key byte 0 only; byte 256: key byte 16 and index term 0.
    EXPECT_EQ(static_cast<unsigned char>(scrambled[0]), static_cast<unsigned char>(text[0] ^ key[0]));
    EXPECT_EQ(static_cast<unsigned char>(scrambled[256]), static_cast<unsigned char>(text[256] ^ key[16]));
    // Position 25: key[25 % 24] = key[1], XORed with the index 25 itself.
    EXPECT_EQ(static_cast<unsigned char>(scrambled[25]),
              static_cast<unsigned char>(text[25] ^ key[1] ^ 25));
    // Applying the same key again cancels both the key byte and the index term, restoring the
    // text.
    EXPECT_EQ(XorEncryptDecrypt(scrambled, key), text);
    EXPECT_EQ(XorEncryptDecrypt("", key), "");
}

// The second test expects no signing-key entry, which the first test writes, so each test relies
// on the fresh root this member gives it.
class Signature : public testing::Test {
protected:
    qv::test::TempRoot root;
};

TEST_F(Signature, IsUpperHexHmacSha512UnderTheConfiguredKey) {
    // The string built with an explicit length of 3 carries an embedded NUL, so the whole byte
    // length must be signed, not just a C string.
    for (const std::string& text : std::vector<std::string>{"", "session5", "secret folder/with spaces", std::string("a\0b", 3)}) {
        const std::string s = sign(text);
        // HMAC-SHA-512 gives 64 bytes, which is 128 hex digits, and they must be uppercase.
        EXPECT_EQ(s.size(), 128u);
        EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_EQ(s, opensslSignature(qv::online::kDefaultSigningKey, text)) << text;
    }
    // The key is a setting whose default is the built-in key.
    ASSERT_TRUE(setToReg(qv::online::kCommonSection, qv::online::kSigningKeySetting, "other-key"));
    EXPECT_EQ(sign("x"), opensslSignature("other-key", "x"));
}

TEST_F(Signature, BuiltInKeysAreNeverWrittenToTheSettingsFile) {
    // Both calls use the built-in keys; afterwards neither key's entry may appear in the plist.
    sign("x");
    qv::online::endpointCacheKey();
    std::string value;
    // A plist entry name is the section and the setting joined by an underscore.
    EXPECT_FALSE(getFromPlist(std::string(qv::online::kCommonSection) + "_" + qv::online::kSigningKeySetting, value));
    EXPECT_FALSE(
        getFromPlist(std::string(qv::online::kCommonSection) + "_" + qv::online::kEndpointCacheKeySetting, value));
}

// ---- ObservableBool --------------------------------------------------------

// libcurl's C frames must never see an exception: a chunk the answer cannot
// take ends the transfer instead.
TEST(EndpointWriteCallback, AppendsAndNeverThrows) {
    std::string answer;
    char data[] = "abc";
    // The taken count is size times nmemb, here 1 × 3.
    EXPECT_EQ(WriteCallback(data, 1, 3, &answer), 3u);
    EXPECT_EQ(answer, "abc");
    std::size_t taken = 1;
    // A count of max_size bytes cannot fit after "abc". The callback returns 0, which makes
    // libcurl end the transfer, and the answer stays unchanged.
    EXPECT_NO_THROW(taken = WriteCallback(data, 1, answer.max_size(), &answer));
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(answer, "abc");
}

TEST(Observable, SameValueNotifiesNobody) {
    ObservableBool flag;
    int calls = 0;
    flag.RegisterCallback([&] { ++calls; });
    ObserverBool observer([&] { ++calls; });
    flag.RegisterObserver(&observer);
    // A new flag is false, so assigning false changes nothing and calls no one.
    flag = false;
    EXPECT_EQ(calls, 0);
    flag = true;
    // The change reaches both the registered callback and the observer.
    EXPECT_EQ(calls, 2);
    flag = true;
    EXPECT_EQ(calls, 2);
}

// The log shows the order: observers run in registration order before callbacks. Each observer's
// own value is set only after its callback returns, while the source already holds the new value.
TEST(Observable, ObserversRunBeforeCallbacksAndSeeTheOldOwnValue) {
    ObservableBool flag;
    std::vector<std::string> log;
    ObserverBool first, second;
    first.callback = [&] {
        log.push_back("first source=" + std::to_string(flag.value) + " own=" + std::to_string(first.value));
    };
    second.callback = [&] {
        log.push_back("second own=" + std::to_string(second.value) + " first=" + std::to_string(first.value));
    };
    flag.RegisterCallback([&] { log.push_back("callback"); });
    flag.RegisterCallback({});  // empty entries are skipped
    flag.RegisterObserver(&first);
    // This pushes straight into the list to plant a null entry, which RegisterObserver is not
    // given.
    flag.observers.push_back(nullptr);  // null entries are skipped
    flag.RegisterObserver(&second);

    flag = true;
    EXPECT_EQ(log, (std::vector<std::string>{"first source=1 own=0", "second own=0 first=1", "callback"}));
    EXPECT_TRUE(first.value);
    EXPECT_TRUE(second.value);
}

TEST(Observable, UnregisterUnlinksAndIgnoresStrangers) {
    ObservableBool flag, other;
    ObserverBool a, b, stranger;
    flag.RegisterObserver(&a);
    flag.RegisterObserver(&b);
    other.RegisterObserver(&stranger);

    flag.UnregisterObserver(&stranger);  // not in this list: nothing changes
    EXPECT_EQ(flag.observers.size(), 2u);
    // Unregistering an observer that belongs to another flag leaves that observer's source link
    // intact.
    EXPECT_EQ(stranger.source, &other);

    flag.UnregisterObserver(&a);
    EXPECT_EQ(flag.observers, std::vector<ObserverBool*>{&b});
    // Unregistering removes the observer from the list and clears its source.
    EXPECT_EQ(a.source, nullptr);
    flag.UnregisterObserver(nullptr);
    EXPECT_EQ(flag.observers.size(), 1u);
}

// Destroying the flag clears the source of every observer it still holds, and destroying an
// observer removes it from its flag's list.
TEST(Observable, EitherSideMayGoFirst) {
    ObserverBool outlives;
    {
        ObservableBool flag;
        flag.RegisterObserver(&outlives);
        EXPECT_EQ(outlives.source, &flag);
    }
    EXPECT_EQ(outlives.source, nullptr);

    ObservableBool flag;
    int calls = 0;
    flag.RegisterCallback([&] { ++calls; });
    {
        ObserverBool shortLived([&] { ++calls; });
        flag.RegisterObserver(&shortLived);
    }
    EXPECT_TRUE(flag.observers.empty());
    flag = true;  // must not reach the destroyed observer
    // Only the callback counts, because the destroyed observer had already removed itself from the
    // list.
    EXPECT_EQ(calls, 1);
}

}  // namespace
