// A taskkill.exe that must never run: tests plant it in the launcher's working folder to prove the
// launcher finds taskkill through the system folder or PATH, not the current directory. It only
// appends one line to the file named by QUELVIN_TASKKILL_LOG (format in log_line.hpp):
//   tool=PLANTED, pid, cmdline (GetCommandLineW() as is), cwd, exe (its own full path)
// and exits 0, ending nothing.
#include <windows.h>

#include "log_line.hpp"

using namespace quelvin::tools;

int wmain() {
    LogLine()
        .add(L"tool", L"PLANTED")
        .add(L"pid", GetCurrentProcessId())
        .add(L"cmdline", GetCommandLineW())
        .add(L"cwd", currentDirectory())
        .add(L"exe", modulePath())
        .appendTo(L"QUELVIN_TASKKILL_LOG");
    return 0;
}
