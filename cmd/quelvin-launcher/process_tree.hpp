#pragma once
// Ending a process together with every process descended from it, without outside help.
#include <windows.h>

namespace quelvin {

// Ends `root` and all its descendants, leaves first. Descendants are found by parent id in a
// Toolhelp snapshot; a process counts as a child only if it was created after its parent, so a
// process whose parent id has since been reused by an unrelated process is never touched.
// Returns false if `root` could not be opened (it has already ended, or access is denied).
bool endProcessTree(DWORD root) noexcept;

}  // namespace quelvin
