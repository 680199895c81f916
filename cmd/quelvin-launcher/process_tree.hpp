#pragma once
// Ending a process together with every process descended from it, without outside help.
#include <windows.h>

namespace quelvin {

// Ends `root` and all its descendants, leaves first. Descendants are found by parent id in a
// Toolhelp snapshot and each is held open while it is checked: its own handle must name the process
// it was found under as its creator, and it must be no older than that process. So a process that
// took over a freed id, at either end of a parent link, is never touched (core/process_walk.hpp).
// Returns false if `root` could not be opened (it has already ended, or access is denied).
bool endProcessTree(DWORD root) noexcept;

// The same for a root the caller holds open. The root may have ended already: as long as its handle
// is held its id cannot be reused, so the processes it started are still found, and ended. Then
// waits, `waitMs` in all, for every process it ended to be gone.
void endProcessTree(HANDLE root, DWORD rootId, DWORD waitMs) noexcept;

}  // namespace quelvin
