// log-burst: waits (up to 30 s) for the named event to be set, then appends "role=burst pid=<own id>
// n=<i>" lines, i from 0 to count-1, to the file named by QUELVIN_PROBE_LOG, each through an open of
// its own as every tool logs. Several released by one event log at the same moments, which shows
// whether lines logged at once are all kept. Exits 1 if a line could not be written, 2 if the event
// could not be waited on.
//   log-burst <count> <event name>
#include <windows.h>

#include <string>

#include "log_line.hpp"
#include "unique.hpp"

using namespace quelvin;
using namespace quelvin::tools;

int wmain() {
    const std::vector<std::wstring> argv = arguments();
    if (argv.size() < 3) return 2;
    const unsigned long count = wcstoul(argv[1].c_str(), nullptr, 10);
    const unique_handle go{OpenEventW(SYNCHRONIZE, FALSE, argv[2].c_str())};
    if (!go || WaitForSingleObject(go.get(), 30000) != WAIT_OBJECT_0) return 2;
    for (unsigned long i = 0; i < count; ++i)
        if (!LogLine{}.add(L"role", L"burst").add(L"pid", GetCurrentProcessId()).add(L"n", i).appendTo(L"QUELVIN_PROBE_LOG"))
            return 1;
    return 0;
}
