/*
 * Checks the conversions between PulseAudio channel volumes and the single 0 to 1 scalar, in both
 * directions, and the linear attenuation a sink's volume leaves in its monitor, using volumes
 * built by one helper.
 */
#include "platform/pulse/VolumeMapping.h"

#include <gtest/gtest.h>

namespace {

// Takes values in channel order, at most PA_CHANNELS_MAX of them; entries past the list stay zero.
pa_cvolume volume(std::initializer_list<pa_volume_t> channels) {
    pa_cvolume v{};
    v.channels = static_cast<uint8_t>(channels.size());
    uint8_t c = 0;
    for (pa_volume_t value : channels) v.values[c++] = value;
    return v;
}

TEST(VolumeMapping, ScalarIsTheDesktopPercentageClamped) {
    struct Case {
        pa_cvolume volume;
        float scalar;
    } cases[] = {
        {volume({PA_VOLUME_NORM / 2, PA_VOLUME_NORM / 2}), 0.5f},
        {volume({PA_VOLUME_NORM / 4, PA_VOLUME_NORM / 2}), 0.5f},  // the loudest channel
        {volume({PA_VOLUME_NORM * 3 / 2, PA_VOLUME_NORM}), 1.0f},  // 150 % shows as full
        {volume({PA_VOLUME_MUTED, PA_VOLUME_MUTED}), 0.0f},
        {pa_cvolume{}, 0.0f},  // no channels: not a volume
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(pulse::scalarFromVolume(c.volume), c.scalar);
}

TEST(VolumeMapping, WritesScaleEveryChannelAndKeepTheBalance) {
    pa_cvolume half = pulse::volumeFromScalar(volume({PA_VOLUME_NORM, PA_VOLUME_NORM}), 0.5f);
    EXPECT_EQ(half.channels, 2);
    EXPECT_EQ(half.values[0], PA_VOLUME_NORM / 2);
    EXPECT_EQ(half.values[1], PA_VOLUME_NORM / 2);

    // The loudest channel lands on the scalar and the other keeps its ratio: 65536 and 32768
    // become 32768 and 16384.
    pa_cvolume balanced = pulse::volumeFromScalar(volume({PA_VOLUME_NORM, PA_VOLUME_NORM / 2}), 0.5f);
    EXPECT_EQ(balanced.values[0], PA_VOLUME_NORM / 2);
    EXPECT_EQ(balanced.values[1], PA_VOLUME_NORM / 4);

    // Scalars outside 0 to 1 are clamped, so 1.7 stops at PA_VOLUME_NORM and -0.2 at mute.
    EXPECT_EQ(pulse::volumeFromScalar(volume({PA_VOLUME_NORM / 3}), 1.7f).values[0], PA_VOLUME_NORM);
    EXPECT_EQ(pulse::volumeFromScalar(volume({PA_VOLUME_NORM / 3}), -0.2f).values[0], PA_VOLUME_MUTED);
    // From silence every channel comes up alike.
    pa_cvolume fromMuted = pulse::volumeFromScalar(volume({PA_VOLUME_MUTED, PA_VOLUME_MUTED}), 0.5f);
    // Two zeros hold no ratio to scale by, so both channels get the scalar itself, 32768.
    EXPECT_EQ(fromMuted.values[0], PA_VOLUME_NORM / 2);
    EXPECT_EQ(fromMuted.values[1], PA_VOLUME_NORM / 2);
}

TEST(VolumeMapping, MonitorAttenuationIsTheCubicLinearVolume) {
    pa_cvolume halfAndFull = volume({PA_VOLUME_NORM / 2, PA_VOLUME_NORM});
    // 0.25 played at 50 % leaves 0.031 in the monitor: 0.5 cubed.
    EXPECT_NEAR(pulse::monitorAttenuation(halfAndFull, false, 0, 2), 0.125f, 1e-6f);
    EXPECT_NEAR(pulse::monitorAttenuation(halfAndFull, false, 1, 2), 1.0f, 1e-6f);
    // Mute overrides the channel's full volume and gives an exact zero.
    EXPECT_EQ(pulse::monitorAttenuation(halfAndFull, true, 1, 2), 0.0f);
    // A mono sink recorded in stereo: both channels carry its one volume.
    pa_cvolume mono = volume({PA_VOLUME_NORM / 2});
    // Channel 1 is asked of a sink that only has channel 0.
    EXPECT_NEAR(pulse::monitorAttenuation(mono, false, 1, 2), 0.125f, 1e-6f);
}

}  // namespace
