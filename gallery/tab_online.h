#pragma once
// Tabs over the online LUT service: OnlineTab browses its folders under the
// tab path prefix "Cloud:", FavoriteTab the user's favourites under
// "favorites". A full listing loads every entry (LUT blob or folder icon) on
// up to four worker threads.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image_template.h"
#include "lut_item.h"
#include "tab.h"

class QorvOnlineAPI;

inline constexpr const char* kCloudPrefix = "Cloud:";
inline constexpr const char* kFavoritesRoot = "favorites";
// Listing workers of an online folder at most.
inline constexpr int kOnlineListingWorkers = 4;
// Entries of one online folder shown at most (a real folder holds tens to
// hundreds); of a longer folder only its first ones are read.
inline constexpr std::size_t kMaxOnlineFolderEntries = 10000;

class OnlineTab : public Tab {
public:
    QorvOnlineAPI* onlineApi = nullptr;

    OnlineTab();
    ~OnlineTab() = default;

    int CheckThis(std::string path, std::string name, char separator) override;
    void GetItemsInCurrentFolder(std::vector<LutInfoItem>* items, int* selected) override;
    bool GetItemsInCurrentFolder(std::vector<ListItem>* items, TabProgress progress) override;
    void GoBack() override;
    void Preupdate() override;
    void SetOnlineApi(void* api) override;
    void LoadItem(ListItem& item) override;
    // The folder on the service that the tab shows.
    virtual std::string GetCurrentPath();

    // Fills item from one element of a browse answer and loads it; throws on
    // a malformed element (item is then left as it was).
    void ParseLutJson(ListItem& item, const nlohmann::json& element, const std::string& parentFolder);

protected:
    explicit OnlineTab(std::string root);
    // Cuts currentPath before its last separator; top when none is left.
    void goUp(const std::string& top);
    // Cuts "../" steps out of s; the number of steps taken.
    static int stripParentSteps(std::string& s);
    // currentPath with its "../" steps resolved: each step cuts one more
    // folder; with no separator left, the root or (else) the path as it is.
    // Derives separator again first.
    std::string resolvedPath(bool rootWhenNoSeparator, int& steps);
};

class FavoriteTab : public OnlineTab {
public:
    FavoriteTab();
    ~FavoriteTab() = default;

    int CheckThis(std::string path, std::string name, char separator) override;
    void GoBack() override;
    void ChangePathName() override;
    void SecondTap() override;
    void Preupdate() override;
    std::string GetCurrentPath() override;
};

// Decodes PNG bytes to RGBA floats 0..1; an empty image when they do not
// decode or declare a side over kMaxIconSide (icon_png.h).
image_template<float> LoadImageFloatFromPNG(const unsigned char* bytes, std::size_t count);

// The index range [begin, end) of worker t when n entries are shared among
// the online listing workers.
struct WorkerRange {
    int begin;
    int end;
};
std::vector<WorkerRange> onlineWorkerRanges(int n);
