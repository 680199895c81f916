#pragma once
// Unsigned integers in plain decimal: no sign, no leading zeros, no grouping, whatever the locale.
// (std::to_wstring would do, but pulls a whole printf implementation into a mingw-w64 executable.)
#include <string>

namespace quelvin {

[[nodiscard]] inline std::wstring decimal(unsigned long long value) {
    wchar_t digits[20];
    wchar_t* first = digits + std::size(digits);
    do {
        *--first = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    return std::wstring(first, digits + std::size(digits));
}

}  // namespace quelvin
