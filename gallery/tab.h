#pragma once
// Gallery tabs: the common base Tab, the tab over a local folder (LocalTab)
// and the presets tab (HomeTab), with the directory scan and the
// case-insensitive helpers they use.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lut_item.h"

// Called from the listing workers with each finished entry's index; false
// stops the listing. Must be callable and must not throw.
using TabProgress = std::function<bool(int)>;

// Held while a tab changes the size or storage of a caller's ListItem list.
// A thread that draws the list during a listing holds it too.
extern std::mutex LUTListModificationMutex;

// Settings of the gallery.
inline constexpr const char* kGallerySection = "HVT LutGallery";
inline constexpr const char* kLastLocalPathKey = "last_local_path";

class Tab {
public:
    std::string rootPath;
    std::string currentPath;
    std::string selectedName;
    std::string displayName;
    char separator = '/';
    bool rememberPath = false;

    virtual void ChangePaths(std::string path, std::string name, char separator);
    // The tab's kind number when path belongs to it (1 local, 2 presets,
    // 3 online and favourites), else -1.
    virtual int CheckThis(std::string path, std::string name, char separator);
    virtual void GetItemsInCurrentFolder(std::vector<LutInfoItem>* items, int* selected);
    virtual bool GetItemsInCurrentFolder(std::vector<ListItem>* items, TabProgress progress);
    virtual bool IsActive(std::string& message);
    virtual void GoBack();
    virtual void ChangePathName();
    virtual void SecondTap();
    virtual void Preupdate();
    virtual void SetOnlineApi(void* onlineApi);
    virtual void LoadItem(ListItem& item);

protected:
    // Tabs are destroyed through their own type.
    ~Tab() = default;
};

class LocalTab : public Tab {
public:
    LocalTab();
    ~LocalTab() = default;

    int CheckThis(std::string path, std::string name, char separator) override;
    void GetItemsInCurrentFolder(std::vector<LutInfoItem>* items, int* selected) override;
    bool GetItemsInCurrentFolder(std::vector<ListItem>* items, TabProgress progress) override;
    void GoBack() override;
    void SecondTap() override;
    void LoadItem(ListItem& item) override;
};

class HomeTab : public LocalTab {
public:
    // The presets program's settings file (a few kilobytes, one line per
    // setting) is read only up to this size, so that an endless device or a
    // huge file there is never read whole, and it is never rewritten past it.
    static constexpr std::size_t kMaxSettingsBytes = std::size_t(16) << 20;

    HomeTab();
    ~HomeTab() = default;

    int CheckThis(std::string path, std::string name, char separator) override;
    bool IsActive(std::string& message) override;
    void GoBack() override;
    void ChangePathName() override;
    void SecondTap() override;
    void Preupdate() override;
};

// Names (not paths) of the subfolders of path and of its files ending in one
// of filters: folders first, then files, each group sorted case-insensitively.
// Names beginning with '.' are skipped.
std::vector<std::string> FindFiltersAndFolders(std::string path, std::vector<std::string> filters);
// Case-insensitive suffix test; an empty suffix matches.
bool EndsWith(std::string text, std::string suffix);
// Case-insensitive ascending sort (bytes compared as signed chars).
void sortStringVector(std::vector<std::string>& names);
// Pieces between delimiter characters, empty pieces included.
std::vector<std::string> SplitStringByDelimiter(const std::string& text, char delimiter);
// A backslash when path holds one, else '/'.
char separatorOf(const std::string& path);
// folder with separator appended, unless it is empty or already ends with it.
std::string withTrailingSeparator(std::string folder, char separator);
