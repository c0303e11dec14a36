// Timer sources. Three contexts touch a timer: the owner (schedule, resume,
// cancel), the clock (each firing) and the queue (each handler run); one mutex
// guards the state they share, and the handler itself always runs unlocked.
//
// Invariants: at most one clock call is pending per timer (`token_`), and
// only while the timer is scheduled, resumed and not cancelled; `pending_` is
// true from the moment a handler run is posted until it has finished, and no
// firing posts another run meanwhile; once cancelled nothing is posted or
// armed again and the handler is released after its last run.

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/dispatch/Dispatch.h"

namespace {

using dispatch::Clock;
using dispatch::Nanoseconds;
using Handler = std::shared_ptr<const std::function<void()>>;

class TimerCore : public std::enable_shared_from_this<TimerCore> {
public:
    explicit TimerCore(DispatchQueue& queue) : queue_(queue) {}

    void setEventHandler(std::function<void()> handler) {
        Handler replaced = std::make_shared<const std::function<void()>>(std::move(handler));
        std::lock_guard lock(mutex_);
        if (!cancelled_.load(std::memory_order_relaxed)) std::swap(handler_, replaced);
    }

    void schedule(DispatchTime deadline, DispatchTimeInterval repeating) {
        std::lock_guard lock(mutex_);
        if (cancelled_.load(std::memory_order_relaxed)) return;
        next_ = deadline.nanoseconds;
        interval_ = repeating.nanoseconds;
        scheduled_ = true;
        disarm();
        if (resumed_) arm();
    }

    void resume() {
        std::lock_guard lock(mutex_);
        if (resumed_ || cancelled_.load(std::memory_order_relaxed)) return;
        resumed_ = true;
        if (scheduled_) arm();
    }

    void cancel() {
        Handler released;
        std::lock_guard lock(mutex_);
        if (cancelled_.load(std::memory_order_relaxed)) return;
        cancelled_.store(true, std::memory_order_relaxed);
        disarm();
        // A run in progress holds its own reference to the handler.
        std::swap(handler_, released);
    }

    bool isCancelled() const { return cancelled_.load(std::memory_order_relaxed); }

private:
    // Requires the lock.
    void arm() {
        token_ = dispatch::clock().callAt(next_, [weak = weak_from_this()] {
            if (auto core = weak.lock()) core->fire();
        });
    }

    // Requires the lock.
    void disarm() {
        if (token_ != 0) dispatch::clock().cancel(token_);
        token_ = 0;
    }

    // Clock context. A non-positive interval makes a one-shot timer. A clock
    // that fires late skips the deadlines it missed rather than firing a burst,
    // and the deadlines stay on the schedule's grid.
    void fire() {
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            token_ = 0;
            if (cancelled_.load(std::memory_order_relaxed)) return;
            if (!pending_ && handler_) {
                pending_ = true;
                post = true;
            }
            if (interval_ > 0) {
                Nanoseconds now = dispatch::clock().now();
                do {
                    next_ += interval_;
                } while (next_ <= now);
                arm();
            }
        }
        if (post) queue_.async([self = shared_from_this()] { self->run(); });
    }

    // Queue context.
    void run() {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_.load(std::memory_order_relaxed)) handler = handler_;
        }
        if (handler && *handler) (*handler)();
        std::lock_guard lock(mutex_);
        pending_ = false;
    }

    DispatchQueue& queue_;
    std::mutex mutex_;
    Handler handler_;
    Nanoseconds next_ = 0;
    Nanoseconds interval_ = 0;
    Clock::Token token_ = 0;
    bool scheduled_ = false;
    bool resumed_ = false;
    bool pending_ = false;
    std::atomic<bool> cancelled_{false};
};

// The owner's handle: releasing it cancels the timer.
class TimerSource final : public DispatchSourceTimer {
public:
    explicit TimerSource(DispatchQueue& queue) : core_(std::make_shared<TimerCore>(queue)) {}
    ~TimerSource() override { core_->cancel(); }

    void setEventHandler(std::function<void()> handler) override { core_->setEventHandler(std::move(handler)); }
    void schedule(DispatchTime deadline, DispatchTimeInterval repeating, DispatchTimeInterval) override {
        core_->schedule(deadline, repeating);
    }
    void resume() override { core_->resume(); }
    void cancel() override { core_->cancel(); }
    bool isCancelled() const override { return core_->isCancelled(); }

private:
    const std::shared_ptr<TimerCore> core_;
};

}  // namespace

std::shared_ptr<DispatchSourceTimer> DispatchSource::makeTimerSource(DispatchQueue& queue) {
    return std::make_shared<TimerSource>(queue);
}
