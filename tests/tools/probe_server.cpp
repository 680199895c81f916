// probe-server: stands in for quelvin-server.exe in tests and in the demo. It reports how it was
// started, starts a child that starts a grandchild, and then all three wait to be ended.
//
// Each process appends one line to the file named by QUELVIN_PROBE_LOG (format in log_line.hpp),
// with these keys in this order:
//   role           server, child or grandchild (or busy, starter, worker, link: see below)
//   pid, ppid      its own id and its parent's id
//   child          id of the process it started (a starter: its last), "error:<code>" if that
//                  failed, empty if it starts none
//   argc, argv0..  its arguments as CommandLineToArgvW splits GetCommandLineW()
//   cmdline        GetCommandLineW() as is
//   cwd            current directory
//   flags, show    STARTUPINFOW dwFlags (hex, 0x...) and wShowWindow (decimal)
//   stdin, stdout, stderr
//                  what the standard handle is: nul, console, disk, pipe, char (another character
//                  device), none (null handle) or invalid (INVALID_HANDLE_VALUE)
//   consolewindow  none, visible or hidden
//   echo           value of QUELVIN_PROBE_ECHO, empty if unset
//   created        its creation time as the system keeps it (GetProcessTimes), in 100 ns since 1601
//   parentcreated  the same for the process listed as its parent, read through that id; "none" if it
//                  could not be read, "younger" if the process found under that id started after
//                  this one (the id was another's)
// A process logs only after starting its own child, so once a grandchild line is in the log the
// whole tree of three exists.
//
// The server is the process started without the private first argument "--probe-role". If
// QUELVIN_PROBE_EXIT_AFTER_MS is set, the server (only) exits with code 0 that many milliseconds
// after logging, leaving its child and grandchild running.
//
// For a clock stepped between the server's start and its child's: with QUELVIN_PROBE_CHILD_GATE set
// to a file name, the server waits (up to 60 s) for that file to exist before it starts its child.
//
// A server that keeps starting processes: with QUELVIN_PROBE_BUSY=n, the server, once it has
// logged, starts one "busy" child after another, n in all, each of which logs its line (its child
// empty) and waits to be ended; then it logs "role=busy-done" and waits too.
//
// Big trees, for stops that must reach hundreds of processes; the server starts either once it has
// logged, and each process logs its line once it has started its own child (if any), then waits:
//   QUELVIN_PROBE_WORKERS=n  a "starter" child that starts n "worker" children one after another,
//                            logs, and exits, as `cmd /c start` leaves programs behind: the workers
//                            are listed under a parent that has gone, and only the job holds them.
//                            A worker it could not start it logs as "role=start-failed", its
//                            child "error:<code>".
//   QUELVIN_PROBE_CHAIN=n    a chain n deep: a "link" child that starts a link, and so on, n links.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <string>

#include "log_line.hpp"
#include "unique.hpp"

using namespace quelvin;
using namespace quelvin::tools;

namespace {

constexpr std::wstring_view roleOption = L"--probe-role";

DWORD parentId() {
    unique_hfile snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = snapshot && Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry))
        if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
    return 0;
}

// The NUL device and a serial port are both FILE_TYPE_CHAR without a console mode; only the device
// type tells them apart.
bool isNullDevice(HANDLE handle) {
    struct {
        ULONG type;
        ULONG characteristics;
    } device{};
    IO_STATUS_BLOCK status{};
    constexpr auto fileFsDeviceInformation = FS_INFORMATION_CLASS(4);
    constexpr ULONG fileDeviceNull = 0x15;
    return NtQueryVolumeInformationFile(handle, &status, &device, sizeof device, fileFsDeviceInformation) < 0 ||
           device.type == fileDeviceNull;
}

std::wstring handleKind(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (!handle) return L"none";
    if (handle == INVALID_HANDLE_VALUE) return L"invalid";
    DWORD mode = 0;
    switch (GetFileType(handle)) {
        case FILE_TYPE_DISK: return L"disk";
        case FILE_TYPE_PIPE: return L"pipe";
        case FILE_TYPE_CHAR:
            if (GetConsoleMode(handle, &mode)) return L"console";
            return isNullDevice(handle) ? L"nul" : L"char";
        default: return L"invalid";
    }
}

std::wstring consoleWindow() {
    HWND window = GetConsoleWindow();
    if (!window) return L"none";
    return IsWindowVisible(window) ? L"visible" : L"hidden";
}

std::wstring hex(DWORD value) {
    wchar_t text[16];
    wsprintfW(text, L"0x%08lX", value);
    return text;
}

// Returns the child's id, or "error:<code>". `count` (if not 0) goes to the child as its third argument.
std::wstring startChild(std::wstring_view role, unsigned long count = 0) {
    const std::wstring exe = modulePath();
    std::wstring commandLine = L"\"" + exe + L"\" " + std::wstring(roleOption) + L" " + std::wstring(role);
    if (count > 0) commandLine += L" " + std::to_wstring(count);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // No inherited handles, so a child never keeps the caller's pipes open; no window, so no
    // console flashes up when a GUI process starts the probe. Wine, busy starting and ending
    // processes, now and then fails a start with ERROR_INTERNAL_ERROR that succeeds when tried
    // again: a few tries, so that the tests see the launcher's faults rather than the test bed's.
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) Sleep(100);
        if (CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                           nullptr, &startup, &started)) {
            error = ERROR_SUCCESS;
            break;
        }
        error = GetLastError();
    }
    if (error != ERROR_SUCCESS) return L"error:" + std::to_wstring(error);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return std::to_wstring(started.dwProcessId);
}

// 0 if it cannot be read.
ULONGLONG creationTime(HANDLE process) {
    FILETIME created{}, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return ULARGE_INTEGER{{created.dwLowDateTime, created.dwHighDateTime}}.QuadPart;
}

std::wstring parentCreationTime(DWORD parent, ULONGLONG own) {
    const unique_handle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent)};
    const ULONGLONG created = process ? creationTime(process.get()) : 0;
    if (created == 0) return L"none";
    return created <= own ? std::to_wstring(created) : L"younger";
}

// Waits up to 60 s for the file named by QUELVIN_PROBE_CHILD_GATE, if set, to exist.
void awaitChildGate() {
    const auto gate = environment(L"QUELVIN_PROBE_CHILD_GATE");
    if (!gate) return;
    for (const ULONGLONG deadline = GetTickCount64() + 60000;
         GetFileAttributesW(gate->c_str()) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < deadline;)
        Sleep(20);
}

}  // namespace

int wmain() {
    const std::vector<std::wstring> argv = arguments();
    const bool isServer = argv.size() < 3 || argv[1] != roleOption;
    const std::wstring role = isServer ? L"server" : argv[2];

    const unsigned long treeSize = argv.size() > 3 ? wcstoul(argv[3].c_str(), nullptr, 10) : 0;
    std::wstring child;
    if (role == L"server") awaitChildGate();
    if (role == L"server") child = startChild(L"child");
    else if (role == L"child") child = startChild(L"grandchild");
    else if (role == L"link" && treeSize > 1) child = startChild(L"link", treeSize - 1);
    else if (role == L"starter") {
        // A worker Wine could not start is logged as such, so that a short tree says why.
        for (unsigned long i = 0; i < treeSize; ++i) {
            child = startChild(L"worker");
            if (child.starts_with(L"error:"))
                LogLine{}.add(L"role", L"start-failed").add(L"pid", GetCurrentProcessId()).add(L"child", child)
                    .appendTo(L"QUELVIN_PROBE_LOG");
        }
    }

    STARTUPINFOW startup{};

    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);

    const DWORD parent = parentId();
    const ULONGLONG created = creationTime(GetCurrentProcess());
    LogLine line;
    line.add(L"role", role)
        .add(L"pid", GetCurrentProcessId())
        .add(L"ppid", parent)
        .add(L"child", child)
        .add(L"argc", argv.size());
    for (size_t i = 0; i < argv.size(); ++i) line.add(L"argv" + std::to_wstring(i), argv[i]);
    line.add(L"cmdline", GetCommandLineW())
        .add(L"cwd", currentDirectory())
        .add(L"flags", hex(startup.dwFlags))
        .add(L"show", startup.wShowWindow)
        .add(L"stdin", handleKind(STD_INPUT_HANDLE))
        .add(L"stdout", handleKind(STD_OUTPUT_HANDLE))
        .add(L"stderr", handleKind(STD_ERROR_HANDLE))
        .add(L"consolewindow", consoleWindow())
        .add(L"echo", environment(L"QUELVIN_PROBE_ECHO").value_or(L""))
        .add(L"created", created)
        .add(L"parentcreated", parentCreationTime(parent, created));
    line.appendTo(L"QUELVIN_PROBE_LOG");

    if (auto busy = environment(L"QUELVIN_PROBE_BUSY"); isServer && busy) {
        const unsigned long count = wcstoul(busy->c_str(), nullptr, 10);
        for (unsigned long i = 0; i < count; ++i) (void)startChild(L"busy");
        LogLine{}.add(L"role", L"busy-done").add(L"pid", GetCurrentProcessId()).appendTo(L"QUELVIN_PROBE_LOG");
    }

    if (auto workers = environment(L"QUELVIN_PROBE_WORKERS"); isServer && workers)
        (void)startChild(L"starter", wcstoul(workers->c_str(), nullptr, 10));
    if (auto chain = environment(L"QUELVIN_PROBE_CHAIN"); isServer && chain)
        (void)startChild(L"link", wcstoul(chain->c_str(), nullptr, 10));
    if (role == L"starter") return 0;

    if (auto exitAfter = environment(L"QUELVIN_PROBE_EXIT_AFTER_MS"); isServer && exitAfter) {
        Sleep(wcstoul(exitAfter->c_str(), nullptr, 10));
        return 0;
    }
    Sleep(INFINITE);
    return 0;
}
