// Planted beside a program as uxtheme.dll or dwmapi.dll: if the program loads it, a line naming
// the program is appended to the file named by QUELVIN_PLANT_LOG. Exports nothing.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t logPath[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"QUELVIN_PLANT_LOG", logPath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return TRUE;
    char program[MAX_PATH + 1];
    DWORD programLength = GetModuleFileNameA(nullptr, program, MAX_PATH);
    program[programLength++] = '\n';
    const HANDLE log = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) return TRUE;
    DWORD written;
    WriteFile(log, program, programLength, &written, nullptr);
    CloseHandle(log);
    return TRUE;
}
