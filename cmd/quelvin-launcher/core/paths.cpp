#include "core/paths.hpp"

#include <vector>

#include "core/ascii_case.hpp"

namespace quelvin {
namespace {

bool isVerbatim(std::wstring_view path) noexcept {
    return path.starts_with(L"\\\\?\\") || path.starts_with(L"\\??\\");
}

bool isSeparator(wchar_t c, bool verbatim) noexcept { return c == L'\\' || (!verbatim && c == L'/'); }

bool isDriveLetter(wchar_t c) noexcept { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Skips `count` elements after `from` (each ended by a separator or the end of the text) and
// returns the position just after the last one's separator.
std::size_t skipElements(std::wstring_view path, std::size_t from, int count, bool verbatim) noexcept {
    std::size_t i = from;
    for (int n = 0; n < count && i < path.size(); ++n) {
        while (i < path.size() && !isSeparator(path[i], verbatim)) ++i;
        if (i < path.size()) ++i;
    }
    return i;
}

}  // namespace

std::size_t rootLength(std::wstring_view path) noexcept {
    if (isVerbatim(path) || path.starts_with(L"\\\\.\\")) {
        const std::size_t prefix = 4;
        const bool verbatim = path[2] != L'.';
        std::wstring_view rest = path.substr(prefix);
        if (rest.size() >= 2 && isDriveLetter(rest[0]) && rest[1] == L':')
            return prefix + (rest.size() >= 3 && rest[2] == L'\\' ? 3 : 2);
        if (equalIgnoringAsciiCase(rest.substr(0, 4), L"UNC\\")) return skipElements(path, prefix + 4, 2, verbatim);
        return skipElements(path, prefix, 1, verbatim);
    }
    if (path.size() >= 2 && isSeparator(path[0], false) && isSeparator(path[1], false))
        return skipElements(path, 2, 2, false);  // server and share
    if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == L':')
        return path.size() >= 3 && isSeparator(path[2], false) ? 3 : 2;
    if (!path.empty() && isSeparator(path[0], false)) return 1;
    return 0;
}

bool isAbsolutePath(std::wstring_view path) noexcept {
    const std::size_t root = rootLength(path);
    // "C:" and "\" depend on the current drive or directory; every other root is absolute.
    return root > 0 && !(root == 2 && path[1] == L':') && !(root == 1);
}

std::wstring cleanPath(std::wstring_view path) {
    const bool verbatim = isVerbatim(path);
    const std::size_t root = rootLength(path);

    std::wstring cleaned;
    for (std::size_t i = 0; i < root; ++i) cleaned.push_back(isSeparator(path[i], verbatim) ? L'\\' : path[i]);
    // A UNC root given without its closing separator still gets one before the first element.
    const bool rootEndsInSeparator = !cleaned.empty() && cleaned.back() == L'\\';
    const bool driveRelative = root == 2 && path[1] == L':';

    std::vector<std::wstring_view> elements;
    std::size_t i = root;
    while (i < path.size()) {
        std::size_t end = i;
        while (end < path.size() && !isSeparator(path[end], verbatim)) ++end;
        std::wstring_view element = path.substr(i, end - i);
        if (element.empty() || element == L".") {
            // dropped
        } else if (element == L"..") {
            if (!elements.empty() && elements.back() != L"..")
                elements.pop_back();
            else if (root == 0 || driveRelative)
                elements.push_back(element);  // nothing to remove in a relative path: keep it
            // at a root, ".." has nowhere to go
        } else {
            elements.push_back(element);
        }
        i = end + 1;
    }

    for (std::size_t n = 0; n < elements.size(); ++n) {
        if (n > 0 || (!cleaned.empty() && !rootEndsInSeparator && !driveRelative)) cleaned.push_back(L'\\');
        cleaned += elements[n];
    }
    if (cleaned.empty()) cleaned = L".";
    return cleaned;
}

std::wstring joinPath(std::wstring_view directory, std::wstring_view name) {
    std::wstring joined(directory);
    joined.push_back(L'\\');
    joined += name;
    return cleanPath(joined);
}

std::wstring parentPath(std::wstring_view path) {
    const bool verbatim = isVerbatim(path);
    const std::size_t root = rootLength(path);
    std::size_t end = path.size();
    while (end > root && isSeparator(path[end - 1], verbatim)) --end;  // a trailing separator ends no element
    while (end > root && !isSeparator(path[end - 1], verbatim)) --end;
    while (end > root && isSeparator(path[end - 1], verbatim)) --end;
    return std::wstring(path.substr(0, end));
}

}  // namespace quelvin
