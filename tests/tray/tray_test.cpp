// The real Tray, driven with real window messages on this (main) thread, with a recording stand-in
// for Shell_NotifyIconW: Wine shows a tooltip without NIF_SHOWTIP and drops a dead window's icon
// by itself, so only the recording can show what Windows would get.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "bounded.hpp"
#include "icon.hpp"
#include "tray.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tray outlives every thread that may still use it; a type that could be destroyed could be
// put on a stack frame that returns while the quit watcher is still inside quit().
static_assert(!std::is_destructible_v<quelvin::Tray>);

using bounded::Flag;
constexpr auto bound = bounded::limit;  // for anything that should happen at once
// For a whole run of the tray, the slowest test's (about 8 s of retries) with room to spare.
constexpr auto runLimit = 30s;

// Under Wine standard output is a pipe, fully buffered: a test killed by its timeout would
// otherwise take the names of the tests that ran, and their failures, with it.
[[maybe_unused]] const int unbufferedOutput = std::setvbuf(stdout, nullptr, _IONBF, 0);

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
    int iconSize;  // the image's width, 0 without one
};

int iconWidth(HICON icon) {
    ICONINFO info{};
    if (!icon || !GetIconInfo(icon, &info)) return 0;
    BITMAP bitmap{};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return bitmap.bmWidth;
}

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
                            data->uVersion, GetCurrentThreadId(), Clock::now(),
                            (data->uFlags & NIF_ICON) ? iconWidth(data->hIcon) : 0});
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

// How each menu is closed, with input the menu's loop reads from this thread as it would a user's.
enum class MenuClose { escape, alt, f10, clickElsewhere, keyThenClickElsewhere, chooseFirstItem };

// Hooks on this thread, which runs the tray's loop: menu windows as they are created (each is
// closed at once, or its first item chosen), timer messages for the tray, and WM_DESTROY.
struct LoopWatch {
    std::atomic<int> menusOpened{0};
    std::atomic<MenuClose> close{MenuClose::escape};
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
            // A button pressed far from the menu (anchored at 200,700), in screen coordinates.
            const LPARAM elsewhere = MAKELPARAM(5, 5);
            switch (watch->close.load()) {
            case MenuClose::escape: PostMessageW(tray, WM_KEYDOWN, VK_ESCAPE, 0); break;
            case MenuClose::alt: PostMessageW(tray, WM_SYSKEYDOWN, VK_MENU, 0x20000000); break;
            case MenuClose::f10: PostMessageW(tray, WM_SYSKEYDOWN, VK_F10, 0); break;
            case MenuClose::clickElsewhere: PostMessageW(tray, WM_LBUTTONDOWN, MK_LBUTTON, elsewhere); break;
            case MenuClose::keyThenClickElsewhere:
                PostMessageW(tray, WM_KEYDOWN, VK_DOWN, 0);
                PostMessageW(tray, WM_LBUTTONDOWN, MK_LBUTTON, elsewhere);
                break;
            case MenuClose::chooseFirstItem:
                PostMessageW(tray, WM_KEYDOWN, VK_DOWN, 0);
                PostMessageW(tray, WM_KEYDOWN, VK_RETURN, 0);
                break;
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
    quelvin::Tray* tray;  // never freed, as in the launcher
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

    explicit TrayRun(quelvin::FunctionLookup lookup = nullptr) : tray(new quelvin::Tray(recordNotifyIcon, lookup)) {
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
        EXPECT_TRUE(tray.setIcon(quelvin::trayIconImage(), quelvin::trayIconSizes()));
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
        EXPECT_TRUE(self.releaseExit.waitFor(2 * bound)) << "the exit action was held open too long";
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
        // Once run() has returned nobody serves the window: a driver still inside a call into the
        // tray then (a quit() that waits for a window left behind) is blocked for good.
        bounded::Threads driver("the test's driver (still in a call into the tray after run() returned)");
        driver.start([&] {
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
                if (!runReturned.waitFor()) bounded::abandon("the tray's loop did not end even on WM_CLOSE and WM_QUIT");
            }
        });
        // The last guard, for a driver blocked while the loop still runs, with nobody left to end it.
        bounded::Threads watchdog("the watchdog of run()");
        watchdog.start([&] {
            if (!runReturned.waitFor(runLimit))
                bounded::abandon("run() did not return within " + std::to_string(runLimit.count()) + " s");
        });
        runResult = tray->run(onReady, onExit);
        exitFinishedWhenRunReturned = exitFinished.isSet();
        runReturned.set();
        // Later than the driver's own limits, so that a blocked call inside it reports itself first.
        driver.join(2 * bound);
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
    EXPECT_EQ(run.exitRuns, 1) << "the exit action did not run exactly once";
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
    EXPECT_FALSE(IsWindow(run.hwnd)) << "the window outlived the tray's end";
}

// --- the tests -------------------------------------------------------------------------------

TEST(Tray, TellsTheShellAddWithTooltipThenImageThenVersionThenTooltipThenDeleteBeforeTheExitAction) {
    TrayRun run;
    run.run([](TrayRun& r) { r.tray->quit(); });
    expectEndedOnce(run);

    const auto calls = run.shellState.snapshot();
    ASSERT_EQ(calls.size(), 5u);
    // The add comes before the ready action, so it carries no image yet.
    EXPECT_EQ(calls[0].message, NIM_ADD);
    EXPECT_EQ(calls[0].flags, UINT{NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP});
    EXPECT_NE(calls[0].callbackMessage, 0u);
    // The image straight after the add: each call is a round trip to the shell, and the icon shows
    // only once it has its image.
    EXPECT_EQ(calls[1].message, NIM_MODIFY);
    EXPECT_EQ(calls[1].flags, UINT{NIF_ICON});
    EXPECT_TRUE(calls[1].icon);
    EXPECT_EQ(calls[2].message, NIM_SETVERSION);
    EXPECT_EQ(calls[2].version, UINT{NOTIFYICON_VERSION_4});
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
        std::vector<Ending> endings;  // each from a thread of its own, once the one before has returned
        First first;                  // set by the ending that comes first
    };
    const Case cases[] = {
        {"quit", {quit}, First::icon},
        {"closed from outside", {close}, First::icon},
        {"WM_DESTROY sent", {destroy}, First::icon},
        {"stray WM_QUIT", {strayQuit}, First::icon},
        {"session end, then closed", {endSession, close}, First::stop},
        {"session end, then quit", {endSession, quit}, First::stop},
        {"installer's close, then quit", {installerClose, quit}, First::stop},
        {"stray WM_QUIT, then quit", {strayQuit, quit}, First::icon},
        {"closed, then quit", {close, quit}, First::icon},
        {"quit, then stray WM_QUIT", {quit, strayQuit}, First::icon},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrayRun run;
        run.run([&](TrayRun& r) {
            for (const Ending ending : c.endings) {
                bounded::Threads one(std::string(c.what) + ": an ending's call into the tray");
                one.start([&r, ending] { end(r, ending); });
                one.join();
            }
        });
        expectEndedOnce(run, c.first);
    }
}

// Issues `ending` so that its return proves it reached the tray: a posted message, or a message
// sent without waiting for the reply, is queued for the window once the call returns (a waiting
// send would block behind an exit action held on the window's thread, proving nothing). A quit
// proves its arrival by the caller (see below). False if the call failed.
bool arrive(TrayRun& run, Ending ending) {
    switch (ending) {
    case Ending::quit: run.tray->quit(); return true;
    case Ending::close: return PostMessageW(run.hwnd, WM_CLOSE, 0, 0);
    case Ending::destroy: return SendNotifyMessageW(run.hwnd, WM_DESTROY, 0, 0);
    case Ending::endSession:
        return SendNotifyMessageW(run.hwnd, WM_QUERYENDSESSION, 0, 0) &&
               SendNotifyMessageW(run.hwnd, WM_ENDSESSION, TRUE, 0);
    case Ending::endSessionCancelled: return SendNotifyMessageW(run.hwnd, WM_ENDSESSION, FALSE, 0);
    case Ending::installerClose:
        return SendNotifyMessageW(run.hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP) &&
               SendNotifyMessageW(run.hwnd, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP);
    case Ending::strayQuit: return PostThreadMessageW(run.loopThread, WM_QUIT, 0, 0);
    }
    return false;
}

// Endings that arrive together while the tray is already ending: the first ending's exit action is
// held open until every other ending has provably arrived, and only then let go. A case whose
// endings did not all arrive while it was held fails: it did not race.
TEST(Tray, RunsTheExitActionOnceWhenEndingsArriveTogetherWhileItRuns) {
    using enum Ending;
    struct Case {
        const char* what;
        Ending first;                 // from a thread of its own; its exit action is held open
        std::vector<Ending> meanwhile;  // all at once, each from a thread of its own
    };
    // Only quit() sets the tray's quit request, so a quit that returns at once proves that another
    // quit is already inside. A quit waiting behind the window's thread shows nothing by itself:
    // where the first ending holds the window's thread, the quits come in pairs.
    const Case cases[] = {
        {"quit, then all the others", quit, {close, strayQuit, endSession, quit, destroy}},
        {"closed, then all the others", close, {quit, quit, strayQuit, endSession, destroy}},
        {"session end, then quits, a close and WM_DESTROY", endSession, {quit, quit, close, destroy}},
        {"installer's close, then quits, a session end and a close", installerClose, {quit, quit, endSession, close}},
        {"quit, then stray WM_QUITs", quit, {strayQuit, strayQuit}},
        {"stray WM_QUIT, then quits and another stray WM_QUIT", strayQuit, {quit, quit, strayQuit}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int quits = static_cast<int>(std::ranges::count(c.meanwhile, quit));
        ASSERT_TRUE(c.first == quit || quits != 1) << "a lone quit behind the window's thread cannot show it arrived";
        TrayRun run;
        run.releaseExit.clear();
        run.run([&](TrayRun& r) {
            bounded::Threads first(std::string(c.what) + ": the first ending's call into the tray");
            first.start([&] { end(r, c.first); });
            ASSERT_TRUE(r.exitStarted.waitFor()) << "the first ending did not start the exit action";

            Flag go;
            std::atomic<int> arrived{0}, quitsReturned{0};
            bounded::Threads meanwhile(std::string(c.what) + ": the other endings' calls into the tray");
            for (const Ending ending : c.meanwhile) {
                meanwhile.start([&, ending] {
                    if (!go.waitFor()) return;
                    if (!arrive(r, ending)) return;
                    if (ending == quit) ++quitsReturned;
                    else ++arrived;
                });
            }
            go.set();
            // One quit may wait behind the window's thread; the others' return proves it is inside.
            const auto quitsArrived = [&] {
                const int returned = quitsReturned;
                return c.first == quit || returned == 0 ? returned : std::min<int>(returned + 1, quits);
            };
            const auto expected = static_cast<int>(c.meanwhile.size());
            EXPECT_TRUE(bounded::eventually([&] { return arrived + quitsArrived() == expected; }))
                << "only " << arrived + quitsArrived() << " of " << expected << " other endings arrived";
            EXPECT_FALSE(r.exitFinished.isSet())
                << "the first ending's exit action had ended before the others arrived: they did not overlap";
            r.releaseExit.set();
            meanwhile.join();
            first.join();
        });
        expectEndedOnce(run, First::either);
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
    bounded::Threads quitter("the quit");
    run.run([&](TrayRun& r) {
        quitter.start([&] {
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
    bounded::Threads watcher("the quit watcher");
    run.run([&](TrayRun& r) {
        watcher.start([&] {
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

// Only a menu cancelled from the keyboard (Esc, Alt or F10) hands the keyboard focus back to the
// notification area. After a click elsewhere the clicked window's thread may not yet have taken the
// foreground when the menu returns (here nothing takes it, so the tray's window still has it): the
// focus is left alone.
TEST(Tray, HandsTheFocusBackOnlyAfterTheKeyboardCancelledTheMenu) {
    const struct {
        const char* what;
        MenuClose close;
        int focusHandedBack;
    } cases[] = {
        {"Esc", MenuClose::escape, 1},
        {"Alt", MenuClose::alt, 1},
        {"F10", MenuClose::f10, 1},
        {"a click elsewhere", MenuClose::clickElsewhere, 0},
        {"a key, then a click elsewhere", MenuClose::keyThenClickElsewhere, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrayRun run;
        run.loop.close = c.close;
        run.run([&](TrayRun& r) {
            const UINT notify = r.shellState.snapshot().at(0).callbackMessage;
            SendMessageW(r.hwnd, notify, MAKEWPARAM(200, 700), MAKELPARAM(WM_CONTEXTMENU, quelvin::trayIconId));
            EXPECT_EQ(r.loop.menusOpened, 1);
            EXPECT_EQ(GetForegroundWindow(), r.hwnd) << "the tray's window lost the foreground: the case shows nothing";
            EXPECT_EQ(r.shellState.count(NIM_SETFOCUS), c.focusHandedBack);
            r.tray->quit();
        });
        expectEndedOnce(run);
    }
}

// The per-monitor DPI functions arrived in Windows 10 1607. The tray looks them up by name (a
// delay-load thunk that found none would end the process) and uses what it found; without them it
// fits the icon to the system's DPI.
FARPROC WINAPI lookUpNothing(HMODULE, LPCSTR) { return nullptr; }
UINT WINAPI fakeDpiForWindow(HWND) { return 144; }
int WINAPI fakeMetricsForDpi(int index, UINT dpi) { return index == SM_CXSMICON ? 16 * static_cast<int>(dpi) / 96 : 0; }
FARPROC WINAPI lookUpFakes(HMODULE, LPCSTR name) {
    if (std::string_view(name) == "GetDpiForWindow") return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(fakeDpiForWindow));
    if (std::string_view(name) == "GetSystemMetricsForDpi") return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(fakeMetricsForDpi));
    return nullptr;
}
TEST(Tray, FitsTheIconWithTheDpiFunctionsItFindsOrAtTheSystemsDpi) {
    const struct {
        const char* what;
        quelvin::FunctionLookup lookup;
        int iconSize;
    } cases[] = {
        {"found (here standing for 150 %)", lookUpFakes, 24},
        {"not found, as before Windows 10 1607", lookUpNothing, GetSystemMetrics(SM_CXSMICON)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrayRun run(c.lookup);
        run.run([](TrayRun& r) {
            // The menu still opens and closes: the tray works.
            const UINT notify = r.shellState.snapshot().at(0).callbackMessage;
            SendMessageW(r.hwnd, notify, MAKEWPARAM(200, 700), MAKELPARAM(WM_CONTEXTMENU, quelvin::trayIconId));
            EXPECT_EQ(r.loop.menusOpened, 1);
            r.tray->quit();
        });
        expectEndedOnce(run);
        const auto calls = run.shellState.snapshot();
        const auto image = std::ranges::find_if(calls, [](const ShellCall& call) { return call.iconSize != 0; });
        ASSERT_NE(image, calls.end()) << "no image reached the shell";
        EXPECT_EQ(image->iconSize, c.iconSize);
    }
}

TEST(Tray, AChoiceInTheMenuReachesTheWaitingItem) {
    TrayRun run;
    run.loop.close = MenuClose::chooseFirstItem;
    Flag chosen;
    bounded::Threads waiter("the waiter for the item's choice");
    run.run([&](TrayRun& r) {
        Flag waiting;
        waiter.start([&] {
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
