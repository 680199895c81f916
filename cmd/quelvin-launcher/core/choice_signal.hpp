#pragma once
// A menu choice handed to whoever waits for it at that moment. A choice made while nobody waits
// is dropped rather than stored, so a late second click cannot wake a later waiter.
//
// Lock and condition types are parameters for the same reason as in StopOnce.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quelvin {

template <typename Mutex = std::mutex, typename ConditionVariable = std::condition_variable>
class ChoiceSignal {
public:
    // Returns true if a waiter was there to receive the choice.
    bool deliver() noexcept {
        std::lock_guard lock(mutex_);
        if (waiters_ == 0) return false;
        ++choices_;
        changed_.notify_all();
        return true;
    }

    // Blocks until the next choice delivered after this call began.
    void wait() noexcept {
        std::unique_lock lock(mutex_);
        const std::uint64_t seen = choices_;
        ++waiters_;
        changed_.wait(lock, [&] { return choices_ != seen; });
        --waiters_;
    }

    [[nodiscard]] int waiters() noexcept {
        std::lock_guard lock(mutex_);
        return waiters_;
    }

private:
    Mutex mutex_;
    ConditionVariable changed_;
    std::uint64_t choices_ = 0;
    int waiters_ = 0;
};

}  // namespace quelvin
