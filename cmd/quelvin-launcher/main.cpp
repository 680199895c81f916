// Quelvin launcher: starts the local server hidden, keeps an icon with a Quit command in the
// notification area, and ends the server's process tree once, on Quit or at the end of the session.
#include <windows.h>

#include <new>

#include "icon.hpp"
#include "server.hpp"
#include "tray.hpp"

namespace {

// The quit watcher, on a thread of its own: waits for Quit, ends the server's tree, then ends the
// tray (whose exit action then finds nothing left to stop).
DWORD WINAPI watchQuit(void* item) noexcept {
    auto& quitItem = *static_cast<quelvin::TrayItem*>(item);
    quitItem.waitForChoice();
    quelvin::killTree();
    quitItem.tray().quit();
    return 0;
}

void onReady(quelvin::Tray& tray) noexcept {
    tray.setIcon(quelvin::trayIconImage(), quelvin::trayIconSizes());
    tray.setTooltip(L"Quelvin");
    if (quelvin::TrayItem* quitItem = tray.addMenuItem(L"Quit Quelvin", L"Shut down the Quelvin server")) {
        // A plain Win32 thread: std::thread would pull a pthreads emulation into the executable.
        const quelvin::unique_handle thread{::CreateThread(nullptr, 0, watchQuit, quitItem, 0, nullptr)};
    }
    // Last, on this thread, which nothing waits for: a PATH folder out of reach can hold the search
    // for many seconds, which neither the icon nor the stop can spare.
    quelvin::findTaskkill();
}

void onExit() noexcept { quelvin::killTree(); }

// The executable delay-loads user32 (and gdi32 comes with it), so the window libraries are mapped
// only here, after the server's start. From the system folder; the delay-load thunks then find
// this copy by name. They bind each function at its first call, and one that this user32 lacks
// would end the process there: so the tray calls none newer than Windows 8 through them, and looks
// the DPI functions of Windows 10 1607 up itself.
[[nodiscard]] bool loadWindowLibraries() noexcept {
    return ::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) != nullptr;
}

}  // namespace

// The launcher takes no options: its command line is deliberately not read.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before anything loads a DLL at run time (the window libraries bring uxtheme with them): a
    // launcher run from a folder that others can write to, such as Downloads, must not load a
    // uxtheme.dll or dwmapi.dll planted there in place of the system's.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // At the end of the session Windows asks programs from the highest level down, the server's
    // processes at the default 0x280: above them, the launcher stops the tree while it is still
    // whole, before Windows starts ending its members. (Applications may use 0x100 to 0x3FF.)
    // SHUTDOWN_NORETRY: should the launcher ever overrun the time Windows gives it, it is ended
    // directly rather than offered to the user to retry. Its stop answers well within that time,
    // and a program with no visible window, as the launcher, is ended silently then anyway.
    ::SetProcessShutdownParameters(0x300, SHUTDOWN_NORETRY);
    // A server that cannot be started is not reported: the tray still shows, and Quit just exits.
    (void)quelvin::launchHelper();
    // Only now the window libraries: the server's start did not wait for them. Without them there
    // can be no tray, and the launcher stays, invisible, as one whose tray could not be created; the
    // session's end or a taskkill ends it.
    if (!loadWindowLibraries()) {
        ::Sleep(INFINITE);
        return 0;
    }
    // Never freed (see Tray): when this returns the process ends, even with the quit watcher still
    // inside quit() or waiting on its item.
    if (auto* tray = new (std::nothrow) quelvin::Tray) tray->run(onReady, onExit);
    return 0;
}
