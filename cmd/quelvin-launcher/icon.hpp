#pragma once
// The tray icon: the bytes of two ICO files carried inside the executable.
#include <cstddef>
#include <span>

namespace quelvin {

// The whole icon file, read-only for the life of the process; empty if the resource is missing.
[[nodiscard]] std::span<const std::byte> trayIconImage() noexcept;

// The images for the notification area's sizes that the icon file lacks, drawn from the same
// design, as a second ICO file; read-only for the life of the process, empty if missing.
[[nodiscard]] std::span<const std::byte> trayIconSizes() noexcept;

}  // namespace quelvin
