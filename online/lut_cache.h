#pragma once
// The LUT cache: downloaded LUT blobs, folder icons and folder-listing answers
// of the online LUT service. Blobs and icons persist in three files
// ("cachelt", "cacheps", "cacheic") under qv::paths::lutCacheFolder(), read
// once on first use and written back at destruction when they were read.
//
// Cache file (little-endian): tag "PA%C", u64 record count, then records of
// key (i32, or a 256-byte string field), record tag "EtSM" (scrambled) or
// "PtSM" (plain), u32 payload length and the payload.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "LUTClass.h"

struct MemoryStruct {
    std::vector<std::uint8_t> bytes;
};

// A bytewise copy of a cached LUT with a share of its grid: the grid stays
// allocated while a share lives, also after the cache replaced or dropped
// the LUT. No share when the cache does not hold the grid (no grid at all).
struct SharedLut {
    Lut lut;
    std::shared_ptr<const float> grid;
};

struct xorshift64_state {
    std::uint64_t state;
    std::uint64_t addend;
};

// Scrambler key texts: payloads and 256-byte string fields.
extern const char* const kCachePayloadKey;  // 8 characters
extern const char* const kCacheStringKey;   // 12 characters

void agoshift64init(xorshift64_state* st, std::string keyText);
// Scrambles (and unscrambles: the same operation) bytes in place.
void encodeModel(std::string& bytes, std::string keyText);
// out[j] = in[j] ^ key byte j; in and out may be the same buffer.
void unpackModel(const unsigned char* in, unsigned char* out, std::size_t n, std::string keyText);

std::string ToLowerCase(const std::string& text);
void errorCallbackConsole(std::string message);
// Creates folder (mode 0755) when it does not exist; reports through onError.
void EnsureFolderExists(const std::string& folder, std::function<void(std::string)> onError);

// 256-byte string fields: the first min(length, N-1) bytes, zero padded.
template <std::size_t N> void WriteFixedSizedString(std::ostream& out, const std::string& text);
template <std::size_t N> void WriteFixedSizedStringEnc(std::ostream& out, const std::string& text);
// An empty string when the stream fails, else the bytes up to the first zero.
template <std::size_t N> std::string ReadFixedSizedString(std::istream& in);
template <std::size_t N> std::string ReadFixedSizedStringEnc(std::istream& in);

// A file-backed map from an int or string key to byte buffers, bounded by the
// bytes its records take in the file: when a new record would pass the bound,
// the records used longest ago are dropped first. The file lists the records
// from the one used longest ago, so a reload keeps that order.
// Change entries through add and erase (and find to count a use), so the
// bound and the order of use stay right.
template <typename K>
class CacheMap {
public:
    std::uint32_t tag = 0x43254150;     // "PA%C"
    std::uint64_t bound = 0x40000000;   // largest payload accepted when reading
    std::uint64_t capacity = UINT64_MAX;  // most bytes of records (key, tag, length, payload) kept
    std::unordered_map<K, MemoryStruct> entries;
    std::string name;
    std::string path;
    bool scramble = true;

    explicit CacheMap(std::string name);

    void setBasePath(const std::string& folder, char separator);
    // Reads the file at path; a missing or foreign file adds nothing. Reading
    // stops at the first bad record; the records before it are kept. Only the
    // first capacity bytes of records are read.
    void load();
    // Same as load() over any stream of fileSize bytes.
    void loadFromStream(std::istream& in, std::uint64_t fileSize);
    // Writes all entries to path, truncating it.
    void save();
    void saveToStream(std::ostream& out);
    // Stores a copy under key (replacing), dropping the records used longest
    // ago while the bound would be passed; their keys go to dropped. Null
    // when the record alone passes the bound: nothing is stored and any old
    // record of key is dropped too.
    MemoryStruct* add(const K& key, const MemoryStruct& bytes, std::vector<K>* dropped = nullptr);
    // The stored buffer of key, now the one used last; null when none.
    MemoryStruct* find(const K& key);
    std::size_t erase(const K& key);
    // The bytes the entries' records take in the file.
    std::uint64_t storedBytes() const { return storedBytes_; }
    static std::uint64_t recordBytes(const MemoryStruct& bytes);

    // One record's tag, length and payload; an empty buffer on a failed check.
    // remaining bounds the payload length (bytes left in the stream).
    MemoryStruct loadStruct(std::istream& in, std::uint64_t remaining = UINT64_MAX);
    void saveStruct(std::ostream& out, const MemoryStruct& bytes);

private:
    void markUsed(const K& key);
    std::uint64_t storedBytes_ = 0;
    std::uint64_t clock_ = 0;
    std::unordered_map<K, std::uint64_t> lastUse_;
    std::map<std::uint64_t, K> byUse_;  // oldest use first
};

extern template class CacheMap<int>;
extern template class CacheMap<std::string>;

// The client's LUT cache. Every operation takes the cache's own (recursive)
// lock, and the cache is BasicLockable so a caller can hold it across a
// sequence of calls and while it uses a returned pointer:
//     std::lock_guard<LutManagerCache> guard(cache);
// Returned pointers stay valid until the entry is replaced or removed. The
// grid of a replaced or dropped LUT is freed at once unless a share of it
// (share()) still lives, so the memory behind the LUTs follows the bound of
// the blob file.
class LutManagerCache {
public:
    // Bounds of the cache files (bytes of records): LUT blobs, and folder
    // icons. The presets map, which nothing fills, is read up to the LUT bound.
    static constexpr std::uint64_t kMaxLutBytes = std::uint64_t(256) << 20;
    static constexpr std::uint64_t kMaxIconBytes = std::uint64_t(32) << 20;
    // Longer icon keys would be cut in the file and never found again.
    static constexpr std::size_t kMaxIconKeyBytes = 255;
    // A staged cache file left unchanged this long belongs to no running
    // save (a save of the largest file takes seconds): loading and saving
    // remove it.
    static constexpr std::chrono::seconds kStaleStagedFileAge{600};

    std::string folder;
    std::unordered_map<int, Lut> luts;
    CacheMap<int> blobCacheMap{"cachelt"};
    CacheMap<int> psCacheMap{"cacheps"};
    CacheMap<std::string> iconCacheMap{"cacheic"};
    std::unordered_map<std::string, std::string> browseAnswers;
    bool loaded = false;
    std::vector<std::string> excludedFolders{"lutpacks"};

    LutManagerCache();
    ~LutManagerCache();
    LutManagerCache(const LutManagerCache&) = delete;
    LutManagerCache& operator=(const LutManagerCache&) = delete;

    void LoadCache();
    bool CacheFolderExist();
    Lut* getLut(int id);
    // Stores the parsed blob and, within the LUT bound, the blob itself; LUTs
    // whose blobs make room for it are dropped from memory too.
    Lut* addLut(int id, MemoryStruct& blob);
    MemoryStruct* getIcon(const std::string& folder);
    // Null, storing nothing, for a key the file would not give back as it
    // is (longer than kMaxIconKeyBytes, or holding a zero byte, where the
    // file's key ends) or an icon larger than the whole icon bound.
    MemoryStruct* addIcon(const std::string& folder, MemoryStruct& bytes);
    std::size_t deleteIcon(const std::string& folder);
    // A copy of lut (a LUT this cache handed out) with a share of its grid.
    SharedLut share(const Lut& lut);
    // Grids this cache made that are still allocated, held by luts or by a
    // share.
    std::size_t liveGrids() const { return liveGrids_->load(); }
    std::string getLutBrowse(const std::string& folder);
    void addLutBrowse(const std::string& folder, const std::string& answer);
    void InvalidateLutBrowseContents();

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
    // Removes what saves killed in their course left beside the cache files.
    void removeStaleStagedFiles();
    // Puts lut in the slot of id, taking ownership of its grid; the grid it
    // replaces is let go.
    Lut& storeLut(int id, const Lut& lut);
    // Lets go of the grid of lut: freed now unless a share holds it.
    void letGoOfGrid(const Lut& lut);
    // The owner of each grid in luts, keyed by the grid.
    std::unordered_map<const float*, std::shared_ptr<float>> gridOwners_;
    std::shared_ptr<std::atomic<std::size_t>> liveGrids_ = std::make_shared<std::atomic<std::size_t>>(0);
};
