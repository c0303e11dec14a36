#pragma once
// How a sink's volume appears as a device property and in its monitor.
//
// 'volm' is the volume as the desktop shows it: the loudest channel over
// PA_VOLUME_NORM, clamped to 0...1, so that 50 % in the desktop's mixer is 0.5
// here. A write scales every channel by the same factor, keeping the balance.
// The server attenuates the monitor by each channel's linear (cubic) volume;
// monitorAttenuation tells by how much, and 0 when the monitor is silent.

#include <pulse/volume.h>

#include <cstdint>

namespace pulse {

float scalarFromVolume(const pa_cvolume& volume);
// The volume that shows as `scalar` (clamped to 0...1), with the balance of `current`.
pa_cvolume volumeFromScalar(const pa_cvolume& current, float scalar);

// The factor by which the monitor carries channel `channel` (of `channels`
// recorded) of what is played into the sink: each recorded channel follows the
// sink's channel of the same number when the counts agree, and the loudest
// channel otherwise (the server then remixes, and no exact inverse exists).
float monitorAttenuation(const pa_cvolume& volume, bool muted, uint32_t channel, uint32_t channels);

}  // namespace pulse
