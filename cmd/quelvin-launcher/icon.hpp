#pragma once
// The tray icon: the bytes of one ICO file carried inside the executable.
#include <cstddef>
#include <span>

namespace quelvin {

// The whole ICO file, read-only for the life of the process; empty if the resource is missing.
[[nodiscard]] std::span<const std::byte> trayIconImage() noexcept;

}  // namespace quelvin
