// The tray icon as the executable carries it, and as Windows reads it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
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

const std::vector<std::byte>& committedIco() {
    static const std::vector<std::byte> bytes = [] {
        const std::string file = readFile(windowsPathOf(widen(QUELVIN_ICO_PATH)));
        const auto* first = reinterpret_cast<const std::byte*>(file.data());
        return std::vector<std::byte>(first, first + file.size());
    }();
    return bytes;
}

uint32_t le(Bytes bytes, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= std::to_integer<uint32_t>(bytes[at + i]) << (8 * i);
    return value;
}

struct Entry {
    unsigned pixels;  // the width/height byte, 0 read as 256
    uint32_t size;
    uint32_t offset;
};

constexpr std::array<Entry, 4> kDirectory{{{16, 825, 70}, {32, 2143, 895}, {48, 3532, 3038}, {256, 2498, 6570}}};
constexpr size_t kIcoSize = 9068;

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

TEST(TrayIconImage, IsTheCommittedFileByteForByte) {
    const auto& file = committedIco();
    ASSERT_EQ(file.size(), kIcoSize) << "cannot read " << QUELVIN_ICO_PATH;
    Bytes image = quelvin::trayIconImage();
    ASSERT_EQ(image.size(), file.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin()));
}

TEST(TrayIconImage, HasFourPngImagesBackToBack) {
    Bytes ico = quelvin::trayIconImage();
    ASSERT_EQ(ico.size(), kIcoSize);
    EXPECT_EQ(le(ico, 0, 2), 0u);
    EXPECT_EQ(le(ico, 2, 2), 1u);
    ASSERT_EQ(le(ico, 4, 2), kDirectory.size());
    for (size_t i = 0; i < kDirectory.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const Entry& want = kDirectory[i];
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
    EXPECT_EQ(kDirectory.back().offset + kDirectory.back().size, ico.size());
}

// What the tray asks for at 100%, 200% and the large image; Windows must pick the matching
// image and decode its PNG into an icon of that size.
TEST(TrayIconImage, WindowsMakesAnIconOfEachSize) {
    Bytes ico = quelvin::trayIconImage();
    ASSERT_EQ(ico.size(), kIcoSize);
    std::vector<BYTE> dir = resourceDirectory(ico);
    const struct {
        int pixels;
        size_t entry;
    } cases[] = {{16, 0}, {32, 1}, {48, 2}, {256, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pixels) + " px");
        const int id = ::LookupIconIdFromDirectoryEx(dir.data(), TRUE, c.pixels, c.pixels, LR_DEFAULTCOLOR);
        ASSERT_EQ(id, static_cast<int>(c.entry + 1));
        const Entry& e = kDirectory[c.entry];
        // The API takes a non-const pointer but only reads the image.
        auto* bits = reinterpret_cast<BYTE*>(const_cast<std::byte*>(ico.data() + e.offset));
        quelvin::unique_hicon icon(
            ::CreateIconFromResourceEx(bits, e.size, TRUE, 0x00030000, c.pixels, c.pixels, LR_DEFAULTCOLOR));
        ASSERT_TRUE(icon) << "error " << ::GetLastError();

        ICONINFO info{};
        ASSERT_TRUE(::GetIconInfo(icon.get(), &info));
        unique_hbitmap colour(info.hbmColor), mask(info.hbmMask);
        ASSERT_TRUE(colour);
        BITMAP bm{};
        ASSERT_TRUE(::GetObjectW(colour.get(), sizeof bm, &bm));
        EXPECT_EQ(bm.bmWidth, c.pixels);
        EXPECT_EQ(bm.bmHeight, c.pixels);

        // The decoded pixels: transparent corner, amber centre dot (BGRA, top-down).
        BITMAPINFO bi{};
        bi.bmiHeader = {sizeof(BITMAPINFOHEADER), c.pixels, -c.pixels, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        std::vector<uint32_t> pixels(static_cast<size_t>(c.pixels) * c.pixels);
        HDC dc = ::GetDC(nullptr);
        const int lines = ::GetDIBits(dc, colour.get(), 0, c.pixels, pixels.data(), &bi, DIB_RGB_COLORS);
        ::ReleaseDC(nullptr, dc);
        ASSERT_EQ(lines, c.pixels);
        EXPECT_EQ(pixels[0] >> 24, 0u) << std::hex << pixels[0];
        const uint32_t centre = pixels[static_cast<size_t>(c.pixels / 2) * c.pixels + c.pixels / 2];
        EXPECT_EQ(centre, 0xFFF59E0Bu) << std::hex << centre;
    }
}

// The launcher's resources: Explorer's group icon and the tray's whole file.
TEST(LauncherExe, CarriesTheGroupIconAndTheWholeFile) {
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

    const auto& file = committedIco();
    ASSERT_EQ(file.size(), kIcoSize);
    Bytes whole = resource(RT_RCDATA, IDR_TRAY_ICON_ICO);
    ASSERT_EQ(whole.size(), file.size());
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), file.begin()));

    Bytes group = resource(RT_GROUP_ICON, IDI_APPLICATION_ICON);
    ASSERT_EQ(group.size(), 6 + 14 * kDirectory.size());
    ASSERT_EQ(le(group, 4, 2), kDirectory.size());
    for (size_t i = 0; i < kDirectory.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const Entry& e = kDirectory[i];
        EXPECT_EQ(le(group, 6 + 14 * i, 1), e.pixels % 256);
        EXPECT_EQ(le(group, 6 + 14 * i + 8, 4), e.size);
        Bytes image = resource(RT_ICON, static_cast<WORD>(le(group, 6 + 14 * i + 12, 2)));
        ASSERT_EQ(image.size(), e.size);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin() + e.offset));
    }
}

}  // namespace
