// pslist [NAME]: lists running processes, one "pid<TAB>ppid<TAB>exe name" line each, from a Toolhelp
// snapshot. With NAME it lists only processes whose exe name equals NAME ignoring case, and exits
// 0 if any matched, 1 if none: tests use it to look for leftovers. Exits 2 if no snapshot.
//
// pslist --older-under PID: the same lines for each process listed under PID, directly or through
// other listed processes, that was created before the process it is listed under. Windows hands
// ids out again and keeps a dead parent's id, so such a process is a stranger that a list-driven
// tree end (taskkill /T) would reach as well. Exits 0 if any, 1 if none.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "log_line.hpp"
#include "unique.hpp"

using namespace quelvin;
using namespace quelvin::tools;

namespace {

struct Listed {
    DWORD id, parentId;
    std::wstring name;
};

std::optional<ULONGLONG> created(DWORD id) {
    unique_handle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id)};
    FILETIME creation, exit, kernel, user;
    if (!process || !GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) return std::nullopt;
    return ULARGE_INTEGER{{creation.dwLowDateTime, creation.dwHighDateTime}}.QuadPart;
}

std::wstring line(const Listed& p) {
    return std::to_wstring(p.id) + L'\t' + std::to_wstring(p.parentId) + L'\t' + p.name + L"\r\n";
}

// Walks the listed links down from `root`, each id once, and keeps the processes older than the
// process they are listed under.
std::wstring olderUnder(const std::vector<Listed>& listed, DWORD root) {
    std::vector<DWORD> ids{root};
    std::wstring out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::optional<ULONGLONG> parentCreated = created(ids[i]);
        for (const Listed& p : listed) {
            if (p.parentId != ids[i] || std::find(ids.begin(), ids.end(), p.id) != ids.end()) continue;
            ids.push_back(p.id);
            const std::optional<ULONGLONG> childCreated = created(p.id);
            if (parentCreated && childCreated && *childCreated < *parentCreated) out += line(p);
        }
    }
    return out;
}

}  // namespace

int wmain() {
    const std::vector<std::wstring> argv = arguments();
    const bool older = argv.size() == 3 && argv[1] == L"--older-under";
    const wchar_t* name = !older && argv.size() > 1 ? argv[1].c_str() : nullptr;
    unique_hfile snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    if (!snapshot) return 2;
    std::vector<Listed> listed;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (name && CompareStringOrdinal(entry.szExeFile, -1, name, -1, TRUE) != CSTR_EQUAL) continue;
        listed.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
    }
    std::wstring out;
    if (older) {
        out = olderUnder(listed, static_cast<DWORD>(std::wcstoul(argv[2].c_str(), nullptr, 10)));
    } else {
        for (const Listed& p : listed) out += line(p);
    }
    const std::string bytes = utf8(out);
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), DWORD(bytes.size()), &written, nullptr);
    return (older || name) && out.empty() ? 1 : 0;
}
