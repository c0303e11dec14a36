#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "AudioTestSupport.h"
#include "platform/dispatch/Dispatch.h"

namespace {

constexpr dispatch::Nanoseconds kMs = 1'000'000;

// A controller whose capture runs and whose output has rendered, with a
// margin of 1056 frames and the rate bounds a build at rate 1.0 sets.
class DriftControl : public testing::Test {
protected:
    void SetUp() override {
        controller->captureRunning = true;
        controller->safetyOffset = 1056.0;
        controller->sampleOffset = 0.0;
        controller->outputLastSampleTime = 0.0;
        AudioControllerTestAccess::lowestRate(*controller) = 1.0f * 0.998f;
        AudioControllerTestAccess::highestRate(*controller) = 1.0f * 1.002f;
        setDistance(1056.0);
    }
    void TearDown() override {
        if (auto& timer = AudioControllerTestAccess::pidTimer(*controller)) timer->cancel();
    }

    // The read window starts at outputLastSampleTime + sampleOffset -
    // safetyOffset, 1056 frames behind the output position.
    void setDistance(double distance) {
        controller->captureLastSampleTime = controller->outputLastSampleTime + distance - 1056.0;
    }
    // A tenth of a second of I/O on both sides: the distance stays.
    void play() {
        controller->outputLastSampleTime = controller->outputLastSampleTime + 4410.0;
        controller->captureLastSampleTime = controller->captureLastSampleTime + 4410.0;
    }
    void tick() {
        play();
        tickWithoutIO();
    }
    void tickWithoutIO() { AudioControllerTestAccess::driftTick(*controller); }
    float rate() { return AudioControllerTestAccess::varispeed(*controller).rate(); }
    std::vector<double>& history() { return AudioControllerTestAccess::safetyHistory(*controller); }
    double prevError() { return AudioControllerTestAccess::prevError(*controller); }
    double integral() { return AudioControllerTestAccess::integral(*controller); }

    std::shared_ptr<AudioController> controller = std::make_shared<AudioController>();
};

TEST_F(DriftControl, MoreFramesThanTheMarginRaiseTheRate) {
    setDistance(1100.0);
    tick();
    EXPECT_NEAR(prevError(), 0.04, 1e-12);
    EXPECT_NEAR(integral(), 0.004, 1e-12);
    EXPECT_FLOAT_EQ(rate(), 1.000044f);
    tick();  // the same error: no derivative term
    EXPECT_FLOAT_EQ(rate(), 1.000048f);
    EXPECT_NEAR(integral(), 0.008, 1e-12);
    EXPECT_EQ(history(), (std::vector<double>{1100.0, 1100.0}));
}

TEST_F(DriftControl, FewerFramesThanTheMarginLowerTheRate) {
    setDistance(1000.0);
    tick();
    EXPECT_NEAR(prevError(), -0.056, 1e-12);
    EXPECT_FLOAT_EQ(rate(), 1.0f - 0.0000616f);
}

// The history averages the ten latest distances, newest first.
TEST_F(DriftControl, KeepsTheTenLatestDistances) {
    for (int i = 1; i <= 12; ++i) {
        setDistance(1000.0 + i);
        tick();
    }
    const std::vector<double> want = {1012, 1011, 1010, 1009, 1008, 1007, 1006, 1005, 1004, 1003};
    EXPECT_EQ(history(), want);
    EXPECT_NEAR(prevError(), 1.0 - 1056.0 / 1007.5, 1e-12);
}

TEST_F(DriftControl, RateIsHeldWithinItsBounds) {
    setDistance(1e9);  // error close to 1: +0.0011, then +0.0001 a tick
    for (int i = 0; i < 20; ++i) tick();
    EXPECT_EQ(rate(), 1.00199997f);
    tick();
    EXPECT_EQ(rate(), 1.00199997f);

    history().clear();
    setDistance(1.0);  // error about -1055: far below
    tick();
    EXPECT_EQ(rate(), 0.99800003f);
    for (int i = 0; i < 10; ++i) tick();
    EXPECT_EQ(rate(), 0.99800003f);
}

// An average of zero or less, or not a number, changes nothing but the history.
TEST_F(DriftControl, NonPositiveAverageOnlyRecordsTheDistance) {
    setDistance(1100.0);
    tick();
    const float rateBefore = rate();
    const double errorBefore = prevError();
    const double integralBefore = integral();
    for (const double distance : {-5000.0, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
        history().assign(1, distance);
        setDistance(distance);
        tick();
        EXPECT_EQ(history().size(), 2u);
        EXPECT_EQ(rate(), rateBefore) << distance;
        EXPECT_EQ(prevError(), errorBefore) << distance;
        EXPECT_EQ(integral(), integralBefore) << distance;
    }
}

// While nothing plays the devices' I/O stops and both positions stand
// still: those ticks measure nothing, however many there are, and the rate
// the next sound starts from is the one the last sound left. A side that
// stalls alone is a real change of the distance.
TEST_F(DriftControl, TicksWithoutIOLeaveTheRateAlone) {
    setDistance(1100.0);
    tick();
    const float rateBefore = rate();
    const double errorBefore = prevError();
    for (int i = 0; i < 600; ++i) tickWithoutIO();  // a minute of silence
    EXPECT_EQ(rate(), rateBefore);
    EXPECT_EQ(prevError(), errorBefore);
    EXPECT_EQ(history(), (std::vector<double>{1100.0}));

    tick();
    EXPECT_EQ(history(), (std::vector<double>{1100.0, 1100.0}));
    EXPECT_GT(rate(), rateBefore);

    controller->outputLastSampleTime = controller->outputLastSampleTime + 4410.0;  // the capture stalls
    tickWithoutIO();
    EXPECT_EQ(history().front(), 1100.0 - 4410.0);
}

TEST_F(DriftControl, NothingHappensUntilBothSidesHaveAPosition) {
    struct NotReady {
        bool running;
        double capture;
        double output;
    };
    for (const NotReady& row : {NotReady{false, 44.0, 0.0}, NotReady{true, -1.0, 0.0}, NotReady{true, 44.0, -1.0}}) {
        controller->captureRunning = row.running;
        controller->captureLastSampleTime = row.capture;
        controller->outputLastSampleTime = row.output;
        tickWithoutIO();
        EXPECT_TRUE(history().empty());
        EXPECT_EQ(rate(), 1.0f);
        EXPECT_EQ(prevError(), 0.0);
    }
}

// The timer runs on the manual clock: first tick at once, then every 100 ms.
TEST_F(DriftControl, TimerTicksAtOnceThenEveryHundredMilliseconds) {
    dispatch::ManualClock& clock = dynamic_cast<dispatch::ManualClock&>(dispatch::clock());
    AudioControllerTestAccess::startPID(*controller);
    clock.settle();
    EXPECT_EQ(history().size(), 1u);
    play();
    clock.advance(99 * kMs);
    EXPECT_EQ(history().size(), 1u);
    clock.advance(1 * kMs);
    EXPECT_EQ(history().size(), 2u);
    for (int i = 0; i < 5; ++i) {
        play();
        clock.advance(100 * kMs);
    }
    EXPECT_EQ(history().size(), 7u);
}

TEST_F(DriftControl, StartingAgainLeavesOneTimer) {
    dispatch::ManualClock& clock = dynamic_cast<dispatch::ManualClock&>(dispatch::clock());
    AudioControllerTestAccess::startPID(*controller);
    const std::shared_ptr<DispatchSourceTimer> first = AudioControllerTestAccess::pidTimer(*controller);
    clock.advance(50 * kMs);
    play();
    AudioControllerTestAccess::startPID(*controller);
    EXPECT_TRUE(first->isCancelled());
    EXPECT_NE(AudioControllerTestAccess::pidTimer(*controller), first);
    clock.settle();
    EXPECT_EQ(history().size(), 2u);  // one from each start
    for (int i = 0; i < 3; ++i) {
        play();
        clock.advance(100 * kMs);
    }
    EXPECT_EQ(history().size(), 5u);
}

// The handler holds the controller weakly: it neither keeps it alive nor
// touches it once it is gone.
TEST_F(DriftControl, TimerDoesNotKeepTheControllerAlive) {
    dispatch::ManualClock& clock = dynamic_cast<dispatch::ManualClock&>(dispatch::clock());
    AudioControllerTestAccess::startPID(*controller);
    clock.settle();
    const std::shared_ptr<DispatchSourceTimer> timer = AudioControllerTestAccess::pidTimer(*controller);
    const std::weak_ptr<AudioController> weak = controller;
    controller = std::make_shared<AudioController>();
    EXPECT_TRUE(weak.expired());
    clock.advance(300 * kMs);  // the timer still fires, into nothing
    EXPECT_FALSE(timer->isCancelled());
    timer->cancel();
}

}  // namespace
