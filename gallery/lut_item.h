#pragma once
// Gallery list entries: the full entry a gallery shows (ListItem) and the
// light one used to list a folder's LUTs without loading them (LutInfoItem).
#include <cstdint>
#include <string>

#include "LUTClass.h"
#include "image_template.h"

// A LUT or a folder. Entries are not copyable; a move deep-copies the icon and
// the LUT grid into the target and empties only the source's icon. Destroying
// an entry never frees the LUT grid (it may be shared with the LUT cache); it
// does free the icon buffer, which only the entry holds.
class ListItem {
public:
    std::int32_t id = -1;
    bool isFolder = true;
    bool loadFailed = false;
    bool blocked = false;
    std::string name;
    std::string path;
    std::string url;
    image_template<float> icon;  // RGBA, 4 channels, 0..1
    bool iconLoaded = false;
    std::uint64_t iconHandle = 0;
    Lut lut;
    float reservedA = 100.0f;
    float reservedB = 0.0f;
    float reservedC = 0.0f;
    bool reservedFlag = false;
    bool favorite = false;
    bool hasUrl = false;

    ListItem() = default;
    ListItem(ListItem&& other);
    ListItem& operator=(ListItem&& other);
    ListItem(const ListItem&) = delete;
    ListItem& operator=(const ListItem&) = delete;
    ~ListItem();

private:
    void takeFrom(ListItem& other);
};

struct LutInfoItem {
    bool reservedFlag = false;
    std::string path;
    std::int32_t id = -1;
    float reservedValue = 100.0f;
    bool online = false;
    bool favorite = false;
    bool reservedMark = true;
};
