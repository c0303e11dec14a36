/*
 * Pins down what a freshly built AudioController looks like before anything starts it: its fields,
 * the engine objects it owns and its silence towards the audio server. The simulated server is
 * installed first and records calls, so its empty log at the end covers all that construction did.
 */
#include "controller/AudioController.h"

#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "platform/sim/SimAudioServer.h"

namespace {

TEST(AudioController, DriverDeviceUID) { EXPECT_EQ(DRIVER_DEVICE_UID, "KWAmpDevice"); }

// A new controller holds the initial values of its fields, owns engine
// objects of its own, and has not talked to the audio server.
TEST(AudioController, ConstructionGivesTheInitialState) {
    const auto server = sim::SimAudioServer::install();
    const auto controller = std::make_shared<AudioController>();
    AudioController& c = *controller;
    using Access = AudioControllerTestAccess;

    EXPECT_EQ(c.driverID, 0u);
    EXPECT_EQ(c.outputID, 0u);
    EXPECT_EQ(Access::driverRate(c), 48000.0);
    EXPECT_EQ(Access::outputRate(c), 48000.0);
    EXPECT_EQ(c.ring, nullptr);
    EXPECT_EQ(c.captureTapID, 0u);
    EXPECT_EQ(c.captureAggID, 0u);
    EXPECT_FALSE(c.captureProcID.has_value());
    EXPECT_FALSE(c.captureRunning);
    EXPECT_FALSE(c.isRunning());
    EXPECT_FALSE(Access::deinterleaveScratch(c).has_value());
    // -1.0 marks that no position is known yet; the first capture cycle replaces it with its time
    // stamp.
    EXPECT_EQ(c.captureLastSampleTime, -1.0);
    EXPECT_EQ(c.captureFrames, 0);
    EXPECT_EQ(c.capturePeak, 0.0f);
    EXPECT_EQ(c.outputPulls, 0);
    EXPECT_EQ(c.outputPeak, 0.0f);
    EXPECT_EQ(c.lastReadFrom, 0);
    EXPECT_EQ(c.lastReadTo, 0);
    EXPECT_EQ(c.boost, 1.0f);
    EXPECT_EQ(Access::statsTimer(c), nullptr);
    EXPECT_EQ(c.outputLastSampleTime, -1.0);
    EXPECT_EQ(c.safetyOffset, 0.0);
    EXPECT_EQ(c.sampleOffset, 0.0);
    EXPECT_EQ(Access::integral(c), 0.0);
    EXPECT_EQ(Access::prevError(c), 0.0);
    EXPECT_EQ(Access::initialRate(c), 1.0f);
    EXPECT_EQ(Access::lowestRate(c), 1.0f);
    EXPECT_EQ(Access::highestRate(c), 1.0f);
    EXPECT_EQ(Access::pidTimer(c), nullptr);
    EXPECT_FALSE(Access::nodesAttached(c));
    EXPECT_EQ(Access::pidCyclesPerSecond(c), 10);
    EXPECT_TRUE(Access::safetyHistory(c).empty());

    // ASSERT rather than EXPECT, since the engine and the player are dereferenced below.
    ASSERT_NE(Access::outputEngine(c), nullptr);
    ASSERT_NE(Access::player(c), nullptr);
    ASSERT_NE(Access::gainMixer(c), nullptr);
    EXPECT_EQ(Access::varispeed(c).rate(), 1.0f);
    EXPECT_FALSE(Access::outputEngine(c)->isRunning());
    EXPECT_EQ(Access::player(c)->engine(), nullptr);  // attaching is the engine build's
    // Both controllers are alive during the comparison, so different addresses do mean separate
    // objects and not reused memory.
    const auto other = std::make_shared<AudioController>();
    EXPECT_NE(Access::outputEngine(*other), Access::outputEngine(c));
    EXPECT_NE(&Access::varispeed(*other), &Access::varispeed(c));

    // Checked last, so the second controller's construction is covered as well.
    EXPECT_TRUE(server->callLog().empty());
    EXPECT_EQ(server->listenerCount(), 0u);
}

}  // namespace
