#include "core/ico_picker.hpp"

#include <cstdint>

namespace quelvin {

namespace {

std::uint32_t readLittleEndian(std::span<const std::byte> bytes, std::size_t offset, std::size_t width) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = value << 8 | std::to_integer<std::uint32_t>(bytes[offset + i]);
    return value;
}

}  // namespace

// An ICO file is a 6-byte header and one 16-byte entry per image, ending with the image's length
// and its offset in the file. (Windows' LookupIconIdFromDirectoryEx reads the resource layout
// instead, whose entries end with a 2-byte id, so it cannot be handed a file.)
std::span<const std::byte> pickIcoImage(std::span<const std::span<const std::byte>> icos, int size) noexcept {
    constexpr std::size_t headerSize = 6, entrySize = 16;
    std::span<const std::byte> best;
    int bestWidth = 0, bestDepth = 0;
    for (const std::span<const std::byte> ico : icos) {
        if (ico.size() < headerSize || readLittleEndian(ico, 0, 2) != 0 || readLittleEndian(ico, 2, 2) != 1) continue;
        const std::size_t count = readLittleEndian(ico, 4, 2);
        if (ico.size() < headerSize + count * entrySize) continue;

        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t entry = headerSize + i * entrySize;
            const int width = ico[entry] == std::byte{0} ? 256 : std::to_integer<int>(ico[entry]);
            const int depth = static_cast<int>(readLittleEndian(ico, entry + 6, 2));
            const std::size_t length = readLittleEndian(ico, entry + 8, 4);
            const std::size_t offset = readLittleEndian(ico, entry + 12, 4);
            // Written so that an offset near the top of the range cannot wrap past the check.
            if (length == 0 || offset > ico.size() || length > ico.size() - offset) continue;

            bool better;
            if (best.empty()) better = true;
            else if (width == bestWidth) better = depth > bestDepth;
            else if (bestWidth >= size) better = width >= size && width < bestWidth;
            else better = width > bestWidth;
            if (better) {
                best = ico.subspan(offset, length);
                bestWidth = width;
                bestDepth = depth;
            }
        }
    }
    return best;
}

}  // namespace quelvin
