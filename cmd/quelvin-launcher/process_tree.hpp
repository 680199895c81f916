#pragma once
// Ending a process together with every process descended from it, without outside help.
#include <windows.h>

#include <optional>
#include <vector>

#include "core/process_walk.hpp"

namespace quelvin {

// Descendants are found by parent id in a Toolhelp snapshot and each is held open while it is
// checked: a process in the root's own job (if it has one) is its descendant; any other must name
// the process it was found under as its creator through its own handle, and be no older than that
// process. So a process that took over a freed id, at either end of a parent link, is never
// touched (core/process_walk.hpp). A process whose creation has begun but which has not started
// yet is ended only once it has started: Wine lists such a process, and its server fails when one
// is ended (process_tree.cpp).

// Opens `rootId` and ends it and the descendants one look at the process list shows, leaves first,
// without waiting for them to be gone: what taskkill /T does. The id is taken as it stands, so it
// is for callers that have no handle (the tests' tools). Returns false if `rootId` could not be
// opened (it has already ended, or access is denied).
[[nodiscard]] bool endProcessTreeById(DWORD rootId) noexcept;

// QueryInformationJobObject's shape. The stop asks the system's; tests hand in one that answers as
// Windows does where Wine does not (a list too long for its buffer comes back with both counts 0).
using JobQuery = BOOL(WINAPI*)(HANDLE job, JOBOBJECTINFOCLASS what, LPVOID answer, DWORD size, LPDWORD written);

// Ends a root the caller holds open, and its descendants, and waits, `waitMs` in all, for every
// process it ended to be gone. The root may have ended already: as long as its handle is held its
// id cannot be reused, so the processes it started are still found, and ended. Once the root has
// ended the list is read again, from the root and every process ended so far (all still held),
// until a look finds nothing more: a start under way when its parent ended shows only then. Then
// whatever is still in `job` (the root's own, or null) is ended, again until the job's own count
// says it is empty, for at least 300 ms even past `waitMs`; `queryJob` (null: the system's) answers
// what is in it.
void endHeldProcessTreeAndWait(HANDLE root, DWORD rootId, HANDLE job, DWORD waitMs,
                               JobQuery queryJob = nullptr) noexcept;

// The running processes the list shows under the held root that may be strangers
// (possibleStrangers in core/process_walk.hpp), with `job` the root's own job or null. Empty if a
// tool that goes by the list alone (taskkill /T) reaches no other process; nothing if the root's
// own facts could not be read.
[[nodiscard]] std::optional<std::vector<ProcessEntry>> possibleStrangersUnder(HANDLE root, DWORD rootId,
                                                                              HANDLE job) noexcept;

// Whether possibleStrangersUnder finds none (and could look).
[[nodiscard]] bool onlyOwnDescendantsListedUnder(HANDLE root, DWORD rootId, HANDLE job) noexcept;

}  // namespace quelvin
