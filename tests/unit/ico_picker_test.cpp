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

// An ICO file with one directory entry per `entries`; image i's bytes all hold the value i + 1.
std::vector<std::byte> icoFile(const std::vector<Entry>& entries) {
    const std::size_t directoryEnd = 6 + 16 * entries.size();
    std::vector<std::byte> file(directoryEnd);
    putLittleEndian(file, 2, 1, 2);
    putLittleEndian(file, 4, static_cast<std::uint32_t>(entries.size()), 2);
    std::uint32_t next = static_cast<std::uint32_t>(directoryEnd);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const std::size_t at = 6 + 16 * i;
        file[at] = file[at + 1] = std::byte(e.width == 256 ? 0 : e.width);
        putLittleEndian(file, at + 6, static_cast<std::uint32_t>(e.depth), 2);
        putLittleEndian(file, at + 8, e.length.value_or(4), 4);
        putLittleEndian(file, at + 12, e.offset.value_or(next), 4);
        file.resize(next + 4, std::byte(i + 1));
        next += 4;
    }
    return file;
}

// Which image was picked: its number from 1, 0 for none.
int picked(const std::vector<std::byte>& file, int size) {
    const auto image = quelvin::pickIcoImage(file, size);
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
}

}  // namespace
