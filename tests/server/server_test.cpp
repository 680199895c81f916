// The server control, exercised through real processes under Wine: a driver program that links
// the launcher's server code, the probe server in the server's place, and the stand-in taskkill.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/command_line.hpp"
#include "process_tree.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// The stop's waits, as server.cpp names them: the whole stop's deadline, the time taskkill is given
// before it is taken for hung, and the wait for the server after a taskkill that reported success.
constexpr DWORD stopDeadlineMs = 3500;
constexpr DWORD taskkillWaitMs = 2000;
constexpr DWORD serverAfterTaskkillWaitMs = 500;
// taskkill is not started with less than taskkillLeastMs of its share left, and its share is what
// the deadline leaves after the least times of the in-process end and the job's sweep.
constexpr DWORD taskkillLeastMs = 500;
constexpr DWORD jobSweepLeastMs = 300;
constexpr DWORD inProcessEndWithSweepLeastMs = 800 + jobSweepLeastMs;
// Room for a loaded machine above an upper bound.
constexpr DWORD loadRoomMs = 1000;
// A wait may end up to one tick of the system clock early on Windows (15.6 ms); Wine's is exact.
constexpr DWORD clockTickMs = 16;
// A stop that waits for nothing still starts taskkill and walks the tree: 0.4 to 1.5 s under Wine on
// a loaded two-core machine. A stop that waited out taskkill's wait, or its whole deadline, takes
// at least taskkillWaitMs and fails this bound.
constexpr DWORD stopAtOnceMs = taskkillWaitMs;
static_assert(taskkillWaitMs < stopDeadlineMs);

std::vector<PROCESSENTRY32W> processesWithParent(DWORD parent) {
    std::vector<PROCESSENTRY32W> found;
    quelvin::unique_hfile snapshot{::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        if (entry.th32ParentProcessID == parent) found.push_back(entry);
    return found;
}

class ServerControl : public ::testing::Test {
protected:
    void SetUp() override {
        launcherFolder = freshFolder(L"launcher");
        workFolder = freshFolder(L"work");
        probeLog = workFolder + L"\\probe.log";
        taskkillLog = workFolder + L"\\taskkill.log";
        ASSERT_TRUE(copyInto(testInput(L"QUELVIN_TEST_DRIVER"), launcherFolder, L"quelvin-launcher.exe"));
        // A taskkill in the working folder must never be the one that runs.
        ASSERT_TRUE(copyInto(testInput(L"QUELVIN_TEST_PLANTED_TASKKILL"), workFolder, L"taskkill.exe"));
        environmentChanges = {
            {L"QUELVIN_PROBE_LOG", probeLog},
            {L"QUELVIN_TASKKILL_LOG", taskkillLog},
            {L"QUELVIN_PROBE_ECHO", L"inherited \u00fc"},
            {L"PATH", testInput(L"QUELVIN_TEST_TASKKILL_DIR") + L";" + environment(L"PATH")},
        };
    }

    void TearDown() override {
        for (auto& process : probeProcesses)
            if (process && !hasEnded(process.get())) ::TerminateProcess(process.get(), 1);
    }

    void withServer() { ASSERT_TRUE(copyInto(testInput(L"QUELVIN_TEST_PROBE"), launcherFolder, L"quelvin-server.exe")); }

    std::wstring launcherPath() const { return launcherFolder + L"\\quelvin-launcher.exe"; }

    void startDriver() {
        ASSERT_TRUE(driver.start(launcherPath(), L"driver", workFolder, environmentChanges));
    }

    // Waits for the server, its child and its grandchild to log, and holds a handle to each.
    std::vector<Record> awaitProbeTree() {
        std::vector<Record> records;
        EXPECT_TRUE(waitUntil([&] { return (records = readRecords(probeLog)).size() >= 3; }, 15s))
            << "probe processes logged: " << records.size();
        for (const auto& record : records) probeProcesses.push_back(watchProcess(std::stoul(record.at(L"pid"))));
        return records;
    }

    void expectProbeTreeEnded() {
        for (auto& process : probeProcesses) {
            ASSERT_TRUE(process) << "a probe process ended before it could be watched";
            EXPECT_TRUE(hasEnded(process.get()));
        }
    }

    std::vector<std::wstring> taskkillRuns() const { return readLines(taskkillLog); }

    // Every taskkill that ran was the stand-in found on the PATH: never the copy planted in the
    // working folder, whose run would go unnoticed otherwise (the in-process end ends the tree anyway).
    void expectOnlyTheStandinRan(std::size_t expectedRuns) const {
        const auto runs = readRecords(taskkillLog);
        EXPECT_EQ(runs.size(), expectedRuns);
        const std::wstring standin = testInput(L"QUELVIN_TEST_TASKKILL_DIR") + L"\\taskkill.exe";
        for (const Record& run : runs) {
            EXPECT_EQ(run.at(L"tool"), L"taskkill") << "the planted taskkill ran";
            EXPECT_EQ(_wcsicmp(run.at(L"exe").c_str(), standin.c_str()), 0)
                << narrow(run.at(L"exe")) << " is not " << narrow(standin);
        }
    }

    // The ids of the driver's running children.
    std::set<DWORD> driverChildren() const {
        std::set<DWORD> ids;
        for (const auto& child : processesWithParent(driver.id())) ids.insert(child.th32ProcessID);
        return ids;
    }

    // Whether a taskkill the driver started is running.
    bool taskkillRunning() const {
        return std::ranges::any_of(processesWithParent(driver.id()), [](const PROCESSENTRY32W& child) {
            return _wcsicmp(child.szExeFile, L"taskkill.exe") == 0;
        });
    }

    void expectNoTaskkillLeft() const { EXPECT_FALSE(taskkillRunning()) << "a taskkill was left running"; }

    std::wstring launcherFolder, workFolder, probeLog, taskkillLog;
    std::map<std::wstring, std::wstring> environmentChanges;
    std::vector<unique_handle> probeProcesses;
    Child driver;
};

const Record& recordWithRole(const std::vector<Record>& records, const std::wstring& role) {
    static const Record none;
    for (const auto& record : records)
        if (record.contains(L"role") && record.at(L"role") == role) return record;
    return none;
}

TEST_F(ServerControl, LauncherStartsTheServerHiddenFromItsOwnFolderIgnoringItsArguments) {
    withServer();
    ASSERT_TRUE(copyInto(testInput(L"QUELVIN_TEST_LAUNCHER"), launcherFolder, L"quelvin-launcher.exe"));
    Child launcher;
    ASSERT_TRUE(launcher.start(launcherPath(), L"quelvin-launcher.exe --stray \"two words\" /PID 1", workFolder,
                               environmentChanges));
    const auto records = awaitProbeTree();
    const Record& server = recordWithRole(records, L"server");
    ASSERT_FALSE(server.empty());

    const std::wstring serverPath = launcherFolder + L"\\quelvin-server.exe";
    EXPECT_EQ(server.at(L"cmdline"), L"\"" + serverPath + L"\" --open-browser");
    EXPECT_EQ(server.at(L"argc"), L"2");
    EXPECT_EQ(server.at(L"argv0"), serverPath);
    EXPECT_EQ(server.at(L"argv1"), L"--open-browser");
    EXPECT_EQ(server.at(L"cwd"), launcherFolder);
    EXPECT_EQ(server.at(L"ppid"), std::to_wstring(launcher.id()));
    // STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES | STARTF_FORCEOFFFEEDBACK: no busy pointer.
    EXPECT_EQ(std::stoul(server.at(L"flags"), nullptr, 16), 0x181u);
    EXPECT_EQ(server.at(L"show"), L"0");       // SW_HIDE
    EXPECT_EQ(server.at(L"stdin"), L"nul");
    EXPECT_EQ(server.at(L"stdout"), L"nul");
    EXPECT_EQ(server.at(L"stderr"), L"nul");
    EXPECT_EQ(server.at(L"echo"), L"inherited \u00fc");

    ::TerminateProcess(launcher.process(), 0);
    EXPECT_TRUE(quelvin::endProcessTreeById(std::stoul(server.at(L"pid"))));
    // Gone before the next test starts its server: a process still ending is still listed, under its
    // parent's id, and Wine may hand the next server that id once the launcher's is free; the next
    // stop would then rightly find a stranger listed under its server and run no taskkill.
    EXPECT_EQ(::WaitForSingleObject(launcher.process(), 10000), DWORD{WAIT_OBJECT_0});
    for (auto& process : probeProcesses)
        EXPECT_EQ(::WaitForSingleObject(process.get(), 10000), DWORD{WAIT_OBJECT_0}) << "a probe process outlived its end";
}

TEST_F(ServerControl, StopRunsTaskkillOnceOnTheWholeTreeFromThePathOnly) {
    withServer();
    startDriver();
    const auto launched = driver.ask("launch");
    ASSERT_TRUE(launched && launched->starts_with(L"launched ")) << narrow(launched.value_or(L"(no answer)"));
    const std::wstring serverId = launched->substr(9);
    const auto records = awaitProbeTree();
    EXPECT_EQ(recordWithRole(records, L"server").at(L"pid"), serverId);

    ASSERT_TRUE(driver.ask("kill").value_or(L"").starts_with(L"killed"));
    expectProbeTreeEnded();
    EXPECT_EQ(driver.ask("state"), L"state id=" + serverId + L" handle=0 job=0 stopped=1");

    // A second stop finds the record stopped and runs nothing.
    ASSERT_TRUE(driver.ask("kill").value_or(L"").starts_with(L"killed"));
    expectOnlyTheStandinRan(1);
    const auto runs = taskkillRuns();
    ASSERT_EQ(runs.size(), 1u);
    const Record run = parseLine(runs[0]);
    EXPECT_EQ(run.at(L"cmdline"), L"taskkill /T /F /PID " + serverId);
    EXPECT_EQ(run.at(L"cwd"), workFolder);  // taskkill keeps the launcher's own working folder
    // Started as the server is: hidden, standard handles given, no busy pointer.
    EXPECT_EQ(std::stoul(run.at(L"flags")), DWORD{STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES | STARTF_FORCEOFFFEEDBACK});
    EXPECT_EQ(run.at(L"show"), L"0");
    EXPECT_EQ(driver.finish(), 0u);
}

// A second stop made while the first still runs (the quit watcher's and the session end's) waits
// for the first and runs no taskkill of its own. The hung taskkill holds the first stop open for
// taskkillWaitMs from its creation, and taskkill runs only inside the stop: once the driver has a
// new child, the first stop holds the lock, and the second is made then. The child is told by its
// parent id, which a process has from its creation on; its name and its log come only once it has
// started up, which a loaded machine can take most of taskkill's 2 s to do.
TEST_F(ServerControl, ASecondStopWhileTheFirstRunsWaitsForItAndRunsNoTaskkill) {
    withServer();
    environmentChanges[L"QUELVIN_TASKKILL_HANG"] = L"1";
    startDriver();
    const auto launched = driver.ask("launch");
    ASSERT_TRUE(launched && launched->starts_with(L"launched ")) << narrow(launched.value_or(L"(no answer)"));
    awaitProbeTree();

    const std::set<DWORD> before = driverChildren();
    ASSERT_EQ(driver.ask("kill-in-background"), L"started");
    ASSERT_TRUE(waitUntil([&] { return std::ranges::any_of(driverChildren(), [&](DWORD id) { return !before.contains(id); }); }, 10s))
        << (taskkillRuns().empty() ? "the first stop ran no taskkill"
                                   : "the first stop's taskkill had ended before the second stop: they did not overlap");
    const auto second = driver.ask("kill-beside-background", 20s);
    ASSERT_TRUE(second && second->starts_with(L"killed ")) << narrow(second.value_or(L"(no answer)"));
    RecordProperty("second_stop_ms", static_cast<int>(std::stoul(second->substr(7))));
    EXPECT_TRUE(second->ends_with(L" overlapped=1"))
        << "the first stop had returned before the second began: they did not overlap";
    // The second returned only once the first had done its work.
    expectProbeTreeEnded();
    const auto joined = driver.ask("join-background", 20s);
    ASSERT_TRUE(joined && joined->starts_with(L"joined ")) << narrow(joined.value_or(L"(no answer)"));
    expectNoTaskkillLeft();
    expectOnlyTheStandinRan(1);
    EXPECT_EQ(driver.ask("state"), L"state id=" + launched->substr(9) + L" handle=0 job=0 stopped=1");
}

// Windows hands a freed id out again at once and keeps a parent id after the parent has gone, so an
// older program whose parent's id the server now holds is listed as the server's child, and
// taskkill /T would end it. The stop then runs no taskkill and ends the server's own tree itself.
TEST_F(ServerControl, StopReachesNoOlderProcessListedUnderTheServer) {
    withServer();
    startDriver();
    const auto answer = driver.ask("launch-over-orphan", 90s).value_or(L"(no answer)");
    // Only Wine's choice of ids may skip the test; a set-up of its own that failed fails it.
    if (answer.starts_with(L"missed")) {
        (void)driver.ask("kill");
        (void)driver.ask("end-orphan");
        GTEST_SKIP() << "Wine did not hand the freed id over to the server, so nothing was listed under it: "
                     << narrow(answer);
    }
    ASSERT_TRUE(answer.starts_with(L"orphan ")) << "the set-up failed: " << narrow(answer);
    const DWORD orphanId = std::stoul(answer.substr(7));
    const DWORD serverId = std::stoul(answer.substr(answer.find(L" server ") + 8));
    const unique_handle orphan{::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, orphanId)};
    ASSERT_TRUE(orphan);
    awaitProbeTree();
    // The fault's precondition, seen as taskkill would see it: the orphan is listed under the server.
    const auto listed = processesWithParent(serverId);
    ASSERT_TRUE(std::ranges::any_of(listed, [&](const PROCESSENTRY32W& e) { return e.th32ProcessID == orphanId; }))
        << "the older process is not listed under the server";

    const auto killed = driver.ask("kill", 20s);
    ASSERT_TRUE(killed && killed->starts_with(L"killed ")) << narrow(killed.value_or(L"(no answer)"));
    expectProbeTreeEnded();
    EXPECT_TRUE(taskkillRuns().empty()) << "taskkill ran with a stranger listed under the server";
    EXPECT_FALSE(hasEnded(orphan.get())) << "the stop ended a process older than the server";
    EXPECT_EQ(driver.ask("end-orphan"), L"ended");
}

struct InvalidServer {
    const char* name;
    const char* fileContent;  // null: no file at all
    DWORD expectedError;
};

// Each case of a table runs as a test of its own, in a fresh sandbox. Registered by hand rather than
// with TEST_P, whose downcasts make GCC 12's C++23 <typeinfo> clash with libstdc++.a under mingw-w64
// (type_info::operator== defined twice). Each kind of case has a TestBody of its own.
template <typename Case>
class TableCase : public ServerControl {
public:
    explicit TableCase(Case tableCase) : c(tableCase) {}
    void TestBody() override;

private:
    const Case c;
};

template <typename Case, std::size_t N>
bool registerCases(const char* suite, const Case (&cases)[N]) {
    for (const Case& c : cases)
        ::testing::RegisterTest(suite, c.name, nullptr, c.name, __FILE__, __LINE__,
                                [c]() -> ServerControl* { return new TableCase<Case>(c); });
    return true;
}

constexpr InvalidServer invalidServers[] = {
    {"Missing", nullptr, ERROR_FILE_NOT_FOUND},
    {"NotAProgram", "this is not a program", ERROR_BAD_EXE_FORMAT},
};
template <>
void TableCase<InvalidServer>::TestBody() {
    if (c.fileContent) {
        quelvin::unique_hfile file{::CreateFileW((launcherFolder + L"\\quelvin-server.exe").c_str(), GENERIC_WRITE, 0,
                                                 nullptr, CREATE_ALWAYS, 0, nullptr)};
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(file.get(), c.fileContent, static_cast<DWORD>(strlen(c.fileContent)), &written, nullptr));
    }
    startDriver();
    EXPECT_EQ(driver.ask("launch"), L"failed " + std::to_wstring(c.expectedError));
    EXPECT_EQ(driver.ask("state"), L"state id=0 handle=0 job=0 stopped=0");
    ASSERT_TRUE(driver.ask("kill").value_or(L"").starts_with(L"killed"));
    EXPECT_TRUE(taskkillRuns().empty());
    EXPECT_TRUE(readRecords(probeLog).empty());
}
const bool invalidServersRegistered = registerCases("InvalidServerStartsNothingAndStopRunsNothing", invalidServers);

TEST_F(ServerControl, ServerThatAlreadyExitedIsStoppedAndWhatItLeftBehindEnds) {
    withServer();
    environmentChanges[L"QUELVIN_PROBE_EXIT_AFTER_MS"] = L"1";
    startDriver();
    const auto launched = driver.ask("launch");
    ASSERT_TRUE(launched && launched->starts_with(L"launched "));
    const auto records = awaitProbeTree();
    const auto server = std::ranges::find_if(records, [](const Record& r) { return r.at(L"role") == L"server"; });
    ASSERT_NE(server, records.end());
    HANDLE serverProcess = probeProcesses[static_cast<std::size_t>(server - records.begin())].get();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(serverProcess); }, 10s));

    const auto killed = driver.ask("kill");
    ASSERT_TRUE(killed && killed->starts_with(L"killed "));
    const unsigned long stopMs = std::stoul(killed->substr(7));
    RecordProperty("stop_ms", static_cast<int>(stopMs));
    EXPECT_LT(stopMs, stopAtOnceMs) << "the stop of a server that had already exited waited for something";
    EXPECT_EQ(driver.ask("state"), L"state id=" + launched->substr(9) + L" handle=0 job=0 stopped=1");
    expectOnlyTheStandinRan(1);
    // taskkill cannot reach the orphaned child and grandchild; the stop still ends them.
    expectProbeTreeEnded();
}

// What may go wrong with taskkill. Whatever it is, the stop ends the whole tree and returns within
// its deadline of 3 s; the assertion allows 1 s more for a loaded machine. A stop that waits on
// the fault (taskkill hung, or a server still running after taskkill's success) takes at least
// that wait, which shows the fault happened: a stand-in that ignored it would return sooner.
struct TaskkillFault {
    const char* name;
    const wchar_t* variable;  // set for the stand-in; null: no taskkill anywhere on the PATH
    const wchar_t* value;
    DWORD leastStopMs;
};
constexpr DWORD stopDeadlineWithRoomMs = stopDeadlineMs + loadRoomMs;

constexpr TaskkillFault taskkillFaults[] = {
    {"Missing", nullptr, nullptr, 0},
    {"Failing", L"QUELVIN_TASKKILL_EXIT", L"1", 0},
    {"Hung", L"QUELVIN_TASKKILL_HANG", L"1", taskkillWaitMs},
    {"SucceedsButEndsNothing", L"QUELVIN_TASKKILL_EXIT", L"0", serverAfterTaskkillWaitMs},
};
template <>
void TableCase<TaskkillFault>::TestBody() {
    withServer();
    if (c.variable)
        environmentChanges[c.variable] = c.value;
    else
        environmentChanges[L"PATH"] = freshFolder(L"empty");
    startDriver();
    const auto launched = driver.ask("launch");
    ASSERT_TRUE(launched && launched->starts_with(L"launched ")) << narrow(launched.value_or(L"(no answer)"));
    awaitProbeTree();
    for (auto& process : probeProcesses) ASSERT_FALSE(hasEnded(process.get())) << "the tree ended before the stop";

    const auto killed = driver.ask("kill", 20s);
    ASSERT_TRUE(killed && killed->starts_with(L"killed ")) << narrow(killed.value_or(L"(no answer)"));
    const unsigned long stopMs = std::stoul(killed->substr(7));
    RecordProperty("stop_ms", static_cast<int>(stopMs));  // the measured figure, in --gtest_output=xml
    EXPECT_LT(stopMs, stopDeadlineWithRoomMs);
    if (c.leastStopMs > 0) {
        EXPECT_GE(stopMs, c.leastStopMs - clockTickMs) << "the stop did not wait out the fault: did it happen?";
    }
    // Ended by the time the stop returned, not merely on the way out.
    expectProbeTreeEnded();
    expectNoTaskkillLeft();
    expectOnlyTheStandinRan(c.variable ? 1u : 0u);
    EXPECT_EQ(driver.ask("state"), L"state id=" + launched->substr(9) + L" handle=0 job=0 stopped=1");
}
const bool taskkillFaultsRegistered = registerCases("StopEndsTheTreeWithinItsDeadlineWhenTaskkill", taskkillFaults);

// The server starts into a job of its own, which its child and grandchild join and the launcher
// does not; a job that cannot be made or is refused leaves the start as it was before jobs. Either
// way the start is the same to the server, and the stop ends the tree with one taskkill.
struct JobStart {
    const char* name;
    const char* command;  // the driver's launch
    bool job;
};
constexpr JobStart jobStarts[] = {
    {"InAJobOfItsOwn", "launch", true},
    {"WithoutAJobWhenNoneCanBeMade", "launch-without-job", false},
    {"WithoutAJobWhenTheSystemRefusesIt", "launch-with-refused-job", false},
};
template <>
void TableCase<JobStart>::TestBody() {
    withServer();
    startDriver();
    const auto launched = driver.ask(c.command);
    ASSERT_TRUE(launched && launched->starts_with(L"launched ")) << narrow(launched.value_or(L"(no answer)"));
    const std::wstring serverId = launched->substr(9);
    const auto records = awaitProbeTree();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(driver.ask("state"), L"state id=" + serverId + L" handle=1 job=" + (c.job ? L"1" : L"0") + L" stopped=0");
    for (const Record& record : records)
        EXPECT_EQ(driver.ask("in-job " + narrow(record.at(L"pid"))), c.job ? L"in-job 1" : L"no-job")
            << narrow(record.at(L"role"));
    if (c.job) {
        EXPECT_EQ(driver.ask("in-job " + std::to_string(driver.id())), L"in-job 0") << "the launcher is in the job";
    }
    // By the system's word, from outside: in no job at all when the launcher has none for it.
    const unique_handle server{::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, std::stoul(serverId))};
    BOOL inSomeJob = FALSE;
    ASSERT_TRUE(server && ::IsProcessInJob(server.get(), nullptr, &inSomeJob));
    EXPECT_EQ(inSomeJob != FALSE, c.job);

    const Record& started = recordWithRole(records, L"server");
    EXPECT_EQ(started.at(L"cmdline"), L"\"" + launcherFolder + L"\\quelvin-server.exe\" --open-browser");
    EXPECT_EQ(started.at(L"ppid"), std::to_wstring(driver.id()));
    EXPECT_EQ(std::stoul(started.at(L"flags"), nullptr, 16), 0x181u);
    EXPECT_EQ(started.at(L"show"), L"0");
    for (const wchar_t* handle : {L"stdin", L"stdout", L"stderr"}) EXPECT_EQ(started.at(handle), L"nul") << narrow(handle);

    ASSERT_TRUE(driver.ask("kill").value_or(L"").starts_with(L"killed"));
    expectProbeTreeEnded();
    expectOnlyTheStandinRan(1);
    EXPECT_EQ(driver.ask("state"), L"state id=" + serverId + L" handle=0 job=0 stopped=1");
}
const bool jobStartsRegistered = registerCases("ServerStarts", jobStarts);

// The processes running the server's file from `folder`, by the image each one's handle names: what
// a busy server started, logged or not yet. Each is returned held, to be ended by a failing test.
std::vector<unique_handle> runningFrom(const std::wstring& folder) {
    const std::wstring image = folder + L"\\quelvin-server.exe";
    std::vector<unique_handle> found;
    quelvin::unique_hfile snapshot{::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        unique_handle process{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                                            entry.th32ProcessID)};
        wchar_t path[MAX_PATH * 2];
        DWORD size = static_cast<DWORD>(std::size(path));
        if (!process || hasEnded(process.get()) || !::QueryFullProcessImageNameW(process.get(), 0, path, &size)) continue;
        if (_wcsicmp(path, image.c_str()) == 0) found.push_back(std::move(process));
    }
    return found;
}

// None of the server's processes (anything running from `folder`) outlived the stop; any that did is
// ended, so that the next round starts clean.
void expectNothingOutlivedTheStop(const std::wstring& folder) {
    auto left = runningFrom(folder);
    EXPECT_TRUE(left.empty()) << left.size() << " of the server's processes outlived the stop";
    for (auto& process : left) ::TerminateProcess(process.get(), 1);
}

// A server that keeps starting processes while it is stopped: whatever it started, even a start
// under way when it was ended, is gone when the stop returns, whether taskkill ends the tree or
// hangs. Several rounds, each a fresh launch; each proves the server was still starting processes
// when the stop came (it had not logged that it was done). Only with the job: Wine lists a new
// process only once its parent has made its first thread, and the parent forks it before that, so a
// start under way when the server was ended shows in the list only after any look the stop can
// make; the job holds it from its creation. (Without a job, every round here left 2 or 3 such
// processes running.) A process listed before it has started must not be ended until it has: Wine
// 8's server crashes (wine-run.sh says so). A stop that ended one crashed it here about once in ten
// runs of these two tests, and in two runs of four with a core kept busy.
struct BusyStop {
    const char* name;
    const char* command;       // the driver's launch
    const wchar_t* variable;   // for the stand-in taskkill; null: it works
};
constexpr BusyStop busyStops[] = {
    {"TaskkillWorksInAJob", "launch", nullptr},
    {"TaskkillHangsInAJob", "launch", L"QUELVIN_TASKKILL_HANG"},
};
constexpr int busyRounds = 3;
template <>
void TableCase<BusyStop>::TestBody() {
    withServer();
    // More than a loaded machine can start before the stop comes.
    environmentChanges[L"QUELVIN_PROBE_BUSY"] = L"200";
    if (c.variable) environmentChanges[c.variable] = L"1";
    int hungRounds = 0;
    for (int round = 1; round <= busyRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ::DeleteFileW(probeLog.c_str());
        ::DeleteFileW(taskkillLog.c_str());
        Child launcher;
        ASSERT_TRUE(launcher.start(launcherPath(), L"driver", workFolder, environmentChanges));
        const auto launched = launcher.ask(c.command);
        ASSERT_TRUE(launched && launched->starts_with(L"launched ")) << narrow(launched.value_or(L"(no answer)"));
        // The driver holds the server's handle until the stop, so its id names it until then.
        const unique_handle server{::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(launched->substr(9)))};
        ASSERT_TRUE(server) << "could not open the server: " << ::GetLastError();
        const auto busyLogged = [&] {
            const auto records = readRecords(probeLog);
            return std::ranges::count_if(records, [](const Record& r) { return r.at(L"role") == L"busy"; });
        };
        ASSERT_TRUE(waitUntil([&] { return busyLogged() >= 3; }, 30s)) << "the server started no busy processes";

        // A server that had died would leave no busy-done line either.
        ASSERT_EQ(::WaitForSingleObject(server.get(), 0), DWORD{WAIT_TIMEOUT})
            << "the server had ended before the stop (or could not be waited on): the stop met no busy server";
        const auto killed = launcher.ask("kill", 20s);
        ASSERT_TRUE(killed && killed->starts_with(L"killed ")) << narrow(killed.value_or(L"(no answer)"));
        const auto stopMs = std::stoul(killed->substr(7));
        RecordProperty("stop_ms_round_" + std::to_string(round), static_cast<int>(stopMs));
        if (c.variable) {
            // A taskkill that ran (it logs before it hangs) hung, and the stop waited out its time. The
            // stop runs none while the list shows a process it cannot prove the server's own, as a busy
            // server's may be: such a round met no hung taskkill, and says so.
            const auto runs = taskkillRuns().size();
            EXPECT_LE(runs, 1u);
            if (runs == 1) {
                ++hungRounds;
                EXPECT_GE(stopMs, taskkillWaitMs - clockTickMs) << "the stop did not wait out the hung taskkill";
            } else {
                std::printf("!!! round %d: the stop ran no taskkill, so it met none hung\n", round);
            }
        }
        expectNothingOutlivedTheStop(launcherFolder);
        const auto records = readRecords(probeLog);
        ASSERT_FALSE(std::ranges::any_of(records, [](const Record& r) { return r.at(L"role") == L"busy-done"; }))
            << "the server had started all its processes before the stop: the stop met no busy server";
        RecordProperty("busy_logged_round_" + std::to_string(round), static_cast<int>(busyLogged()));
        EXPECT_EQ(launcher.finish(), 0u);
    }
    if (c.variable) {
        EXPECT_GE(hungRounds, 1) << "no round's stop ran a taskkill to hang: the case met no hung taskkill";
    }
}
const bool busyStopsRegistered = registerCases("StopLeavesNothingABusyServerStarted", busyStops);

// A folder on the PATH ahead of taskkill's that blocks every look (a network share out of reach)
// holds the search for taskkill, not the stop: the search runs once the server has started, and a
// stop that comes while it is still blocked ends the tree in-process, within the stop's deadline.
class SearchHeld : public ServerControl {
protected:
    // Starts the server with the search for taskkill held by the PATH's first folder; its answer.
    std::optional<std::wstring> launchWithTheSearchHeld() {
        withServer();
        environmentChanges[L"PATH"] = freshFolder(L"unreachable") + L";" + environmentChanges[L"PATH"];
        startDriver();
        auto launched = driver.ask("launch-with-first-path-folder-blocking");
        if (launched && launched->starts_with(L"launched ")) awaitProbeTree();
        return launched;
    }
};

TEST_F(SearchHeld, StopEndsTheTreeInTimeWhileTheSearchForTaskkillIsBlocked) {
    const auto launched = launchWithTheSearchHeld();
    ASSERT_TRUE(launched && launched->starts_with(L"launched ")) << narrow(launched.value_or(L"(no answer)"));

    const auto killed = driver.ask("kill", 20s);
    ASSERT_TRUE(killed && killed->starts_with(L"killed ")) << narrow(killed.value_or(L"(no answer)"))
                                                           << ": the stop waited on the search";
    const unsigned long stopMs = std::stoul(killed->substr(7));
    RecordProperty("stop_ms", static_cast<int>(stopMs));
    EXPECT_LT(stopMs, stopAtOnceMs) << "the stop waited on something";
    expectProbeTreeEnded();
    expectOnlyTheStandinRan(0);
    EXPECT_EQ(driver.ask("state"), L"state id=" + launched->substr(9) + L" handle=0 job=0 stopped=1");
    // The program ends while the search is still held: the system ends that thread with it.
    EXPECT_EQ(driver.finish(), 0u);
}

// The search may return after the stop, while the program ends: here only once the C runtime has
// destroyed every global of the driver (the launcher's record among them, were it destroyed). It
// writes its answer into a record that is still whole, and the program still ends with 0 (7: the
// search never returned; 8: the record did not hold its answer).
TEST_F(SearchHeld, TheSearchForTaskkillReturningAsTheProgramEndsFindsItsRecordWhole) {
    const auto launched = launchWithTheSearchHeld();
    ASSERT_TRUE(launched && launched->starts_with(L"launched ")) << narrow(launched.value_or(L"(no answer)"));
    const auto killed = driver.ask("kill", 20s);
    ASSERT_TRUE(killed && killed->starts_with(L"killed ")) << narrow(killed.value_or(L"(no answer)"));
    expectProbeTreeEnded();
    ASSERT_EQ(driver.ask("release-search-at-exit"), L"armed");
    EXPECT_EQ(driver.finish(20s), 0u);
    expectOnlyTheStandinRan(0);
}

// A look that could not be made is no look: with the process list refused, or cut short by an error
// other than its end (as when memory runs short), the stop cannot tell what taskkill /T would reach,
// so it runs none, and ends the tree by the server it holds and the job. The look says it could not
// look. Without the check, the stop takes the missing entries for no strangers and runs taskkill.
struct UnreadList {
    const char* name;
    const char* queries;  // the driver's name for the list's answer
};
constexpr UnreadList unreadLists[] = {
    {"Refused", "list-refused"},
    {"CutShort", "list-cut-short"},
};
template <>
void TableCase<UnreadList>::TestBody() {
    withServer();
    startDriver();
    const auto launched = driver.ask("launch");
    ASSERT_TRUE(launched && launched->starts_with(L"launched ")) << narrow(launched.value_or(L"(no answer)"));
    awaitProbeTree();
    ASSERT_EQ(driver.ask("state"), L"state id=" + launched->substr(9) + L" handle=1 job=1 stopped=0")
        << "the tree must be in a job for the stop to end it without the list";
    EXPECT_EQ(driver.ask(std::string("look ") + c.queries), std::wstring(L"failed to look"))
        << "a list the look could not read whole was taken for one with no stranger in it";

    const auto killed = driver.ask(std::string("kill-") + c.queries, 20s);
    ASSERT_TRUE(killed && killed->starts_with(L"killed ")) << narrow(killed.value_or(L"(no answer)"));
    const unsigned long stopMs = std::stoul(killed->substr(7));
    RecordProperty("stop_ms", static_cast<int>(stopMs));
    EXPECT_LT(stopMs, stopDeadlineWithRoomMs);
    EXPECT_TRUE(taskkillRuns().empty()) << "the stop ran taskkill on a list it could not read";
    expectOnlyTheStandinRan(0);
    expectProbeTreeEnded();
    EXPECT_EQ(driver.ask("state"), L"state id=" + launched->substr(9) + L" handle=0 job=0 stopped=1");
}
const bool unreadListsRegistered = registerCases("StopRunsNoTaskkillOnAListItCouldNotRead", unreadLists);

// What `times` of the stop's own looks at the tree saw, made by the driver with the job it holds: the
// whole process list read, and every process listed under the server opened and its facts read. A
// look that could not be made fails the test.
struct TreeLooks {
    DWORD slowestMs = 0;
    std::wstring strangers;  // "id<listed parent" of each possible stranger, as the looks answered
};
TreeLooks lookAtTheTree(Child& driver, int times) {
    TreeLooks looks;
    for (int i = 0; i < times; ++i) {
        const auto answer = driver.ask("look", 60s);
        if (!answer || !answer->starts_with(L"looked ")) {
            ADD_FAILURE() << "the driver could not look at the tree: " << narrow(answer.value_or(L"(no answer)"));
            return looks;
        }
        const std::wstring rest = answer->substr(7);
        const size_t blank = rest.find(L' ');
        looks.slowestMs = std::max(looks.slowestMs, static_cast<DWORD>(std::stoul(rest.substr(0, blank))));
        if (blank != std::wstring::npos) looks.strangers += rest.substr(blank);
    }
    return looks;
}

// A case that needs a hung taskkill met none. The stop rightly runs none while a process it cannot
// prove the server's own is listed under the tree (under Wine, one of its long-lived processes whose
// long-gone parent's id the tree was given again): accepted on the first attempt, and only when the
// stop's own looks just before found one; the caller then runs the case once more. `why` follows the
// failure's message.
void acceptNoTaskkillOnlyForAStranger(const TreeLooks& looks, int attempt, const std::string& why = {}) {
    ASSERT_FALSE(looks.strangers.empty())
        << "the stop ran no taskkill, and its own looks just before found nothing it could not prove the server's"
        << why;
    ASSERT_EQ(attempt, 1) << "again the stop met no hung taskkill: possible strangers (id<listed parent)"
                          << narrow(looks.strangers) << " were listed under the tree";
    std::printf("!!! possible strangers (id<listed parent)%ls were listed under the tree, so the stop rightly ran no "
                "taskkill and met none hung: the case runs once more\n",
                looks.strangers.c_str());
}

// Every step of the stop spends from one deadline, from its start: a slow look before taskkill (as on
// a loaded machine) leaves taskkill less of its wait, or none when too little is left to be of use,
// and the stop still ends within the deadline, beyond it only by the work of its last looks. taskkill
// hangs in both, so a stop that gave it its whole wait after the slow look would overrun by seconds.
struct SlowLook {
    const char* name;
    DWORD lookDelayMs;    // added to the stop's first read of the process list
    std::size_t taskkillRuns;
};
// What the stop's last looks at the list and the job (a handful of processes) may take past the
// deadline on a loaded two-core machine under Wine.
constexpr DWORD pastDeadlineRoomMs = 250;
constexpr SlowLook slowLooks[] = {
    {"TaskkillGetsWhatIsLeft", 1400, 1},
    {"TooLittleLeftForTaskkill", 2200, 0},
};
template <>
void TableCase<SlowLook>::TestBody() {
    withServer();
    environmentChanges[L"QUELVIN_TASKKILL_HANG"] = L"1";
    // The case that needs a taskkill runs once more only as acceptNoTaskkillOnlyForAStranger allows.
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ::DeleteFileW(probeLog.c_str());
        ::DeleteFileW(taskkillLog.c_str());
        startDriver();
        const auto launched = driver.ask("launch");
        ASSERT_TRUE(launched && launched->starts_with(L"launched ")) << narrow(launched.value_or(L"(no answer)"));
        awaitProbeTree();
        const TreeLooks looks = lookAtTheTree(driver, 1);

        const auto killed = driver.ask("kill-first-list-slow " + std::to_string(c.lookDelayMs), 20s);
        ASSERT_TRUE(killed && killed->starts_with(L"killed ")) << narrow(killed.value_or(L"(no answer)"));
        const unsigned long stopMs = std::stoul(killed->substr(7));
        RecordProperty("stop_ms", static_cast<int>(stopMs));
        EXPECT_LT(stopMs, stopDeadlineMs + pastDeadlineRoomMs) << "the stop overran its deadline";
        // A taskkill may hang only until the in-process end's and the sweep's least times are left,
        // and the in-process end of these few processes takes well under its own: such a stop is
        // over before the sweep's least time begins. One that gave taskkill its whole wait after the
        // slow look is not.
        if (c.taskkillRuns) {
            EXPECT_LT(stopMs, stopDeadlineMs - jobSweepLeastMs) << "taskkill was given more than the deadline left it";
        }
        expectProbeTreeEnded();
        expectNoTaskkillLeft();
        EXPECT_EQ(driver.ask("state"), L"state id=" + launched->substr(9) + L" handle=0 job=0 stopped=1");
        EXPECT_EQ(driver.finish(), 0u);
        if (c.taskkillRuns == 0 || !taskkillRuns().empty()) {
            // The premise: the look was slow, and a taskkill that ran hung until its share was spent.
            EXPECT_GE(stopMs, c.lookDelayMs + (c.taskkillRuns ? taskkillLeastMs : 0) - clockTickMs)
                << "the slow look or the hung taskkill did not happen";
            expectOnlyTheStandinRan(c.taskkillRuns);
            return;
        }
        ASSERT_NO_FATAL_FAILURE(acceptNoTaskkillOnlyForAStranger(looks, attempt));
    }
}
const bool slowLooksRegistered = registerCases("StopKeepsOneDeadlineWhenTheLookIsSlow", slowLooks);

// A server whose tree holds far more processes than one wait can name (64), stopped with the job's
// list answered as Windows answers it (cut short: both counts 0, ERROR_MORE_DATA). Workers that a
// starter left behind, as `cmd /c start` does, are listed under a parent that has gone: neither
// taskkill nor the walk reaches them, only the job. A chain as deep is reached by both; with
// taskkill hung, the in-process end has what is left of the deadline for it all. Whether taskkill
// works or hangs, nothing is left when the stop returns, within its deadline.
struct BigTree {
    const char* name;
    const wchar_t* shape;     // the probe's variable
    const wchar_t* role;      // the role the count of which the probe logs
    const wchar_t* variable;  // for the stand-in taskkill; null: it works
};
constexpr unsigned bigTreeSize = 256;
// The chain comes first. Every one of its 512 processes (each link has a console host) is listed
// under the server, and Wine hands out freed ids again once 256 are free, the longest-freed first:
// those of the processes that started its services, which still list them as parents. A chain built
// after another big tree has ended takes them, and the services are listed under it (seen on Wine 10
// in one CI run, and in 2 of 2 tries after that). Built first, on the prefix's fresh Wine server, it
// takes new ids only. The worker cases have only four processes listed under the server.
constexpr BigTree bigTrees[] = {
    {"AChainTaskkillHangs", L"QUELVIN_PROBE_CHAIN", L"link", L"QUELVIN_TASKKILL_HANG"},
    {"WorkersAStarterLeftBehindTaskkillWorks", L"QUELVIN_PROBE_WORKERS", L"worker", nullptr},
    {"WorkersAStarterLeftBehindTaskkillHangs", L"QUELVIN_PROBE_WORKERS", L"worker", L"QUELVIN_TASKKILL_HANG"},
};
template <>
void TableCase<BigTree>::TestBody() {
    withServer();
    environmentChanges[c.shape] = std::to_wstring(bigTreeSize);
    if (c.variable) environmentChanges[c.variable] = L"1";
    // A hung taskkill needs a stop that runs taskkill, and the stop runs none while a process it
    // cannot prove the server's own is listed under the tree: a program Wine started long ago (one
    // of its services) whose long-gone parent's id one of the tree's hundreds of processes was given
    // again. Then, and only when its own looks just before the stop said so, the case has met no hung
    // taskkill, and the tree is built once more.
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ::DeleteFileW(probeLog.c_str());
        ::DeleteFileW(taskkillLog.c_str());
        startDriver();
        const auto launched = driver.ask("launch");
        ASSERT_TRUE(launched && launched->starts_with(L"launched ")) << narrow(launched.value_or(L"(no answer)"));
        // Each of the tree's processes logs once it runs, and the starter logs each start that failed.
        unsigned started = 0;
        std::vector<std::wstring> failedStarts;
        const bool accounted = waitUntil([&] {
            const auto records = readRecords(probeLog);
            started = static_cast<unsigned>(std::ranges::count_if(records, [&](const Record& r) { return r.at(L"role") == c.role; }));
            failedStarts.clear();
            for (const auto& r : records)
                if (r.at(L"role") == L"start-failed") failedStarts.push_back(r.at(L"child"));
            return started + failedStarts.size() >= bigTreeSize;
        }, 180s);
        ASSERT_TRUE(failedStarts.empty()) << "Wine failed " << failedStarts.size() << " of the tree's starts, the first with "
                                          << narrow(failedStarts.front());
        ASSERT_TRUE(accounted) << "the server started only " << started << " of its " << bigTreeSize << " processes; "
                               << runningFrom(launcherFolder).size() << " processes run from its folder";
        // The server, its child and grandchild, and the big tree, once a starter has ended.
        size_t running = 0;
        ASSERT_TRUE(waitUntil([&] { return (running = runningFrom(launcherFolder).size()) == bigTreeSize + 3; }, 10s))
            << "the tree is not whole before the stop: " << running << " processes run from the server's folder";

        // The stop looks at the tree at least three times outside taskkill's wait (before taskkill,
        // the walk's first look and the look after it ended something), and its sweep looks at the
        // job, opening every one of its 500-odd members. Windows answers in microseconds a process;
        // Wine's server takes up to a second for a look at the list, and more for the job's. The
        // bound adds three looks at the list and one at the job, as long as each takes just before
        // the stop (the last of each may run past the deadline): on Windows that is next to nothing.
        // So is the job's end there, where TerminateJobObject returns at once; Wine's ends the members
        // one by one before it returns, and the sweep then closes the handles it held: together
        // 1,758 ms for 512 members on Wine 8 here (3.4 ms a member), all of it past the deadline when
        // the walk has used its time. The bound allows 5 ms a member for that.
        const TreeLooks looks = lookAtTheTree(driver, 3);
        RecordProperty("look_ms", static_cast<int>(looks.slowestMs));
        const auto jobLooked = driver.ask("look-job", 60s);
        ASSERT_TRUE(jobLooked && jobLooked->starts_with(L"looked-job ")) << narrow(jobLooked.value_or(L"(no answer)"));
        const DWORD jobLookMs = static_cast<DWORD>(std::stoul(jobLooked->substr(11)));
        RecordProperty("job_look_ms", static_cast<int>(jobLookMs));
        const size_t active = jobLooked->find(L"active=");
        const DWORD jobMembers = active == std::wstring::npos ? 0 : static_cast<DWORD>(std::stoul(jobLooked->substr(active + 7)));
        ASSERT_GE(jobMembers, bigTreeSize) << "the job does not hold the tree: " << narrow(*jobLooked);
        constexpr DWORD wineJobEndPerMemberMs = 5;

        const auto killed = driver.ask("kill-as-windows", 60s);
        ASSERT_TRUE(killed && killed->starts_with(L"killed ")) << narrow(killed.value_or(L"(no answer)"));
        const unsigned long stopMs = std::stoul(killed->substr(7));
        RecordProperty("stop_ms", static_cast<int>(stopMs));
        EXPECT_LT(stopMs, stopDeadlineWithRoomMs + 3 * looks.slowestMs + jobLookMs + wineJobEndPerMemberMs * jobMembers)
            << "a look at the tree took " << looks.slowestMs << " ms, one at the job (" << narrow(jobLooked->substr(11))
            << ") " << jobLookMs << " ms";
        expectNothingOutlivedTheStop(launcherFolder);
        expectNoTaskkillLeft();
        EXPECT_EQ(driver.ask("state"), L"state id=" + launched->substr(9) + L" handle=0 job=0 stopped=1");
        EXPECT_EQ(driver.finish(), 0u);
        if (!c.variable || HasFailure()) return;

        const auto runs = taskkillRuns().size();
        ASSERT_LE(runs, 1u) << "the stop ran taskkill more than once";
        if (runs == 1) {
            EXPECT_GE(stopMs, taskkillWaitMs - clockTickMs) << "the stop did not wait out the hung taskkill: did it hang?";
            return;
        }
        ASSERT_NO_FATAL_FAILURE(acceptNoTaskkillOnlyForAStranger(
            looks, attempt,
            " (the slowest took " + std::to_string(looks.slowestMs) + " ms: a look before taskkill that leaves less than " +
                std::to_string(taskkillLeastMs) + " ms of taskkill's share, after the stop's last " +
                std::to_string(inProcessEndWithSweepLeastMs) + " ms, also starts none)"));
    }
}
const bool bigTreesRegistered = registerCases("StopEndsEveryProcessOfABigTree", bigTrees);

// Always skipped under Wine 8 and Wine 10 (see below); CTest lists it apart as server-long-path, shown as skipped.
TEST(ExecutableDir, FindsItsFolderBeyondMaxPath) {
    // Nest folders until the driver's full path is well past MAX_PATH.
    std::wstring folder = L"\\\\?\\" + freshFolder(L"long");
    while (folder.size() < 320) {
        folder += L"\\" + std::wstring(40, L'd');
        ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr)) << ::GetLastError();
    }
    ASSERT_TRUE(copyInto(testInput(L"QUELVIN_TEST_DRIVER"), folder, L"quelvin-launcher.exe"));
    Child driver;
    const bool started = driver.start(folder + L"\\quelvin-launcher.exe", L"driver", environment(L"TEMP"), {}) ||
                         driver.start(folder.substr(4) + L"\\quelvin-launcher.exe", L"driver", environment(L"TEMP"), {});
    // Neither Wine 8 nor Wine 10 can start a program whose path exceeds MAX_PATH (errors 6 and 2);
    // Windows with long paths enabled can.
    if (!started) GTEST_SKIP() << "this system cannot start a program beyond MAX_PATH (error " << ::GetLastError() << ")";
    const auto answer = driver.ask("dir");
    ASSERT_TRUE(answer.has_value());
    // Windows may report the module with or without the \\?\ prefix; the folder must be whole either way.
    EXPECT_TRUE(*answer == L"dir " + folder || *answer == L"dir " + folder.substr(4)) << narrow(*answer);
}

TEST(CommandLine, RoundTripsThroughCommandLineToArgvW) {
    const std::wstring_view arguments[] = {
        L"--open-browser", L"", L"two words", L"tab\tinside", L"say \"hi\"", L"\"", L"trailing\\",
        L"trailing with blank\\", L"\\\\server\\share\\", L"a\\\\\"b", L"\\\"", L"\u00fc\u540d \u00e9",
    };
    for (std::wstring_view argument : arguments) {
        const std::wstring commandLine = quelvin::buildCommandLine({L"C:\\dir with blank\\quelvin-server.exe", argument});
        int count = 0;
        LPWSTR* argv = ::CommandLineToArgvW(commandLine.c_str(), &count);
        ASSERT_NE(argv, nullptr);
        ASSERT_EQ(count, 2) << narrow(commandLine);
        EXPECT_EQ(std::wstring(argv[0]), L"C:\\dir with blank\\quelvin-server.exe");
        EXPECT_EQ(std::wstring(argv[1]), argument) << narrow(commandLine);
        ::LocalFree(argv);
    }
}

}  // namespace
