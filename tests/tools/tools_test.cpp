// The tools the Wine tests rely on, run for real: if the probe misreports its tree, or the stand-in
// taskkill or endProcessTreeById leave processes behind, every test built on them proves nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "log_line.hpp"
#include "process_tree.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using namespace testing_support;
using quelvin::unique_hfile;
using quelvin::tools::Fields;

namespace {

// Wine starts its services with the first process of a prefix, so the first start can be slow.
constexpr auto patience = 30s;

std::wstring toolPath(std::wstring_view name) {
    std::wstring path = quelvin::tools::modulePath();
    return path.erase(path.find_last_of(L'\\') + 1).append(name);
}

bool running(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// The exit code once `process` has ended, or nothing if it is still running at the deadline.
std::optional<DWORD> exitCode(HANDLE process) {
    if (WaitForSingleObject(process, DWORD(std::chrono::milliseconds(patience).count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

struct Started {
    unique_handle process;
    DWORD id = 0;
};

// Starts `exe` without a console window; with `output`, its stdout and stderr go there.
Started start(const std::wstring& exe, const std::wstring& arguments, HANDLE output = nullptr) {
    std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (output) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = startup.hStdError = output;
    }
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, output != nullptr, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &started))
        return {};
    CloseHandle(started.hThread);
    return {unique_handle{started.hProcess}, started.dwProcessId};
}

DWORD idOf(const Fields& line) { return std::stoul(line.at(L"pid")); }

// A probe server with its child and grandchild, as they logged themselves, and their handles.
struct ProbeTree {
    Fields server, child, grandchild;
    HANDLE processes[3]{};  // server, child, grandchild
};

class ToolsTest : public testing::Test {
protected:
    void SetUp() override {
        SetEnvironmentVariableW(L"QUELVIN_PROBE_LOG", probeLog_.c_str());
        SetEnvironmentVariableW(L"QUELVIN_TASKKILL_LOG", taskkillLog_.c_str());
    }

    // Ends by handle whatever a failed test left running, so no probe outlives the test run.
    void TearDown() override {
        for (unique_handle& process : held_)
            if (process) TerminateProcess(process.get(), 1);
        held_.clear();
        for (const wchar_t* name : {L"QUELVIN_PROBE_LOG", L"QUELVIN_TASKKILL_LOG", L"QUELVIN_PROBE_EXIT_AFTER_MS",
                                    L"QUELVIN_TASKKILL_EXIT", L"QUELVIN_TASKKILL_HANG"})
            SetEnvironmentVariableW(name, nullptr);
        DeleteFileW(probeLog_.c_str());
        DeleteFileW(taskkillLog_.c_str());
        RemoveDirectoryW(folder_.c_str());
    }

    // Runs pslist with `arguments`; its exit code and its list, without the line that ends a
    // completed look. A look that did not complete (pslist never started or ended, or exited without
    // that line: Wine's loader exits 1 too when a process cannot start) fails the test, and gives no
    // exit code.
    std::pair<std::optional<DWORD>, std::string> pslist(const std::wstring& arguments) {
        // A file of its own each time: an earlier run's may still be open in a process that
        // inherited it (its console host), and so not yet deleted, and cannot be created again.
        const std::wstring outputPath = folder_ + L"\\pslist-" + std::to_wstring(++pslistRuns_) + L".txt";
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        unique_hfile output{CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr)};
        if (!output) {
            ADD_FAILURE() << "could not create pslist's output file: " << GetLastError();
            return {};
        }
        Started run = start(toolPath(L"pslist.exe"), arguments, output.get());
        auto code = run.process ? exitCode(run.process.get()) : std::nullopt;
        std::string listing = readFile(outputPath);
        constexpr std::string_view complete = "pslist: complete\r\n";
        if (!code || !listing.ends_with(complete)) {
            ADD_FAILURE() << "pslist " << quelvin::tools::utf8(arguments) << " did not complete its look (exit "
                          << (code ? std::to_string(*code) : "none") << "): " << listing;
            return {std::nullopt, listing};
        }
        listing.resize(listing.size() - complete.size());
        return {code, listing};
    }

    // Keeps `process` open, so its id is not reused, until the test ends or lets go of it.
    HANDLE hold(unique_handle process) { return held_.emplace_back(std::move(process)).get(); }
    void letGo(HANDLE process) {
        for (unique_handle& held : held_)
            if (held.get() == process) held.reset();
    }

    // The line that probe `id` logged, once it has.
    Fields logged(DWORD id) {
        Fields found;
        waitUntil([&] {
            for (Fields& line : readRecords(probeLog_))
                if (line.at(L"pid") == std::to_wstring(id)) found = std::move(line);
            return !found.empty();
        }, patience);
        return found;
    }

    // A probe server and its descendants, once the grandchild has logged.
    ProbeTree startProbeTree() {
        ProbeTree tree;
        Started server = start(toolPath(L"probe-server.exe"), L"");
        if (!server.process) {
            ADD_FAILURE() << "probe-server did not start: " << GetLastError();
            return tree;
        }
        tree.processes[0] = hold(std::move(server.process));
        tree.server = logged(server.id);
        if (!tree.server.empty()) tree.child = logged(std::stoul(tree.server.at(L"child")));
        if (!tree.child.empty()) tree.grandchild = logged(std::stoul(tree.child.at(L"child")));
        if (tree.grandchild.empty()) {
            ADD_FAILURE() << "no whole probe tree in the log";
            return tree;
        }
        tree.processes[1] = hold(watchProcess(idOf(tree.child)));
        tree.processes[2] = hold(watchProcess(idOf(tree.grandchild)));
        return tree;
    }

    std::wstring folder_ = freshFolder(L"tools");
    std::wstring probeLog_ = folder_ + L"\\probe.log";
    std::wstring taskkillLog_ = folder_ + L"\\taskkill.log";
    std::vector<unique_handle> held_;
    int pslistRuns_ = 0;
};

TEST_F(ToolsTest, ProbeReportsItsTreeAndEndProcessTreeEndsAllOfIt) {
    const ProbeTree tree = startProbeTree();
    ASSERT_FALSE(tree.grandchild.empty());
    EXPECT_EQ(tree.server.at(L"role"), L"server");
    EXPECT_EQ(tree.server.at(L"argc"), L"1");
    EXPECT_EQ(tree.child.at(L"role"), L"child");
    EXPECT_EQ(tree.child.at(L"ppid"), tree.server.at(L"pid"));
    EXPECT_EQ(tree.child.at(L"argv1"), L"--probe-role");
    EXPECT_EQ(tree.grandchild.at(L"role"), L"grandchild");
    EXPECT_EQ(tree.grandchild.at(L"ppid"), tree.child.at(L"pid"));
    // Each reads its parent's creation time through the parent's id: the one its parent logged.
    EXPECT_EQ(tree.child.at(L"parentcreated"), tree.server.at(L"created"));
    EXPECT_EQ(tree.grandchild.at(L"parentcreated"), tree.child.at(L"created"));
    for (const Fields* line : {&tree.server, &tree.child, &tree.grandchild}) {
        for (const wchar_t* key : {L"argv0", L"cmdline", L"cwd", L"flags", L"show", L"stdin", L"stdout", L"stderr",
                                   L"consolewindow", L"echo"})
            EXPECT_TRUE(line->contains(key)) << "no " << testing::PrintToString(std::wstring(key));
    }

    // pslist sees the same tree. Other tests may run probes at the same time: look for these ids only.
    auto listed = [](const std::string& listing, const Fields& line) {
        return listing.find(quelvin::tools::utf8(line.at(L"pid") + L'\t' + line.at(L"ppid") + L"\tprobe-server.exe")) !=
               std::string::npos;
    };
    const auto [found, before] = pslist(L"PROBE-SERVER.exe");
    EXPECT_EQ(found, 0u);
    for (const Fields* line : {&tree.server, &tree.child, &tree.grandchild}) EXPECT_TRUE(listed(before, *line)) << before;
    // A tree of the server's own, console hosts and all, holds no stranger.
    const auto [strangers, older] = pslist(L"--older-under " + tree.server.at(L"pid"));
    EXPECT_EQ(strangers, 1u) << older;

    ASSERT_TRUE(quelvin::endProcessTreeById(idOf(tree.server)));
    // Any exit code will do: a console process whose console host ends first may exit on its own.
    for (HANDLE process : tree.processes) EXPECT_TRUE(exitCode(process));
    const auto [_, after] = pslist(L"probe-server.exe");
    for (const Fields* line : {&tree.server, &tree.child, &tree.grandchild}) EXPECT_FALSE(listed(after, *line)) << after;

    EXPECT_EQ(pslist(L"no-such-process.exe").first, 1u);
    for (DWORD id : {DWORD{0}, DWORD{0xFFFFFFFC}}) EXPECT_FALSE(quelvin::endProcessTreeById(id)) << id;
}

// A parent id outlives its process and can be handed out again; the newcomer must not adopt the
// descendants of the id's earlier owner. The system decides when ids come back, so the test makes
// several orphans and starts idle processes until one of them takes an orphan's former parent id.
TEST_F(ToolsTest, EndProcessTreeLeavesTheDescendantsOfAnEarlierOwnerOfTheId) {
    std::map<DWORD, HANDLE> parents;
    for (int i = 0; i < 8; ++i) {
        Started parent = start(toolPath(L"probe-server.exe"), L"--probe-role child");
        ASSERT_TRUE(parent.process) << GetLastError();
        parents[parent.id] = hold(std::move(parent.process));
    }
    std::map<DWORD, HANDLE> orphanByFormerParent;
    for (const auto& [id, parent] : parents) {
        const Fields line = logged(id);
        ASSERT_FALSE(line.empty());
        orphanByFormerParent[id] = hold(watchProcess(std::stoul(line.at(L"child"))));
        TerminateProcess(parent, 1);
    }
    for (const auto& [id, parent] : parents) {
        ASSERT_TRUE(exitCode(parent));
        letGo(parent);
    }

    // Threads draw on the same ids and cost far less than processes: burn ids with them until one
    // gets an orphan's former parent id, a sign that the neighbouring ids come next.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (DWORD threadId = 0; !orphanByFormerParent.contains(threadId);) {
        unique_handle thread{CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, &threadId)};
        ASSERT_TRUE(thread);
        WaitForSingleObject(thread.get(), INFINITE);
        if (std::chrono::steady_clock::now() > deadline) GTEST_SKIP() << "no parent id of an orphan came back";
    }

    SetEnvironmentVariableW(L"QUELVIN_PROBE_LOG", nullptr);
    Started newcomer;
    int failedStarts = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        newcomer = start(toolPath(L"probe-server.exe"), L"--probe-role grandchild");
        if (!newcomer.process) {
            // A newcomer that did not start is no id handed out, and says nothing of the tree's end:
            // another is tried, said, a few times at most. (Seen once in CI under Wine: error 1359,
            // the new process ended during its start-up.)
            const DWORD error = GetLastError();
            ASSERT_LT(++failedStarts, 3) << "three newcomers did not start, the last with error " << error;
            std::printf("!!! RERUN: a newcomer did not start (error %lu); another is tried\n", error);
            continue;
        }
        const HANDLE held = hold(std::move(newcomer.process));
        if (orphanByFormerParent.contains(newcomer.id)) {
            // The orphan, older than the newcomer it is now listed under, is what pslist calls a
            // stranger.
            const auto [strangers, older] = pslist(L"--older-under " + std::to_wstring(newcomer.id));
            EXPECT_EQ(strangers, 0u);
            EXPECT_NE(older.find("\t" + std::to_string(newcomer.id) + "\tprobe-server.exe"), std::string::npos) << older;
            EXPECT_TRUE(quelvin::endProcessTreeById(newcomer.id));
            EXPECT_TRUE(exitCode(held));
            for (const auto& [formerParent, orphan] : orphanByFormerParent)
                EXPECT_TRUE(running(orphan)) << formerParent;
            return;
        }
        TerminateProcess(held, 1);
        ASSERT_TRUE(exitCode(held));
        letGo(held);
    }
    GTEST_SKIP() << "no parent id of an orphan was handed out again";
}

TEST_F(ToolsTest, StandinTaskkillEndsATreeAndReportsLikeWindows) {
    const ProbeTree tree = startProbeTree();
    ASSERT_FALSE(tree.grandchild.empty());
    const std::wstring serverId = tree.server.at(L"pid");
    const std::wstring arguments = L"/pid " + serverId + L" /t /F";

    Started taskkill = start(toolPath(L"standin\\taskkill.exe"), arguments);
    ASSERT_TRUE(taskkill.process);
    EXPECT_EQ(exitCode(taskkill.process.get()), 0u);
    for (HANDLE process : tree.processes) EXPECT_TRUE(exitCode(process));

    const std::vector<Fields> log = readRecords(taskkillLog_);
    ASSERT_EQ(log.size(), 1u);
    const Fields& line = log[0];
    EXPECT_EQ(line.at(L"tool"), L"taskkill");
    EXPECT_EQ(line.at(L"pid"), std::to_wstring(taskkill.id));
    EXPECT_EQ(line.at(L"ppid"), std::to_wstring(GetCurrentProcessId()));
    EXPECT_TRUE(line.at(L"cmdline").ends_with(L"taskkill.exe\" " + arguments)) << testing::PrintToString(line.at(L"cmdline"));
    EXPECT_EQ(line.at(L"argc"), L"5");
    const std::wstring argv[] = {L"/pid", serverId, L"/t", L"/F"};
    for (size_t i = 0; i < std::size(argv); ++i) EXPECT_EQ(line.at(L"argv" + std::to_wstring(i + 1)), argv[i]);
    EXPECT_EQ(line.at(L"cwd"), quelvin::tools::currentDirectory());
    EXPECT_EQ(line.at(L"exe"), toolPath(L"standin\\taskkill.exe"));

    // Windows' taskkill does not find a process that has ended, even while a handle keeps it, and
    // then ends nothing: the descendants of a server that exited by itself stay.
    SetEnvironmentVariableW(L"QUELVIN_PROBE_EXIT_AFTER_MS", L"0");
    const ProbeTree orphans = startProbeTree();
    ASSERT_FALSE(orphans.grandchild.empty());
    ASSERT_EQ(exitCode(orphans.processes[0]), 0u);
    for (const std::wstring& id : {serverId, orphans.server.at(L"pid"), std::to_wstring(0xFFFFFFFC)}) {
        Started again = start(toolPath(L"standin\\taskkill.exe"), L"/T /F /PID " + id);
        ASSERT_TRUE(again.process);
        EXPECT_EQ(exitCode(again.process.get()), 128u) << "pid " << testing::PrintToString(id);
    }
    EXPECT_TRUE(running(orphans.processes[1]));
    EXPECT_TRUE(running(orphans.processes[2]));
}

TEST_F(ToolsTest, StandinTaskkillRejectsWhatWindowsRejectsAndEndsNothing) {
    const ProbeTree tree = startProbeTree();
    ASSERT_FALSE(tree.grandchild.empty());
    const std::wstring id = tree.server.at(L"pid");
    const std::wstring rejected[] = {
        L"",
        L"/T /F",
        L"/T /F /PID",
        L"/T /F /PID x" + id,
        L"/T /F /PID " + id + L"x",
        L"/T /F /X /PID " + id,
        L"/T /F /T /PID " + id,
        L"/T /PID " + id,  // a process without windows is ended only with /F
    };
    for (const std::wstring& arguments : rejected) {
        Started taskkill = start(toolPath(L"standin\\taskkill.exe"), arguments);
        ASSERT_TRUE(taskkill.process);
        EXPECT_EQ(exitCode(taskkill.process.get()), 1u) << testing::PrintToString(arguments);
    }
    for (HANDLE process : tree.processes) EXPECT_TRUE(running(process));
    EXPECT_EQ(readRecords(taskkillLog_).size(), std::size(rejected));
}

// The faults the stop is tested against: a taskkill that fails, or reports success, and ends nothing.
TEST_F(ToolsTest, StandinTaskkillCanExitAtOnceEndingNothing) {
    const ProbeTree tree = startProbeTree();
    ASSERT_FALSE(tree.grandchild.empty());
    for (DWORD code : {DWORD{1}, DWORD{0}}) {
        SetEnvironmentVariableW(L"QUELVIN_TASKKILL_EXIT", std::to_wstring(code).c_str());
        Started taskkill = start(toolPath(L"standin\\taskkill.exe"), L"/T /F /PID " + tree.server.at(L"pid"));
        ASSERT_TRUE(taskkill.process);
        EXPECT_EQ(exitCode(taskkill.process.get()), code);
    }
    for (HANDLE process : tree.processes) EXPECT_TRUE(running(process));
    EXPECT_EQ(readRecords(taskkillLog_).size(), 2u);
}

// The worst case the stop is tested against: a taskkill that logs its run, then hangs, ending
// nothing, for longer than the launcher's whole stop, and ends only when killed.
TEST_F(ToolsTest, StandinTaskkillCanHangUntilKilled) {
    const ProbeTree tree = startProbeTree();
    ASSERT_FALSE(tree.grandchild.empty());
    SetEnvironmentVariableW(L"QUELVIN_TASKKILL_HANG", L"1");
    Started taskkill = start(toolPath(L"standin\\taskkill.exe"), L"/T /F /PID " + tree.server.at(L"pid"));
    ASSERT_TRUE(taskkill.process);
    const HANDLE hung = hold(std::move(taskkill.process));
    ASSERT_TRUE(waitUntil([&] { return readRecords(taskkillLog_).size() == 1; }, patience)) << "the stand-in did not log";

    // The launcher gives taskkill 2 s and its whole stop 3 s.
    EXPECT_EQ(WaitForSingleObject(hung, 3000), DWORD{WAIT_TIMEOUT}) << "the stand-in did not hang";
    for (HANDLE process : tree.processes) EXPECT_TRUE(running(process));
    ASSERT_TRUE(TerminateProcess(hung, 7));
    EXPECT_EQ(exitCode(hung), 7u);
}

// Every tool logs a line through an open of the file of its own, and the tests count those lines:
// lines that several processes log at the same moment must all be kept. Eight processes released
// at once by one event each log 300; the file must hold all 2,400, and show that they raced (the
// processes' lines interleave, rather than come one process's after another's).
TEST_F(ToolsTest, LinesLoggedAtOnceByManyProcessesAreAllKept) {
    constexpr unsigned bursts = 8;
    constexpr unsigned linesEach = 300;
    const std::wstring eventName = L"quelvin-log-burst-" + std::to_wstring(GetCurrentProcessId());
    const unique_handle go{CreateEventW(nullptr, TRUE, FALSE, eventName.c_str())};
    ASSERT_TRUE(go) << GetLastError();
    std::vector<HANDLE> logging;
    for (unsigned i = 0; i < bursts; ++i) {
        Started burst = start(toolPath(L"log-burst.exe"), std::to_wstring(linesEach) + L" " + eventName);
        ASSERT_TRUE(burst.process) << "could not start log-burst: " << GetLastError();
        logging.push_back(hold(std::move(burst.process)));
    }
    ASSERT_TRUE(SetEvent(go.get()));
    for (HANDLE process : logging) EXPECT_EQ(exitCode(process), 0u) << "a burst did not log all its lines";

    const auto records = readRecords(probeLog_);
    std::set<std::pair<std::wstring, std::wstring>> distinct;
    unsigned switches = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        distinct.emplace(records[i].at(L"pid"), records[i].at(L"n"));
        if (i > 0 && records[i].at(L"pid") != records[i - 1].at(L"pid")) ++switches;
    }
    EXPECT_GT(switches, bursts) << "the processes did not log at the same moments: nothing raced";
    EXPECT_EQ(records.size(), bursts * linesEach);
    EXPECT_EQ(distinct.size(), bursts * linesEach) << "lines logged at the same moment were lost";
}

}  // namespace
