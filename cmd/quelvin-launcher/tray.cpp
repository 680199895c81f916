#include "tray.hpp"

#include <windowsx.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/ico_picker.hpp"

namespace quelvin {

namespace {

// The shell reports clicks on the icon with this message; work handed over from other threads
// arrives as the ones after it, with a pointer to the request in lParam.
constexpr UINT notifyMessage = WM_APP + 1;
constexpr UINT setIconMessage = WM_APP + 2;
constexpr UINT setTooltipMessage = WM_APP + 3;
constexpr UINT addItemMessage = WM_APP + 4;
constexpr UINT deleteIconMessage = WM_APP + 5;

// Retries the add while the shell refuses the icon (not up yet at sign-in, or too busy to answer
// in time), so that an icon lost then does not stay lost when no "TaskbarCreated" follows.
constexpr UINT_PTR addRetryTimer = 1;
constexpr UINT addRetryLimitSeconds = 60;

// Explorer broadcasts this when it (re)starts; every icon must then be added again.
UINT taskbarCreatedMessage() noexcept {
    static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    return message;
}

// shell32 (and the DLLs it brings) is loaded when the icon is first shown, not with the
// executable, so that the server's start, which comes first, does not wait for it. Only window
// threads talk to the shell, and the launcher has one, so the function-local static needs no guard.
BOOL WINAPI shellNotifyIcon(DWORD message, PNOTIFYICONDATAW data) noexcept {
    static const NotifyIconFunction function = [] {
        // From the system folder only: never a shell32.dll planted beside the executable.
        const HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return shell ? reinterpret_cast<NotifyIconFunction>(reinterpret_cast<void*>(GetProcAddress(shell, "Shell_NotifyIconW")))
                     : nullptr;
    }();
    return function && function(message, data);
}

// A button pressed anywhere, in a window's client area or its frame.
bool isButtonDown(UINT message) noexcept {
    switch (message) {
    case WM_LBUTTONDOWN: case WM_RBUTTONDOWN: case WM_MBUTTONDOWN: case WM_XBUTTONDOWN:
    case WM_NCLBUTTONDOWN: case WM_NCRBUTTONDOWN: case WM_NCMBUTTONDOWN: case WM_NCXBUTTONDOWN:
        return true;
    default:
        return false;
    }
}

// The keys that cancel a pop-up menu: Esc, and Alt or F10, which would move to a menu bar.
bool closesMenuFromKeyboard(WPARAM key) noexcept { return key == VK_ESCAPE || key == VK_MENU || key == VK_F10; }

BOOL CALLBACK findTrayWindow(HWND hwnd, LPARAM found) noexcept {
    wchar_t name[std::size(trayWindowClass) + 1];
    if (GetClassNameW(hwnd, name, static_cast<int>(std::size(name))) && std::wstring_view(name) == trayWindowClass) {
        *reinterpret_cast<HWND*>(found) = hwnd;
        return FALSE;
    }
    return TRUE;
}

NOTIFYICONDATAW iconData(HWND hwnd) noexcept {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd;
    data.uID = trayIconId;
    return data;
}

}  // namespace

struct Tray::IconRequest {
    std::span<const std::byte> ico;
    std::span<const std::byte> sizes;
};

struct Tray::ItemRequest {
    std::wstring_view title;
    std::wstring_view tooltip;
    TrayItem* item = nullptr;
};

bool Tray::run(ReadyAction ready, ExitAction exit) noexcept {
    ready_ = ready;
    exit_ = exit;

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    static const ATOM windowClass = [instance] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = windowProc;
        wc.hInstance = instance;
        wc.lpszClassName = trayWindowClass;
        return RegisterClassExW(&wc);
    }();
    if (!windowClass) return false;

    // Looked up rather than delay-loaded: a delay-load thunk that finds no function ends the process.
    if (const HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
        const FunctionLookup lookup = lookup_ ? lookup_ : GetProcAddress;
        dpiForWindow_ = reinterpret_cast<decltype(dpiForWindow_)>(reinterpret_cast<void*>(lookup(user32, "GetDpiForWindow")));
        metricsForDpi_ = reinterpret_cast<decltype(metricsForDpi_)>(
            reinterpret_cast<void*>(lookup(user32, "GetSystemMetricsForDpi")));
    }

    // A hidden top-level window rather than a message-only one: only top-level windows receive
    // "TaskbarCreated" and the session-end messages.
    const HWND hwnd = CreateWindowExW(0, MAKEINTATOM(windowClass), L"Quelvin", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                      nullptr, instance, this);
    if (!hwnd) return false;
    // An elevated launcher would otherwise never hear from a shell running at medium integrity.
    ChangeWindowMessageFilterEx(hwnd, taskbarCreatedMessage(), MSGFLT_ALLOW, nullptr);

    // Without a menu the tray would offer nothing: the window stays so the session end still
    // reaches the exit action, but no icon is shown and the ready action does not run.
    menu_.reset(CreatePopupMenu());
    if (menu_) {
        iconWanted_ = true;
        addIcon();
        // Not joined: the tray outlives the thread whatever it is doing.
        if (const HANDLE thread = CreateThread(nullptr, 0, runReadyAction, this, 0, nullptr)) CloseHandle(thread);
    }

    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (got == -1) {
        // A failed loop is not an exit: take the window down without the exit action.
        deleteIcon();
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        hwnd_ = nullptr;
        DestroyWindow(hwnd);
        return false;
    }
    // A WM_QUIT that WM_DESTROY did not post (anyone may post one to this thread) ends the loop
    // with the window still there: destroy it as usual, so the icon goes and the exit action runs.
    if (hwnd_.load() == hwnd) {
        DestroyWindow(hwnd);
        // The WM_QUIT that WM_DESTROY posts has no loop left to end; it must not end a later one.
        PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    }
    return true;
}

// Runs inside the menu's own loop, on the window's thread, for every message it reads. A hook gets
// no pointer of its own, so the tray is found as this thread's tray window.
LRESULT CALLBACK Tray::menuFilter(int code, WPARAM wParam, LPARAM lParam) noexcept {
    const auto* msg = reinterpret_cast<const MSG*>(lParam);
    const bool keyDown = msg && (msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN);
    if (code == MSGF_MENU && msg && (keyDown || isButtonDown(msg->message))) {
        HWND hwnd = nullptr;
        EnumThreadWindows(GetCurrentThreadId(), findTrayWindow, reinterpret_cast<LPARAM>(&hwnd));
        if (auto* self = hwnd ? reinterpret_cast<Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)) : nullptr)
            self->menuEscaped_ = keyDown && closesMenuFromKeyboard(msg->wParam);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

DWORD WINAPI Tray::runReadyAction(LPVOID tray) noexcept {
    auto* self = static_cast<Tray*>(tray);
    self->ready_(*self);
    return 0;
}

bool Tray::setIcon(std::span<const std::byte> ico, std::span<const std::byte> sizes) noexcept {
    IconRequest request{ico, sizes};
    return SendMessageW(hwnd_.load(), setIconMessage, 0, reinterpret_cast<LPARAM>(&request)) != 0;
}

bool Tray::setTooltip(std::wstring_view text) noexcept {
    return SendMessageW(hwnd_.load(), setTooltipMessage, 0, reinterpret_cast<LPARAM>(&text)) != 0;
}

TrayItem* Tray::addMenuItem(std::wstring_view title, std::wstring_view tooltip) noexcept {
    ItemRequest request{title, tooltip};
    SendMessageW(hwnd_.load(), addItemMessage, 0, reinterpret_cast<LPARAM>(&request));
    return request.item;
}

void Tray::quit() noexcept {
    if (quitRequested_.exchange(true)) return;
    // The window's thread may be busy ending the tray itself (closed from outside, or a stray
    // WM_QUIT) and then never read another message: ask in short turns while the window lives.
    // The window's own end deletes the icon too, and a late delivery finds it already gone.
    for (HWND hwnd; (hwnd = hwnd_.load()) != nullptr;) {
        if (SendMessageTimeoutW(hwnd, deleteIconMessage, 0, 0, SMTO_NORMAL, 100, nullptr) ||
            GetLastError() != ERROR_TIMEOUT)
            break;
    }
    runExitAction();
    if (const HWND hwnd = hwnd_.load()) PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

void Tray::runExitAction() noexcept {
    std::lock_guard hold(exitActionLock_);
    if (!std::exchange(exitActionRun_, true) && exit_) exit_();
}

LRESULT CALLBACK Tray::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<Tray*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->hwnd_ = hwnd;
    }
    auto* self = reinterpret_cast<Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    return self->onMessage(hwnd, message, wParam, lParam);
}

LRESULT Tray::onMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    switch (message) {
    case notifyMessage:
        if (version4_) {
            // Version 4 puts the event in LOWORD(lParam) and the anchor point in wParam. A right
            // click arrives as WM_RBUTTONUP then WM_CONTEXTMENU, a left click as WM_LBUTTONUP then
            // NIN_SELECT: opening on the second of each pair opens the menu once per gesture.
            switch (LOWORD(lParam)) {
            case NIN_SELECT:
            case NIN_KEYSELECT:
            case WM_CONTEXTMENU:
                openMenu(hwnd, {GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam)});
                break;
            }
        } else if (LOWORD(lParam) == WM_LBUTTONUP || LOWORD(lParam) == WM_RBUTTONUP) {
            // Without version 4 the shell passes on the plain mouse messages, one release per
            // gesture, and no point: the menu opens at the pointer.
            POINT anchor{};
            GetCursorPos(&anchor);
            openMenu(hwnd, anchor);
        }
        return 0;
    case setIconMessage:
        ico_ = reinterpret_cast<IconRequest*>(lParam)->ico;
        sizes_ = reinterpret_cast<IconRequest*>(lParam)->sizes;
        return updateImage(true);
    case setTooltipMessage: {
        const auto text = *reinterpret_cast<std::wstring_view*>(lParam);
        tooltip_.assign(text);
        return updateTooltip();
    }
    case addItemMessage: {
        auto* request = reinterpret_cast<ItemRequest*>(lParam);
        request->item = appendItem(request->title, request->tooltip);
        return 0;
    }
    case deleteIconMessage:
        deleteIcon();
        return 0;
    case WM_TIMER:
        if (wParam != addRetryTimer) break;
        addIcon();
        return 0;
    case WM_DPICHANGED:
    case WM_DISPLAYCHANGE:
    case WM_SETTINGCHANGE:
        (void)updateImage(false);
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        if (!wParam) return 0;  // the end was called off
        // Windows gives a program 5 s here and nobody watches the icon, which a busy shell can hold
        // for seconds: the stop comes first, then the icon.
        runExitAction();
        deleteIcon();
        // Restart Manager (an installer replacing the launcher) closes a program this way while the
        // session goes on, and waits for it to end by itself. At a real session end the system ends
        // the process once this returns, and the loop is left running.
        if (lParam & ENDSESSION_CLOSEAPP) PostMessageW(hwnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_DESTROY:
        deleteIcon();
        runExitAction();
        PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY:
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        hwnd_ = nullptr;
        break;
    default:
        if (message == taskbarCreatedMessage()) {
            // A new shell starts without our icon (or kept it, which addIcon also handles), and
            // may come with a new DPI: fit the image first so that the add carries it.
            iconShown_ = false;
            addRetrySeconds_ = 1;
            (void)updateImage(false);
            addIcon();
            return 0;
        }
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

BOOL Tray::notify(DWORD message, NOTIFYICONDATAW& data) noexcept {
    return (notifyIcon_ ? notifyIcon_ : shellNotifyIcon)(message, &data);
}

void Tray::addIcon() noexcept {
    if (!iconWanted_ || iconShown_) return;
    const HWND hwnd = hwnd_.load();
    NOTIFYICONDATAW data = iconData(hwnd);
    data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (image_ ? NIF_ICON : 0);
    data.uCallbackMessage = notifyMessage;
    data.hIcon = image_.get();
    tooltip_.copy(data.szTip, std::size(data.szTip) - 1);
    // An add that timed out may still have reached the shell, and a "TaskbarCreated" from a shell
    // that kept our icon finds it still there: either way the icon only needs updating.
    if (!notify(NIM_ADD, data) && !notify(NIM_MODIFY, data)) {
        // SetTimer with the same id replaces the timer, so there is never more than one.
        SetTimer(hwnd, addRetryTimer, addRetrySeconds_ * 1000, nullptr);
        addRetrySeconds_ = std::min(addRetrySeconds_ * 2, addRetryLimitSeconds);
        return;
    }
    iconShown_ = true;
    KillTimer(hwnd, addRetryTimer);
    addRetrySeconds_ = 1;
    // An icon added without its image (the ready action sets it) asks for the version once the
    // image is in: every call is a round trip to the shell, and the icon shows only with its image.
    version4_ = image_ && setVersion();
}

bool Tray::setVersion() noexcept {
    NOTIFYICONDATAW data = iconData(hwnd_.load());
    data.uVersion = NOTIFYICON_VERSION_4;
    return notify(NIM_SETVERSION, data);
}

// The icon is not wanted again: a later "TaskbarCreated" or retry must not bring it back.
void Tray::deleteIcon() noexcept {
    iconWanted_ = false;
    const HWND hwnd = hwnd_.load();
    KillTimer(hwnd, addRetryTimer);
    if (!std::exchange(iconShown_, false)) return;
    NOTIFYICONDATAW data = iconData(hwnd);
    notify(NIM_DELETE, data);
}

// Creates the image that fits the notification area at the window's DPI and hands it to the
// shell if the icon is shown. Unless forced, does nothing while the fitting size stays the same.
bool Tray::updateImage(bool force) noexcept {
    if (ico_.empty()) return false;
    const int size = smallIconSize();
    if (!force && size == imageSize_) return true;
    // Every slot from 100 % to 300 % scaling finds an image of its own size in one of the files;
    // only another slot gets an image scaled to it, with the cross's thin arms blurred.
    const std::span<const std::byte> files[] = {ico_, sizes_};
    const std::span<const std::byte> image = pickIcoImage(files, size);
    if (image.empty()) return false;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the bytes are only read; the API merely lacks the const.
    unique_hicon icon{CreateIconFromResourceEx(const_cast<PBYTE>(reinterpret_cast<const BYTE*>(image.data())),
                                               static_cast<DWORD>(image.size()), TRUE, 0x00030000, size, size,
                                               LR_DEFAULTCOLOR)};
    if (!icon) return false;
    image_ = std::move(icon);
    imageSize_ = size;
    // An icon the shell does not show yet takes the image with its add.
    if (!iconShown_) return true;
    NOTIFYICONDATAW data = iconData(hwnd_);
    data.uFlags = NIF_ICON;
    data.hIcon = image_.get();
    if (!notify(NIM_MODIFY, data)) return false;
    if (!version4_) version4_ = setVersion();
    return true;
}

// The notification area's slot: at the window's DPI where the system can tell it, otherwise at the
// system's DPI (Windows 8.1 and 10 before 1607), where the slot is right until the DPI changes.
int Tray::smallIconSize() const noexcept {
    if (dpiForWindow_ && metricsForDpi_) return metricsForDpi_(SM_CXSMICON, dpiForWindow_(hwnd_));
    return GetSystemMetrics(SM_CXSMICON);
}

bool Tray::updateTooltip() noexcept {
    // A tooltip for an icon the shell does not show yet is kept for its add.
    if (!iconShown_) return true;
    NOTIFYICONDATAW data = iconData(hwnd_);
    // Version 4 shows the standard tooltip only when asked to.
    data.uFlags = NIF_TIP | NIF_SHOWTIP;
    tooltip_.copy(data.szTip, std::size(data.szTip) - 1);
    return notify(NIM_MODIFY, data);
}

TrayItem* Tray::appendItem(std::wstring_view title, std::wstring_view tooltip) noexcept {
    if (!menu_) return nullptr;
    TrayItem& item = items_.emplace_back();
    item.tray_ = this;
    item.commandId_ = static_cast<UINT>(items_.size());
    item.title_.assign(title);
    item.tooltip_.assign(tooltip);
    if (!AppendMenuW(menu_.get(), MF_STRING, item.commandId_, item.title_.c_str())) {
        items_.pop_back();
        return nullptr;
    }
    return &item;
}

void Tray::openMenu(HWND hwnd, POINT anchor) noexcept {
    // The menu's own loop dispatches our messages, so a second notification can arrive while the
    // menu is still open.
    if (menuOpen_ || !menu_ || !iconWanted_) return;
    menuOpen_ = true;
    // Without the foreground the menu would not close when the user clicks elsewhere; the WM_NULL
    // afterwards lets the next click on the icon open it again at once.
    SetForegroundWindow(hwnd);
    const UINT flags = (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN) | TPM_BOTTOMALIGN |
                       TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY;
    menuEscaped_ = false;
    UINT chosen = 0;
    {
        // Removed as soon as the menu has closed: it watches this menu's loop only.
        const unique_hhook watch{SetWindowsHookExW(WH_MSGFILTER, menuFilter, nullptr, GetCurrentThreadId())};
        chosen = static_cast<UINT>(TrackPopupMenuEx(menu_.get(), flags, anchor.x, anchor.y, hwnd, nullptr));
    }
    PostMessageW(hwnd, WM_NULL, 0, 0);
    menuOpen_ = false;
    if (chosen >= 1 && chosen <= items_.size()) {
        (void)items_[chosen - 1].chosen_.deliver();
        return;
    }
    // Cancelled from the keyboard, the keyboard user would be left on this invisible window: Shell_NotifyIcon's
    // documentation asks for the focus to be handed back to the notification area. Not after a click
    // elsewhere: the clicked window's thread may not have taken the foreground yet when the menu
    // returns (so this window still looks like the foreground), and the focus must stay with it.
    if (iconShown_ && menuEscaped_ && GetForegroundWindow() == hwnd) {
        NOTIFYICONDATAW data = iconData(hwnd);
        notify(NIM_SETFOCUS, data);
    }
}

}  // namespace quelvin
