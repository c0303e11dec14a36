#pragma once
// One connection to a pulse server: a context on a threaded mainloop.
//
// Every callback of the connection, and of the streams on it, runs on the
// mainloop thread with the mainloop lock held. Other threads take the lock
// (Lock) to touch the context and wait for replies (run, waitUntil); a
// waiting thread gives the lock up while it sleeps, and every wait ends by a
// deadline. The mainloop thread never waits: it issues operations and moves
// on. Lock order: the mainloop lock before any lock of the connection's
// owner, never the other way round.
//
// A connection that was made is kept: when the server goes (killed,
// restarted) the owner is told at once, and a new context tries again every
// kRetryInterval until the server answers, then the owner is told it is back.
// A failed context cannot be connected again, and libpulse's NOFAIL only
// covers a server that is not there yet when a context connects, not one
// lost later: hence a new context on a slow timer, one socket connect per
// try and nothing in between. While the connection is down
// every operation is refused at once and every wait ends.

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace pulse {

class Connection {
public:
    // Told of the server's events on the mainloop thread, with the lock held.
    class Observer {
    public:
        virtual void serverEvent(pa_subscription_event_type_t type, uint32_t index) = 0;
        // The connection that was ready is lost; the context's streams have failed.
        virtual void connectionLost() = 0;
        // A new context is ready, with no subscription yet.
        virtual void connectionRestored() = 0;

    protected:
        ~Observer() = default;
    };

    static constexpr std::chrono::milliseconds kTimeout{5000};
    static constexpr std::chrono::milliseconds kRetryInterval{500};

    // Connects to the server that libpulse finds (PULSE_SERVER, the user's
    // runtime directory), never spawning one, and starts the mainloop thread.
    // Throws an Error when no server answers within kTimeout.
    Connection(const std::string& appName, Observer& observer);
    ~Connection();  // closes
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Disconnects and stops the mainloop thread: no callback runs afterwards.
    // Not from the mainloop thread, nor with the lock held; again, nothing.
    void close();

    pa_context* context() const { return context_; }
    // A context of its own for one stream, connecting on this mainloop to
    // the server this connection is on; nullptr when libpulse refuses at
    // once. The lock is held; the caller owns the context.
    pa_context* connectStreamContext() const;
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(mainloop_); }
    bool ready() const { return ready_.load(std::memory_order_relaxed); }
    bool inLoopThread() const { return pa_threaded_mainloop_in_thread(mainloop_) != 0; }

    // Holds the mainloop lock for its scope; on the mainloop thread, which
    // holds it already, it does nothing. Never nested on one thread.
    class Lock {
    public:
        explicit Lock(const Connection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* locked_;
    };

    // Wakes every waiting thread. Callbacks whose outcome may be waited for call it.
    void signal() const { pa_threaded_mainloop_signal(mainloop_, 0); }

    // With the lock held, off the mainloop thread: waits until `done` holds,
    // the connection is lost or the timeout passes. Returns `done()`.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout) const;

    // Waits for an operation issued with the lock held (off the mainloop
    // thread), then drops it; an operation still running at the deadline is
    // cancelled, so its callback never runs. True when it completed.
    bool finish(pa_operation* operation) const;

    struct Outcome {
        bool issued = false;     // the server was asked
        bool completed = false;  // and replied (only known off the mainloop thread)
        bool success = false;
        uint32_t index = PA_INVALID_INDEX;  // the index a load-module reply names
    };
    // Issues one operation, with the lock held. Off the mainloop thread it
    // waits for the reply; on it, the operation is only issued.
    Outcome run(const std::function<pa_operation*(pa_context_success_cb_t, void*)>& start) const;
    Outcome runIndexed(const std::function<pa_operation*(pa_context_index_cb_t, void*)>& start) const;

private:
    static void onState(pa_context* context, void* self);
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);
    static void onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval* time, void* self);
    static void onFaultsUnblocked(pa_mainloop_api* api, void* self);
    Outcome await(pa_operation* operation, Outcome& outcome) const;
    // A new context, connecting; false when libpulse refuses at once. The lock is held.
    bool makeContext();
    // A context named and identified as the application, not connected.
    pa_context* newContext() const;
    void dropContext();
    void scheduleRetry();

    Observer& observer_;
    const std::string appName_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* retry_ = nullptr;
    bool reconnects_ = false;  // set once the first connection was made
    bool faultsUnblocked_ = false;  // on the mainloop thread; under the lock
    std::atomic<bool> ready_{false};
    std::atomic<bool> failed_{false};           // the current context failed
    std::atomic<uint64_t> losses_{0};           // connections lost so far: a wait ends at each
};

}  // namespace pulse
