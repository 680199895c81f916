#pragma once
// Lexical path handling by Windows rules. Nothing here touches the file system.
#include <string>
#include <string_view>

namespace quelvin {

// The length of the path's root, which cleaning never alters and ".." never climbs above:
// "C:\" and "C:", "\", "\\server\share\", and the verbatim forms "\\?\C:\", "\\?\UNC\server\share\"
// and "\\.\device\". Zero for a relative path.
[[nodiscard]] std::size_t rootLength(std::wstring_view path) noexcept;

// True for a path that names the same place whatever the current drive and directory are.
[[nodiscard]] bool isAbsolutePath(std::wstring_view path) noexcept;

// Runs of separators become one "\", "." elements are dropped, and ".." removes the element
// before it (at the root it is dropped; in a relative path with nothing left to remove it stays).
// Verbatim ("\\?\") paths take only "\" as a separator, as Windows does.
[[nodiscard]] std::wstring cleanPath(std::wstring_view path);

// Joins with one "\" between the parts, then cleans.
[[nodiscard]] std::wstring joinPath(std::wstring_view directory, std::wstring_view name);

// The path without its last element; a root stays whole ("C:\x.exe" gives "C:\").
[[nodiscard]] std::wstring parentPath(std::wstring_view path);

}  // namespace quelvin
