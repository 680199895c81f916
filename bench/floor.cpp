// The benchmark's floors: the least programs that do the launcher's work, or a part of it, for its
// figures to be held against. Each starts quelvin-server.exe from its own folder exactly as the
// launcher does (startServer below), with no C++ library and no second thread:
// - quelvin-job-floor (QUELVIN_FLOOR_JOB) does the launcher's whole job in the best order: only
//   KERNEL32 and the C runtime are mapped until the server has started; then user32 (delay-loaded,
//   as the launcher's) and shell32, a hidden top-level window, a stock icon with the tooltip in the
//   notification area, the one-item menu, and on Quit or at the session's end the server's tree
//   ended through the job it was started in. It carries the launcher's manifest, so that the
//   loader does the same work (activation context, DPI awareness). Every goal is a ratio to it.
// - quelvin-floor, for reference, does less: it imports user32 at load time and then only waits in
//   GetMessage, with no window, no icon, no shell32 and no menu.
// - quelvin-start-floor (QUELVIN_FLOOR_WITHOUT_WINDOWS), for reference, does less still: KERNEL32 and
//   the C runtime only, and then it sleeps.
#include <windows.h>
#ifdef QUELVIN_FLOOR_JOB
#include <shellapi.h>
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
            started.job = job;
            job = nullptr;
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
    bool stopped = false;
};

// Once: the job holds the server and all it started, and one call ends them together. Without a job
// only the server itself can be reached from here.
void endTree(Tray& tray) {
    if (tray.stopped) return;
    tray.stopped = true;
    if (tray.server.job)
        TerminateJobObject(tray.server.job, 1);
    else if (tray.server.process)
        TerminateProcess(tray.server.process, 1);
    if (tray.server.process) WaitForSingleObject(tray.server.process, 3000);
}

NOTIFYICONDATAW iconData(HWND hwnd) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd;
    data.uID = 1;
    return data;
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE)
        SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
    auto* tray = reinterpret_cast<Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!tray) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
    case notifyMessage:
        if (tray->menu && (lParam == WM_LBUTTONUP || lParam == WM_RBUTTONUP)) {
            POINT at{};
            GetCursorPos(&at);
            SetForegroundWindow(hwnd);
            const auto chosen = static_cast<UINT>(TrackPopupMenuEx(
                tray->menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, hwnd, nullptr));
            PostMessageW(hwnd, WM_NULL, 0, 0);
            if (chosen == quitCommand) {
                endTree(*tray);
                DestroyWindow(hwnd);
            }
        }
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
        // The icon first, as soon as there is a window for it; the menu is needed only on a click.
        if (const HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
            tray.notify = reinterpret_cast<decltype(&Shell_NotifyIconW)>(
                reinterpret_cast<void*>(GetProcAddress(shell, "Shell_NotifyIconW")));
        NOTIFYICONDATAW data = iconData(hwnd);
        data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
        data.uCallbackMessage = notifyMessage;
        data.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
        lstrcpyW(data.szTip, L"Quelvin");
        if (tray.notify) tray.notify(NIM_ADD, &data);
        tray.menu = CreatePopupMenu();
        if (tray.menu) AppendMenuW(tray.menu, MF_STRING, quitCommand, L"Quit Quelvin");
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
    Tray tray{startServer()};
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
