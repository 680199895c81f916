#pragma once
// Reading a path from a call that fills a caller's buffer and, when the buffer is too small, fills
// it to the brim and says nothing more (as GetModuleFileNameW does). The buffer grows until the
// path fits with room for its terminator, up to the longest path Windows can have.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>

namespace quelvin {

// What one call reports: the characters written, without the terminator; 0 means the call failed
// with `error`.
struct PathCall {
    std::uint32_t length = 0;
    std::uint32_t error = 0;
};

inline constexpr std::uint32_t firstPathBuffer = 260;     // MAX_PATH: most paths fit at once
inline constexpr std::uint32_t longestPathBuffer = 32768;  // 32,767 characters and the terminator
inline constexpr std::uint32_t pathTooLongError = 122;     // ERROR_INSUFFICIENT_BUFFER
inline constexpr std::uint32_t pathCallFailedError = 31;   // ERROR_GEN_FAILURE, for a call that failed without saying why

// `get(buffer, size)` writes into buffer[0, size) and returns a PathCall. A length equal to the
// size means the path was cut short: try again with a larger buffer.
template <typename Get>
[[nodiscard]] std::expected<std::wstring, std::uint32_t> readGrowingPath(Get&& get) {
    std::wstring path(firstPathBuffer, L'\0');
    for (;;) {
        const PathCall call = get(path.data(), static_cast<std::uint32_t>(path.size()));
        if (call.length == 0) return std::unexpected(call.error != 0 ? call.error : pathCallFailedError);
        if (call.length < path.size()) {
            path.resize(call.length);
            return path;
        }
        if (path.size() >= longestPathBuffer) return std::unexpected(pathTooLongError);
        path.resize(std::min<std::size_t>(path.size() * 2, longestPathBuffer));
    }
}

}  // namespace quelvin
