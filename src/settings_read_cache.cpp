#include "settings_read_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "property_list.h"

namespace qv::settings {
namespace {

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};

    bool operator==(const Identity& o) const {
        auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
        return device == o.device && inode == o.inode && size == o.size && same(modified, o.modified) &&
               same(changed, o.changed);
    }
};

// A regular file's identity, seen without following a link; nothing for
// anything else (which a read takes for missing).
std::optional<Identity> identityOf(const std::filesystem::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// File times advance in ticks of the kernel's coarse clock: a file changed
// within the tick its times show could change again without its times
// moving. Only a file whose last change is well past is reused.
bool settled(const Identity& id) {
    constexpr long long kTickMarginNs = 50'000'000;
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return ns(now) - std::max(ns(id.modified), ns(id.changed)) > kTickMarginNs;
}

// The text forms a file held, in key order; empty for a file that holds no
// dictionary.
struct Snapshot {
    std::filesystem::path file;
    Identity identity;
    std::vector<std::pair<std::string, std::string>> texts;

    std::optional<std::string> find(const std::string& key) const {
        const auto at = std::lower_bound(texts.begin(), texts.end(), key,
                                         [](const auto& entry, const std::string& k) { return entry.first < k; });
        if (at == texts.end() || at->first != key) return std::nullopt;
        return at->second;
    }
};

class ReadCache {
public:
    static ReadCache& instance() {
        static ReadCache cache;
        return cache;
    }

    std::optional<std::string> text(const std::filesystem::path& file, const std::string& key) {
        // One parse at a time: threads that start together wait for the
        // first one's result instead of each holding a tree of their own.
        const std::lock_guard<std::mutex> hold(mutex_);
        const std::optional<Identity> before = identityOf(file);
        if (before && last_ && last_->file == file && last_->identity == *before) return last_->find(key);
        last_.reset();

        using ReadResult = qv::plist::Dictionary::ReadResult;
        ReadResult result = ReadResult::Missing;
        const std::optional<qv::plist::Dictionary> dict = qv::plist::Dictionary::readFile(file, &result);
        Snapshot read;
        if (dict) read.texts = dict->texts();
        // Missing and unreadable files are asked again each time; so is a file
        // that changed while it was read, or too recently to tell.
        const bool whole = result == ReadResult::Parsed || result == ReadResult::NotADictionary ||
                           result == ReadResult::Refused;
        const std::optional<Identity> after = identityOf(file);
        if (!whole || !before || !after || !(*before == *after) || !settled(*before)) return read.find(key);
        read.file = file;
        read.identity = *before;
        last_ = std::move(read);
        return last_->find(key);
    }

private:
    std::mutex mutex_;
    std::optional<Snapshot> last_;
};

}  // namespace

std::optional<std::string> textInFile(const std::filesystem::path& file, const std::string& key) {
    return ReadCache::instance().text(file, key);
}

}  // namespace qv::settings
