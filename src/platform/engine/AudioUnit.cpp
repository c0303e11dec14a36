/*
 * Gives callers one free function that dispatches property writes to each unit's own handler.
 */
#include "platform/engine/AudioUnit.h"

OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const void* data, uint32_t dataSize) {
    // The setProperty overrides read through data with no null check of their own, so null stops
    // here.
    if (unit == nullptr || data == nullptr) return kAudio_ParamError;
    return unit->setProperty(id, scope, element, data, dataSize);
}
