#pragma once
// Choosing one image out of the bytes of an ICO file, for a slot of a given size.
#include <cstddef>
#include <span>

namespace quelvin {

// The bytes of the image in `ico` (a whole ICO file) that best fills a square slot `size` pixels
// wide: the smallest image at least that wide, the deepest of equal widths, else the largest.
// A width byte of 0 means 256. Entries whose data lies outside the file are passed over; a file
// whose header or directory is cut short, or that is not an icon, gives an empty span.
[[nodiscard]] std::span<const std::byte> pickIcoImage(std::span<const std::byte> ico, int size) noexcept;

}  // namespace quelvin
