#pragma once
// A notification-area icon with a tooltip and a pop-up menu, run by a hidden top-level window on
// the calling (main) thread. Every operation may be called from any thread; the shell and the
// menu are touched from the window's thread only.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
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

private:
    friend class Tray;
    UINT commandId_ = 0;
    std::wstring title_;
    std::wstring tooltip_;  // kept with the item; the Windows menu has no place to show it
    ChoiceSignal<SrwLock, SrwConditionVariable> chosen_;
};

class Tray {
public:
    using ReadyAction = void (*)(Tray&);
    using ExitAction = void (*)();

    Tray() noexcept = default;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    ~Tray();

    // Creates the hidden window, the icon and the empty menu, runs `ready` once on a thread of its
    // own, and runs the message loop until the window is gone. Call on the main thread. Returns
    // false if the window could not be created or the loop failed. Returns only after `ready` has
    // returned and any quit under way has run the exit action. `exit` must not call the tray.
    bool run(ReadyAction ready, ExitAction exit) noexcept;

    // Shows the image of `ico` (a whole ICO file) that best fits the notification area's DPI.
    bool setIcon(std::span<const std::byte> ico) noexcept;
    bool setTooltip(std::wstring_view text) noexcept;
    // The item lives as long as the tray object; null on failure.
    TrayItem* addMenuItem(std::wstring_view title, std::wstring_view tooltip) noexcept;
    // Only the first request counts: removes the icon, runs the exit action on this thread, then
    // closes the window so that run() returns.
    void quit() noexcept;

private:
    struct IconRequest;
    struct ItemRequest;

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept;
    static DWORD WINAPI readyThread(LPVOID tray) noexcept;
    LRESULT onMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept;

    // Window thread only.
    bool showIcon() noexcept;
    void hideIcon() noexcept;
    bool updateImage(bool force) noexcept;
    bool updateTooltip() noexcept;
    TrayItem* appendItem(std::wstring_view title, std::wstring_view tooltip) noexcept;
    void openMenu(HWND hwnd, POINT anchor) noexcept;

    void runExitAction() noexcept;

    std::atomic<HWND> hwnd_{nullptr};
    ReadyAction ready_ = nullptr;
    ExitAction exit_ = nullptr;
    // Held while the exit action runs, so that a second caller (the session ending during a quit)
    // returns only once the first caller's exit action is done.
    SrwLock exiting_;
    bool exited_ = false;
    std::atomic<bool> quitRequested_{false};
    // Held by quit() until its exit action is done, so that run() cannot return while a quit that
    // began before an outside close still needs the object.
    SrwLock quitting_;
    unique_handle readyThread_;

    // Owned by the window thread once run() has started.
    unique_hmenu menu_;
    unique_hicon image_;
    int imageSize_ = 0;
    std::span<const std::byte> ico_;
    std::wstring tooltip_;
    std::deque<TrayItem> items_;
    bool iconShown_ = false;
    bool menuOpen_ = false;
};

// Fixed names by which outside tools (and the desktop tests) find the tray's window and icon.
inline constexpr wchar_t trayWindowClass[] = L"QuelvinLauncherTray";
inline constexpr UINT trayIconId = 1;

}  // namespace quelvin
