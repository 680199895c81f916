// The benchmark's floors: the least programs that do the launcher's work, or a part of it, for its
// figures to be held against. Each starts quelvin-server.exe from its own folder exactly as the
// launcher does (startServer below), with no C++ library:
// - quelvin-threaded-floor (QUELVIN_FLOOR_JOB and QUELVIN_FLOOR_THREADS) does the launcher's whole
//   job with the launcher's three threads, and nothing more: the window's thread creates the hidden
//   window, the icon without its image and the empty menu, and starts a second thread that makes the
//   image from the program's own ICO resources at the notification area's size, gives it and the
//   tooltip to the shell, asks for version 4, adds the one item and starts a third thread, which
//   waits for the item's choice and then ends the tree and the window. It also registers for
//   "TaskbarCreated" (and lets it through the message filter) and puts its shutdown level above the
//   server's, as the launcher does. Every goal is held against it.
// - quelvin-job-floor (QUELVIN_FLOOR_JOB), for reference, does the same job on one thread with a
//   stock icon: only KERNEL32 and the C runtime are mapped until the server has started; then user32
//   (delay-loaded, as the launcher's) and shell32, a hidden top-level window, the icon with the
//   tooltip in the notification area, the one-item menu, and on Quit or at the session's end the
//   server's tree ended through the job it was started in.
// Both carry the launcher's manifest, so that the loader does the same work (activation context,
// DPI awareness).
// - quelvin-floor, for reference, does less: it imports user32 at load time and then only waits in
//   GetMessage, with no window, no icon, no shell32 and no menu.
// - quelvin-start-floor (QUELVIN_FLOOR_WITHOUT_WINDOWS), for reference, does less still: KERNEL32 and
//   the C runtime only, and then it sleeps.
#include <windows.h>
#ifdef QUELVIN_FLOOR_JOB
#include <shellapi.h>
#endif
#ifdef QUELVIN_FLOOR_THREADS
#include <windowsx.h>

#include "core/ico_picker.hpp"
#include "resource_ids.h"
#endif

namespace {

struct Server {
    HANDLE process = nullptr;
    HANDLE job = nullptr;  // null when the job or its attribute could not be had
};

HANDLE openNul(DWORD access) {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool needsQuotes(const wchar_t* text) {
    for (; *text; ++text)
        if (*text == L' ' || *text == L'\t') return true;
    return false;
}

// The launcher's job for the server's tree: processes may break away only when they ask to, and
// closing the handle ends nothing.
HANDLE createJob() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// The inherited handles and, if `job` is set, the job, as the attribute list CreateProcessW takes;
// null if it cannot be had. Freed with freeAttributes.
LPPROC_THREAD_ATTRIBUTE_LIST attributeList(HANDLE* handles, SIZE_T handlesSize, HANDLE* job) {
    const DWORD count = *job ? 2 : 1;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (!list) return nullptr;
    if (!InitializeProcThreadAttributeList(list, count, 0, &size)) {
        HeapFree(GetProcessHeap(), 0, list);
        return nullptr;
    }
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, handlesSize, nullptr,
                                   nullptr) ||
        (*job && !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, job, sizeof *job, nullptr,
                                            nullptr))) {
        DeleteProcThreadAttributeList(list);
        HeapFree(GetProcessHeap(), 0, list);
        return nullptr;
    }
    return list;
}

void freeAttributes(LPPROC_THREAD_ATTRIBUTE_LIST list) {
    DeleteProcThreadAttributeList(list);
    HeapFree(GetProcessHeap(), 0, list);
}

// As the launcher starts it: hidden, without the busy pointer, standard handles on NUL and only those
// inherited, in a job of its own (or, if that cannot be had, without one), creation flags
// CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT and nothing else, from the program's folder.
Server startServer() {
    Server started;
    wchar_t dir[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, dir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return started;
    while (length > 0 && dir[length - 1] != L'\\') --length;
    if (length > 3) --length;  // keep the backslash of a drive root only
    dir[length] = L'\0';

    wchar_t server[MAX_PATH + 32];
    lstrcpyW(server, dir);
    if (server[lstrlenW(server) - 1] != L'\\') lstrcatW(server, L"\\");
    lstrcatW(server, L"quelvin-server.exe");

    // The launcher quotes the program only when it holds a blank.
    wchar_t commandLine[MAX_PATH + 64];
    const bool quote = needsQuotes(server);
    lstrcpyW(commandLine, quote ? L"\"" : L"");
    lstrcatW(commandLine, server);
    lstrcatW(commandLine, quote ? L"\" --open-browser" : L" --open-browser");

    HANDLE handles[] = {openNul(GENERIC_READ), openNul(GENERIC_WRITE), openNul(GENERIC_WRITE)};
    HANDLE job = createJob();
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = attributeList(handles, sizeof handles, &job);
    if (!attributes && job) {
        CloseHandle(job);
        job = nullptr;
        attributes = attributeList(handles, sizeof handles, &job);
    }
    if (attributes) {
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES | STARTF_FORCEOFFFEEDBACK;
        startup.StartupInfo.wShowWindow = SW_HIDE;
        startup.StartupInfo.hStdInput = handles[0];
        startup.StartupInfo.hStdOutput = handles[1];
        startup.StartupInfo.hStdError = handles[2];
        startup.lpAttributeList = attributes;
        PROCESS_INFORMATION created{};
        if (CreateProcessW(server, commandLine, nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, dir,
                           &startup.StartupInfo, &created)) {
            CloseHandle(created.hThread);
            // Kept open, as the launcher keeps its server's handle.
            started.process = created.hProcess;
#ifdef QUELVIN_FLOOR_THREADS
            // As the launcher: the job is trusted only if the system shows the server in it.
            BOOL inJob = FALSE;
            if (job && IsProcessInJob(created.hProcess, job, &inJob) && inJob) {
                started.job = job;
                job = nullptr;
            }
#else
            started.job = job;
            job = nullptr;
#endif
        }
        freeAttributes(attributes);
    }
    if (job) CloseHandle(job);
    for (HANDLE handle : handles)
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    return started;
}

#ifdef QUELVIN_FLOOR_JOB

constexpr UINT notifyMessage = WM_APP + 1;
constexpr UINT quitCommand = 1;

struct Tray {
    Server server;
    decltype(&Shell_NotifyIconW) notify = nullptr;
    HMENU menu = nullptr;
    SRWLOCK stopLock = SRWLOCK_INIT;
    bool stopped = false;
#ifdef QUELVIN_FLOOR_THREADS
    HWND hwnd = nullptr;
    HICON image = nullptr;  // made by the ready thread; read on the window's thread once the icon is whole
    HANDLE chosen = nullptr;  // set when Quit is chosen, for the watcher
#endif
};

// Once, whichever thread comes first; a second caller returns when the first is done. The job holds
// the server and all it started, and one call ends them together. Without a job only the server
// itself can be reached from here.
void endTree(Tray& tray) {
    AcquireSRWLockExclusive(&tray.stopLock);
    if (!tray.stopped) {
        tray.stopped = true;
        if (tray.server.job)
            TerminateJobObject(tray.server.job, 1);
        else if (tray.server.process)
            TerminateProcess(tray.server.process, 1);
        if (tray.server.process) WaitForSingleObject(tray.server.process, 3000);
    }
    ReleaseSRWLockExclusive(&tray.stopLock);
}

NOTIFYICONDATAW iconData(HWND hwnd) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd;
    data.uID = 1;
    return data;
}

void openMenu(Tray& tray, HWND hwnd, POINT at) {
    SetForegroundWindow(hwnd);
    const auto chosen = static_cast<UINT>(TrackPopupMenuEx(
        tray.menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, hwnd, nullptr));
    PostMessageW(hwnd, WM_NULL, 0, 0);
    if (chosen != quitCommand) return;
#ifdef QUELVIN_FLOOR_THREADS
    SetEvent(tray.chosen);
#else
    endTree(tray);
    DestroyWindow(hwnd);
#endif
}

#ifdef QUELVIN_FLOOR_THREADS

UINT taskbarCreated() {
    static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    return message;
}

// The icon as the ready thread leaves it: image, tooltip, callback, and version 4.
void showIcon(Tray& tray, DWORD how) {
    NOTIFYICONDATAW data = iconData(tray.hwnd);
    data.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP | NIF_MESSAGE;
    data.uCallbackMessage = notifyMessage;
    data.hIcon = tray.image;
    lstrcpyW(data.szTip, L"Quelvin");
    if (!tray.notify(how, &data)) return;
    data.uVersion = NOTIFYICON_VERSION_4;
    tray.notify(NIM_SETVERSION, &data);
}

std::span<const std::byte> resource(WORD id) {
    const HMODULE module = GetModuleHandleW(nullptr);
    const HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(id), RT_RCDATA);
    const HGLOBAL loaded = info ? LoadResource(module, info) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    return data ? std::span{static_cast<const std::byte*>(data), SizeofResource(module, info)}
                : std::span<const std::byte>{};
}

// The notification area's slot at the window's DPI, as the launcher finds it.
int slotSize(HWND hwnd) {
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    const auto dpiForWindow = reinterpret_cast<UINT(WINAPI*)(HWND)>(
        reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
    const auto metricsForDpi = reinterpret_cast<int(WINAPI*)(int, UINT)>(
        reinterpret_cast<void*>(GetProcAddress(user32, "GetSystemMetricsForDpi")));
    return dpiForWindow && metricsForDpi ? metricsForDpi(SM_CXSMICON, dpiForWindow(hwnd))
                                         : GetSystemMetrics(SM_CXSMICON);
}

// The third thread: waits for Quit alone, then ends the tree and the window, whose end takes the
// icon away.
DWORD WINAPI watchQuit(void* context) {
    auto& tray = *static_cast<Tray*>(context);
    WaitForSingleObject(tray.chosen, INFINITE);
    endTree(tray);
    PostMessageW(tray.hwnd, WM_CLOSE, 0, 0);
    return 0;
}

// The second thread: the icon's image and tooltip, the item, the watcher; then it ends.
DWORD WINAPI whenReady(void* context) {
    auto& tray = *static_cast<Tray*>(context);
    const std::span<const std::byte> files[] = {resource(IDR_TRAY_ICON_ICO), resource(IDR_TRAY_ICON_SIZES)};
    const int size = slotSize(tray.hwnd);
    const std::span<const std::byte> picked = quelvin::pickIcoImage(files, size);
    if (!picked.empty())
        tray.image = CreateIconFromResourceEx(const_cast<PBYTE>(reinterpret_cast<const BYTE*>(picked.data())),
                                              static_cast<DWORD>(picked.size()), TRUE, 0x00030000, size, size,
                                              LR_DEFAULTCOLOR);
    showIcon(tray, NIM_MODIFY);
    AppendMenuW(tray.menu, MF_STRING, quitCommand, L"Quit Quelvin");
    tray.chosen = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (tray.chosen)
        if (const HANDLE watcher = CreateThread(nullptr, 0, watchQuit, &tray, 0, nullptr)) CloseHandle(watcher);
    return 0;
}

#endif

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE)
        SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
    auto* tray = reinterpret_cast<Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!tray) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
    case notifyMessage:
#ifdef QUELVIN_FLOOR_THREADS
        // Version 4: the event in the low word, the anchor in wParam; one event per gesture.
        if (tray->menu && (LOWORD(lParam) == NIN_SELECT || LOWORD(lParam) == WM_CONTEXTMENU))
            openMenu(*tray, hwnd, {GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam)});
#else
        if (tray->menu && (lParam == WM_LBUTTONUP || lParam == WM_RBUTTONUP)) {
            POINT at{};
            GetCursorPos(&at);
            openMenu(*tray, hwnd, at);
        }
#endif
        return 0;
    case WM_ENDSESSION:
        if (wParam) endTree(*tray);
        return 0;
    case WM_DESTROY: {
        NOTIFYICONDATAW data = iconData(hwnd);
        if (tray->notify) tray->notify(NIM_DELETE, &data);
        endTree(*tray);
        PostQuitMessage(0);
        return 0;
    }
    }
#ifdef QUELVIN_FLOOR_THREADS
    if (message == taskbarCreated() && tray->notify && tray->image) {
        showIcon(*tray, NIM_ADD);
        return 0;
    }
#endif
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

int runTray(Tray& tray) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"QuelvinJobFloor";
    const ATOM atom = RegisterClassExW(&windowClass);
    // Hidden and top-level: only such a window hears the session's end.
    const HWND hwnd = atom ? CreateWindowExW(0, MAKEINTATOM(atom), L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                             instance, &tray)
                           : nullptr;
    if (hwnd) {
        if (const HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
            tray.notify = reinterpret_cast<decltype(&Shell_NotifyIconW)>(
                reinterpret_cast<void*>(GetProcAddress(shell, "Shell_NotifyIconW")));
#ifdef QUELVIN_FLOOR_THREADS
        tray.hwnd = hwnd;
        ChangeWindowMessageFilterEx(hwnd, taskbarCreated(), MSGFLT_ALLOW, nullptr);
        // The icon exists, still without its image, and the menu is empty when the ready thread starts.
        NOTIFYICONDATAW data = iconData(hwnd);
        data.uFlags = NIF_MESSAGE;
        data.uCallbackMessage = notifyMessage;
        tray.menu = CreatePopupMenu();
        if (tray.notify && tray.menu && tray.notify(NIM_ADD, &data))
            if (const HANDLE ready = CreateThread(nullptr, 0, whenReady, &tray, 0, nullptr)) CloseHandle(ready);
#else
        // The icon first, as soon as there is a window for it; the menu is needed only on a click.
        NOTIFYICONDATAW data = iconData(hwnd);
        data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
        data.uCallbackMessage = notifyMessage;
        data.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
        lstrcpyW(data.szTip, L"Quelvin");
        if (tray.notify) tray.notify(NIM_ADD, &data);
        tray.menu = CreatePopupMenu();
        if (tray.menu) AppendMenuW(tray.menu, MF_STRING, quitCommand, L"Quit Quelvin");
#endif
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}

#endif

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
#ifdef QUELVIN_FLOOR_JOB
    // As the launcher: DLLs loaded at run time come from the system folder only.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#ifdef QUELVIN_FLOOR_THREADS
    // Above the server's processes, which Windows then asks later at the session's end.
    SetProcessShutdownParameters(0x300, 0);
#endif
    // Lives as long as the process: the ready thread and the watcher hold it.
    static Tray tray{startServer()};
    return runTray(tray);
#else
    (void)startServer();
#ifdef QUELVIN_FLOOR_WITHOUT_WINDOWS
    Sleep(INFINITE);
#else
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
#endif
    return 0;
#endif
}
