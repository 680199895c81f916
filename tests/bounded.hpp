#pragma once
// Waits with a limit, for tests whose threads a fault may block for good. A wait that runs out
// fails the test with a message at once instead of leaving it hanging until CTest's timeout.
// Portable: used natively under the sanitizers and under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace bounded {

using namespace std::chrono_literals;

// For anything that should happen at once; generous, so that only a fault runs it out.
inline constexpr std::chrono::milliseconds limit = 10s;

// A one-way switch that can be waited for with a limit.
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
    [[nodiscard]] bool waitFor(std::chrono::milliseconds within = limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// Polls `condition` until it holds, for at most `within`.
template <typename Condition>
[[nodiscard]] bool eventually(Condition&& condition, std::chrono::milliseconds within = limit) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Fails the test and ends the test program at once. For a thread blocked for good: it can be
// neither joined nor left running, since it uses the test's state on the stack.
[[noreturn]] inline void abandon(const std::string& why) {
    ADD_FAILURE() << why << " (the test program ends here)";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

// Threads that a test joins with a limit. Whatever the test's path (an ASSERT that returns early
// included), they are joined, or the program is abandoned saying which of them did not end.
class Threads {
public:
    explicit Threads(std::string what) : what_(std::move(what)) {}
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    ~Threads() { join(); }

    template <typename Work>
    void start(Work work) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this, work = std::move(work)]() mutable {
            work();
            {
                std::lock_guard hold(mutex_);
                ++finished_;
            }
            changed_.notify_all();
        });
    }

    void join(std::chrono::milliseconds within = limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, within, [&] { return finished_ == threads_.size(); }))
            abandon(what_ + ": " + std::to_string(threads_.size() - finished_) + " of " +
                    std::to_string(threads_.size()) + " thread(s) still blocked after " +
                    std::to_string(within.count()) + " ms");
        lock.unlock();
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    const std::string what_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::thread> threads_;
    std::size_t finished_ = 0;
};

}  // namespace bounded
