// rm-close: closes the programs that use a file through Restart Manager, as an installer does
// before it replaces that file. For the checks on Windows (docs/windows-check.md): Wine's Restart
// Manager closes nothing, so the desktop tests send its two messages themselves (tray-poke).
//   rm-close FILE
// Prints what Restart Manager reported and exits 0 once every program using FILE has closed
// (itself, not terminated: no force flag is given), else with Restart Manager's error code, or 2
// on usage.
#include <windows.h>
#include <restartmanager.h>

#include <cwchar>

// ERROR_FAIL_SHUTDOWN, which the toolchain's headers lack.
constexpr DWORD failShutdown = 351;

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fwprintf(stderr, L"usage: rm-close FILE\n");
        return 2;
    }
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1]{};
    DWORD error = RmStartSession(&session, 0, key);
    if (error != ERROR_SUCCESS) {
        std::fwprintf(stderr, L"RmStartSession failed: %lu\n", error);
        return static_cast<int>(error);
    }
    LPCWSTR files[] = {argv[1]};
    error = RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr);
    UINT needed = 0, count = 0;
    DWORD reasons = 0;
    if (error == ERROR_SUCCESS) {
        // Only the count: a program that is not listed here is not asked to close.
        const DWORD listed = RmGetList(session, &needed, &count, nullptr, &reasons);
        if (listed == ERROR_SUCCESS || listed == ERROR_MORE_DATA) std::wprintf(L"programs using the file: %u\n", needed);
        error = RmShutdown(session, 0, nullptr);
    }
    RmEndSession(session);
    if (error == ERROR_SUCCESS)
        std::wprintf(L"closed: every program that used the file has ended by itself\n");
    else
        std::fwprintf(stderr, L"not closed: error %lu (%ls)\n", error,
                      error == failShutdown ? L"a program did not close" : L"see Restart Manager's errors");
    return static_cast<int>(error);
}
