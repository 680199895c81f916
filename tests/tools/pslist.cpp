// pslist [NAME]: lists running processes, one "pid<TAB>ppid<TAB>exe name" line each, from a Toolhelp
// snapshot. With NAME it lists only processes whose exe name equals NAME ignoring case, and exits
// 0 if any matched, 1 if none. Exits 2 if it could not look: no snapshot, or none of three that
// listed pslist itself (a snapshot without its own taker is not the whole list, and "none" from it
// would mean nothing).
//
// pslist --older-under PID: the same lines for each process listed under PID, directly or through
// other listed processes, that the launcher would take for a possible stranger when PID is its
// server: not in the server's job, and not the server's own by its creator and its age (older than
// the process it is listed under, another creator named by its handle, or listed under such a
// process). Windows hands ids out again and keeps a dead parent's id, so such a process may be one
// that a list-driven tree end (taskkill /T) would reach as well. The launcher's own code decides,
// from the same facts: the server's job is the one the launcher holds a handle to that holds the
// server and not the launcher, duplicated from the launcher; without one, every process goes by its
// creator and age, as in a launcher whose server has no job. Exits 0 if any, 1 if none, 2 if it
// could not look.
//
// Either way a look that completed ends with the line "pslist: complete", after the whole list:
// Wine's loader also exits 1 when a process cannot start, so an exit status alone is no answer.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <optional>
#include <string>
#include <vector>

#include "log_line.hpp"
#include "process_tree.hpp"
#include "unique.hpp"

using namespace quelvin;
using namespace quelvin::tools;

namespace {

struct Listed {
    DWORD id, parentId;
    std::wstring name;
};

std::wstring line(DWORD id, DWORD parentId, const std::wstring& name) {
    return std::to_wstring(id) + L'\t' + std::to_wstring(parentId) + L'\t' + name + L"\r\n";
}

std::optional<DWORD> creatorOf(HANDLE process) {
    PROCESS_BASIC_INFORMATION basic{};
    ULONG returned = 0;
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &returned) < 0)
        return std::nullopt;
    return static_cast<DWORD>(basic.InheritedFromUniqueProcessId);
}

// SystemExtendedHandleInformation: every open handle in the system, with its owner's id.
struct HandleEntry {
    void* object;
    ULONG_PTR ownerId;
    ULONG_PTR value;
    ULONG access;
    USHORT creatorBackTraceIndex;
    USHORT typeIndex;
    ULONG attributes;
    ULONG reserved;
};
struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};
// Not among the values the headers' enumeration declares.
constexpr ULONG systemExtendedHandleInformation = 64;

// The job the server was started into: among the handles its creator holds, a job that holds the
// server and not the creator itself. Null if there is none, or it could not be found.
unique_handle serverJob(HANDLE server) {
    const auto launcherId = creatorOf(server);
    if (!launcherId) return {};
    unique_handle launcher{OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION, FALSE, *launcherId)};
    if (!launcher) return {};
    std::vector<char> buffer(1 << 16);
    ULONG needed = 0;
    NTSTATUS status;
    const auto handleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(systemExtendedHandleInformation);
    while ((status = NtQuerySystemInformation(handleInformation, buffer.data(), ULONG(buffer.size()), &needed)) ==
           NTSTATUS(0xC0000004L) /* STATUS_INFO_LENGTH_MISMATCH */)
        buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
    if (status < 0) return {};
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    for (ULONG_PTR i = 0; i < table->count; ++i) {
        const HandleEntry& entry = table->entries[i];
        if (entry.ownerId != *launcherId) continue;
        HANDLE copy = nullptr;
        if (!DuplicateHandle(launcher.get(), reinterpret_cast<HANDLE>(entry.value), GetCurrentProcess(), &copy, 0,
                             FALSE, DUPLICATE_SAME_ACCESS))
            continue;
        unique_handle candidate{copy};
        BOOL holdsServer = FALSE, holdsLauncher = TRUE;
        // IsProcessInJob fails on a handle that is not a job's.
        if (IsProcessInJob(server, candidate.get(), &holdsServer) && holdsServer &&
            IsProcessInJob(launcher.get(), candidate.get(), &holdsLauncher) && !holdsLauncher)
            return candidate;
    }
    return {};
}

// The possible strangers under `rootId`, as lines; nothing if it could not look.
std::optional<std::wstring> strangersUnder(DWORD rootId, const std::vector<Listed>& listed) {
    unique_handle root{OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, rootId)};
    if (!root) return std::nullopt;
    const unique_handle job = serverJob(root.get());
    const auto strangers = possibleStrangersUnder(root.get(), rootId, job.get());
    if (!strangers) return std::nullopt;
    std::wstring out;
    for (const ProcessEntry& stranger : *strangers) {
        std::wstring name = L"?";  // listed by the launcher's code after this program's own list
        for (const Listed& p : listed)
            if (p.id == stranger.id) name = p.name;
        out += line(stranger.id, stranger.listedParentId, name);
    }
    return out;
}

}  // namespace

int wmain() {
    const std::vector<std::wstring> argv = arguments();
    const bool older = argv.size() == 3 && argv[1] == L"--older-under";
    const wchar_t* name = !older && argv.size() > 1 ? argv[1].c_str() : nullptr;
    std::vector<Listed> listed;
    bool whole = false;
    for (int look = 0; look < 3 && !whole; ++look) {
        unique_hfile snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
        if (!snapshot) return 2;
        listed.clear();
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
            whole = whole || entry.th32ProcessID == GetCurrentProcessId();
            if (name && CompareStringOrdinal(entry.szExeFile, -1, name, -1, TRUE) != CSTR_EQUAL) continue;
            listed.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
        }
    }
    if (!whole) return 2;
    std::wstring out;
    if (older) {
        const auto strangers = strangersUnder(static_cast<DWORD>(std::wcstoul(argv[2].c_str(), nullptr, 10)), listed);
        if (!strangers) return 2;
        out = *strangers;
    } else {
        for (const Listed& p : listed) out += line(p.id, p.parentId, p.name);
    }
    const std::string bytes = utf8(out + L"pslist: complete\r\n");
    DWORD written = 0;
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), DWORD(bytes.size()), &written, nullptr) ||
        written != bytes.size())
        return 2;
    return (older || name) && out.empty() ? 1 : 0;
}
