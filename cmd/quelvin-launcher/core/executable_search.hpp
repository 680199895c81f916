#pragma once
// The search Windows' command processor makes for a bare command name, restricted to what is safe
// for a program to run on its own: only absolute PATH directories, never the current directory.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelvin {

// Tells whether a full path names an existing file (not a directory).
using FileExists = std::function<bool(const std::wstring&)>;

// Looks for `name` with each extension of `pathExt` (";"-separated, as in PATHEXT; the Windows
// default when empty) in each directory of `pathList` (";"-separated, entries may be quoted), in
// order. Relative and drive-relative entries are skipped: they would resolve against the current
// directory, which a planted file could occupy. A name that already ends in one of the extensions
// is tried as given as well.
[[nodiscard]] std::optional<std::wstring> findExecutable(std::wstring_view name, std::wstring_view pathList,
                                                         std::wstring_view pathExt, const FileExists& exists);

}  // namespace quelvin
