#include "process_tree.hpp"

#include <tlhelp32.h>
#include <winternl.h>

#include <vector>

#include "core/process_walk.hpp"
#include "unique.hpp"

namespace quelvin {
namespace {

constexpr DWORD memberAccess = PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE;

[[nodiscard]] bool creationTime(HANDLE process, std::uint64_t& out) noexcept {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
    out = std::uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime;
    return true;
}

// The id of the process that created `process`, as the kernel keeps it for this very process (a
// process list may describe an earlier owner of the same id). Looked up at run time: ntdll is in
// every process, and this keeps it out of the import table.
[[nodiscard]] bool creatorId(HANDLE process, std::uint32_t& out) noexcept {
    using Query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    ULONG returned = 0;
    if (!query || query(process, ProcessBasicInformation, &basic, sizeof basic, &returned) < 0) return false;
    out = static_cast<std::uint32_t>(basic.InheritedFromUniqueProcessId);
    return true;
}

[[nodiscard]] std::vector<ProcessEntry> listProcesses() noexcept {
    std::vector<ProcessEntry> table;
    unique_hfile snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    if (!snapshot) return table;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
        table.push_back({entry.th32ProcessID, entry.th32ParentProcessID, std::nullopt});
    return table;
}

// Waits for `process` to end, until `deadline` (a GetTickCount64 value).
void awaitEnd(HANDLE process, ULONGLONG deadline) noexcept {
    const ULONGLONG now = GetTickCount64();
    WaitForSingleObject(process, now < deadline ? static_cast<DWORD>(deadline - now) : 0);
}

// The processes listed under the held root, each candidate opened with `access` and, while held,
// its facts read. Listed after the root is held, so every parent id that matches the root really
// is the root.
struct HeldList {
    std::vector<ProcessEntry> table;
    std::vector<unique_handle> held;  // beside table: the handle its facts were read through
};

HeldList holdCandidates(DWORD rootId, DWORD access) noexcept {
    HeldList list{listProcesses(), {}};
    list.held.resize(list.table.size());
    for (std::size_t index : candidatesUnder(list.table, rootId)) {
        ProcessEntry& entry = list.table[index];
        unique_handle process{OpenProcess(access | SYNCHRONIZE, FALSE, entry.id)};
        // A process that ended after the list was taken leaves an id that names nothing, or a
        // handle to an exited process; either is gone, not a stranger.
        if (!process) {
            entry.gone = GetLastError() == ERROR_INVALID_PARAMETER;
            continue;
        }
        if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
            entry.gone = true;
            continue;
        }
        HeldFacts facts;
        if (creationTime(process.get(), facts.created) && creatorId(process.get(), facts.parentId)) {
            entry.held = facts;
            list.held[index] = std::move(process);
        }
    }
    return list;
}

// Ends the descendants of the held root, leaves first, and waits for them until `deadline`. Every
// candidate stays open from the reading of its facts until it is ended or the walk is over, so the
// facts the decision rests on are about the process that is ended, not a later owner of its id.
void endDescendants(TreeRoot root, ULONGLONG deadline) noexcept {
    const HeldList list = holdCandidates(root.id, memberAccess);
    const std::vector<std::size_t> order = endOrder(list.table, root);
    for (std::size_t index : order) TerminateProcess(list.held[index].get(), 1);
    for (std::size_t index : order) awaitEnd(list.held[index].get(), deadline);
}

}  // namespace

bool endProcessTreeById(DWORD rootId) noexcept {
    unique_handle process{OpenProcess(memberAccess, FALSE, rootId)};
    if (!process) return false;
    endHeldProcessTreeAndWait(process.get(), rootId, 0);
    return true;
}

void endHeldProcessTreeAndWait(HANDLE root, DWORD rootId, DWORD waitMs) noexcept {
    const ULONGLONG deadline = GetTickCount64() + waitMs;
    TreeRoot tree{rootId, 0};
    // Without its creation time the root's children cannot be told from an earlier owner's.
    if (creationTime(root, tree.created)) endDescendants(tree, deadline);
    TerminateProcess(root, 1);  // fails harmlessly on a root that has already ended
    awaitEnd(root, deadline);
}

bool onlyOwnDescendantsListedUnder(HANDLE root, DWORD rootId) noexcept {
    TreeRoot tree{rootId, 0};
    if (!creationTime(root, tree.created)) return false;
    // Only facts are read here, so the least access that reads them: a process the launcher may not
    // end is still told apart.
    const HeldList list = holdCandidates(rootId, PROCESS_QUERY_LIMITED_INFORMATION);
    return listsOnlyOwnDescendants(list.table, tree);
}

}  // namespace quelvin
