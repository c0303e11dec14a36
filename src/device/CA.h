#pragma once
// CA: the reads and writes of audio-server object properties that kwAmp
// needs, as stateless functions over the object-property API.
//
// Invariant: nothing here throws and, but for setDefaultOutputDevice, nothing
// reports a status. A failed request becomes a fixed fallback (0, 48000.0,
// 512, "?", an empty list or an absent result) that callers test for. Every
// string reference obtained from the server or made here is released before
// the call returns. Only setDefaultOutputDevice logs.
//
// Any thread may call these. defaultOutputDevice, nominalSampleRate,
// safetyOffset and bufferFrameSize allocate nothing, so the last two may run
// on a real-time thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/FourCC.h"
#include "platform/coreaudio/CoreAudioTypes.h"

// The virtual output device's custom properties: whether it is shown, and the
// name it presents.
inline constexpr AudioObjectPropertyAddress shownAddress{fourCC("shwn"), kAudioObjectPropertyScopeGlobal,
                                                         kAudioObjectPropertyElementMain};
inline constexpr AudioObjectPropertyAddress customNameAddress{fourCC("kwan"), kAudioObjectPropertyScopeGlobal,
                                                              kAudioObjectPropertyElementMain};

namespace CA {

// The system's default output device; 0 when it cannot be read.
AudioObjectID defaultOutputDevice();
// Makes `device` the default output, reads the default back and logs both;
// returns the status of the write (the read-back changes nothing).
OSStatus setDefaultOutputDevice(AudioObjectID device);

// The device with this UID, shown or hidden; absent when none has it.
std::optional<AudioObjectID> deviceByUID(const std::string& uid);
// The device's name; "?" when it cannot be read.
std::string deviceName(AudioObjectID device);
// True when the device has at least one output stream.
bool hasOutputStreams(AudioObjectID device);

// The device's nominal sample rate; 48000.0 when it cannot be read.
double nominalSampleRate(AudioObjectID device);
// Writes the rate (not read back); true when the write succeeded.
bool setNominalSampleRate(AudioObjectID device, double rate);

// Every device the server lists that has an output stream, in the server's
// order, without `excluding`; empty when the list cannot be read.
std::vector<AudioObjectID> realOutputDevices(AudioObjectID excluding);

// The output-scope elements that carry `selector` on the device: [0] when
// the main element has it, else each channel 1..31 that has it, in order.
std::vector<uint32_t> elements(AudioObjectID on, uint32_t selector);

// Volume scalar of the first volume element, clamped to 0...1; absent when
// the device has no volume element, the read fails or the value is not a
// finite number.
std::optional<double> getVolume(AudioObjectID on);
// Writes `level`, clamped to 0...1, to every volume element; statuses ignored.
void setVolume(double level, AudioObjectID on);
// Mute of the first mute element; absent when there is none or the read fails.
std::optional<bool> getMute(AudioObjectID on);
// Writes the mute to every mute element; statuses ignored.
void setMute(bool muted, AudioObjectID on);

// The virtual device's custom properties (shownAddress, customNameAddress);
// statuses ignored.
void setDriverShown(AudioObjectID device, bool shown);
void setDriverName(AudioObjectID device, const std::string& name);

// Latency reads of the render path, element 0 of `scope`: one UInt32 request
// each, no allocation. Fallbacks: 0 frames of safety offset, 512 frames of
// buffer.
uint32_t safetyOffset(AudioObjectID device, uint32_t scope);
uint32_t bufferFrameSize(AudioObjectID device, uint32_t scope);

}  // namespace CA
