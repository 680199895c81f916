// Drives the launcher's server control from a test: reads one command per line on stdin and
// answers one line on stdout. Copied beside a server (or not) by the tests, since the server is
// looked up next to the running executable.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "server.hpp"

namespace {

// UTF-8, written whole, so that folder names with non-ASCII letters reach the test intact.
void answer(std::wstring line) {
    line.push_back(L'\n');
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), utf8.data(), size, nullptr, nullptr);
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

}  // namespace

int wmain() {
    // A stop run on a thread of its own, so that a second one can be made while it runs.
    std::thread background;
    std::atomic<bool> backgroundReturned{false};
    std::atomic<ULONGLONG> backgroundMs{0};

    wchar_t buffer[256];
    while (std::fgetws(buffer, 256, stdin)) {
        std::wstring command(buffer);
        while (!command.empty() && (command.back() == L'\n' || command.back() == L'\r')) command.pop_back();

        if (command == L"launch") {
            const auto launched = quelvin::launchHelper();
            answer(launched ? L"launched " + std::to_wstring(quelvin::helperProcess.id)
                            : L"failed " + std::to_wstring(launched.error()));
        } else if (command == L"kill") {
            const ULONGLONG start = ::GetTickCount64();
            quelvin::killTree();
            answer(L"killed " + std::to_wstring(::GetTickCount64() - start));
        } else if (command == L"kill-in-background") {
            background = std::thread([&] {
                const ULONGLONG start = ::GetTickCount64();
                quelvin::killTree();
                backgroundMs = ::GetTickCount64() - start;
                backgroundReturned = true;
            });
            answer(L"started");
        } else if (command == L"kill-beside-background") {
            // Whether the background stop had begun and not yet returned when this one began.
            const bool overlapped = background.joinable() && !backgroundReturned;
            const ULONGLONG start = ::GetTickCount64();
            quelvin::killTree();
            answer(L"killed " + std::to_wstring(::GetTickCount64() - start) + L" overlapped=" + (overlapped ? L"1" : L"0"));
        } else if (command == L"join-background") {
            if (background.joinable()) background.join();
            answer(L"joined " + std::to_wstring(backgroundMs.load()));
        } else if (command == L"dir") {
            const auto directory = quelvin::executableDir();
            answer(directory ? L"dir " + *directory : L"failed " + std::to_wstring(directory.error()));
        } else if (command == L"state") {
            answer(std::wstring(L"state id=") + std::to_wstring(quelvin::helperProcess.id) +
                   L" handle=" + (quelvin::helperProcess.process ? L"1" : L"0") +
                   L" stopped=" + (quelvin::helperProcess.stop.stopped() ? L"1" : L"0"));
        } else {
            answer(L"unknown " + command);
        }
    }
    if (background.joinable()) background.join();
    return 0;
}
