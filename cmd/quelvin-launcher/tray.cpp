#include "tray.hpp"

#include <shellapi.h>
#include <windowsx.h>

#include <cstdint>
#include <iterator>
#include <utility>

namespace quelvin {

namespace {

// The shell reports clicks on the icon with this message; work handed over from other threads
// arrives as the ones after it, with a pointer to the request in lParam.
constexpr UINT notifyMessage = WM_APP + 1;
constexpr UINT setIconMessage = WM_APP + 2;
constexpr UINT setTooltipMessage = WM_APP + 3;
constexpr UINT addItemMessage = WM_APP + 4;
constexpr UINT removeIconMessage = WM_APP + 5;

// Explorer broadcasts this when it (re)starts; every icon must then be added again.
UINT taskbarCreatedMessage() noexcept {
    static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    return message;
}

std::uint32_t readLittleEndian(std::span<const std::byte> bytes, std::size_t offset, std::size_t width) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = value << 8 | std::to_integer<std::uint32_t>(bytes[offset + i]);
    return value;
}

// An ICO file is a 6-byte header and one 16-byte entry per image, ending with the image's length
// and its offset in the file. (LookupIconIdFromDirectoryEx reads the resource layout instead,
// whose entries end with a 2-byte id, so it cannot be handed a file.)
// Picks the smallest image at least `size` pixels wide, the deepest of equals, else the largest.
std::span<const std::byte> pickImage(std::span<const std::byte> ico, int size) noexcept {
    constexpr std::size_t headerSize = 6, entrySize = 16;
    if (ico.size() < headerSize || readLittleEndian(ico, 0, 2) != 0 || readLittleEndian(ico, 2, 2) != 1) return {};
    const std::size_t count = readLittleEndian(ico, 4, 2);
    if (ico.size() < headerSize + count * entrySize) return {};

    std::span<const std::byte> best;
    int bestWidth = 0, bestDepth = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = headerSize + i * entrySize;
        const int width = ico[entry] == std::byte{0} ? 256 : std::to_integer<int>(ico[entry]);
        const int depth = static_cast<int>(readLittleEndian(ico, entry + 6, 2));
        const std::size_t length = readLittleEndian(ico, entry + 8, 4);
        const std::size_t offset = readLittleEndian(ico, entry + 12, 4);
        if (length == 0 || offset > ico.size() || length > ico.size() - offset) continue;

        bool better;
        if (best.empty()) better = true;
        else if (width == bestWidth) better = depth > bestDepth;
        else if (bestWidth >= size) better = width >= size && width < bestWidth;
        else better = width > bestWidth;
        if (better) {
            best = ico.subspan(offset, length);
            bestWidth = width;
            bestDepth = depth;
        }
    }
    return best;
}

// shell32 (and the DLLs it brings) is loaded when the icon is first shown, not with the
// executable, so that the server's start, which comes first, does not wait for it. Only the
// window's thread talks to the shell, so the function-local static needs no guard.
BOOL notifyIcon(DWORD message, NOTIFYICONDATAW& data) noexcept {
    using ShellNotifyIcon = BOOL(WINAPI*)(DWORD, PNOTIFYICONDATAW);
    static const ShellNotifyIcon shellNotifyIcon = [] {
        // From the system folder only: never a shell32.dll planted beside the executable.
        const HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return shell ? reinterpret_cast<ShellNotifyIcon>(reinterpret_cast<void*>(GetProcAddress(shell, "Shell_NotifyIconW")))
                     : nullptr;
    }();
    return shellNotifyIcon && shellNotifyIcon(message, &data);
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
};

struct Tray::ItemRequest {
    std::wstring_view title;
    std::wstring_view tooltip;
    TrayItem* item = nullptr;
};

Tray::~Tray() = default;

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
        // At sign-in the shell may not be up yet; the icon then appears on "TaskbarCreated".
        (void)showIcon();
        readyThread_.reset(CreateThread(nullptr, 0, readyThread, this, 0, nullptr));
    }

    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
        if (got == -1) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (got == -1) {
        // A failed loop is not an exit: take the window down without the exit action.
        hideIcon();
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        hwnd_ = nullptr;
        DestroyWindow(hwnd);
    }

    // The window can also be closed from outside while another thread is still using the tray:
    // wait for the ready action and for a quit already under way before the caller may free us.
    if (readyThread_) {
        WaitForSingleObject(readyThread_.get(), INFINITE);
        readyThread_.reset();
    }
    std::lock_guard wait(quitting_);
    return got == 0;
}

DWORD WINAPI Tray::readyThread(LPVOID tray) noexcept {
    auto* self = static_cast<Tray*>(tray);
    self->ready_(*self);
    return 0;
}

bool Tray::setIcon(std::span<const std::byte> ico) noexcept {
    IconRequest request{ico};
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
    HWND hwnd;
    {
        std::lock_guard hold(quitting_);
        if (quitRequested_.exchange(true)) return;
        hwnd = hwnd_.load();
        SendMessageW(hwnd, removeIconMessage, 0, 0);
        runExitAction();
    }
    // From here on the loop may end and the caller of run() free this object: locals only.
    if (hwnd) PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

void Tray::runExitAction() noexcept {
    std::lock_guard hold(exiting_);
    if (!std::exchange(exited_, true) && exit_) exit_();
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
        // Version 4 puts the event in LOWORD(lParam) and the anchor point in wParam. A right click
        // arrives as WM_RBUTTONUP then WM_CONTEXTMENU, a left click as WM_LBUTTONUP then
        // NIN_SELECT: opening on the second of each pair opens the menu once per gesture.
        switch (LOWORD(lParam)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
        case WM_CONTEXTMENU:
            openMenu(hwnd, {GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam)});
            break;
        }
        return 0;
    case setIconMessage:
        ico_ = reinterpret_cast<IconRequest*>(lParam)->ico;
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
    case removeIconMessage:
        hideIcon();
        return 0;
    case WM_DPICHANGED:
    case WM_DISPLAYCHANGE:
    case WM_SETTINGCHANGE:
        (void)updateImage(false);
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        // The system ends the process once this returns; the loop is deliberately left running.
        if (wParam) runExitAction();
        return 0;
    case WM_DESTROY:
        hideIcon();
        runExitAction();
        PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY:
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        hwnd_ = nullptr;
        break;
    default:
        if (message == taskbarCreatedMessage() && menu_ && !quitRequested_) {
            iconShown_ = false;
            // A new image size already shows the icon; otherwise it is added here.
            (void)updateImage(false);
            if (!iconShown_) (void)showIcon();
            return 0;
        }
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool Tray::showIcon() noexcept {
    NOTIFYICONDATAW data = iconData(hwnd_);
    data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (image_ ? NIF_ICON : 0);
    data.uCallbackMessage = notifyMessage;
    data.hIcon = image_.get();
    tooltip_.copy(data.szTip, std::size(data.szTip) - 1);
    // A "TaskbarCreated" from a shell that kept our icon finds it still there.
    if (!notifyIcon(NIM_ADD, data) && !notifyIcon(NIM_MODIFY, data)) return false;
    iconShown_ = true;
    data.uVersion = NOTIFYICON_VERSION_4;
    return notifyIcon(NIM_SETVERSION, data);
}

void Tray::hideIcon() noexcept {
    if (!std::exchange(iconShown_, false)) return;
    NOTIFYICONDATAW data = iconData(hwnd_);
    notifyIcon(NIM_DELETE, data);
}

// Creates the image that fits the notification area at the window's DPI and hands it to the
// shell if the icon is shown. Unless forced, does nothing while the fitting size stays the same.
bool Tray::updateImage(bool force) noexcept {
    if (ico_.empty()) return false;
    const int size = GetSystemMetricsForDpi(SM_CXSMICON, GetDpiForWindow(hwnd_));
    if (!force && size == imageSize_) return true;
    const std::span<const std::byte> image = pickImage(ico_, size);
    if (image.empty()) return false;
    // The bytes are only read; the API merely lacks the const.
    unique_hicon icon{CreateIconFromResourceEx(const_cast<PBYTE>(reinterpret_cast<const BYTE*>(image.data())),
                                               static_cast<DWORD>(image.size()), TRUE, 0x00030000, size, size,
                                               LR_DEFAULTCOLOR)};
    if (!icon) return false;
    image_ = std::move(icon);
    imageSize_ = size;
    if (!iconShown_) return true;
    NOTIFYICONDATAW data = iconData(hwnd_);
    data.uFlags = NIF_ICON;
    data.hIcon = image_.get();
    return notifyIcon(NIM_MODIFY, data);
}

bool Tray::updateTooltip() noexcept {
    // A tooltip for an icon the shell does not show yet is kept for when it does.
    if (quitRequested_ || !iconShown_) return true;
    NOTIFYICONDATAW data = iconData(hwnd_);
    // Version 4 shows the standard tooltip only when asked to.
    data.uFlags = NIF_TIP | NIF_SHOWTIP;
    tooltip_.copy(data.szTip, std::size(data.szTip) - 1);
    return notifyIcon(NIM_MODIFY, data);
}

TrayItem* Tray::appendItem(std::wstring_view title, std::wstring_view tooltip) noexcept {
    if (!menu_) return nullptr;
    TrayItem& item = items_.emplace_back();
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
    if (menuOpen_ || !menu_ || quitRequested_) return;
    menuOpen_ = true;
    // Without the foreground the menu would not close when the user clicks elsewhere; the WM_NULL
    // afterwards lets the next click on the icon open it again at once.
    SetForegroundWindow(hwnd);
    const UINT flags = (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN) | TPM_BOTTOMALIGN |
                       TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY;
    const auto chosen = static_cast<UINT>(TrackPopupMenuEx(menu_.get(), flags, anchor.x, anchor.y, hwnd, nullptr));
    PostMessageW(hwnd, WM_NULL, 0, 0);
    menuOpen_ = false;
    if (chosen >= 1 && chosen <= items_.size()) (void)items_[chosen - 1].chosen_.deliver();
}

}  // namespace quelvin
