/*
 * Runs one libpulse context on a threaded mainloop and turns its callbacks into results that other
 * threads can wait for. The constructor connects and waits for the first outcome; from then on the
 * state callback records readiness and loss, and a timer replaces a failed context. A requesting
 * thread takes the Lock, issues an operation through run or runIndexed, and sleeps in waitUntil
 * until a callback fills its Outcome and signals. On the mainloop thread the same calls issue the
 * operation and return. close detaches the callbacks before it stops the thread and frees the
 * mainloop.
 */
#include "platform/pulse/Connection.h"

#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>
#include <signal.h>

#include <memory>

#include "BuildInfo.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/SystemLog.h"

namespace pulse {

namespace {

constexpr const char* kDomain = "kwamp.pulse";

// What a reply callback needs: where to put the reply and whom to wake.
struct Pending {
    const Connection* connection;
    // Points into the frame of run or runIndexed, so it is valid just while that call waits.
    Connection::Outcome* outcome;
};

void onSuccess(pa_context*, int success, void* userdata) {
    // Null marks a request issued on the mainloop thread: nobody waits for it, and the frame that
    // issued it has returned by now.
    if (userdata == nullptr) return;
    auto* pending = static_cast<Pending*>(userdata);
    pending->outcome->completed = true;
    pending->outcome->success = success != 0;
    pending->connection->signal();
}

void onIndex(pa_context*, uint32_t index, void* userdata) {
    if (userdata == nullptr) return;
    auto* pending = static_cast<Pending*>(userdata);
    pending->outcome->completed = true;
    // An index reply has no success flag of its own; PA_INVALID_INDEX is how a failure shows.
    pending->outcome->success = index != PA_INVALID_INDEX;
    pending->outcome->index = index;
    pending->connection->signal();
}

// Lives on the stack of waitUntil, which frees the timer before it returns, so onDeadline cannot
// find it gone.
struct Deadline {
    const Connection* connection;
    bool passed = false;
};

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    deadline->connection->signal();
}

// libpulse blocks every signal on its mainloop thread, so that the process's
// signals reach the main thread. A fault there (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE) is then never handled: the kernel ends the process at once, and no
// sanitizer or crash handler says where. Faults are the thread's own, never
// meant for another; they are let through.
void unblockFaults() {
    sigset_t faults;
    sigemptyset(&faults);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaddset(&faults, fault);
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
}

}  // namespace

// Queued to run on the mainloop thread because a signal mask belongs to the thread that sets it;
// the constructor's thread could not change it from outside.
void Connection::onFaultsUnblocked(pa_mainloop_api*, void* self) {
    unblockFaults();
    auto* connection = static_cast<Connection*>(self);
    connection->faultsUnblocked_ = true;
    connection->signal();
}

// Up to the start of the mainloop thread no lock is needed, as nothing else runs yet. Each failure
// calls close itself: a constructor that throws gets no destructor call.
Connection::Connection(const std::string& appName, Observer& observer) : observer_(observer), appName_(appName) {
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr) throw Error(kDomain, PA_ERR_INTERNAL, "kwamp: cannot make a pulse mainloop");
    pa_threaded_mainloop_set_name(mainloop_, "kwamp-pulse");

    if (!makeContext()) {
        // Read before close, which gives up the context that holds the error.
        int code = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL;
        close();
        throw Error(kDomain, code, std::string("kwamp: no sound server: ") + pa_strerror(code));
    }
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        close();
        throw Error(kDomain, PA_ERR_INTERNAL, "kwamp: cannot start the pulse mainloop");
    }
    // Stands when the wait ends with the context neither ready nor failed, that is, when the
    // server gave no answer in time.
    int code = PA_ERR_TIMEOUT;
    {
        Lock lock(*this);
        // The mainloop may have connected before this is queued, and the
        // order of callbacks queued together is not promised: the connection
        // is handed out only once the faults are let through.
        pa_mainloop_api_once(api(), &Connection::onFaultsUnblocked, this);
        waitUntil([this] { return faultsUnblocked_ && (ready() || failed_.load(std::memory_order_relaxed)); });
        if (!ready() && failed_.load(std::memory_order_relaxed)) code = pa_context_errno(context_);
        // Until this is set, onState schedules no retry, so a first connection that fails is
        // reported by the throw below and not tried again in the background.
        reconnects_ = ready();
    }
    if (!ready()) {
        close();
        throw Error(kDomain, code, std::string("kwamp: no sound server: ") + pa_strerror(code));
    }
}

Connection::~Connection() { close(); }

pa_context* Connection::newContext() const {
    // The context takes a copy of the properties, so these can be freed on return.
    std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> properties(pa_proplist_new(), &pa_proplist_free);
    pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, appName_.c_str());
    pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_ID, kwamp::kApplicationID);
    return pa_context_new_with_proplist(api(), appName_.c_str(), properties.get());
}

pa_context* Connection::connectStreamContext() const {
    // Naming the server that the main context is on, where makeContext passes null, keeps the
    // stream from landing on another one. Null here means there is no such server yet.
    const char* server = context_ != nullptr ? pa_context_get_server(context_) : nullptr;
    if (server == nullptr) return nullptr;
    pa_context* context = newContext();
    if (context != nullptr && pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        pa_context_unref(context);
        context = nullptr;
    }
    return context;
}

// The fresh context is made before the old one is dropped, so a failure to make it leaves the old
// one in place. When the connect is refused, the fresh one stays in context_, where its error can
// be read.
bool Connection::makeContext() {
    pa_context* fresh = newContext();
    if (fresh == nullptr) return false;
    // Whoever holds the lock may use the context: there is always one, the
    // last failed one until its successor is made.
    dropContext();
    context_ = fresh;
    // Cleared before the connect, so that a failure reported while connecting is not overwritten.
    failed_.store(false, std::memory_order_relaxed);
    pa_context_set_state_callback(context_, &Connection::onState, this);
    pa_context_set_subscribe_callback(context_, &Connection::onEvent, this);
    // A server that is not running is not started on the user's behalf.
    return pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

void Connection::dropContext() {
    if (context_ == nullptr) return;
    // Detached first: disconnecting a live context reports TERMINATED, and onState would take that
    // for a failure and schedule a retry.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void Connection::scheduleRetry() {
    // One timer at a time: for a single failed try, both onState and onRetry may ask for the next.
    if (retry_ != nullptr) return;
    timeval at;
    pa_gettimeofday(&at);
    // The timer takes wall-clock time: the 500 ms of kRetryInterval are added to it as 500000
    // microseconds.
    pa_timeval_add(&at, static_cast<pa_usec_t>(std::chrono::microseconds(kRetryInterval).count()));
    retry_ = api()->time_new(api(), &at, &Connection::onRetry, this);
}

void Connection::onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self) {
    auto* connection = static_cast<Connection*>(self);
    api->time_free(event);
    // Cleared before the new try; were it still set, scheduleRetry would return at once and the
    // tries would end here.
    connection->retry_ = nullptr;
    // Covers a refusal at once; a try that fails later comes back through onState.
    if (!connection->makeContext()) connection->scheduleRetry();
}

void Connection::close() {
    if (context_ != nullptr || retry_ != nullptr) {
        {
            // The lock keeps onRetry and onState from running while their timer and context are
            // taken away. It must be released before the stop below, which joins the mainloop
            // thread and would deadlock with the lock held.
            Lock lock(*this);
            if (retry_ != nullptr) api()->time_free(retry_);
            retry_ = nullptr;
            if (context_ != nullptr) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_set_subscribe_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
            }
        }
        pa_threaded_mainloop_stop(mainloop_);
        if (context_ != nullptr) pa_context_unref(context_);
        context_ = nullptr;
    }
    if (mainloop_ != nullptr) {
        // After the block above this finds the thread stopped already and does nothing; it counts
        // when there was neither context nor timer.
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }
}

Connection::Lock::Lock(const Connection& connection)
    : locked_(connection.inLoopThread() ? nullptr : connection.mainloop_) {
    // A null locked_ records that nothing was taken, so the destructor unlocks just what this
    // object locked.
    if (locked_ != nullptr) pa_threaded_mainloop_lock(locked_);
}

Connection::Lock::~Lock() {
    if (locked_ != nullptr) pa_threaded_mainloop_unlock(locked_);
}

void Connection::onState(pa_context* context, void* self) {
    auto* connection = static_cast<Connection*>(self);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            connection->ready_.store(true, std::memory_order_relaxed);
            // No loss yet means this is the first connection, which the constructor reports by
            // returning.
            if (connection->losses_.load(std::memory_order_relaxed) > 0) {
                SystemLog::log("kwamp: connected to the sound server again");
                connection->observer_.connectionRestored();
            }
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            // Only a context that had been ready counts as lost. With the server away for several
            // tries, losses_ goes up by one and the owner is told once; the failed tries just
            // schedule the next.
            bool wasReady = connection->ready_.exchange(false, std::memory_order_relaxed);
            connection->failed_.store(true, std::memory_order_relaxed);
            if (wasReady) {
                connection->losses_.fetch_add(1, std::memory_order_relaxed);
                SystemLog::log("kwamp: lost the connection to the sound server (%s); waiting for it to come back",
                               pa_strerror(pa_context_errno(context)));
                connection->observer_.connectionLost();
            }
            if (connection->reconnects_) connection->scheduleRetry();
            break;
        }
        default:
            break;
    }
    connection->signal();
}

void Connection::onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
    static_cast<Connection*>(self)->observer_.serverEvent(type, index);
}

bool Connection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    if (done()) return true;
    if (inLoopThread()) return false;
    Deadline deadline{this};
    // failed_ alone would not do: a new context clears it, so a thread that wakes late could miss
    // a loss. The count still differs then.
    const uint64_t losses = losses_.load(std::memory_order_relaxed);
    auto micros = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    pa_time_event* event = pa_context_rttime_new(context_, pa_rtclock_now() + micros, &onDeadline, &deadline);
    while (!done() && !deadline.passed && !failed_.load(std::memory_order_relaxed) &&
           losses_.load(std::memory_order_relaxed) == losses) {
        // Gives the lock up while asleep. Any signal on the mainloop wakes it, also one meant for
        // another waiter, hence the loop around it.
        pa_threaded_mainloop_wait(mainloop_);
    }
    if (event != nullptr) api()->time_free(event);
    // Asked once more, so a result that arrived together with the deadline still counts.
    return done();
}

bool Connection::finish(pa_operation* operation) const {
    if (operation == nullptr) return false;
    bool completed = false;
    // On the mainloop thread the operation goes on after our reference is dropped, and the false
    // returned says nothing about its result.
    if (!inLoopThread()) {
        // A cancelled operation ends this wait too; whether a reply came is told by
        // Outcome::completed, which the callbacks set.
        completed = waitUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        if (!completed) pa_operation_cancel(operation);
    }
    pa_operation_unref(operation);
    return completed;
}

Connection::Outcome Connection::await(pa_operation* operation, Outcome& outcome) const {
    outcome.issued = operation != nullptr;
    // A reply that comes after the deadline must not reach this frame: finish cancels it.
    finish(operation);
    return outcome;
}

Connection::Outcome Connection::run(const std::function<pa_operation*(pa_context_success_cb_t, void*)>& start) const {
    Outcome outcome;
    Pending pending{this, &outcome};
    return await(start(&onSuccess, inLoopThread() ? nullptr : &pending), outcome);
}

Connection::Outcome Connection::runIndexed(
    const std::function<pa_operation*(pa_context_index_cb_t, void*)>& start) const {
    Outcome outcome;
    Pending pending{this, &outcome};
    return await(start(&onIndex, inLoopThread() ? nullptr : &pending), outcome);
}

}  // namespace pulse
