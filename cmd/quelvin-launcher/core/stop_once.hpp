#pragma once
// Runs a stop at most once, however many threads ask and in whatever order. The check, the work
// and the mark all happen under one lock, so a caller that arrives while the stop runs waits for it
// to finish and then finds nothing to do: the work is never repeated against a record whose
// process has already been reaped.
//
// The lock type is a parameter so that the Windows build can use a slim reader/writer lock instead
// of the C++ library's, which on mingw-w64 drags a pthreads emulation into the executable.
#include <mutex>

namespace quelvin {

template <typename Mutex = std::mutex>
class StopOnce {
public:
    // Returns true if this call ran `stop`.
    template <typename Stop>
    bool run(Stop&& stop) noexcept {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        stop();
        stopped_ = true;
        return true;
    }

    [[nodiscard]] bool stopped() noexcept {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

private:
    Mutex mutex_;
    bool stopped_ = false;
};

}  // namespace quelvin
