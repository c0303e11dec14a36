// The queues. A worker queue is a FIFO served by threads of its own: one for
// a serial queue (so its items run one at a time, in order), a small pool for
// each global queue. The main queue keeps its items for the main thread, or
// hands them to the UI toolkit's driver when one is installed.
//
// The shared state lives in objects that are never freed, so that nothing a
// late thread or a static destructor touches can be gone; at process exit
// every worker thread still running is stopped and joined.

#include <array>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Runtime.h"

namespace dispatch::detail {

void Activity::begin() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
}

void Activity::end() {
    std::lock_guard lock(mutex_);
    if (--outstanding_ == 0) idle_.notify_all();
}

void Activity::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return outstanding_ == 0; });
}

Activity& activity() {
    static auto* instance = new Activity;
    return *instance;
}

}  // namespace dispatch::detail

namespace {

using dispatch::detail::activity;

// A FIFO and the threads that serve it. The threads keep the worker alive;
// `close` lets them finish what was accepted and end. Threads start with the
// first item, so a queue that is never used costs no thread.
class Worker : public std::enable_shared_from_this<Worker> {
public:
    explicit Worker(std::size_t threads) : threadCount_(threads) {}

    // Accepts the item unless the worker is closed (then it is dropped).
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            activity().begin();
            items_.push_back(std::move(work));
            if (threads_.empty()) {
                for (std::size_t i = 0; i < threadCount_; ++i) threads_.emplace_back(&Worker::serve, shared_from_this());
            }
        }
        wake_.notify_one();
    }

    // Idempotent. From another thread it waits until the accepted items have
    // run; from one of the worker's own threads it cannot wait for itself, so
    // that thread is let go to finish on its own.
    void close() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (auto& thread : threads) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

    bool isCurrent() const { return current == this; }

private:
    static void serve(std::shared_ptr<Worker> self) {
        current = self.get();
        std::unique_lock lock(self->mutex_);
        for (;;) {
            self->wake_.wait(lock, [&] { return !self->items_.empty() || self->closed_; });
            if (self->items_.empty()) return;
            std::function<void()> work = std::move(self->items_.front());
            self->items_.pop_front();
            lock.unlock();
            work();
            work = nullptr;  // what the item captured goes before the item counts as done
            activity().end();
            lock.lock();
        }
    }

    static thread_local const Worker* current;

    const std::size_t threadCount_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    std::vector<std::thread> threads_;
    bool closed_ = false;
};

thread_local const Worker* Worker::current = nullptr;

// Every worker made so far, for the stop at process exit.
class Registry {
public:
    void add(const std::shared_ptr<Worker>& worker) {
        std::lock_guard lock(mutex_);
        std::erase_if(workers_, [](const std::weak_ptr<Worker>& w) { return w.expired(); });
        workers_.push_back(worker);
    }

    void closeAll() {
        std::vector<std::weak_ptr<Worker>> workers;
        {
            std::lock_guard lock(mutex_);
            workers = workers_;
        }
        for (auto& weak : workers) {
            if (auto worker = weak.lock()) worker->close();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Worker>> workers_;
};

Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

class WorkerQueue final : public DispatchQueue {
public:
    WorkerQueue(std::string label, std::size_t threads)
        : label_(std::move(label)), worker_(std::make_shared<Worker>(threads)) {
        registry().add(worker_);
    }
    ~WorkerQueue() override { worker_->close(); }

    const std::string& label() const override { return label_; }
    void async(std::function<void()> work) override { worker_->post(std::move(work)); }
    void asyncAfter(DispatchTime deadline, std::function<void()> work) override {
        // The pending call keeps the worker, not the queue: work that falls due
        // after the queue was released is dropped by the closed worker.
        dispatch::clock().callAt(deadline.nanoseconds, [worker = worker_, work = std::move(work)] {
            worker->post(work);
        });
    }
    bool isCurrent() const override { return worker_->isCurrent(); }

private:
    const std::string label_;
    const std::shared_ptr<Worker> worker_;
};

// Invariant: while no driver is installed, `pending_` holds the items posted
// and not yet run, oldest first; once a driver is installed it stays empty.
class MainQueue final : public DispatchQueue {
public:
    const std::string& label() const override { return label_; }

    void async(std::function<void()> work) override {
        std::unique_lock lock(mutex_);
        if (!driver_) {
            pending_.push_back(std::move(work));
            return;
        }
        auto driver = driver_;
        lock.unlock();
        driver(std::move(work));
    }

    void asyncAfter(DispatchTime deadline, std::function<void()> work) override {
        dispatch::clock().callAt(deadline.nanoseconds, [this, work = std::move(work)] { async(work); });
    }

    bool isCurrent() const override { return dispatch::isMainThread(); }

    void setDriver(std::function<void(std::function<void()>)> post) {
        std::deque<std::function<void()>> waiting;
        {
            std::lock_guard lock(mutex_);
            driver_ = post;
            if (driver_) waiting.swap(pending_);
        }
        for (auto& work : waiting) post(std::move(work));
    }

    int drain() {
        int ran = 0;
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (pending_.empty()) return ran;
                work = std::move(pending_.front());
                pending_.pop_front();
            }
            work();
            ++ran;
        }
    }

private:
    const std::string label_ = "main";
    std::mutex mutex_;
    std::function<void(std::function<void()>)> driver_;
    std::deque<std::function<void()>> pending_;
};

MainQueue& mainQueue() {
    static auto* instance = new MainQueue;
    return *instance;
}

std::thread::id mainThreadID() {
    static const std::thread::id id = std::this_thread::get_id();
    return id;
}

// Static initialisation runs on the thread that loads the process.
[[maybe_unused]] const std::thread::id recordedMainThread = mainThreadID();

struct StopWorkersAtExit {
    ~StopWorkersAtExit() { registry().closeAll(); }
} stopWorkersAtExit;

const char* qosName(DispatchQoS qos) {
    switch (qos) {
        case DispatchQoS::userInteractive: return "global.userInteractive";
        case DispatchQoS::userInitiated: return "global.userInitiated";
        case DispatchQoS::standard: return "global.default";
        case DispatchQoS::utility: return "global.utility";
        case DispatchQoS::background: return "global.background";
        case DispatchQoS::unspecified: return "global.unspecified";
    }
    return "global.unspecified";
}

constexpr std::size_t kGlobalQueueThreads = 2;
constexpr std::size_t kQoSClasses = static_cast<std::size_t>(DispatchQoS::unspecified) + 1;

}  // namespace

DispatchQueue& DispatchQueue::main() { return mainQueue(); }

DispatchQueue& DispatchQueue::global(DispatchQoS qos) {
    static auto* queues = [] {
        auto* all = new std::array<WorkerQueue*, kQoSClasses>;
        for (std::size_t i = 0; i < kQoSClasses; ++i) {
            (*all)[i] = new WorkerQueue(qosName(static_cast<DispatchQoS>(i)), kGlobalQueueThreads);
        }
        return all;
    }();
    auto index = static_cast<std::size_t>(qos);
    return *(*queues)[index < kQoSClasses ? index : kQoSClasses - 1];
}

std::shared_ptr<DispatchQueue> DispatchQueue::makeSerial(const std::string& label) {
    return std::make_shared<WorkerQueue>(label, 1);
}

namespace dispatch {

bool isMainThread() { return std::this_thread::get_id() == mainThreadID(); }

void setMainQueueDriver(std::function<void(std::function<void()>)> post) { mainQueue().setDriver(std::move(post)); }

int drainMainQueue() { return mainQueue().drain(); }

}  // namespace dispatch
