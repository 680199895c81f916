#pragma once
// Starting the companion server beside the launcher, and ending its whole process tree once.
// Names: the "helper" (launchHelper, helperProcess) is the server; killTree is the stop.
#include <windows.h>

#include <expected>
#include <string>

#include "core/stop_once.hpp"
#include "process_tree.hpp"
#include "unique.hpp"
#include "win32_sync.hpp"

namespace quelvin {

// The one record of the started server. Filled at most once, on the main thread before any other
// thread exists; read and marked stopped only inside `stop`.
struct HelperProcess {
    DWORD id = 0;
    unique_handle process;
    // The job the server was started into, which holds it and every process it starts (unless one
    // breaks away); empty if the system could not give it one.
    unique_handle job;
    StopOnce<SrwLock> stop;
};
extern HelperProcess helperProcess;

// The folder that holds the running executable, or the error of GetModuleFileNameW.
[[nodiscard]] std::expected<std::wstring, DWORD> executableDir() noexcept;

// A new job for the server: processes may break away from it, and closing it ends nothing, so a
// launcher that ends without a stop leaves the server running. Empty if it could not be made.
[[nodiscard]] unique_handle createServerJob() noexcept;

// Starts "quelvin-server.exe" from the launcher's folder, hidden, with "--open-browser", and
// records it in helperProcess: in the job that `makeJob` gives (the launcher's is createServerJob;
// tests hand in one that fails), or, if there is none or the system refuses it, as before jobs.
using JobMaker = unique_handle (*)() noexcept;
[[nodiscard]] std::expected<void, DWORD> launchHelper(JobMaker makeJob = createServerJob) noexcept;

// Ends the server's process tree with taskkill and reaps the server, at most once; reports nothing.
// `queryJob` (null: the system's) is for tests.
void killTree(JobQuery queryJob = nullptr) noexcept;

}  // namespace quelvin
