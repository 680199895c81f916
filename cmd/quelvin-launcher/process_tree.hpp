#pragma once
// Ending a process together with every process descended from it, without outside help.
#include <windows.h>

namespace quelvin {

// Ends `root` and all its descendants, leaves first. Descendants are found by parent id in a
// Toolhelp snapshot; a process counts as a child only if it was created after its parent, so a
// process whose parent id has since been reused by an unrelated process is never touched.
// Returns false if `root` could not be opened (it has already ended, or access is denied).
bool endProcessTree(DWORD root) noexcept;

// The same for a root the caller holds open. The root may have ended already: as long as its handle
// is held its id cannot be reused, so the processes it started are still found, and ended.
void endProcessTree(HANDLE root, DWORD rootId) noexcept;

}  // namespace quelvin
