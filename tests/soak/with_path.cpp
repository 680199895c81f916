// with-path PATH PROGRAM: runs PROGRAM with the Windows PATH set to PATH and returns its exit code.
// Wine builds a program's PATH from the registry and WINEPATH, so the fault tests need this to
// start the launcher on a PATH that holds no taskkill at all. Exits 2 on usage, 3 if PROGRAM
// could not be started.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    if (!SetEnvironmentVariableW(L"PATH", argv[1])) return 3;
    std::wstring commandLine = L"\"" + std::wstring(argv[2]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(argv[2], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
        return 3;
    CloseHandle(started.hThread);
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 3;
    GetExitCodeProcess(started.hProcess, &code);
    return static_cast<int>(code);
}
