#pragma once
// Gallery list entries: the full entry a gallery shows (ListItem) and the
// light one used to list a folder's LUTs without loading them (LutInfoItem).
#include <cstdint>
#include <memory>
#include <string>

#include "LUTClass.h"
#include "image_template.h"

// A LUT or a folder. Entries are not copyable; a move deep-copies the icon and
// the LUT grid into the target and empties only the source's icon.
//
// The LUT grid is either the entry's own (a file it loaded through adoptLut,
// or the deep copy a move made) or shared with the LUT cache (an online entry
// given a bytewise copy of the cached value through shareLut, with a share
// that keeps the grid alive while the entry holds it). An entry frees only a
// grid of its own, never a shared one; it frees its icon buffer, which only
// the entry holds.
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

    // Takes over a freshly loaded value and its grid (a bytewise copy); the
    // grid the entry owned before is freed.
    void adoptLut(const Lut& loaded);
    // Takes a bytewise copy of a cached value and the share of its grid; the
    // grid the entry owned before is freed.
    void shareLut(const Lut& cached, std::shared_ptr<const float> grid);

private:
    void takeFrom(ListItem& other);
    // The grid this entry allocated or adopted; null when it owns none.
    float* ownedGrid_ = nullptr;
    // Keeps a grid shared with the LUT cache; empty when the entry shares none.
    std::shared_ptr<const float> sharedGrid_;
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
