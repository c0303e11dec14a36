#pragma once
// A short, non-recursive lock for a handful of loads and stores on a
// real-time thread: it never sleeps and never enters the kernel. A waiter
// spins with the CPU's pause hint, which suits a holder that keeps the lock
// for nanoseconds; it must never be held across a copy or another lock.
//
// Every acquisition is counted per thread, so that a test can tell exactly
// how often a stretch of real-time code took it.

#include <atomic>
#include <cstdint>

class SpinLock {
public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() noexcept {
        ++acquisitions_;
        while (flag_.test_and_set(std::memory_order_acquire)) {
            while (flag_.test(std::memory_order_relaxed)) {
                relax();
            }
        }
    }

    void unlock() noexcept { flag_.clear(std::memory_order_release); }

    // Acquisitions of any SpinLock made by the calling thread since it began.
    static uint64_t acquisitionsOnThisThread() noexcept { return acquisitions_; }

private:
    static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        __asm__ __volatile__("yield");
#endif
    }

    std::atomic_flag flag_;
    static inline thread_local uint64_t acquisitions_ = 0;
};
