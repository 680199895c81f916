// pslist [NAME]: lists running processes, one "pid<TAB>ppid<TAB>exe name" line each, from a Toolhelp
// snapshot. With NAME it lists only processes whose exe name equals NAME ignoring case, and exits
// 0 if any matched, 1 if none: tests use it to look for leftovers. Exits 2 if no snapshot.
#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "log_line.hpp"
#include "unique.hpp"

using namespace quelvin;
using namespace quelvin::tools;

int wmain() {
    const std::vector<std::wstring> argv = arguments();
    const wchar_t* name = argv.size() > 1 ? argv[1].c_str() : nullptr;
    unique_hfile snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    if (!snapshot) return 2;
    std::wstring out;
    bool matched = false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (name && CompareStringOrdinal(entry.szExeFile, -1, name, -1, TRUE) != CSTR_EQUAL) continue;
        matched = true;
        out += std::to_wstring(entry.th32ProcessID) + L'\t' + std::to_wstring(entry.th32ParentProcessID) + L'\t' +
               entry.szExeFile + L"\r\n";
    }
    const std::string bytes = utf8(out);
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), DWORD(bytes.size()), &written, nullptr);
    return !name || matched ? 0 : 1;
}
