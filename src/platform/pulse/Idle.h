#pragma once
// What both real servers' backends do alike while nothing plays into the
// virtual device: after kIdleHold without another client's sound in it,
// their streams stop (corked, inactive), so that the server's sinks may
// suspend; a sound that starts brings them back at once. The hold lets what
// was playing come through the routing first.
//
// A playback stream that was stopped or away counts on, when it runs again,
// by the time it stood: the sink's time went on meanwhile, so the procedure
// sees I/O that paused and ties its read window afresh.

#include <chrono>
#include <cmath>
#include <cstdint>

namespace pulse {

inline constexpr std::chrono::milliseconds kIdleHold{2000};

// The sample time of a playback stream that counted `atEnd` when it stopped
// and stood for `away` at `rate`, and has counted `now` since (a server may
// have asked for frames while it was being stopped): never less than `now`.
inline double sampleTimeAfterAway(double now, double atEnd, std::chrono::steady_clock::duration away, uint32_t rate) {
    double frames = std::floor(std::chrono::duration<double>(away).count() * rate);
    return now > atEnd + frames ? now : atEnd + frames;
}

}  // namespace pulse
