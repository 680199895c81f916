// taskkill.exe stand-in: Wine 8's taskkill has no /T (Wine 10's has), and the tests read what this
// one logs and make it fail, so they put it first on the PATH. It accepts what the launcher needs,
// "/T /F /PID n", with Windows' taskkill rules: options in any order and any case, each at most once.
//
// Before acting it appends one line to the file named by QUELVIN_TASKKILL_LOG (format in
// log_line.hpp), with these keys in this order:
//   tool=taskkill, pid (its own id), ppid (the id of the process that started it),
//   cmdline (GetCommandLineW() as is), argc, argv0.. (as CommandLineToArgvW splits it), cwd,
//   exe (its own full path, so a test can tell which copy ran), flags (STARTUPINFOW dwFlags, in
//   decimal) and show (wShowWindow)
//
// Exit codes, as Windows' taskkill: 0 ended, 128 no such process, 1 usage error or refused.
// Without /F it refuses, as Windows' does for a process without windows; without /T it ends only
// the named process. For tests of a taskkill that does not do its job, after logging:
//   QUELVIN_TASKKILL_HANG=1   it never returns;
//   QUELVIN_TASKKILL_EXIT=n   it exits at once with code n and ends nothing (1: fails as Wine's own
//                             taskkill does on /T; 0: reports success and leaves the tree running).
#include <windows.h>
#include <tlhelp32.h>

#include <cwctype>
#include <string>

#include "log_line.hpp"
#include "process_tree.hpp"
#include "unique.hpp"

using namespace quelvin;
using namespace quelvin::tools;

namespace {

// The parent's id for `id`, if `id` is a running process.
std::optional<DWORD> parentOf(DWORD id) {
    unique_hfile snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = snapshot && Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry))
        if (entry.th32ProcessID == id) return entry.th32ParentProcessID;
    return std::nullopt;
}

void print(DWORD which, const std::wstring& text) {
    const std::string bytes = utf8(text + L"\r\n");
    DWORD written;
    WriteFile(GetStdHandle(which), bytes.data(), DWORD(bytes.size()), &written, nullptr);
}

int usage(const std::wstring& why) {
    print(STD_ERROR_HANDLE, L"ERROR: Invalid syntax. " + why + L"\r\nUsage: taskkill /T /F /PID pid");
    return 1;
}

}  // namespace

int wmain() {
    const std::vector<std::wstring> argv = arguments();
    LogLine line;
    line.add(L"tool", L"taskkill")
        .add(L"pid", GetCurrentProcessId())
        .add(L"ppid", parentOf(GetCurrentProcessId()).value_or(0))
        .add(L"cmdline", GetCommandLineW())
        .add(L"argc", argv.size());
    for (size_t i = 0; i < argv.size(); ++i) line.add(L"argv" + std::to_wstring(i), argv[i]);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    line.add(L"cwd", currentDirectory())
        .add(L"exe", modulePath())
        .add(L"flags", startup.dwFlags)
        .add(L"show", startup.wShowWindow)
        .appendTo(L"QUELVIN_TASKKILL_LOG");

    if (environment(L"QUELVIN_TASKKILL_HANG") == L"1") Sleep(INFINITE);
    if (const auto code = environment(L"QUELVIN_TASKKILL_EXIT"); code && !code->empty())
        return int(wcstoul(code->c_str(), nullptr, 10));

    bool tree = false, force = false, hasPid = false;
    DWORD pid = 0;
    for (size_t i = 1; i < argv.size(); ++i) {
        std::wstring option = argv[i];
        for (wchar_t& c : option) c = wchar_t(std::towupper(c));
        bool* seen = option == L"/T" ? &tree : option == L"/F" ? &force : option == L"/PID" ? &hasPid : nullptr;
        if (!seen) return usage(L"Unknown option '" + argv[i] + L"'.");
        if (*seen) return usage(L"'" + argv[i] + L"' given more than once.");
        *seen = true;
        if (seen != &hasPid) continue;
        if (++i == argv.size()) return usage(L"/PID needs a value.");
        wchar_t* end = nullptr;
        const unsigned long long value = wcstoull(argv[i].c_str(), &end, 10);
        if (argv[i].empty() || *end || value > MAXDWORD || !std::iswdigit(argv[i][0]))
            return usage(L"'" + argv[i] + L"' is not a process id.");
        pid = DWORD(value);
    }
    if (!hasPid) return usage(L"/PID is required.");

    const std::wstring quoted = L"\"" + std::to_wstring(pid) + L"\"";
    const auto parent = parentOf(pid);
    if (!parent) {
        print(STD_ERROR_HANDLE, L"ERROR: The process " + quoted + L" not found.");
        return 128;
    }
    if (!force) {
        print(STD_ERROR_HANDLE, L"ERROR: The process with PID " + std::to_wstring(pid) +
                                    L" could not be terminated.\r\nReason: This process can only be terminated "
                                    L"forcefully (with /F option).");
        return 1;
    }
    bool ended = false;
    if (tree) {
        ended = endProcessTreeById(pid);
    } else if (unique_handle process{OpenProcess(PROCESS_TERMINATE, FALSE, pid)}) {
        ended = TerminateProcess(process.get(), 1);
    }
    if (!ended) {
        // Gone between the look-up and the open.
        print(STD_ERROR_HANDLE, L"ERROR: The process " + quoted + L" not found.");
        return 128;
    }
    print(STD_OUTPUT_HANDLE, L"SUCCESS: The process with PID " + std::to_wstring(pid) +
                                 L" (child process of PID " + std::to_wstring(*parent) + L") has been terminated.");
    return 0;
}
