#include "platform/pulse/MonitorGain.h"

#include <gtest/gtest.h>

namespace {

TEST(MonitorGain, AStreamStartsOnTheVolumeInForce) {
    pulse::MonitorGain gain;
    EXPECT_FLOAT_EQ(gain.factor(0.125f, 512), 8.0f);
}

TEST(MonitorGain, HigherVolumeAtOnceLowerAfterTheHold) {
    pulse::MonitorGain gain;
    gain.setHoldFrames(1024);
    EXPECT_FLOAT_EQ(gain.factor(0.125f, 512), 8.0f);
    EXPECT_FLOAT_EQ(gain.factor(1.0f, 512), 1.0f);  // louder audio arrives quieter, never louder
    // A lower volume: the audio mixed before it is still on its way at full level.
    EXPECT_FLOAT_EQ(gain.factor(0.125f, 512), 1.0f);
    EXPECT_FLOAT_EQ(gain.factor(0.125f, 512), 1.0f);
    EXPECT_FLOAT_EQ(gain.factor(0.125f, 512), 8.0f);  // 1024 frames later
}

TEST(MonitorGain, ALowerVolumeThatChangesAgainWaitsAnew) {
    pulse::MonitorGain gain;
    gain.setHoldFrames(1024);
    gain.factor(1.0f, 512);
    gain.factor(0.5f, 512);
    gain.factor(0.25f, 512);  // the hold starts over for the newest volume
    EXPECT_FLOAT_EQ(gain.factor(0.25f, 512), 1.0f);
    EXPECT_FLOAT_EQ(gain.factor(0.25f, 512), 4.0f);
    // Back up before a pending decrease took effect: at once, nothing pending.
    gain.factor(0.125f, 512);
    EXPECT_FLOAT_EQ(gain.factor(0.5f, 512), 2.0f);
    EXPECT_FLOAT_EQ(gain.factor(0.5f, 4096), 2.0f);
}

TEST(MonitorGain, SilentMonitorGivesSilenceAndUnmutingRestoresAtOnce) {
    pulse::MonitorGain gain;
    gain.setHoldFrames(1024);
    gain.factor(1.0f, 512);
    EXPECT_EQ(gain.factor(0.0f, 512), 0.0f);
    EXPECT_EQ(gain.factor(pulse::MonitorGain::kSilentBelow / 2, 512), 0.0f);
    EXPECT_FLOAT_EQ(gain.factor(0.001f, 512), 1000.0f);  // audio mixed while muted was silence
    gain.reset();
    EXPECT_FLOAT_EQ(gain.factor(0.5f, 512), 2.0f);
}

}  // namespace
