#pragma once
// Slim reader/writer lock and condition variable in the shapes std::lock_guard, std::unique_lock
// and the core's templates expect. They need no initialisation call and no pthreads emulation.
#include <windows.h>

#include <mutex>

namespace quelvin {

class SrwLock {
public:
    void lock() noexcept { ::AcquireSRWLockExclusive(&lock_); }
    void unlock() noexcept { ::ReleaseSRWLockExclusive(&lock_); }
    [[nodiscard]] PSRWLOCK native() noexcept { return &lock_; }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class SrwConditionVariable {
public:
    template <typename Predicate>
    void wait(std::unique_lock<SrwLock>& lock, Predicate ready) noexcept {
        while (!ready()) ::SleepConditionVariableSRW(&condition_, lock.mutex()->native(), INFINITE, 0);
    }
    void notify_all() noexcept { ::WakeAllConditionVariable(&condition_); }

private:
    CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

}  // namespace quelvin
