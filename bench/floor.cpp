// The benchmark's floors. Both start quelvin-server.exe from their own folder exactly as the
// launcher does (hidden, standard handles on NUL, only those handles inherited, the same creation
// flags), with no C++ library, no tray and no second thread:
// - quelvin-floor, the least tray program, imports user32 as any window program does, and then
//   waits in GetMessage: whatever the launcher costs beyond it is its own;
// - quelvin-start-floor (QUELVIN_FLOOR_WITHOUT_WINDOWS) imports only KERNEL32 and the C runtime
//   and then sleeps: the least a start can cost here, with no window library mapped at all.
#include <windows.h>

namespace {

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

void startServer() {
    wchar_t dir[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, dir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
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
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (attributes && InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                  nullptr)) {
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
        startup.StartupInfo.wShowWindow = SW_HIDE;
        startup.StartupInfo.hStdInput = handles[0];
        startup.StartupInfo.hStdOutput = handles[1];
        startup.StartupInfo.hStdError = handles[2];
        startup.lpAttributeList = attributes;
        PROCESS_INFORMATION created{};
        // 0x80400: CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, as the launcher.
        if (CreateProcessW(server, commandLine, nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, dir,
                           &startup.StartupInfo, &created)) {
            CloseHandle(created.hThread);
            // Kept open, as the launcher keeps its server's handle.
        }
        DeleteProcThreadAttributeList(attributes);
    }
    if (attributes) HeapFree(GetProcessHeap(), 0, attributes);
    for (HANDLE handle : handles)
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    startServer();
#ifdef QUELVIN_FLOOR_WITHOUT_WINDOWS
    Sleep(INFINITE);
#else
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
#endif
    return 0;
}
