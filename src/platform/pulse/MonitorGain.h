#pragma once
// Takes the sink's volume back out of what its monitor delivers, one channel.
//
// The monitor carries audio attenuated by the volume in force when the
// server mixed it, which reaches the capture a stream latency later than the
// news of a volume change. A higher volume is applied at once: audio still
// mixed at the lower one then comes out a little quiet for that moment. A
// lower volume waits `holdFrames` frames, until the audio mixed before it has
// passed; dividing that loud audio by the small new factor would blast it.
// Invariant: the divisor never falls below the attenuation of audio that may
// still be in flight, so the capture never rises above what was played.
// Attenuations under kSilentBelow (about 1 % in the desktop's terms) count as
// silence: too little of the signal is left to restore it.
//
// Runs on the capture stream's thread only; no allocation, no lock.

#include <cstdint>

namespace pulse {

class MonitorGain {
public:
    static constexpr float kSilentBelow = 1e-6f;

    // Forgets the past: the next factor follows the attenuation given at once
    // (a new stream has no audio of an earlier volume in flight).
    void reset() { primed_ = false; }
    void setHoldFrames(uint32_t frames) { holdFrames_ = frames; }
    uint32_t holdFrames() const { return holdFrames_; }

    // The factor to multiply the next `frames` frames by, given the
    // attenuation the sink's volume and mute give now; 0 means silence.
    float factor(float attenuation, uint32_t frames);

private:
    bool primed_ = false;    // false until the first block since the reset
    float applied_ = 1.0f;   // the attenuation divided out now
    float pending_ = -1.0f;  // a lower attenuation waiting for its hold; -1: none
    uint64_t waited_ = 0;    // frames delivered since `pending_` was noticed
    uint32_t holdFrames_ = 2048;
};

}  // namespace pulse
