#include "process_tree.hpp"

#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "core/job_sweep.hpp"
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
// the same id): the id of the process that created it, and whether it has its process environment
// block. Windows makes that block with the process, and only minimal and pico processes have none;
// Wine lists a process its parent has only begun to create, with no block (and mostly a creation
// time never set), and Wine 8's server fails outright when such a process is ended before it starts
// (it has started once it has its block). Looked up at run time:
// ntdll is in every process, and this keeps it out of the import table.
struct KernelFacts {
    std::uint32_t creatorId = 0;
    bool hasBlock = false;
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

// Wine, whose ntdll alone exports its version. Two of its ways differ from Windows' here: it lists
// processes that have not started (see kernelFacts), where on Windows a process without a block (a
// minimal or pico process) is as started as it will ever be, and is ended like any other; and it
// answers IsProcessInJob only through PROCESS_QUERY_INFORMATION (see openProcess).
[[nodiscard]] bool runsOnWine() noexcept {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The process list as one snapshot gave it, and whether it came whole: the snapshot may not be
// made, and its walk may stop on an error other than the list's end (as when memory runs short).
// A list that is not whole says nothing of what it left out.
struct ProcessList {
    std::vector<ProcessEntry> table;
    bool whole = false;
};

[[nodiscard]] ProcessList listProcesses(const SystemQueries& queries) noexcept {
    ProcessList list;
    unique_hfile snapshot{queries.snapshot(TH32CS_SNAPPROCESS, 0)};
    if (!snapshot) return list;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = queries.nextProcess(snapshot.get(), &entry))
        list.table.push_back({entry.th32ProcessID, entry.th32ParentProcessID, std::nullopt});
    // Read at once: the call that just failed set it.
    list.whole = GetLastError() == ERROR_NO_MORE_FILES;
    return list;
}

// Waits for `process` to end, until `deadline` (a GetTickCount64 value).
void awaitEnd(HANDLE process, ULONGLONG deadline) noexcept { WaitForSingleObject(process, timeLeft(deadline)); }

// Whether the process is in `job`, into `out`; false if that could not be asked.
[[nodiscard]] bool inJob(HANDLE process, HANDLE job, bool& out) noexcept {
    BOOL member = FALSE;
    if (!IsProcessInJob(process, job, &member)) return false;
    out = member != FALSE;
    return true;
}

// Opens a process to read its facts with `access`, and for the job's question if there is a job.
// Windows answers IsProcessInJob with PROCESS_QUERY_LIMITED_INFORMATION, which `access` holds, and
// refuses (and may audit) the wider PROCESS_QUERY_INFORMATION for every elevated or protected
// process; Wine answers it only with the wider right. So only Wine (`wine`, runsOnWine asked once a
// look) is asked for it first, and a process that refuses it is opened with `access` alone.
[[nodiscard]] unique_handle openProcess(DWORD id, DWORD access, HANDLE job, bool wine) noexcept {
    if (job && wine) {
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
    bool whole = false;  // the list came whole (ProcessList)
};

HeldList holdCandidates(std::span<const TreeRoot> members, HANDLE job, DWORD access,
                        const SystemQueries& queries) noexcept {
    const bool wine = runsOnWine();
    ProcessList processes = listProcesses(queries);
    HeldList list{std::move(processes.table), {}, 0, processes.whole};
    list.held.resize(list.table.size());
    for (std::size_t index : candidatesUnder(list.table, members)) {
        ProcessEntry& entry = list.table[index];
        unique_handle process = openProcess(entry.id, access | SYNCHRONIZE, job, wine);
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
        if (kernel && !kernel->hasBlock && wine) {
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
// later look because they had not started, and whether the list it went by came whole (what a list
// cut short or not given left out, only a later look can find).
struct Look {
    std::size_t ended = 0;
    std::size_t starting = 0;
    bool whole = false;
};
Look endOneLook(Members& members, HANDLE job, ULONGLONG deadline, const SystemQueries& queries,
                HANDLE rootToEndAfter = nullptr) noexcept {
    HeldList list = holdCandidates(members.known, job, memberAccess, queries);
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
    return {order.size(), list.starting, list.whole};
}

// The job's members as one look found them. Each listed id is opened and checked to be in the job
// (an id may name a process that has ended since, and its id a newcomer), and held, with whether it
// has started, until the look's members have been ended and waited for.
struct JobMembers {
    JobLook look;
    std::vector<unique_handle> started;
    std::vector<unique_handle> unstarted;  // without a process environment block
};

JobMembers lookAtJob(HANDLE job, JobQuery query, bool wine) noexcept {
    JobMembers found;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (query(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr))
        found.look.active = static_cast<std::uint32_t>(accounting.ActiveProcesses);
    if (found.look.active == 0u) return found;

    // The list, in a buffer sized for the count and a few that start meanwhile, grown while the
    // system answers that it holds more (Windows then says neither how many nor which). An
    // allocation that fails leaves the list unread rather than ending the launcher mid-stop: the
    // list only feeds the wait, and the job's end needs none.
    constexpr std::size_t room = 16;
    constexpr std::size_t mostIds = 1 << 16;
    constexpr std::size_t idsOffset = offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList);
    std::size_t capacity = std::min(std::size_t{found.look.active.value_or(0)} + room, mostIds);
    std::unique_ptr<std::byte[]> buffer;
    std::size_t listed = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::size_t size = idsOffset + capacity * sizeof(ULONG_PTR);
        buffer.reset(new (std::nothrow) std::byte[size]());
        if (!buffer) {
            listed = 0;  // what an earlier, smaller buffer held went with it
            break;
        }
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.get());
        const BOOL answered = query(job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(size), nullptr);
        const DWORD error = answered ? ERROR_SUCCESS : GetLastError();
        listed = std::min<std::size_t>(list->NumberOfProcessIdsInList, capacity);
        if (answered) {
            found.look.listWhole = list->NumberOfProcessIdsInList == list->NumberOfAssignedProcesses;
            break;
        }
        if (error != ERROR_MORE_DATA) {
            listed = 0;
            break;
        }
        if (capacity >= mostIds) break;
        capacity = std::min(std::max(capacity * 2, std::size_t{list->NumberOfAssignedProcesses} + room), mostIds);
    }
    found.look.listed = static_cast<std::uint32_t>(listed);

    // The ids follow the counts; read from the buffer, never through the one-element array that
    // the structure declares.
    const auto* ids = buffer ? reinterpret_cast<const ULONG_PTR*>(buffer.get() + idsOffset) : nullptr;
    for (std::size_t i = 0; i < listed; ++i) {
        unique_handle process = openProcess(static_cast<DWORD>(ids[i]), memberAccess, job, wine);
        bool member = false;
        if (!process || !inJob(process.get(), job, member) || !member) continue;
        const auto kernel = kernelFacts(process.get());
        (kernel && !kernel->hasBlock ? found.unstarted : found.started).push_back(std::move(process));
    }
    found.look.withPeb = static_cast<std::uint32_t>(found.started.size());
    found.look.withoutPeb = static_cast<std::uint32_t>(found.unstarted.size());
    return found;
}

// Waits until every one of `processes` has ended, or until `deadline`, a wait's worth at a time.
void awaitAll(std::span<const HANDLE> processes, ULONGLONG deadline) noexcept {
    while (!processes.empty()) {
        const std::size_t count = std::min<std::size_t>(processes.size(), MAXIMUM_WAIT_OBJECTS);
        if (WaitForMultipleObjects(static_cast<DWORD>(count), processes.data(), TRUE, timeLeft(deadline)) ==
            WAIT_TIMEOUT)
            return;
        processes = processes.subspan(count);
    }
}

// Ends whatever is in the job, again until it holds no process, or until `deadline`: a start under
// way when its parent was ended joins the job only once it has been created. How, each look decides
// (core/job_sweep.hpp): the whole job at once, unless a member may not have started yet, which only
// Wine shows; then the members that have started one by one, and the rest on a later look.
void endJobMembers(HANDLE job, ULONGLONG deadline, JobQuery query) noexcept {
    const bool unstartedListed = runsOnWine();
    for (;;) {
        JobMembers members = lookAtJob(job, query, unstartedListed);
        std::vector<HANDLE> ending;
        switch (nextJobStep(members.look, unstartedListed)) {
        case JobStep::done:
            return;
        case JobStep::endJob:
            TerminateJobObject(job, 1);
            for (const auto& process : members.started) ending.push_back(process.get());
            for (const auto& process : members.unstarted) ending.push_back(process.get());
            break;
        case JobStep::endStartedMembers:
            for (const auto& process : members.started) {
                TerminateProcess(process.get(), 1);
                ending.push_back(process.get());
            }
            break;
        case JobStep::lookAgain:
            break;
        }
        if (timeLeft(deadline) == 0) return;
        // Wait for them to be gone, then look again. A look that left nothing to wait on (members
        // not started, or that could not be opened) pauses briefly instead of looping busily.
        if (ending.empty())
            Sleep(std::min<DWORD>(10, timeLeft(deadline)));
        else
            awaitAll(ending, deadline);
    }
}

// The look before a tool that goes by the list alone: the list under the held root, its candidates'
// facts read; nothing if the root's own facts could not be read. Only facts are read, so with the
// least access that reads them: a process the launcher may not end is still told apart.
struct RootLook {
    TreeRoot tree;
    HeldList list;
};
[[nodiscard]] std::optional<RootLook> lookUnderRoot(HANDLE root, DWORD rootId, HANDLE job,
                                                    const SystemQueries& queries) noexcept {
    TreeRoot tree{rootId, 0};
    if (!creationTime(root, tree.created)) return std::nullopt;
    return RootLook{tree, holdCandidates(std::span<const TreeRoot>(&tree, 1), job, PROCESS_QUERY_LIMITED_INFORMATION,
                                         queries)};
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
        (void)endOneLook(members, nullptr, 0, SystemQueries{}, process.get());
    } else {
        TerminateProcess(process.get(), 1);
    }
    return true;
}

void endHeldProcessTreeBy(HANDLE root, DWORD rootId, HANDLE job, ULONGLONG deadline,
                          const SystemQueries& queries) noexcept {
    // The job holds whatever the server started, what the walk had no time for included, and a start
    // under way joins it at once; Wine lists such a start before it has started, and it may be ended
    // only once it has. So the walk leaves the sweep its least time, even when a big or busy tree
    // would have used it all.
    const ULONGLONG walkDeadline =
        job ? std::max(GetTickCount64(), deadline > jobSweepLeastMs ? deadline - jobSweepLeastMs : 0) : deadline;
    TreeRoot tree{rootId, 0};
    if (creationTime(root, tree.created)) {
        Members members;
        members.known.push_back(tree);
        Look look = endOneLook(members, job, walkDeadline, queries, root);
        // Everything found has ended: look again for what was being started meanwhile, for what had
        // not started yet, and past a list that did not come whole (a brief pause when nothing was
        // ended, so as not to loop busily).
        while (timeLeft(walkDeadline) > 0 && (look.ended > 0 || look.starting > 0 || !look.whole)) {
            if (look.ended == 0) Sleep(std::min<DWORD>(10, timeLeft(walkDeadline)));
            look = endOneLook(members, job, walkDeadline, queries);
        }
    } else {
        TerminateProcess(root, 1);
        awaitEnd(root, walkDeadline);
    }
    if (job) endJobMembers(job, deadline, queries.queryJob);
}

std::optional<std::vector<ProcessEntry>> possibleStrangersUnder(HANDLE root, DWORD rootId, HANDLE job,
                                                                const SystemQueries& queries) noexcept {
    const auto look = lookUnderRoot(root, rootId, job, queries);
    if (!look || !look->list.whole) return std::nullopt;
    std::vector<ProcessEntry> strangers;
    for (std::size_t index : possibleStrangers(look->list.table, look->tree)) strangers.push_back(look->list.table[index]);
    return strangers;
}

JobLook lookAtJobMembers(HANDLE job, const SystemQueries& queries) noexcept {
    return lookAtJob(job, queries.queryJob, runsOnWine()).look;
}

TreeLook lookUnder(HANDLE root, DWORD rootId, HANDLE job, const SystemQueries& queries) noexcept {
    auto look = lookUnderRoot(root, rootId, job, queries);
    if (!look) return {};
    return {listsOnlyOwnDescendants(look->list.table, look->list.whole, look->tree), std::move(look->list.held)};
}

}  // namespace quelvin
