// The controller's start, stop, output adoption and gain.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "controller/ControllerFixture.h"
#include "device/CA.h"
#include "platform/engine/AudioUnit.h"
#include "platform/foundation/Error.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Runs a real controller against the simulated audio server and checks what it leaves behind: log
// lines, the default output, the aggregate and tap, the engine and the timers. Most tests add an
// output and the virtual device, start the controller, disturb something, then compare state
// before and after. Captured log lines pile up until they are cleared, so a test that matches the
// whole log clears it just before the step it judges. The gain tests skip the start and set the
// controller's fields by hand.
class LifecycleTest : public ControllerTest {
protected:
    // Turns a thrown Error into a value, so a test can go on to check what the failed start left
    // behind. An empty result means the start succeeded; callers assert on it before reading the
    // error. Other exception types pass through and fail the test.
    std::optional<Error> startExpectingError(AudioObjectID target) {
        try {
            startController(target);
        } catch (const Error& error) {
            return error;
        }
        return std::nullopt;
    }

    static std::string id(AudioObjectID object) { return std::to_string(object); }
};

// The virtual device starts at 44100 against an output at 48000, so the log must also hold the
// step that moves the driver's rate to 48000.
TEST_F(LifecycleTest, StartWritesItsLinesInOrderAndRoutes) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice({.rate = 44100.0});
    startController(speakers);

    // The tap and the aggregate get their IDs during the start, so the expected lines can only be
    // put together afterwards.
    const std::string tap = id(controller->captureTapID);
    const std::string agg = id(controller->captureAggID.load());
    // ElementsAre fixes the count as well as the order: one extra, missing or moved line fails.
    // The order shows that capture runs before the default output moves to the driver, and that
    // the engine starts last.
    EXPECT_THAT(SystemLog::captured(),
                ElementsAre("kwamp: driver id=" + id(driver) + " output id=" + id(speakers),
                            "kwamp: tap format: 2 ch, 44100 Hz",
                            "kwamp: capture stream format: 2 ch, 44100 Hz, flags=0x9 nonInterleaved=0",
                            "kwamp: capture tap started tap=" + tap + " agg=" + agg,
                            "kwamp: driver unhidden + renamed",
                            "kwamp: rates driver=44100 output=48000",
                            "kwamp: matched driver rate to 48000",
                            "kwamp: setDefaultOutputDevice(" + id(driver) + ") status=0 readback=" + id(driver),
                            "kwamp: default output set to driver",
                            "kwamp: output engine started"));

    EXPECT_TRUE(controller->isRunning());
    EXPECT_EQ(controller->driverID.load(), driver);
    EXPECT_EQ(controller->outputID.load(), speakers);
    ASSERT_TRUE(controller->ring);
    EXPECT_EQ(controller->ring->channels, 2);
    EXPECT_EQ(controller->ring->capacity, 96000);
    EXPECT_EQ(CA::defaultOutputDevice(), driver);
    EXPECT_TRUE(server->driverShown());
    EXPECT_EQ(server->driverCustomName(), "Speakers (kwAmp)");
    EXPECT_TRUE(access().engine().isRunning());
    EXPECT_TRUE(access().hasPidTimer());
    EXPECT_TRUE(access().hasStatsTimer());
}

// The lookup of the virtual device has to fail before the start changes anything: no ID is stored,
// no ring is made, the server sees no call, and the user's default output stays where it was.
TEST_F(LifecycleTest, StartWithoutTheVirtualDeviceChangesNothing) {
    const AudioObjectID speakers = addOutput();
    const std::optional<Error> error = startExpectingError(speakers);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "kwamp");
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->localizedDescription(), "kwamp.driver device not found (UID lookup failed)");
    EXPECT_EQ(controller->driverID.load(), 0u);
    EXPECT_EQ(controller->outputID.load(), 0u);
    EXPECT_FALSE(controller->ring);
    EXPECT_FALSE(controller->isRunning());
    EXPECT_THAT(server->callLog(), IsEmpty());
    EXPECT_THAT(SystemLog::captured(), IsEmpty());
    EXPECT_EQ(CA::defaultOutputDevice(), speakers);
}

// One start with a given pair of rates. The starting rate is the kept driver rate over the output
// rate, within what the varispeed accepts: 44100 / 48000 = 0.91875, and 48000 / 48000 = 1.
struct RateCase {
    const char* name;
    double driverRate;
    double outputRate;
    bool driverAcceptsRate;
    // Makes the read of the nominal rate fail. The start then logs 48000 for the driver, finds
    // that IO really runs at 44100, and uses that for the ratio.
    bool driverRateUnreadable;
    std::vector<std::string> rateLines;  // every line about rates, in order
    // The driver rate the controller works with after the start, which differs from driverRate
    // when the match succeeded.
    double keptDriverRate;
    float startingRate;  // as the varispeed reports it
};

class StartRateTest : public LifecycleTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(StartRateTest, MatchesTheDriverAndStartsTheVarispeedAtTheRatio) {
    const RateCase& c = GetParam();
    const AudioObjectID speakers = addOutput({.rate = c.outputRate});
    addVirtualDevice({.rate = c.driverRate, .acceptsRateChange = c.driverAcceptsRate});
    // Armed before the start, because the start is what reads the nominal rate.
    if (c.driverRateUnreadable) {
        server->failProperty(driver, kAudioDevicePropertyNominalSampleRate, sim::PropertyOp::read, -1);
    }
    startController(speakers);

    std::vector<std::string> rateLines;
    for (const std::string& line : SystemLog::captured()) {
        // Picks out the lines about rates by substring; the tap and stream format lines give their
        // rate in Hz without the word, so they drop out.
        if (line.find("rate") != std::string::npos) rateLines.push_back(line);
    }
    EXPECT_THAT(rateLines, ElementsAreArray(c.rateLines));
    EXPECT_EQ(access().driverRate(), c.keptDriverRate);
    EXPECT_EQ(access().outputRate(), c.outputRate);
    // The controller's own idea of the starting rate must equal what the unit reports, not the
    // ratio it asked for. The two part when the unit clamps: 6 asked, 4 taken.
    EXPECT_EQ(access().initialRate(), c.startingRate);
    EXPECT_EQ(access().varispeed().rate(), c.startingRate);
    // The bounds follow the rate the unit took.
    EXPECT_EQ(access().lowestRate(), c.startingRate * 0.998f);
    // With a clamped start at 4 the bounds are about 3.992 and 4.008. Bounds taken from the
    // unclamped ratio of 6 would lie wholly outside what the unit can do.
    EXPECT_EQ(access().highestRate(), c.startingRate * 1.002f);
}

// In the refused case the log still says "matched", but with 44100: the line gives the rate the
// driver ended up with, not the one that was asked for. The ratio then makes up the difference.
INSTANTIATE_TEST_SUITE_P(
    Rates, StartRateTest,
    ::testing::Values(
        RateCase{"equal", 48000, 48000, true, false, {"kwamp: rates driver=48000 output=48000"}, 48000, 1.0f},
        RateCase{"matched",
                 44100,
                 48000,
                 true,
                 false,
                 {"kwamp: rates driver=44100 output=48000", "kwamp: matched driver rate to 48000"},
                 48000,
                 1.0f},
        RateCase{"refused",
                 44100,
                 48000,
                 false,
                 false,
                 {"kwamp: rates driver=44100 output=48000", "kwamp: matched driver rate to 44100"},
                 44100,
                 0.91875f},
        RateCase{"nominal_unreadable",
                 44100,
                 48000,
                 true,
                 true,
                 {"kwamp: rates driver=48000 output=48000",
                  "kwamp: nominal driver rate 48000 but actual IO 44100, using actual"},
                 44100,
                 0.91875f},
        // 48000 / 8000 is beyond what the unit takes; it reports 4.
        RateCase{"beyond_the_unit",
                 48000,
                 8000,
                 false,
                 false,
                 {"kwamp: rates driver=48000 output=8000", "kwamp: matched driver rate to 48000"},
                 48000,
                 4.0f}),
    CaseName());

TEST_F(LifecycleTest, TheBoundsOfAStartAtOneAreTheFloatNeighboursOfTwoTenthsOfAPercent) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    startController(speakers);
    EXPECT_EQ(access().lowestRate(), 0.99800003f);
    EXPECT_EQ(access().highestRate(), 1.00199997f);
}

class DriverNameTest : public LifecycleTest, public ::testing::WithParamInterface<bool> {};

// The name comes from the output device at start. If that read fails, the start still goes through
// and a question mark takes the place of the name.
TEST_P(DriverNameTest, TheVirtualDeviceIsNamedAfterTheOutput) {
    const bool nameUnreadable = GetParam();
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    if (nameUnreadable) server->failProperty(speakers, kAudioObjectPropertyName, sim::PropertyOp::read, -1);
    startController(speakers);
    EXPECT_EQ(server->driverCustomName(), nameUnreadable ? "? (kwAmp)" : "Speakers (kwAmp)");
}

INSTANTIATE_TEST_SUITE_P(Names, DriverNameTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& tested) {
                             // The text becomes part of the test's name, where GoogleTest allows
                             // no spaces or punctuation.
                             return std::string(tested.param ? "unreadable" : "readable");
                         });

TEST_F(LifecycleTest, AFailedEngineStartPassesTheEnginesErrorOnAndLeavesCaptureRunning) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    // Removed only after its ID was taken, so the start gets an ID with no device behind it. The
    // virtual device is still there, which lets the start get as far as the engine.
    server->removeDevice(speakers);

    // What the engine itself reports for that device.
    std::optional<Error> expected;
    {
        // A separate engine pointed at the same dead ID supplies the expected error, so the test
        // does not hard-code the engine's domain, code or text. The scope destroys this engine
        // before the controller starts its own.
        AVAudioEngine engine;
        AudioUnitSetProperty(engine.outputNode().audioUnit(), kAudioOutputUnitProperty_CurrentDevice,
                             kAudioUnitScope_Output, 0, &speakers, sizeof speakers);
        engine.prepare();
        ASSERT_FALSE(engine.startAndReturnError(&expected));
        ASSERT_TRUE(expected);
    }
    // Drops whatever the trial engine logged, so that the lines checked below come from the
    // controller's start.
    SystemLog::clearCaptured();

    const std::optional<Error> error = startExpectingError(speakers);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), expected->domain());
    EXPECT_EQ(error->code(), expected->code());
    EXPECT_EQ(error->localizedDescription(), expected->localizedDescription());

    EXPECT_THAT(linesStartingWith("kwamp: output engine started"), IsEmpty());
    // isRunning follows capture, not the output engine. Capture and the switch of the default
    // output come before the engine start, and a failure there does not undo them; the timers are
    // set up only after the engine runs.
    EXPECT_TRUE(controller->isRunning());
    EXPECT_THAT(server->aggregates(), SizeIs(1));
    EXPECT_EQ(CA::defaultOutputDevice(), driver);
    EXPECT_FALSE(access().hasPidTimer());
    EXPECT_FALSE(access().hasStatsTimer());
}

TEST_F(LifecycleTest, StopHandsTheSystemBackAndASecondStopIsHarmless) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    startController(speakers);
    // A second owner of the ring, so the check after the stop compares against the very same
    // object and not one made anew.
    const std::shared_ptr<RingBuffer> ring = controller->ring;
    setenv("KWAMP_STATS", "1", 1);

    // One stop has to undo each visible part of the start: engine, timers, tap, aggregate, IO
    // procs, default output and the shown driver.
    controller->stop();
    EXPECT_FALSE(controller->isRunning());
    EXPECT_FALSE(access().engine().isRunning());
    EXPECT_FALSE(access().hasPidTimer());
    EXPECT_FALSE(access().hasStatsTimer());
    EXPECT_THAT(server->taps(), IsEmpty());
    EXPECT_THAT(server->aggregates(), IsEmpty());
    EXPECT_EQ(server->ioProcCount(), 0u);
    EXPECT_EQ(CA::defaultOutputDevice(), speakers);
    EXPECT_FALSE(server->driverShown());
    // What stop keeps.
    EXPECT_EQ(controller->driverID.load(), driver);
    EXPECT_EQ(controller->outputID.load(), speakers);
    EXPECT_EQ(controller->ring, ring);
    EXPECT_EQ(server->driverCustomName(), "Speakers (kwAmp)");

    // The second stop still writes the default output, as its log line shows, yet the call log
    // must not grow. That means no tap, aggregate or IO proc is torn down twice.
    const std::vector<std::string> callsAfterFirstStop = server->callLog();
    SystemLog::clearCaptured();
    controller->stop();
    EXPECT_EQ(server->callLog(), callsAfterFirstStop);
    EXPECT_EQ(CA::defaultOutputDevice(), speakers);
    EXPECT_FALSE(server->driverShown());
    // Only the hand-back's own line; and no timer fires any more.
    advanceSeconds(5.0);
    // Five simulated seconds pass before this check, so a timer that had survived the stop would
    // have had time to add a line.
    EXPECT_THAT(SystemLog::captured(), ElementsAre("kwamp: setDefaultOutputDevice(" + id(speakers) +
                                                   ") status=0 readback=" + id(speakers)));
}

// The device played on went away (or came back under a new ID) without an
// adoption since: the default goes to a real device that is there, never
// stays on the hidden virtual device.
TEST_F(LifecycleTest, StopHandsTheSystemToARealDeviceThatIsThereWhenTheOutputIsGone) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    startController(speakers);
    server->removeDevice(speakers);
    const AudioObjectID returned = addOutput();
    // The test depends on the new device getting a new ID. With the old one reused, the first
    // hand-back would succeed and the fallback would never run.
    ASSERT_NE(returned, speakers);
    SystemLog::clearCaptured();

    controller->stop();
    EXPECT_EQ(CA::defaultOutputDevice(), returned);
    EXPECT_FALSE(server->driverShown());
    const std::vector<std::string> handBack = linesStartingWith("kwamp: setDefaultOutputDevice");
    // Two attempts are expected: first the stored output, which fails with a non-zero status, then
    // a real device that is present.
    ASSERT_THAT(handBack, SizeIs(2));
    EXPECT_THAT(handBack[0], StartsWith("kwamp: setDefaultOutputDevice(" + id(speakers) + ") status="));
    EXPECT_THAT(handBack[0], ::testing::Not(::testing::HasSubstr("status=0 ")));
    EXPECT_EQ(handBack[1], "kwamp: setDefaultOutputDevice(" + id(returned) + ") status=0 readback=" + id(returned));
}

// With nothing to fall back to, stop makes its one attempt at the stored output and gives up. The
// virtual device is hidden all the same.
TEST_F(LifecycleTest, StopWithNoRealDeviceLeftTriesOnlyTheOutput) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    startController(speakers);
    server->removeDevice(speakers);
    SystemLog::clearCaptured();

    controller->stop();
    EXPECT_THAT(linesStartingWith("kwamp: setDefaultOutputDevice"), SizeIs(1));
    EXPECT_FALSE(server->driverShown());
}

// Without the virtual device there is nothing to take the default away from, so stop does not
// write it at all. Capture is still torn down.
TEST_F(LifecycleTest, StopLeavesTheSystemAloneWhenTheVirtualDeviceIsGone) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    startController(speakers);
    server->removeDevice(driver);
    SystemLog::clearCaptured();

    controller->stop();
    EXPECT_FALSE(controller->isRunning());
    EXPECT_THAT(server->aggregates(), IsEmpty());
    EXPECT_THAT(linesStartingWith("kwamp: setDefaultOutputDevice"), IsEmpty());
}

TEST_F(LifecycleTest, StopOfAControllerThatNeverStartedTouchesNothing) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    // Built by hand rather than through startController, so that stop meets a controller that
    // holds no driver, tap or engine run.
    controller = std::make_shared<AudioController>();
    controller->stop();
    EXPECT_THAT(server->callLog(), IsEmpty());
    EXPECT_THAT(SystemLog::captured(), IsEmpty());
    EXPECT_EQ(CA::defaultOutputDevice(), speakers);
}

TEST_F(LifecycleTest, AdoptionIgnoresNoDeviceAndTheVirtualDevice) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    startController(speakers);
    advanceSeconds(0.5);
    // Taken after half a second of running, so that calls the start still sets off in that time
    // are not blamed on adoptOutput.
    const std::vector<std::string> calls = server->callLog();
    SystemLog::clearCaptured();

    // Zero is Core Audio's unknown object, the ID that stands for no device. Both values must
    // return before the engine is touched: a stop and restart would show up as new calls.
    for (const AudioObjectID device : {AudioObjectID{0}, driver}) {
        controller->adoptOutput(device);
        EXPECT_EQ(controller->outputID.load(), speakers);
        EXPECT_TRUE(access().engine().isRunning());
        EXPECT_EQ(server->callLog(), calls);
        EXPECT_THAT(SystemLog::captured(), IsEmpty());
    }
}

// Made anew while the controller runs, the virtual device has another ID;
// its UID still tells it apart. The output never plays into it, whichever
// way it is offered.
TEST_F(LifecycleTest, TheVirtualDeviceUnderAnyIDIsNeverTheOutput) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    startController(speakers);
    // Saved first because addVirtualDevice points driver at the device it creates.
    const AudioObjectID started = driver;
    server->removeDevice(started);
    const AudioObjectID reloaded = addVirtualDevice();
    // Done before the call log is copied, so that showing the device does not count as a change
    // made by the adoption.
    CA::setDriverShown(reloaded, true);
    advanceSeconds(0.5);
    const std::vector<std::string> calls = server->callLog();

    // The first ID no longer has a device behind it and the second was never seen by the start, so
    // comparing with the stored driver ID alone would let the second one through.
    for (const AudioObjectID device : {started, reloaded}) {
        EXPECT_TRUE(controller->isVirtualDevice(device)) << device;
        controller->adoptOutput(device);
        EXPECT_EQ(controller->outputID.load(), speakers);
        EXPECT_TRUE(access().engine().isRunning());
    }
    EXPECT_EQ(server->callLog(), calls);
    EXPECT_FALSE(controller->isVirtualDevice(speakers));
    EXPECT_FALSE(controller->isVirtualDevice(0));
}

// A start aimed at the virtual device itself fails at the engine: playing
// into the device it captures would feed the output back into itself.
TEST_F(LifecycleTest, AStartOntoTheVirtualDeviceFailsWithoutPlayingIntoIt) {
    addOutput();
    addVirtualDevice();
    CA::setDriverShown(driver, true);
    // The same ID serves as driver and as output. Code 7 tells this refusal apart from code 1,
    // which means the virtual device was not found.
    const std::optional<Error> error = startExpectingError(driver);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "kwamp");
    EXPECT_EQ(error->code(), 7);
    EXPECT_EQ(error->localizedDescription(),
              "kwamp.engine: the output device " + id(driver) + " is the virtual device, which kwAmp captures");
    EXPECT_EQ(server->ioProcCount(driver), 0u);
}

TEST_F(LifecycleTest, AdoptionRebuildsOnTheNewDeviceAndLeavesTheDefaultAlone) {
    const AudioObjectID speakers = addOutput();
    const AudioObjectID headphones = addOutput({.name = "Headphones", .rate = 44100});
    addVirtualDevice();
    startController(speakers);
    advanceSeconds(0.5);
    const AudioObjectID aggregate = controller->captureAggID.load();
    SystemLog::clearCaptured();

    controller->adoptOutput(headphones);
    EXPECT_EQ(controller->outputID.load(), headphones);
    EXPECT_EQ(access().outputRate(), 44100.0);
    // The driver stays at 48000 while the new output runs at 44100, so the varispeed has to start
    // at about 1.0884 in place of 1.
    EXPECT_EQ(access().varispeed().rate(), static_cast<float>(48000.0 / 44100.0));
    // Adoption resets this to -1. The test lets no simulated time pass before reading it, so no
    // render has written a new value yet.
    EXPECT_EQ(controller->outputLastSampleTime.load(), -1.0);
    EXPECT_TRUE(access().engine().isRunning());
    // A single line proves that only the output side was rebuilt; a restart of capture would log
    // its tap and format lines again. The unchanged aggregate ID below says the same.
    EXPECT_THAT(SystemLog::captured(), ElementsAre("kwamp: output engine started"));
    EXPECT_EQ(CA::defaultOutputDevice(), driver);
    EXPECT_EQ(controller->captureAggID.load(), aggregate);

    // The same device again is rebuilt too.
    controller->adoptOutput(headphones);
    // The log was not cleared in between, so the count of two covers both adoptions. Adopting the
    // current device is not skipped as a change of nothing.
    EXPECT_THAT(linesStartingWith("kwamp: output engine started"), SizeIs(2));

    // Stop hands the system to the device adopted last.
    controller->stop();
    EXPECT_EQ(CA::defaultOutputDevice(), headphones);
}

TEST_F(LifecycleTest, AFailedAdoptionIsLoggedAndTheEngineStaysStopped) {
    const AudioObjectID speakers = addOutput();
    const AudioObjectID headphones = addOutput({.name = "Headphones"});
    addVirtualDevice();
    startController(speakers);
    advanceSeconds(0.5);
    SystemLog::clearCaptured();

    // Makes the start call fail with -9, a code that can be found again in the logged error.
    server->failCall(sim::Call::start, -9);
    controller->adoptOutput(headphones);
    const std::vector<std::string> lines = SystemLog::captured();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], StartsWith("kwamp: failed to adopt output Headphones: Error Domain="));
    EXPECT_NE(lines[0].find("Code=-9"), std::string::npos) << lines[0];
    // The new ID is kept even though its engine did not start. A later stop therefore aims at the
    // headphones, not the speakers.
    EXPECT_EQ(controller->outputID.load(), headphones);
    EXPECT_FALSE(access().engine().isRunning());
    EXPECT_TRUE(controller->isRunning());

    // Capture goes on; the next adoption that works plays again.
    const int64_t frames = controller->captureFrames.load();
    advanceSeconds(0.5);
    EXPECT_GT(controller->captureFrames.load(), frames);
    // The injected failure has to be lifted first, or the retry could meet it again.
    server->clearFailures();
    controller->adoptOutput(headphones);
    EXPECT_TRUE(access().engine().isRunning());
}

struct GainCase {
    const char* name;
    std::optional<float> volume;  // absent: the read fails
    std::optional<bool> muted;    // absent: the read fails
    float boost;
    float gain;
};

class ApplyVolumeTest : public LifecycleTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(ApplyVolumeTest, GainIsBoostTimesVolumeUpToSixteenAndSilentWhenMuted) {
    const GainCase& c = GetParam();
    addVirtualDevice();
    if (c.volume) {
        server->setVolume(driver, 0, *c.volume);
    } else {
        server->failProperty(driver, kAudioDevicePropertyVolumeScalar, sim::PropertyOp::read, -1);
    }
    if (c.muted) {
        server->setMuted(driver, 0, *c.muted);
    } else {
        server->failProperty(driver, kAudioDevicePropertyMute, sim::PropertyOp::read, -1);
    }
    controller = std::make_shared<AudioController>();
    // applyVolume finds the device through this field. Setting it directly tests the gain without
    // starting capture or an engine.
    controller->driverID = driver;
    controller->boost = c.boost;
    // Starts off centre, so the zero checked below can only come from applyVolume.
    access().gainMixer().setPan(0.5f);

    controller->applyVolume();
    EXPECT_FLOAT_EQ(access().gainMixer().outputVolume(), c.gain);
    EXPECT_EQ(access().gainMixer().pan(), 0.0f);
}

// Worked through: 0.5 x 4 = 2, and 1.0 x 20 = 20 is cut to 16. The two failed reads go opposite
// ways: an unreadable volume gives silence, while an unreadable mute counts as not muted and
// leaves 0.8 x 1 = 0.8.
INSTANTIATE_TEST_SUITE_P(Gains, ApplyVolumeTest,
                         ::testing::Values(GainCase{"muted", 0.5f, true, 4.0f, 0.0f},
                                           GainCase{"half_times_four", 0.5f, false, 4.0f, 2.0f},
                                           GainCase{"capped", 1.0f, false, 20.0f, 16.0f},
                                           GainCase{"volume_unreadable", std::nullopt, false, 4.0f, 0.0f},
                                           GainCase{"mute_unreadable", 0.8f, std::nullopt, 1.0f, 0.8f}),
                         CaseName());

// The device exists on the server, but driverID is never set, and that is what applyVolume goes
// by. Gain and pan keep odd values so that a write of either one would show.
TEST_F(LifecycleTest, ApplyVolumeWithoutTheVirtualDeviceLeavesTheMixerAlone) {
    addVirtualDevice();
    controller = std::make_shared<AudioController>();
    access().gainMixer().setOutputVolume(0.3f);
    access().gainMixer().setPan(0.5f);
    controller->applyVolume();
    EXPECT_EQ(access().gainMixer().outputVolume(), 0.3f);
    EXPECT_EQ(access().gainMixer().pan(), 0.5f);
}

}  // namespace
