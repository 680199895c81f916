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
// Exits 0 on success, 1 if the launcher's window is not there or the shell refused, 2 on usage.
#include <windows.h>
#include <shellapi.h>

#include <string_view>

#include "tray.hpp"

int wmain(int argc, wchar_t** argv) {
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
