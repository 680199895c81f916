#pragma once
// Choosing one image out of the bytes of ICO files, for a slot of a given size.
#include <cstddef>
#include <span>

namespace quelvin {

// The bytes of the image in `icos` (whole ICO files) that best fills a square slot `size` pixels
// wide: the smallest image at least that wide, the deepest of equal widths, else the largest. Of
// images alike in both, the earlier file's and, within a file, the earlier entry's. A width byte
// of 0 means 256. Entries whose data lies outside their file are passed over, and so is a file
// whose header or directory is cut short, or that is not an icon; with nothing left, an empty span.
[[nodiscard]] std::span<const std::byte> pickIcoImage(std::span<const std::span<const std::byte>> icos,
                                                      int size) noexcept;

[[nodiscard]] inline std::span<const std::byte> pickIcoImage(std::span<const std::byte> ico, int size) noexcept {
    return pickIcoImage({&ico, 1}, size);
}

}  // namespace quelvin
