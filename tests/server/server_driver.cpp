// Drives the launcher's server control from a test: reads one command per line on stdin and
// answers one line on stdout. Copied beside a server (or not) by the tests, since the server is
// looked up next to the running executable.
#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "process_tree.hpp"
#include "server.hpp"

namespace {

// UTF-8, written whole, so that folder names with non-ASCII letters reach the test intact.
void answer(std::wstring line) {
    line.push_back(L'\n');
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), utf8.data(), size, nullptr, nullptr);
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

// A process that only exists: created suspended, never run.
struct Dormant {
    quelvin::unique_handle process, thread;
    DWORD id = 0;
};

Dormant startDormant(HANDLE parent) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string buffer(size, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    DWORD flags = CREATE_SUSPENDED;
    if (parent && ::InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
        ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent, sizeof parent,
                                    nullptr, nullptr)) {
        startup.lpAttributeList = attributes;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    std::wstring commandLine = L"dormant";
    PROCESS_INFORMATION created{};
    const BOOL ok = ::CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                                     &startup.StartupInfo, &created);
    if (startup.lpAttributeList) ::DeleteProcThreadAttributeList(attributes);
    if (!ok) return {};
    return {quelvin::unique_handle{created.hProcess}, quelvin::unique_handle{created.hThread}, created.dwProcessId};
}

DWORD WINAPI doNothing(void*) { return 0; }

// Creates a thread that ends at once; returns its id once the id is free again.
DWORD cycleThreadId() {
    DWORD id = 0;
    const quelvin::unique_handle thread{::CreateThread(nullptr, 0, doNothing, nullptr, 0, &id)};
    if (thread) ::WaitForSingleObject(thread.get(), INFINITE);
    return id;
}

// Starts the server on the id of a process that has ended but left a child behind, as Windows
// may do at any time: the child, older than the server, is then listed as the server's. Wine hands
// freed ids out again first in, first out, once enough are free. So threads that end at once are
// cycled until one gets the parent's old id, and that thread is kept while one more (the marker)
// ends: the marker's id now comes back just before the parent's. Threads are cycled again until it
// does, and the server is started on the next id. Answers "orphan <id> parent <id> server <id>";
// "missed ..." only if Wine did not hand the parent's id over (to the holder thread, or then to the
// server); "failed ..." if the set-up itself failed.
Dormant orphan;
std::wstring launchOverOrphan() {
    Dormant parent = startDormant(nullptr);
    if (!parent.id) return L"failed: no parent (error " + std::to_wstring(::GetLastError()) + L")";
    orphan = startDormant(parent.process.get());
    if (!orphan.id) return L"failed: no orphan (error " + std::to_wstring(::GetLastError()) + L")";
    ::TerminateProcess(parent.process.get(), 1);
    ::WaitForSingleObject(parent.process.get(), INFINITE);
    parent = Dormant{{}, {}, parent.id};
    const ULONGLONG deadline = ::GetTickCount64() + 60000;
    unsigned cycles = 0;
    quelvin::unique_handle holder;
    while (!holder && ::GetTickCount64() < deadline) {
        DWORD id = 0;
        quelvin::unique_handle thread{::CreateThread(nullptr, 0, doNothing, nullptr, 0, &id)};
        ::WaitForSingleObject(thread.get(), INFINITE);
        if (id == parent.id) holder = std::move(thread);
        ++cycles;
    }
    if (!holder) return L"missed: the parent's id never came back in " + std::to_wstring(cycles) + L" threads";
    const DWORD marker = cycleThreadId();
    holder.reset();
    while (cycleThreadId() != marker && ::GetTickCount64() < deadline) ++cycles;
    const auto launched = quelvin::launchHelper();
    if (!launched) return L"failed: the server did not start (error " + std::to_wstring(launched.error()) + L")";
    const std::wstring ids = L"orphan " + std::to_wstring(orphan.id) + L" parent " + std::to_wstring(parent.id) +
                             L" server " + std::to_wstring(quelvin::helperProcess.id) + L" threads " +
                             std::to_wstring(cycles);
    return quelvin::helperProcess.id == parent.id ? ids : L"missed: " + ids;
}

// Jobs the system will not take: none at all (CreateJobObjectW failed), and a handle that is not a
// job's, which the system refuses at the server's creation as it refuses a job that a job around the
// launcher forbids.
quelvin::unique_handle noJob() noexcept { return {}; }
quelvin::unique_handle notAJob() noexcept { return quelvin::unique_handle{::CreateEventW(nullptr, TRUE, FALSE, nullptr)}; }

// "in-job <id>": whether the process is in the server's job, by the job's own word.
std::wstring inServerJob(const std::wstring& id) {
    if (!quelvin::helperProcess.job) return L"no-job";
    const quelvin::unique_handle process{
        ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(std::wcstoul(id.c_str(), nullptr, 10)))};
    BOOL in = FALSE;
    if (!process || !::IsProcessInJob(process.get(), quelvin::helperProcess.job.get(), &in))
        return L"failed " + std::to_wstring(::GetLastError());
    return in ? L"in-job 1" : L"in-job 0";
}

// QueryInformationJobObject as Windows 10 and 11 answer it: a process id list too long for its
// buffer fails with ERROR_MORE_DATA and both its counts 0, where Wine fills what fits and counts all.
BOOL WINAPI queryJobAsWindows(HANDLE job, JOBOBJECTINFOCLASS what, LPVOID answer, DWORD size, LPDWORD written) {
    const BOOL answered = ::QueryInformationJobObject(job, what, answer, size, written);
    if (!answered && what == JobObjectBasicProcessIdList && ::GetLastError() == ERROR_MORE_DATA) {
        auto* list = static_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(answer);
        list->NumberOfAssignedProcesses = 0;
        list->NumberOfProcessIdsInList = 0;
        ::SetLastError(ERROR_MORE_DATA);
    }
    return answered;
}

// The search for taskkill, held by a PATH folder out of reach: it blocks on every file in the folder
// until `release` is set, and says through `reached` that it has begun to block; `returned` is set
// once findTaskkill has returned. Never destroyed, as the launcher's record: the search may return
// while this program ends.
struct HeldSearch {
    quelvin::unique_handle release{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    quelvin::unique_handle returned{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<bool> reached{false};
    std::atomic<bool> releaseAtExit{false};
};
HeldSearch& heldSearch = *new HeldSearch;

quelvin::FileExists blockingIn(std::wstring folder) {
    return [folder = std::move(folder)](const std::wstring& path) {
        if (path.size() > folder.size() && _wcsnicmp(path.c_str(), folder.c_str(), folder.size()) == 0) {
            heldSearch.reached = true;
            ::WaitForSingleObject(heldSearch.release.get(), INFINITE);
        }
        return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    };
}

// Constructed before every global of default priority, so destroyed after all of them, the C
// runtime's last act before the process ends: when asked, it releases the held search there, waits
// for it to return and to have written its answer into the launcher's record, and ends the process
// with 7 if it did not return in time, 8 if the record does not hold its answer.
struct ReleaseSearchAfterGlobals {
    ReleaseSearchAfterGlobals() = default;
    ReleaseSearchAfterGlobals(const ReleaseSearchAfterGlobals&) = delete;
    ReleaseSearchAfterGlobals& operator=(const ReleaseSearchAfterGlobals&) = delete;
    ~ReleaseSearchAfterGlobals() {
        if (!heldSearch.releaseAtExit) return;
        ::SetEvent(heldSearch.release.get());
        if (::WaitForSingleObject(heldSearch.returned.get(), 10000) != WAIT_OBJECT_0)
            ::TerminateProcess(::GetCurrentProcess(), 7);
        const auto& search = quelvin::helperProcess.taskkill;
        if (!search.done.load(std::memory_order_acquire) || !search.path) ::TerminateProcess(::GetCurrentProcess(), 8);
    }
};
__attribute__((init_priority(101))) ReleaseSearchAfterGlobals releaseSearchAfterGlobals;

// Process lists as the system may give them where Wine does not show it: none at all, one cut short
// (the walk ends on an error other than the list's end, as when memory runs short), and one whose
// first snapshot in a stop is slow (a loaded machine before taskkill's start).
HANDLE WINAPI snapshotRefused(DWORD, DWORD) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}
BOOL WINAPI nextProcessFails(HANDLE, LPPROCESSENTRY32W) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
}
std::atomic<DWORD> firstSnapshotDelayMs{0};
HANDLE WINAPI snapshotSlowAtFirst(DWORD flags, DWORD processId) {
    if (const DWORD delay = firstSnapshotDelayMs.exchange(0)) ::Sleep(delay);
    return ::CreateToolhelp32Snapshot(flags, processId);
}

// The queries a "kill" or "look" command names after its verb: "", "as-windows", "list-refused",
// "list-cut-short", or "first-list-slow <ms>".
std::optional<quelvin::SystemQueries> queriesNamed(std::wstring_view name) {
    quelvin::SystemQueries queries;
    if (name.empty()) return queries;
    if (name == L"as-windows") {
        queries.queryJob = queryJobAsWindows;
    } else if (name == L"list-refused") {
        queries.snapshot = snapshotRefused;
    } else if (name == L"list-cut-short") {
        queries.nextProcess = nextProcessFails;
    } else if (name.starts_with(L"first-list-slow ")) {
        firstSnapshotDelayMs = static_cast<DWORD>(std::wcstoul(std::wstring(name.substr(16)).c_str(), nullptr, 10));
        queries.snapshot = snapshotSlowAtFirst;
    } else {
        return std::nullopt;
    }
    return queries;
}

}  // namespace

int wmain() {
    // A stop run on a thread of its own, so that a second one can be made while it runs.
    std::thread background;
    std::atomic<bool> backgroundReturned{false};
    std::atomic<ULONGLONG> backgroundMs{0};

    wchar_t buffer[256];
    while (std::fgetws(buffer, 256, stdin)) {
        std::wstring command(buffer);
        while (!command.empty() && (command.back() == L'\n' || command.back() == L'\r')) command.pop_back();

        if (command == L"launch" || command == L"launch-without-job" || command == L"launch-with-refused-job") {
            const auto launched = quelvin::launchHelper(command == L"launch"                ? quelvin::createServerJob
                                                        : command == L"launch-without-job" ? noJob
                                                                                            : notAJob);
            // As the launcher does once its icon is up, before a Quit can come.
            quelvin::findTaskkill();
            answer(launched ? L"launched " + std::to_wstring(quelvin::helperProcess.id)
                            : L"failed " + std::to_wstring(launched.error()));
        } else if (command == L"launch-with-first-path-folder-blocking") {
            // The search for taskkill begins and blocks on the PATH's first folder; the stop may come
            // meanwhile.
            const auto launched = quelvin::launchHelper();
            if (launched) {
                wchar_t path[32768];
                const DWORD length = ::GetEnvironmentVariableW(L"PATH", path, 32768);
                const std::wstring_view list(path, length < 32768 ? length : 0);
                std::thread([exists = blockingIn(std::wstring(list.substr(0, list.find(L';'))))] {
                    quelvin::findTaskkill(exists);
                    ::SetEvent(heldSearch.returned.get());
                }).detach();
                for (const ULONGLONG deadline = ::GetTickCount64() + 10000;
                     !heldSearch.reached && ::GetTickCount64() < deadline;)
                    ::Sleep(5);
            }
            answer(!launched            ? L"failed " + std::to_wstring(launched.error())
                   : heldSearch.reached ? L"launched " + std::to_wstring(quelvin::helperProcess.id)
                                        : std::wstring(L"failed: the search never reached the folder"));
        } else if (command == L"release-search-at-exit") {
            // The held search returns only once every global of this program has been destroyed.
            heldSearch.releaseAtExit = true;
            answer(L"armed");
        } else if (command.starts_with(L"in-job ")) {
            answer(inServerJob(command.substr(7)));
        } else if (command == L"look-job") {
            // The look at the job's members that the stop's sweep makes: how long it took, the job's
            // count and how many ids its list gave.
            if (!quelvin::helperProcess.job) {
                answer(L"no-job");
                continue;
            }
            const ULONGLONG start = ::GetTickCount64();
            const quelvin::JobLook look = quelvin::lookAtJobMembers(quelvin::helperProcess.job.get());
            answer(L"looked-job " + std::to_wstring(::GetTickCount64() - start) + L" active=" +
                   std::to_wstring(look.active.value_or(0)) + L" listed=" + std::to_wstring(look.listed));
        } else if (command == L"look" || command.starts_with(L"look ")) {
            // The look the stop makes before taskkill, with the job the driver holds: how long it
            // took, and the ids of the processes it took for possible strangers.
            const auto queries = queriesNamed(command.size() > 4 ? std::wstring_view(command).substr(5) : L"");
            if (!queries) {
                answer(L"unknown " + command);
                continue;
            }
            const ULONGLONG start = ::GetTickCount64();
            const auto strangers = quelvin::helperProcess.process
                                       ? quelvin::possibleStrangersUnder(quelvin::helperProcess.process.get(),
                                                                         quelvin::helperProcess.id,
                                                                         quelvin::helperProcess.job.get(), *queries)
                                       : std::nullopt;
            std::wstring line = L"looked " + std::to_wstring(::GetTickCount64() - start);
            if (!strangers) {
                line = L"failed to look";
            } else {
                for (const auto& stranger : *strangers)
                    line += L" " + std::to_wstring(stranger.id) + L"<" + std::to_wstring(stranger.listedParentId);
            }
            answer(line);
        } else if (const auto queries = command == L"kill"              ? queriesNamed(L"")
                                        : command.starts_with(L"kill-") ? queriesNamed(std::wstring_view(command).substr(5))
                                                                        : std::nullopt) {
            const ULONGLONG start = ::GetTickCount64();
            quelvin::killTree(*queries);
            answer(L"killed " + std::to_wstring(::GetTickCount64() - start));
        } else if (command == L"kill-in-background") {
            background = std::thread([&] {
                const ULONGLONG start = ::GetTickCount64();
                quelvin::killTree();
                backgroundMs = ::GetTickCount64() - start;
                backgroundReturned = true;
            });
            answer(L"started");
        } else if (command == L"kill-beside-background") {
            // Whether the background stop had begun and not yet returned when this one began.
            const bool overlapped = background.joinable() && !backgroundReturned;
            const ULONGLONG start = ::GetTickCount64();
            quelvin::killTree();
            answer(L"killed " + std::to_wstring(::GetTickCount64() - start) + L" overlapped=" + (overlapped ? L"1" : L"0"));
        } else if (command == L"join-background") {
            if (background.joinable()) background.join();
            answer(L"joined " + std::to_wstring(backgroundMs.load()));
        } else if (command == L"launch-over-orphan") {
            answer(launchOverOrphan());
        } else if (command == L"end-orphan") {
            answer(orphan.process && ::TerminateProcess(orphan.process.get(), 1) ? L"ended" : L"failed");
        } else if (command == L"dir") {
            const auto directory = quelvin::executableDir();
            answer(directory ? L"dir " + *directory : L"failed " + std::to_wstring(directory.error()));
        } else if (command == L"state") {
            answer(std::wstring(L"state id=") + std::to_wstring(quelvin::helperProcess.id) +
                   L" handle=" + (quelvin::helperProcess.process ? L"1" : L"0") +
                   L" job=" + (quelvin::helperProcess.job ? L"1" : L"0") +
                   L" stopped=" + (quelvin::helperProcess.stop.stopped() ? L"1" : L"0"));
        } else {
            answer(L"unknown " + command);
        }
    }
    if (background.joinable()) background.join();
    return 0;
}
