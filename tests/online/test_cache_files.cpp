// LUT cache files: the record format, the scrambler, and LutManagerCache's
// load-once / write-back-when-loaded life cycle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lut_cache.h"
#include "paths.h"
#include "temp_root.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

using qv::test::readBytes;
using qv::test::writeFile;

// Appends the low width bytes of v, least significant first; for example v = 0x0102 with width 4
// appends 02 01 00 00.
void putLE(Bytes& b, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads four bytes at offset at as a little-endian value; the caller must make sure at + 4 does
// not pass the end of b.
std::uint32_t getLE32(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(b[at + i]) << (8 * i);
    return v;
}

// Takes the payload by value and runs unpackModel over it in place, giving the bytes a scrambling
// map writes for that payload. The Scrambler tests show the same call also undoes the scrambling.
Bytes scrambled(Bytes payload, const char* key = kCachePayloadKey) {
    unpackModel(payload.data(), payload.data(), payload.size(), key);
    return payload;
}

// Hand-made cache files of an int-key map.
struct FileBuilder {
    // The file built so far: a 12-byte header followed by the records appended with record().
    Bytes b;
    // Writes the 4-byte file tag and the 8-byte record count. Together they are the 12-byte
    // header, which is all an empty map saves. The count is stored as given and need not match the
    // records appended later, so tests can claim more or fewer records than there are.
    FileBuilder(std::uint64_t count) {
        putLE(b, 0x43254150, 4);
        putLE(b, count, 8);
    }
    // Appends one record: key, tag and length as 4 bytes each, then the scrambled payload, so a
    // record takes 12 + payload bytes. The default tag is the scrambled-record tag. length
    // overrides the stored length, so a record can claim more or fewer bytes than it carries.
    FileBuilder& record(std::int32_t key, const Bytes& payload, std::uint32_t tag = 0x4D537445,
                        std::optional<std::uint32_t> length = std::nullopt) {
        putLE(b, static_cast<std::uint32_t>(key), 4);
        putLE(b, tag, 4);
        putLE(b, length.value_or(static_cast<std::uint32_t>(payload.size())), 4);
        // The payload is scrambled even when a different tag is passed, so only the tag tells the
        // loader it is plain.
        const Bytes s = scrambled(payload);
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
};

// Parses the bytes from an in-memory stream, passing the whole size as the size bound, so the map
// name "t" never touches the disk.
CacheMap<int> loadIntMap(const Bytes& file) {
    CacheMap<int> map("t");
    const std::string s(file.begin(), file.end());
    std::istringstream in(s);
    map.loadFromStream(in, s.size());
    return map;
}

// A blob the Lut blob constructor accepts: N = 5, stride 8.
MemoryStruct validBlob(std::uint8_t seed) {
    MemoryStruct m;
    m.bytes.assign(88 + 125 * 8, 0);
    const std::int32_t n = 5;
    std::memcpy(m.bytes.data() + 12, &n, 4);
    for (int k = 0; k < 125; ++k) m.bytes[88 + k * 8] = static_cast<std::uint8_t>(seed + k);
    return m;
}

// Copies the string's characters into a MemoryStruct, byte for byte.
MemoryStruct bytesOf(const std::string& s) { return MemoryStruct{Bytes(s.begin(), s.end())}; }

// Members are initialized in declaration order, so root already exists when lutCacheFolder() is
// called to set folder.
class CacheFiles : public ::testing::Test {
protected:
    qv::test::TempRoot root;
    fs::path folder = qv::paths::lutCacheFolder();
    fs::path file(const char* name) const { return folder / name; }
};

// ---- File layout ----

TEST_F(CacheFiles, EmptyMapIsTwelveBytes) {
    fs::create_directories(folder);
    CacheMap<int> map("cachelt");
    map.setBasePath(folder.string(), '/');
    map.save();
    const Bytes b = readBytes(file("cachelt"));
    // The header only: the tag bytes, low byte first, then an 8-byte count of zero.
    EXPECT_EQ(b, (Bytes{0x50, 0x41, 0x25, 0x43, 0, 0, 0, 0, 0, 0, 0, 0}));

    CacheMap<int> again("cachelt");
    again.setBasePath(folder.string(), '/');
    again.load();
    EXPECT_TRUE(again.entries.empty());
}

// 12-byte header + 4 key + 4 tag + 4 length + 3 payload = 27 bytes.
TEST_F(CacheFiles, OneIntRecordIs27Bytes) {
    fs::create_directories(folder);
    CacheMap<int> map("cachelt");
    map.setBasePath(folder.string(), '/');
    map.add(7, MemoryStruct{{1, 2, 3}});
    map.save();
    const Bytes b = readBytes(file("cachelt"));
    ASSERT_EQ(b.size(), 27u);
    // The low half of the 8-byte count at offset 4.
    EXPECT_EQ(getLE32(b, 4), 1u);
    EXPECT_EQ(getLE32(b, 12), 7u);
    // The scrambled-record tag, stored little-endian, reads as these four characters.
    EXPECT_EQ(std::string(b.begin() + 16, b.begin() + 20), "EtSM");
    EXPECT_EQ(getLE32(b, 20), 3u);
    EXPECT_EQ(Bytes(b.begin() + 24, b.end()), scrambled({1, 2, 3}));
    // save() scrambles a copy; the entry in memory keeps the plain bytes.
    EXPECT_EQ(map.entries[7].bytes, (Bytes{1, 2, 3}));  // the stored copy stays plain

    CacheMap<int> again("cachelt");
    again.setBasePath(folder.string(), '/');
    again.load();
    ASSERT_EQ(again.entries.size(), 1u);
    EXPECT_EQ(again.entries[7].bytes, (Bytes{1, 2, 3}));
}

// With scramble off, the map writes the plain tag and leaves the payload as is at offset 24. The
// map that reads the file must also have scramble off, because a scrambling map refuses the plain
// tag.
TEST_F(CacheFiles, PlainMapWritesPtSMAndReadsItBack) {
    CacheMap<int> map("plain");
    map.scramble = false;
    map.add(-3, MemoryStruct{{9, 8}});
    std::ostringstream out;
    map.saveToStream(out);
    const std::string s = out.str();
    EXPECT_EQ(s.substr(16, 4), "PtSM");
    EXPECT_EQ(s.substr(24), std::string("\x09\x08", 2));
    CacheMap<int> again("plain");
    again.scramble = false;
    std::istringstream in(s);
    again.loadFromStream(in, s.size());
    EXPECT_EQ(again.entries[-3].bytes, (Bytes{9, 8}));
}

// Each string-key record holds a 256-byte scrambled key field plus tag and length: 12 + 2 * (256 +
// 8) + 4 + 5 = 553 bytes. Neither key appears in plain text, and the 300-byte key comes back cut
// to 255 bytes.
TEST_F(CacheFiles, StringKeysAreScrambledAndCutTo255) {
    CacheMap<std::string> map("cacheic");
    const std::string longKey(300, 'k');
    map.add(longKey, bytesOf("icon"));
    map.add("Folder/Sub", bytesOf("other"));
    std::ostringstream out;
    map.saveToStream(out);
    const std::string s = out.str();
    EXPECT_EQ(s.size(), 12u + 2 * (256 + 8) + 4 + 5);
    EXPECT_EQ(s.find("Folder/Sub"), std::string::npos);
    EXPECT_EQ(s.find("kkkkkkkk"), std::string::npos);

    CacheMap<std::string> again("cacheic");
    std::istringstream in(s);
    again.loadFromStream(in, s.size());
    ASSERT_EQ(again.entries.size(), 2u);
    EXPECT_EQ(again.entries.count(longKey), 0u);
    EXPECT_EQ(again.entries[longKey.substr(0, 255)].bytes, bytesOf("icon").bytes);
    EXPECT_EQ(again.entries["Folder/Sub"].bytes, bytesOf("other").bytes);
}

// Both writers pad to exactly 256 bytes, so two fields make 512. The Enc pair scrambles the field
// and unscrambles it when reading.
TEST(FixedSizedStrings, PlainAndScrambledFields) {
    std::ostringstream out;
    WriteFixedSizedString<256>(out, "abc");
    WriteFixedSizedStringEnc<256>(out, "abc");
    const std::string s = out.str();
    ASSERT_EQ(s.size(), 512u);
    EXPECT_EQ(s.substr(0, 4), std::string("abc\0", 4));
    // Everything from the terminating zero at offset 3 to the end of the first field is zero.
    EXPECT_EQ(s.substr(3, 253), std::string(253, '\0'));
    EXPECT_NE(s.substr(256, 3), "abc");
    std::istringstream in(s);
    EXPECT_EQ(ReadFixedSizedString<256>(in), "abc");
    EXPECT_EQ(ReadFixedSizedStringEnc<256>(in), "abc");
    // The stream is already past both fields, so the read fails and gives an empty string instead
    // of throwing.
    EXPECT_EQ(ReadFixedSizedString<256>(in), "");  // stream failed: empty
    // A field with no zero byte reads as all 256 bytes.
    std::istringstream full(std::string(256, 'z'));
    EXPECT_EQ(ReadFixedSizedString<256>(full), std::string(256, 'z'));
}

// ---- Records that do not load ----

TEST(CacheRecords, BadInputAddsNothingPastTheFirstBrokenRecord) {
    const Bytes p1 = {1, 1, 1}, p2 = {2, 2}, p3 = {3};
    struct Case {
        const char* what;
        Bytes file;
        std::vector<int> keys;  // keys expected after loading
    } cases[] = {
        {"three good records", FileBuilder(3).record(1, p1).record(2, p2).record(3, p3).b, {1, 2, 3}},
        {"plain tag in a scrambling map", FileBuilder(1).record(1, p1, 0x4D537450).b, {}},
        {"length above the bound", FileBuilder(1).record(1, p1, 0x4D537445, 0x40000001).b, {}},
        {"length with its top bit set", FileBuilder(1).record(1, p1, 0x4D537445, 0x80000003).b, {}},
        {"length beyond the file", FileBuilder(2).record(1, p1).record(2, p2, 0x4D537445, 1000).b, {1}},
        {"broken record stops the reading",
         FileBuilder(3).record(1, p1).record(2, p2, 0x12345678).record(3, p3).b, {1}},
        {"zero-length record adds nothing, reading goes on",
         FileBuilder(3).record(1, p1).record(2, {}).record(3, p3).b, {1, 3}},
        {"count larger than the records", FileBuilder(5).record(1, p1).record(2, p2).b, {1, 2}},
        {"count zero", FileBuilder(0).record(1, p1).b, {}},
        {"truncated inside a payload", [&] {
             // Dropping the last byte leaves record 2 one payload byte short, so only record 1
             // loads.
             Bytes b = FileBuilder(2).record(1, p1).record(2, {5, 5, 5, 5}).b;
             b.pop_back();
             return b;
         }(), {1}},
        {"later record replaces an earlier one", FileBuilder(2).record(1, p1).record(1, p2).b, {1}},
    };
    // The keys are sorted so the comparison does not depend on the order the map iterates in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CacheMap<int> map = loadIntMap(c.file);
        std::vector<int> keys;
        for (const auto& e : map.entries) keys.push_back(e.first);
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, c.keys);
    }
    // With a duplicate key, the later record's payload wins.
    EXPECT_EQ(loadIntMap(FileBuilder(2).record(1, p1).record(1, p2).b).entries[1].bytes, p2);
}

// goodRecord is 12 + 12 + 1 = 25 bytes long.
TEST(CacheRecords, FileHeaderChecks) {
    Bytes goodRecord = FileBuilder(1).record(1, {1}).b;
    Bytes wrongTag = goodRecord;
    // Flipping one bit of the first tag byte is enough for the whole file to be refused.
    wrongTag[0] ^= 1;
    // Count equal to the file size (in bytes) is refused.
    Bytes countIsSize = goodRecord;
    const std::uint64_t size = countIsSize.size();
    // The count is overwritten in host byte order with 25, the file's own length. That count is
    // refused.
    std::memcpy(countIsSize.data() + 4, &size, 8);
    Bytes countBelowSize = countIsSize;
    const std::uint64_t below = size - 1;
    std::memcpy(countBelowSize.data() + 4, &below, 8);

    EXPECT_TRUE(loadIntMap(wrongTag).entries.empty());
    EXPECT_TRUE(loadIntMap(countIsSize).entries.empty());
    // A count of 24, one below the file size, passes the header check, and the single record loads
    // as in the "count larger than the records" case.
    EXPECT_EQ(loadIntMap(countBelowSize).entries.size(), 1u);
    // Two bytes are shorter than the 12-byte header, and no bytes at all are too; both load
    // nothing.
    EXPECT_TRUE(loadIntMap(Bytes{0x50, 0x41}).entries.empty());
    EXPECT_TRUE(loadIntMap(Bytes{}).entries.empty());
}

// Only the parent is created beforehand. load() on an absent file keeps the entry added earlier
// and creates the cache folder itself.
TEST_F(CacheFiles, MissingFileKeepsWhatTheMapHolds) {
    fs::create_directories(folder.parent_path());
    CacheMap<int> map("absent");
    map.setBasePath(folder.string(), '/');
    map.add(1, MemoryStruct{{1}});
    map.load();
    EXPECT_EQ(map.entries.size(), 1u);
    EXPECT_TRUE(fs::is_directory(folder));
}

// ---- Scrambler ----

TEST(Scrambler, RoundTripAndKeys) {
    std::string text(1000, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31);
    std::string once = text;
    encodeModel(once, kCachePayloadKey);
    EXPECT_NE(once, text);
    std::string twice = once;
    encodeModel(twice, kCachePayloadKey);
    EXPECT_EQ(twice, text);

    std::string other = text;
    encodeModel(other, kCacheStringKey);
    EXPECT_NE(other, once);

    // Out of place gives the same as in place; every buffer starts afresh.
    std::string out(text.size(), '\0');
    unpackModel(reinterpret_cast<const unsigned char*>(text.data()), reinterpret_cast<unsigned char*>(out.data()),
                text.size(), kCachePayloadKey);
    EXPECT_EQ(out, once);
    std::string head = text.substr(0, 10);
    encodeModel(head, kCachePayloadKey);
    EXPECT_EQ(head, once.substr(0, 10));
}

TEST(Scrambler, SeedingAndKeystreamArePinned) {
    // Files written by earlier versions must stay readable: these values
    // change only if the scrambler's constants do.
    EXPECT_EQ(std::strlen(kCachePayloadKey), 8u);
    EXPECT_EQ(std::strlen(kCacheStringKey), 12u);
    // After seeding from the payload key, the top bits of both state words are clear.
    xorshift64_state st{};
    agoshift64init(&st, kCachePayloadKey);
    EXPECT_EQ(st.state >> 63, 0u);
    EXPECT_EQ(st.addend >> 63, 0u);
    // Scrambling eight zero bytes must give exactly these fixed bytes; any change to seeding or to
    // the keystream changes them.
    std::string zeros(8, '\0');
    encodeModel(zeros, kCachePayloadKey);
    EXPECT_EQ(Bytes(zeros.begin(), zeros.end()), (Bytes{0x3b, 0xb5, 0x66, 0x50, 0x8c, 0xe9, 0xe0, 0x5b}));
}

// ---- LutManagerCache ----

TEST_F(CacheFiles, ExcludedFolderAnswersEmptyWithoutLoading) {
    LutManagerCache cache;
    EXPECT_EQ(cache.folder, folder.string());
    cache.browseAnswers["Top/LUTpacks/x"] = "[1]";
    // The stored answer is not given out for this folder, and the lookup does not load the cache.
    EXPECT_EQ(cache.getLutBrowse("Top/LUTpacks/x"), "");
    EXPECT_FALSE(cache.loaded);
    // addLutBrowse loads the cache, unlike the excluded lookup above.
    cache.addLutBrowse("Top/Film", "[2]");
    EXPECT_TRUE(cache.loaded);
    EXPECT_EQ(cache.getLutBrowse("Top/Film"), "[2]");
    // Folder names are matched case-sensitively.
    EXPECT_EQ(cache.getLutBrowse("Top/film"), "");
    cache.InvalidateLutBrowseContents();
    EXPECT_EQ(cache.getLutBrowse("Top/Film"), "");
}

// addLut keeps the rejected bytes in blobCacheMap and returns a non-null Lut marked invalid but
// from a blob, so a later getLut returns that same object instead of null.
TEST_F(CacheFiles, RejectedBlobIsStoredAsAnEmptyLut) {
    LutManagerCache cache;
    MemoryStruct junk = bytesOf("not a lut");
    Lut* stored = cache.addLut(4, junk);
    EXPECT_FALSE(cache.loaded);  // addLut does not load
    ASSERT_NE(stored, nullptr);
    EXPECT_FALSE(stored->valid);
    EXPECT_TRUE(stored->fromBlob);
    EXPECT_EQ(cache.blobCacheMap.entries[4].bytes, junk.bytes);
    Lut* again = cache.getLut(4);
    ASSERT_EQ(again, stored);
    EXPECT_FALSE(again->valid);
    // An id never added gives null.
    EXPECT_EQ(cache.getLut(5), nullptr);
}

// Neither addLut call loads the cache, so destroying it saves none of the three files, even after
// a duplicate add.
TEST_F(CacheFiles, NeverLoadedCacheWritesNothing) {
    {
        LutManagerCache cache;
        MemoryStruct blob = validBlob(1);
        cache.addLut(1, blob);
        cache.addLut(1, blob);
    }
    EXPECT_FALSE(fs::exists(file("cachelt")));
    EXPECT_FALSE(fs::exists(file("cacheps")));
    EXPECT_FALSE(fs::exists(file("cacheic")));
}

// The 4-byte cachelt is shorter than a header, so it loads nothing and is replaced on save.
TEST_F(CacheFiles, LoadedCachePersistsAndRewritesAllThreeFiles) {
    fs::create_directories(folder);
    // A presets file from an earlier run: read and written back unchanged.
    const Bytes ps = FileBuilder(1).record(11, {4, 5, 6}).b;
    writeFile(file("cacheps"), ps);
    // A broken blob file is replaced.
    writeFile(file("cachelt"), Bytes{'j', 'u', 'n', 'k'});
    {
        LutManagerCache cache;
        MemoryStruct blob = validBlob(10);
        cache.addLut(3, blob);
        MemoryStruct icon = bytesOf("\x89PNG...");
        MemoryStruct* storedIcon = cache.addIcon("Film/Warm", icon);
        ASSERT_NE(storedIcon, nullptr);
        EXPECT_EQ(storedIcon->bytes, icon.bytes);
        cache.addIcon("Gone", icon);
        // deleteIcon returns how many entries it removed: 1 the first time, then 0.
        EXPECT_EQ(cache.deleteIcon("Gone"), 1u);
        EXPECT_EQ(cache.deleteIcon("Gone"), 0u);
        // The earlier run's presets record is already in memory here, though addLut does not load;
        // one of the icon calls loaded the files.
        EXPECT_EQ(cache.psCacheMap.entries.size(), 1u);
        cache.addLutBrowse("Film", "[]");
    }
    // The presets file comes back byte for byte, even though nothing in this run changed it.
    EXPECT_EQ(readBytes(file("cacheps")), ps);
    ASSERT_TRUE(fs::exists(file("cachelt")));
    ASSERT_TRUE(fs::exists(file("cacheic")));

    LutManagerCache next;
    // getLut on a fresh cache loads the files saved by the previous cache.
    Lut* lut = next.getLut(3);
    ASSERT_NE(lut, nullptr);
    ASSERT_TRUE(lut->valid);
    EXPECT_EQ(lut->size, 5);
    // Float 8 is seed 10 + 2 = 12, the first byte of entry 2, which puts each grid entry at four
    // floats.
    EXPECT_FLOAT_EQ(lut->data[4 * 2], 12 / 255.0f);
    ASSERT_NE(next.getIcon("Film/Warm"), nullptr);
    EXPECT_EQ(next.getIcon("Film/Warm")->bytes, bytesOf("\x89PNG...").bytes);
    EXPECT_EQ(next.getIcon("Gone"), nullptr);
    // Browse answers are never written to a file, so a new cache has none.
    EXPECT_EQ(next.getLutBrowse("Film"), "");  // answers live in memory only
}

// ---- Bounds (small limits so the tests stay fast) ----

std::vector<int> intKeys(const CacheMap<int>& map) {
    std::vector<int> keys;
    for (const auto& e : map.entries) keys.push_back(e.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// record is the on-disk size of one validBlob record; the capacity is set to exactly three of
// them.
TEST_F(CacheFiles, LutBoundDropsTheBlobUsedLongestAgoAndItsLut) {
    const std::uint64_t record = CacheMap<int>::recordBytes(validBlob(0));
    {
        LutManagerCache cache;
        EXPECT_EQ(cache.blobCacheMap.capacity, LutManagerCache::kMaxLutBytes);
        EXPECT_EQ(cache.iconCacheMap.capacity, LutManagerCache::kMaxIconBytes);
        cache.blobCacheMap.capacity = 3 * record;
        for (int id = 1; id <= 3; ++id) {
            MemoryStruct blob = validBlob(static_cast<std::uint8_t>(id));
            cache.addLut(id, blob);
        }
        // Refreshes 1's use, leaving 2 as the blob used longest ago. This getLut also loads the
        // cache, which is why the destructor writes cachelt.
        ASSERT_NE(cache.getLut(1), nullptr);  // 1 is now used after 2 and 3
        MemoryStruct blob = validBlob(4);
        ASSERT_TRUE(cache.addLut(4, blob)->valid);
        EXPECT_EQ(intKeys(cache.blobCacheMap), (std::vector<int>{1, 3, 4}));
        EXPECT_EQ(cache.getLut(2), nullptr);  // dropped from memory too
        EXPECT_EQ(cache.liveGrids(), 3u);     // its grid freed, not kept aside
        // After eviction, storedBytes() is back to exactly the three-record bound.
        EXPECT_EQ(cache.blobCacheMap.storedBytes(), 3 * record);
    }
    // The file holds the three records, used longest ago first: 3, 1, 4.
    EXPECT_EQ(fs::file_size(file("cachelt")), 12 + 3 * record);
    LutManagerCache next;
    next.blobCacheMap.capacity = 3 * record;
    // The capacity is set before the first getLut because loading reads only up to the bound.
    // Using 4 keeps the file's order 3, 1, 4, so adding 5 evicts 3.
    ASSERT_NE(next.getLut(4), nullptr);
    MemoryStruct blob = validBlob(5);
    next.addLut(5, blob);
    EXPECT_EQ(intKeys(next.blobCacheMap), (std::vector<int>{1, 4, 5}));
}

// The first addLut fits under the default bound; the bound is then lowered to one byte below a
// single record.
TEST_F(CacheFiles, BlobLargerThanTheWholeBoundIsNotKept) {
    LutManagerCache cache;
    MemoryStruct blob = validBlob(1);
    cache.addLut(7, blob);
    cache.blobCacheMap.capacity = CacheMap<int>::recordBytes(blob) - 1;
    MemoryStruct newer = validBlob(9);
    Lut* lut = cache.addLut(7, newer);
    ASSERT_TRUE(lut->valid);  // handed out for this run
    EXPECT_FLOAT_EQ(lut->data[0], 9 / 255.0f);
    // Replacing id 7 with a blob that cannot fit removes the old record as well as the new one.
    EXPECT_TRUE(cache.blobCacheMap.entries.empty());  // and the older blob is not left behind
    EXPECT_EQ(cache.blobCacheMap.storedBytes(), 0u);
}

// Every icon record has the same size because the key field is fixed, so two records fill the
// bound.
TEST_F(CacheFiles, IconBoundAndLongKeys) {
    LutManagerCache cache;
    MemoryStruct icon = bytesOf(std::string(100, 'i'));
    const std::uint64_t record = CacheMap<std::string>::recordBytes(icon);
    cache.iconCacheMap.capacity = 2 * record;
    ASSERT_NE(cache.addIcon("A", icon), nullptr);
    ASSERT_NE(cache.addIcon("B", icon), nullptr);
    // Refreshes A, so adding C evicts B.
    ASSERT_NE(cache.getIcon("A"), nullptr);
    ASSERT_NE(cache.addIcon("C", icon), nullptr);
    EXPECT_EQ(cache.getIcon("B"), nullptr);
    EXPECT_NE(cache.getIcon("A"), nullptr);
    // A key the file would cut is refused; 255 bytes still fit.
    EXPECT_EQ(cache.addIcon(std::string(256, 'k'), icon), nullptr);
    // The 255-byte key evicts C, the entry used longest ago, because A was refreshed at the lookup
    // above. That leaves A and the long key, two entries.
    EXPECT_NE(cache.addIcon(std::string(255, 'k'), icon), nullptr);
    EXPECT_EQ(cache.iconCacheMap.entries.size(), 2u);
    EXPECT_EQ(cache.iconCacheMap.entries.count(std::string(256, 'k').substr(0, 255)), 1u);
}

// A key the file would give back as another folder's (cut at 255 bytes, or
// ended at a zero byte) is never cached: after a save and a reload, the
// folder the cut key names keeps its own icon, or none.
TEST_F(CacheFiles, KeysTheFileWouldChangeAreNeverCached) {
    // A 256-byte key would be cut to 255, "Warm\0evil" would read back as "Warm", and a lone zero
    // byte would read back as an empty key.
    const std::string keys[] = {std::string(256, 'k'), std::string("Warm\0evil", 9), std::string("\0", 1)};
    for (const std::string& key : keys) {
        SCOPED_TRACE(key.size());
        // Each case starts with no cache files, so the previous case's save cannot affect it.
        fs::remove_all(folder);
        {
            LutManagerCache cache;
            MemoryStruct own = bytesOf("own icon");
            MemoryStruct other = bytesOf("other icon");
            ASSERT_NE(cache.addIcon("Warm", own), nullptr);
            EXPECT_EQ(cache.addIcon(key, other), nullptr);
            EXPECT_EQ(cache.getIcon(key), nullptr);
        }
        LutManagerCache again;
        ASSERT_NE(again.getIcon("Warm"), nullptr);
        EXPECT_EQ(again.getIcon("Warm")->bytes, bytesOf("own icon").bytes);
        EXPECT_EQ(again.iconCacheMap.entries.size(), 1u);
    }
}

// Each record is 12 + 50 = 62 bytes. A bound of 258 holds four of them (248 bytes), and the fifth
// would end at 310, so only keys 0 to 3 load.
TEST_F(CacheFiles, FileLargerThanTheBoundIsReadUpToIt) {
    fs::create_directories(folder);
    const Bytes payload(50, 7);
    FileBuilder builder(10);
    for (int key = 0; key < 10; ++key) builder.record(key, payload);
    writeFile(file("cachelt"), builder.b);
    CacheMap<int> map("cachelt");
    map.capacity = 4 * (12 + 50) + 10;  // four records and part of a fifth
    map.setBasePath(folder.string(), '/');
    map.load();
    EXPECT_EQ(intKeys(map), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(map.entries[3].bytes, payload);
}

TEST_F(CacheFiles, SavingReplacesALinkInsteadOfWritingThroughIt) {
    fs::create_directories(folder);
    const fs::path victim = root.path() / "victim.txt";
    writeFile(victim, Bytes{'k', 'e', 'e', 'p'});
    fs::create_symlink(victim, file("cacheic"));
    {
        LutManagerCache cache;
        MemoryStruct icon = bytesOf("png");
        cache.addIcon("F", icon);
    }
    EXPECT_EQ(readBytes(victim), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(fs::is_symlink(file("cacheic")));
    // 12-byte header + 256-byte key field + tag and length + 3 payload bytes = 279.
    EXPECT_EQ(fs::file_size(file("cacheic")), 12u + 256 + 8 + 3);
    // Nothing written along the way by the save stays in the folder.
    for (const auto& entry : fs::directory_iterator(folder))  // no temporary files left
        EXPECT_TRUE(entry.path().filename() == "cachelt" || entry.path().filename() == "cacheps" ||
                    entry.path().filename() == "cacheic")
            << entry.path();
}

// The cache folder is shared (/var/tmp): what another user put under a
// cache file's name is not followed, not waited on and not read; the
// cache's own file replaces it.
TEST_F(CacheFiles, SharedFolderEntriesAreNotRead) {
    fs::create_directories(folder);
    const Bytes valid = FileBuilder(1).record(7, validBlob(3).bytes).b;
    const fs::path victim = root.path() / "victim";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"link to a valid cache file", [&] { fs::create_symlink(victim, file("cachelt")); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file("cachelt").c_str(), 0666), 0); }},
        {"another user's valid cache file",
         [&] {
             writeFile(file("cachelt"), valid);
             ASSERT_EQ(::chown(file("cachelt").c_str(), ::geteuid() + 12345, static_cast<gid_t>(-1)), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(victim, valid);
        fs::remove(file("cachelt"));
        c.plant();
        {
            LutManagerCache cache;
            // The lookup runs on its own thread so that a reader blocked on the FIFO shows up as a
            // timeout rather than a hung test.
            auto lookup = std::async(std::launch::async, [&] { return cache.getLut(7); });
            if (lookup.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                // A non-blocking writer opening the FIFO lets a blocked reader's open return, so
                // the thread can be joined before the failure is reported.
                const int fd = ::open(file("cachelt").c_str(), O_WRONLY | O_NONBLOCK);  // release the reader
                if (fd >= 0) ::close(fd);
                lookup.wait();
                ADD_FAILURE() << "loading blocked";
            }
            EXPECT_EQ(lookup.get(), nullptr);
        }
        EXPECT_EQ(readBytes(victim), valid);
        struct stat st {};
        ASSERT_EQ(::lstat(file("cachelt").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        // getLut loaded the cache, so its destructor saved its empty 12-byte file in place of the
        // planted entry.
        EXPECT_EQ(st.st_size, 12);  // the cache's own, empty file
    }
}

// A cache folder that is not the user's own (another user's, or a link
// planted under its name) is not used at all: nothing read, nothing written.
TEST_F(CacheFiles, FolderThatIsNotTheUsersOwnIsNotUsed) {
    const Bytes valid = FileBuilder(1).record(7, validBlob(3).bytes).b;
    const fs::path elsewhere = root.path() / "elsewhere";
    struct Case {
        const char* what;
        // The folder where the planted cachelt physically lives, checked afterwards for reads and
        // writes.
        fs::path holder;  // where the cache files end up
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"another user's folder", folder,
         [&] {
             fs::create_directories(folder);
             ASSERT_EQ(::chown(folder.c_str(), ::geteuid() + 12345, static_cast<gid_t>(-1)), 0);
         }},
        {"a link to a folder", elsewhere,
         [&] {
             fs::create_directories(elsewhere);
             fs::create_directories(folder.parent_path());
             fs::create_symlink(elsewhere, folder);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::remove_all(elsewhere);
        c.plant();
        writeFile(c.holder / "cachelt", valid);
        {
            LutManagerCache cache;
            EXPECT_EQ(cache.getLut(7), nullptr);
            MemoryStruct icon = bytesOf("png");
            cache.addIcon("F", icon);
        }
        // The valid file is left untouched and yields nothing, and addIcon's save writes no
        // cacheic.
        EXPECT_EQ(readBytes(c.holder / "cachelt"), valid);
        EXPECT_FALSE(fs::exists(c.holder / "cacheic"));
    }
}

// A replaced grid lives on while a holder's share of it does (as a gallery
// entry keeps one), and not a moment longer; a share outlives the cache.
TEST_F(CacheFiles, ReplacedLutStaysReadableForHoldersOfAShare) {
    auto cache = std::make_unique<LutManagerCache>();
    MemoryStruct first = validBlob(1), second = validBlob(2);
    // share() gives a handle that keeps the grid alive after addLut replaces id 9's Lut.
    SharedLut held = cache->share(*cache->addLut(9, first));
    Lut* replaced = cache->addLut(9, second);
    EXPECT_NE(replaced->data, held.lut.data);
    EXPECT_FLOAT_EQ(held.lut.data[0], 1 / 255.0f);
    EXPECT_FLOAT_EQ(replaced->data[0], 2 / 255.0f);
    EXPECT_EQ(cache->liveGrids(), 2u);
    // Dropping the last share frees the replaced grid at once, bringing the count back to 1.
    held = SharedLut{};
    EXPECT_EQ(cache->liveGrids(), 1u);

    SharedLut last = cache->share(*replaced);
    EXPECT_EQ(cache->share(Lut()).grid, nullptr);  // no grid, nothing to share
    // The share's grid outlives the cache itself.
    cache.reset();
    EXPECT_FLOAT_EQ(last.lut.data[0], 2 / 255.0f);
}

// 240 rounds over ids taken modulo 17 touch all 17 ids, so each ends in luts and iconCacheMap. The
// default bounds hold them all.
TEST_F(CacheFiles, ConcurrentUseThroughTheCacheLock) {
    LutManagerCache cache;
    constexpr int kThreads = 6, kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const int id = (t * kRounds + i) % 17;
                {
                    // The client's pattern: look up, download on a miss, use.
                    std::lock_guard<LutManagerCache> guard(cache);
                    Lut* lut = cache.getLut(id);
                    if (!lut || !lut->valid) {
                        MemoryStruct blob = validBlob(static_cast<std::uint8_t>(id));
                        lut = cache.addLut(id, blob);
                    }
                    // validBlob(id) puts id in entry 0's first byte, so its first float must be id
                    // / 255.
                    if (!lut->valid || lut->data[0] != id / 255.0f) ++failures;
                }
                const std::string folderName = "F" + std::to_string(id);
                MemoryStruct icon = bytesOf(folderName);
                cache.addIcon(folderName, icon);
                cache.addLutBrowse(folderName, "[" + std::to_string(id) + "]");
                const std::string answer = cache.getLutBrowse(folderName);
                // An empty answer is allowed because another thread's InvalidateLutBrowseContents
                // may have run in between.
                if (!answer.empty() && answer != "[" + std::to_string(id) + "]") ++failures;
                if (i % 10 == 0) cache.InvalidateLutBrowseContents();
                std::lock_guard<LutManagerCache> guard(cache);
                MemoryStruct* stored = cache.getIcon(folderName);
                if (!stored || stored->bytes != icon.bytes) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(cache.luts.size(), 17u);
    EXPECT_EQ(cache.iconCacheMap.entries.size(), 17u);
}

TEST(CacheHelpers, LowerCaseAndFolderCreation) {
    // Only ASCII letters are lowered: "Ä" stays as it is while "B" becomes "b".
    EXPECT_EQ(ToLowerCase("LutPacks/ÄB"), "lutpacks/Äb");
    qv::test::TempRoot root;
    const std::string made = (root.path() / "made").string();
    testing::internal::CaptureStdout();
    std::vector<std::string> errors;
    EnsureFolderExists(made, [&](std::string m) { errors.push_back(m); });
    // An empty path reports nothing to the callback, which the expected error list confirms.
    EnsureFolderExists("", [&](std::string m) { errors.push_back(m); });
    const std::string missingParent = (root.path() / "no" / "such").string();
    // The parent "no" does not exist and is not created, so creating the folder fails.
    EnsureFolderExists(missingParent, [&](std::string m) { errors.push_back(m); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ((fs::status(made).permissions() & fs::perms::others_write), fs::perms::none);
    EXPECT_NE(out.find("Creating folder " + made + "\n"), std::string::npos);
    // The printed message quotes the path, while the callback receives it without quotes.
    EXPECT_NE(out.find("Error creating folder '" + missingParent + "'\n"), std::string::npos);
    EXPECT_EQ(errors, std::vector<std::string>{"Error creating folder " + missingParent});
}

}  // namespace
