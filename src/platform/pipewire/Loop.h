#pragma once
// One connection to a PipeWire server: a context and its core on a thread loop.
//
// Every event of the core, the registry, the proxies bound through it and the
// streams' state runs on the loop thread with the loop lock held; the
// streams' process callbacks run on PipeWire's data thread, without it.
// Other threads take the lock (Lock) to call into the connection and wait
// for its events (waitUntil, sync); a waiting thread gives the lock up while
// it sleeps, and every wait ends by a deadline. The loop thread never waits.
// Lock order: the loop lock before any lock of the connection's owner.

#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace pipewire {

class Loop {
public:
    static constexpr std::chrono::milliseconds kTimeout{5000};

    // Connects to the server that libpipewire finds (PIPEWIRE_REMOTE, the
    // user's runtime directory) and waits for its first answer. Throws an
    // Error (domain "kwamp.pipewire") when none comes within `timeout`.
    Loop(const std::string& appName, std::chrono::milliseconds timeout = kTimeout);
    ~Loop();  // not from the loop thread
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    pw_core* core() const { return core_; }
    bool ready() const { return !failed_.load(std::memory_order_relaxed); }
    bool inLoopThread() const { return pw_thread_loop_in_thread(loop_); }

    // Holds the loop lock for its scope; on the loop thread, which holds it
    // already, it does nothing. Never nested on one thread.
    class Lock {
    public:
        explicit Lock(const Loop& loop);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* locked_;
    };

    // Wakes every waiting thread. Events whose outcome may be waited for call it.
    void signal() const { pw_thread_loop_signal(loop_, false); }

    // With the lock held, off the loop thread: waits until `done` holds, the
    // connection fails or the timeout passes. Returns `done()`.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout) const;
    // With the lock held, off the loop thread: waits until the server has
    // handled everything asked of it before, and sent its events for it.
    bool sync();

private:
    static void onDone(void* self, uint32_t id, int seq);
    static void onError(void* self, uint32_t id, int seq, int res, const char* message);
    void release();

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    spa_hook coreListener_{};
    std::atomic<bool> failed_{false};
    int doneSeq_ = -1;
};

}  // namespace pipewire
