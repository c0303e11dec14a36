/*
 * Maps PulseAudio channel volumes to the single 0...1 scalar and back, and gives the monitor's
 * gain per channel. Both readers answer 0 for an invalid volume.
 */
#include "platform/pulse/VolumeMapping.h"

#include <algorithm>
#include <cmath>

namespace pulse {

float scalarFromVolume(const pa_cvolume& volume) {
    if (!pa_cvolume_valid(&volume)) return 0.0f;
    double scalar = static_cast<double>(pa_cvolume_max(&volume)) / PA_VOLUME_NORM;
    return static_cast<float>(std::clamp(scalar, 0.0, 1.0));
}

pa_cvolume volumeFromScalar(const pa_cvolume& current, float scalar) {
    // std::clamp lets NaN through and lround has no defined result for it, so NaN becomes 0 first.
    double clamped = std::isnan(scalar) ? 0.0 : std::clamp(static_cast<double>(scalar), 0.0, 1.0);
    auto target = static_cast<pa_volume_t>(std::lround(clamped * PA_VOLUME_NORM));
    pa_cvolume volume = current;
    // Scaling needs valid channels to start from: an invalid volume is replaced by stereo at full
    // volume.
    if (!pa_cvolume_valid(&volume)) pa_cvolume_set(&volume, 2, PA_VOLUME_NORM);
    pa_cvolume_scale(&volume, target);
    return volume;
}

float monitorAttenuation(const pa_cvolume& volume, bool muted, uint32_t channel, uint32_t channels) {
    if (muted || !pa_cvolume_valid(&volume)) return 0.0f;
    pa_volume_t level = volume.channels == channels && channel < channels ? volume.values[channel]
                                                                           : pa_cvolume_max(&volume);
    return static_cast<float>(pa_sw_volume_to_linear(level));
}

}  // namespace pulse
