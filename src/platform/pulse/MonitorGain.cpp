#include "platform/pulse/MonitorGain.h"

namespace pulse {

float MonitorGain::factor(float attenuation, uint32_t frames) {
    // A silent monitor (muted, or a volume of nothing) has nothing to restore,
    // whatever was divided out before.
    if (!(attenuation >= kSilentBelow)) {
        pending_ = -1.0f;
        applied_ = 0.0f;
        return 0.0f;
    }
    if (!primed_ || attenuation >= applied_) {
        primed_ = true;
        applied_ = attenuation;
        pending_ = -1.0f;
    } else {
        if (attenuation != pending_) {
            pending_ = attenuation;
            waited_ = 0;
        }
        if (waited_ >= holdFrames_) {
            applied_ = pending_;
            pending_ = -1.0f;
        }
        waited_ += frames;
    }
    return 1.0f / applied_;
}

}  // namespace pulse
