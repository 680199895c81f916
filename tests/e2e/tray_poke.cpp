// tray-poke: plays the shell's part towards the launcher's tray, for the desktop tests.
//   tray-poke remove           removes the launcher's icon, as a restarting shell loses it
//   tray-poke taskbar-created  broadcasts "TaskbarCreated", as a shell does once it is up again
//   tray-poke find             only checks that the launcher's window is there
//   tray-poke close            posts WM_CLOSE to the launcher's window, as taskkill without /F does
//   tray-poke stray-quit       posts WM_QUIT to the thread of the launcher's window
//   tray-poke close-app        closes the launcher as Restart Manager does for an installer:
//                              WM_QUERYENDSESSION, then WM_ENDSESSION(TRUE), both with
//                              ENDSESSION_CLOSEAPP; fails if the launcher does not agree
//   tray-poke idle             waits until killed, keeping Wine's desktop up between programs
//   tray-poke on-input COMMAND starts COMMAND (a Windows command line) suspended, lets it run once a
//                              line arrives on its standard input, and exits with its exit code: a
//                              test starts it early, so that little of Wine's start of a program is
//                              left for the moment it acts
// Exits 0 on success, 1 if the launcher's window is not there or the shell refused, 2 on usage.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <string_view>

#include "tray.hpp"
#include "unique.hpp"

namespace {

int runOnInput(wchar_t* commandLine) {
    // Created suspended before the wait, so that Wine has already started its process by the signal.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // Wine, busy starting and ending processes, now and then fails a start with ERROR_INTERNAL_ERROR
    // that succeeds when tried again: a few tries, so that a race fails for the launcher's faults
    // rather than the test bed's, and the error said if all fail.
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) Sleep(100);
        if (CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                           &started)) {
            error = ERROR_SUCCESS;
            break;
        }
        error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        const std::string text = "tray-poke: could not start the command, error " + std::to_string(error) + "\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), DWORD(text.size()), &written, nullptr);
        return 1;
    }
    quelvin::unique_handle process{started.hProcess}, thread{started.hThread};
    char byte = 0;
    DWORD read = 0;
    // Anything, or the end of the input, is the signal.
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &read, nullptr);
    if (ResumeThread(thread.get()) == DWORD(-1)) {
        TerminateProcess(process.get(), 1);
        return 1;
    }
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 1;
    return GetExitCodeProcess(process.get(), &code) ? int(code) : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring_view{argv[1]} == L"on-input") return runOnInput(argv[2]);
    if (argc != 2) return 2;
    const std::wstring_view command = argv[1];
    if (command == L"idle") {
        // Joins the desktop, which stays up while any process uses it.
        GetDesktopWindow();
        Sleep(INFINITE);
        return 0;
    }
    // Hidden windows are found too; the launcher's never shows.
    const HWND tray = FindWindowW(quelvin::trayWindowClass, nullptr);
    if (!tray) return 1;

    if (command == L"find") return 0;
    if (command == L"close") return PostMessageW(tray, WM_CLOSE, 0, 0) ? 0 : 1;
    if (command == L"stray-quit") {
        const DWORD thread = GetWindowThreadProcessId(tray, nullptr);
        return thread && PostThreadMessageW(thread, WM_QUIT, 0, 0) ? 0 : 1;
    }
    if (command == L"close-app") {
        // Waits for each answer, as Restart Manager does; the second one holds the launcher's stop.
        DWORD_PTR agreed = FALSE, ignored;
        if (!SendMessageTimeoutW(tray, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, 5000, &agreed) ||
            !agreed)
            return 1;
        return SendMessageTimeoutW(tray, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, 10000, &ignored)
                   ? 0
                   : 1;
    }
    if (command == L"remove") {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = tray;
        data.uID = quelvin::trayIconId;
        return Shell_NotifyIconW(NIM_DELETE, &data) ? 0 : 1;
    }
    if (command == L"taskbar-created") {
        // Waits until every top-level window has handled it, so the icon is back on return.
        const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
        DWORD_PTR result;
        return SendMessageTimeoutW(HWND_BROADCAST, message, 0, 0, SMTO_ABORTIFHUNG, 5000, &result) ? 0 : 1;
    }
    return 2;
}
