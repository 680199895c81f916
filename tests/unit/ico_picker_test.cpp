#include "core/ico_picker.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

struct Entry {
    int width;  // 256 is written as 0, as in a real file
    int depth;
    // What the directory says; the file holds 4 bytes for each image, back to back, whatever it says.
    std::optional<std::uint32_t> length = std::nullopt;
    std::optional<std::uint32_t> offset = std::nullopt;
};

void putLittleEndian(std::vector<std::byte>& out, std::size_t at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out[at + i] = std::byte(value >> (8 * i) & 0xFF);
}

// An ICO file with one directory entry per `entries`; image i's bytes all hold the value mark + i.
std::vector<std::byte> icoFile(const std::vector<Entry>& entries, int mark = 1) {
    const std::size_t directoryEnd = 6 + 16 * entries.size();
    std::vector<std::byte> file(directoryEnd);
    putLittleEndian(file, 2, 1, 2);
    putLittleEndian(file, 4, static_cast<std::uint32_t>(entries.size()), 2);
    auto next = static_cast<std::uint32_t>(directoryEnd);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const std::size_t at = 6 + 16 * i;
        file[at] = file[at + 1] = std::byte(e.width == 256 ? 0 : e.width);
        putLittleEndian(file, at + 6, static_cast<std::uint32_t>(e.depth), 2);
        putLittleEndian(file, at + 8, e.length.value_or(4), 4);
        putLittleEndian(file, at + 12, e.offset.value_or(next), 4);
        file.resize(next + 4, std::byte(mark + i));
        next += 4;
    }
    return file;
}

// Which image was picked: its mark, 0 for none.
int picked(const std::vector<std::byte>& file, int size) {
    const auto image = quelvin::pickIcoImage(file, size);
    return image.empty() ? 0 : std::to_integer<int>(image.front());
}

int pickedFrom(const std::vector<std::vector<std::byte>>& files, int size) {
    std::vector<std::span<const std::byte>> spans(files.begin(), files.end());
    const auto image = quelvin::pickIcoImage(spans, size);
    return image.empty() ? 0 : std::to_integer<int>(image.front());
}

TEST(PickIcoImage, TakesTheSmallestImageThatFillsTheSlotElseTheLargest) {
    // The launcher's own layout, in its order and reversed.
    const auto inOrder = icoFile({{16, 32}, {32, 32}, {48, 32}, {256, 32}});
    const auto reversed = icoFile({{256, 32}, {48, 32}, {32, 32}, {16, 32}});
    struct Case {
        int slot;
        int width;
    };
    // 20, 24 and 40 are the slots at 125 %, 150 % and 250 % scaling; 300 is wider than any image.
    const Case cases[] = {{16, 16}, {20, 32}, {24, 32}, {32, 32}, {40, 48}, {48, 48}, {64, 256}, {300, 256}};
    const int widths[] = {16, 32, 48, 256};
    for (const auto& c : cases) {
        ASSERT_NE(picked(inOrder, c.slot), 0) << "slot " << c.slot;
        EXPECT_EQ(widths[picked(inOrder, c.slot) - 1], c.width) << "slot " << c.slot;
        EXPECT_EQ(widths[4 - picked(reversed, c.slot)], c.width) << "slot " << c.slot << ", entries reversed";
    }
}

// The launcher hands the tray its pinned file and the file of the sizes between, so that every
// slot of the notification area from 100 % to 300 % scaling finds an image of its own width.
TEST(PickIcoImage, TakesEachSlotsOwnSizeFromEitherFile) {
    const int pinned[] = {16, 32, 48, 256};
    const int between[] = {20, 24, 28, 36, 40};
    std::vector<Entry> pinnedEntries, betweenEntries;
    for (int width : pinned) pinnedEntries.push_back({width, 32});
    for (int width : between) betweenEntries.push_back({width, 32});
    // Marks 1-4 are the pinned file's images, 11-15 the others.
    const auto pinnedFile = icoFile(pinnedEntries, 1), betweenFile = icoFile(betweenEntries, 11);
    auto width = [&](int mark) { return mark >= 11 ? between[mark - 11] : mark >= 1 ? pinned[mark - 1] : 0; };

    struct Case {
        int slot;  // SM_CXSMICON: 16 px per 100 % of scaling
        int width;
    };
    // 100 % to 300 % in the steps Windows offers, then slots no file has an image for: between two
    // sizes, beyond all but the largest, beyond every image, and below the smallest.
    const Case cases[] = {{16, 16}, {20, 20}, {24, 24}, {28, 28}, {32, 32}, {36, 36}, {40, 40}, {48, 48},
                          {44, 48}, {56, 256}, {300, 256}, {12, 16}, {18, 20}};
    for (const auto& c : cases) {
        EXPECT_EQ(width(pickedFrom({pinnedFile, betweenFile}, c.slot)), c.width) << "slot " << c.slot;
        EXPECT_EQ(width(pickedFrom({betweenFile, pinnedFile}, c.slot)), c.width) << "slot " << c.slot << ", files swapped";
    }
    // Without the second file the pinned one still serves every slot, by its next size up.
    EXPECT_EQ(width(pickedFrom({pinnedFile, {}}, 24)), 32);
    EXPECT_EQ(width(pickedFrom({pinnedFile, icoFile({})}, 40)), 48);
}

TEST(PickIcoImage, AcrossFilesTakesTheDeepestThenTheEarliest) {
    const auto shallow = icoFile({{24, 8}}, 1), deep = icoFile({{24, 32}}, 2), alsoDeep = icoFile({{24, 32}}, 3);
    EXPECT_EQ(pickedFrom({shallow, deep}, 24), 2);
    EXPECT_EQ(pickedFrom({deep, shallow}, 24), 2);
    EXPECT_EQ(pickedFrom({deep, alsoDeep}, 24), 2);
    EXPECT_EQ(pickedFrom({alsoDeep, deep}, 24), 3);
    // A width that fits better wins over depth, from whichever file.
    EXPECT_EQ(pickedFrom({icoFile({{32, 32}}, 1), icoFile({{24, 8}}, 2)}, 24), 2);
}

TEST(PickIcoImage, TakesTheDeepestOfEqualWidths) {
    EXPECT_EQ(picked(icoFile({{32, 8}, {32, 32}, {32, 24}}), 32), 2);
    EXPECT_EQ(picked(icoFile({{32, 32}, {32, 8}, {32, 24}}), 32), 1);
    // Depth never outweighs the width that fits the slot better.
    EXPECT_EQ(picked(icoFile({{48, 32}, {32, 8}}), 32), 2);
}

TEST(PickIcoImage, RejectsDamagedFilesAndPassesOverEntriesOutsideTheFile) {
    const auto good = icoFile({{16, 32}, {32, 32}});
    struct Case {
        const char* what;
        std::vector<std::byte> file;
        int expected;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, 0});
    cases.push_back({"header cut short", std::vector<std::byte>(good.begin(), good.begin() + 5), 0});
    cases.push_back({"directory cut short", std::vector<std::byte>(good.begin(), good.begin() + 6 + 16 + 8), 0});
    auto cursor = good;
    cursor[2] = std::byte{2};
    cases.push_back({"a cursor, not an icon", cursor, 0});
    auto reservedSet = good;
    reservedSet[0] = std::byte{1};
    cases.push_back({"reserved field set", reservedSet, 0});
    auto countBeyond = good;
    countBeyond[4] = std::byte{200};  // 200 entries would need 3,206 bytes
    cases.push_back({"image count beyond the data", countBeyond, 0});
    cases.push_back({"no images at all", icoFile({}), 0});

    // Entries whose bytes are not all inside the file are passed over; the good one still serves.
    const auto size32 = static_cast<std::uint32_t>(good.size());
    cases.push_back({"offset plus length past the end", icoFile({{16, 32}, {32, 32, 8, size32 - 4}}), 1});
    cases.push_back({"offset past the end", icoFile({{16, 32}, {32, 32, 4, size32 + 1}}), 1});
    cases.push_back({"offset plus length overflowing", icoFile({{16, 32}, {32, 32, 0x20, 0xFFFFFFF0u}}), 1});
    cases.push_back({"length overflowing", icoFile({{16, 32}, {32, 32, 0xFFFFFFFFu, 38}}), 1});
    cases.push_back({"empty image", icoFile({{16, 32}, {32, 32, 0, 38}}), 1});
    cases.push_back({"every entry outside", icoFile({{32, 32, 8, 0xFFFFFFFCu}}), 0});
    // An image that ends exactly at the end of the file is whole.
    cases.push_back({"last image ends at the end", icoFile({{16, 32}, {32, 32, 4, size32 - 4}}), 2});

    for (const auto& c : cases) EXPECT_EQ(picked(c.file, 32), c.expected) << c.what;

    // A damaged file beside a good one is passed over, before it or after it; the good one serves.
    const auto other = icoFile({{32, 32}}, 9);
    for (const auto& c : cases) {
        if (c.expected != 0) continue;
        EXPECT_EQ(pickedFrom({c.file, other}, 32), 9) << c.what << ", first of two";
        EXPECT_EQ(pickedFrom({other, c.file}, 32), 9) << c.what << ", second of two";
    }
}

}  // namespace
