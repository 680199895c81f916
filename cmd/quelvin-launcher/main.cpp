// Quelvin launcher: starts the local server hidden, keeps an icon with a Quit command in the
// notification area, and ends the server's process tree once, on Quit or at the end of the session.
#include <windows.h>

#include <new>

#include "icon.hpp"
#include "server.hpp"
#include "tray.hpp"

namespace {

void watchQuit(quelvin::Tray& tray, quelvin::TrayItem& quitItem) noexcept {
    quitItem.waitForChoice();
    quelvin::killTree();
    tray.quit();
}

struct QuitWatch {
    quelvin::Tray& tray;
    quelvin::TrayItem& quitItem;
};

DWORD WINAPI runQuitWatch(void* parameter) noexcept {
    const QuitWatch watch = *static_cast<QuitWatch*>(parameter);
    delete static_cast<QuitWatch*>(parameter);
    watchQuit(watch.tray, watch.quitItem);
    return 0;
}

void onReady(quelvin::Tray& tray) noexcept {
    tray.setIcon(quelvin::trayIconImage());
    tray.setTooltip(L"Quelvin");
    quelvin::TrayItem* quitItem = tray.addMenuItem(L"Quit Quelvin", L"Shut down the Quelvin server");
    if (!quitItem) return;
    // A plain Win32 thread: std::thread would pull a pthreads emulation into the executable.
    auto* watch = new (std::nothrow) QuitWatch{tray, *quitItem};
    if (!watch) return;
    if (HANDLE thread = ::CreateThread(nullptr, 0, runQuitWatch, watch, 0, nullptr))
        ::CloseHandle(thread);
    else
        delete watch;
}

void onExit() noexcept { quelvin::killTree(); }

// The executable delay-loads user32 (and gdi32 comes with it), so the window libraries are mapped
// only here, after the server's start. From the system folder; the delay-load thunks then find
// this copy by name.
bool loadWindowLibraries() noexcept {
    return ::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) != nullptr;
}

}  // namespace

// The launcher takes no options: its command line is deliberately not read.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // A server that cannot be started is not reported: the tray still shows, and Quit just exits.
    (void)quelvin::launchHelper();
    // Only now the window libraries: the server's start did not wait for them. Without them there
    // can be no tray, and the launcher stays, invisible, as one whose tray could not be created.
    if (!loadWindowLibraries()) {
        ::Sleep(INFINITE);
        return 0;
    }
    quelvin::Tray tray;
    tray.run(onReady, onExit);
    return 0;
}
