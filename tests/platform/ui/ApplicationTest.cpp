/*
 * Runs the shared NSApplication through launch, quit, signal and main-queue handling and checks
 * which delegate calls result, in what order and on which thread. A recording delegate logs each
 * callback; its reply steers the answer to a quit request, and its launch hook lets a test act
 * from inside run(). Installing a delegate also starts a new round in which launching is reported
 * again, so tests that share the one application object do not inherit each other's state. Many
 * tests end the loop from the launch hook, so a quit that got lost would show as a run() that does
 * not return.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/ui/NSApplication.h"

namespace {

// Records the delegate calls with the thread each ran on and whether the
// event loop was running then.
class RecordingDelegate : public NSApplicationDelegate {
public:
    struct Call {
        std::string name;
        std::thread::id thread;
        bool loopRunning;
    };
    std::vector<Call> calls;
    // Handed back unchanged to the application, so a test that leaves it alone has its quit
    // request go through at once.
    int reply = NSTerminateNow;
    std::function<void()> onLaunch;

    // Records before calling the hook: a hook that quits straight away still leaves "launched" as
    // the first name.
    void applicationDidFinishLaunching() override {
        record("launched");
        if (onLaunch) onLaunch();
    }
    int applicationShouldTerminate(NSApplication&) override {
        record("shouldTerminate");
        return reply;
    }
    void applicationWillTerminate() override { record("willTerminate"); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Call& c : calls) out.push_back(c.name);
        return out;
    }

private:
    // Samples the thread and the loop state during the callback, because by the time a test looks
    // at them run() has already returned.
    void record(std::string name) {
        calls.push_back({std::move(name), std::this_thread::get_id(),
                         NSApplication::sharedApplication().isRunning()});
    }
};

class ApplicationTest : public ::testing::Test {
protected:
    // The application gets the address of a fixture member and outlives the fixture, so TearDown
    // has to clear it before the delegate is destroyed.
    void SetUp() override { app.setDelegate(&delegate); }
    void TearDown() override { app.setDelegate(nullptr); }

    NSApplication& app = NSApplication::sharedApplication();
    RecordingDelegate delegate;
    const std::thread::id mainThread = std::this_thread::get_id();
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(ApplicationTest, QuitFromTheLoopAsksThenNotifiesThenLeavesTheLoop) {
    delegate.onLaunch = [&] { app.terminate(nullptr); };
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(delegate.names(), (Names{"launched", "shouldTerminate", "willTerminate"}));
    for (const auto& call : delegate.calls) {
        EXPECT_EQ(call.thread, mainThread);
        EXPECT_TRUE(call.loopRunning) << call.name;
    }
    EXPECT_FALSE(app.isRunning());
}

TEST_F(ApplicationTest, TheRepliesDecideWhetherTerminationGoesOn) {
    delegate.reply = NSTerminateCancel;
    app.terminate(nullptr);
    EXPECT_EQ(delegate.names(), (Names{"shouldTerminate"}));

    // The second request asks nothing more, so the two names are one from the cancelled round and
    // one from this one. Answering false then closes the pending request without a delegate call,
    // and the next terminate() asks afresh.
    delegate.reply = NSTerminateLater;
    app.terminate(nullptr);
    app.terminate(nullptr);  // absorbed while the answer is awaited
    EXPECT_EQ(delegate.names(), (Names{"shouldTerminate", "shouldTerminate"}));
    app.replyToApplicationShouldTerminate(false);
    EXPECT_EQ(delegate.names().size(), 2u);

    // The reply is still NSTerminateLater, so willTerminate comes only from the true answer: three
    // questions and one notice make the four calls counted below.
    app.terminate(nullptr);
    app.replyToApplicationShouldTerminate(true);
    EXPECT_EQ(delegate.names(), (Names{"shouldTerminate", "shouldTerminate", "shouldTerminate", "willTerminate"}));

    // Once termination has gone through, more requests change nothing and
    // the loop is not entered.
    app.terminate(nullptr);
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(delegate.names().size(), 4u);
}

TEST_F(ApplicationTest, AnyOtherReplyTerminatesNow) {
    delegate.reply = 7;
    app.terminate(nullptr);
    EXPECT_EQ(delegate.names(), (Names{"shouldTerminate", "willTerminate"}));
    EXPECT_EQ(app.run(), 0);
}

TEST_F(ApplicationTest, TerminationSignalsTakeTheQuitPath) {
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        delegate.calls.clear();
        bool handlerOnlyWrotePipe = false;
        // raise() returns only after the handler has run on this thread. One recorded call at that
        // point, "launched", shows that the handler did not call the delegate itself; the question
        // and the notice follow later from the loop. A failed ASSERT leaves only the lambda, and
        // the flag then stays false.
        delegate.onLaunch = [&] {
            ASSERT_EQ(raise(signalNumber), 0);
            handlerOnlyWrotePipe = delegate.calls.size() == 1;
        };
        // Needed on each later pass: without a newly set delegate "launched" would not be
        // reported, the hook would not raise the signal, and nothing would end the loop.
        app.setDelegate(&delegate);
        EXPECT_EQ(app.run(), 0);
        EXPECT_TRUE(handlerOnlyWrotePipe) << signalNumber;
        EXPECT_EQ(delegate.names(), (Names{"launched", "shouldTerminate", "willTerminate"})) << signalNumber;
        for (const auto& call : delegate.calls) {
            EXPECT_EQ(call.thread, mainThread);
            EXPECT_TRUE(call.loopRunning) << call.name;
        }
    }
}

TEST_F(ApplicationTest, TheLoopEndedByQtItselfStillTerminatesThroughTheDelegate) {
    // As when the desktop session ends and Qt quits the application.
    delegate.onLaunch = [] { QCoreApplication::quit(); };
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(delegate.names(), (Names{"launched", "shouldTerminate", "willTerminate"}));
    EXPECT_EQ(delegate.calls[1].thread, mainThread);
}

TEST_F(ApplicationTest, LaunchingFinishesOnceForEachDelegate) {
    delegate.onLaunch = [&] { app.terminate(nullptr); };
    app.run();
    delegate.calls.clear();

    // The second run reports no launch, so the hook cannot end it. The queued call waits in Qt's
    // event queue until the loop delivers it, and that is what lets run() return.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { app.terminate(nullptr); }, Qt::QueuedConnection);
    app.run();
    EXPECT_EQ(delegate.names(), (Names{"shouldTerminate", "willTerminate"}));

    delegate.calls.clear();
    // Setting the same object again counts as a new delegate, so "launched" is back in the names.
    app.setDelegate(&delegate);
    app.run();
    EXPECT_EQ(delegate.names(), (Names{"launched", "shouldTerminate", "willTerminate"}));
}

// No "launched" among the names: a run() that finds termination already done returns 0 without
// reporting a launch.
TEST_F(ApplicationTest, TerminationBeforeTheLoopKeepsTheLoopFromRunning) {
    app.terminate(nullptr);
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(delegate.names(), (Names{"shouldTerminate", "willTerminate"}));
}

TEST_F(ApplicationTest, MainQueueWorkRunsInTheEventLoop) {
    std::vector<std::thread::id> ranOn;
    DispatchQueue::main().async([&] { ranOn.push_back(std::this_thread::get_id()); });
    EXPECT_TRUE(ranOn.empty()) << "main-queue work waits for the event loop";
    EXPECT_EQ(dispatch::drainMainQueue(), 0) << "the event loop, not the drain, runs it";
    QCoreApplication::processEvents();
    ASSERT_EQ(ranOn.size(), 1u);
    EXPECT_EQ(ranOn[0], mainThread);

    bool loopRunning = false;
    delegate.onLaunch = [&] {
        // The join happens on the main thread inside the launch callback, so async() must not wait
        // for its block to run; if it did, both threads would wait for each other. The block
        // itself runs after the callback returns, on the main thread, so ranOn needs no lock.
        std::thread poster([&] {
            DispatchQueue::main().async([&] {
                ranOn.push_back(std::this_thread::get_id());
                loopRunning = app.isRunning();
                app.terminate(nullptr);
            });
        });
        poster.join();
    };
    app.run();
    ASSERT_EQ(ranOn.size(), 2u);
    EXPECT_EQ(ranOn[1], mainThread);
    EXPECT_TRUE(loopRunning);
}

TEST(NSApplication, ActivationPolicyAccessoryKeepsTheProcessWithoutWindows) {
    NSApplication& app = NSApplication::sharedApplication();
    EXPECT_TRUE(app.setActivationPolicy(NSApplicationActivationPolicyAccessory));
    EXPECT_EQ(app.activationPolicy(), NSApplicationActivationPolicyAccessory);
    EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
    // Values outside the known policies are refused with false and leave the accessory policy in
    // force.
    EXPECT_FALSE(app.setActivationPolicy(3));
    EXPECT_FALSE(app.setActivationPolicy(-1));
    EXPECT_EQ(app.activationPolicy(), NSApplicationActivationPolicyAccessory);
}
