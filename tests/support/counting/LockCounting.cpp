/*
 * Defines the pthread mutex and rwlock entry points in the program itself, so its calls bind here
 * first. Each one adds to a shared atomic total if the calling thread has switched counting on,
 * then forwards to the next definition of the same symbol, found with dlsym and cached. The count
 * goes up before the forward, so a trylock that fails counts too.
 */
#include "support/counting/LockCounting.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

namespace {

thread_local bool counting = false;
std::atomic<long> counted{0};

void countLock() {
    if (counting) counted.fetch_add(1, std::memory_order_relaxed);
}

// The C library's entry point that this program's definition hides.
template <typename Fn>
Fn next(std::atomic<Fn>& cache, const char* name) {
    Fn fn = cache.load(std::memory_order_acquire);
    if (fn == nullptr) {
        // Threads racing here may each do the lookup, but they store the same address. A pthread
        // lock here would re-enter the wrappers.
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        cache.store(fn, std::memory_order_release);
    }
    return fn;
}

using MutexFn = int (*)(pthread_mutex_t*);
using RwlockFn = int (*)(pthread_rwlock_t*);
std::atomic<MutexFn> nextMutexLock{nullptr};
std::atomic<MutexFn> nextMutexTrylock{nullptr};
std::atomic<RwlockFn> nextRdlock{nullptr};
std::atomic<RwlockFn> nextWrlock{nullptr};

}  // namespace

namespace kwamptest {

void countLocksOnThisThread(bool on) { counting = on; }
long countedLocks() { return counted.load(std::memory_order_relaxed); }
void resetCountedLocks() { counted.store(0, std::memory_order_relaxed); }

}  // namespace kwamptest

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* mutex) {
    countLock();
    return next(nextMutexLock, "pthread_mutex_lock")(mutex);
}
int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    countLock();
    return next(nextMutexTrylock, "pthread_mutex_trylock")(mutex);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
    countLock();
    return next(nextRdlock, "pthread_rwlock_rdlock")(lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
    countLock();
    return next(nextWrlock, "pthread_rwlock_wrlock")(lock);
}
}
