#pragma once
// What the Windows-side tests need to start real programs under Wine and look at what they did,
// in one copy for the server, tools and icon tests.
#include <windows.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_line.hpp"
#include "unique.hpp"

namespace testing_support {

using quelvin::unique_handle;

// The tools' log format and text helpers, shared rather than copied.
using quelvin::tools::parseLine;
inline std::wstring widen(const std::string& utf8) { return quelvin::tools::wide(utf8); }
inline std::string narrow(const std::wstring& wide) { return quelvin::tools::utf8(wide); }

inline std::wstring environment(const wchar_t* name) { return quelvin::tools::environment(name).value_or(L""); }

// CTest hands us the build's (Unix) paths; Wine shows the Unix root as drive Z:.
inline std::wstring windowsPathOf(std::wstring path) {
    if (!path.starts_with(L"/")) return path;
    for (auto& c : path)
        if (c == L'/') c = L'\\';
    return L"Z:" + path;
}

// A path given to the test by CTest through the environment.
inline std::wstring testInput(const wchar_t* variable) { return windowsPathOf(environment(variable)); }

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A fresh folder under %TEMP%, named with blanks and non-ASCII letters on purpose.
inline std::wstring freshFolder(const std::wstring& label) {
    static int counter = 0;
    std::wstring root = environment(L"TEMP") + L"\\Quelvin Tests \u00fc\u00e9\u540d";
    ::CreateDirectoryW(root.c_str(), nullptr);
    // Wine reuses process ids soon, so the clock makes the name unique across runs.
    std::wstring folder = root + L"\\" + label + L" " + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                          std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(++counter);
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

inline bool copyInto(const std::wstring& from, const std::wstring& folder, const std::wstring& name) {
    return ::CopyFileW(from.c_str(), (folder + L"\\" + name).c_str(), FALSE) != 0;
}

// A file's bytes, as they are now (other processes may still be appending); empty if it cannot be read.
inline std::string readFile(const std::wstring& path) {
    quelvin::unique_hfile file{::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, 0, nullptr)};
    std::string content;
    char chunk[4096];
    DWORD read = 0;
    while (file && ::ReadFile(file.get(), chunk, sizeof(chunk), &read, nullptr) && read > 0) content.append(chunk, read);
    return content;
}

inline std::vector<std::wstring> readLines(const std::wstring& path) {
    std::vector<std::wstring> lines;
    const std::string content = readFile(path);
    std::size_t start = 0;
    for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(widen(line));
    }
    return lines;
}

// One line of a tool's log, as its fields.
using Record = quelvin::tools::Fields;

inline std::vector<Record> readRecords(const std::wstring& path) {
    std::vector<Record> records;
    for (const auto& line : readLines(path))
        if (!line.empty()) records.push_back(parseLine(line));
    return records;
}

// The current environment with some variables replaced (an empty value removes the variable),
// as a CreateProcessW environment block.
inline std::wstring environmentBlockWith(const std::map<std::wstring, std::wstring>& changes) {
    auto lower = [](std::wstring text) {
        for (auto& c : text) c = static_cast<wchar_t>(towlower(c));
        return text;
    };
    std::map<std::wstring, std::wstring> variables;  // keyed by lower-case name, value "Name=value"
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
            std::wstring text(entry);
            const auto equals = text.find(L'=', 1);
            if (equals != std::wstring::npos) variables[lower(text.substr(0, equals))] = text;
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : changes) {
        if (value.empty())
            variables.erase(lower(name));
        else
            variables[lower(name)] = name + L"=" + value;
    }
    std::wstring result;
    for (const auto& [key, entry] : variables) {
        result += entry;
        result += L'\0';
    }
    result.push_back(L'\0');
    return result;
}

// A program started with pipes on its standard input and output, to be driven line by line.
class Child {
public:
    bool start(const std::wstring& application, std::wstring commandLine, const std::wstring& workingDir,
               const std::map<std::wstring, std::wstring>& environmentChanges) {
        SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
        HANDLE childInput = nullptr, childOutput = nullptr, ourInput = nullptr, ourOutput = nullptr;
        if (!::CreatePipe(&childInput, &ourInput, &inheritable, 0)) return false;
        if (!::CreatePipe(&ourOutput, &childOutput, &inheritable, 0)) return false;
        unique_handle childIn{childInput}, childOut{childOutput};
        input_.reset(ourInput);
        output_.reset(ourOutput);
        ::SetHandleInformation(ourInput, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(ourOutput, HANDLE_FLAG_INHERIT, 0);

        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn.get();
        startup.hStdOutput = childOut.get();
        startup.hStdError = childOut.get();
        std::wstring block = environmentBlockWith(environmentChanges);
        PROCESS_INFORMATION created{};
        if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                              CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), workingDir.c_str(), &startup,
                              &created))
            return false;
        ::CloseHandle(created.hThread);
        process_.reset(created.hProcess);
        id_ = created.dwProcessId;
        return true;
    }

    // Sends one command and returns the one-line answer, or nothing if none came in time.
    std::optional<std::wstring> ask(const std::string& command,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const std::string line = command + "\n";
        DWORD written = 0;
        if (!::WriteFile(input_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return {};
        std::string answer;
        const bool complete = waitUntil(
            [&] {
                DWORD available = 0;
                if (!::PeekNamedPipe(output_.get(), nullptr, 0, nullptr, &available, nullptr)) return true;
                while (available-- > 0) {
                    char c = 0;
                    DWORD read = 0;
                    if (!::ReadFile(output_.get(), &c, 1, &read, nullptr) || read == 0) return true;
                    if (c == '\n') return true;
                    if (c != '\r') answer.push_back(c);
                }
                return false;
            },
            timeout);
        if (!complete) return {};
        return widen(answer);
    }

    // Closes its input, so a line-driven program ends, and waits for it.
    std::optional<DWORD> finish(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        input_.reset();
        if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
            ::TerminateProcess(process_.get(), 99);
            return {};
        }
        DWORD code = 0;
        ::GetExitCodeProcess(process_.get(), &code);
        return code;
    }

    HANDLE process() const { return process_.get(); }
    DWORD id() const { return id_; }
    ~Child() {
        if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) ::TerminateProcess(process_.get(), 99);
    }

private:
    unique_handle process_, input_, output_;
    DWORD id_ = 0;
};

// Opens a process to watch it end; a held handle keeps its id from being reused meanwhile.
inline unique_handle watchProcess(DWORD id) {
    return unique_handle{::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id)};
}

inline bool hasEnded(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

}  // namespace testing_support
