#pragma once
// Starting the companion server beside the launcher, and ending its whole process tree once.
// Names: the "helper" (launchHelper, helperProcess) is the server; killTree is the stop.
#include <windows.h>

#include <atomic>
#include <expected>
#include <optional>
#include <string>

#include "core/executable_search.hpp"
#include "core/stop_once.hpp"
#include "process_tree.hpp"
#include "unique.hpp"
#include "win32_sync.hpp"

namespace quelvin {

// taskkill's full path, searched for once, after the server has started, on a thread nothing waits
// for: the search may wait on a slow PATH folder (a network share out of reach), and the stop, which
// has seconds at the session's end, must not. Nothing makes it finish before a stop; a stop that
// comes first runs no taskkill. Written by the searching thread alone; the path is read only once
// `done` is set.
struct TaskkillSearch {
    std::atomic<bool> begun{false};
    std::atomic<bool> done{false};
    std::optional<std::wstring> path;
};

// The one record of the started server. Filled at most once, on the main thread before any other
// thread exists; its process and job are read and reset only inside `stop`, the search's fields as
// TaskkillSearch says. Never destroyed (so never freed): the C runtime destroys globals when
// wWinMain returns, while a search held by a PATH folder out of reach may still be running, and it
// writes here when it returns.
struct HelperProcess {
    HelperProcess() noexcept = default;
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    ~HelperProcess() = delete;

    DWORD id = 0;
    unique_handle process;
    // The job the server was started into, which holds it and every process it starts (unless one
    // breaks away); empty if the system could not give it one.
    unique_handle job;
    StopOnce<SrwLock> stop;
    TaskkillSearch taskkill;
};
extern HelperProcess& helperProcess;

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

// Looks for taskkill on the absolute folders of PATH, with the extensions of PATHEXT, once, if the
// server has started; `exists` (empty: the file system's) tells whether a file is there. Call it
// after the start, on a thread that nothing waits for: it may block as long as a PATH folder does.
void findTaskkill(const FileExists& exists = {}) noexcept;

// Ends the server's process tree with taskkill and reaps the server, at most once; reports nothing.
// taskkill runs only if findTaskkill has found it by then (the file it found is checked again), if a
// look at the whole process list proves that it reaches only the server's own processes, and if
// enough of the stop's deadline is left; the tree is ended in-process either way. Every wait ends
// within stopDeadlineMs of the stop's start. `queries` (the system's by default) are for tests.
void killTree(const SystemQueries& queries = {}) noexcept;

}  // namespace quelvin
