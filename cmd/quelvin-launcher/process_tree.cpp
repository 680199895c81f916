#include "process_tree.hpp"

#include <tlhelp32.h>
#include <winternl.h>

#include <vector>

#include "core/process_walk.hpp"
#include "unique.hpp"

namespace quelvin {
namespace {

constexpr DWORD memberAccess = PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE;

bool creationTime(HANDLE process, std::uint64_t& out) noexcept {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
    out = std::uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime;
    return true;
}

// The id of the process that created `process`, as the kernel keeps it for this very process (a
// process list may describe an earlier owner of the same id). Looked up at run time: ntdll is in
// every process, and this keeps it out of the import table.
bool creatorId(HANDLE process, std::uint32_t& out) noexcept {
    using Query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    ULONG returned = 0;
    if (!query || query(process, ProcessBasicInformation, &basic, sizeof basic, &returned) < 0) return false;
    out = static_cast<std::uint32_t>(basic.InheritedFromUniqueProcessId);
    return true;
}

std::vector<ProcessEntry> listProcesses() noexcept {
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

// Ends the descendants of the held root, leaves first, and waits for them until `deadline`. Every
// candidate stays open from the reading of its facts until it is ended or the walk is over, so the
// facts the decision rests on are about the process that is ended, not a later owner of its id.
void endDescendants(TreeRoot root, ULONGLONG deadline) noexcept {
    // Listed after the root is held, so every parent id that matches the root really is the root.
    std::vector<ProcessEntry> table = listProcesses();
    std::vector<unique_handle> held(table.size());
    for (std::size_t index : candidatesUnder(table, root.id)) {
        unique_handle process{OpenProcess(memberAccess, FALSE, table[index].id)};
        HeldFacts facts;
        if (process && creationTime(process.get(), facts.created) && creatorId(process.get(), facts.parentId)) {
            table[index].held = facts;
            held[index] = std::move(process);
        }
    }
    const std::vector<std::size_t> order = endOrder(table, root);
    for (std::size_t index : order) TerminateProcess(held[index].get(), 1);
    for (std::size_t index : order) awaitEnd(held[index].get(), deadline);
}

}  // namespace

bool endProcessTree(DWORD root) noexcept {
    unique_handle process{OpenProcess(memberAccess, FALSE, root)};
    if (!process) return false;
    endProcessTree(process.get(), root, 0);
    return true;
}

void endProcessTree(HANDLE root, DWORD rootId, DWORD waitMs) noexcept {
    const ULONGLONG deadline = GetTickCount64() + waitMs;
    TreeRoot tree{rootId, 0};
    // Without its creation time the root's children cannot be told from an earlier owner's.
    if (creationTime(root, tree.created)) endDescendants(tree, deadline);
    TerminateProcess(root, 1);  // fails harmlessly on a root that has already ended
    awaitEnd(root, deadline);
}

}  // namespace quelvin
