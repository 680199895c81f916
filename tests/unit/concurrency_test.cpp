// Run under TSan by the host-tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "bounded.hpp"
#include "core/choice_signal.hpp"
#include "core/stop_once.hpp"

namespace {

using namespace std::chrono_literals;

// A lock that counts the callers waiting to take it. A caller counted while the stop holds the
// lock is blocked on it: the proof that it arrived during the stop. One StopOnce at a time uses it.
class CountingMutex {
public:
    static inline std::atomic<int> waiting{0};

    void lock() {
        ++waiting;
        mutex_.lock();
        --waiting;
    }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

TEST(StopOnce, RunsTheStopOnceAndCallersArrivingMeanwhileWaitForItToFinish) {
    constexpr int callerCount = 8;
    quelvin::StopOnce<CountingMutex> stopOnce;
    CountingMutex::waiting = 0;
    std::atomic<int> runs{0};
    std::atomic<bool> stopFinished{false};
    std::atomic<int> returnedBeforeFinish{0};
    std::atomic<int> blockedDuringStop{-1};

    {
        bounded::Threads callers("the stop's callers");
        for (int i = 0; i < callerCount; ++i) {
            callers.start([&] {
                stopOnce.run([&] {
                    ++runs;
                    // A stop that takes a while, like awaiting taskkill: it is held until every
                    // other caller is blocked on the lock, so the callers provably overlap.
                    // Within half the callers' own limit, so that a stop that was never joined by
                    // the others says so rather than running that limit out.
                    (void)bounded::eventually([] { return CountingMutex::waiting.load() >= callerCount - 1; },
                                              bounded::limit / 2);
                    blockedDuringStop = CountingMutex::waiting.load();
                    stopFinished = true;
                });
                // Whoever returns, the stop must be complete by then: the record is never seen half-stopped.
                if (!stopFinished) ++returnedBeforeFinish;
            });
        }
    }

    EXPECT_EQ(blockedDuringStop, callerCount - 1)
        << "the other callers were not all blocked on the lock while the stop ran: they did not overlap";
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(returnedBeforeFinish, 0);
    EXPECT_TRUE(stopOnce.stopped());
    EXPECT_FALSE(stopOnce.run([&] { ++runs; }));
    EXPECT_EQ(runs, 1);
}

TEST(ChoiceSignal, DropsChoicesMadeWhileNobodyWaits) {
    quelvin::ChoiceSignal<> signal;
    EXPECT_FALSE(signal.deliver());  // nobody waits: dropped, not stored

    bounded::Flag woke;
    bounded::Threads waiter("the waiter for a choice");
    waiter.start([&] {
        signal.wait();
        woke.set();
    });
    ASSERT_TRUE(bounded::eventually([&] { return signal.waiters() == 1; })) << "the waiter never began to wait";
    // The earlier, dropped choice must not wake the waiter: given time to go wrong.
    EXPECT_FALSE(woke.waitFor(20ms)) << "a choice made while nobody waited woke a later waiter";

    EXPECT_TRUE(signal.deliver());
    EXPECT_TRUE(woke.waitFor()) << "the choice did not wake the waiter";
    waiter.join();
    EXPECT_FALSE(signal.deliver());  // the waiter is gone again
}

TEST(ChoiceSignal, OneChoiceWakesEveryoneWaitingAtThatMoment) {
    constexpr int waiterCount = 3;
    quelvin::ChoiceSignal<> signal;
    std::atomic<int> woke{0};
    bounded::Threads waiters("the waiters for a choice");
    for (int i = 0; i < waiterCount; ++i) waiters.start([&] {
        signal.wait();
        ++woke;
    });
    ASSERT_TRUE(bounded::eventually([&] { return signal.waiters() == waiterCount; }))
        << "only " << signal.waiters() << " of " << waiterCount << " waiters began to wait";
    EXPECT_TRUE(signal.deliver());
    waiters.join();
    EXPECT_EQ(woke, waiterCount);
}

}  // namespace
