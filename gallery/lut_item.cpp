#include "lut_item.h"

ListItem::ListItem(ListItem&& other) : isFolder(false) { takeFrom(other); }

ListItem& ListItem::operator=(ListItem&& other) {
    if (&other != this) takeFrom(other);
    return *this;
}

ListItem::~ListItem() {
    lut.valid = false;
    delete[] ownedGrid_;
    icon.dispose();
}

void ListItem::adoptLut(const Lut& loaded) {
    if (ownedGrid_ != loaded.data) delete[] ownedGrid_;
    lut = loaded;
    ownedGrid_ = loaded.data;
    sharedGrid_.reset();
}

void ListItem::shareLut(const Lut& cached, std::shared_ptr<const float> grid) {
    if (ownedGrid_ != cached.data) delete[] ownedGrid_;
    ownedGrid_ = nullptr;
    lut = cached;
    sharedGrid_ = std::move(grid);
}

void ListItem::takeFrom(ListItem& other) {
    id = other.id;
    isFolder = other.isFolder;
    icon.CopyFrom(other.icon);  // a failed copy leaves the icon empty; the move goes on
    iconHandle = other.iconHandle;

    // Lut::copyFrom reuses or frees the grid it finds: never let it touch a
    // grid shared with the LUT cache.
    if (lut.data != ownedGrid_) {
        lut.data = nullptr;
        lut.allocatedSize = 0;
        delete[] ownedGrid_;  // replaced by a shared grid earlier; nothing refers to it
        ownedGrid_ = nullptr;
        sharedGrid_.reset();
    }
    lut.copyFrom(other.lut);
    ownedGrid_ = lut.data;

    reservedA = other.reservedA;
    reservedB = other.reservedB;
    reservedC = other.reservedC;
    reservedFlag = other.reservedFlag;
    iconLoaded = other.iconLoaded;
    favorite = other.favorite;
    hasUrl = other.hasUrl;
    loadFailed = other.loadFailed;
    blocked = other.blocked;
    name = other.name;
    path = other.path;
    url = other.url;

    other.icon.dispose();
    other.iconHandle = 0;
}
