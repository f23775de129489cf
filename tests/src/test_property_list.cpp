// The property-list value tree, its two readers and its XML writer, on bytes
// made in the test.
#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "bounded_child.h"
#include "heap_peak.h"
#include "plist_base64.h"
#include "plist_date.h"
#include "plist_fixtures.h"
#include "plist_numbers.h"
#include "plist_readers.h"
#include "plist_round_trip.h"
#include "plist_value.h"
#include "plist_xml_layout.h"
#include "plist_xml_writer.h"
#include "temp_root.h"
#include "test_files.h"

namespace {

using qv::plist::Integer;
using qv::plist::kMaxDepth;
using qv::plist::ReadOutcome;
using qv::plist::Value;
using Kind = ReadOutcome::Kind;
using Entries = std::vector<std::pair<std::size_t, std::size_t>>;

// The default read and write cap, 16 << 20 = 16777216 bytes; the binary reader takes it as a limit
// on the size of the XML form, and the XML writer as a limit on the bytes it may write.
constexpr std::size_t kCap = std::size_t(16) << 20;

// Picks the reader by the file's own signature, so a test can pass either form; only the binary
// reader is given the cap, the XML reader takes none.
ReadOutcome readAny(const std::string& bytes, std::uint64_t cap = kCap) {
    return qv::plist::isBinary(bytes) ? qv::plist::readBinary(bytes, cap) : qv::plist::readXml(bytes);
}

// A failed write marks the test failed but still returns whatever out holds, so a caller comparing
// the result sees the mismatch together with the writer's error.
std::string xmlOf(const Value& value, std::size_t cap = kCap) {
    std::string out, error;
    EXPECT_TRUE(qv::plist::writeXml(value, cap, out, error)) << error;
    return out;
}

// A key that is absent, or a root that is no dictionary, yields one shared string value, so an
// assertion fails on a visible value instead of at() throwing.
const Value& entry(const Value& root, const std::string& key) {
    static const Value missing = Value::string("(missing)");
    const auto* dict = root.asDictionary();
    if (!dict || !dict->count(key)) return missing;
    return dict->at(key);
}

std::string xmlDocument(const std::string& body) { return std::string(plistfixture::kXmlHead) + body; }

// Reads bytes in a child process under the time and memory guard, so that a
// read growing out of bounds fails its case instead of exhausting the
// machine; the child's log carries the outcome back.
void expectReadInChild(const std::string& bytes, Kind expected, std::uint64_t cap = kCap) {
    // Each call gets its own temporary root, so the log file of one case never carries over into
    // the next.
    const qv::test::TempRoot root;
    const std::filesystem::path log = root.path() / "read.log";
    const qv::test::Bounded run = qv::test::runBounded(
        [&] {
            // Runs inside the child: a read that grows without bound is stopped by the guard, and
            // only the parent's checks decide the outcome.
            const ReadOutcome read = readAny(bytes, cap);
            // The child reports the kind as a number, then a space, then the reason, for example
            // "2 nested deeper"; the parent reads this back from the log.
            std::fprintf(stderr, "%d %s", static_cast<int>(read.kind), read.reason.c_str());
            return true;
        },
        log);
    // A child killed by the time or memory limit counts as a failure of its case, whatever the
    // expected kind.
    ASSERT_EQ(run.outcome, qv::test::Bounded::Exited) << run.describe();
    const std::string said = qv::test::readFile(log);
    ASSERT_FALSE(said.empty());
    // Only the first character is read as the kind, which holds while every Kind value is a single
    // digit: "2 ..." gives 2.
    EXPECT_EQ(said[0] - '0', static_cast<int>(expected)) << said;
    // The digit and the space take two characters, so anything longer means a non-empty reason was
    // given.
    EXPECT_GT(said.size(), 2u) << "no reason given";
}

// Sixteen big-endian bytes, high word first, as a 128-bit two's-complement integer: hexBytes(1, 5)
// is 2^64 + 5 = 18446744073709551621, and hexBytes(~0ull, 0) is -2^64.
std::string hexBytes(std::uint64_t high, std::uint64_t low) {
    return plistfixture::BinaryList::be(high, 8) + plistfixture::BinaryList::be(low, 8);
}

// ---- numbers ---------------------------------------------------------------

TEST(PlistNumbers, IntegersReadAsPlistlibReadsThem) {
    using qv::plist::numbers::Parse;
    // Each case gives the text, the parse result expected and, for Ok, the decimal form the
    // Integer must carry.
    struct Case {
        const char* text;
        Parse parse;
        const char* decimal;
    };
    // Decimal has no size limit (the sixty-digit case), leading zeros do not make octal, and
    // underscores are accepted only between digits; hex takes no sign and no leading space, and is
    // refused as TooLarge past 128 bits while leading zeros do not count.
    const Case cases[] = {
        {"010", Parse::Ok, "10"},
        {"0099", Parse::Ok, "99"},
        {" \t-42\n", Parse::Ok, "-42"},
        {"+5", Parse::Ok, "5"},
        {"-0", Parse::Ok, "0"},
        {"000", Parse::Ok, "0"},
        {"1_000", Parse::Ok, "1000"},
        {"-18446744073709551616", Parse::Ok, "-18446744073709551616"},
        {"123456789012345678901234567890123456789012345678901234567890", Parse::Ok,
         "123456789012345678901234567890123456789012345678901234567890"},
        {"0x1F", Parse::Ok, "31"},
        {"0X_ff ", Parse::Ok, "255"},
        {"0x0000ffffffffffffffffffffffffffffffff", Parse::Ok, "340282366920938463463374607431768211455"},
        {"0x1ffffffffffffffffffffffffffffffff", Parse::TooLarge, ""},
        {"", Parse::Invalid, ""},
        {" ", Parse::Invalid, ""},
        {"1__0", Parse::Invalid, ""},
        {"_1", Parse::Invalid, ""},
        {"1_", Parse::Invalid, ""},
        {"-0x10", Parse::Invalid, ""},
        {" 0x10", Parse::Invalid, ""},
        {"0x", Parse::Invalid, ""},
        {"1.0", Parse::Invalid, ""},
        {"12abc", Parse::Invalid, ""},
        {"+-1", Parse::Invalid, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh Integer for each case, so a failed parse cannot leave a decimal from the case
        // before.
        Integer number;
        EXPECT_EQ(qv::plist::numbers::parseInteger(c.text, number), c.parse);
        if (c.parse == Parse::Ok) {
            EXPECT_EQ(number.decimal, c.decimal);
        }
    }
}

// integerFrom turns a 128-bit value into the decimal form, and toInt64 turns the decimal form back
// only when it fits in 64 bits.
TEST(PlistNumbers, IntegersFromBinaryAndBackTo64Bits) {
    using qv::plist::numbers::integerFrom;
    using qv::plist::numbers::toInt64;
    const __int128 twoTo64 = static_cast<__int128>(1) << 64;
    EXPECT_EQ(integerFrom(twoTo64 + 5).decimal, "18446744073709551621");
    EXPECT_EQ(integerFrom(-twoTo64).decimal, "-18446744073709551616");
    // -2^127 is made by shifting an unsigned 1 and casting, since shifting a signed 1 into the
    // sign bit is not defined; its decimal has no positive counterpart, so the conversion must
    // handle it separately from negation.
    const __int128 lowest = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
    EXPECT_EQ(integerFrom(lowest).decimal, "-170141183460469231731687303715884105728");
    EXPECT_EQ(integerFrom(0).decimal, "0");
    EXPECT_EQ(toInt64({"9223372036854775807"}), INT64_MAX);
    EXPECT_EQ(toInt64({"-9223372036854775808"}), INT64_MIN);
    // 2^63 is one past INT64_MAX, so it gives no value instead of wrapping around.
    EXPECT_EQ(toInt64({"9223372036854775808"}), std::nullopt);
    EXPECT_EQ(toInt64({"-18446744073709551616"}), std::nullopt);
}

TEST(PlistNumbers, RealsReadAsPlistlibReadsThem) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // Overflow becomes infinity (1e400), underflow keeps its sign (-1e-400 gives -0.0), subnormals
    // survive (4e-320), infinity is spelled in any case, and hex, commas, a trailing letter and an
    // underscore next to the point or exponent are refused.
    const Case cases[] = {
        {"1.5", true, 1.5},      {" -2.5e3 ", true, -2500},   {"1_0.5", true, 10.5},   {".5", true, 0.5},
        {"5.", true, 5},         {"+1E+2", true, 100},       {"-Infinity", true, -inf}, {"inF", true, inf},
        {"1e400", true, inf},    {"-1e-400", true, -0.0},    {"4e-320", true, 4e-320}, {"0.1", true, 0.1},
        {"1e", false, 0},        {"._5", false, 0},          {"1_e5", false, 0},       {"0x10", false, 0},
        {"1,5", false, 0},       {"", false, 0},             {"nan(1)", false, 0},     {"1.5x", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts away from every expected value, so a parse that reports success without storing
        // is caught.
        double value = 12345;
        ASSERT_EQ(qv::plist::numbers::parseReal(c.text, value), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(value, c.value);
        // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked on its own.
        EXPECT_EQ(std::signbit(value), std::signbit(c.value));
    }
    // NaN is checked apart from the table because NaN never compares equal to itself.
    double nan = 0;
    ASSERT_TRUE(qv::plist::numbers::parseReal(" NaN ", nan));
    EXPECT_TRUE(std::isnan(nan));
}

TEST(PlistNumbers, RealsAreWrittenShortestAndReadBackExactly) {
    using qv::plist::numbers::formatReal;
    // Shortest form: 0.1 is written as "0.1", not with the seventeen digits a fixed precision
    // would give.
    EXPECT_EQ(formatReal(1.5), "1.5");
    EXPECT_EQ(formatReal(0.1), "0.1");
    EXPECT_EQ(formatReal(std::nan("")), "nan");
    EXPECT_EQ(formatReal(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(formatReal(std::numeric_limits<double>::infinity()), "inf");
    // Covers negative zero, a subnormal, the largest double and values with no short decimal;
    // memcmp compares the bits, so the sign of zero must survive too.
    for (double v : {0.1, -0.0, 1e-310, std::numeric_limits<double>::max(), 1.0 / 3, 123456789.125, -7e22}) {
        double back = 0;
        ASSERT_TRUE(qv::plist::numbers::parseReal(formatReal(v), back)) << formatReal(v);
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << formatReal(v);
    }
}

// ---- dates and base64 -----------------------------------------------------

TEST(PlistDates, TextFormsAndTheirRange) {
    // Seconds are counted from 2001-01-01T00:00:00Z: 2020-02-29 lies 6998 days later, 6998 * 86400
    // = 604627200, and ten hours more give 604663200.
    struct Case {
        const char* text;
        bool ok;
        double seconds;
    };
    // Trailing text after Z is ignored, but the Z itself is required, as are a month and a day;
    // year zero, hour 24, month 13, a 29 February outside a leap year and leading space are all
    // refused.
    const Case cases[] = {
        {"2001-01-01T00:00:00Z", true, 0},
        {"2001-01-02T00:00:01Z", true, 86401},
        {"2000-12-31T23:59:59Z", true, -1},
        {"2020-02-29T10Z", true, 604663200},
        {"2020-02-29Z", true, 604627200},
        {"2001-01-01T00:00:00Zjunk", true, 0},
        {"2020Z", false, 0},
        {"2020-01Z", false, 0},
        {"2021-02-29Z", false, 0},
        {"0000-01-01Z", false, 0},
        {"2020-01-01T24Z", false, 0},
        {"2020-13-01Z", false, 0},
        {" 2020-01-01Z", false, 0},
        {"2020-01-01T00:00:00", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qv::plist::Date when;
        ASSERT_EQ(qv::plist::dates::parse(c.text, when), c.ok);
        if (c.ok) {
            EXPECT_EQ(when.seconds, c.seconds);
        }
    }
    // The other way: seconds to text, with the range the text form can carry.
    struct Written {
        double seconds;
        const char* text;  // nullptr: not carriable
    };
    // Fractions never reach the text: 0.5 gives the earlier second and -0.5 the one before the
    // epoch, while 0.9999999 already reaches the next; -63113904000 is the first second of year 1
    // and 252423993600 the first of year 10000, so one second outside either end, and NaN, cannot
    // be written.
    const Written written[] = {
        {0.5, "2001-01-01T00:00:00Z"},
        {-0.5, "2000-12-31T23:59:59Z"},
        {0.9999999, "2001-01-01T00:00:01Z"},
        {-63113904000, "0001-01-01T00:00:00Z"},
        {-63113904001, nullptr},
        {252423993599.5, "9999-12-31T23:59:59Z"},
        {252423993600, nullptr},
        {std::nan(""), nullptr},
    };
    for (const Written& w : written) {
        SCOPED_TRACE(w.seconds);
        std::string text;
        // format reports whether the date could be carried, and the expected text is compared only
        // when it could.
        ASSERT_EQ(qv::plist::dates::format({w.seconds}, text), w.text != nullptr);
        if (w.text) {
            EXPECT_EQ(text, w.text);
        }
    }
}

TEST(PlistBase64, DecodesAsPythonAndRoundTrips) {
    // Each case gives the base64 text, whether decoding succeeds and the bytes expected.
    struct Case {
        const char* text;
        bool ok;
        const char* bytes;
    };
    // What Python's binascii.a2b_base64 gives for each.
    const Case cases[] = {
        {"QUJD", true, "ABC"},    {"QUI=", true, "AB"},     {"Q U J D\n", true, "ABC"}, {"QQ==QUJD", true, "A"},
        {"Q=Q==", true, "A"},     {"=QUJD", true, "ABC"},   {"QUJD=", true, "ABC"},     {"QUI", false, ""},
        {"Q", false, ""},         {"QQ=", false, ""},       {"QQ=QUQQ=", false, ""},    {"", true, ""},
    };
    // Decoding is lenient the way the Python decoder is: spaces and newlines are skipped, a
    // leading or trailing '=' is passed over, and text after a completed padding is ignored; a
    // group left incomplete fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        ASSERT_EQ(qv::plist::base64::decode(c.text, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.bytes);
        }
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Lengths 0, 1, 2 and 3 cover every remainder modulo three, so each padding form is encoded
    // and decoded once; 256 covers every byte value.
    for (std::size_t n : {0u, 1u, 2u, 3u, 256u}) {
        std::string back;
        ASSERT_TRUE(qv::plist::base64::decode(qv::plist::base64::encode(all.substr(0, n)), back));
        EXPECT_EQ(back, all.substr(0, n));
    }
}

// ---- the XML reader ---------------------------------------------------------

TEST(PlistXmlReader, ReadsEveryKindOfValue) {
    // Character references become the bytes they name (&#13; a carriage return, &#x1F600; a
    // four-byte UTF-8 sequence), CDATA is kept as raw text, and "010" is decimal ten, not octal.
    const std::string xml = xmlDocument(
        "<plist version=\"1.0\"><dict>"
        "<key>s</key><string>a &amp; &lt;b&gt; &#13;&#x1F600; <![CDATA[<raw>]]></string>"
        "<key>i</key><integer>010</integer>"
        "<key>r</key><real> 1.5 </real>"
        "<key>t</key><true/><key>f</key><false/>"
        "<key>d</key><date>2001-01-02T00:00:01Z</date>"
        "<key>b</key><data>QUJD\n</data>"
        "<key>a</key><array><string>x</string><dict/></array>"
        "<key>twice</key><string>first</string><key>twice</key><string>last</string>"
        "</dict></plist>");
    const ReadOutcome read = qv::plist::readXml(xml);
    ASSERT_EQ(read.kind, Kind::Parsed) << read.reason;
    const Value& root = read.root;
    EXPECT_EQ(*entry(root, "s").asString(), "a & <b> \r\xF0\x9F\x98\x80 <raw>");
    EXPECT_EQ(entry(root, "i").asInteger()->decimal, "10");
    EXPECT_EQ(*entry(root, "r").asReal(), 1.5);
    EXPECT_EQ(*entry(root, "t").asBoolean(), true);
    EXPECT_EQ(*entry(root, "f").asBoolean(), false);
    EXPECT_EQ(entry(root, "d").asDate()->seconds, 86401);
    EXPECT_EQ(entry(root, "b").asData()->bytes, "ABC");
    ASSERT_TRUE(entry(root, "a").asArray());
    EXPECT_EQ(entry(root, "a").asArray()->size(), 2u);
    // A key given twice keeps the last value, so the dictionary holds nine entries, not ten: s, i,
    // r, t, f, d, b, a and twice.
    EXPECT_EQ(*entry(root, "twice").asString(), "last");
    EXPECT_EQ(root.asDictionary()->size(), 9u);
}

// Only what is not well-formed XML is no property list; well-formed XML
// holding what the reader does not take is refused (the file is kept). The
// whole file is checked before either: damage after the first refusal
// still makes it no property list.
TEST(PlistXmlReader, RefusesWhatIsNoPropertyListAndWhatItDoesNotTake) {
    struct Case {
        const char* what;
        std::string bytes;
        Kind kind;
    };
    // Wraps inner in depth arrays inside one plist element, so the containers counted are exactly
    // depth plus whatever inner adds.
    auto nested = [](std::size_t depth, const std::string& inner) {
        std::string out = "<plist>";
        for (std::size_t i = 0; i < depth; ++i) out += "<array>";
        out += inner;
        for (std::size_t i = 0; i < depth; ++i) out += "</array>";
        return out + "</plist>";
    };
    // Six hundred arrays left open, to check that damage found late is still found past many
    // unclosed levels.
    const std::string openArrays = [] {
        std::string out = "<plist>";
        for (int i = 0; i < 600; ++i) out += "<array>";
        return out;
    }();
    // Ten levels of entities, each naming the one below ten times.
    const std::string laughs = [] {
        // Level nine expands to 10^9 copies of "lol", three billion bytes, which the reader must
        // refuse without expanding; the child guard catches a read that does expand.
        std::string out = "<!DOCTYPE plist [<!ENTITY e0 \"lol\">";
        for (int i = 1; i < 10; ++i) {
            out += "<!ENTITY e" + std::to_string(i) + " \"";
            for (int j = 0; j < 10; ++j) out += "&e" + std::to_string(i - 1) + ";";
            out += "\">";
        }
        return out + "]>";
    }();
    // NotAPropertyList is for bytes that are not well-formed XML; Refused is for well-formed XML
    // the reader does not take, such as unknown elements, misplaced keys, bad numbers, declared
    // entities or nesting past kMaxDepth.
    const Case cases[] = {
        {"plain text", "not a property list", Kind::NotAPropertyList},
        {"nothing", "", Kind::NotAPropertyList},
        {"an empty plist", "<plist/>", Kind::NotAPropertyList},
        {"unbalanced tags", "<plist><dict></plist>", Kind::NotAPropertyList},
        {"bytes that are no UTF-8", "<plist><string>\xC3\x28</string></plist>", Kind::NotAPropertyList},
        {"a character reference to NUL", "<plist><string>&#0;</string></plist>", Kind::NotAPropertyList},
        {"an entity used without a DOCTYPE", "<plist><string>&undeclared;</string></plist>", Kind::NotAPropertyList},
        {"an unknown element", "<plist><dict><key>a</key><nope/></dict></plist>", Kind::Refused},
        {"a comment element", "<plist><dict><comment>x</comment><key>a</key><true/></dict></plist>", Kind::Refused},
        {"an element inside a string", "<plist><string>a<b/>c</string></plist>", Kind::Refused},
        {"a key in an array", "<plist><array><key>a</key></array></plist>", Kind::Refused},
        {"a value without a key", "<plist><dict><string>a</string></dict></plist>", Kind::Refused},
        {"a key without a value", "<plist><dict><key>a</key></dict></plist>", Kind::Refused},
        {"two keys in a row", "<plist><dict><key>a</key><key>b</key><true/></dict></plist>", Kind::Refused},
        {"two values at the top", "<plist><true/><false/></plist>", Kind::Refused},
        {"a plist inside a dict", "<plist><dict><key>a</key><plist/></dict></plist>", Kind::Refused},
        {"an integer that is no number", "<plist><integer>1.5</integer></plist>", Kind::Refused},
        {"an integer in Arabic-Indic digits", "<plist><integer>\xD9\xA1\xD9\xA2</integer></plist>", Kind::Refused},
        {"an integer after a no-break space", "<plist><integer>\xC2\xA0" "12</integer></plist>", Kind::Refused},
        {"a real with a comma", "<plist><real>1,5</real></plist>", Kind::Refused},
        {"a date without its day", "<plist><date>2020-01Z</date></plist>", Kind::Refused},
        {"data cut short", "<plist><data>QUI</data></plist>", Kind::Refused},
        {"a hexadecimal integer beyond 128 bits", "<plist><integer>0x1ffffffffffffffffffffffffffffffff</integer></plist>",
         Kind::Refused},
        {"a DOCTYPE with an internal subset",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [ <!ELEMENT plist ANY> ]><plist><dict/></plist>", Kind::Refused},
        {"an entity declaration",
         "<!DOCTYPE plist [<!ENTITY a \"aaaa\">]><plist><string>&a;&a;</string></plist>", Kind::Refused},
        {"an entity the file does not declare",
         xmlDocument("<plist><dict><key>a</key><string>&undeclared;</string></dict></plist>"), Kind::Refused},
        {"entities of entities in the text", laughs + "<plist><string>&e9;&e9;</string></plist>", Kind::Refused},
        {"entities of entities in an attribute", laughs + "<plist a='&e9;'><true/></plist>", Kind::Refused},
        {"nesting one level too deep", nested(kMaxDepth + 1, "<true/>"), Kind::Refused},
        {"an empty array one level too deep", nested(kMaxDepth, "<array/>"), Kind::Refused},
        {"nesting a million levels deep", nested(1000000, ""), Kind::Refused},
        {"600 arrays followed by junk", openArrays + "junk\x01", Kind::NotAPropertyList},
        {"600 arrays cut short", openArrays, Kind::NotAPropertyList},
        {"a DOCTYPE subset of control bytes", "<!DOCTYPE plist [\x01\x02\x03\x04", Kind::NotAPropertyList},
        {"an unknown element, then unbalanced tags", "<plist><dict><nope/></plist>", Kind::NotAPropertyList},
        {"a refused integer, then bytes that are no UTF-8",
         "<plist><array><integer>x</integer><string>\xC3\x28</string></array></plist>", Kind::NotAPropertyList},
        {"entities of entities in the text, then junk", laughs + "<plist><string>&e9;</string></plist><junk/>",
         Kind::NotAPropertyList},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs in a child so that the entity expansions and million-level nesting cannot
        // exhaust the machine running the tests.
        expectReadInChild(c.bytes, c.kind);
    }
    // The boundary: kMaxDepth arrays with a scalar inside are taken, while the case above with an
    // empty array as the innermost element is refused, so an empty container counts as a level and
    // a scalar does not.
    EXPECT_EQ(qv::plist::readXml(nested(kMaxDepth, "<true/>")).kind, Kind::Parsed);
    // Attributes and text between elements are layout.
    const ReadOutcome loose = qv::plist::readXml("<plist a='[array]'> stray <dict b=\"1\"> <key>k</key> x <true/></dict></plist>");
    ASSERT_EQ(loose.kind, Kind::Parsed) << loose.reason;
    EXPECT_TRUE(*entry(loose.root, "k").asBoolean());
}

// Declared encodings beyond expat's own: single-byte ones iconv knows and
// UTF-8 under its other spellings are read; any other is refused, and a
// byte the declared encoding does not define is damage.
TEST(PlistXmlReader, ReadsDeclaredEncodingsThroughIconv) {
    // Builds a document declaring the encoding, with the text placed in a string under key k.
    auto declared = [](const std::string& encoding, const std::string& text) {
        return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n<plist><dict><key>k</key><string>" + text +
               "</string></dict></plist>";
    };
    struct Case {
        const char* encoding;
        std::string text;  // in that encoding
        Kind kind;
        const char* utf8;  // the text read, when Parsed
    };
    // Single-byte encodings such as windows-1252, ISO-8859-15, latin1 and KOI8-R are converted to
    // UTF-8, and other spellings of UTF-8 are taken; a byte the declared encoding does not define,
    // like 0x81 in windows-1252, is damage, and multi-byte or unknown encodings are refused.
    const Case cases[] = {
        {"windows-1252", "\x80 caf\xE9 \x93q\x94", Kind::Parsed, "\xE2\x82\xAC caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D"},
        {"ISO-8859-15", "\xA4 \xBD", Kind::Parsed, "\xE2\x82\xAC \xC5\x93"},
        {"latin1", "caf\xE9", Kind::Parsed, "caf\xC3\xA9"},
        {"utf8", "caf\xC3\xA9 \xF0\x9F\x98\x80", Kind::Parsed, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"UTF_8", "\xE2\x82\xAC", Kind::Parsed, "\xE2\x82\xAC"},
        {"KOI8-R", "\xC1", Kind::Parsed, "\xD0\xB0"},
        {"utf8", "\xC3\x28", Kind::NotAPropertyList, nullptr},
        {"windows-1252", "\x81", Kind::NotAPropertyList, nullptr},
        {"Shift_JIS", "x", Kind::Refused, nullptr},
        {"IBM037", "x", Kind::Refused, nullptr},
        {"no-such-encoding", "x", Kind::Refused, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        const ReadOutcome read = qv::plist::readXml(declared(c.encoding, c.text));
        ASSERT_EQ(read.kind, c.kind) << read.reason;
        if (c.utf8) {
            EXPECT_EQ(*entry(read.root, "k").asString(), c.utf8);
        } else if (c.kind == Kind::Refused) {
            // A refusal must name the encoding it would not take, so the user can tell which
            // declaration stopped the read.
            EXPECT_NE(read.reason.find(c.encoding), std::string::npos) << read.reason;
        }
    }
}

TEST(PlistXmlReader, ReadsUtf16AndByteOrderMarks) {
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><dict><key>k</key>"
                             "<string>Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80</string></dict></plist>";
    // Both settings of the fixture's UTF-16 flag, plus UTF-8 behind a byte order mark with no
    // declaration; all three must give the same UTF-8 string.
    for (const std::string& bytes : {plistfixture::utf16(body, true), plistfixture::utf16(body, false),
                                     "\xEF\xBB\xBF" + std::string("<plist><dict><key>k</key><string>Gr\xC3\xBC\xC3\x9F"
                                                                  "e \xF0\x9F\x98\x80</string></dict></plist>")}) {
        const ReadOutcome read = qv::plist::readXml(bytes);
        ASSERT_EQ(read.kind, Kind::Parsed) << read.reason;
        EXPECT_EQ(*entry(read.root, "k").asString(), "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
    }
}

// ---- the binary reader ------------------------------------------------------

std::string be(std::uint64_t value, int width) { return plistfixture::BinaryList::be(value, width); }

TEST(PlistBinaryReader, ReadsEveryKindOfValue) {
    // Builds the binary form object by object; each call returns the new object's index, which the
    // containers use as references.
    plistfixture::BinaryList list;
    // Reserved before anything else, so root and shared get the first indices and can be filled
    // after the objects they refer to exist.
    const std::size_t root = list.reserve();
    const std::size_t shared = list.reserve();
    // Pairs of key index and value index for the root dictionary; the widths and signs of the
    // integers, both float widths, a date, data, strings in ASCII and UTF-16, a container used
    // twice and a key given twice are all here.
    Entries entries = {
        {list.string("u8"), list.raw("\x10\xFF")},
        {list.string("u16"), list.raw("\x11" + be(65535, 2))},
        {list.string("u32"), list.raw("\x12" + be(4294967295u, 4))},
        {list.string("i64"), list.raw("\x13" + be(static_cast<std::uint64_t>(-5), 8))},
        {list.string("i128"), list.raw("\x14" + hexBytes(1, 5))},
        {list.string("neg128"), list.raw("\x14" + hexBytes(~0ull, 0))},
        {list.string("f32"), list.raw("\x22" + be(0x3FC00000u, 4))},
        {list.string("f64"), list.raw("\x23" + be(0x3FB999999999999Aull, 8))},
        {list.string("date"), list.raw("\x33" + be(0x40F5180000000000ull, 8))},  // 86400
        {list.string("data"), list.raw("\x43" "ABC")},
        {list.string("fill"), list.raw("\x0F")},
        {list.string("yes"), list.raw("\x09")},
        {list.string("no"), list.raw("\x08")},
        {list.utf16(u"\u00fcber"), list.utf16(u"\u00e9\U0001F600")},
        {list.string("lone"), list.utf16(std::u16string(1, char16_t(0xD800)) + u"x")},
        {list.string("shared1"), shared},
        {list.string("shared2"), shared},
        {list.string("twice"), list.string("first")},
        {list.string("twice"), list.string("last")},
    };
    // Filled only now, after every key and value object has an index to refer to.
    list.setDict(root, entries);
    list.setArray(shared, {list.string("in"), list.raw("\x10\x07")});
    const ReadOutcome read = qv::plist::readBinary(list.bytes(root), kCap);
    ASSERT_EQ(read.kind, Kind::Parsed) << read.reason;
    const Value& r = read.root;
    EXPECT_EQ(entry(r, "u8").asInteger()->decimal, "255");
    EXPECT_EQ(entry(r, "u16").asInteger()->decimal, "65535");
    EXPECT_EQ(entry(r, "u32").asInteger()->decimal, "4294967295");
    EXPECT_EQ(entry(r, "i64").asInteger()->decimal, "-5");
    // The sixteen-byte integer from hexBytes(1, 5): 2^64 + 5, which no 64-bit type holds, is kept
    // exactly in decimal.
    EXPECT_EQ(entry(r, "i128").asInteger()->decimal, "18446744073709551621");
    EXPECT_EQ(entry(r, "neg128").asInteger()->decimal, "-18446744073709551616");
    EXPECT_EQ(*entry(r, "f32").asReal(), 1.5);
    EXPECT_EQ(*entry(r, "f64").asReal(), 0.1);
    EXPECT_EQ(entry(r, "date").asDate()->seconds, 86400);
    EXPECT_EQ(entry(r, "data").asData()->bytes, "ABC");
    EXPECT_EQ(entry(r, "fill").asData()->bytes, "");
    EXPECT_TRUE(*entry(r, "yes").asBoolean());
    EXPECT_FALSE(*entry(r, "no").asBoolean());
    EXPECT_EQ(*entry(r, "\xC3\xBC" "ber").asString(), "\xC3\xA9\xF0\x9F\x98\x80");
    // A lone surrogate keeps its place as bytes no UTF-8 reader takes.
    EXPECT_EQ(*entry(r, "lone").asString(), "\xED\xA0\x80x");
    // As in the XML reader, the later of two equal keys wins.
    EXPECT_EQ(*entry(r, "twice").asString(), "last");
    // The shared array is read for each place that refers to it, so both keys see its two items.
    for (const char* key : {"shared1", "shared2"}) {
        ASSERT_TRUE(entry(r, key).asArray()) << key;
        EXPECT_EQ(entry(r, key).asArray()->size(), 2u);
    }
}

// A binary list whose root dictionary holds key: the object build adds.
template <typename Build>
std::string binaryWith(Build build) {
    // Adds a second entry, keep, to the root, so every case has a dictionary with more than one
    // key.
    return plistfixture::binaryDictWith("k", build, {{"keep", "kept"}});
}

// The file with one more object, which the root never reaches: an offset
// past the objects' area, or an array referring past the objects.
enum class Stray { OffsetPastTheObjects, ReferencePastTheObjects };
std::string withAStrayObject(const std::string& file, Stray stray) {
    // The last 32 bytes are the trailer; this test reads the object count at offset 8 and the
    // table's offset at 24 within it, each eight bytes big-endian.
    const std::size_t trailer = file.size() - 32;
    auto field = [&](std::size_t at) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) value = value << 8 | static_cast<unsigned char>(file[trailer + at + i]);
        return value;
    };
    // The builder's four-byte table entries and references are assumed here, as the be(..., 4)
    // calls below write them.
    const std::uint64_t objects = field(8), table = field(24);
    const bool reference = stray == Stray::ReferencePastTheObjects;
    // The object goes just before the table, which moves up by its size.
    const std::string added = reference ? "\xA1" + be(objects + 1000, 4) : std::string(1, '\x09');
    // Inserting the object before the table moves the table up by the object's size, so the
    // trailer's table offset has to move with it.
    const std::uint64_t newTable = table + added.size();
    // Rebuilds the file: the old objects, the added object, the old table with one more entry,
    // then the trailer with the first eight bytes kept, the count raised by one, the root kept and
    // the new table offset; the new entry points at the added object, or for a stray offset 1000
    // bytes past the new table.
    return file.substr(0, table) + added + file.substr(table, trailer - table) +
           be(reference ? table : newTable + 1000, 4) + file.substr(trailer, 8) + be(objects + 1, 8) +
           file.substr(trailer + 16, 8) + be(newTable, 8);
}

TEST(PlistBinaryReader, RefusesDamagedFilesAndWhatXmlCannotCarry) {
    using plistfixture::BinaryList;
    // A file known to read, whose bytes the cases below patch in place.
    const std::string good = binaryWith([](BinaryList& l) { return l.string("v"); });
    ASSERT_EQ(qv::plist::readBinary(good, kCap).kind, Kind::Parsed);
    // Trailer fields patched below, as the case names show: byte 6 the offset width, byte 7 the
    // reference width, 8 the object count, 16 the root index and 24 the table's offset.
    const std::size_t trailer = good.size() - 32;
    // Overwrites bytes at a position without changing the length, so every other field stays where
    // it was.
    auto patched = [&](std::size_t at, const std::string& bytes) {
        std::string out = good;
        out.replace(at, bytes.size(), bytes);
        return out;
    };
    // A valid file whose value under k is the raw object given, for cases where only one object is
    // wrong.
    auto object = [](const std::string& raw) {
        return binaryWith([&](BinaryList& l) { return l.raw(raw); });
    };
    struct Case {
        const char* what;
        std::string bytes;
        Kind kind;
    };
    // The first group is damage: bad trailer fields, offsets or references out of range, lengths
    // running into the table, unknown markers and cycles; the later group is well-formed but
    // refused: null, UID, integers past 128 bits, a 16-byte real, a non-string key, dates outside
    // years 1 to 9999, nesting past kMaxDepth and a tree that would expand too far.
    const Case cases[] = {
        {"too short", "bplist00", Kind::NotAPropertyList},
        {"offset width 0", patched(trailer + 6, std::string(1, '\0')), Kind::NotAPropertyList},
        {"reference width 9", patched(trailer + 7, "\x09"), Kind::NotAPropertyList},
        {"more objects than the table holds", patched(trailer + 8, be(1000, 8)), Kind::NotAPropertyList},
        {"a root past the objects", patched(trailer + 16, be(99, 8)), Kind::NotAPropertyList},
        {"a table inside the header", patched(trailer + 24, be(3, 8)), Kind::NotAPropertyList},
        {"an offset into the table", patched(good.size() - 32 - 4 * 5, be(good.size() - 40, 4)), Kind::NotAPropertyList},
        {"a reference past the objects",
         binaryWith([](BinaryList& l) {
             const std::size_t a = l.reserve();
             // A reference to object 1000, which the file does not hold.
             l.setArray(a, {1000});
             return a;
         }),
         Kind::NotAPropertyList},
        {"a length past the area", object("\x4F\x13" + be(~0ull, 8)), Kind::NotAPropertyList},
        {"a string running into the table", object("\x5E" "abc"), Kind::NotAPropertyList},
        {"an unknown marker", object("\x70"), Kind::NotAPropertyList},
        {"a set", object("\xC0"), Kind::NotAPropertyList},
        {"an integer of 32 bytes running into the table", object("\x15" + std::string(31, '\1')),
         Kind::NotAPropertyList},
        {"an array that holds itself",
         binaryWith([](BinaryList& l) {
             // a and b refer to each other, so following references from the root would never end;
             // the reader must report damage, not loop.
             const std::size_t a = l.reserve();
             const std::size_t b = l.reserve();
             l.setArray(a, {b});
             l.setArray(b, {a});
             return a;
         }),
         Kind::NotAPropertyList},
        {"a null, then an offset past its objects",
         withAStrayObject(object(std::string(1, '\0')), Stray::OffsetPastTheObjects), Kind::NotAPropertyList},
        {"a UID, then a reference past its objects",
         withAStrayObject(object("\x80\x01"), Stray::ReferencePastTheObjects), Kind::NotAPropertyList},
        {"a chain too deep, then an offset past its objects",
         withAStrayObject(plistfixture::binaryChain("k", kMaxDepth + 1), Stray::OffsetPastTheObjects),
         Kind::NotAPropertyList},
        {"a chain too deep ending in a reference past its objects, after containers that overlap",
         [] {
             // A hundred offsets to one array: their references together are
             // more than the file holds, so not all are read in the first
             // pass.
             BinaryList l;
             // Damage at the end of a chain too deep must still be found, even though the depth
             // refusal comes first and the shared array's references are not all read in the first
             // pass.
             const std::size_t root = l.reserve();
             const std::size_t shared = l.reserve();
             std::vector<std::size_t> overlapping;
             for (int i = 0; i < 100; ++i) overlapping.push_back(l.string(""));
             std::vector<std::size_t> chain;
             for (int i = 0; i < 600; ++i) chain.push_back(l.reserve());
             for (int i = 0; i + 1 < 600; ++i) l.setArray(chain[i], {chain[i + 1]});
             l.setArray(chain.back(), {1000000});
             l.setArray(shared, std::vector<std::size_t>(200, overlapping.front()));
             l.setDict(root, {{l.string("k"), chain.front()}});
             std::string bytes = l.bytes(root);
             std::size_t table = 0;
             for (std::size_t i = bytes.size() - 8; i < bytes.size(); ++i)
                 table = table << 8 | static_cast<unsigned char>(bytes[i]);
             // The table is read from the last eight bytes, and each of the hundred string entries
             // is overwritten with the shared array's offset, so all of them point at its two
             // hundred references.
             for (std::size_t i : overlapping) bytes.replace(table + 4 * i, 4, bytes.substr(table + 4 * shared, 4));
             return bytes;
         }(),
         Kind::NotAPropertyList},
        {"a chain 600 deep that holds itself",
         binaryWith([](BinaryList& l) {
             std::vector<std::size_t> chain;
             for (int i = 0; i < 600; ++i) chain.push_back(l.reserve());
             // The last link points back at the first, a cycle 600 long instead of the two-long
             // one above.
             for (int i = 0; i < 600; ++i) l.setArray(chain[i], {chain[(i + 1) % 600]});
             return chain.front();
         }),
         Kind::NotAPropertyList},
        {"a null", object(std::string(1, '\0')), Kind::Refused},
        {"a UID", object("\x80\x01"), Kind::Refused},
        {"an integer of 32 bytes", object("\x15" + std::string(32, '\1')), Kind::Refused},
        {"a real of 16 bytes", object("\x24" + std::string(16, '\1')), Kind::Refused},
        {"a key that is no string",
         [] {
             BinaryList l;
             const std::size_t root = l.reserve();
             l.setDict(root, {{l.raw("\x10\x01"), l.string("v")}});
             return l.bytes(root);
         }(),
         Kind::Refused},
        {"a date in the year 10000", object("\x33" + be(std::bit_cast<std::uint64_t>(252423993600.0), 8)), Kind::Refused},
        {"a date before the year 1", object("\x33" + be(std::bit_cast<std::uint64_t>(-63113904001.0), 8)), Kind::Refused},
        {"a NaN date", object("\x33" + be(0x7FF8000000000000ull, 8)), Kind::Refused},
        {"a chain one level too deep", plistfixture::binaryChain("k", kMaxDepth + 1), Kind::Refused},
        {"2^40 leaves through shared arrays", plistfixture::referenceExplosion("k", 40), Kind::Refused},
    };
    // In a child, for the same reason as the XML cases: the 2^40-leaf file must be refused by its
    // size, not expanded.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectReadInChild(c.bytes, c.kind);
    }
    // The boundary: a chain exactly kMaxDepth deep still reads.
    EXPECT_EQ(qv::plist::readBinary(plistfixture::binaryChain("k", kMaxDepth), kCap).kind, Kind::Parsed);
}

// A shared container is as deep as the deepest place it is used in.
TEST(PlistBinaryReader, SharedContainersCountAtTheirDeepestUse) {
    // The root holds a chain of depth arrays; the innermost and the root's
    // second entry both hold the same list of three arrays.
    auto file = [](std::size_t depth) {
        // The dictionary lists early before chain, so the shared list is first met near the root;
        // a reader that kept that shallow depth would miss the deeper use at the end of the chain.
        plistfixture::BinaryList l;
        const std::size_t root = l.reserve();
        const std::size_t shared = l.reserve();
        std::vector<std::size_t> chain;
        for (std::size_t i = 0; i < depth; ++i) chain.push_back(l.reserve());
        for (std::size_t i = 0; i + 1 < depth; ++i) l.setArray(chain[i], {chain[i + 1]});
        l.setArray(chain.back(), {shared});
        const std::size_t a = l.reserve(), b = l.reserve(), leaf = l.string("x");
        l.setArray(shared, {a});
        l.setArray(a, {b});
        l.setArray(b, {leaf});
        // The depth counted is 1 for root, plus depth for the chain, plus 3 for shared, a and b;
        // the string leaf adds none.
        l.setDict(root, {{l.string("early"), shared}, {l.string("chain"), chain.front()}});
        return l.bytes(root);
    };
    // root + chain + shared, a, b
    EXPECT_EQ(qv::plist::readBinary(file(kMaxDepth - 4), kCap).kind, Kind::Parsed);
    EXPECT_EQ(qv::plist::readBinary(file(kMaxDepth - 3), kCap).kind, Kind::Refused);
}

// The size a binary list takes as XML is known before it is expanded, to
// the byte: a list whose compact XML form (the smallest the writer makes)
// is exactly at the cap reads, one byte less refuses it.
TEST(PlistBinaryReader, SizesTheXmlFormExactly) {
    // One inner array with an escaped string, a real, both booleans, data, a date, a 128-bit
    // integer and empty containers, reached fifty times through shared, so the XML form is many
    // times the binary one.
    plistfixture::BinaryList l;
    const std::size_t root = l.reserve();
    const std::size_t shared = l.reserve();
    const std::size_t inner = l.reserve();
    l.setArray(inner, {l.string("a&b<c>\r"), l.raw("\x23" + be(0x3FB999999999999Aull, 8)), l.raw("\x09"),
                       l.raw("\x08"), l.raw("\x4F\x10\x64" + std::string(100, 'd')), l.raw("\x33" + be(0, 8)),
                       l.raw("\x14" + hexBytes(1, 5)), l.raw("\xA0"), l.raw("\xD0")});
    l.setArray(shared, {inner, l.utf16(u"\u00e9\U0001F600&")});
    Entries entries;
    for (int i = 0; i < 50; ++i) entries.emplace_back(l.string("key" + std::to_string(i)), shared);
    l.setDict(root, entries);
    const std::string bytes = l.bytes(root);
    const ReadOutcome read = qv::plist::readBinary(bytes, kCap);
    ASSERT_EQ(read.kind, Kind::Parsed) << read.reason;
    // A cap one byte under the indented size forces the compact layout, as the writer test shows;
    // its length is the exact size the binary reader must measure.
    const std::string compact = xmlOf(read.root, xmlOf(read.root).size() - 1);
    // No tab means the compact layout was written, not the indented one.
    ASSERT_EQ(compact.find('\t'), std::string::npos);
    // Exactly at the cap reads, one byte under is refused: the reader's figure must match the
    // writer's to the byte.
    EXPECT_EQ(qv::plist::readBinary(bytes, compact.size()).kind, Kind::Parsed);
    EXPECT_EQ(qv::plist::readBinary(bytes, compact.size() - 1).kind, Kind::Refused);
}

// ---- the writer ----------------------------------------------------------------

// A tree with every kind of element.
Value everyKind() {
    // A default Value is taken as a dictionary by the uses below, since asDictionary() is
    // dereferenced straight away.
    Value root;
    auto& dict = *root.asDictionary();
    // Keys go in as b, a, c, é, while both expected forms list them as a, b, c, é, so the writer's
    // order does not follow insertion.
    dict.emplace("b", Value::string("x & <y> \r"));
    dict.emplace("a", Value::integer({"-18446744073709551616"}));
    Value list = Value::array();
    list.asArray()->push_back(Value::real(0.1));
    list.asArray()->push_back(Value::boolean(true));
    list.asArray()->push_back(Value::dictionary());
    list.asArray()->push_back(Value::array());
    // 54 bytes give 54 / 3 * 4 = 72 base64 characters, all '/'; the indented form breaks them
    // after 68, the compact form keeps one line.
    list.asArray()->push_back(Value::data(std::string(54, '\xFF')));
    list.asArray()->push_back(Value::data(""));
    // A fraction the text form drops: 0.75 is written as 2001-01-01T00:00:00Z.
    list.asArray()->push_back(Value::date({0.75}));
    dict.emplace("c", std::move(list));
    dict.emplace("\xC3\xA9", Value::boolean(false));
    return root;
}

// Both forms to the byte, each from a cap that only it meets: the writer
// sizes a tree before writing it, with the same figures the binary reader
// measures by, so a cap exactly at a form's size must take that form and one
// byte less must not.
TEST(PlistXmlWriter, WritesTheUsualLayoutOrTheCompactOneWhenIndentationPassesTheCap) {
    const std::string indented = xmlDocument("<plist version=\"1.0\">\n"
                                             "<dict>\n"
                                             "\t<key>a</key>\n"
                                             "\t<integer>-18446744073709551616</integer>\n"
                                             "\t<key>b</key>\n"
                                             "\t<string>x &amp; &lt;y&gt; &#13;</string>\n"
                                             "\t<key>c</key>\n"
                                             "\t<array>\n"
                                             "\t\t<real>0.1</real>\n"
                                             "\t\t<true/>\n"
                                             "\t\t<dict/>\n"
                                             "\t\t<array/>\n"
                                             "\t\t<data>\n"
                                             "\t\t////////////////////////////////////////////////////////////////////\n"
                                             "\t\t////\n"
                                             "\t\t</data>\n"
                                             "\t\t<data>\n"
                                             "\t\t</data>\n"
                                             "\t\t<date>2001-01-01T00:00:00Z</date>\n"
                                             "\t</array>\n"
                                             "\t<key>\xC3\xA9</key>\n"
                                             "\t<false/>\n"
                                             "</dict>\n"
                                             "</plist>\n");
    const std::string compact = xmlDocument(
        "<plist version=\"1.0\"><dict><key>a</key><integer>-18446744073709551616</integer>"
        "<key>b</key><string>x &amp; &lt;y&gt; &#13;</string><key>c</key><array><real>0.1</real><true/><dict/>"
        "<array/><data>"
        "////////////////////////////////////////////////////////////////////////"
        "</data><data></data><date>2001-01-01T00:00:00Z</date></array><key>\xC3\xA9</key><false/></dict></plist>\n");
    const Value root = everyKind();
    // A cap exactly at the indented size gets the indented layout, one byte less gets the compact
    // one, and exactly the compact size still gets the compact one.
    EXPECT_EQ(xmlOf(root, indented.size()), indented);
    EXPECT_EQ(xmlOf(root, indented.size() - 1), compact);
    EXPECT_EQ(xmlOf(root, compact.size()), compact);
    std::string out = "untouched", error;
    // Below the compact size the write fails, leaves out as it was and says why in error.
    EXPECT_FALSE(qv::plist::writeXml(root, compact.size() - 1, out, error));
    EXPECT_EQ(out, "untouched");
    EXPECT_NE(error.find("larger than " + std::to_string(compact.size() - 1) + " bytes even without indentation"),
              std::string::npos)
        << error;
    for (const std::string& form : {indented, compact}) {
        const ReadOutcome back = qv::plist::readXml(form);
        ASSERT_EQ(back.kind, Kind::Parsed) << back.reason;
        // sameAsWritten is used instead of ==, because the date comes back without its 0.75
        // seconds.
        EXPECT_TRUE(plistfuzz::sameAsWritten(root, back.root)) << form;
    }
}

TEST(PlistXmlWriter, RefusesWhatXmlCannotCarryOrAReadWouldRefuse) {
    struct Case {
        const char* what;
        std::string text;
    };
    // Control characters other than tab, newline and carriage return, the two noncharacters at the
    // end of the basic plane, a lone surrogate and broken UTF-8 all must be refused.
    const Case texts[] = {
        {"U+0001", "a\x01"},         {"NUL", std::string("a\0b", 3)}, {"U+001F", "\x1F"},
        {"U+FFFE", "\xEF\xBF\xBE"},  {"U+FFFF", "\xEF\xBF\xBF"},      {"a lone surrogate", "\xED\xA0\x80"},
        {"bad UTF-8", "\xC3\x28"},   {"a cut sequence", "\xE2\x82"},  {"U+000B", "\x0B"},
    };
    for (const Case& c : texts) {
        SCOPED_TRACE(c.what);
        // Each bad text is tried as a key and as a value, since both are written as element text.
        for (bool inKey : {false, true}) {
            Value root;
            root.asDictionary()->emplace(inKey ? c.text : "k", Value::string(inKey ? "v" : c.text));
            std::string out = "untouched", error;
            EXPECT_FALSE(qv::plist::writeXml(root, kCap, out, error));
            EXPECT_EQ(out, "untouched");
            EXPECT_NE(error.find("XML cannot carry"), std::string::npos) << error;
        }
    }
    Value tabs;
    // Tab, newline, space and the highest code point U+10FFFF are all allowed; xmlOf fails the
    // test if the write does not succeed.
    tabs.asDictionary()->emplace("k", Value::string("\t\n ok \xF4\x8F\xBF\xBF"));
    xmlOf(tabs);

    Value lateDate;
    // The first second of year 10000, which the date tests show cannot be written as text.
    lateDate.asDictionary()->emplace("d", Value::date({252423993600.0}));
    std::string out, error;
    EXPECT_FALSE(qv::plist::writeXml(lateDate, kCap, out, error));

    // Nesting: kMaxDepth containers are written, one more (even empty) is not.
    for (std::size_t depth : {kMaxDepth, kMaxDepth + 1}) {
        Value root;
        Value* at = &root;
        // The root plus depth - 1 nested dictionaries gives exactly depth containers.
        for (std::size_t i = 1; i < depth; ++i) {
            at->asDictionary()->emplace("k", Value::dictionary());
            at = &at->asDictionary()->at("k");
        }
        // Cleared for each depth so the message check sees only this write's error.
        error.clear();
        EXPECT_EQ(qv::plist::writeXml(root, kCap, out, error), depth == kMaxDepth) << depth;
        if (depth > kMaxDepth) {
            EXPECT_NE(error.find("nested deeper"), std::string::npos) << error;
        }
    }

}

// What a reader takes is written, read back equal, and written again the
// same, byte for byte.
TEST(PlistXmlWriter, WhatIsReadIsWrittenBackUnchanged) {
    const std::string binary = binaryWith([](plistfixture::BinaryList& l) {
        const std::size_t a = l.reserve();
        // A 128-bit integer, a four-byte float, a UTF-16 string, a date one second before the
        // epoch and one byte of data that is zero.
        l.setArray(a, {l.raw("\x14" + hexBytes(1, 5)), l.raw("\x22" + be(0x7FC00000u, 4)), l.utf16(u"\u00e9"),
                       l.raw("\x33" + be(std::bit_cast<std::uint64_t>(-1.0), 8)), l.raw(std::string("\x41\x00", 2))});
        return a;
    });
    // A hex integer, negative zero, a carriage return with an emoji, and data decoding to the
    // bytes 0 and 1.
    const std::string xml = xmlDocument(
        "<plist><dict><key>i</key><integer>0x_ff</integer><key>r</key><real>-0.0</real>"
        "<key>s</key><string>&#13;\xF0\x9F\x98\x80</string><key>d</key><data>AAE=</data></dict></plist>");
    for (const std::string& bytes : {binary, xml}) {
        const ReadOutcome first = readAny(bytes);
        ASSERT_EQ(first.kind, Kind::Parsed) << first.reason;
        const std::string written = xmlOf(first.root);
        const ReadOutcome second = qv::plist::readXml(written);
        ASSERT_EQ(second.kind, Kind::Parsed) << second.reason;
        // The tree read back must equal the one first read, which for the float relies on equality
        // treating NaN as equal to NaN, as the tree tests check.
        EXPECT_TRUE(first.root == second.root) << written;
        // A second write of the re-read tree must give the same bytes, so writing does not drift
        // between rounds.
        EXPECT_EQ(xmlOf(second.root), written);
    }
}

// ---- the tree ------------------------------------------------------------------

TEST(PlistValue, DeepTreesAreDestroyedWithoutRecursion) {
    // A million nested arrays: destroying them by recursion would need a million stack frames.
    Value root = Value::array();
    Value* at = &root;
    for (int i = 0; i < 1000000; ++i) {
        at->asArray()->push_back(Value::array());
        at = &at->asArray()->back();
    }
    // A child moved over its own ancestor.
    Value holder = Value::array();
    holder.asArray()->push_back(std::move(root));
    // The value assigned from lives inside holder, so assignment must take it out before freeing
    // holder's old contents; the result is the old root, an array of one.
    holder = std::move(holder.asArray()->front());
    EXPECT_EQ(holder.asArray()->size(), 1u);
}

TEST(PlistValue, EqualityLooksAtEveryLevel) {
    auto tree = [](const char* leaf, double real) {
        Value root;
        Value list = Value::array();
        list.asArray()->push_back(Value::string(leaf));
        list.asArray()->push_back(Value::real(real));
        root.asDictionary()->emplace("k", std::move(list));
        return root;
    };
    EXPECT_TRUE(tree("a", 1) == tree("a", 1));
    EXPECT_FALSE(tree("a", 1) == tree("b", 1));
    // NaN equals NaN here while 0.0 and -0.0 differ, so equality compares reals in a way that
    // keeps round-trip checks meaningful; values of different kinds never match, even with the
    // same text.
    EXPECT_TRUE(tree("a", std::nan("")) == tree("a", std::nan("")));
    EXPECT_FALSE(tree("a", 0.0) == tree("a", -0.0));
    EXPECT_FALSE(Value::integer({"1"}) == Value::string("1"));
}

// A file of the smallest elements of one kind, just under the read cap,
// costs a small multiple of its size: the peak of a read, the file's own
// bytes included, stays within eight times the file above what the child
// starts with.
TEST(PlistValue, FilesOfTheSmallestElementsCostASmallMultipleOfTheFile) {
    // 16777216 - 4096 = 16773120 bytes, just under the cap; the budget is eight times that, 131040
    // kB.
    constexpr std::size_t kFileBytes = kCap - 4096;
    constexpr long kBudgetKilobytes = 8 * kFileBytes / 1024;
    // Keys of four letters, written from the last so that the reader has to
    // sort them.
    const auto keyed = [](std::string& out, std::size_t n) {
        std::string key = "aaaa";
        // Turns n into four letters counted down from 'z': n = 0 gives "zzzz", n = 1 gives "zzzy",
        // so keys arrive in descending order.
        for (std::size_t i = 0, rest = n; i < 4; ++i, rest /= 26) key[3 - i] = static_cast<char>('z' - rest % 26);
        out += "<key>" + key + "</key><true/>";
    };
    struct Case {
        const char* what;
        std::function<void(std::string&, std::size_t)> add;  // the n-th element
        const char* open;
        const char* close;
    };
    const Case cases[] = {
        {"an array of <true/>", [](std::string& out, std::size_t) { out += "<true/>"; }, "<array>", "</array>"},
        {"an array of <dict/>", [](std::string& out, std::size_t) { out += "<dict/>"; }, "<array>", "</array>"},
        {"an array of <array/>", [](std::string& out, std::size_t) { out += "<array/>"; }, "<array>", "</array>"},
        {"an array of <string/>", [](std::string& out, std::size_t) { out += "<string/>"; }, "<array>", "</array>"},
        {"an array of one-item arrays", [](std::string& out, std::size_t) { out += "<array><true/></array>"; },
         "<array>", "</array>"},
        {"a dictionary of short keys out of order", keyed, "<dict>", "</dict>"},
    };
    const auto file = [&](const Case& c) {
        std::string out;
        out.reserve(kFileBytes);
        out.append(plistfixture::kXmlHead).append("<plist>").append(c.open);
        // Stops while 64 bytes remain, leaving room for the closing tags without passing
        // kFileBytes.
        for (std::size_t n = 0; out.size() + 64 < kFileBytes; ++n) c.add(out, n);
        out.append(c.close).append("</plist>\n");
        return out;
    };
    // Where a sanitizer keeps freed blocks resident, the child counts the
    // heap it holds instead of its resident size.
    const bool countHeap = qv::test::heapPeakCounted();
    const qv::test::TempRoot root;
    const std::filesystem::path log = root.path() / "peak.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qv::test::Bounded run = qv::test::runBounded(
            [&] {
                // Started in the child, so the figure counts only what the read allocates after
                // this point.
                qv::test::startHeapPeak();
                // The file is built inside the child, so its bytes count in the peak as the budget
                // intends.
                const bool read = qv::plist::readXml(file(c)).kind == Kind::Parsed;
                std::fprintf(stderr, "%ld", qv::test::heapPeakKilobytes());
                return read;
            },
            log);
        ASSERT_EQ(run.outcome, qv::test::Bounded::Exited) << run.describe();
        EXPECT_EQ(run.code, 0) << "not read";
        // The heap peak comes from the child's log; otherwise the runner's measure of resident
        // growth is used.
        const long used = countHeap ? std::atol(qv::test::readFile(log).c_str()) : run.grownKilobytes();
        EXPECT_LE(used, kBudgetKilobytes) << run.describe();
        // Printed for each case so the cost can be followed across runs even when under budget.
        std::printf("[ MEMORY   ] %s: %ld kB at the peak (%s), %.1f times the file\n", c.what, used,
                    countHeap ? "heap" : "resident, grown", used * 1024.0 / static_cast<double>(kFileBytes));
    }
}

// ---- kept fuzz inputs ---------------------------------------------------------

TEST(PlistFuzzInputs, KeptInputsRoundTrip) {
    namespace fs = std::filesystem;
    // The folder is given by the build; the corpus must exist, while regressions may be missing.
    const fs::path base = QV_PLIST_FUZZ_DIR;
    ASSERT_TRUE(fs::is_directory(base / "corpus/plist")) << base;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = base / kind / "plist";
        if (!fs::is_directory(dir)) continue;
        for (const auto& file : fs::directory_iterator(dir)) {
            std::ifstream in(file.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // roundTrip returns an empty string when the input survives, and otherwise a message
            // that is shown with the file's path.
            EXPECT_EQ(plistfuzz::roundTrip(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "")
                << file.path();
        }
    }
}

}  // namespace
