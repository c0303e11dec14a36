#pragma once
// The output render callback, installed on the varispeed unit's input bus 0
// with no reference value: on the output device's real-time render thread it
// turns the time stamp into a window of capture positions and reads that
// window from the controller's ring. Silence while there is no controller,
// capture is not running or nothing was captured yet, and at the first render
// after each engine build (which computes the offsets). Always returns 0.

#include "platform/coreaudio/CoreAudioTypes.h"
#include "platform/engine/AudioUnit.h"

OSStatus outputRenderCallback(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                              const AudioTimeStamp* inTimeStamp, uint32_t inBusNumber, uint32_t inNumberFrames,
                              AudioBufferList* ioData);

// Clears mDataByteSize bytes of every buffer of `list` that has data.
void fillSilent(AudioBufferList* list);
