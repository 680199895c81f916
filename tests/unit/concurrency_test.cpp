// Run under TSan by the host-tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/choice_signal.hpp"
#include "core/stop_once.hpp"

namespace {

using namespace std::chrono_literals;

TEST(StopOnce, RunsTheStopOnceAndLateCallersWaitForItToFinish) {
    quelvin::StopOnce<> stopOnce;
    std::atomic<int> runs{0};
    std::atomic<bool> stopFinished{false};
    std::atomic<int> returnedBeforeFinish{0};

    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            stopOnce.run([&] {
                ++runs;
                std::this_thread::sleep_for(50ms);  // a stop that takes a while, like awaiting taskkill
                stopFinished = true;
            });
            // Whoever returns, the stop must be complete by then: the record is never seen half-stopped.
            if (!stopFinished) ++returnedBeforeFinish;
        });
    }
    for (auto& t : callers) t.join();

    EXPECT_EQ(runs, 1);
    EXPECT_EQ(returnedBeforeFinish, 0);
    EXPECT_TRUE(stopOnce.stopped());
    EXPECT_FALSE(stopOnce.run([&] { ++runs; }));
    EXPECT_EQ(runs, 1);
}

TEST(ChoiceSignal, DropsChoicesMadeWhileNobodyWaits) {
    quelvin::ChoiceSignal<> signal;
    EXPECT_FALSE(signal.deliver());  // nobody waits: dropped, not stored

    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        signal.wait();
        woke = true;
    });
    while (signal.waiters() == 0) std::this_thread::yield();
    // The earlier, dropped choice must not have woken the waiter.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(woke);

    EXPECT_TRUE(signal.deliver());
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(signal.deliver());  // the waiter is gone again
}

TEST(ChoiceSignal, OneChoiceWakesEveryoneWaitingAtThatMoment) {
    quelvin::ChoiceSignal<> signal;
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
        signal.wait();
        ++woke;
    });
    while (signal.waiters() < 3) std::this_thread::yield();
    EXPECT_TRUE(signal.deliver());
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke, 3);
}

}  // namespace
