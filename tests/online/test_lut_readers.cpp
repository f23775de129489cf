// The LUT value and its three readers: ".cube", ".3dl" and the service blob.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LUTClass.h"
#include "bounded_child.h"
#include "comma_locale.h"
#include "guarded_text.h"
#include "lut_line_reader.h"
#include "lut_text_readers.h"
#include "scoped_env.h"
#include "temp_root.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// Tests the LUT value and its readers for ".cube" text, ".3dl" text and the byte blob, writing
// files under a temporary root and checking the grids, ranges, names and blob text read back.
// LutFiles writes the files and checks blob text read whole and a few bytes at a time; Owned
// releases each grid a reader hands out. Small LUTs in both formats, and variants of them, are
// read from files, in small chunks and from memory that ends at an unreadable page, and compared
// bit for bit. Later tests change the locale, swap a file while it is read, bound a child's memory
// and read fixture files named by QV_LUT_FIXTURES.
struct Rgb {
    float r, g, b;
};

// Releases the grid a reader handed out.
struct Owned {
    Lut lut;
    // Each Owned releases its grid in its destructor, so the tests build one in place per reading
    // and keep several only in a container that never copies them, such as the locale test's
    // deque.
    explicit Owned(Lut l) : lut(l) {}
    ~Owned() { lut.release(); }
    // A grid entry is four floats, red, green, blue and a fourth that expectEntry requires to be
    // 1, so entry i starts at data + 4 i.
    const float* entry(int i) const { return lut.data + 4 * i; }
};

class LutFiles : public ::testing::Test {
protected:
    qv::test::TempRoot root;
    // Writes content to name under the temporary root and returns the path; cases reuse one name,
    // so each write replaces the previous case's file.
    std::string write(const std::string& name, const std::string& content) {
        const fs::path p = root.path() / name;
        qv::test::writeFile(p, content);
        return p.string();
    }

    // One blob-text case: the file's content, the skip flag passed to the reader, the blobText the
    // reading must leave and the grid size it must give, 0 when the file is refused.
    struct BlobCase {
        const char* what;
        std::string content;
        bool skip;
        std::string blob;  // blobText afterwards; it starts as "before"
        int size;
    };
    // Short texts are also read a few bytes at a time, so blob lines come in
    // pieces split everywhere.
    void checkBlobText(const char* name, Lut (*reader)(std::string, std::string&, bool),
                       Lut (*textReader)(const LutText&, const std::string&, std::string&, bool),
                       const std::vector<BlobCase>& cases) {
        // Chunk 0 reads the path with the whole-file reader; any other chunk reads it through
        // textReader with LutText reads of that many bytes, and every reading must agree on blob
        // text and size.
        for (const auto& c : cases) {
            const std::string path = write(name, c.content);
            std::vector<std::size_t> chunks = {0};
            // Texts of 10000 bytes or more, the long blob-line cases, are read only whole.
            if (c.content.size() < 10000) chunks.insert(chunks.end(), {1, 2, 3, 7});
            for (const std::size_t chunk : chunks) {
                SCOPED_TRACE(std::string(c.what) + (chunk ? ", reads of " + std::to_string(chunk) : ""));
                // Starting from "before" lets a case tell a blobText left alone, as when the
                // marker is skipped, from one cleared or filled.
                std::string blob = "before";
                Owned lut(chunk ? textReader(LutText{path, chunk}, path, blob, c.skip) : reader(path, blob, c.skip));
                // A megabyte of text is not printed.
                if (c.blob.size() < 1000)
                    EXPECT_EQ(blob, c.blob);
                else
                    EXPECT_TRUE(blob == c.blob) << blob.size() << " characters, " << c.blob.size() << " expected";
                EXPECT_EQ(lut.lut.size, c.size);
            }
        }
    }
};

// Checks red, green and blue within tol and the fourth float for exactly 1.0.
void expectEntry(const float* e, Rgb want, float tol = 1e-6f) {
    EXPECT_NEAR(e[0], want.r, tol);
    EXPECT_NEAR(e[1], want.g, tol);
    EXPECT_NEAR(e[2], want.b, tol);
    EXPECT_EQ(e[3], 1.0f);
}

// The same text with other line ends.
std::string withLineEnds(const std::string& text, const char* end) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    std::size_t from = 0;
    // Each '\n' is replaced by end and the text after the last '\n' is copied unchanged: "a\nb"
    // with "\r\n" gives "a\r\nb", and with "\r" gives "a\rb".
    for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
        out.append(text, from, at - from).append(end);
    return out.append(text, from);
}
std::string crlf(const std::string& text) { return withLineEnds(text, "\r\n"); }
std::string crOnly(const std::string& text) { return withLineEnds(text, "\r"); }

// ---- Lines ----

TEST_F(LutFiles, LinesEndAtLfCrlfOrCr) {
    // kChunk is the line reader's read size; the cases below place line ends and long lines
    // relative to it.
    const std::size_t chunk = LutLineReader::kChunk;
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> lines;
    };
    // chunk - 1 bytes of 'x' make the CR of the following CRLF the last byte of the first read and
    // its LF the first byte of the second.
    const std::string wide(chunk - 1, 'x');
    // One and a half reads long, so the line cannot come from a single read.
    const std::string wider(chunk + chunk / 2, 'w');
    const std::vector<Case> cases = {
        {"every kind of line end", "a\r\nb\rc\n\nd\r\re", {"a", "b", "c", "", "d", "", "e"}},
        {"last line without an end", "a\nb", {"a", "b"}},
        // The first read ends on the CR of a CRLF.
        {"CRLF across a read", wide + "\r\ny\r\n", {wide, "y"}},
        {"a line longer than a read", wider + "\nz", {wider, "z"}},
        {"a byte-order mark first", "\xEF\xBB\xBF" "a\nb", {"a", "b"}},
        {"only a byte-order mark", "\xEF\xBB\xBF", {}},
        {"a byte-order mark on a later line", "a\n\xEF\xBB\xBF" "b", {"a", "\xEF\xBB\xBF" "b"}},
        {"the start of a mark", "\xEF\xBB" "a", {"\xEF\xBB" "a"}},
    };
    for (const auto& c : cases) {
        const std::string path = write("lines.txt", c.content);
        // Short texts also a few bytes at a time, so line ends fall across reads.
        std::vector<std::size_t> chunks = {chunk};
        // Reads of 1, 2, 3 and 5 bytes split every short text at each possible place, including
        // inside the three-byte mark.
        if (c.content.size() < 100) chunks.insert(chunks.end(), {1, 2, 3, 5});
        for (const std::size_t size : chunks) {
            SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(size));
            LutLineReader reader(LutText{path, size});
            ASSERT_TRUE(reader.isOpen());
            // fileSize counts every byte of the file, the byte-order mark included, not just the
            // line text.
            EXPECT_EQ(reader.fileSize(), static_cast<std::int64_t>(c.content.size()));
            std::vector<std::string> lines;
            std::size_t length = 0;
            while (const char* line = reader.next(length)) lines.emplace_back(line, length);
            EXPECT_FALSE(reader.failed());
            EXPECT_EQ(lines, c.lines);

            // The same lines in pieces, none longer than a read (or the few
            // bytes a mark or a CRLF is looked at in): a long line is never
            // gathered in the buffer.
            LutLineReader inPieces(LutText{path, size});
            std::vector<std::string> joined;
            std::string current;
            bool lineEnds = false;
            // nextPiece sets lineEnds when a piece finishes its line, so the pieces gathered up to
            // each such piece make one line.
            while (const char* piece = inPieces.nextPiece(length, lineEnds)) {
                EXPECT_LE(length, std::max<std::size_t>(size, 4));
                current.append(piece, length);
                if (lineEnds) joined.push_back(std::exchange(current, std::string()));
            }
            EXPECT_FALSE(inPieces.failed());
            // Nothing is left after the last piece: a last line without an end is still closed
            // with lineEnds set.
            EXPECT_EQ(current, "");
            EXPECT_EQ(joined, c.lines);
        }
    }

    // No text LUT holds a zero byte: the reading fails at its line.
    LutLineReader zero(write("zero.txt", std::string("ab\ncd\0e\nf\n", 10)));
    std::size_t length = 0;
    ASSERT_NE(zero.next(length), nullptr);
    EXPECT_EQ(zero.next(length), nullptr);
    EXPECT_TRUE(zero.failed());

    // A line one byte over kMaxLine fails the reader at that line, after "a" has been returned.
    LutLineReader tooLong(write("long.txt", "a\n" + std::string(LutLineReader::kMaxLine + 1, 'x') + "\nb\n"));
    ASSERT_NE(tooLong.next(length), nullptr);
    EXPECT_EQ(tooLong.next(length), nullptr);
    EXPECT_TRUE(tooLong.failed());

    // The temporary root is a folder, which the reader does not open, and next then gives null.
    LutLineReader folder(root.path().string());
    EXPECT_FALSE(folder.isOpen());
    EXPECT_EQ(folder.next(length), nullptr);
}

// ---- ".cube" ----

const std::string kEightLines =
    "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n0.25 0.5 0.75\n";

struct CubeCase {
    const char* what;
    std::string content;
    int size;                 // 0: the empty value
    float inputMin = 0.0f, inputMax = 1.0f;
};

TEST_F(LutFiles, CubeHeaderRules) {
    // The cases show the header rules: LUT_3D_SIZE must start its line and be followed by a space,
    // the first size line counts and text after its number is ignored, and sizes of 0, below 0,
    // 257 or beyond 32 bits are refused. A later input range replaces an earlier one only while
    // the minimum is 0, a domain sets the range unless an out-of-unit range came first, and a
    // non-finite, reversed or empty range, a non-finite or reversed domain, or a 1D table refuses
    // the file.
    const std::vector<CubeCase> cases = {
        {"size line and eight data lines", "LUT_3D_SIZE 2\n" + kEightLines, 2},
        {"tab between keyword and number", "LUT_3D_SIZE\t2\n" + kEightLines, 0},
        {"first of two size lines wins", "LUT_3D_SIZE 2\nLUT_3D_SIZE 3\n" + kEightLines, 2},
        {"keyword glued to a comment mark", "#LUT_3D_SIZE 2\n" + kEightLines, 0},
        {"comment mark and a space", "# LUT_3D_SIZE 2\n" + kEightLines, 0},
        {"leading space: a data-like line", " LUT_3D_SIZE 2\n" + kEightLines, 0},
        {"no size line", kEightLines, 0},
        {"size zero", "LUT_3D_SIZE 0\n" + kEightLines, 0},
        {"negative size", "LUT_3D_SIZE -2\n" + kEightLines, 0},
        {"size not a number", "LUT_3D_SIZE two\n" + kEightLines, 0},
        {"size beyond 32 bits", "LUT_3D_SIZE 99999999999\n" + kEightLines, 0},
        {"size above the grid limit", "LUT_3D_SIZE 257\n" + kEightLines, 0},
        {"size with trailing text", "LUT_3D_SIZE 2x\n" + kEightLines, 2},
        {"CRLF line ends", crlf("LUT_3D_SIZE 2\n" + kEightLines), 2},
        {"CR-only line ends", crOnly("LUT_3D_SIZE 2\n" + kEightLines), 2},
        {"range kept after an out-of-unit range",
         "LUT_3D_INPUT_RANGE -0.1 1.1\nLUT_3D_INPUT_RANGE 0 2\nLUT_3D_SIZE 2\n" + kEightLines, 2, -0.1f, 1.1f},
        {"range replaced while minimum is still 0",
         "LUT_3D_INPUT_RANGE 0 2\nLUT_3D_INPUT_RANGE 0.5 3\nLUT_3D_SIZE 2\n" + kEightLines, 2, 0.5f, 3.0f},
        {"title, domain and comment lines",
         "TITLE \"x\"\n# a comment\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\nLUT_3D_SIZE 2\n\n" + kEightLines, 2},
        {"domain sets the range", "DOMAIN_MIN -0.5 -0.5 -0.5\nDOMAIN_MAX 1.5 1.5 1.5\nLUT_3D_SIZE 2\n" + kEightLines, 2,
         -0.5f, 1.5f},
        {"domain after an out-of-unit range is ignored",
         "LUT_3D_INPUT_RANGE -0.1 1.1\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\nLUT_3D_SIZE 2\n" + kEightLines, 2, -0.1f,
         1.1f},
        {"domain differing per channel", "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 2 1\nLUT_3D_SIZE 2\n" + kEightLines, 0},
        // A range that is not finite, empty or reversed would put every pixel
        // at NaN or at one corner of the grid.
        {"range with a NaN", "LUT_3D_INPUT_RANGE nan 1\nLUT_3D_SIZE 2\n" + kEightLines, 0},
        {"range up to infinity", "LUT_3D_INPUT_RANGE 0 inf\nLUT_3D_SIZE 2\n" + kEightLines, 0},
        {"range beyond float", "LUT_3D_INPUT_RANGE -1e39 1\nLUT_3D_SIZE 2\n" + kEightLines, 0},
        {"reversed range", "LUT_3D_INPUT_RANGE 1 0\nLUT_3D_SIZE 2\n" + kEightLines, 0},
        {"empty range", "LUT_3D_INPUT_RANGE 0.5 0.5\nLUT_3D_SIZE 2\n" + kEightLines, 0},
        {"a NaN range, then a good one", "LUT_3D_INPUT_RANGE nan 1\nLUT_3D_INPUT_RANGE 0 2\nLUT_3D_SIZE 2\n" + kEightLines,
         0},
        {"domain up to infinity", "DOMAIN_MIN 0 0 0\nDOMAIN_MAX inf inf inf\nLUT_3D_SIZE 2\n" + kEightLines, 0},
        {"reversed domain", "DOMAIN_MIN 1 1 1\nDOMAIN_MAX 0 0 0\nLUT_3D_SIZE 2\n" + kEightLines, 0},
        {"domain with two values", "DOMAIN_MIN 0 0\nLUT_3D_SIZE 2\n" + kEightLines, 0},
        {"1D shaper before the 3D table", "LUT_1D_SIZE 2\n0 0 0\n1 1 1\nLUT_3D_SIZE 2\n" + kEightLines, 0},
        {"1D table only", "LUT_1D_SIZE 8\n" + kEightLines, 0},
        {"a zero byte ends the line", std::string("LUT_3D_SIZE\0 2", 15) + "\n" + kEightLines, 0},
        // One line of 300 characters: a comment, not a comment and a size line.
        {"a long comment naming the keyword", "# " + std::string(251, 'x') + " LUT_3D_SIZE 2\n" + kEightLines, 0},
        {"a line over the cap", "# " + std::string(LutLineReader::kMaxLine, 'x') + "\nLUT_3D_SIZE 2\n" + kEightLines, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write("t.cube", c.content);
        // blob starts as "untouched" so an accepted file can be seen to set it to "" when the file
        // holds no blob marker.
        std::string blob = "untouched";
        Owned lut(Lut::loadFromFileCUBE(path, blob, false));
        EXPECT_EQ(lut.lut.size, c.size);
        // valid holds exactly when a grid was read: refused files give size 0 and valid false.
        EXPECT_EQ(lut.lut.valid, c.size > 0);
        EXPECT_FALSE(lut.lut.fromBlob);
        if (c.size == 0) {
            EXPECT_EQ(lut.lut.data, nullptr);
            EXPECT_EQ(lut.lut.channels, 0);
            continue;
        }
        EXPECT_EQ(lut.lut.channels, 4);
        EXPECT_FLOAT_EQ(lut.lut.inputMin, c.inputMin);
        EXPECT_FLOAT_EQ(lut.lut.inputMax, c.inputMax);
        // name holds the path the reader was given.
        EXPECT_STREQ(lut.lut.name, path.c_str());
        EXPECT_EQ(blob, "");
        // For ".cube" the grid takes the data rows in file order, so entry i is row i: row 1 is "1
        // 0 0" and row 7 is "0.25 0.5 0.75".
        expectEntry(lut.entry(1), {1, 0, 0});
        expectEntry(lut.entry(2), {0, 1, 0});
        expectEntry(lut.entry(7), {0.25f, 0.5f, 0.75f});
    }
}

TEST_F(LutFiles, CubeDataLines) {
    const std::string path = write("d.cube",
                                   "LUT_3D_SIZE 2\n"
                                   "0.1 0.2 0.3 0.9\n"   // fourth number ignored
                                   "# 9 9 9\n"
                                   "+0.5 1e-1 -0.25\n"   // strtof forms
                                   "0.3\t0.2\t0.1\n"     // white space of any kind
                                   "1 1 1 # a note\n"    // text after the three numbers
                                   "  0x1p-2 .5 -0\n"
                                   "\n"
                                   "1E-2 2e+0 3\n"
                                   "1e-50 -1e-50 +.5\n"  // below float: zero
                                   "0 0 0");             // no line end
    std::string blob;
    // Skipping is on here; the file holds no blob marker, so it must not change the rows read.
    Owned lut(Lut::loadFromFileCUBE(path, blob, true));
    ASSERT_EQ(lut.lut.size, 2);
    expectEntry(lut.entry(0), {0.1f, 0.2f, 0.3f});
    expectEntry(lut.entry(1), {0.5f, 0.1f, -0.25f});
    expectEntry(lut.entry(2), {0.3f, 0.2f, 0.1f});
    expectEntry(lut.entry(3), {1, 1, 1});
    // Row "  0x1p-2 .5 -0" holds a hexadecimal float for 0.25, a number without a leading digit
    // and a negative zero, which compares equal to 0; the comment and blank lines take no grid
    // entry.
    expectEntry(lut.entry(4), {0.25f, 0.5f, 0.0f});
    expectEntry(lut.entry(5), {0.01f, 2.0f, 3.0f});
    // "1e-50" and "-1e-50" underflow float and read as zero, so entry 6 is 0, 0, 0.5.
    expectEntry(lut.entry(6), {0, 0, 0.5f});
    expectEntry(lut.entry(7), {0, 0, 0});
}

// Longer than any line but a blob line may be.
const std::string kLongBlobLine(LutLineReader::kMaxLine + 10, 'a');

TEST_F(LutFiles, CubeBlobText) {
    const std::string body = "LUT_3D_SIZE 2\n" + kEightLines;
    // The cases show a marker after a space on its line starting blob text, while "#64BLOB" at the
    // very start of a line gives none. With skipping on blobText is left as it was, and a marker
    // before the size line leaves no grid; a marker line over the line cap refuses the file,
    // though the blob lines after a marker may exceed the cap.
    checkBlobText("b.cube", Lut::loadFromFileCUBE, qv::lut::readCube, {
        {"marker after a space", body + " #64BLOB\n#abc\ndef\n", false, "abcdef", 2},
        {"marker skipped: blobText untouched", body + " #64BLOB\n#abc\ndef\n", true, "before", 2},
        {"skipping ends the first pass", " #64BLOB\nLUT_3D_SIZE 2\n" + kEightLines, true, "before", 0},
        {"marker line starting with #", body + "#64BLOB\n#abc\ndef\n", false, "", 2},
        {"one-character blob line", body + "0 #64BLOB\n#\nxy\n", false, "xy", 2},
        {"no marker", body, false, "", 2},
        {"a refused size still hands out the text", "LUT_3D_SIZE x\n0 #64BLOB\nab\n", false, "ab", 0},
        {"blob lines over the line cap", body + " #64BLOB\n" + kLongBlobLine + "\n#" + kLongBlobLine + "\nb\n", false,
         kLongBlobLine + kLongBlobLine + "b", 2},
        {"a marker line over the line cap", body + " #64BLOB " + kLongBlobLine + "\nab\n", false, "", 0},
        {"every line end, '#' anywhere in a line",
         body + " #64BLOB\nab#cd\r\nx\n#\r\r\n#z\rabcdefghij#\r\nplain", false, "b#cdxzbcdefghij#plain", 2},
    });
}

TEST_F(LutFiles, CubePathQuotesAndMissingFile) {
    const std::string path = write("q.cube", "LUT_3D_SIZE 2\n" + kEightLines);
    std::string blob;
    // The surrounding double quotes are removed from the path before opening, and the stored name
    // has none.
    Owned quoted(Lut::loadFromFileCUBE("\"" + path + "\"", blob, false));
    EXPECT_EQ(quoted.lut.size, 2);
    EXPECT_STREQ(quoted.lut.name, path.c_str());

    // A missing file gives an invalid value with no grid.
    Owned missing(Lut::loadFromFileCUBE((root.path() / "none.cube").string(), blob, false));
    EXPECT_FALSE(missing.lut.valid);
    EXPECT_EQ(missing.lut.data, nullptr);
}

TEST_F(LutFiles, LongNameKeepsFirst256Characters) {
    // 200 characters of folder name plus a 105-character file name put the path over 256
    // characters, whatever the root's own length.
    const fs::path dir = root.path() / std::string(200, 'd');
    fs::create_directories(dir);
    const std::string path = (dir / (std::string(100, 'n') + ".cube")).string();
    qv::test::writeFile(path, "LUT_3D_SIZE 2\n" + kEightLines);
    std::string blob;
    Owned lut(Lut::loadFromFileCUBE(path, blob, false));
    ASSERT_TRUE(lut.lut.valid);
    // name keeps only the path's first 256 characters.
    EXPECT_EQ(std::string(lut.lut.name), path.substr(0, 256));
}

// ---- ".3dl" ----

// A 3dl file: shaper line of n values, then n^3 triplets from fn(i).
std::string make3dl(int n, const std::function<Rgb(int)>& fn, const std::string& shaper = "") {
    std::string s = "# test\n";
    if (shaper.empty()) {
        // Without a given shaper the input-grid line spreads n values over 0 to 1023 with integer
        // division: for n = 6, "0 204 409 613 818 1023".
        for (int i = 0; i < n; ++i) s += std::to_string(i * 1023 / (n - 1)) + (i + 1 < n ? " " : "\n");
    } else {
        s += shaper;
    }
    for (int i = 0; i < n * n * n; ++i) {
        const Rgb v = fn(i);
        // Line i of the table holds fn(i), each value truncated to an integer code.
        s += std::to_string(int(v.r)) + " " + std::to_string(int(v.g)) + " " + std::to_string(int(v.b)) + "\n";
    }
    return s;
}

TEST_F(LutFiles, HvtScalesByTheLargestValue) {
    const int n = 6;
    // With n = 6 the index only reaches 215, so the largest code is the blue 1023 and the table
    // scales as 10-bit unless a case plants a larger value.
    auto byIndex = [](int i) { return Rgb{float(i % 1024), 7, 1023}; };
    struct Case {
        const char* what;
        std::function<Rgb(int)> fn;
        float scale;
    } cases[] = {
        {"10-bit", byIndex, 1023.0f},
        {"one value 4095", [&](int i) { return i == 5 ? Rgb{4095, 0, 0} : byIndex(i); }, 4095.0f},
        {"1024 already counts as 12-bit", [&](int i) { return i == 0 ? Rgb{0, 1024, 0} : byIndex(i); }, 4095.0f},
        {"one value 65535", [&](int i) { return i == 7 ? Rgb{0, 0, 65535} : byIndex(i); }, 65535.0f},
        {"4096 already counts as 16-bit", [&](int i) { return i == 9 ? Rgb{4096, 0, 0} : byIndex(i); }, 65535.0f},
    };
    // The cases show the scale chosen from the largest code: up to 1023 divides by 1023, 1024 to
    // 4095 by 4095, and 4096 or more by 65535.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write("s.3dl", make3dl(n, c.fn));
        // blob starts non-empty so the reading can be seen to clear it.
        std::string blob = "x";
        Owned lut(Lut::loadFromFileHVT(path, blob, false));
        ASSERT_EQ(lut.lut.size, n);
        EXPECT_EQ(lut.lut.channels, 4);
        EXPECT_EQ(blob, "");
        EXPECT_STREQ(lut.lut.name, path.c_str());
        // File line i (blue fastest) lands at grid entry r + n g + n^2 b with
        // b = i mod n, g = (i / n) mod n, r = i / n^2.
        for (int i = 0; i < n * n * n; ++i) {
            const int b = i % n, g = (i / n) % n, r = i / (n * n);
            const Rgb v = c.fn(i);
            // The expected value is the code over the scale, e.g. blue 1023 in a 10-bit table
            // gives 1.0.
            expectEntry(lut.entry(r + n * g + n * n * b), {v.r / c.scale, v.g / c.scale, v.b / c.scale});
        }
    }
}

TEST_F(LutFiles, HvtSecondDataLineIsBlueIndexOne) {
    const int n = 6;
    const std::string path =
        write("o.3dl", make3dl(n, [](int i) { return i == 1 ? Rgb{1023, 1023, 1023} : Rgb{0, 0, 0}; }));
    std::string blob;
    Owned lut(Lut::loadFromFileHVT(path, blob, false));
    ASSERT_EQ(lut.lut.size, n);
    expectEntry(lut.entry(n * n), {1, 1, 1});
    expectEntry(lut.entry(1), {0, 0, 0});
}

TEST_F(LutFiles, HvtShaperLineRules) {
    auto zero = [](int) { return Rgb{0, 0, 0}; };
    std::string shaper65;
    // 65 codes spaced from 0 to 4095 make a line over 254 characters, which must still be taken as
    // the input-grid line.
    for (int i = 0; i < 65; ++i) shaper65 += std::to_string(i * 4095 / 64) + (i < 64 ? " " : "\n");
    ASSERT_GT(shaper65.size(), 254u);
    struct Case {
        const char* what;
        std::string content;
        int size;
    } cases[] = {
        {"five values are not a shaper line; the next line of six is",
         "0 1 2 3 4\n" + make3dl(6, zero), 6},
        {"a 7-value line ending in CR", make3dl(7, zero, "0 1 2 3 4 5 6\r\n"), 7},
        {"CRLF throughout", crlf(make3dl(7, zero)), 7},
        {"CR-only line ends", crOnly(make3dl(7, zero)), 7},
        {"65 values in 12-bit codes, over 254 characters", make3dl(65, zero, shaper65), 65},
        {"a line over the cap", "# " + std::string(LutLineReader::kMaxLine, 'x') + "\n" + make3dl(6, zero), 0},
        {"empty token between two spaces dropped", make3dl(7, zero, "0  1 2 3 4 5 6\n"), 7},
        {"lines with # are never the shaper", "# 0 1 2 3 4 5\n" + make3dl(6, zero), 6},
        {"no shaper line", std::string(300, '\n'), 0},
    };
    // The cases show the grid size taken from the count of the first line without '#' that holds
    // enough numbers (five are not enough, six are); doubled spaces add no empty value, a line
    // over the cap refuses the file, and a file without such a line has no grid.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write("sh.3dl", c.content);
        std::string blob;
        Owned lut(Lut::loadFromFileHVT(path, blob, false));
        EXPECT_EQ(lut.lut.size, c.size);
        EXPECT_EQ(lut.lut.valid, c.size > 0);
    }
}

TEST_F(LutFiles, HvtShortAndMissingFiles) {
    // 199 bytes: refused however good the content.
    std::string small = "0 1 2 3 4 5\n";
    while (small.size() < 199) small += "0 0 0\n";
    // Cutting at 198 bytes may end inside a row; the added line end closes the last, possibly
    // partial, row and the assertion fixes the length at 199.
    small.resize(198);
    small += "\n";
    ASSERT_EQ(small.size(), 199u);
    std::string blob;
    Owned tooShort(Lut::loadFromFileHVT(write("short.3dl", small), blob, false));
    EXPECT_FALSE(tooShort.lut.valid);

    Owned missing(Lut::loadFromFileHVT((root.path() / "none.3dl").string(), blob, false));
    EXPECT_FALSE(missing.lut.valid);
}

TEST_F(LutFiles, HvtBlobText) {
    auto zero = [](int) { return Rgb{0, 0, 0}; };
    const std::string body = make3dl(6, zero);
    // In the cases, body.substr(7, ...) is the input-grid line, since make3dl's "# test\n" is
    // seven bytes; with the marker first, that comment and that line go into blobText and the
    // table is still read.
    checkBlobText("b.3dl", Lut::loadFromFileHVT, qv::lut::readHvt, {
        {"blob after the data", body + "#64BLOB\n#ab\ncd\nx\n", false, "abcd", 6},
        {"skipped", body + "#64BLOB\n#ab\ncd\n", true, "before", 6},
        {"marker before the shaper, skipped", "#64BLOB\n" + body, true, "before", 0},
        {"a blob line over the line cap", body + "#64BLOB\n" + kLongBlobLine + "\n#cd\n", false, kLongBlobLine + "cd", 6},
        // Before the table, blob text and table share the lines; a table
        // row keeps the line cap.
        {"a table row over the line cap after the marker",
         "#64BLOB\n" + body.substr(0, body.size() - 1) + std::string(LutLineReader::kMaxLine, ' ') + "\n", false, "",
         0},
        {"the table's first line in the blob text", "#64BLOB\n" + body + "tail\n", false,
         " test" + body.substr(7, body.find('\n', 7) - 7) + "tail", 6},
        // Lines shorter than two characters are no blob text.
        {"every line end, '#' anywhere in a line", body + "#64BLOB\nab#cd\r\nx\n#\r\r\n#z\rabcdefghij#\r\nplain", false,
         "b#cdzbcdefghij#plain", 6},
    });
}

// A "Mesh M B" header line declares B-bit output codes; where it declares
// none that is usable, or the values contradict it, the largest value
// decides the scale.
TEST_F(LutFiles, HvtDeclaredDepth) {
    const int n = 6;
    struct Case {
        const char* what;
        std::string header;
        float largest;
        float scale;
        std::string trailer = "";
    } cases[] = {
        {"a dark 12-bit file", "3DMESH\nMesh 5 12\n", 1000, 4095},
        {"a 14-bit file", "3DMESH\nMesh 5 14\n", 16383, 16383},
        {"a 10-bit file", "Mesh 5 10\n", 1023, 1023},
        {"a dark 16-bit file", "Mesh 5 16\n", 4000, 65535},
        {"tabs between the fields", "Mesh\t5\t14\n", 16383, 16383},
        {"8 bits: not a depth taken", "Mesh 5 8\n", 255, 1023},
        {"20 bits: not a depth taken", "Mesh 5 20\n", 20000, 65535},
        {"no depth", "Mesh 5\n", 1000, 1023},
        {"a field too many", "Mesh 5 12 0\n", 1000, 1023},
        {"a depth that is no integer", "Mesh 5 12.0\n", 1000, 1023},
        {"a mesh that is no integer", "Mesh x 12\n", 1000, 1023},
        {"another word", "mesh 5 12\n", 1000, 1023},
        {"in a comment", "# Mesh 5 12\n", 1000, 1023},
        {"a value above the declared depth", "Mesh 5 10\n", 4095, 4095},
        {"the first Mesh line counts", "Mesh 5 12\nMesh 5 14\n", 1000, 4095},
        {"in the blob text", "#64BLOB\nMesh 5 12\n", 1000, 1023},
        {"after the table", "", 1000, 1023, "Mesh 5 12\n"},
    };
    // The cases show a depth taken only from the first exact "Mesh M B" line before the table and
    // outside blob text, with integer fields; B of 10, 12, 14 or 16 is taken, 8 and 20 are not. A
    // taken depth divides by 2^B - 1, e.g. 14 by 16383, unless a code exceeds it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fn = [&c](int i) { return Rgb{i == 5 ? c.largest : float(i % 100), 7, 0}; };
        // The header lines go before make3dl's own comment line and the trailer after the last
        // row.
        const std::string path = write("depth.3dl", c.header + make3dl(n, fn) + c.trailer);
        std::string blob;
        Owned lut(Lut::loadFromFileHVT(path, blob, false));
        ASSERT_EQ(lut.lut.size, n);
        for (int i = 0; i < n * n * n; ++i) {
            const int b = i % n, g = (i / n) % n, r = i / (n * n);
            const Rgb v = fn(i);
            expectEntry(lut.entry(r + n * g + n * n * b), {v.r / c.scale, v.g / c.scale, v.b / c.scale});
        }
    }
}

TEST_F(LutFiles, LoadFromFileChoosesTheReader) {
    const std::string cube = write("m.cube", "LUT_3D_SIZE 2\n" + kEightLines);
    const std::string hvt = write("m.3dl", make3dl(6, [](int) { return Rgb{1023, 0, 0}; }));
    std::string blob = "kept";
    // loadFromFile picks the reader by mode; a value outside LUTModeCube and LUTMode3dl gives an
    // invalid value.
    Owned a(Lut::loadFromFile(cube, blob, false, LUTModeCube));
    EXPECT_EQ(a.lut.size, 2);
    Owned b(Lut::loadFromFile(hvt, blob, false, LUTMode3dl));
    EXPECT_EQ(b.lut.size, 6);
    // The readings above cleared blob, so it is set again to show that an unknown mode leaves it
    // untouched.
    blob = "kept";
    Owned c(Lut::loadFromFile(cube, blob, false, static_cast<LUTMode>(2)));
    EXPECT_FALSE(c.lut.valid);
    EXPECT_EQ(blob, "kept");
}

// ---- Damaged files, comments and last lines ----

// One small LUT in each format, as its header and its data rows.
struct SmallLut {
    const char* what;
    LUTMode mode;
    std::string header;
    std::vector<std::string> rows;

    // Header, then each row with a '\n', so the text always ends with a line end.
    std::string withRows(const std::vector<std::string>& r) const {
        std::string text = header;
        for (const auto& row : r) text += row + "\n";
        return text;
    }
    std::string text() const { return withRows(rows); }
    // The rows with extra lines after the middle one.
    std::string withLinesInside(const std::vector<std::string>& lines) const {
        std::vector<std::string> r = rows;
        // The lines go at index size / 2: for the cube's eight rows, after the fourth row.
        r.insert(r.begin() + static_cast<std::ptrdiff_t>(r.size() / 2), lines.begin(), lines.end());
        return withRows(r);
    }
};

std::vector<SmallLut> smallLuts() {
    SmallLut cube{"cube", LUTModeCube, "TITLE \"small\"\nLUT_3D_SIZE 2\n", {}};
    char row[64];
    for (int i = 0; i < 8; ++i) {
        // Row i takes red from bit 0, green from bit 1 and blue from bit 2, e.g. i = 3 gives
        // "0.900000 0.800000 0.000000".
        std::snprintf(row, sizeof row, "%.6f %.6f %.6f", (i & 1) * 0.9, (i >> 1 & 1) * 0.7 + 0.1, (i >> 2) * 0.25);
        cube.rows.emplace_back(row);
    }
    // A ".3dl" file under 200 bytes is refused for that alone: a long comment
    // keeps every variant above it.
    SmallLut hvt{"3dl", LUTMode3dl, "# " + std::string(200, '-') + "\n0 204 409 614 818 1023\n", {}};
    // 216 = 6^3 rows match the six-value input-grid line; the largest code is the blue 1023, so
    // the table scales as 10-bit.
    for (int i = 0; i < 216; ++i) hvt.rows.push_back(std::to_string(i * 4 % 1024) + " " + std::to_string(i) + " 1023");
    return {cube, hvt};
}

Lut readText(LUTMode mode, const LutText& text, const std::string& name) {
    std::string blob;
    // Reads a LutText with the reader for mode, blob text discarded and skipping off.
    return mode == LUTModeCube ? qv::lut::readCube(text, name, blob, false) : qv::lut::readHvt(text, name, blob, false);
}

void expectSameLut(const Lut& lut, const Lut& want) {
    // Ranges must match exactly and grids byte for byte, size^3 entries of four floats; a refused
    // want compares size and range only.
    ASSERT_EQ(lut.size, want.size);
    EXPECT_EQ(lut.inputMin, want.inputMin);
    EXPECT_EQ(lut.inputMax, want.inputMax);
    if (want.size > 0) {
        EXPECT_EQ(0, std::memcmp(lut.data, want.data, std::size_t(want.size) * want.size * want.size * 4 * sizeof(float)));
    }
}

// The file read a few bytes at a time, and its bytes read from memory that
// ends at an unreadable page, give what the ordinary reading gave. Bytes left
// in the buffer by earlier reads lie right after the last line.
void expectSameInAnyBuffer(LUTMode mode, const std::string& path, const Lut& want) {
    const std::string bytes = qv::test::readFile(path);
    // GuardedText holds the bytes in memory that ends at an unreadable page, so a read past the
    // last byte faults instead of going unseen.
    const qv::fuzz::GuardedText memory(bytes);
    LutText inMemory;
    inMemory.bytes = memory.data();
    inMemory.size = memory.size();
    Owned fromMemory(readText(mode, inMemory, path));
    {
        SCOPED_TRACE("from memory");
        expectSameLut(fromMemory.lut, want);
    }
    // Odd read sizes put the read boundaries at many places inside lines and numbers.
    for (const std::size_t chunk : {1, 2, 3, 5, 8, 13, 21, 64}) {
        SCOPED_TRACE("reads of " + std::to_string(chunk) + " bytes");
        Owned lut(readText(mode, LutText{path, chunk}, path));
        expectSameLut(lut.lut, want);
    }
}

// A variant of each small LUT: what changed, the changed text, and the only
// format it applies to, if any.
struct Variant {
    const char* what;
    std::function<std::string(const SmallLut&)> make;
    // Left unset, the variant applies to both formats.
    std::optional<LUTMode> only = std::nullopt;
};

class SmallLutFiles : public LutFiles {
protected:
    // Writes each variant of each small LUT and hands check the format, the
    // clean file's reading and the variant's path.
    void eachVariant(const std::vector<Variant>& variants,
                     const std::function<void(LUTMode, const Lut& clean, const std::string& path)>& check) {
        for (const SmallLut& small : smallLuts()) {
            std::string blob;
            // The clean text read whole gives each variant's reference; the files "clean" and
            // "variant" are rewritten for every LUT and every variant.
            Owned clean(Lut::loadFromFile(write("clean", small.text()), blob, false, small.mode));
            ASSERT_GT(clean.lut.size, 0) << small.what;
            for (const auto& v : variants) {
                if (v.only && *v.only != small.mode) continue;
                SCOPED_TRACE(std::string(small.what) + ": " + v.what);
                check(small.mode, clean.lut, write("variant", v.make(small)));
            }
        }
    }
};

// A row with every number signed (a form strtof takes), the last one led by
// zeros: the same values.
std::string signedRow(const std::string& row, std::size_t zeros) {
    std::string out = "+" + row;
    // For "1 2 3" with zeros 2: "+1 2 3", then a '+' after each space gives "+1 +2 +3", the search
    // stepping over the space and the new '+', then "00" after the last '+' gives "+1 +2 +003".
    for (std::size_t at = 0; (at = out.find(' ', at)) != std::string::npos; at += 2) out.insert(at + 1, "+");
    return out.insert(out.rfind('+') + 1, std::string(zeros, '0'));
}

TEST_F(SmallLutFiles, DamagedFilesAreRefused) {
    // inside adds the line after the middle row, changing the row count; replacing swaps the
    // middle row for it, keeping the count, so only the line's content can make the file refused.
    auto inside = [](std::string line) { return [line](const SmallLut& l) { return l.withLinesInside({line}); }; };
    auto replacing = [](std::string line) {
        return [line](const SmallLut& l) {
            auto r = l.rows;
            r[r.size() / 2] = line;
            return l.withRows(r);
        };
    };
    const std::vector<Variant> variants = {
        {"last row missing", [](const SmallLut& l) { return l.withRows({l.rows.begin(), l.rows.end() - 1}); }},
        {"half the rows missing",
         [](const SmallLut& l) { return l.withRows({l.rows.begin(), l.rows.begin() + l.rows.size() / 2}); }},
        {"header only", [](const SmallLut& l) { return l.header; }},
        {"cut inside a number",
         [](const SmallLut& l) {
             const std::string text = l.text();
             const std::string& row = l.rows[l.rows.size() / 2];
             // The middle row's first space plus 2 keeps that space and one character of the
             // second number: the cube's "0.000000 0.100000 0.250000" is cut to "0.000000 0".
             return text.substr(0, text.find(row) + row.find(' ') + 2);
         }},
        {"a row written twice",
         [](const SmallLut& l) {
             auto r = l.rows;
             // Row 3 appears twice, one row too many.
             r.insert(r.begin() + 3, r[3]);
             return l.withRows(r);
         }},
        {"a row after the last", [](const SmallLut& l) { return l.text() + l.rows[0] + "\n"; }},
        {"a letter among the numbers", inside("0.5 abc 0.5")},
        {"commas between the numbers", inside("0.5,0.25,0.75")},
        {"two numbers", inside("0.5 0.25")},
        {"a 10-bit row with a letter", inside("512 abc 512")},
        {"a number glued to a letter", inside("0.5x 0.25 0.75")},
        // In place of a row, so that being read as one would not change the count.
        {"the last number glued to a letter", replacing("0.5 0.25 0.75x")},
        {"two numbers glued together", replacing("0.5.5 0.25 0.75")},
        {"a lone digit", inside("5")},
        {"a zero byte in the size or input-grid line",
         [](const SmallLut& l) {
             std::string header = l.header;
             // The zero byte and numbers go just before the header's last line end, in the cube's
             // size line or the ".3dl" input-grid line; the length 10 keeps the zero byte in the
             // string.
             header.insert(header.size() - 1, std::string("\0 7 8 9 10", 10));
             return header + l.text().substr(l.header.size());
         }},
        {"a zero byte inside a row", inside(std::string("0.5 0.\0""25 0.75", 14))},
        {"a zero byte after a row's numbers", replacing(std::string("0.5 0.25 0.75\0""9", 15))},
        {"a zero byte in a comment", inside(std::string("# a\0b", 5))},
        {"a zero byte at the end", [](const SmallLut& l) { return l.text() + std::string(1, '\0'); }},
        // Values that are not finite would spread to every pixel (and change
        // a ".3dl" file's scale).
        {"a NaN", replacing("nan 0.5 0.5")},
        {"a signed NaN", replacing("+nan 0.5 0.5")},
        {"an infinity", replacing("0.5 inf 0.5")},
        {"a negative infinity written out", replacing("0.5 0.5 -infinity")},
        {"a number beyond float", replacing("0.5 0.5 1e39")},
        {"a negative number beyond float", replacing("-1e39 0.5 0.5")},
        {"a hexadecimal number beyond float", replacing("0x1p200 0 0")},
        {"size 256 and eight rows",
         [](const SmallLut& l) { return "LUT_3D_SIZE 256\n" + l.withRows(l.rows).substr(l.header.size()); },
         LUTModeCube},
    };
    eachVariant(variants, [](LUTMode mode, const Lut&, const std::string& path) {
        // blob begins as "before": a refused file must also leave blobText empty.
        std::string blob = "before";
        Owned lut(Lut::loadFromFile(path, blob, false, mode));
        EXPECT_FALSE(lut.lut.valid);
        EXPECT_EQ(lut.lut.size, 0);
        EXPECT_EQ(lut.lut.data, nullptr);
        EXPECT_EQ(blob, "");
        // The refused reading is the reference, so every other buffer must refuse the file too.
        expectSameInAnyBuffer(mode, path, lut.lut);
    });
}

const std::string kByteOrderMark = "\xEF\xBB\xBF";

// Comments, blank lines and the last line's form change nothing.
TEST_F(SmallLutFiles, TextAroundTheRowsReadsLikeTheCleanFile) {
    // Keeps every row but the last, then the last row signed and zero-padded with no line end
    // after it.
    auto signedLastRow = [](std::size_t zeros) {
        return [zeros](const SmallLut& l) {
            return l.withRows({l.rows.begin(), l.rows.end() - 1}) + signedRow(l.rows.back(), zeros);
        };
    };
    const std::vector<Variant> variants = {
        {"comment lines among the rows",
         [](const SmallLut& l) { return l.withLinesInside({"# 1 2 3", "  # 0.5 0.5 0.5", "\t#", "#64"}); }},
        {"blank lines among the rows", [](const SmallLut& l) { return l.withLinesInside({"", "   ", "\t"}); }},
        {"no line end after the last row", [](const SmallLut& l) {
             const std::string text = l.text();
             return text.substr(0, text.size() - 1);
         }},
        {"last row signed, no line end", signedLastRow(0)},
        {"last row signed with long numbers, no line end", signedLastRow(300)},
        {"keywords inside comments",
         [](const SmallLut& l) {
             return "#LUT_3D_SIZE 3\n#DOMAIN_MIN -1 -1 -1\n#DOMAIN_MAX 2 2 2\n\t#LUT_3D_INPUT_RANGE 0 2\n" + l.text();
         },
         LUTModeCube},
        {"a trailer after the table", [](const SmallLut& l) { return l.text() + "\nLUT8\ngamma 1.0\n"; }, LUTMode3dl},
        {"a byte-order mark first", [](const SmallLut& l) { return kByteOrderMark + l.text(); }},
        // With the mark skipped the first line is a comment like any other.
        {"a byte-order mark, then a comment naming a range",
         [](const SmallLut& l) { return kByteOrderMark + "#LUT_3D_INPUT_RANGE -0.5 1.5\n" + l.text(); }, LUTModeCube},
        {"a byte-order mark, then a comment naming a domain",
         [](const SmallLut& l) { return kByteOrderMark + "#DOMAIN_MIN -1 -1 -1\n" + l.text(); }, LUTModeCube},
        {"a byte-order mark, then a comment naming a size",
         [](const SmallLut& l) { return kByteOrderMark + "#LUT_3D_SIZE 33\n" + l.text(); }, LUTModeCube},
        {"non-breaking spaces before comment marks",
         [](const SmallLut& l) {
             return "\xC2\xA0#LUT_3D_SIZE 33\n\t\xC2\xA0\t#DOMAIN_MIN -1 -1 -1\n\xA0#LUT_3D_INPUT_RANGE 0 2\n" + l.text();
         },
         LUTModeCube},
    };
    eachVariant(variants, [](LUTMode mode, const Lut& clean, const std::string& path) {
        std::string blob;
        // Each variant must give the clean file's size, range and grid bits, read whole and from
        // every buffer.
        Owned lut(Lut::loadFromFile(path, blob, false, mode));
        expectSameLut(lut.lut, clean);
        expectSameInAnyBuffer(mode, path, clean);
    });
}

// A text that ends exactly where its buffer ends, with a long last number:
// from memory followed by an unreadable page, and from a file that fills the
// first read exactly. A number read past its line faults or reads what
// follows.
TEST_F(LutFiles, LastNumberEndsAtTheBuffersEnd) {
    // Each text is made exactly kChunk bytes, so its last byte is the last of the first read and
    // of the guarded memory.
    const std::size_t size = LutText::kChunk;
    struct Case {
        const char* what;
        LUTMode mode;
        std::string text;
        std::string clean;  // empty: refused
    };
    std::vector<Case> cases;
    for (const SmallLut& small : smallLuts()) {
        const std::string rows = small.withRows({small.rows.begin(), small.rows.end() - 1});
        // zeros pads the signed last row so that the rows plus it make exactly size bytes, with no
        // line end after it.
        const std::size_t zeros = size - rows.size() - signedRow(small.rows.back(), 0).size();
        cases.push_back({small.what, small.mode, rows + signedRow(small.rows.back(), zeros), small.text()});
    }
    // Rows, then a last line of digits half the buffer long.
    std::string digits = smallLuts()[0].text();
    // "# ", the dashes and "\n" bring the text to size / 2 bytes, then size / 2 digits with no
    // line end fill the rest; that line is no row, so the file is refused.
    digits += "# " + std::string(size / 2 - digits.size() - 3, '-') + "\n" + std::string(size / 2, '1');
    cases.push_back({"a line of digits", LUTModeCube, digits, ""});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.text.size(), size);
        const std::string path = write("edge", c.text);
        std::string blob;
        Owned lut(Lut::loadFromFile(path, blob, false, c.mode));
        // An empty clean marks a case that must be refused.
        if (c.clean.empty()) {
            EXPECT_FALSE(lut.lut.valid);
        } else {
            Owned clean(Lut::loadFromFile(write("clean", c.clean), blob, false, c.mode));
            ASSERT_TRUE(clean.lut.valid);
            expectSameLut(lut.lut, clean.lut);
        }
        const qv::fuzz::GuardedText memory(c.text);
        LutText inMemory;
        inMemory.bytes = memory.data();
        inMemory.size = memory.size();
        Owned fromMemory(readText(c.mode, inMemory, path));
        // The reading from memory must match the file reading, refused or not.
        expectSameLut(fromMemory.lut, lut.lut);
    }
}

// The text's cap bounds all that is read, blob text included: a file at the
// cap reads, one a byte over it is refused, also when it grows while read.
TEST_F(LutFiles, TextOverItsCapIsRefused) {
    // A blob line of 5000 characters, so blob text is a large part of what is read.
    const std::string blobLine(5000, 'a');
    struct Case {
        LUTMode mode;
        std::string text;
        int size;
    } cases[] = {
        {LUTModeCube, "LUT_3D_SIZE 2\n" + kEightLines + " #64BLOB\n" + blobLine + "\n", 2},
        {LUTMode3dl, make3dl(6, [](int) { return Rgb{0, 0, 0}; }) + "#64BLOB\n" + blobLine + "\n", 6},
    };
    for (const auto& c : cases) {
        const std::string path = write("capped", c.text);
        const qv::fuzz::GuardedText memory(c.text);
        LutText inMemory;
        inMemory.bytes = memory.data();
        inMemory.size = memory.size();
        // A cap equal to the text's size must read; one byte less refuses the whole file, grid and
        // blob text.
        for (const std::size_t cap : {c.text.size(), c.text.size() - 1}) {
            // Whole reads, reads of 7 bytes and reads from guarded memory all keep to the cap.
            for (LutText text : {LutText{path}, LutText{path, 7}, inMemory}) {
                SCOPED_TRACE(std::string(c.mode == LUTModeCube ? "cube" : "3dl") + ", cap " + std::to_string(cap) +
                             ", reads of " + std::to_string(text.chunk) + (text.bytes ? ", from memory" : ""));
                text.maxBytes = cap;
                std::string blob = "before";
                Owned lut(c.mode == LUTModeCube ? qv::lut::readCube(text, path, blob, false)
                                                : qv::lut::readHvt(text, path, blob, false));
                const bool fits = cap == c.text.size();
                EXPECT_EQ(lut.lut.size, fits ? c.size : 0);
                // A refused reading leaves blobText empty, not holding the part read before the
                // cap.
                EXPECT_TRUE(blob == (fits ? blobLine : "")) << blob.size() << " characters";
            }
        }
    }

    const std::string path = write("growing", "a\nb\n");
    LutText text{path};
    // The cap of 6 bytes allows the four-byte file as opened, but not the eight bytes it holds
    // after the rewrite.
    text.maxBytes = 6;
    LutLineReader reader(text);
    ASSERT_TRUE(reader.isOpen());
    qv::test::writeFile(path, "a\nb\nc\nd\n");  // rewritten in place: the same file, grown
    std::size_t length = 0;
    // The loop only drains the lines; the failure is checked after it.
    while (reader.next(length)) {
    }
    EXPECT_TRUE(reader.failed());
}

// A long blob line is held once, in the text handed out: the reader's buffer
// does not gather it, and the text is not copied to grow or to be handed out
// (each of which held it once more). Read in a child, so its peak is its own.
TEST_F(LutFiles, LongBlobLineIsHeldOnce) {
    constexpr std::size_t kLine = std::size_t(128) << 20;
    const struct Case {
        LUTMode mode;
        std::string head;
        int size;
    } cases[] = {
        {LUTModeCube, "LUT_3D_SIZE 2\n" + kEightLines + " #64BLOB\n", 2},
        {LUTMode3dl, make3dl(6, [](int) { return Rgb{0, 0, 0}; }) + "#64BLOB\n", 6},
    };
    const fs::path path = root.path() / "long-blob";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode == LUTModeCube ? "cube" : "3dl");
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            const std::string block(std::size_t(1) << 20, 'A');
            // The blob line is '#' followed by kLine 'A's written a mebibyte at a time; the check
            // wants exactly kLine 'A's, so the '#' is not part of the blob text.
            bool written = std::fputs((c.head + "#").c_str(), f) >= 0;
            for (std::size_t n = 0; n < kLine; n += block.size())
                written = written && std::fwrite(block.data(), 1, block.size(), f) == block.size();
            written = written && std::fputs("\n", f) >= 0;
            ASSERT_EQ(std::fclose(f), 0);
            ASSERT_TRUE(written);
        }
        // runBounded runs the reading in a child and reports how the child ended, its exit code
        // and how far its memory grew.
        const qv::test::Bounded run = qv::test::runBounded(
            [&] {
                std::string blob;
                Lut lut = Lut::loadFromFile(path.string(), blob, false, c.mode);
                const bool read =
                    lut.size == c.size && blob.size() == kLine && blob.find_first_not_of('A') == std::string::npos;
                lut.release();
                return read;
            },
            root.path() / "child.log");
        EXPECT_EQ(run.outcome, qv::test::Bounded::Exited) << run.describe();
        EXPECT_EQ(run.code, 0);
        // The limit is 1.5 times the line in kilobytes: 128 MiB is 131072 kB, so growth must stay
        // under 196608 kB, room for one copy of the line but not two.
        EXPECT_LT(run.grownKilobytes(), static_cast<long>(kLine / 1024 * 3 / 2)) << run.describe();
    }
}

// ---- The process's locale and files replaced while read ----

bool sameLut(const Lut& a, const Lut& b) {
    // Ranges are compared by their bits with memcmp, so a NaN matches the same NaN and 0 differs
    // from -0; the grids are then compared byte for byte.
    if (a.size != b.size || std::memcmp(&a.inputMin, &b.inputMin, sizeof(float)) != 0 ||
        std::memcmp(&a.inputMax, &b.inputMax, sizeof(float)) != 0)
        return false;
    // Two refused values of size 0 are equal once their ranges match.
    return a.size == 0 ||
           std::memcmp(a.data, b.data, std::size_t(a.size) * a.size * a.size * 4 * sizeof(float)) == 0;
}

// Puts back the process's locale as it was.
class LocaleGuard {
public:
    // The name setlocale returns may be overwritten by a later setlocale call, so it is copied
    // into a string at once.
    LocaleGuard() : saved_(std::setlocale(LC_ALL, nullptr)) {}
    ~LocaleGuard() { std::setlocale(LC_ALL, saved_.c_str()); }
    LocaleGuard(const LocaleGuard&) = delete;
    LocaleGuard& operator=(const LocaleGuard&) = delete;

private:
    std::string saved_;
};

using qv::test::commaDecimalLocale;

// The process's locale never changes what a number is: files read in the C
// locale, in a comma-decimal locale, and after a ".cube" read (which sets
// the numeric locale to C for the process) give the same values. The cases
// use the forms std::from_chars leaves to a fallback conversion.
TEST_F(LutFiles, NumbersReadTheSameInEveryLocale) {
    std::optional<qv::test::ScopedEnv> locpath;
    std::string why;
    // commaDecimalLocale gives the name of a usable comma-decimal locale, or an empty string with
    // the reason in why.
    const std::string comma = commaDecimalLocale(root.path() / "locales", locpath, why);
    if (comma.empty()) GTEST_SKIP() << "No comma-decimal locale: " << why;
    // Made after the skip check, the guard puts the locale back when the test ends.
    const LocaleGuard restore;

    auto cube = [](const std::string& header, const std::string& row) {
        std::string text = header + "LUT_3D_SIZE 2\n";
        // Seven rows "r 0.5 b" from the bits of i, then the case's row last as the eighth.
        for (int i = 0; i < 7; ++i) text += std::to_string(i & 1) + " 0.5 " + std::to_string(i >> 2) + "\n";
        return text + row + "\n";
    };
    // A 6-point ".3dl" file whose first row is replaced by row.
    auto hvtWith = [](const std::string& row) {
        std::string text = make3dl(6, [](int i) { return Rgb{float(i), 7, 1023}; }) + row + "\n";
        // firstRow is the start of the third line, after "# test" and the input-grid line: the
        // table's first data row.
        const std::size_t firstRow = text.find('\n', text.find('\n') + 1) + 1;
        // The first data row is erased and the given row sits at the end, so there are still 216
        // rows.
        return text.erase(firstRow, text.find('\n', firstRow) + 1 - firstRow);
    };
    struct Case {
        const char* what;
        LUTMode mode;
        std::string text;
        bool accepted;  // in the C locale
    };
    const std::vector<Case> cases = {
        {"signed, hexadecimal and tiny numbers", LUTModeCube, cube("", "+0.25 0x1.8p-1 1e-50"), true},
        {"a signed range", LUTModeCube, cube("LUT_3D_INPUT_RANGE +0.5 +1.5\n", "1 1 1"), true},
        {"a signed domain", LUTModeCube, cube("DOMAIN_MIN -0.5 -0.5 -0.5\nDOMAIN_MAX +1.5 +1.5 +1.5\n", "1 1 1"), true},
        {"a comma decimal", LUTModeCube, cube("", "+200,5 0 0"), false},
        // A range takes the leading number of each field: 0 and 1 here.
        {"a comma decimal in the range", LUTModeCube, cube("LUT_3D_INPUT_RANGE +0,5 +1,5\n", "1 1 1"), true},
        {"signed and hexadecimal codes", LUTMode3dl, hvtWith("+512 0x1.8p9 +1023"), true},
        {"a comma decimal code", LUTMode3dl, hvtWith("+200,5 0 0"), false},
        {"a code beyond float", LUTMode3dl, hvtWith("+1e39 0 0"), false},
    };
    const std::string otherCube = write("other.cube", "LUT_3D_SIZE 2\n" + kEightLines);
    std::vector<std::string> paths;
    std::deque<Owned> inC;  // Owned frees its grid: never copied
    // The readings in the C locale are the reference each later reading must match exactly.
    std::setlocale(LC_ALL, "C");
    for (std::size_t k = 0; k < cases.size(); ++k) {
        paths.push_back(write("locale" + std::to_string(k), cases[k].text));
        std::string blob;
        inC.emplace_back(Lut::loadFromFile(paths[k], blob, false, cases[k].mode));
        EXPECT_EQ(inC[k].lut.valid, cases[k].accepted) << cases[k].what;
    }
    // The second pass reads another ".cube" file before each case, so the cases are read after the
    // locale change such a read makes.
    for (const bool afterCube : {false, true}) {
        for (std::size_t k = 0; k < cases.size(); ++k) {
            SCOPED_TRACE(std::string(cases[k].what) + (afterCube ? ", after a .cube read" : ", comma-decimal locale"));
            // The locale is set again for each case, since a ".cube" read in the case before
            // changed it.
            ASSERT_NE(std::setlocale(LC_ALL, comma.c_str()), nullptr);
            std::string blob;
            if (afterCube) Lut::loadFromFileCUBE(otherCube, blob, false).release();
            // Both the direct text reader and loadFromFile must match the reading in the C locale.
            Owned direct(readText(cases[k].mode, LutText{paths[k]}, paths[k]));
            EXPECT_TRUE(sameLut(direct.lut, inC[k].lut));
            Owned loaded(Lut::loadFromFile(paths[k], blob, false, cases[k].mode));
            EXPECT_TRUE(sameLut(loaded.lut, inC[k].lut));
        }
    }
    // A ".cube" read still leaves the process's numeric locale at C.
    ASSERT_NE(std::setlocale(LC_ALL, comma.c_str()), nullptr);
    std::string blob;
    Lut::loadFromFileCUBE(otherCube, blob, false).release();
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
}

// A file renamed over the path while it is read: the value is that of one
// file, never one file's range with the other's grid.
TEST_F(LutFiles, FileReplacedWhileReadIsReadAsOneFile) {
    // A 9-point table with the given range, its values mixed by seed so the two files' grids
    // differ.
    auto cube = [](const char* range, int seed) {
        std::string text = std::string("LUT_3D_INPUT_RANGE ") + range + "\nLUT_3D_SIZE 9\n";
        for (int i = 0; i < 9 * 9 * 9; ++i)
            text += std::to_string((i * seed) % 97 / 96.0) + " " + std::to_string(i % 9 / 8.0) + " 0.5\n";
        return text;
    };
    // The files differ in range and grid, so a reading that mixed them would match neither.
    const std::string first = write("first.cube", cube("0 1", 3)), second = write("second.cube", cube("-0.5 1.5", 7));
    std::string blob;
    const Owned wantFirst(Lut::loadFromFileCUBE(first, blob, false)), wantSecond(Lut::loadFromFileCUBE(second, blob, false));
    ASSERT_EQ(wantFirst.lut.size, 9);
    ASSERT_EQ(wantSecond.lut.size, 9);

    const fs::path target = root.path() / "swapped.cube", staging = root.path() / "staging";
    fs::copy_file(first, target);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (unsigned i = 0; !stop.load(); ++i) {
            // Hard-linking a file to staging and renaming staging over target replaces target in
            // one step with a whole file, alternating second and first.
            if (::link((i % 2 ? first : second).c_str(), staging.c_str()) == 0) ::rename(staging.c_str(), target.c_str());
            ::unlink(staging.c_str());  // left when it was the target's own file
        }
    });
    int mixed = 0;
    // Each of 400 readings of target while the swapping runs must equal one of the two references.
    for (int k = 0; k < 400; ++k) {
        Owned got(Lut::loadFromFileCUBE(target.string(), blob, false));
        if (!sameLut(got.lut, wantFirst.lut) && !sameLut(got.lut, wantSecond.lut)) ++mixed;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(mixed, 0) << "of 400 reads";
}

// ---- Files written by the fixture script ----

Rgb identity(float r, float g, float b) { return {r, g, b}; }
// Red depends on red and green and blue on red and blue, so swapped channels or axes change the
// grid.
Rgb warm(float r, float g, float b) { return {0.8f * r + 0.2f * g, g * g, 0.1f + 0.8f * b * (1.0f - 0.25f * r)}; }

// One kind of fixture file: its name after "<transform>_<points>", the reader,
// the largest output code (0 for text values) and the sizes written.
struct FixtureKind {
    const char* suffix;
    LUTMode mode;
    float top;
    std::vector<int> sizes;
};

// Built once on first use and shared by both fixture tests.
const std::vector<FixtureKind>& fixtureKinds() {
    static const std::vector<FixtureKind> kinds = {
        {".cube", LUTModeCube, 0, {17, 33, 65}},
        {"_indented.cube", LUTModeCube, 0, {17}},
        {"_10bit.3dl", LUTMode3dl, 1023, {17, 33, 65}},
        // The 65-point input-grid line in 12-bit codes is 305 characters.
        {"_12bit.3dl", LUTMode3dl, 4095, {17, 33, 65}},
        {"_16bit.3dl", LUTMode3dl, 65535, {17, 33, 65}},
        {"_lustre.3dl", LUTMode3dl, 4095, {33}},
        {"_lustre_14bit.3dl", LUTMode3dl, 16383, {33}},
    };
    return kinds;
}

struct Transform {
    const char* name;
    Rgb (*fn)(float, float, float);
};
const Transform kTransforms[] = {{"identity", identity}, {"warm", warm}};

std::string fixtureDir() {
    // Empty when QV_LUT_FIXTURES is unset; the tests then fail at their first assertion.
    const char* dir = std::getenv("QV_LUT_FIXTURES");
    return dir ? dir : "";
}

TEST(LutFixtureFiles, GridsMatchTheTransforms) {
    ASSERT_FALSE(fixtureDir().empty());
    for (const auto& t : kTransforms) {
        for (const auto& kind : fixtureKinds()) {
            for (int n : kind.sizes) {
                const std::string file = fixtureDir() + "/" + t.name + "_" + std::to_string(n) + kind.suffix;
                SCOPED_TRACE(file);
                std::string blob;
                Owned lut(Lut::loadFromFile(file, blob, false, kind.mode));
                ASSERT_EQ(lut.lut.size, n);
                // Every fixture file must read with the unit input range.
                EXPECT_FLOAT_EQ(lut.lut.inputMin, 0.0f);
                EXPECT_FLOAT_EQ(lut.lut.inputMax, 1.0f);
                const float top = kind.top;
                int bad = 0;
                // The loops run blue outermost and red innermost; reporting stops after a blue
                // plane in which the count of bad entries reached 5.
                for (int b = 0; b < n && bad < 5; ++b)
                    for (int g = 0; g < n; ++g)
                        for (int r = 0; r < n; ++r) {
                            // The expected value is the transform at the grid point, e.g. r = 8 of
                            // n = 17 gives 0.5.
                            Rgb want = t.fn(r / float(n - 1), g / float(n - 1), b / float(n - 1));
                            // For coded files the expected value is rounded to the nearest code:
                            // with top 1023, 0.5 becomes 512 / 1023.
                            if (top > 0)
                                want = {std::round(want.r * top) / top, std::round(want.g * top) / top,
                                        std::round(want.b * top) / top};
                            // Entry index r + n g + n^2 b, red fastest.
                            const float* e = lut.entry(r + n * g + n * n * b);
                            // The script rounds in double, the test in float: allow one step.
                            const float tol = top > 0 ? 1.01f / top : 2e-6f;
                            if (std::fabs(e[0] - want.r) > tol || std::fabs(e[1] - want.g) > tol ||
                                std::fabs(e[2] - want.b) > tol || e[3] != 1.0f) {
                                ADD_FAILURE() << "at " << r << "," << g << "," << b << ": " << e[0] << " "
                                              << e[1] << " " << e[2] << " want " << want.r << " " << want.g
                                              << " " << want.b;
                                ++bad;
                            }
                        }
            }
        }
    }
}

// The fixture files, copied with CRLF and with CR-only line ends, read into
// the same grids bit for bit. Of the 65-point files (large, and alike but for
// their values) only the one with a 305-character line is copied.
TEST(LutFixtureFiles, LineEndsDoNotChangeTheGrid) {
    ASSERT_FALSE(fixtureDir().empty());
    qv::test::TempRoot root;
    for (const auto& t : kTransforms) {
        for (const auto& kind : fixtureKinds()) {
            for (int n : kind.sizes) {
                // Of the 65-point files only "_12bit.3dl" is copied.
                if (n == 65 && std::string(kind.suffix) != "_12bit.3dl") continue;
                const std::string name = std::string(t.name) + "_" + std::to_string(n) + kind.suffix;
                const std::string text = qv::test::readFile(fixtureDir() + "/" + name);
                ASSERT_FALSE(text.empty()) << name;
                std::string blob;
                Owned original(Lut::loadFromFile(fixtureDir() + "/" + name, blob, false, kind.mode));
                ASSERT_EQ(original.lut.size, n) << name;
                const std::size_t floats = std::size_t(n) * n * n * 4;
                // Both copies are written to the same path in turn, each read and compared before
                // the next replaces it.
                for (const auto& [what, copy] : {std::pair{"CRLF", crlf(text)}, std::pair{"CR", crOnly(text)}}) {
                    SCOPED_TRACE(name + " with " + what + " line ends");
                    const fs::path path = root.path() / name;
                    qv::test::writeFile(path, copy);
                    Owned lut(Lut::loadFromFile(path.string(), blob, false, kind.mode));
                    ASSERT_EQ(lut.lut.size, n);
                    EXPECT_EQ(lut.lut.inputMin, original.lut.inputMin);
                    EXPECT_EQ(lut.lut.inputMax, original.lut.inputMax);
                    // Same grid bit for bit: size^3 entries of four floats.
                    EXPECT_EQ(0, std::memcmp(lut.lut.data, original.lut.data, floats * sizeof(float)));
                }
            }
        }
    }
}

// ---- Blob ----

std::vector<unsigned char> makeBlob(int length, std::int32_t n) {
    // A zeroed blob of length bytes, with n stored as a native 32-bit integer at byte 12 when the
    // blob holds at least 16 bytes.
    std::vector<unsigned char> blob(static_cast<std::size_t>(length), 0);
    if (length >= 16) std::memcpy(blob.data() + 12, &n, 4);
    return blob;
}

// The cases show a blob refused below 1000 bytes, with a grid size of 0, -1 or 257, or shorter
// than 3 N^3 + 88 bytes, as with 14826 bytes for N = 17, one short of 14827; with N = 4 the last
// entry would start at 88 + 63 * 15 = 1033.
TEST(LutBlob, RejectedBlobsAreEmptyButMarked) {
    struct Case {
        const char* what;
        int length;
        std::int32_t n;
    } cases[] = {
        {"999 bytes", 999, 2},
        {"size 0", 2000, 0},
        {"size -1", 2000, -1},
        {"size 257", 2000, 257},
        {"shorter than 3 N^3 + 88", 3 * 17 * 17 * 17 + 87, 17},
        // Passes the header checks, but with stride 1000/64 = 15 the last
        // entries would lie beyond the blob.
        {"entries beyond the end", 1000, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = makeBlob(c.length, c.n);
        // A rejected blob still has fromBlob set, with no grid, size 0 and an empty name.
        Owned lut(Lut(bytes.data(), c.length));
        EXPECT_TRUE(lut.lut.fromBlob);
        EXPECT_FALSE(lut.lut.valid);
        EXPECT_EQ(lut.lut.data, nullptr);
        EXPECT_EQ(lut.lut.size, 0);
        EXPECT_EQ(lut.lut.name[0], '\0');
    }
}

// The stride is the blob length over N^3 with integer division, entries starting at byte 88: 14827
// / 4913 = 3, 19740 / 4913 = 4, and 1000 / 8 = 125.
TEST(LutBlob, EntriesAndStride) {
    struct Case {
        const char* what;
        int n;
        int length;
        int stride;
    } cases[] = {
        {"stride 3", 17, 88 + 3 * 17 * 17 * 17, 3},
        {"stride 4 with a spare byte", 17, 88 + 4 * 17 * 17 * 17, 4},
        {"small grid, header counted in the stride", 2, 1000, 125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = makeBlob(c.length, c.n);
        const int entries = c.n * c.n * c.n;
        for (int k = 0; k < entries; ++k) {
            unsigned char* e = bytes.data() + 88 + k * c.stride;
            // Entry k gets k, 7 k and 255 - k, each cut to a byte.
            e[0] = static_cast<unsigned char>(k);
            e[1] = static_cast<unsigned char>(k * 7);
            e[2] = static_cast<unsigned char>(255 - k);
        }
        // Entry 0 is overwritten with 255, 0 and 128, so the top byte must read as 1.0 and 128 as
        // 128 / 255.
        bytes[88] = 255, bytes[89] = 0, bytes[90] = 128;
        Owned lut(Lut(bytes.data(), c.length));
        ASSERT_TRUE(lut.lut.valid);
        EXPECT_TRUE(lut.lut.fromBlob);
        EXPECT_EQ(lut.lut.size, c.n);
        EXPECT_EQ(lut.lut.channels, 4);
        EXPECT_EQ(lut.lut.name[0], '\0');
        expectEntry(lut.entry(0), {1.0f, 0.0f, 128 / 255.0f});
        // 128 / 255 is about 0.50196.
        EXPECT_NEAR(lut.entry(0)[2], 0.50196f, 1e-5);
        for (int k = 1; k < entries; ++k)
            expectEntry(lut.entry(k), {(k & 255) / 255.0f, ((k * 7) & 255) / 255.0f, ((255 - k) & 255) / 255.0f});
    }
}

// ---- Value operations ----

TEST(LutValue, CopyAllocateAndRelease) {
    Lut empty;
    Lut copy;
    // Copying an empty value gives an empty one.
    copy.copyFrom(empty);
    EXPECT_FALSE(copy.valid);
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.size, 0);

    // 2 × 2 × 2 entries of four floats, 32 in all.
    float* grid = new float[2 * 2 * 2 * 4];
    for (int i = 0; i < 32; ++i) grid[i] = float(i);
    // The constructor takes the grid, size, input range, name and channels; the result is valid
    // with allocatedSize 2.
    Lut source(grid, 2, -1.0f, 2.0f, "name", 4);
    EXPECT_TRUE(source.valid);
    EXPECT_EQ(source.allocatedSize, 2);

    Lut deep;
    deep.copyFrom(source);
    // copyFrom gives the copy its own grid: a later change to grid leaves deep unchanged.
    ASSERT_NE(deep.data, source.data);
    EXPECT_EQ(deep.size, 2);
    EXPECT_FLOAT_EQ(deep.inputMin, -1.0f);
    EXPECT_STREQ(deep.name, "name");
    EXPECT_EQ(deep.data[31], 31.0f);
    grid[31] = -5;
    EXPECT_EQ(deep.data[31], 31.0f);

    // Same size: the grid is kept; another size: replaced.
    float* before = deep.data;
    deep.allocate(2);
    EXPECT_EQ(deep.data, before);
    // Copying an empty value into deep drops its grid and makes it invalid.
    deep.copyFrom(empty);
    EXPECT_EQ(deep.data, nullptr);
    EXPECT_FALSE(deep.valid);

    // release leaves no grid and an invalid value.
    source.release();
    EXPECT_EQ(source.data, nullptr);
    EXPECT_FALSE(source.valid);
}

TEST(LutValue, RemoveCharsFromString) {
    std::string s = "\"a\"b'c\"";
    // Every character in the second string is removed wherever it appears.
    RemoveCharsFromString(s, "\"'");
    EXPECT_EQ(s, "abc");
}

}  // namespace
