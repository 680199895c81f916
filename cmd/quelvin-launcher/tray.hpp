#pragma once
// A notification-area icon with a tooltip and a pop-up menu, run by a hidden top-level window on
// the calling (main) thread. Every operation may be called from any thread; the shell and the
// menu are touched from the window's thread only.
//
// The tray's state, in short:
// - The icon is wanted from run() until the tray ends. While it is wanted and the shell has not
//   taken it, one timer retries the add with a growing delay; "TaskbarCreated" adds it at once.
//   Once it is shown no timer exists, so an idle tray never wakes.
// - The tray's end (its icon deleted and its exit action run) comes once, on the first of quit(),
//   the window's destruction (however the loop ended) and the session's end. On the first two the
//   icon is deleted, then the exit action runs, and the loop ends. At the session's end the exit
//   action comes first, and the loop keeps running, without its icon, until Windows ends the
//   process; only a session end that merely closes the launcher (ENDSESSION_CLOSEAPP, as Restart
//   Manager sends for an installer) also closes the window, so run() returns.
// - A Tray is never destroyed. Threads that hold it (a quit watcher still inside quit() when the
//   loop ends, or waiting on an item for good) may use it until the process ends.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "core/choice_signal.hpp"
#include "unique.hpp"
#include "win32_sync.hpp"

namespace quelvin {

class Tray;

class TrayItem {
public:
    // Blocks until the item is chosen. Only a choice made while someone waits is delivered.
    void waitForChoice() noexcept { chosen_.wait(); }
    [[nodiscard]] Tray& tray() const noexcept { return *tray_; }

private:
    friend class Tray;
    Tray* tray_ = nullptr;
    UINT commandId_ = 0;
    std::wstring title_;
    std::wstring tooltip_;  // kept with the item; the Windows menu has no place to show it
    ChoiceSignal<SrwLock, SrwConditionVariable> chosen_;
};

// Shell_NotifyIconW's shape. The launcher uses the shell's own; tests hand a recorder to the
// constructor, since Wine forgives what Windows does not (a tooltip without NIF_SHOWTIP, an icon
// left behind by a window that is gone).
using NotifyIconFunction = BOOL(WINAPI*)(DWORD message, PNOTIFYICONDATAW data);

// GetProcAddress's shape. The tray looks up user32's DPI functions of Windows 10 1607 with it; tests
// hand in one that finds none, as on an older Windows.
using FunctionLookup = FARPROC(WINAPI*)(HMODULE module, LPCSTR name);

class Tray {
public:
    using ReadyAction = void (*)(Tray&);
    using ExitAction = void (*)();

    // Allocate with new and let the process end take it (see above): the type cannot be destroyed,
    // so it cannot live on a stack frame that returns while another thread still uses it.
    explicit Tray(NotifyIconFunction notifyIcon = nullptr, FunctionLookup lookup = nullptr) noexcept
        : notifyIcon_(notifyIcon), lookup_(lookup) {}
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    ~Tray() = delete;

    // Creates the hidden window, the icon and the empty menu, runs `ready` once on a thread of its
    // own, and runs the message loop. Call on the main thread. Whatever ends the loop, the window
    // is then destroyed, which ends the tray; only a failed loop leaves the exit action unrun.
    // Returns false if the window could not be created or the loop failed. `exit` must not call
    // the tray.
    bool run(ReadyAction ready, ExitAction exit) noexcept;

    // Shows the image that best fits the notification area's DPI, out of `ico` (a whole ICO file)
    // and `sizes` (a second ICO file with sizes that `ico` lacks; may be empty). Both stay the
    // caller's and must outlive the tray.
    bool setIcon(std::span<const std::byte> ico, std::span<const std::byte> sizes = {}) noexcept;
    bool setTooltip(std::wstring_view text) noexcept;
    // Null on failure.
    [[nodiscard]] TrayItem* addMenuItem(std::wstring_view title, std::wstring_view tooltip) noexcept;
    // Only the first request counts: deletes the icon, runs the exit action on this thread (or
    // waits for it if the tray is already ending elsewhere), then closes the window so that run()
    // returns.
    void quit() noexcept;

private:
    struct IconRequest;
    struct ItemRequest;

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept;
    static DWORD WINAPI runReadyAction(LPVOID tray) noexcept;
    static LRESULT CALLBACK menuFilter(int code, WPARAM wParam, LPARAM lParam) noexcept;
    LRESULT onMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept;

    // Window thread only.
    BOOL notify(DWORD message, NOTIFYICONDATAW& data) noexcept;
    void addIcon() noexcept;
    [[nodiscard]] bool setVersion() noexcept;
    void deleteIcon() noexcept;
    bool updateImage(bool force) noexcept;
    [[nodiscard]] int smallIconSize() const noexcept;
    [[nodiscard]] bool updateTooltip() noexcept;
    [[nodiscard]] TrayItem* appendItem(std::wstring_view title, std::wstring_view tooltip) noexcept;
    void openMenu(HWND hwnd, POINT anchor) noexcept;

    // Any thread.
    void runExitAction() noexcept;

    const NotifyIconFunction notifyIcon_;
    const FunctionLookup lookup_;
    std::atomic<HWND> hwnd_{nullptr};
    ReadyAction ready_ = nullptr;
    ExitAction exit_ = nullptr;
    std::atomic<bool> quitRequested_{false};
    // Held while the exit action runs, so that a second caller (the window closed from outside
    // during a quit, the session ending during a quit) returns only once the action is done.
    SrwLock exitActionLock_;
    bool exitActionRun_ = false;

    // Owned by the window thread once run() has started.
    unique_hmenu menu_;
    unique_hicon image_;
    int imageSize_ = 0;
    std::span<const std::byte> ico_;
    std::span<const std::byte> sizes_;
    std::wstring tooltip_;
    std::deque<TrayItem> items_;
    bool iconWanted_ = false;
    bool iconShown_ = false;
    // Whether the shell took version 4; without it, clicks arrive as plain mouse messages.
    bool version4_ = false;
    UINT addRetrySeconds_ = 1;
    bool menuOpen_ = false;
    // Whether the last key or button the open menu read was one that cancels it from the keyboard
    // (Esc, Alt, F10): only such a menu leaves the keyboard user on this invisible window.
    bool menuEscaped_ = false;
    // user32's per-monitor DPI functions, where it has them (Windows 10 1607 on).
    UINT(WINAPI* dpiForWindow_)(HWND) = nullptr;
    int(WINAPI* metricsForDpi_)(int, UINT) = nullptr;
};

// Fixed names by which outside tools (and the desktop tests) find the tray's window and icon.
inline constexpr wchar_t trayWindowClass[] = L"QuelvinLauncherTray";
inline constexpr UINT trayIconId = 1;

}  // namespace quelvin
