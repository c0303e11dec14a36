/*
 * Runs a PipeWire client connection on its own thread loop and replaces the core when it breaks.
 * The constructor connects and waits for the first answer, which onDone recognises by connectSeq_.
 * After a loss, onError marks the connection failed and arms the retry timer; retry tells the
 * observer, drops the core and connects anew until onDone reports success. Waiters sleep in
 * waitUntil and are woken by signal; sync and answered compare request numbers with doneSeq_, the
 * latest answer.
 */
#include "platform/pipewire/Loop.h"

#include <spa/utils/result.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/Error.h"
#include "platform/foundation/SystemLog.h"

namespace pipewire {

namespace {

constexpr const char* kDomain = "kwamp.pipewire";

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    return events;
}();

int64_t nanoseconds(std::chrono::milliseconds timeout) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
}

}  // namespace

Loop::Loop(const std::string& appName, Observer& observer, std::chrono::milliseconds timeout)
    : observer_(observer) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("kwamp-pipewire", nullptr);
    if (loop_ == nullptr) throw Error(kDomain, ENOMEM, "kwamp: cannot make a PipeWire loop");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_APP_NAME, appName.c_str(), PW_KEY_APP_ID, "org.kwamp.kwAmp",
                                                nullptr),
                              0);
    if (context_ == nullptr) {
        // A constructor that throws gets no destructor call, so each failure from here on has to
        // release what was made.
        release();
        throw Error(kDomain, errno, "kwamp: cannot make a PipeWire context");
    }
    // Made before the thread starts, so no event can find it missing.
    retry_ = std::make_unique<Timer>(*this, [this] { retry(); });
    if (pw_thread_loop_start(loop_) < 0) {
        release();
        throw Error(kDomain, errno, "kwamp: cannot start the PipeWire loop");
    }
    bool answered = false;
    int code = ETIMEDOUT;
    {
        Lock lock(*this);
        if (!connectCore()) {
            code = errno != 0 ? errno : ECONNREFUSED;
        } else {
            // Both onDone and onError set connectSeq_ to -1, and ready() then tells an answer from
            // a broken pipe. If the time runs out connectSeq_ is still pending and the code stays
            // ETIMEDOUT.
            waitUntil([&] { return connectSeq_ < 0; }, timeout);
            answered = ready();
            if (!answered && connectSeq_ < 0) code = EPIPE;
        }
    }
    // Done outside the Lock's scope: release joins the loop thread, which could not finish while
    // this thread held the lock.
    if (!answered) {
        release();
        throw Error(kDomain, code, std::string("kwamp: no PipeWire server: ") + std::strerror(code));
    }
}

Loop::~Loop() { release(); }

bool Loop::connectCore() {
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) return false;
    static const pw_core_events events = [] {
        // The handlers are filled in here because they are private members, which the table at
        // namespace scope cannot name.
        pw_core_events e = kCoreEvents;
        e.done = &Loop::onDone;
        e.error = &Loop::onError;
        return e;
    }();
    pw_core_add_listener(core_, &coreListener_, &events, this);
    // Not ready until the new core's first answer; the old core's answers
    // are of another count.
    failed_.store(true, std::memory_order_relaxed);
    doneSeq_ = -1;
    connectSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    return true;
}

void Loop::disconnectCore() {
    if (core_ == nullptr) return;
    // The same hook serves the next core, so it must be off this one's list first.
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
    connectSeq_ = -1;
}

void Loop::retry() {
    // A new core gets kTimeout to answer, a broken one none.
    const int patience = static_cast<int>(kTimeout / kRetryInterval);
    // With 5000 ms and 500 ms patience is 10: nine turns only arm the timer again, and the tenth,
    // five seconds after the connect, gives the core up. A broken core has connectSeq_ at -1 and
    // falls through at once.
    if (core_ != nullptr && connectSeq_ >= 0 && ++connectTries_ < patience) {
        retry_->arm(kRetryInterval);
        return;
    }
    connectTries_ = 0;
    if (core_ != nullptr) {
        // A broken core: what was bound through it goes first.
        if (!lossTold_) {
            // One call per loss: a successor that never answered had nothing bound on it and is
            // dropped silently.
            lossTold_ = true;
            observer_.connectionLost();
        }
        disconnectCore();
    } else if (!connectCore()) {
        core_ = nullptr;
    }
    // Also armed after a successful connect, to watch for a missing answer; onDone cancels it when
    // the answer comes.
    retry_->arm(kRetryInterval);
}

void Loop::stop() {
    if (loop_ != nullptr) pw_thread_loop_stop(loop_);
    failed_.store(true, std::memory_order_relaxed);
}

// The order matters: the thread stops before anything it uses goes, the timer and the core go
// before the context, and the context before the loop it runs on. Null members are skipped, so
// this also serves a half-built object and a second call.
void Loop::release() {
    stop();
    retry_.reset();
    disconnectCore();
    if (context_ != nullptr) {
        pw_context_destroy(context_);
        context_ = nullptr;
    }
    if (loop_ != nullptr) {
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }
}

// A null locked_ records that nothing was taken, so the destructor unlocks only what this object
// locked.
Loop::Lock::Lock(const Loop& loop) : locked_(loop.inLoopThread() ? nullptr : loop.loop_) {
    if (locked_ != nullptr) pw_thread_loop_lock(locked_);
}

Loop::Lock::~Lock() {
    if (locked_ != nullptr) pw_thread_loop_unlock(locked_);
}

void Loop::onDone(void* self, uint32_t id, int seq) {
    auto* loop = static_cast<Loop*>(self);
    if (id != PW_ID_CORE) return;
    loop->doneSeq_ = seq;
    if (seq == loop->connectSeq_) {
        loop->connectSeq_ = -1;
        loop->failed_.store(false, std::memory_order_relaxed);
        // No loss yet means the constructor is still waiting for this answer itself, so the
        // observer is not called.
        if (loop->losses_.load(std::memory_order_relaxed) > 0) {
            loop->retry_->cancel();
            SystemLog::log("kwamp: connected to the sound server again");
            loop->observer_.connectionRestored();
        }
    }
    loop->signal();
}

void Loop::onError(void* self, uint32_t id, int, int res, const char* message) {
    auto* loop = static_cast<Loop*>(self);
    // Only the core's own broken pipe ends the connection; an error of one
    // object (a refused parameter, a stream that found no target) does not.
    if (id != PW_ID_CORE || res != -EPIPE) {
        loop->signal();
        return;
    }
    // While a first answer is pending failed_ is already true, so skipping the exchange changes
    // nothing. A repeated error on the same core finds it true as well and is not counted as
    // another loss.
    bool wasReady = loop->connectSeq_ < 0 && !loop->failed_.exchange(true, std::memory_order_relaxed);
    loop->connectSeq_ = -1;
    if (wasReady) {
        loop->losses_.fetch_add(1, std::memory_order_relaxed);
        loop->lossTold_ = false;
        SystemLog::log("kwamp: lost the connection to the sound server (%s); waiting for it to come back",
                       message != nullptr ? message : std::strerror(-res));
    }
    // The core is ended from the loop's next turn, out of this event.
    if (loop->retry_ && loop->losses_.load(std::memory_order_relaxed) > 0) loop->retry_->arm(std::chrono::milliseconds(0));
    loop->signal();
}

bool Loop::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    if (done()) return true;
    if (inLoopThread()) return false;
    timespec deadline{};
    // An absolute time, so wake-ups meant for other waiters do not lengthen the wait.
    pw_thread_loop_get_time(loop_, &deadline, nanoseconds(timeout));
    // The connection may be lost and restored while this thread sleeps. ready() would then be true
    // again, and only the changed count shows that the awaited answer belonged to the old core.
    const uint64_t losses = losses_.load(std::memory_order_relaxed);
    // The first core is waited for before it is ready; a lost one's successors are not.
    auto live = [&] { return ready() || (losses == 0 && connectSeq_ >= 0); };
    while (!done() && live() && losses_.load(std::memory_order_relaxed) == losses) {
        if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) break;
    }
    return done();
}

bool Loop::sync() {
    if (core_ == nullptr || !ready()) return false;
    int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    return waitUntil([&] { return answered(seq); });
}

int Loop::requestAnswer() const { return core_ != nullptr && ready() ? pw_core_sync(core_, PW_ID_CORE, 0) : -1; }

// Answers come in the order asked for, their numbers growing within SPA's
// sequence bits; an answer not more than half the range ahead is a later one.
bool Loop::answered(int seq) const {
    if (seq < 0 || doneSeq_ < 0) return false;
    // With doneSeq_ 7 and seq 5 the distance is 2, so seq is answered. With 5 and 7 it wraps to
    // just under the mask, beyond half the range, so it is not.
    auto ahead = static_cast<uint32_t>(SPA_RESULT_ASYNC_SEQ(doneSeq_) - SPA_RESULT_ASYNC_SEQ(seq)) & SPA_ASYNC_SEQ_MASK;
    return ahead < SPA_ASYNC_SEQ_MASK / 2;
}

// The source starts disarmed, so it cannot fire before fire_ is set.
Loop::Timer::Timer(const Loop& loop, std::function<void()> fire)
    : loop_(pw_thread_loop_get_loop(loop.loop_)),
      source_(pw_loop_add_timer(loop_, &Timer::onTimeout, this)),
      fire_(std::move(fire)) {
    if (source_ == nullptr) throw Error(kDomain, errno, "kwamp: cannot make a PipeWire timer");
}

Loop::Timer::~Timer() { pw_loop_destroy_source(loop_, source_); }

void Loop::Timer::arm(std::chrono::milliseconds delay) {
    // A zero time would disarm it: the next turn is a nanosecond away.
    timespec value{static_cast<time_t>(delay.count() / 1000), static_cast<long>(delay.count() % 1000) * 1000000 + 1};
    // Relative and without an interval, so it fires once; arming again replaces the delay. 1500 ms
    // becomes 1 s and 500000001 ns.
    pw_loop_update_timer(loop_, source_, &value, nullptr, false);
    armed_ = true;
}

void Loop::Timer::cancel() {
    timespec zero{};
    pw_loop_update_timer(loop_, source_, &zero, nullptr, false);
    armed_ = false;
}

void Loop::Timer::onTimeout(void* self, uint64_t) {
    auto* timer = static_cast<Timer*>(self);
    // Cleared before the callback, which may arm the timer again; clearing it afterwards would
    // hide that.
    timer->armed_ = false;
    timer->fire_();
}

}  // namespace pipewire
