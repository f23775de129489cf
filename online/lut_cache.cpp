/*
 * Keeps the on-disk caches of the LUT service as three CacheMap instances: blobCacheMap keyed by
 * LUT id, plus psCacheMap and iconCacheMap. Each map loads a capped prefix of its file, evicts the
 * least recently used records to stay within a byte capacity, and saves by replacing its file
 * atomically. Payloads and string keys can be XORed with a keystream derived from a key text, and
 * the same routine both scrambles and unscrambles. LutManagerCache guards everything with a
 * recursive mutex, and most accessors load the maps on first use. It decodes each cached blob into
 * a Lut and owns each decoded grid through a shared_ptr, so a SharedLut can keep a grid alive
 * after eviction. The maps are saved on destruction, but only once they were loaded.
 */
#include "lut_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <type_traits>

#include "paths.h"
#include "safe_file.h"

// Fixed for good: existing cache files must stay readable.
const char* const kCachePayloadKey = "Pq7#vR2m";
const char* const kCacheStringKey = "kT9$wL4nZx1e";

namespace {

constexpr std::uint64_t kSeedA = 0x2545F4914F6CDD1DULL;
constexpr std::uint64_t kSeedB = 0x1E3779B97F4A7C15ULL;
constexpr int kRotation = 11;
constexpr std::uint64_t kStep = 7;
// Both seed words are masked to 63 bits after every key character, so the top bit of state and
// addend is always clear when the init returns.
constexpr std::uint64_t kLow63 = 0x7FFFFFFFFFFFFFFFULL;

// Record tags say whether a payload is scrambled. loadStruct refuses a record whose tag does not
// match the map's scramble setting.
constexpr std::uint32_t kTagScrambled = 0x4D537445;  // "EtSM"
constexpr std::uint32_t kTagPlain = 0x4D537450;      // "PtSM"

// r must lie in 1..63, since with r = 0 the right shift would cover the full width. The only call
// passes 11.
std::uint64_t rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// Key byte j of the keystream, for j = 0 .. n-1 in turn.
class Keystream {
public:
    explicit Keystream(const std::string& keyText) { agoshift64init(&st_, keyText); }
    // Each call advances the xorshift state in two halves. Between them it takes the key byte as
    // the low 8 bits of state plus addend minus 7 times the call count, and the first call uses a
    // count of 1.
    std::uint8_t next() {
        st_.state ^= st_.state << 13;
        st_.state ^= st_.state >> 7;
        ++j_;
        const auto key = static_cast<std::uint8_t>(st_.state + st_.addend - kStep * j_);
        st_.state ^= st_.state << 17;
        return key;
    }

private:
    xorshift64_state st_{};
    std::uint64_t j_ = 0;
};

// XOR with the keystream is its own inverse, so this one routine scrambles on save and unscrambles
// on load. The keystream restarts with each call, so every field and payload begins at key byte 0.
void scramble(std::uint8_t* bytes, std::size_t n, const std::string& keyText) {
    unpackModel(bytes, bytes, n, keyText);
}

template <typename T>
void writeLE(std::ostream& out, T value) {
    unsigned char b[sizeof(T)];
    // Bytes go out least significant first, whatever the host order. Signed values are converted
    // through uint64, so their two's complement bits are written.
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * i));
    out.write(reinterpret_cast<const char*>(b), sizeof b);
}

template <typename T>
bool readLE(std::istream& in, T& value) {
    unsigned char b[sizeof(T)];
    if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    // Narrowing back to T recovers signed values, so bytes FF FF FF FF read as int32_t give -1.
    value = static_cast<T>(v);
    return true;
}

// Reads fd up to its end or maxBytes, whichever comes first: the rest of a
// longer file stays unread.
bool readPrefix(int fd, std::uint64_t maxBytes, std::string& out) {
    out.clear();
    char buf[65536];
    // Reads in chunks of at most 64 KiB and never asks for more than remains below maxBytes. EINTR
    // retries the read, while any other error discards what was read.
    while (out.size() < maxBytes) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, maxBytes - out.size()));
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.clear();
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Gives the bytes from the stream's position to fileSize, or 0 when tellg fails or the position is
// at or past the end. loadStruct uses it to refuse lengths that the data cannot hold.
std::uint64_t remainingBytes(std::istream& in, std::uint64_t fileSize) {
    const auto pos = in.tellg();
    if (pos < 0) return 0;
    const auto at = static_cast<std::uint64_t>(pos);
    return at < fileSize ? fileSize - at : 0;
}

template <std::size_t N>
std::string fieldToString(const char* field) {
    // strnlen stops at the first NUL or after N bytes, so an unterminated field still gives at
    // most N characters.
    return std::string(field, strnlen(field, N));
}

template <std::size_t N>
void writeField(std::ostream& out, const std::string& text, bool scrambled) {
    char field[N] = {};
    // At most N - 1 bytes are copied, so at least one NUL remains before scrambling. A 300-byte
    // text in a 256-byte field keeps its first 255 bytes.
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
    if (scrambled) scramble(reinterpret_cast<std::uint8_t*>(field), N, kCacheStringKey);
    out.write(field, N);
}

template <std::size_t N>
std::string readField(std::istream& in, bool scrambled) {
    char field[N];
    if (!in.read(field, N)) return std::string();
    // The whole N-byte field is unscrambled before its end is looked for, since scrambling turns
    // the NUL padding into key bytes.
    if (scrambled) scramble(reinterpret_cast<std::uint8_t*>(field), N, kCacheStringKey);
    return fieldToString<N>(field);
}

// Reads one key; false when the stream ran out.
bool readKey(std::istream& in, bool scrambled, int& key) {
    // Int keys are four little-endian bytes, whatever the scramble setting. String keys are
    // 256-byte fields.
    std::int32_t v = 0;
    if (!readLE(in, v)) return false;
    key = v;
    return true;
}

bool readKey(std::istream& in, bool scrambled, std::string& key) {
    key = readField<256>(in, scrambled);
    // The key counts as read only when all 256 bytes arrived, since a short field leaves the
    // stream failed.
    return static_cast<bool>(in);
}

void writeKey(std::ostream& out, bool scrambled, int key) { writeLE<std::int32_t>(out, key); }

void writeKey(std::ostream& out, bool scrambled, const std::string& key) { writeField<256>(out, key, scrambled); }

}  // namespace

void agoshift64init(xorshift64_state* st, std::string keyText) {
    std::uint64_t a = kSeedA, b = kSeedB;
    for (std::size_t i = 0; i < keyText.size(); ++i) {
        // Each character is sign-extended, so a byte above 127 adds a value near 2^64 that the
        // 63-bit mask then trims. Every third character, starting with the first, feeds b and the
        // others feed a, each after rotating its word left by 11.
        const auto widened = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(keyText[i])));
        if (i % 3 == 0)
            b = rotl(b, kRotation) + widened;
        else
            a = rotl(a, kRotation) + widened;
        a &= kLow63;
        b &= kLow63;
    }
    st->state = a;
    st->addend = b;
}

void unpackModel(const unsigned char* in, unsigned char* out, std::size_t n, std::string keyText) {
    Keystream keys(keyText);
    // Works in place when in and out are the same buffer, since each byte is read before it is
    // written.
    for (std::size_t j = 0; j < n; ++j) out[j] = in[j] ^ keys.next();
}

// Applying this twice with the same key text gives back the original bytes.
void encodeModel(std::string& bytes, std::string keyText) {
    auto* p = reinterpret_cast<unsigned char*>(bytes.data());
    unpackModel(p, p, bytes.size(), std::move(keyText));
}

std::string ToLowerCase(const std::string& text) {
    std::string out(text);
    // The cast to unsigned char keeps bytes above 127 within tolower's valid range. The result
    // follows the C locale in effect.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void errorCallbackConsole(std::string message) {
    std::cerr << message << '\n';
    std::cerr.flush();
}

void EnsureFolderExists(const std::string& folder, std::function<void(std::string)> onError) {
    if (folder.empty()) return;
    struct stat st;
    // Any existing path, even a plain file, counts as present. Only one level is created, so a
    // missing parent makes mkdir fail and onError run.
    if (::stat(folder.c_str(), &st) == 0) return;
    if (::mkdir(folder.c_str(), 0755) != 0) {
        if (onError) onError("Error creating folder " + folder);
        std::cout << "Error creating folder '" << folder << "'\n";
    } else {
        std::cout << "Creating folder " << folder << "\n";
    }
}

template <std::size_t N>
void WriteFixedSizedString(std::ostream& out, const std::string& text) {
    writeField<N>(out, text, false);
}
template <std::size_t N>
void WriteFixedSizedStringEnc(std::ostream& out, const std::string& text) {
    writeField<N>(out, text, true);
}
template <std::size_t N>
std::string ReadFixedSizedString(std::istream& in) {
    return readField<N>(in, false);
}
template <std::size_t N>
std::string ReadFixedSizedStringEnc(std::istream& in) {
    return readField<N>(in, true);
}
// Explicit instantiations for 256-byte fields, so that callers in other files can link against
// these templates.
template void WriteFixedSizedString<256>(std::ostream&, const std::string&);
template void WriteFixedSizedStringEnc<256>(std::ostream&, const std::string&);
template std::string ReadFixedSizedString<256>(std::istream&);
template std::string ReadFixedSizedStringEnc<256>(std::istream&);

// ---- CacheMap ----

template <typename K>
CacheMap<K>::CacheMap(std::string name_) : name(std::move(name_)) {}

template <typename K>
void CacheMap<K>::setBasePath(const std::string& folder, char separator) {
    EnsureFolderExists(folder, errorCallbackConsole);
    // path is set only here. Until then it stays empty, and save writes nothing.
    path = folder + separator + name;
}

template <typename K>
void CacheMap<K>::load() {
    // The folder is shared (/var/tmp): only the user's own regular file is
    // read, never through a link and without blocking on a FIFO.
    qv::files::OwnFile file;
    const qv::files::OpenStatus status = qv::files::openOwnFile(path, file);
    if (status == qv::files::OpenStatus::Foreign) {
        errorCallbackConsole("Ignoring cache file that is not this user's own regular file: " + path);
    }
    // Records past the bound (a file of an older version may hold them)
    // are left unread.
    const std::uint64_t header = 12;
    // The bound is the 12-byte header (a 4-byte tag and an 8-byte count) plus capacity, clamped so
    // the sum cannot wrap. A capacity of 1000 reads at most 1012 bytes.
    const std::uint64_t readBound = capacity > UINT64_MAX - header ? UINT64_MAX : capacity + header;
    std::string bytes;
    // A file that cannot be opened, is not this user's own, or fails while being read leaves the
    // map as it was.
    if (status != qv::files::OpenStatus::Opened || !readPrefix(file.fd.get(), readBound, bytes)) return;
    const std::uint64_t size = bytes.size();
    std::istringstream in(std::move(bytes));
    loadFromStream(in, size);
}

template <typename K>
void CacheMap<K>::loadFromStream(std::istream& in, std::uint64_t fileSize) {
    std::uint32_t fileTag = 0;
    if (!readLE(in, fileTag) || fileTag != tag) return;
    std::uint64_t count = 0;
    // A count of zero, or one not below the data size, rejects the whole file.
    if (!readLE(in, count) || !(count > 0 && count < fileSize)) return;
    const std::uint32_t recordTag = scramble ? kTagScrambled : kTagPlain;
    for (std::uint64_t r = 0; r < count; ++r) {
        K key{};
        if (!readKey(in, scramble, key)) return;
        // Peek at the record's tag and length so that a zero-length record,
        // which adds nothing, does not end the reading like a broken one does.
        const auto start = in.tellg();
        std::uint32_t t = 0;
        std::int32_t length = -1;
        if (!readLE(in, t) || !readLE(in, length)) return;
        in.seekg(start);
        // remainingBytes is measured against fileSize, the length of the prefix actually read, so
        // a record cut off by the read bound is refused rather than read short.
        MemoryStruct bytes = loadStruct(in, remainingBytes(in, fileSize));
        if (!bytes.bytes.empty()) {
            // Records go through add, so loading applies the capacity and eviction, and a later
            // duplicate of a key replaces the earlier one. Since save writes records from least to
            // most recently used, loading them in order rebuilds the same recency order.
            add(key, bytes);
        } else if (!(t == recordTag && length == 0) || !in) {
            return;  // a broken record: what follows it cannot be trusted
        }
    }
}

template <typename K>
MemoryStruct CacheMap<K>::loadStruct(std::istream& in, std::uint64_t remaining) {
    MemoryStruct out;
    std::uint32_t t = 0;
    if (!readLE(in, t) || t != (scramble ? kTagScrambled : kTagPlain)) return out;
    std::int32_t length = 0;
    // bound caps a single payload, separately from the map's total capacity. A length that
    // saveStruct wrote as a uint32 above 2^31 - 1 reads back negative and is refused.
    if (!readLE(in, length) || length < 0 || static_cast<std::uint64_t>(length) > bound) return out;
    // Never read (or allocate) past the end of the data.
    if (remaining != UINT64_MAX && static_cast<std::uint64_t>(length) + 8 > remaining) return out;
    // An empty record gives empty bytes, and loadFromStream tells it apart from a broken record by
    // the tag and length it peeked at.
    if (length == 0) return out;
    out.bytes.resize(static_cast<std::size_t>(length));
    if (!in.read(reinterpret_cast<char*>(out.bytes.data()), length)) {
        out.bytes.clear();
        return out;
    }
    if (scramble) ::scramble(out.bytes.data(), out.bytes.size(), kCachePayloadKey);
    return out;
}

template <typename K>
void CacheMap<K>::saveStruct(std::ostream& out, const MemoryStruct& bytes) {
    writeLE<std::uint32_t>(out, scramble ? kTagScrambled : kTagPlain);
    writeLE<std::uint32_t>(out, static_cast<std::uint32_t>(bytes.bytes.size()));
    if (scramble) {
        // Scrambling works on a copy, so the record in memory stays plain.
        std::vector<std::uint8_t> copy(bytes.bytes);
        ::scramble(copy.data(), copy.size(), kCachePayloadKey);
        out.write(reinterpret_cast<const char*>(copy.data()), static_cast<std::streamsize>(copy.size()));
    } else {
        out.write(reinterpret_cast<const char*>(bytes.bytes.data()), static_cast<std::streamsize>(bytes.bytes.size()));
    }
}

template <typename K>
void CacheMap<K>::saveToStream(std::ostream& out) {
    writeLE<std::uint32_t>(out, tag);
    writeLE<std::uint64_t>(out, entries.size());
    auto write = [&](const K& key, const MemoryStruct& bytes) {
        writeKey(out, scramble, key);
        saveStruct(out, bytes);
    };
    // Entries put in without add first, then from the one used longest ago.
    for (const auto& [key, bytes] : entries)
        if (lastUse_.count(key) == 0) write(key, bytes);
    // at() relies on every key in byUse_ also being in entries, which add and erase keep in step.
    for (const auto& [use, key] : byUse_) write(key, entries.at(key));
}

template <typename K>
void CacheMap<K>::save() {
    if (path.empty()) return;
    // The whole file is built in memory first, so the replacement is handed over in one piece.
    std::ostringstream buffer;
    saveToStream(buffer);
    // The folder is shared (/var/tmp): a fresh file of our own is renamed
    // over the old one, so a link planted under the file's name is replaced
    // rather than followed, and readers never see half a file.
    std::string error;
    qv::files::replaceFileAtomically(path, buffer.str(), error);
}

template <typename K>
std::uint64_t CacheMap<K>::recordBytes(const MemoryStruct& bytes) {
    // Gives a record's size on disk: its key (a 256-byte field for string keys, 4 bytes for int
    // keys), the 8-byte tag and length, then the payload. A 1000-byte icon counts 1264 bytes.
    const std::uint64_t keyBytes = std::is_same_v<K, std::string> ? 256 : 4;
    return keyBytes + 8 + bytes.bytes.size();
}

template <typename K>
void CacheMap<K>::markUsed(const K& key) {
    // lastUse_ maps a key to its clock value, and byUse_ maps that value back to the key, so
    // byUse_.begin() holds the oldest use. The clock only grows, so each value is given out once.
    auto [it, inserted] = lastUse_.try_emplace(key, 0);
    if (!inserted) byUse_.erase(it->second);
    it->second = ++clock_;
    byUse_.emplace(clock_, key);
}

template <typename K>
MemoryStruct* CacheMap<K>::add(const K& key, const MemoryStruct& bytes, std::vector<K>* dropped) {
    MemoryStruct copy(bytes);  // bytes may be the record that erase drops
    erase(key);
    const std::uint64_t size = recordBytes(copy);
    // A record larger than the whole capacity is refused after the key's previous record was
    // already erased, so the key ends up absent.
    if (size > capacity) return nullptr;
    // Evicts from the least recently used until the new record fits. Entries without a use time
    // are never evicted, and storedBytes_ does not count them. With capacity 2000 holding 1264 and
    // 500 bytes, adding 600 evicts the older of the two first.
    while (storedBytes_ + size > capacity && !byUse_.empty()) {
        const K oldest = byUse_.begin()->second;
        erase(oldest);
        if (dropped) dropped->push_back(oldest);
    }
    MemoryStruct& slot = entries[key];
    slot = std::move(copy);
    storedBytes_ += size;
    markUsed(key);
    return &slot;
}

template <typename K>
MemoryStruct* CacheMap<K>::find(const K& key) {
    auto it = entries.find(key);
    if (it == entries.end()) return nullptr;
    // An entry without a use time stays outside the recency order even when it is found.
    if (lastUse_.count(key) != 0) markUsed(key);
    return &it->second;
}

template <typename K>
std::size_t CacheMap<K>::erase(const K& key) {
    auto it = entries.find(key);
    if (it == entries.end()) return 0;
    auto use = lastUse_.find(key);
    // Only records with a use time were added to storedBytes_, so only they are subtracted.
    if (use != lastUse_.end()) {
        storedBytes_ -= recordBytes(it->second);
        byUse_.erase(use->second);
        lastUse_.erase(use);
    }
    entries.erase(it);
    return 1;
}

// CacheMap's members are defined only here, so these two key types are the ones available to other
// files.
template class CacheMap<int>;
template class CacheMap<std::string>;

// ---- LutManagerCache ----

LutManagerCache::LutManagerCache() : folder(qv::paths::lutCacheFolder().string()) {
    blobCacheMap.capacity = kMaxLutBytes;
    psCacheMap.capacity = kMaxLutBytes;
    iconCacheMap.capacity = kMaxIconBytes;
}

LutManagerCache::~LutManagerCache() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Grids go with their owners (or with the last share of them).
    luts.clear();
    gridOwners_.clear();
    // Nothing is saved when the cache was never loaded, so an unused instance leaves the files as
    // they were. Exceptions are swallowed because the destructor must not throw.
    if (loaded) {
        try {
            removeStaleStagedFiles();
            blobCacheMap.save();
            psCacheMap.save();
            iconCacheMap.save();
        } catch (...) {
        }
    }
}

bool LutManagerCache::CacheFolderExist() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    std::error_code ec;
    // is_directory follows links, so a link to a directory also counts as existing here.
    if (std::filesystem::is_directory(folder, ec)) return true;
    // Its parents exist on a real system; under a test root they may not.
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
    ::mkdir(folder.c_str(), 0777);
    // Success is judged by the result rather than by mkdir's return, so a folder created meanwhile
    // by another process also counts.
    return std::filesystem::is_directory(folder, ec);
}

void LutManagerCache::LoadCache() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // The mutex is recursive because getLut and the other accessors call LoadCache while already
    // holding it.
    if (loaded) return;
    CacheFolderExist();
    // A folder someone else made (or a link planted under its name) is not
    // used at all: its files stay unread and nothing is written into it.
    if (qv::files::isOwnFolder(folder)) {
        blobCacheMap.setBasePath(folder, '/');
        psCacheMap.setBasePath(folder, '/');
        iconCacheMap.setBasePath(folder, '/');
    } else {
        errorCallbackConsole("Not using the LUT cache folder, which is not this user's own folder: " + folder);
    }
    // Cleanup and loading run even when the folder was refused, and removeStaleStagedFiles skips
    // every map whose path is empty.
    removeStaleStagedFiles();
    blobCacheMap.load();
    psCacheMap.load();
    iconCacheMap.load();
    // Every cached blob is decoded again. A blob that no longer decodes still gets an entry in
    // luts, invalid and without a grid.
    for (const auto& [id, blob] : blobCacheMap.entries)
        storeLut(id, Lut(blob.bytes.data(), static_cast<int>(blob.bytes.size())));
    loaded = true;
}

void LutManagerCache::removeStaleStagedFiles() {
    // The paths stay empty when the folder is not the user's own.
    std::vector<std::filesystem::path> files;
    for (const std::string* path : {&blobCacheMap.path, &psCacheMap.path, &iconCacheMap.path})
        if (!path->empty()) files.emplace_back(*path);
    if (!files.empty()) qv::files::removeStaleTemporaries(files, kStaleStagedFileAge);
}

Lut* LutManagerCache::getLut(int id) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!loaded) LoadCache();
    // find is called only for its side effect of marking the blob most recently used, which
    // shields its decoded table from the next eviction in addLut.
    blobCacheMap.find(id);  // counts as a use of its blob
    auto it = luts.find(id);
    // The pointer refers into luts and holds only while that entry stays. addLut erases the entry
    // when the id's blob is evicted.
    return it == luts.end() ? nullptr : &it->second;
}

Lut* LutManagerCache::addLut(int id, MemoryStruct& blob) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Lengths above INT32_MAX are clamped so the blob constructor's int parameter cannot turn
    // negative. blobCacheMap still receives the whole blob.
    const auto length = static_cast<int>(std::min<std::size_t>(blob.bytes.size(), INT32_MAX));
    // The table is decoded and stored before the blob is added, so it stays in luts even when
    // blobCacheMap refuses a blob larger than its capacity.
    Lut& slot = storeLut(id, Lut(blob.bytes.data(), length));
    std::vector<int> dropped;
    blobCacheMap.add(id, blob, &dropped);
    for (int key : dropped) {
        auto it = luts.find(key);
        if (it == luts.end()) continue;
        // Evicted blobs take their decoded tables with them. Dropping the cache's owner frees the
        // grid, unless a SharedLut still holds it.
        letGoOfGrid(it->second);
        luts.erase(it);
    }
    return &slot;
}

namespace {

// Frees a grid and counts it out of the cache's live grids.
struct GridRelease {
    std::shared_ptr<std::atomic<std::size_t>> live;
    void operator()(float* grid) const {
        delete[] grid;
        // live counts grids not yet freed, so it falls only when the last shared owner of a grid
        // goes.
        --*live;
    }
};

}  // namespace

Lut& LutManagerCache::storeLut(int id, const Lut& lut) {
    Lut& slot = luts[id];
    // The slot's previous grid owner is dropped first and the slot emptied, so the slot never
    // points at a grid the cache has let go of.
    letGoOfGrid(slot);
    slot = Lut();
    if (lut.data) {
        // Should taking ownership throw, the grid is freed and the slot
        // stays empty rather than point at it.
        ++*liveGrids_;
        std::shared_ptr<float> owner(lut.data, GridRelease{liveGrids_});
        // The owner is keyed by the raw grid address, which is how share() finds it from any copy
        // of the Lut.
        gridOwners_[lut.data] = std::move(owner);
    }
    // The slot copies the record and shares its grid pointer, and from here on gridOwners_ decides
    // when that grid is freed.
    slot = lut;
    return slot;
}

void LutManagerCache::letGoOfGrid(const Lut& lut) {
    if (lut.data) gridOwners_.erase(lut.data);
}

SharedLut LutManagerCache::share(const Lut& lut) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto owner = gridOwners_.find(lut.data);
    // A table whose grid the cache does not own, including one with no grid, comes back with a
    // null owner.
    return SharedLut{lut, owner == gridOwners_.end() ? nullptr : owner->second};
}

MemoryStruct* LutManagerCache::getIcon(const std::string& name) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!loaded) LoadCache();
    return iconCacheMap.find(name);
}

MemoryStruct* LutManagerCache::addIcon(const std::string& name, MemoryStruct& bytes) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!loaded) LoadCache();
    // Names that are too long or that hold a NUL are refused, since keys are saved as NUL-padded
    // 256-byte fields and a NUL ends the name read back.
    if (name.size() > kMaxIconKeyBytes || name.find('\0') != std::string::npos) return nullptr;
    return iconCacheMap.add(name, bytes);
}

std::size_t LutManagerCache::deleteIcon(const std::string& name) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!loaded) LoadCache();
    return iconCacheMap.erase(name);
}

std::string LutManagerCache::getLutBrowse(const std::string& name) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const std::string lowered = ToLowerCase(name);
    // Any name containing an excluded word, matched as a substring without regard to case, gets
    // the empty answer before the cache is even loaded.
    for (const auto& word : excludedFolders)
        if (lowered.find(ToLowerCase(word)) != std::string::npos) return std::string();
    if (!loaded) LoadCache();
    auto it = browseAnswers.find(name);
    // An empty answer covers both an excluded name and a name never stored.
    return it == browseAnswers.end() ? std::string() : it->second;
}

void LutManagerCache::addLutBrowse(const std::string& name, const std::string& answer) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!loaded) LoadCache();
    browseAnswers[name] = answer;
}

void LutManagerCache::InvalidateLutBrowseContents() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!loaded) LoadCache();
    // Every stored answer is dropped, so each lookup returns empty until addLutBrowse stores that
    // name again.
    browseAnswers.clear();
}
