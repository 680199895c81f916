#include "icon.hpp"

#include <windows.h>

#include "resource_ids.h"

namespace quelvin {

namespace {

std::span<const std::byte> rcdata(WORD id) noexcept {
    HMODULE module = ::GetModuleHandleW(nullptr);
    HRSRC info = ::FindResourceW(module, MAKEINTRESOURCEW(id), RT_RCDATA);
    if (!info) return {};
    HGLOBAL loaded = ::LoadResource(module, info);
    if (!loaded) return {};
    // Resource memory is mapped with the image and never freed, so the span stays valid.
    const void* data = ::LockResource(loaded);
    const DWORD size = ::SizeofResource(module, info);
    if (!data || size == 0) return {};
    return {static_cast<const std::byte*>(data), size};
}

}  // namespace

// The same file also feeds Explorer's group icon, which splits it up; RCDATA keeps it whole and unchanged.
std::span<const std::byte> trayIconImage() noexcept { return rcdata(IDR_TRAY_ICON_ICO); }

std::span<const std::byte> trayIconSizes() noexcept { return rcdata(IDR_TRAY_ICON_SIZES); }

}  // namespace quelvin
