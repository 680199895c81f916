// The tray icon as the executable carries it, and as Windows reads it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "icon.hpp"
#include "resource_ids.h"
#include "test_support.hpp"
#include "unique.hpp"

namespace {

using namespace testing_support;
using Bytes = std::span<const std::byte>;
using unique_hmodule = quelvin::unique_any<quelvin::traits::null_invalid<HMODULE, ::FreeLibrary>>;
using unique_hbitmap = quelvin::unique_any<quelvin::traits::null_invalid<HBITMAP, ::DeleteObject>>;

std::vector<std::byte> readBytes(const std::wstring& path) {
    const std::string file = readFile(path);
    const auto* first = reinterpret_cast<const std::byte*>(file.data());
    return std::vector<std::byte>(first, first + file.size());
}

// The icon files' layout as the generator wrote it beside them: "file NAME SIZE", then one line
// "PIXELS BYTES OFFSET" per image.
struct Image {
    unsigned pixels;
    uint32_t size;
    uint32_t offset;
};

struct IconFile {
    std::string name;
    size_t size = 0;
    std::vector<Image> images;
    std::vector<std::byte> committed;  // the file beside the layout, as read
};

std::vector<IconFile> readLayout() {
    const std::string path = QUELVIN_ICON_LAYOUT_PATH;
    const std::string folder = path.substr(0, path.find_last_of('/') + 1);
    std::istringstream text(readFile(windowsPathOf(widen(path))));
    std::vector<IconFile> files;
    for (std::string line; std::getline(text, line);) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first.starts_with('#')) continue;
        if (first == "file") {
            IconFile& file = files.emplace_back();
            words >> file.name >> file.size;
            file.committed = readBytes(windowsPathOf(widen(folder + file.name)));
        } else if (!files.empty()) {
            Image& image = files.back().images.emplace_back();
            image.pixels = static_cast<unsigned>(std::stoul(first));
            words >> image.size >> image.offset;
        }
    }
    return files;
}

const std::vector<IconFile>& layout() {
    static const std::vector<IconFile> files = readLayout();
    return files;
}

// The pinned file (Explorer's icon), then the file of the sizes between its images.
const IconFile& iconFile(size_t index) {
    static const IconFile missing{};
    return index < layout().size() ? layout()[index] : missing;
}

struct Accessor {
    const char* name;
    Bytes (*bytes)() noexcept;
};
// What the launcher hands the tray, in the layout file's order.
constexpr Accessor kAccessors[] = {{"trayIconImage", quelvin::trayIconImage}, {"trayIconSizes", quelvin::trayIconSizes}};

bool equalBytes(Bytes a, const std::vector<std::byte>& b) { return std::ranges::equal(a, b); }

uint32_t le(Bytes bytes, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= std::to_integer<uint32_t>(bytes[at + i]) << (8 * i);
    return value;
}

bool startsWithPngSignature(Bytes bytes) {
    constexpr std::array<uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return bytes.size() >= signature.size() &&
           std::equal(signature.begin(), signature.end(), bytes.begin(),
                      [](uint8_t a, std::byte b) { return std::byte{a} == b; });
}

// LookupIconIdFromDirectoryEx takes a resource directory (14-byte entries ending in an id),
// not the file's (16-byte entries ending in an offset); ids here are entry index + 1.
std::vector<BYTE> resourceDirectory(Bytes ico) {
    const size_t count = le(ico, 4, 2);
    std::vector<BYTE> dir(6 + 14 * count);
    std::transform(ico.begin(), ico.begin() + 6, dir.begin(), [](std::byte b) { return std::to_integer<BYTE>(b); });
    for (size_t i = 0; i < count; ++i) {
        auto entry = ico.subspan(6 + 16 * i, 12);
        std::transform(entry.begin(), entry.end(), dir.begin() + 6 + 14 * i,
                       [](std::byte b) { return std::to_integer<BYTE>(b); });
        dir[6 + 14 * i + 12] = static_cast<BYTE>(i + 1);
        dir[6 + 14 * i + 13] = 0;
    }
    return dir;
}

TEST(IconLayout, NamesThePinnedFileAndTheSizesBetween) {
    ASSERT_EQ(layout().size(), 2u) << "cannot read " << QUELVIN_ICON_LAYOUT_PATH;
    EXPECT_EQ(iconFile(0).name, "quelvin.ico");
    EXPECT_EQ(iconFile(1).name, "quelvin-tray-sizes.ico");
    for (const IconFile& file : layout()) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(file.committed.size(), file.size);
        EXPECT_FALSE(file.images.empty());
    }
}

TEST(TrayIconImage, IsTheCommittedFileByteForByte) {
    for (size_t i = 0; i < std::size(kAccessors); ++i) {
        SCOPED_TRACE(kAccessors[i].name);
        const IconFile& file = iconFile(i);
        ASSERT_EQ(file.committed.size(), file.size) << "cannot read " << file.name;
        ASSERT_NE(file.size, 0u);
        Bytes image = kAccessors[i].bytes();
        ASSERT_EQ(image.size(), file.size);
        EXPECT_TRUE(equalBytes(image, file.committed));
    }
}

TEST(TrayIconImage, HasPngImagesBackToBack) {
    for (size_t f = 0; f < std::size(kAccessors); ++f) {
        SCOPED_TRACE(kAccessors[f].name);
        const IconFile& file = iconFile(f);
        Bytes ico = kAccessors[f].bytes();
        ASSERT_EQ(ico.size(), file.size);
        ASSERT_FALSE(file.images.empty());
        EXPECT_EQ(le(ico, 0, 2), 0u);
        EXPECT_EQ(le(ico, 2, 2), 1u);
        ASSERT_EQ(le(ico, 4, 2), file.images.size());
        for (size_t i = 0; i < file.images.size(); ++i) {
            SCOPED_TRACE("entry " + std::to_string(i));
            const Image& want = file.images[i];
            const size_t at = 6 + 16 * i;
            EXPECT_EQ(le(ico, at, 1), want.pixels % 256);
            EXPECT_EQ(le(ico, at + 1, 1), want.pixels % 256);
            EXPECT_EQ(le(ico, at + 2, 2), 0u);  // colours, reserved
            EXPECT_EQ(le(ico, at + 4, 2), 0u);  // planes
            EXPECT_EQ(le(ico, at + 6, 2), 32u);
            EXPECT_EQ(le(ico, at + 8, 4), want.size);
            EXPECT_EQ(le(ico, at + 12, 4), want.offset);
            EXPECT_TRUE(startsWithPngSignature(ico.subspan(want.offset)));
        }
        EXPECT_EQ(file.images.back().offset + file.images.back().size, ico.size());
    }
}

// Every image of both files, at its own size: Windows must pick it out of its file and decode its
// PNG into an icon of that size.
TEST(TrayIconImage, WindowsMakesAnIconOfEachSize) {
    for (size_t f = 0; f < std::size(kAccessors); ++f) {
        const IconFile& file = iconFile(f);
        Bytes ico = kAccessors[f].bytes();
        ASSERT_EQ(ico.size(), file.size) << kAccessors[f].name;
        std::vector<BYTE> dir = resourceDirectory(ico);
        for (size_t entry = 0; entry < file.images.size(); ++entry) {
            const Image& e = file.images[entry];
            const int pixels = static_cast<int>(e.pixels);
            SCOPED_TRACE(file.name + ", " + std::to_string(pixels) + " px");
            const int id = ::LookupIconIdFromDirectoryEx(dir.data(), TRUE, pixels, pixels, LR_DEFAULTCOLOR);
            ASSERT_EQ(id, static_cast<int>(entry + 1));
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the API takes a non-const pointer but only reads the image.
            auto* bits = reinterpret_cast<BYTE*>(const_cast<std::byte*>(ico.data() + e.offset));
            quelvin::unique_hicon icon(
                ::CreateIconFromResourceEx(bits, e.size, TRUE, 0x00030000, pixels, pixels, LR_DEFAULTCOLOR));
            ASSERT_TRUE(icon) << "error " << ::GetLastError();

            ICONINFO info{};
            ASSERT_TRUE(::GetIconInfo(icon.get(), &info));
            unique_hbitmap colour(info.hbmColor), mask(info.hbmMask);
            ASSERT_TRUE(colour);
            BITMAP bm{};
            ASSERT_TRUE(::GetObjectW(colour.get(), sizeof bm, &bm));
            EXPECT_EQ(bm.bmWidth, pixels);
            EXPECT_EQ(bm.bmHeight, pixels);

            // The decoded pixels: transparent corner, amber centre dot (BGRA, top-down).
            BITMAPINFO bi{};
            bi.bmiHeader = {sizeof(BITMAPINFOHEADER), pixels, -pixels, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
            std::vector<uint32_t> decoded(static_cast<size_t>(pixels) * pixels);
            HDC dc = ::GetDC(nullptr);
            const int lines = ::GetDIBits(dc, colour.get(), 0, pixels, decoded.data(), &bi, DIB_RGB_COLORS);
            ::ReleaseDC(nullptr, dc);
            ASSERT_EQ(lines, pixels);
            EXPECT_EQ(decoded[0] >> 24, 0u) << std::hex << decoded[0];
            const uint32_t centre = decoded[static_cast<size_t>(pixels / 2) * pixels + pixels / 2];
            EXPECT_EQ(centre, 0xFFF59E0Bu) << std::hex << centre;
        }
    }
}

// The launcher's resources: Explorer's group icon from the pinned file alone, and both files whole
// for the tray.
TEST(LauncherExe, CarriesTheGroupIconAndBothWholeFiles) {
    const std::wstring path = testInput(L"QUELVIN_TEST_LAUNCHER");
    if (path.empty() || ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "the launcher has not been built";

    unique_hmodule module(::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(module) << "error " << ::GetLastError();
    auto resource = [&](const wchar_t* type, WORD id) -> Bytes {
        HRSRC info = ::FindResourceW(module.get(), MAKEINTRESOURCEW(id), type);
        if (!info) return {};
        const void* data = ::LockResource(::LoadResource(module.get(), info));
        return {static_cast<const std::byte*>(data), data ? ::SizeofResource(module.get(), info) : 0};
    };

    const WORD wholeIds[] = {IDR_TRAY_ICON_ICO, IDR_TRAY_ICON_SIZES};
    for (size_t f = 0; f < std::size(wholeIds); ++f) {
        const IconFile& file = iconFile(f);
        SCOPED_TRACE(file.name);
        ASSERT_EQ(file.committed.size(), file.size);
        ASSERT_NE(file.size, 0u);
        Bytes whole = resource(RT_RCDATA, wholeIds[f]);
        ASSERT_EQ(whole.size(), file.size);
        EXPECT_TRUE(equalBytes(whole, file.committed));
    }

    const IconFile& pinned = iconFile(0);
    Bytes group = resource(RT_GROUP_ICON, IDI_APPLICATION_ICON);
    ASSERT_EQ(group.size(), 6 + 14 * pinned.images.size());
    ASSERT_EQ(le(group, 4, 2), pinned.images.size());
    for (size_t i = 0; i < pinned.images.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const Image& e = pinned.images[i];
        EXPECT_EQ(le(group, 6 + 14 * i, 1), e.pixels % 256);
        EXPECT_EQ(le(group, 6 + 14 * i + 8, 4), e.size);
        Bytes image = resource(RT_ICON, static_cast<WORD>(le(group, 6 + 14 * i + 12, 2)));
        ASSERT_EQ(image.size(), e.size);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), pinned.committed.begin() + e.offset));
    }
}

}  // namespace
