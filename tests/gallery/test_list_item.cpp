// Gallery list entries: defaults, moves, and which buffers an entry frees.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "lut_item.h"

namespace {

// Allocates a zeroed grid of size³ × 4 floats (32 for size 2) and sets only its first value, so
// tests can tell grids apart by data[0].
Lut makeLut(int size, float first) {
    auto* grid = new float[static_cast<std::size_t>(size) * size * size * 4]();
    grid[0] = first;
    return Lut(grid, size, 0.0f, 1.0f, "/luts/a.cube", 4);
}

// An entry with every member set, an icon of 2x1 RGBA and a LUT of its own.
ListItem fullEntry() {
    ListItem e;
    e.id = 42;
    e.isFolder = false;
    e.loadFailed = true;
    e.blocked = true;
    e.name = "a.cube";
    e.path = "/luts/a.cube";
    e.url = "https://example.invalid/a";
    e.icon.allocate(2, 1, 4);
    // The 2x1 RGBA icon has 8 floats; value i/8 makes data[7] equal 0.875, which the move test
    // checks.
    for (int i = 0; i < 8; ++i) e.icon.data[i] = i / 8.0f;
    e.iconLoaded = true;
    e.iconHandle = 77;
    e.adoptLut(makeLut(2, 0.5f));
    e.reservedA = 3.0f;
    e.reservedB = 4.0f;
    e.reservedC = 5.0f;
    e.reservedFlag = true;
    e.favorite = true;
    e.hasUrl = true;
    return e;
}

// Compares every plain member but leaves out icon pixels, iconHandle and the LUT grid pointer,
// which a move treats differently and the tests check one by one.
void expectSameFields(const ListItem& a, const ListItem& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.isFolder, b.isFolder);
    EXPECT_EQ(a.loadFailed, b.loadFailed);
    EXPECT_EQ(a.blocked, b.blocked);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.url, b.url);
    EXPECT_EQ(a.iconLoaded, b.iconLoaded);
    EXPECT_EQ(a.reservedA, b.reservedA);
    EXPECT_EQ(a.reservedB, b.reservedB);
    EXPECT_EQ(a.reservedC, b.reservedC);
    EXPECT_EQ(a.reservedFlag, b.reservedFlag);
    EXPECT_EQ(a.favorite, b.favorite);
    EXPECT_EQ(a.hasUrl, b.hasUrl);
    EXPECT_EQ(a.lut.valid, b.lut.valid);
    EXPECT_EQ(a.lut.size, b.lut.size);
    EXPECT_STREQ(a.lut.name, b.lut.name);
}

TEST(ListItem, DefaultEntryIsAnEmptyFolder) {
    ListItem e;
    EXPECT_EQ(e.id, -1);
    EXPECT_TRUE(e.isFolder);
    EXPECT_FALSE(e.loadFailed || e.blocked || e.iconLoaded || e.favorite || e.hasUrl || e.reservedFlag);
    EXPECT_EQ(e.icon.data, nullptr);
    EXPECT_EQ(e.icon.width, 0);
    EXPECT_EQ(e.iconHandle, 0u);
    EXPECT_FALSE(e.lut.valid);
    EXPECT_EQ(e.lut.data, nullptr);
    EXPECT_FLOAT_EQ(e.lut.inputMax, 1.0f);
    EXPECT_EQ(e.reservedA, 100.0f);
}

TEST(ListItem, MoveCopiesDeeplyAndEmptiesOnlyTheSourceIcon) {
    // The same checks run once for move construction and once for move assignment.
    for (bool assign : {false, true}) {
        SCOPED_TRACE(assign ? "move assignment" : "move construction");
        ListItem source = fullEntry();
        // A second, untouched entry built the same way gives the values the source must still hold
        // after being moved from.
        const ListItem reference = fullEntry();
        std::optional<ListItem> holder;
        if (assign) {
            holder.emplace();
            holder->name = "old";
            // The target owns a size-3 grid before the assignment, so the assignment has to
            // replace a LUT it owns.
            holder->adoptLut(makeLut(3, 9.0f));  // replaced by the copy
            *holder = std::move(source);
        } else {
            holder.emplace(std::move(source));
        }
        ListItem& target = *holder;
        expectSameFields(target, reference);
        EXPECT_EQ(target.iconHandle, 77u);
        ASSERT_EQ(target.icon.width, 2);
        EXPECT_EQ(target.icon.data[7], 7 / 8.0f);
        // The grid is copied, not shared: each entry holds its own buffer, and the source's still
        // reads 0.5 below.
        ASSERT_NE(target.lut.data, source.lut.data);
        EXPECT_EQ(target.lut.data[0], 0.5f);

        // The source keeps everything but its icon.
        expectSameFields(source, reference);
        // Only the icon moves: the source is left with no pixels, zero sizes and handle 0.
        EXPECT_EQ(source.icon.data, nullptr);
        EXPECT_EQ(source.icon.width, 0);
        EXPECT_EQ(source.icon.height, 0);
        EXPECT_EQ(source.icon.numChannels, 0);
        EXPECT_EQ(source.iconHandle, 0u);
        EXPECT_TRUE(source.lut.valid);
        EXPECT_EQ(source.lut.data[0], 0.5f);
    }
}

TEST(ListItem, MoveWithoutIconAndSelfAssignment) {
    ListItem source;
    source.name = "folder";
    ListItem target(std::move(source));
    EXPECT_EQ(target.icon.data, nullptr);
    EXPECT_EQ(source.icon.data, nullptr);
    EXPECT_EQ(target.name, "folder");
    EXPECT_TRUE(target.isFolder);

    // Self move-assignment through a reference must keep the same icon and grid buffers and the
    // handle.
    ListItem self = fullEntry();
    float* icon = self.icon.data;
    float* grid = self.lut.data;
    ListItem& alias = self;
    self = std::move(alias);
    EXPECT_EQ(self.icon.data, icon);
    EXPECT_EQ(self.lut.data, grid);
    EXPECT_EQ(self.iconHandle, 77u);
}

TEST(ListItem, GridSharedWithTheCacheIsNeverFreed) {
    // An online entry holds a bytewise copy of a cached value: moving another
    // entry over it, or destroying it, must leave the cache's grid alone.
    Lut cached = makeLut(2, 0.25f);
    {
        ListItem online;
        // A bytewise copy of a Lut the entry did not adopt, as an online entry holds a cached
        // value.
        online.lut = cached;
        ListItem other = fullEntry();
        // Moving a full entry over it installs that entry's own grid and must not free the cached
        // one.
        online = std::move(other);
        EXPECT_NE(online.lut.data, cached.data);
        // This entry is destroyed at the end of the scope while still holding the cached grid.
        ListItem second;
        second.lut = cached;
    }
    // Reading the grid after both entries are gone shows neither freed it.
    EXPECT_EQ(cached.data[0], 0.25f);  // still alive (ASan would object otherwise)
    cached.release();
}

TEST(ListItem, ListsGrowAndShrink) {
    std::vector<ListItem> list(2);
    list[0] = fullEntry();
    // Growing past capacity moves the entries; list[0] must keep its icon and grid, and the new
    // entries are default folders with id -1.
    list.resize(40);  // reallocates: entries move
    EXPECT_EQ(list[0].name, "a.cube");
    EXPECT_EQ(list[0].icon.width, 2);
    EXPECT_EQ(list[0].lut.data[0], 0.5f);
    EXPECT_TRUE(list[39].isFolder);
    EXPECT_EQ(list[39].id, -1);
    // Shrinking and shrink_to_fit can move the last entry again; its grid must survive.
    list.resize(1);
    list.shrink_to_fit();
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].lut.data[0], 0.5f);
}

}  // namespace
