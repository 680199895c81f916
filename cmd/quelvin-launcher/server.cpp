#include "server.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "core/command_line.hpp"
#include "core/decimal.hpp"
#include "core/executable_search.hpp"
#include "core/module_path.hpp"
#include "core/paths.hpp"
#include "process_tree.hpp"

namespace quelvin {

// Allocated once and never freed (see HelperProcess). The allocation at start-up cannot fail but by
// ending the launcher, before it has started anything.
HelperProcess& helperProcess = *new HelperProcess;

namespace {

// The stop's budget. At the end of the session Windows gives a program 5 s to answer WM_ENDSESSION,
// and one with no visible window, as the launcher, is then ended without a word; the stop answers
// well inside that. Every step spends from one deadline, stopDeadlineMs from the stop's start: the
// look before taskkill, taskkill's start and wait, the wait for the server, the in-process end and
// the job's sweep. Every wait ends by it; only the work under way when it comes runs past it: one
// read of the process list or of the job and the opens of what it shows, or the job's end, all
// milliseconds on Windows. (Wine's TerminateJobObject ends the members one by one before it
// returns: well over a second for a job of 500.)
constexpr DWORD stopDeadlineMs = 3500;
// taskkill ends a small tree in well under a second, but at the end of a session a loaded machine
// can be slow to start it: once started, taskkill gets at most this, and is then taken for hung.
constexpr DWORD taskkillWaitMs = 2000;
// After a taskkill that reports success, the server's handle is signalled once the system has
// finished ending it. If it is still running after this, taskkill did not do its job.
constexpr DWORD serverAfterTaskkillWaitMs = 500;
// What taskkill and the wait after it leave of the deadline, at least, for the in-process end (its
// walk and the wait for what it ended) and, when there is a job, its sweep (jobSweepLeastMs). A
// busy server's tree takes a look of half a second under Wine on a loaded machine, and what the
// walk ended must have ended, and the sweep have had its time, before the deadline.
constexpr DWORD inProcessEndLeastMs = 800;
// taskkill is not started with less than this left for it: it could not end a tree in time, and its
// start would only take time from the in-process end.
constexpr DWORD taskkillLeastMs = 500;
// On a quiet machine, where the look takes milliseconds, taskkill gets its whole wait.
static_assert(taskkillWaitMs + inProcessEndLeastMs + jobSweepLeastMs < stopDeadlineMs);
static_assert(taskkillLeastMs <= taskkillWaitMs);

struct StartedProcess {
    DWORD id = 0;
    unique_handle process;
    bool inJob = false;
};

[[nodiscard]] DWORD lastError() noexcept {
    const DWORD error = ::GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

[[nodiscard]] unique_hfile openNullDevice(DWORD access) noexcept {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    return unique_hfile{::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr)};
}

// A list that lets the child inherit exactly `handles` and nothing else the launcher may hold, and
// puts it into `job` if one is given.
[[nodiscard]] std::expected<unique_attribute_list, DWORD> startAttributes(std::span<HANDLE> handles,
                                                                          HANDLE* job) noexcept {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
    auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size));
    if (!raw) return std::unexpected(DWORD{ERROR_OUTOFMEMORY});
    if (!::InitializeProcThreadAttributeList(raw, 2, 0, &size)) {
        const DWORD error = lastError();
        ::HeapFree(::GetProcessHeap(), 0, raw);
        return std::unexpected(error);
    }
    unique_attribute_list list{raw};
    if (!::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size_bytes(), nullptr, nullptr))
        return std::unexpected(lastError());
    // Windows before 10 has no job attribute, and refuses it here.
    if (job && !::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, job, sizeof *job, nullptr,
                                            nullptr))
        return std::unexpected(lastError());
    return list;
}

// Starts a program with its window hidden, its standard handles on the null device and no busy
// pointer, in `job` if one is given and the system takes it, otherwise without one: a job never
// keeps the program from starting. `extraFlags` is for console tools that must not get a console
// window of their own. The job, given through the attribute list, leaves the creation flags as
// they are.
[[nodiscard]] std::expected<StartedProcess, DWORD> startHidden(const std::wstring& application,
                                                               const std::wstring& commandLine,
                                                               const wchar_t* workingDir, DWORD extraFlags = 0,
                                                               HANDLE job = nullptr) noexcept {
    unique_hfile input = openNullDevice(GENERIC_READ);
    unique_hfile output = openNullDevice(GENERIC_WRITE);
    unique_hfile error = openNullDevice(GENERIC_WRITE);
    if (!input || !output || !error) return std::unexpected(lastError());
    HANDLE inherited[] = {input.get(), output.get(), error.get()};

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    // Without STARTF_FORCEOFFFEEDBACK Windows shows the "working in background" pointer for up
    // to 2 s after each start, though the started program never shows a window.
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES | STARTF_FORCEOFFFEEDBACK;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = error.get();

    // First in the job, then, if the system refused the attribute or the assignment (a job around
    // the launcher that forbids it), without it. A failed CreateProcessW has created nothing.
    HANDLE jobs[] = {job};
    DWORD failure = ERROR_SUCCESS;
    for (HANDLE* inJob : {job ? jobs : nullptr, static_cast<HANDLE*>(nullptr)}) {
        auto attributes = startAttributes(inherited, inJob);
        if (!attributes) {
            failure = attributes.error();
            if (inJob) continue;
            return std::unexpected(failure);
        }
        startup.lpAttributeList = attributes->get();
        PROCESS_INFORMATION created{};
        // CreateProcessW may write into the command line, so it gets its own buffer each time.
        std::wstring writable = commandLine;
        if (::CreateProcessW(application.c_str(), writable.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | extraFlags, nullptr,
                             workingDir, &startup.StartupInfo, &created)) {
            const unique_handle thread{created.hThread};
            return StartedProcess{created.dwProcessId, unique_handle{created.hProcess}, inJob != nullptr};
        }
        failure = lastError();
        if (!job) break;
    }
    return std::unexpected(failure);
}

[[nodiscard]] std::wstring environmentVariable(const wchar_t* name) noexcept {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) return {};
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);  // too small: length is the size needed, terminator included
    }
}

[[nodiscard]] bool isFile(const std::wstring& path) noexcept {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Runs `taskkill /T /F /PID <id>` and waits for it, once it has started, as long as `waitMs()` then
// says: the file findTaskkill found on the absolute PATH directories, so a taskkill.exe planted in
// the working folder never runs. True if it ran and reported success in time; false if the search
// had not found it (or not finished), or it was gone, could not start, failed or hung.
template <typename WaitBudget>
[[nodiscard]] bool runTaskkill(DWORD processId, WaitBudget waitMs) noexcept {
    const TaskkillSearch& search = helperProcess.taskkill;
    if (!search.done.load(std::memory_order_acquire)) return false;
    const auto& taskkill = search.path;
    if (!taskkill || !isFile(*taskkill)) return false;
    const std::wstring id = decimal(processId);
    // CREATE_NO_WINDOW: where a console host is the default terminal, a hidden console program can
    // still flash a window.
    auto started = startHidden(*taskkill, buildCommandLine({L"taskkill", L"/T", L"/F", L"/PID", id}), nullptr,
                               CREATE_NO_WINDOW);
    if (!started) return false;
    if (::WaitForSingleObject(started->process.get(), waitMs()) == WAIT_TIMEOUT) {
        ::TerminateProcess(started->process.get(), 1);  // hung: don't leave it behind
        return false;
    }
    DWORD exitCode = 1;
    return ::GetExitCodeProcess(started->process.get(), &exitCode) && exitCode == 0;
}

}  // namespace

std::expected<std::wstring, DWORD> executableDir() noexcept {
    // Paths may exceed MAX_PATH (long-path aware systems, \\?\ prefixes): the buffer grows to fit.
    const auto path = readGrowingPath([](wchar_t* buffer, std::uint32_t size) noexcept {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer, size);
        return PathCall{length, length == 0 ? lastError() : DWORD{0}};
    });
    if (!path) return std::unexpected(path.error());
    return parentPath(*path);
}

unique_handle createServerJob() noexcept {
    unique_handle job{::CreateJobObjectW(nullptr, nullptr)};
    if (!job) return {};
    // A server that starts a program outside the job (CREATE_BREAKAWAY_FROM_JOB) still can. No
    // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: the server outlives a launcher that ends without a stop.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) return {};
    return job;
}

std::expected<void, DWORD> launchHelper(JobMaker makeJob) noexcept {
    const auto directory = executableDir();
    if (!directory) return std::unexpected(directory.error());

    const std::wstring server = joinPath(*directory, L"quelvin-server.exe");
    unique_handle job = makeJob ? makeJob() : unique_handle{};
    auto started =
        startHidden(server, buildCommandLine({server, L"--open-browser"}), directory->c_str(), 0, job.get());
    if (!started) return std::unexpected(started.error());

    helperProcess.id = started->id;
    helperProcess.process = std::move(started->process);
    // Kept only if the system shows the server in it: the stop trusts whatever is in the job.
    BOOL inJob = FALSE;
    if (started->inJob && ::IsProcessInJob(helperProcess.process.get(), job.get(), &inJob) && inJob)
        helperProcess.job = std::move(job);
    return {};
}

void findTaskkill(const FileExists& exists) noexcept {
    // The id is written once, before any other thread exists; the handle may be reset by a stop.
    if (helperProcess.id == 0) return;
    TaskkillSearch& search = helperProcess.taskkill;
    if (search.begun.exchange(true)) return;
    search.path = findExecutable(L"taskkill", environmentVariable(L"PATH"), environmentVariable(L"PATHEXT"),
                                 exists ? exists : FileExists{isFile});
    search.done.store(true, std::memory_order_release);
}

void killTree(const SystemQueries& queries) noexcept {
    helperProcess.stop.run([&queries] {
        if (!helperProcess.process) return;
        const ULONGLONG deadline = ::GetTickCount64() + stopDeadlineMs;
        HANDLE server = helperProcess.process.get();
        const HANDLE job = helperProcess.job.get();
        // What taskkill and the wait after it may use of what is left.
        const DWORD kept = inProcessEndLeastMs + (job ? jobSweepLeastMs : 0);
        const auto spare = [&] {
            const DWORD left = timeLeft(deadline);
            return left > kept ? left - kept : 0;
        };
        {
            // taskkill /T ends whatever the process list shows under the server's id, and Windows
            // keeps a parent id after the parent has gone and hands ids out again at once: an older
            // program whose long-gone parent had the server's id (or a child's) is listed as the
            // server's. So taskkill runs only while every listed process proves to be the server's
            // own, by a list read whole (one that could not be is "could not look", never "none");
            // otherwise the in-process end below, which checks each process, ends the tree alone. A
            // process in the server's job is its own whatever its creation time says (a clock set
            // back after the server's start makes its later children read older than it). The
            // processes the look proved stay held until taskkill has returned, so none of their ids
            // can pass to a newcomer before taskkill reads its own list.
            const TreeLook look = lookUnder(server, helperProcess.id, job, queries);
            // Its wait is reckoned once it has started, so a slow start comes out of its share too.
            const auto taskkillShare = [&] { return std::min(taskkillWaitMs, spare()); };
            // A taskkill that was missing, failed or hung cannot have ended the server: no wait for it.
            if (look.onlyOwnDescendantsListed && taskkillShare() >= taskkillLeastMs &&
                runTaskkill(helperProcess.id, taskkillShare))
                ::WaitForSingleObject(server, std::min(serverAfterTaskkillWaitMs, spare()));
        }
        // If taskkill did not do its job, this ends the tree in its place. If the server had ended by
        // itself, taskkill could not reach the processes it left behind; the held handle still
        // identifies them. After a taskkill that did its job, it finds at most what was being
        // started while taskkill ran (taskkill reads the list once), and whatever is left in the job.
        endHeldProcessTreeBy(server, helperProcess.id, job, deadline, queries);
        helperProcess.process.reset();
        helperProcess.job.reset();
    });
}

}  // namespace quelvin
