#pragma once
// The capture I/O procedure: the audio server calls it once per I/O cycle of
// the capture aggregate device, on that device's real-time I/O thread. It is
// registered without client data and reaches the controller through the
// process-wide `audioController`, borrowed for the call; every cycle is
// ignored while there is no controller or its capture is not running. The
// work is AudioController::handleCaptureBuffers. Always returns 0.

#include "platform/coreaudio/AudioHardware.h"

OSStatus captureIOCallback(AudioObjectID inDevice, const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                           const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                           const AudioTimeStamp* inOutputTime, void* inClientData);
