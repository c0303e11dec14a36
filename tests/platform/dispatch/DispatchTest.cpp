/*
 * Tests queues, timers and delayed work on a manual clock, so that no test waits for real time. A
 * test schedules work at offsets from its start, then advances the clock, which runs what falls
 * due, or settles it, which lets pending work finish without moving time. Handlers may run on
 * worker threads, so their results go through atomics or the locked Recorder and are compared once
 * the clock call has returned. Main-queue items run on the test's own thread, either drained there
 * or handed to an installed driver that the test must remove again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace {

using dispatch::Nanoseconds;

// Clock values are whole nanoseconds, so ms(100) is 100,000,000.
constexpr Nanoseconds ms(int64_t n) { return n * 1'000'000; }

// Values appended from any thread, read back on the main thread after the
// clock has settled.
template <typename T>
class Recorder {
public:
    void add(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads go on
    // adding.
    std::vector<T> values() {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::vector<T> values_;
};

// Each test measures time from its own start, because the manual clock is shared and keeps the
// time that earlier tests reached.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Lets work left over from before finish first, so that it can't run within this test's
        // time.
        clock.settle();
        start = clock.now();
    }
    Nanoseconds elapsed() const { return clock.now() - start; }
    // Turns an offset from the start into an absolute deadline; a negative offset gives one
    // already past.
    DispatchTime at(Nanoseconds offset) const { return {start + offset}; }

    dispatch::ManualClock& clock = dispatch::useManualClock();
    Nanoseconds start = 0;
};

TEST_F(DispatchTest, TimerFiresAtItsDeadlinesOnItsQueue) {
    struct Case {
        const char* name;
        Nanoseconds first;  // relative to the start
        Nanoseconds interval;
        Nanoseconds advance;
        std::vector<Nanoseconds> firedAt;
    };
    // In the last row the grid is -1500, -500, 500, 1500 and so on. The two deadlines already past
    // become one firing at 0, then 500 and 1500 follow, and 2500 lies beyond the advance of 2000.
    const Case cases[] = {
        {"first deadline now, then every 100 ms", 0, ms(100), ms(350), {0, ms(100), ms(200), ms(300)}},
        {"first after 2 s, then every 2 s", ms(2000), ms(2000), ms(6000), {ms(2000), ms(4000), ms(6000)}},
        {"no interval fires once", ms(1000), 0, ms(5000), {ms(1000)}},
        {"a deadline already past fires now, then keeps the grid", -ms(1500), ms(1000), ms(2000),
         {0, ms(500), ms(1500)}},
    };
    DispatchQueue& queue = DispatchQueue::global(DispatchQoS::utility);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock doesn't go back between cases, so each one takes the present as its new zero.
        start = clock.now();
        Recorder<Nanoseconds> fired;
        // Atomic because the handler sets it on a worker thread while the check reads it on this
        // one.
        std::atomic<bool> offQueue{false};
        auto timer = DispatchSource::makeTimerSource(queue);
        timer->setEventHandler([&] {
            fired.add(elapsed());
            if (!queue.isCurrent() || dispatch::isMainThread()) offQueue = true;
        });
        timer->schedule(at(c.first), DispatchTimeInterval::ns(c.interval), DispatchTimeInterval::ns(0));
        // A new timer is suspended, so nothing fires until this call even if its deadline is now.
        timer->resume();
        clock.advance(c.advance);
        EXPECT_EQ(fired.values(), c.firedAt);
        EXPECT_FALSE(offQueue);
        EXPECT_EQ(elapsed(), c.advance);
        // The handler refers to locals of this pass, so the timer is stopped before they go out of
        // scope.
        timer->cancel();
    }
}

TEST_F(DispatchTest, SuspendedTimerWaitsForResumeThenCatchesUpOnce) {
    Recorder<Nanoseconds> fired;
    auto timer = DispatchSource::makeTimerSource(DispatchQueue::global(DispatchQoS::utility));
    timer->setEventHandler([&] { fired.add(elapsed()); });
    timer->schedule(at(ms(100)), DispatchTimeInterval::milliseconds(100), DispatchTimeInterval::ns(0));
    // The deadlines at 100 and 200 ms go by while the timer is suspended.
    clock.advance(ms(250));
    EXPECT_TRUE(fired.values().empty());

    timer->resume();
    // Runs the catch-up while the clock still reads 250. The two missed deadlines give one firing
    // there, and the next one at 300 shows that the original grid is kept.
    clock.settle();
    clock.advance(ms(100));
    EXPECT_EQ(fired.values(), (std::vector<Nanoseconds>{ms(250), ms(300)}));
    timer->cancel();
}

TEST_F(DispatchTest, RescheduleReplacesTheDeadline) {
    Recorder<Nanoseconds> fired;
    auto timer = DispatchSource::makeTimerSource(DispatchQueue::global(DispatchQoS::utility));
    timer->setEventHandler([&] { fired.add(elapsed()); });
    timer->schedule(at(ms(100)), DispatchTimeInterval::milliseconds(100), DispatchTimeInterval::ns(0));
    timer->resume();
    clock.advance(ms(150));
    // Set at 150 ms, with the old timer next due at 200. That firing must not come; the new
    // deadlines are 1000 and 1500, and 150 + 1350 ends the test exactly on the second, which still
    // counts.
    timer->schedule(at(ms(1000)), DispatchTimeInterval::milliseconds(500), DispatchTimeInterval::ns(0));
    clock.advance(ms(1350));
    EXPECT_EQ(fired.values(), (std::vector<Nanoseconds>{ms(100), ms(1000), ms(1500)}));
    timer->cancel();
}

TEST_F(DispatchTest, CancelInsideTheHandlerEndsTheTimerAndReleasesTheHandler) {
    auto timer = DispatchSource::makeTimerSource(DispatchQueue::global(DispatchQoS::utility));
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    std::atomic<int> runs{0};
    // A plain pointer, so that the handler doesn't own the timer that holds it.
    DispatchSourceTimer* raw = timer.get();
    timer->setEventHandler([&runs, raw, captured] {
        if (++runs == 3) raw->cancel();
    });
    // Leaves the handler's copy as the last owner of the integer, which makes `watch` a probe for
    // whether the handler still exists.
    captured.reset();
    timer->schedule(at(0), DispatchTimeInterval::milliseconds(100), DispatchTimeInterval::ns(0));
    timer->resume();
    clock.advance(ms(1000));
    // Firings at 0, 100 and 200 ms; the third cancels, and the remaining 800 ms bring none.
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(timer->isCancelled());
    // The timer object is still alive here, so it was the cancel that dropped the handler.
    EXPECT_TRUE(watch.expired());
}

TEST_F(DispatchTest, ReleasedTimerNeverFiresAgain) {
    std::atomic<int> runs{0};
    auto timer = DispatchSource::makeTimerSource(DispatchQueue::global(DispatchQoS::utility));
    timer->setEventHandler([&] { ++runs; });
    timer->schedule(at(0), DispatchTimeInterval::milliseconds(100), DispatchTimeInterval::ns(0));
    timer->resume();
    clock.advance(ms(150));
    EXPECT_EQ(runs, 2);
    // Dropping the last reference has to stop the timer without an explicit cancel. It had fired
    // at 0 and 100 ms, so the count stays at 2.
    timer.reset();
    clock.advance(ms(1000));
    EXPECT_EQ(runs, 2);
}

// A driver that holds main-queue items back shows what the manual clock never
// lets happen by itself: firings that fall due while the last run is pending.
TEST_F(DispatchTest, FiringsWhileARunIsPendingAreFoldedIntoIt) {
    std::vector<std::function<void()>> held;
    // Keeps each main-queue item instead of running it, so the test decides when the handler's run
    // takes place.
    dispatch::setMainQueueDriver([&](std::function<void()> work) { held.push_back(std::move(work)); });
    int runs = 0;
    auto timer = DispatchSource::makeTimerSource(DispatchQueue::main());
    timer->setEventHandler([&] { ++runs; });
    timer->schedule(at(0), DispatchTimeInterval::milliseconds(100), DispatchTimeInterval::ns(0));
    timer->resume();

    // Due at 0, 100, 200 and 300 ms. The first posts an item, and the other three find it still
    // pending and add none.
    clock.advance(ms(300));  // four firings
    ASSERT_EQ(held.size(), 1u);
    held.front()();
    held.clear();
    EXPECT_EQ(runs, 1);

    // The held item has been run, so the firing at 400 ms posts a new one.
    clock.advance(ms(100));
    ASSERT_EQ(held.size(), 1u);
    timer->cancel();
    held.front()();  // posted before the cancel, run after it
    held.clear();
    EXPECT_EQ(runs, 1);

    clock.advance(ms(1000));
    EXPECT_TRUE(held.empty());
    // The driver refers to the local vector, so it must be gone before this function returns.
    dispatch::setMainQueueDriver(nullptr);
}

TEST_F(DispatchTest, RunAfterDelayRunsAtTheDeadlineOnTheQueue) {
    auto serial = DispatchQueue::makeSerial("kwamp.test.delay");
    Recorder<Nanoseconds> ranAt;
    std::atomic<bool> onQueue{false};
    // Needs no atomic: main-queue items run on this same thread during the advance.
    bool onMain = false;
    serial->asyncAfter(at(ms(3000)), [&] {
        ranAt.add(elapsed());
        onQueue = serial->isCurrent();
    });
    DispatchQueue::main().asyncAfter(at(ms(1000)), [&] { onMain = dispatch::isMainThread(); });

    // Stops 1 ms short of the serial queue's deadline, so the check can tell "not yet" from "at
    // the deadline".
    clock.advance(ms(2999));
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(ranAt.values().empty());
    clock.advance(ms(1));
    EXPECT_EQ(ranAt.values(), std::vector<Nanoseconds>{ms(3000)});
    EXPECT_TRUE(onQueue);
}

TEST_F(DispatchTest, WorkScheduledDuringAnAdvanceRunsInTheSameAdvance) {
    DispatchQueue& queue = DispatchQueue::global(DispatchQoS::utility);
    Recorder<Nanoseconds> ranAt;
    // Schedules itself again by reference, so it must outlive the advance. It stops after the
    // third run: 1000, 2000 and 3000 ms, although the clock goes on to 5000.
    std::function<void()> step = [&] {
        ranAt.add(elapsed());
        if (ranAt.values().size() < 3) queue.asyncAfter(DispatchTime::now() + DispatchTimeInterval::seconds(1), step);
    };
    queue.asyncAfter(at(ms(1000)), step);
    clock.advance(ms(5000));
    EXPECT_EQ(ranAt.values(), (std::vector<Nanoseconds>{ms(1000), ms(2000), ms(3000)}));
}

TEST_F(DispatchTest, ClockCallsRunByDeadlineThenRegistrationAndCancelledOnesNever) {
    dispatch::Clock& c = dispatch::clock();
    std::vector<int> order;
    // Registered first but due last; the number pushed is the expected place in the order.
    c.callAt(start + ms(20), [&] { order.push_back(4); });
    c.callAt(start + ms(10), [&] { order.push_back(1); });
    // Shares its deadline with 1 and 2 and sits between them, so cancelling it also shows that its
    // neighbours keep their order.
    auto dropped = c.callAt(start + ms(10), [&] { order.push_back(99); });
    c.callAt(start + ms(10), [&] { order.push_back(2); });
    c.callAt(start + ms(15), [&] { order.push_back(3); });
    c.cancel(dropped);
    // Takes an absolute time and includes calls due exactly then, which is why 3 has already run.
    clock.advanceTo(start + ms(15));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    clock.advanceTo(start + ms(20));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(DispatchTest, SerialQueueRunsItemsOneAtATimeInOrderOnItsOwnThread) {
    auto queue = DispatchQueue::makeSerial("kwamp.test.serial");
    auto other = DispatchQueue::makeSerial("kwamp.test.other");
    EXPECT_EQ(queue->label(), "kwamp.test.serial");
    Recorder<int> order;
    std::set<std::thread::id> threads;  // written only by the queue's items
    // Counts items in progress. An item that finds more than itself here has overlapped another,
    // which a serial queue must not allow.
    std::atomic<int> inside{0};
    std::atomic<bool> misplaced{false};
    constexpr int kItems = 500;
    for (int i = 0; i < kItems; ++i) {
        queue->async([&, i] {
            if (++inside != 1) misplaced = true;
            if (!queue->isCurrent() || other->isCurrent() || dispatch::isMainThread()) misplaced = true;
            threads.insert(std::this_thread::get_id());
            order.add(i);
            --inside;
        });
    }
    EXPECT_FALSE(queue->isCurrent());
    clock.settle();
    std::vector<int> expected(kItems);
    for (int i = 0; i < kItems; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(order.values(), expected);
    EXPECT_FALSE(misplaced);
    EXPECT_EQ(threads.size(), 1u);
}

TEST_F(DispatchTest, GlobalQueuesAreOnePerQualityOfService) {
    DispatchQueue& utility = DispatchQueue::global(DispatchQoS::utility);
    EXPECT_EQ(&utility, &DispatchQueue::global(DispatchQoS::utility));
    // Different service classes must give different queues with different labels, while asking
    // twice for one class gives the same object.
    EXPECT_NE(&utility, &DispatchQueue::global(DispatchQoS::background));
    EXPECT_NE(utility.label(), DispatchQueue::global(DispatchQoS::background).label());

    std::atomic<int> ran{0};
    std::atomic<bool> onMain{false};
    for (int i = 0; i < 100; ++i) {
        utility.async([&] {
            if (dispatch::isMainThread()) onMain = true;
            ++ran;
        });
    }
    clock.settle();
    EXPECT_EQ(ran, 100);
    EXPECT_FALSE(onMain);
}

TEST_F(DispatchTest, MainQueueWaitsForTheDrainOnTheMainThread) {
    std::vector<int> order;
    DispatchQueue& mainQueue = DispatchQueue::main();
    mainQueue.async([&] {
        order.push_back(1);
        // Joins the queue behind the item pushed below, so it runs third. The drain goes on until
        // the queue is empty and counts this item too, giving 3.
        mainQueue.async([&] { order.push_back(3); });
    });
    mainQueue.async([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    // True without any item running: being on the main thread is enough for the main queue.
    EXPECT_TRUE(mainQueue.isCurrent());
    EXPECT_EQ(dispatch::drainMainQueue(), 3);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(dispatch::drainMainQueue(), 0);
}

// Each item queues the next one elsewhere, so a settle that looked at each queue once would stop
// early. Elapsed time stays 0 because settling never moves the clock.
TEST_F(DispatchTest, SettleFollowsWorkAcrossQueuesUntilAllIsQuiet) {
    auto serial = DispatchQueue::makeSerial("kwamp.test.settle");
    Recorder<std::string> steps;
    std::atomic<bool> mainQueueSeenOffMain{false};
    serial->async([&] {
        steps.add("worker");
        if (DispatchQueue::main().isCurrent()) mainQueueSeenOffMain = true;
        DispatchQueue::main().async([&] {
            steps.add("main");
            DispatchQueue::global(DispatchQoS::utility).async([&] {
                steps.add("global");
                DispatchQueue::main().async([&] { steps.add("main again"); });
            });
        });
    });
    clock.settle();
    EXPECT_EQ(steps.values(), (std::vector<std::string>{"worker", "main", "global", "main again"}));
    EXPECT_FALSE(mainQueueSeenOffMain);
    EXPECT_EQ(elapsed(), 0);
}

TEST_F(DispatchTest, InstalledDriverReceivesWaitingAndNewMainQueueItems) {
    std::vector<int> order;
    // Queued before the driver exists, so installing the driver has to hand it over, ahead of
    // anything queued later. The drain then finds nothing left to run.
    DispatchQueue::main().async([&] { order.push_back(1); });
    std::vector<std::function<void()>> posted;
    dispatch::setMainQueueDriver([&](std::function<void()> work) { posted.push_back(std::move(work)); });
    DispatchQueue::main().async([&] { order.push_back(2); });
    EXPECT_EQ(dispatch::drainMainQueue(), 0);
    ASSERT_EQ(posted.size(), 2u);
    for (auto& work : posted) work();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    dispatch::setMainQueueDriver(nullptr);
}

TEST_F(DispatchTest, ReleasedSerialQueueFinishesItsWorkAndDropsLaterWork) {
    auto queue = DispatchQueue::makeSerial("kwamp.test.released");
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) queue->async([&] { ++ran; });
    std::atomic<bool> lateRan{false};
    queue->asyncAfter(at(ms(1000)), [&] { lateRan = true; });
    queue.reset();
    // Read straight after the release, with no settle, so dropping the last reference must wait
    // for the items already queued.
    EXPECT_EQ(ran, 10);
    clock.advance(ms(1000));
    // The delayed item was not yet due at the release, and its deadline now passes without a queue
    // to run it.
    EXPECT_FALSE(lateRan);
}

TEST_F(DispatchTest, SerialQueueReleasedByItsOwnItem) {
    auto queue = DispatchQueue::makeSerial("kwamp.test.self");
    std::atomic<bool> ran{false};
    std::promise<void> released;
    // The item holds a reference to its own queue, and the promise keeps it waiting until the test
    // has let go of its own. The last reference then goes on the queue's own thread, which can't
    // wait for itself to finish. The future is shared because a plain one can't be copied along
    // with the closure.
    queue->async([&ran, keep = queue, wait = released.get_future().share()] {
        wait.wait();
        ran = keep->isCurrent();
    });
    queue.reset();  // the item now holds the last reference
    released.set_value();
    clock.settle();
    EXPECT_TRUE(ran);
}

}  // namespace
