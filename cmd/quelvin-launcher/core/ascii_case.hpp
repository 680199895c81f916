#pragma once
// Case-insensitive comparison for the ASCII names Windows compares that way: drive letters, "UNC",
// and file extensions from PATHEXT.
#include <string_view>

namespace quelvin {

[[nodiscard]] inline bool equalIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) noexcept {
    if (a.size() != b.size()) return false;
    auto upper = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

}  // namespace quelvin
