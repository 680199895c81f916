#pragma once
// Ending a process together with every process descended from it, without outside help.
#include <windows.h>
#include <tlhelp32.h>

#include <optional>
#include <vector>

#include "core/job_sweep.hpp"
#include "core/process_walk.hpp"
#include "unique.hpp"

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

// The system calls that tell a stop what runs. The stop asks the system's; tests hand in calls that
// answer as Windows may where Wine does not: a job's id list too long for its buffer comes back with
// both counts 0, and a process list may not be given at all, or stop part way (as when memory runs
// short), or take long.
using JobQuery = BOOL(WINAPI*)(HANDLE job, JOBOBJECTINFOCLASS what, LPVOID answer, DWORD size, LPDWORD written);
using ProcessSnapshot = HANDLE(WINAPI*)(DWORD flags, DWORD processId);
using ProcessStep = BOOL(WINAPI*)(HANDLE snapshot, LPPROCESSENTRY32W entry);
struct SystemQueries {
    JobQuery queryJob = ::QueryInformationJobObject;
    ProcessSnapshot snapshot = ::CreateToolhelp32Snapshot;
    ProcessStep nextProcess = ::Process32NextW;
};

// What is left until `deadline`, a GetTickCount64 value, as a wait's time-out: 0 once it has passed.
[[nodiscard]] inline DWORD timeLeft(ULONGLONG deadline) noexcept {
    const ULONGLONG now = ::GetTickCount64();
    return now < deadline ? static_cast<DWORD>(deadline - now) : 0;
}

// What the job's sweep is left of a stop's deadline at least: a start that Wine lists before it has
// started needs a moment to start before it may be ended, and one left for later would outlive the
// stop.
inline constexpr DWORD jobSweepLeastMs = 300;

// Ends a root the caller holds open, and its descendants, and waits for every process it ended to
// be gone, all by `deadline` (a GetTickCount64 value). The root may have ended already: as long as
// its handle is held its id cannot be reused, so the processes it started are still found, and
// ended. Once the root has ended the list is read again, from the root and every process ended so
// far (all still held), until a look finds nothing more and could read the whole list: a start
// under way when its parent ended shows only then. Then whatever is still in `job` (the root's own,
// or null) is ended, again until the job's own count says it is empty; the walk stops
// jobSweepLeastMs before the deadline to leave the sweep its time. Every wait ends by the deadline;
// the root, and the job, are ended even when none of it is left, and only the work under way when it
// comes (one read of the list or of the job and the opens of what it shows, or the job's end) runs
// past.
void endHeldProcessTreeBy(HANDLE root, DWORD rootId, HANDLE job, ULONGLONG deadline,
                          const SystemQueries& queries = {}) noexcept;

// The running processes the list shows under the held root that may be strangers
// (possibleStrangers in core/process_walk.hpp), with `job` the root's own job or null. Empty if a
// tool that goes by the list alone (taskkill /T) reaches no other process; nothing if the look could
// not be made: the root's own facts could not be read, or the list could not be read whole.
[[nodiscard]] std::optional<std::vector<ProcessEntry>> possibleStrangersUnder(HANDLE root, DWORD rootId, HANDLE job,
                                                                              const SystemQueries& queries = {}) noexcept;

// One look at `job`'s members as the job's sweep makes it, each listed member opened and checked,
// and what it found; the handles are closed on return. For tools and tests that show it or time it.
[[nodiscard]] JobLook lookAtJobMembers(HANDLE job, const SystemQueries& queries = {}) noexcept;

// One look under a held root for a tool that goes by the list alone, and the processes it proved
// the root's own, held open while this is kept: an id the look proved cannot pass to a newcomer
// before that tool has read the list itself.
struct TreeLook {
    // Whether the tool would reach only the root's own processes: the look could be made, the list
    // came whole, and possibleStrangersUnder finds none.
    bool onlyOwnDescendantsListed = false;
    std::vector<unique_handle> held;
};
[[nodiscard]] TreeLook lookUnder(HANDLE root, DWORD rootId, HANDLE job, const SystemQueries& queries = {}) noexcept;

}  // namespace quelvin
