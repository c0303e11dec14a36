#include "platform/pipewire/Loop.h"

#include <cerrno>
#include <cstring>

#include "platform/foundation/Error.h"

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

Loop::Loop(const std::string& appName, std::chrono::milliseconds timeout) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("kwamp-pipewire", nullptr);
    if (loop_ == nullptr) throw Error(kDomain, ENOMEM, "kwamp: cannot make a PipeWire loop");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_APP_NAME, appName.c_str(), PW_KEY_APP_ID, "org.kwamp.kwAmp",
                                                nullptr),
                              0);
    if (context_ == nullptr) {
        release();
        throw Error(kDomain, errno, "kwamp: cannot make a PipeWire context");
    }
    if (pw_thread_loop_start(loop_) < 0) {
        release();
        throw Error(kDomain, errno, "kwamp: cannot start the PipeWire loop");
    }
    bool answered = false;
    int code = ETIMEDOUT;
    {
        Lock lock(*this);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ == nullptr) {
            code = errno != 0 ? errno : ECONNREFUSED;
        } else {
            static pw_core_events events = [] {
                pw_core_events e = kCoreEvents;
                e.done = &Loop::onDone;
                e.error = &Loop::onError;
                return e;
            }();
            pw_core_add_listener(core_, &coreListener_, &events, this);
            int seq = pw_core_sync(core_, PW_ID_CORE, 0);
            answered = waitUntil([&] { return doneSeq_ == seq; }, timeout);
            if (!answered && !ready()) code = EPIPE;
        }
    }
    if (!answered) {
        release();
        throw Error(kDomain, code, std::string("kwamp: no PipeWire server: ") + std::strerror(code));
    }
}

Loop::~Loop() { release(); }

void Loop::release() {
    if (loop_ != nullptr) pw_thread_loop_stop(loop_);
    if (core_ != nullptr) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    if (context_ != nullptr) {
        pw_context_destroy(context_);
        context_ = nullptr;
    }
    if (loop_ != nullptr) {
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }
}

Loop::Lock::Lock(const Loop& loop) : locked_(loop.inLoopThread() ? nullptr : loop.loop_) {
    if (locked_ != nullptr) pw_thread_loop_lock(locked_);
}

Loop::Lock::~Lock() {
    if (locked_ != nullptr) pw_thread_loop_unlock(locked_);
}

void Loop::onDone(void* self, uint32_t id, int seq) {
    auto* loop = static_cast<Loop*>(self);
    if (id == PW_ID_CORE) loop->doneSeq_ = seq;
    loop->signal();
}

void Loop::onError(void* self, uint32_t id, int, int res, const char*) {
    auto* loop = static_cast<Loop*>(self);
    // Only the core's own broken pipe ends the connection; an error of one
    // object (a refused parameter, a stream that found no target) does not.
    if (id == PW_ID_CORE && res == -EPIPE) loop->failed_.store(true, std::memory_order_relaxed);
    loop->signal();
}

bool Loop::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    if (done()) return true;
    if (inLoopThread()) return false;
    timespec deadline{};
    pw_thread_loop_get_time(loop_, &deadline, nanoseconds(timeout));
    while (!done() && ready()) {
        if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) break;
    }
    return done();
}

bool Loop::sync() {
    if (core_ == nullptr || !ready()) return false;
    int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    return waitUntil([&] { return doneSeq_ == seq; });
}

}  // namespace pipewire
