#pragma once
// Starting the companion server beside the launcher, and ending its whole process tree once.
// Names: the "helper" (launchHelper, helperProcess) is the server; killTree is the stop.
#include <windows.h>

#include <expected>
#include <string>

#include "core/stop_once.hpp"
#include "unique.hpp"
#include "win32_sync.hpp"

namespace quelvin {

// The one record of the started server. Filled at most once, on the main thread before any other
// thread exists; read and marked stopped only inside `stop`.
struct HelperProcess {
    DWORD id = 0;
    unique_handle process;
    StopOnce<SrwLock> stop;
};
extern HelperProcess helperProcess;

// The folder that holds the running executable, or the error of GetModuleFileNameW.
[[nodiscard]] std::expected<std::wstring, DWORD> executableDir() noexcept;

// Starts "quelvin-server.exe" from the launcher's folder, hidden, with "--open-browser", and
// records it in helperProcess.
[[nodiscard]] std::expected<void, DWORD> launchHelper() noexcept;

// Ends the server's process tree with taskkill and reaps the server, at most once; reports nothing.
void killTree() noexcept;

}  // namespace quelvin
