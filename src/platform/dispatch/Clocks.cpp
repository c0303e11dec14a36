// The two platform clocks. Both keep their calls in one table ordered by
// (deadline, registration order); they differ only in who pops it: the real
// clock's timer thread when the monotonic time reaches a deadline, the manual
// clock's `advance` on the main thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Runtime.h"

namespace dispatch {
namespace {

struct DueCall {
    Nanoseconds deadline;
    std::function<void()> fire;
};

// Not thread-safe: the owning clock's mutex guards it. Removed calls are
// handed back so that the clock can destroy them outside its lock (what they
// captured may call back into the clock).
class CallTable {
public:
    Clock::Token add(Nanoseconds deadline, std::function<void()> fire) {
        Clock::Token token = ++lastToken_;
        calls_.emplace(Key{deadline, token}, std::move(fire));
        deadlines_.emplace(token, deadline);
        return token;
    }

    std::function<void()> remove(Clock::Token token) {
        auto found = deadlines_.find(token);
        if (found == deadlines_.end()) return {};
        auto call = calls_.find(Key{found->second, token});
        std::function<void()> fire = std::move(call->second);
        calls_.erase(call);
        deadlines_.erase(found);
        return fire;
    }

    std::optional<Nanoseconds> earliest() const {
        if (calls_.empty()) return std::nullopt;
        return calls_.begin()->first.first;
    }

    // The first call due at or before `limit`, taken out of the table.
    std::optional<DueCall> popDue(Nanoseconds limit) {
        if (calls_.empty() || calls_.begin()->first.first > limit) return std::nullopt;
        auto first = calls_.begin();
        DueCall due{first->first.first, std::move(first->second)};
        deadlines_.erase(first->first.second);
        calls_.erase(first);
        return due;
    }

private:
    using Key = std::pair<Nanoseconds, Clock::Token>;
    std::map<Key, std::function<void()>> calls_;
    std::unordered_map<Clock::Token, Nanoseconds> deadlines_;
    Clock::Token lastToken_ = 0;
};

// One timer thread, started by the first call, sleeping on a condition
// variable until the earliest deadline or a new call.
class RealClock final : public Clock {
public:
    Nanoseconds now() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    Token callAt(Nanoseconds deadline, std::function<void()> fire) override {
        Token token;
        {
            std::lock_guard lock(mutex_);
            token = table_.add(deadline, std::move(fire));
            if (!stopped_ && !thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
        return token;
    }

    void cancel(Token token) override {
        std::function<void()> dropped;
        std::lock_guard lock(mutex_);
        dropped = table_.remove(token);
        // `dropped` is declared first, so it is destroyed after the lock is released.
    }

    // Ends the timer thread; calls still pending never run.
    void stop() {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            thread.swap(thread_);
        }
        wake_.notify_one();
        if (thread.joinable()) thread.join();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopped_) {
            auto next = table_.earliest();
            if (!next) {
                wake_.wait(lock);
                continue;
            }
            if (*next > now()) {
                wake_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*next)));
                continue;
            }
            auto due = table_.popDue(*next);
            lock.unlock();
            due->fire();
            due.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    CallTable table_;
    std::thread thread_;
    bool stopped_ = false;
};

// Invariant: `now_` only grows, and only on the main thread; every call in
// the table with a deadline at or before `now_` is one that is about to be
// fired by the advance in progress.
class ManualClockImpl final : public ManualClock {
public:
    Nanoseconds now() const override { return now_.load(std::memory_order_relaxed); }

    Token callAt(Nanoseconds deadline, std::function<void()> fire) override {
        std::lock_guard lock(mutex_);
        return table_.add(deadline, std::move(fire));
    }

    void cancel(Token token) override {
        std::function<void()> dropped;
        std::lock_guard lock(mutex_);
        dropped = table_.remove(token);
    }

    void advance(Nanoseconds by) override { advanceTo(now() + std::max<Nanoseconds>(by, 0)); }

    void advanceTo(Nanoseconds time) override {
        runDueUntil(time);
        if (time > now()) now_.store(time, std::memory_order_relaxed);
    }

    void settle() override { runDueUntil(now()); }

private:
    // Fires every call due at or before `limit`, each at its own deadline, and
    // lets the work of each finish before the next; calls registered on the
    // way at a deadline within the limit are fired too.
    void runDueUntil(Nanoseconds limit) {
        for (;;) {
            quiesce();
            std::optional<DueCall> due;
            {
                std::lock_guard lock(mutex_);
                due = table_.popDue(limit);
            }
            if (!due) return;
            if (due->deadline > now()) now_.store(due->deadline, std::memory_order_relaxed);
            due->fire();
        }
    }

    // Until every worker queue is idle and the main queue holds nothing.
    static void quiesce() {
        do {
            detail::activity().waitIdle();
        } while (drainMainQueue() > 0);
    }

    std::atomic<Nanoseconds> now_{0};
    std::mutex mutex_;
    CallTable table_;
};

RealClock& realClock() {
    static auto* instance = new RealClock;
    return *instance;
}

std::atomic<Clock*> installedClock{nullptr};

struct StopClockAtExit {
    ~StopClockAtExit() {
        if (!usingManualClock()) realClock().stop();
    }
} stopClockAtExit;

}  // namespace

Clock& clock() {
    if (Clock* installed = installedClock.load(std::memory_order_acquire)) return *installed;
    return realClock();
}

ManualClock& useManualClock() {
    static auto* manual = new ManualClockImpl;
    installedClock.store(manual, std::memory_order_release);
    return *manual;
}

bool usingManualClock() { return installedClock.load(std::memory_order_acquire) != nullptr; }

}  // namespace dispatch

DispatchTime DispatchTime::now() { return {dispatch::clock().now()}; }
