#pragma once
// The line format shared by the test tools' logs, and the helpers that write and read it.
//
// A line is tab-separated key=value fields ending in "\n", UTF-8. In values, tab, newline, carriage
// return and backslash are written as \t \n \r \\, so a field never contains a tab and a line never
// a newline; keys are plain words. A process writes its whole line with a single WriteFile on a
// handle opened for FILE_APPEND_DATA only, holding a lock on the file while it does: Windows makes
// such a write one atomic append, but Wine finds the end and then writes there, so two processes
// logging at the same moment can write at the same end, and one line is lost (8 processes appending
// 300 lines each lost about 25 of 2,400 on Wine 8 and Wine 10 alike; with the lock, none).
#include <windows.h>
#include <shellapi.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unique.hpp"

namespace quelvin::tools {

class LogLine {
public:
    LogLine& add(std::wstring_view key, std::wstring_view value) {
        if (!text_.empty()) text_ += L'\t';
        text_.append(key).append(L"=");
        for (wchar_t c : value) {
            switch (c) {
                case L'\t': text_ += L"\\t"; break;
                case L'\n': text_ += L"\\n"; break;
                case L'\r': text_ += L"\\r"; break;
                case L'\\': text_ += L"\\\\"; break;
                default: text_ += c;
            }
        }
        return *this;
    }
    LogLine& add(std::wstring_view key, unsigned long long value) { return add(key, std::to_wstring(value)); }

    // Appends the line to the file named by the environment variable `fileVariable`; without that
    // variable the line goes nowhere. Returns false if the file could not be written.
    bool appendTo(const wchar_t* fileVariable) const;

private:
    std::wstring text_;
};

inline std::string utf8(std::wstring_view text) {
    std::string out(WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), int(out.size()), nullptr, nullptr);
    return out;
}

inline std::wstring wide(std::string_view text) {
    std::wstring out(MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), int(out.size()));
    return out;
}

inline std::optional<std::wstring> environment(const wchar_t* name) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::wstring{};
    }
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

inline bool LogLine::appendTo(const wchar_t* fileVariable) const {
    auto path = environment(fileVariable);
    if (!path || path->empty()) return true;
    unique_hfile file{CreateFileW(path->c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!file) return false;
    // The lock is on a byte far past any line, so that it never stands in the way of a write.
    OVERLAPPED lockedByte{};
    lockedByte.OffsetHigh = 0x40000000;
    if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockedByte)) return false;
    const std::string bytes = utf8(text_ + L'\n');
    DWORD written = 0;
    const bool whole = WriteFile(file.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size();
    UnlockFileEx(file.get(), 0, 1, 0, &lockedByte);
    return whole;
}

// The program's own arguments as Windows' usual rules split them (CommandLineToArgvW).
inline std::vector<std::wstring> arguments() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> out(argv, argv + (argv ? argc : 0));
    LocalFree(argv);
    return out;
}

inline std::wstring currentDirectory() {
    std::wstring dir(GetCurrentDirectoryW(0, nullptr), L'\0');
    dir.resize(GetCurrentDirectoryW(DWORD(dir.size()), dir.data()));
    return dir;
}

inline std::wstring modulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n < path.size()) return path.substr(0, n);
        path.resize(path.size() * 2);
    }
}

using Fields = std::map<std::wstring, std::wstring, std::less<>>;

// Reads one logged line (without its "\n") back into its fields.
inline Fields parseLine(std::wstring_view line) {
    Fields fields;
    while (!line.empty()) {
        const size_t end = std::min(line.find(L'\t'), line.size());
        const std::wstring_view field = line.substr(0, end);
        const size_t eq = field.find(L'=');
        std::wstring value;
        if (eq != std::wstring_view::npos) {
            for (size_t i = eq + 1; i < field.size(); ++i) {
                if (field[i] != L'\\' || i + 1 == field.size()) { value += field[i]; continue; }
                switch (field[++i]) {
                    case L't': value += L'\t'; break;
                    case L'n': value += L'\n'; break;
                    case L'r': value += L'\r'; break;
                    default: value += field[i];
                }
            }
        }
        fields.emplace(field.substr(0, eq), std::move(value));
        line.remove_prefix(std::min(end + 1, line.size()));
    }
    return fields;
}

}  // namespace quelvin::tools
