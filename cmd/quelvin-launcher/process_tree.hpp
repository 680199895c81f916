#pragma once
// Ending a process together with every process descended from it, without outside help.
#include <windows.h>

namespace quelvin {

// Descendants are found by parent id in a Toolhelp snapshot and each is held open while it is
// checked: its own handle must name the process it was found under as its creator, and it must be
// no older than that process. So a process that took over a freed id, at either end of a parent
// link, is never touched (core/process_walk.hpp).

// Opens `rootId` and ends it and all its descendants, leaves first, without waiting for them to be
// gone. The id is taken as it stands, so it is for callers that have no handle (the tests' tools).
// Returns false if `rootId` could not be opened (it has already ended, or access is denied).
[[nodiscard]] bool endProcessTreeById(DWORD rootId) noexcept;

// Ends a root the caller holds open, and its descendants, then waits, `waitMs` in all, for every
// process it ended to be gone. The root may have ended already: as long as its handle is held its
// id cannot be reused, so the processes it started are still found, and ended.
void endHeldProcessTreeAndWait(HANDLE root, DWORD rootId, DWORD waitMs) noexcept;

// Whether every process the process list shows under the held root really descends from it, so
// that a tool that goes by the list alone (taskkill /T) reaches no other process. False if any is
// older than its listed parent, names another creator, or cannot be opened to tell.
[[nodiscard]] bool onlyOwnDescendantsListedUnder(HANDLE root, DWORD rootId) noexcept;

}  // namespace quelvin
