/*
 * Passes each AudioServer request to one MirrorState through a reference, and keeps no other data.
 * Property, listener and creation requests land in code that the backends share, while destroying
 * a tap or aggregate and everything about I/O procedures reach virtual methods that the backend
 * supplies. The status or answer comes back unchanged.
 */
#pragma once
// The AudioServer of a real server's backend: every request is answered by
// the backend's MirrorState, which the backend owns for as long as requests
// can come. A backend derives from it for its connection's life and for any
// request it answers otherwise.

#include "platform/coreaudio/AudioServer.h"

namespace pulse {

// A declaration is enough for the reference below, so users of this header are spared the mirror's
// own includes.
struct MirrorState;

class MirroredServer : public AudioServer {
public:
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
    // The qualifier belongs to the AudioServer interface; the implementation ignores it here and
    // in setPropertyData, and uses it only in getPropertyData.
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 uint32_t qualifierSize, const void* qualifier, uint32_t& outSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             uint32_t qualifierSize, const void* qualifier, uint32_t& ioSize,
                             void* outData) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             uint32_t qualifierSize, const void* qualifier, uint32_t size,
                             const void* data) override;
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 DispatchQueue* queue, AudioObjectPropertyListenerBlock listener) override;
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    DispatchQueue* queue, const AudioObjectPropertyListenerBlock& listener) override;
    OSStatus createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) override;
    OSStatus destroyProcessTap(AudioObjectID tapID) override;
    OSStatus createAggregateDevice(const CFDictionary& description, AudioObjectID& outDeviceID) override;
    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override;
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& outProcID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;

protected:
    // Only binds the reference. If the state is a member of the derived backend, it is not yet
    // constructed at this point, so nothing may be called on it here.
    explicit MirroredServer(MirrorState& state) : state_(state) {}

private:
    // Not owned, and it cannot be pointed elsewhere later. It must outlive the last request.
    MirrorState& state_;
};

}  // namespace pulse
