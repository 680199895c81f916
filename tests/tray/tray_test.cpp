// The real Tray, driven with real window messages on this (main) thread, with a recording stand-in
// for Shell_NotifyIconW: Wine shows a tooltip without NIF_SHOWTIP and drops a dead window's icon
// by itself, so only the recording can show what Windows would get.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "icon.hpp"
#include "tray.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tray outlives every thread that may still use it; a type that could be destroyed could be
// put on a stack frame that returns while the quit watcher is still inside quit().
static_assert(!std::is_destructible_v<quelvin::Tray>);

constexpr auto bound = 10s;  // for anything that should happen at once

// Under Wine standard output is a pipe, fully buffered: a test killed by its timeout would
// otherwise take the names of the tests that ran, and their failures, with it.
[[maybe_unused]] const int unbufferedOutput = std::setvbuf(stdout, nullptr, _IONBF, 0);

// A one-way switch that can be waited for with a bound.
class Flag {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        set_ = false;
    }
    [[nodiscard]] bool isSet() {
        std::lock_guard lock(mutex_);
        return set_;
    }
    [[nodiscard]] bool waitFor(std::chrono::milliseconds limit = bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// --- the shell stand-in ----------------------------------------------------------------------

struct ShellCall {
    DWORD message;
    UINT flags;
    UINT callbackMessage;
    std::wstring tip;
    bool icon;
    UINT version;
    DWORD thread;
    Clock::time_point time;
};

// Keeps one icon the way the shell does: an add fails while it is there (or while told to fail),
// and the other calls fail while it is not.
struct Shell {
    std::mutex mutex;
    std::vector<ShellCall> calls;
    int addsToRefuse = 0;
    bool refuseVersion = false;
    bool present = false;

    std::vector<ShellCall> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
    int count(DWORD message) {
        int n = 0;
        for (const auto& c : snapshot()) n += c.message == message;
        return n;
    }
};
Shell* shell = nullptr;

BOOL WINAPI recordNotifyIcon(DWORD message, PNOTIFYICONDATAW data) {
    std::lock_guard lock(shell->mutex);
    shell->calls.push_back({message, data->uFlags, data->uCallbackMessage, data->szTip, data->hIcon != nullptr,
                            data->uVersion, GetCurrentThreadId(), Clock::now()});
    switch (message) {
    case NIM_ADD:
        if (shell->addsToRefuse > 0) {
            --shell->addsToRefuse;
            return FALSE;
        }
        if (shell->present) return FALSE;
        shell->present = true;
        return TRUE;
    case NIM_SETVERSION:
        return shell->present && !shell->refuseVersion;
    case NIM_DELETE:
        return std::exchange(shell->present, false);
    default:
        return shell->present;
    }
}

// --- watching the window's thread ------------------------------------------------------------

// Hooks on this thread, which runs the tray's loop: menu windows as they are created (each is
// closed at once, or its first item chosen), timer messages for the tray, and WM_DESTROY.
struct LoopWatch {
    std::atomic<int> menusOpened{0};
    std::atomic<bool> chooseFirstItem{false};
    std::mutex mutex;
    std::vector<UINT_PTR> timerIds;
    Flag destroyEntered;
    // Asked for with probeMessage: whether the tray's window still had the timer it used.
    std::atomic<int> timerLeft{-1};
    UINT probeMessage = RegisterWindowMessageW(L"QuelvinTrayTestProbe");
    HHOOK hooks[3]{};
};
LoopWatch* watch = nullptr;

LRESULT CALLBACK onCbt(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND) {
        const auto* create = reinterpret_cast<CBT_CREATEWNDW*>(lParam)->lpcs;
        const HWND tray = FindWindowW(quelvin::trayWindowClass, nullptr);
        // The pop-up menu's window class is the atom 32768. Its loop reads keys from this thread.
        if (IS_INTRESOURCE(create->lpszClass) && LOWORD(reinterpret_cast<ULONG_PTR>(create->lpszClass)) == 32768) {
            ++watch->menusOpened;
            if (watch->chooseFirstItem) {
                PostMessageW(tray, WM_KEYDOWN, VK_DOWN, 0);
                PostMessageW(tray, WM_KEYDOWN, VK_RETURN, 0);
            } else {
                PostMessageW(tray, WM_KEYDOWN, VK_ESCAPE, 0);
            }
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK onGetMessage(int code, WPARAM wParam, LPARAM lParam) {
    const auto* msg = reinterpret_cast<MSG*>(lParam);
    if (code == HC_ACTION && wParam == PM_REMOVE && msg->hwnd) {
        if (msg->message == WM_TIMER) {
            std::lock_guard lock(watch->mutex);
            watch->timerIds.push_back(msg->wParam);
        } else if (msg->message == watch->probeMessage) {
            std::lock_guard lock(watch->mutex);
            bool left = false;
            // KillTimer works only on the window's own thread, which is this one.
            for (const UINT_PTR id : watch->timerIds) left = KillTimer(msg->hwnd, id) || left;
            watch->timerLeft = left;
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK onCallWindow(int code, WPARAM wParam, LPARAM lParam) {
    const auto* sent = reinterpret_cast<CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && sent->message == WM_DESTROY) watch->destroyEntered.set();
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// --- one run of a tray -----------------------------------------------------------------------

struct TrayRun;
TrayRun* active = nullptr;

// Runs a fresh Tray on this thread, as the launcher does, with the icon, tooltip and item of the
// launcher set by its ready action. `drive` runs on a thread of its own once the ready action is
// done; the exit action is recorded and can be held open.
struct TrayRun {
    Shell shellState;
    LoopWatch loop;
    quelvin::Tray* tray = new quelvin::Tray(recordNotifyIcon);  // never freed, as in the launcher
    quelvin::TrayItem* item = nullptr;
    HWND hwnd = nullptr;
    DWORD loopThread = GetCurrentThreadId();
    Flag ready;

    std::atomic<int> exitRuns{0};
    Flag exitStarted;
    Flag exitFinished;
    Flag releaseExit;  // set unless a test holds the exit action open
    std::atomic<int> shellCallsAtExit{-1};
    std::atomic<bool> deletedBeforeExit{false};

    bool runResult = false;
    bool exitFinishedWhenRunReturned = false;
    Flag runReturned;

    TrayRun() {
        shell = &shellState;
        watch = &loop;
        active = this;
        releaseExit.set();
        const DWORD thread = GetCurrentThreadId();
        loop.hooks[0] = SetWindowsHookExW(WH_CBT, onCbt, nullptr, thread);
        loop.hooks[1] = SetWindowsHookExW(WH_GETMESSAGE, onGetMessage, nullptr, thread);
        loop.hooks[2] = SetWindowsHookExW(WH_CALLWNDPROC, onCallWindow, nullptr, thread);
    }
    ~TrayRun() {
        for (HHOOK hook : loop.hooks) UnhookWindowsHookEx(hook);
        // Whatever the endings left in this thread's queue (a stray WM_QUIT that came late, a
        // posted close for a window that is gone) must not reach the next test's loop.
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
        active = nullptr;
        watch = nullptr;
        shell = nullptr;
    }

    static void onReady(quelvin::Tray& tray) {
        TrayRun& self = *active;
        // The launcher's own file, from this program's copy of its resources.
        EXPECT_TRUE(tray.setIcon(quelvin::trayIconImage()));
        tray.setTooltip(L"Quelvin");
        self.item = tray.addMenuItem(L"Quit Quelvin", L"Shut down the Quelvin server");
        self.hwnd = FindWindowW(quelvin::trayWindowClass, nullptr);
        self.ready.set();
    }
    static void onExit() {
        TrayRun& self = *active;
        const auto calls = self.shellState.snapshot();
        self.shellCallsAtExit = static_cast<int>(calls.size());
        self.deletedBeforeExit = !calls.empty() && calls.back().message == NIM_DELETE;
        ++self.exitRuns;
        self.exitStarted.set();
        EXPECT_TRUE(self.releaseExit.waitFor(30s)) << "the exit action was held open too long";
        self.exitFinished.set();
    }

    // Asks the window's thread whether the tray still has a timer (read afterwards from
    // loop.timerLeft), then quits.
    void checkTimersThenQuit() {
        PostMessageW(hwnd, loop.probeMessage, 0, 0);
        const auto deadline = Clock::now() + bound;
        while (loop.timerLeft < 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        tray->quit();
    }

    // Runs the tray here; `drive` gets the run once the ready action has returned.
    void run(const std::function<void(TrayRun&)>& drive) {
        std::thread driver([&] {
            if (!ready.waitFor()) {
                ADD_FAILURE() << "the ready action did not run";
                PostThreadMessageW(loopThread, WM_QUIT, 0, 0);
                return;
            }
            drive(*this);
            // A test that stopped early must not leave the loop running.
            releaseExit.set();
            if (!runReturned.waitFor()) {
                ADD_FAILURE() << "the tray did not end";
                PostMessageW(hwnd, WM_CLOSE, 0, 0);
                PostThreadMessageW(loopThread, WM_QUIT, 0, 0);
            }
        });
        runResult = tray->run(onReady, onExit);
        exitFinishedWhenRunReturned = exitFinished.isSet();
        runReturned.set();
        driver.join();
    }
};

void postStrayQuit(TrayRun& run) { PostThreadMessageW(run.loopThread, WM_QUIT, 0, 0); }

// Which comes first when the tray ends: the icon's delete (the user is watching a Quit) or the
// exit action's stop (the session's end, where Windows gives 5 s and nobody watches the icon).
enum class First { icon, stop, either };

// After any ending: the exit action ran once and the icon was deleted once, in the order asked,
// and nothing else reached the shell after the exit action began; all shell calls came from the
// window's thread; the window is gone.
void expectEndedOnce(TrayRun& run, First first = First::icon) {
    EXPECT_TRUE(run.runResult);
    EXPECT_EQ(run.exitRuns, 1);
    const auto calls = run.shellState.snapshot();
    EXPECT_EQ(run.shellState.count(NIM_DELETE), 1);
    const int atExit = run.shellCallsAtExit.load();
    const bool iconFirst = run.deletedBeforeExit && static_cast<int>(calls.size()) == atExit;
    const bool stopFirst = !run.deletedBeforeExit && static_cast<int>(calls.size()) == atExit + 1 &&
                           calls.back().message == NIM_DELETE;
    switch (first) {
    case First::icon:
        EXPECT_TRUE(iconFirst) << "not the icon's delete, then the exit action, then nothing";
        break;
    case First::stop:
        EXPECT_TRUE(stopFirst) << "not the exit action, then the icon's delete alone";
        break;
    case First::either:
        EXPECT_TRUE(iconFirst || stopFirst) << "the shell was called after the end";
        break;
    }
    for (const auto& call : calls) EXPECT_EQ(call.thread, run.loopThread) << "a shell call from another thread";
    EXPECT_FALSE(IsWindow(run.hwnd));
}

// --- the tests -------------------------------------------------------------------------------

TEST(Tray, TellsTheShellAddWithTooltipThenVersionThenChangesThenDeleteBeforeTheExitAction) {
    TrayRun run;
    run.run([](TrayRun& r) { r.tray->quit(); });
    expectEndedOnce(run);

    const auto calls = run.shellState.snapshot();
    ASSERT_EQ(calls.size(), 5u);
    // The add comes before the ready action, so it carries no image yet.
    EXPECT_EQ(calls[0].message, NIM_ADD);
    EXPECT_EQ(calls[0].flags, UINT{NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP});
    EXPECT_NE(calls[0].callbackMessage, 0u);
    EXPECT_EQ(calls[1].message, NIM_SETVERSION);
    EXPECT_EQ(calls[1].version, UINT{NOTIFYICON_VERSION_4});
    EXPECT_EQ(calls[2].message, NIM_MODIFY);
    EXPECT_EQ(calls[2].flags, UINT{NIF_ICON});
    EXPECT_TRUE(calls[2].icon);
    EXPECT_EQ(calls[3].message, NIM_MODIFY);
    // Version 4 shows no standard tooltip without NIF_SHOWTIP.
    EXPECT_EQ(calls[3].flags, UINT{NIF_TIP | NIF_SHOWTIP});
    EXPECT_EQ(calls[3].tip, L"Quelvin");
    EXPECT_EQ(calls[4].message, NIM_DELETE);
}

enum class Ending { quit, close, destroy, endSession, endSessionCancelled, installerClose, strayQuit };

void end(TrayRun& run, Ending ending) {
    switch (ending) {
    case Ending::quit: run.tray->quit(); break;
    // As taskkill without /F closes a program.
    case Ending::close: PostMessageW(run.hwnd, WM_CLOSE, 0, 0); break;
    case Ending::destroy: SendMessageW(run.hwnd, WM_DESTROY, 0, 0); break;
    case Ending::endSession:
        SendMessageW(run.hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        SendMessageW(run.hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        break;
    case Ending::endSessionCancelled: SendMessageW(run.hwnd, WM_ENDSESSION, FALSE, 0); break;
    // As Restart Manager closes a program for an installer, while the session goes on.
    case Ending::installerClose:
        SendMessageW(run.hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP);
        SendMessageW(run.hwnd, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP);
        break;
    case Ending::strayQuit: postStrayQuit(run); break;
    }
}

TEST(Tray, RunsTheExitActionOnceWhateverEndsItInAnyOrderFromAnyThread) {
    using enum Ending;
    struct Case {
        const char* what;
        std::vector<Ending> endings;
        bool together;  // all at once from threads of their own, else one after another
        First first;    // set by the ending that comes first
    };
    const Case cases[] = {
        {"quit", {quit}, false, First::icon},
        {"closed from outside", {close}, false, First::icon},
        {"WM_DESTROY sent", {destroy}, false, First::icon},
        {"stray WM_QUIT", {strayQuit}, false, First::icon},
        {"session end, then closed", {endSession, close}, false, First::stop},
        {"session end, then quit", {endSession, quit}, false, First::stop},
        {"installer's close, then quit", {installerClose, quit}, false, First::stop},
        {"stray WM_QUIT, then quit", {strayQuit, quit}, false, First::icon},
        {"closed, then quit", {close, quit}, false, First::icon},
        {"quit, then stray WM_QUIT", {quit, strayQuit}, false, First::icon},
        {"all at once", {quit, close, strayQuit, endSession, installerClose, quit, destroy}, true, First::either},
        {"quit and stray WM_QUIT at once", {strayQuit, quit, strayQuit}, true, First::icon},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrayRun run;
        run.run([&](TrayRun& r) {
            std::vector<std::thread> threads;
            for (const Ending ending : c.endings) {
                threads.emplace_back([&r, ending] { end(r, ending); });
                if (!c.together) threads.back().join();
            }
            for (auto& t : threads)
                if (t.joinable()) t.join();
        });
        expectEndedOnce(run, c.first);
    }
}

// A real session's end: the stop, then the icon, and the loop is left running, since the system
// ends the process; only a later close ends it here.
TEST(Tray, AtTheSessionsEndStopsFirstThenDeletesTheIconAndKeepsRunning) {
    TrayRun run;
    run.run([](TrayRun& r) {
        end(r, Ending::endSession);
        // The message has been handled when SendMessage returns.
        EXPECT_EQ(r.exitRuns, 1);
        EXPECT_TRUE(r.exitFinished.isSet());
        EXPECT_FALSE(r.runReturned.waitFor(300ms)) << "the session's end ended the loop";
        EXPECT_TRUE(IsWindow(r.hwnd));
        end(r, Ending::close);
    });
    expectEndedOnce(run, First::stop);
}

// An installer closes the launcher through Restart Manager while the session goes on: the tree is
// stopped once, the icon goes, and the tray ends by itself, so that the launcher exits.
TEST(Tray, AnInstallersCloseStopsOnceThenEndsByItself) {
    TrayRun run;
    run.run([](TrayRun& r) {
        // The launcher agrees to close; Restart Manager would otherwise report it as in use.
        EXPECT_TRUE(SendMessageW(r.hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP));
        EXPECT_EQ(r.exitRuns, 0) << "the stop ran before the close was confirmed";
        SendMessageW(r.hwnd, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP);
        EXPECT_EQ(r.exitRuns, 1);
        EXPECT_TRUE(r.runReturned.waitFor()) << "the tray did not end after an installer's close";
    });
    expectEndedOnce(run, First::stop);
}

TEST(Tray, RunsNoExitActionForACancelledSessionEnd) {
    TrayRun run;
    run.run([](TrayRun& r) {
        end(r, Ending::endSessionCancelled);
        // The message has been handled when SendMessage returns.
        EXPECT_EQ(r.exitRuns, 0);
        EXPECT_EQ(r.shellState.count(NIM_DELETE), 0);
        EXPECT_TRUE(IsWindow(r.hwnd));
        end(r, Ending::close);
    });
    expectEndedOnce(run);
}

// Closed from outside (taskkill without /F) while a quit's exit action still runs: the window's end
// waits for that action instead of running its own, and run() returns only once it is done.
TEST(Tray, ClosedFromOutsideWhileAQuitsExitActionRuns) {
    TrayRun run;
    run.releaseExit.clear();
    Flag quitReturned;
    std::thread quitter;
    run.run([&](TrayRun& r) {
        quitter = std::thread([&] {
            r.tray->quit();
            quitReturned.set();
        });
        ASSERT_TRUE(r.exitStarted.waitFor());
        PostMessageW(r.hwnd, WM_CLOSE, 0, 0);
        // The race is real only if the window's end began while the quit's exit action runs.
        ASSERT_TRUE(r.loop.destroyEntered.waitFor()) << "WM_CLOSE did not start the window's end";
        ASSERT_FALSE(r.exitFinished.isSet()) << "the exit action ended before the close arrived";
        // Given time to go wrong: the window's end must wait for the quit's exit action.
        EXPECT_FALSE(r.runReturned.waitFor(300ms)) << "run() returned while the quit's exit action still ran";
        r.releaseExit.set();
    });
    EXPECT_TRUE(run.exitFinishedWhenRunReturned) << "run() returned while the exit action still ran";
    EXPECT_TRUE(quitReturned.waitFor());
    quitter.join();
    expectEndedOnce(run);
}

// The launcher's road when the close comes while the quit watcher's stop still runs: the window's
// end runs the exit action (the stop, serialised with the watcher's), the loop ends and run()
// returns; only then does the watcher ask the tray to quit. The tray is still there for it, and
// the late quit finds nothing left to do.
TEST(Tray, AQuitAfterRunHasReturnedIsHarmless) {
    TrayRun run;
    // The exit action stands for the stop that the window's end runs: it waits for the watcher's.
    run.releaseExit.clear();
    Flag watcherStopRunning, quitReturned;
    std::thread watcher;
    run.run([&](TrayRun& r) {
        watcher = std::thread([&] {
            watcherStopRunning.set();
            // The watcher's stop, which ends when the exit action is let go.
            ASSERT_TRUE(r.exitFinished.waitFor());
            ASSERT_TRUE(r.runReturned.waitFor()) << "run() did not return after the close";
            r.tray->quit();
            quitReturned.set();
        });
        ASSERT_TRUE(watcherStopRunning.waitFor());
        PostMessageW(r.hwnd, WM_CLOSE, 0, 0);
        ASSERT_TRUE(r.exitStarted.waitFor());
        EXPECT_FALSE(quitReturned.isSet());
        r.releaseExit.set();
    });
    ASSERT_TRUE(quitReturned.waitFor()) << "a quit after the end did not return";
    watcher.join();
    expectEndedOnce(run);
}

// At sign-in the shell may refuse the add (not up yet, or too busy to answer in time) and a shell
// that was only busy never broadcasts "TaskbarCreated": the tray retries with a growing delay.
TEST(Tray, RetriesARefusedAddUntilTheIconIsShownThenKeepsNoTimer) {
    TrayRun run;
    run.shellState.addsToRefuse = 3;
    run.run([](TrayRun& r) {
        const auto deadline = Clock::now() + 20s;
        while (r.shellState.count(NIM_ADD) < 4 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(r.shellState.count(NIM_ADD), 4) << "the add was not retried";
        r.checkTimersThenQuit();
    });
    expectEndedOnce(run);
    EXPECT_EQ(run.loop.timerLeft, 0) << "a timer was left once the icon was shown";

    std::vector<ShellCall> adds;
    const auto calls = run.shellState.snapshot();
    for (const auto& call : calls)
        if (call.message == NIM_ADD) adds.push_back(call);
    ASSERT_EQ(adds.size(), 4u);
    // 1, 2 and 4 seconds apart.
    for (std::size_t i = 1; i < adds.size(); ++i) {
        const auto gap = adds[i].time - adds[i - 1].time;
        const auto expected = std::chrono::milliseconds(1000 << (i - 1));
        EXPECT_GE(gap, expected - 100ms) << "retry " << i;
        EXPECT_LT(gap, expected + 1500ms) << "retry " << i;
    }
    // The add that took carries the image and the tooltip set meanwhile, and version 4 follows.
    const ShellCall& shown = adds.back();
    EXPECT_EQ(shown.flags, UINT{NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | NIF_ICON});
    EXPECT_TRUE(shown.icon);
    EXPECT_EQ(shown.tip, L"Quelvin");
    const auto after = std::find_if(calls.begin(), calls.end(), [&](const ShellCall& c) { return c.time == shown.time && c.message == NIM_ADD; });
    ASSERT_NE(after + 1, calls.end());
    EXPECT_EQ((after + 1)->message, NIM_SETVERSION);
}

// "TaskbarCreated" adds the icon at once, without waiting for the retry, and ends the retries.
TEST(Tray, AddsAtOnceOnTaskbarCreatedWhileARetryWaits) {
    TrayRun run;
    run.shellState.addsToRefuse = 1;
    run.run([](TrayRun& r) {
        EXPECT_EQ(r.shellState.count(NIM_ADD), 1);
        const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
        SendMessageW(r.hwnd, taskbarCreated, 0, 0);
        EXPECT_EQ(r.shellState.count(NIM_ADD), 2);
        EXPECT_EQ(r.shellState.count(NIM_SETVERSION), 1);
        // A second announcement finds the icon there and updates it instead of adding another.
        SendMessageW(r.hwnd, taskbarCreated, 0, 0);
        EXPECT_EQ(r.shellState.count(NIM_ADD), 3);
        EXPECT_EQ(r.shellState.snapshot().back().message, NIM_SETVERSION);
        r.checkTimersThenQuit();
    });
    expectEndedOnce(run);
    EXPECT_EQ(run.loop.timerLeft, 0) << "the retry timer was left running";
}

// Clicks reach the tray as the shell reports them: with version 4 as pairs (the release, then
// NIN_SELECT or WM_CONTEXTMENU), without it as plain mouse messages. Each gesture opens the menu
// once, whichever button.
TEST(Tray, EachClickOpensTheMenuOnceWithOrWithoutVersion4) {
    struct Case {
        const char* what;
        bool refuseVersion;
        std::vector<UINT> events;  // what the shell sends for one gesture
        int menus;
    };
    const Case cases[] = {
        {"version 4, left", false, {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP, NIN_SELECT}, 1},
        {"version 4, right", false, {WM_MOUSEMOVE, WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU}, 1},
        {"version 4, keyboard", false, {NIN_KEYSELECT}, 1},
        {"version 4, hover", false, {WM_MOUSEMOVE, NIN_POPUPOPEN, NIN_POPUPCLOSE}, 0},
        {"refused, left", true, {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP}, 1},
        {"refused, right", true, {WM_MOUSEMOVE, WM_RBUTTONDOWN, WM_RBUTTONUP}, 1},
        {"refused, hover", true, {WM_MOUSEMOVE}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrayRun run;
        run.shellState.refuseVersion = c.refuseVersion;
        run.run([&](TrayRun& r) {
            const auto calls = r.shellState.snapshot();
            const UINT notify = calls.at(0).callbackMessage;
            for (const UINT event : c.events) {
                // Version 4: the event in the low word, the icon id in the high word, the point in
                // wParam; before it: the icon id in wParam and the mouse message in lParam.
                if (c.refuseVersion)
                    SendMessageW(r.hwnd, notify, quelvin::trayIconId, event);
                else
                    SendMessageW(r.hwnd, notify, MAKEWPARAM(200, 700), MAKELPARAM(event, quelvin::trayIconId));
            }
            EXPECT_EQ(r.loop.menusOpened, c.menus);
            // Each menu was closed with Esc, which leaves the keyboard on the tray's invisible
            // window unless the notification area is given the focus back.
            EXPECT_EQ(r.shellState.count(NIM_SETFOCUS), c.menus);
            r.tray->quit();
        });
        expectEndedOnce(run);
    }
}

TEST(Tray, AChoiceInTheMenuReachesTheWaitingItem) {
    TrayRun run;
    run.loop.chooseFirstItem = true;
    Flag chosen;
    std::thread waiter;
    run.run([&](TrayRun& r) {
        Flag waiting;
        waiter = std::thread([&] {
            waiting.set();
            r.item->waitForChoice();
            chosen.set();
        });
        ASSERT_TRUE(waiting.waitFor());
        const UINT notify = r.shellState.snapshot().at(0).callbackMessage;
        // The waiter may not be inside its wait yet, and a choice nobody waits for is dropped:
        // open the menu again until the choice arrives.
        const auto deadline = Clock::now() + bound;
        while (!chosen.isSet() && Clock::now() < deadline) {
            SendMessageW(r.hwnd, notify, MAKEWPARAM(200, 700), MAKELPARAM(WM_CONTEXTMENU, quelvin::trayIconId));
            std::this_thread::sleep_for(50ms);
        }
        r.tray->quit();
    });
    EXPECT_TRUE(chosen.isSet());
    waiter.join();
    expectEndedOnce(run);
    // A choice ends the launcher: no focus to hand back.
    EXPECT_EQ(run.shellState.count(NIM_SETFOCUS), 0);
    EXPECT_EQ(&run.item->tray(), run.tray);
}

}  // namespace
