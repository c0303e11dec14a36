#pragma once
// Dispatch: the main queue, serial queues with labels, global queues by
// quality of service, timer sources and run-after-delay, all timed by one
// platform clock. The product runs on the real monotonic clock; tests install
// the manual clock, on which time only moves when the test advances it.
//
// Every queue but the main queue runs its work on a thread of its own; the
// main queue runs on the main thread (Qt's event loop in the product, an
// explicit drain in tests). Work given to one serial queue runs one item at a
// time, in the order given.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct DispatchTimeInterval {
    int64_t nanoseconds = 0;

    static constexpr DispatchTimeInterval ns(int64_t n) { return {n}; }
    static constexpr DispatchTimeInterval milliseconds(int64_t ms) { return {ms * 1'000'000}; }
    static constexpr DispatchTimeInterval seconds(double s) {
        return {static_cast<int64_t>(s * 1e9)};
    }
};

// A point on the platform clock, in nanoseconds.
struct DispatchTime {
    int64_t nanoseconds = 0;

    static DispatchTime now();
    DispatchTime operator+(DispatchTimeInterval d) const { return {nanoseconds + d.nanoseconds}; }
    auto operator<=>(const DispatchTime&) const = default;
};

enum class DispatchQoS { userInteractive, userInitiated, standard, utility, background, unspecified };

class DispatchQueue {
public:
    static DispatchQueue& main();
    static DispatchQueue& global(DispatchQoS qos);
    // A serial queue: unspecified quality of service, no attributes, no target.
    // Releasing it lets the work it has accepted finish; work that would reach
    // it later (a run-after-delay falling due) is dropped.
    static std::shared_ptr<DispatchQueue> makeSerial(const std::string& label);

    virtual ~DispatchQueue() = default;
    virtual const std::string& label() const = 0;
    virtual void async(std::function<void()> work) = 0;
    virtual void asyncAfter(DispatchTime deadline, std::function<void()> work) = 0;
    // True when the calling thread is running this queue's work.
    virtual bool isCurrent() const = 0;
};

// A repeating timer source. The handler runs on the source's queue; a firing
// that falls due while the previous one still runs is folded into it, so the
// handler never runs twice at once. Cancelling stops every later firing.
class DispatchSourceTimer {
public:
    virtual ~DispatchSourceTimer() = default;
    virtual void setEventHandler(std::function<void()> handler) = 0;
    // First firing at `deadline`, then every `repeating` (no interval: once);
    // the leeway is accepted and not used.
    virtual void schedule(DispatchTime deadline, DispatchTimeInterval repeating,
                          DispatchTimeInterval leeway) = 0;
    virtual void resume() = 0;
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
};

namespace DispatchSource {
// A timer source with no flags on the given queue (which must outlive it); it
// is suspended until resumed, and releasing it cancels it.
std::shared_ptr<DispatchSourceTimer> makeTimerSource(DispatchQueue& queue);
}

namespace dispatch {

using Nanoseconds = int64_t;

// The platform clock. `callAt` runs `fire` once at `deadline` (or as soon
// after as the clock can), from the clock's own context: `fire` must be short
// and only hand work on (to a queue or a thread). Cancelled calls never run.
class Clock {
public:
    using Token = uint64_t;
    virtual ~Clock() = default;
    virtual Nanoseconds now() const = 0;
    virtual Token callAt(Nanoseconds deadline, std::function<void()> fire) = 0;
    virtual void cancel(Token token) = 0;
};

// The manual clock of the tests. Time stands still until `advance`, which
// moves it forward event by event: each call that falls due runs at its own
// deadline (equal deadlines in the order they were registered), and before the
// next one the work it set off is allowed to finish: every queue idle and the
// main queue drained. No thread ever sleeps on this clock.
// `advance`, `advanceTo` and `settle` are called from the main thread.
class ManualClock : public Clock {
public:
    virtual void advance(Nanoseconds by) = 0;
    virtual void advanceTo(Nanoseconds time) = 0;
    // Lets pending work finish without moving time (calls already due run).
    virtual void settle() = 0;
};

Clock& clock();
// Replaces the real clock with a manual one starting at time 0. Call it at the
// start of a test process, before any queue, timer or device is made.
ManualClock& useManualClock();
bool usingManualClock();

// The main thread is the thread that loaded the process.
bool isMainThread();

// In the product the UI toolkit runs main-queue work in its event loop: the
// driver posts one item there. Without a driver, items wait until
// drainMainQueue() (or the manual clock) runs them on the main thread.
void setMainQueueDriver(std::function<void(std::function<void()>)> post);
// Runs the main-queue items posted so far, and those they post, on the calling
// (main) thread. Returns the number of items run.
int drainMainQueue();

}  // namespace dispatch
