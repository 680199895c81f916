#include "process_tree.hpp"

#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <vector>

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

// What the kernel keeps for this very process (a process list may describe an earlier owner of
// the same id): the id of the process that created it, and whether it has started, that is, has
// its process environment block. Windows makes that block with the process; Wine lists a process
// its parent has only begun to create, with no block and an unset creation time, and Wine 8's
// server fails outright when such a process is ended before it starts. Looked up at run time:
// ntdll is in every process, and this keeps it out of the import table.
struct KernelFacts {
    std::uint32_t creatorId = 0;
    bool started = false;
};
[[nodiscard]] std::optional<KernelFacts> kernelFacts(HANDLE process) noexcept {
    using Query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    ULONG returned = 0;
    if (!query || query(process, ProcessBasicInformation, &basic, sizeof basic, &returned) < 0) return std::nullopt;
    return KernelFacts{static_cast<std::uint32_t>(basic.InheritedFromUniqueProcessId), basic.PebBaseAddress != nullptr};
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

[[nodiscard]] DWORD timeLeft(ULONGLONG deadline) noexcept {
    const ULONGLONG now = GetTickCount64();
    return now < deadline ? static_cast<DWORD>(deadline - now) : 0;
}

// Whether the process is in `job`, into `out`; false if that could not be asked.
[[nodiscard]] bool inJob(HANDLE process, HANDLE job, bool& out) noexcept {
    BOOL member = FALSE;
    if (!IsProcessInJob(process, job, &member)) return false;
    out = member != FALSE;
    return true;
}

// Opens a process to read its facts with `access`, and for the job's question if there is a job.
// Windows answers IsProcessInJob with PROCESS_QUERY_LIMITED_INFORMATION, Wine only with
// PROCESS_QUERY_INFORMATION: that is asked for first, and a process that refuses it is opened with
// `access` alone.
[[nodiscard]] unique_handle openProcess(DWORD id, DWORD access, HANDLE job) noexcept {
    if (job) {
        unique_handle process{OpenProcess(access | PROCESS_QUERY_INFORMATION, FALSE, id)};
        if (process || GetLastError() != ERROR_ACCESS_DENIED) return process;
    }
    return unique_handle{OpenProcess(access, FALSE, id)};
}

// The processes listed under the held members, each candidate opened with `access` and, while
// held, its facts read. Listed after the members are held, so every parent id that matches a
// member really is that member.
struct HeldList {
    std::vector<ProcessEntry> table;
    std::vector<unique_handle> held;  // beside table: the handle its facts were read through
    // Candidates not started yet: their facts are not read, so nothing ends them on this look.
    std::size_t starting = 0;
};

HeldList holdCandidates(std::span<const TreeRoot> members, HANDLE job, DWORD access) noexcept {
    HeldList list{listProcesses(), {}, 0};
    list.held.resize(list.table.size());
    for (std::size_t index : candidatesUnder(list.table, members)) {
        ProcessEntry& entry = list.table[index];
        unique_handle process = openProcess(entry.id, access | SYNCHRONIZE, job);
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
        const auto kernel = kernelFacts(process.get());
        if (kernel && !kernel->started) {
            ++list.starting;
            continue;
        }
        if (kernel && creationTime(process.get(), facts.created) && (!job || inJob(process.get(), job, facts.inJob))) {
            facts.parentId = kernel->creatorId;
            entry.held = facts;
            list.held[index] = std::move(process);
        } else {
            // A process that exits while its facts are read can fail the reading (Wine's job query
            // does); its handle then shows it gone rather than a stranger.
            entry.gone = WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
        }
    }
    return list;
}

// The tree's members known so far, each held from the reading of its facts until the end, so
// that its id is not handed out again while processes are still looked for under it.
struct Members {
    std::vector<TreeRoot> known;
    std::vector<unique_handle> held;
};

// One look at the list: ends the descendants found under the members, leaves first, and waits for
// them until `deadline`; they join the members. Every candidate stays open from the reading of its
// facts until it is ended, so the facts the decision rests on are about the process that is ended,
// not a later owner of its id. Returns how many it ended, and how many candidates it left for a
// later look because they had not started.
struct Look {
    std::size_t ended = 0;
    std::size_t starting = 0;
};
Look endOneLook(Members& members, HANDLE job, ULONGLONG deadline, HANDLE rootToEndAfter = nullptr) noexcept {
    HeldList list = holdCandidates(members.known, job, memberAccess);
    const std::vector<std::size_t> order = endOrder(list.table, members.known);
    for (std::size_t index : order) TerminateProcess(list.held[index].get(), 1);
    if (rootToEndAfter) TerminateProcess(rootToEndAfter, 1);  // fails harmlessly on a root that has ended
    for (std::size_t index : order) awaitEnd(list.held[index].get(), deadline);
    if (rootToEndAfter) awaitEnd(rootToEndAfter, deadline);
    for (std::size_t index : order) {
        // endOrder takes only entries whose facts were read.
        if (const auto& held = list.table[index].held) members.known.push_back({list.table[index].id, held->created});
        members.held.resize(members.held.size() + 1);
        members.held.back() = std::move(list.held[index]);
    }
    return {order.size(), list.starting};
}

// Ends whatever is in the job, again until it holds no process, or until `deadline`: a start under
// way when its parent was ended joins the job only once it has been created. While a member has not
// started (only Wine shows one, see kernelFacts) the job is not ended as a whole: the members that
// have started are ended one by one, and the rest on a later look.
void endJobMembers(HANDLE job, ULONGLONG deadline) noexcept {
    for (;;) {
        // The processes in the job now, as far as the list goes (ERROR_MORE_DATA still fills it; the
        // rest are ended on a later look). Each is opened and checked to be in the job: an id may
        // name a process that has ended since, and its id a newcomer.
        struct {
            JOBOBJECT_BASIC_PROCESS_ID_LIST list;
            ULONG_PTR more[MAXIMUM_WAIT_OBJECTS - 1];
        } ids{};
        ids.list.NumberOfAssignedProcesses = MAXIMUM_WAIT_OBJECTS;
        if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr) &&
            GetLastError() != ERROR_MORE_DATA)
            return;
        const DWORD listed = std::min<DWORD>(ids.list.NumberOfProcessIdsInList, MAXIMUM_WAIT_OBJECTS);
        if (listed == 0) return;
        unique_handle members[MAXIMUM_WAIT_OBJECTS];
        HANDLE waitable[MAXIMUM_WAIT_OBJECTS];
        DWORD count = 0;
        bool starting = false;
        for (DWORD i = 0; i < listed; ++i) {
            unique_handle process = openProcess(static_cast<DWORD>(ids.list.ProcessIdList[i]),
                                                PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, job);
            bool member = false;
            if (!process || !inJob(process.get(), job, member) || !member) continue;
            if (const auto kernel = kernelFacts(process.get()); kernel && !kernel->started) {
                starting = true;
                continue;
            }
            waitable[count] = process.get();
            members[count++] = std::move(process);
        }
        if (!starting) {
            // The whole job at once, members this list could not hold or open included.
            TerminateJobObject(job, 1);
        } else {
            for (DWORD i = 0; i < count; ++i) TerminateProcess(waitable[i], 1);
        }
        if (timeLeft(deadline) == 0) return;
        // Wait for them to be gone, then look again. A look that left nothing to wait on (members
        // not started, or that could not be opened) pauses briefly instead of looping busily.
        if (count == 0)
            Sleep(std::min<DWORD>(10, timeLeft(deadline)));
        else
            WaitForMultipleObjects(count, waitable, TRUE, timeLeft(deadline));
    }
}

}  // namespace

bool endProcessTreeById(DWORD rootId) noexcept {
    unique_handle process{OpenProcess(memberAccess, FALSE, rootId)};
    if (!process) return false;
    TreeRoot tree{rootId, 0};
    Members members;
    // Without its creation time the root's children cannot be told from an earlier owner's.
    if (creationTime(process.get(), tree.created)) {
        members.known.push_back(tree);
        (void)endOneLook(members, nullptr, 0, process.get());
    } else {
        TerminateProcess(process.get(), 1);
    }
    return true;
}

void endHeldProcessTreeAndWait(HANDLE root, DWORD rootId, HANDLE job, DWORD waitMs) noexcept {
    const ULONGLONG deadline = GetTickCount64() + waitMs;
    TreeRoot tree{rootId, 0};
    if (creationTime(root, tree.created)) {
        Members members;
        members.known.push_back(tree);
        Look look = endOneLook(members, job, deadline, root);
        // Everything found has ended: look again for what was being started meanwhile, and for what
        // had not started yet (a brief pause when that is all there is, so as not to loop busily).
        while (timeLeft(deadline) > 0 && (look.ended > 0 || look.starting > 0)) {
            if (look.ended == 0) Sleep(std::min<DWORD>(10, timeLeft(deadline)));
            look = endOneLook(members, job, deadline);
        }
    } else {
        TerminateProcess(root, 1);
        awaitEnd(root, deadline);
    }
    if (job) endJobMembers(job, deadline);
}

std::optional<std::vector<ProcessEntry>> possibleStrangersUnder(HANDLE root, DWORD rootId, HANDLE job) noexcept {
    TreeRoot tree{rootId, 0};
    if (!creationTime(root, tree.created)) return std::nullopt;
    // Only facts are read here, so the least access that reads them: a process the launcher may not
    // end is still told apart.
    const HeldList list = holdCandidates(std::span<const TreeRoot>(&tree, 1), job, PROCESS_QUERY_LIMITED_INFORMATION);
    std::vector<ProcessEntry> strangers;
    for (std::size_t index : possibleStrangers(list.table, tree)) strangers.push_back(list.table[index]);
    return strangers;
}

bool onlyOwnDescendantsListedUnder(HANDLE root, DWORD rootId, HANDLE job) noexcept {
    TreeRoot tree{rootId, 0};
    if (!creationTime(root, tree.created)) return false;
    const HeldList list = holdCandidates(std::span<const TreeRoot>(&tree, 1), job, PROCESS_QUERY_LIMITED_INFORMATION);
    return listsOnlyOwnDescendants(list.table, tree);
}

}  // namespace quelvin
