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
// The data thread takes no loop lock, but its callbacks may take the owner's
// mirror lock (a render's first cycle reads the mirror): a thread that holds
// it never waits for the data thread with it, or each would wait for the
// other; it hands it back for the wait (whileDataThreadRuns).
//
// A connection that was made is kept: when the server goes (its core's
// broken pipe) every wait ends at once and, from the loop's next turn (not
// from inside the core's error event, whose other listeners are the
// streams), the owner is told to drop what it holds of the old core, which
// is then disconnected. A new core is tried every kRetryInterval, one socket
// connect each, until the server answers; then the owner is told it is back.
// While the connection is down core() is null and ready() false.

#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/pulse/MirrorState.h"

namespace pipewire {

class Loop {
public:
    // Told on the loop thread, with the lock held.
    class Observer {
    public:
        // The server is gone: drop every proxy and stream of the old core.
        virtual void connectionLost() = 0;
        // A new core answered; nothing is bound on it yet.
        virtual void connectionRestored() = 0;

    protected:
        ~Observer() = default;
    };

    static constexpr std::chrono::milliseconds kTimeout{5000};
    static constexpr std::chrono::milliseconds kRetryInterval{500};

    // Connects to the server that libpipewire finds (PIPEWIRE_REMOTE, the
    // user's runtime directory) and waits for its first answer. Throws an
    // Error (domain "kwamp.pipewire") when none comes within `timeout`.
    Loop(const std::string& appName, Observer& observer, std::chrono::milliseconds timeout = kTimeout);
    ~Loop();  // not from the loop thread
    // Ends the loop thread: no event, timer or observer call runs after it
    // returns, so the owner can take apart what they would touch. Not from
    // the loop thread; the connection cannot be used afterwards (not ready).
    void stop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    pw_core* core() const { return core_; }
    // A connection of its own to the same server, for one stream; nullptr
    // when the server refuses at once. Disconnected by its user, with the lock held.
    pw_core* connectAnother() const { return pw_context_connect(context_, nullptr, 0); }
    // The loop the streams' real-time process callbacks run on (the
    // context's data loop, its own thread); it runs until the loop is destroyed.
    pw_loop* dataLoop() const { return pw_data_loop_get_loop(pw_context_get_data_loop(context_)); }
    bool ready() const { return !failed_.load(std::memory_order_relaxed); }
    bool inLoopThread() const { return pw_thread_loop_in_thread(loop_); }

    // The lock the data thread's callbacks may take; set before any stream opens.
    void shareWithDataThread(pulse::MirrorMutex& lock) { dataThreadLock_ = &lock; }
    // Runs `wait`, a call that waits for the data thread to finish its cycle
    // (a stream connected, made (in)active or destroyed, a blocking invoke on
    // the data loop), with the shared lock let go meanwhile if this thread
    // holds it. What that lock guards must be consistent when it is called;
    // meanwhile other threads only read it or add a registration, as every
    // other change takes the loop lock, which this thread keeps.
    template <typename Wait>
    decltype(auto) whileDataThreadRuns(Wait&& wait) const {
        pulse::MirrorMutex* held = dataThreadLock_ != nullptr && dataThreadLock_->heldHere() ? dataThreadLock_ : nullptr;
        if (held != nullptr) held->unlock();
        struct Relock {
            pulse::MirrorMutex* lock;
            ~Relock() {
                if (lock != nullptr) lock->lock();
            }
        } relock{held};
        return std::forward<Wait>(wait)();
    }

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

    // With the lock held: asks the server for an answer once it has handled
    // everything asked of it before; answered(seq) holds from its arrival
    // on. -1 (never answered) without a connection.
    int requestAnswer() const;
    bool answered(int seq) const;

    // A one-shot timer whose callback runs on the loop thread with the lock
    // held. Made, armed and destroyed with the lock held, before the loop goes.
    class Timer {
    public:
        Timer(const Loop& loop, std::function<void()> fire);
        ~Timer();
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;
        void arm(std::chrono::milliseconds delay);
        void cancel();
        bool armed() const { return armed_; }

    private:
        static void onTimeout(void* self, uint64_t expirations);
        pw_loop* loop_;
        spa_source* source_;
        std::function<void()> fire_;
        bool armed_ = false;
    };

private:
    static void onDone(void* self, uint32_t id, int seq);
    static void onError(void* self, uint32_t id, int seq, int res, const char* message);
    // Connects a new core and asks for its first answer; false when
    // libpipewire refuses at once. The lock is held.
    bool connectCore();
    void disconnectCore();
    // The retry timer: ends a broken core, or tries a new one.
    void retry();
    void release();

    Observer& observer_;
    pulse::MirrorMutex* dataThreadLock_ = nullptr;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    spa_hook coreListener_{};
    std::unique_ptr<Timer> retry_;
    std::atomic<bool> failed_{false};
    std::atomic<uint64_t> losses_{0};  // connections lost so far: a wait ends at each
    bool lossTold_ = true;             // the owner has dropped what it held of the last lost core
    int doneSeq_ = -1;
    int connectSeq_ = -1;  // a new core's first sync, until it is answered
    int connectTries_ = 0;  // retry turns a new core has waited for its answer
};

}  // namespace pipewire
