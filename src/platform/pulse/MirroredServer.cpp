// The requests, handed to the mirror that answers them.

#include "platform/pulse/MirroredServer.h"

#include "platform/pulse/MirrorState.h"

namespace pulse {

// No lock is taken in this class; each method below relies on the state to take what it needs, so
// a caller must not hold the state's `mutex`.
bool MirroredServer::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    return state_.hasProperty(object, address);
}

// The qualifier is dropped, since the size is worked out from the object and address alone.
OSStatus MirroredServer::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             uint32_t, const void*, uint32_t& outSize) {
    return state_.getPropertyDataSize(object, address, outSize);
}

// Here the qualifier does go along, unlike in the size request. `ioSize` is passed by reference,
// so what the state writes to it reaches the caller.
OSStatus MirroredServer::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         uint32_t qualifierSize, const void* qualifier, uint32_t& ioSize,
                                         void* outData) {
    return state_.getPropertyData(object, address, qualifierSize, qualifier, ioSize, outData);
}

// The two unnamed parameters are the qualifier, which the state's write does not take; `size` and
// `data` describe the value itself.
OSStatus MirroredServer::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t,
                                         const void*, uint32_t size, const void* data) {
    return state_.setPropertyData(object, address, size, data);
}

OSStatus MirroredServer::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             DispatchQueue* queue, AudioObjectPropertyListenerBlock listener) {
    // The block arrived by value, so it is moved on instead of being copied once more.
    return state_.addPropertyListener(object, address, queue, std::move(listener));
}

OSStatus MirroredServer::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                DispatchQueue* queue,
                                                const AudioObjectPropertyListenerBlock& listener) {
    return state_.removePropertyListener(object, address, queue, listener);
}

// Creation is answered by MirrorState's own code, the same for every backend, whereas destruction
// below goes to a virtual method, because I/O procedures may be running through the tap or
// aggregate.
OSStatus MirroredServer::createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
    return state_.createProcessTap(description, outTapID);
}

OSStatus MirroredServer::destroyProcessTap(AudioObjectID tapID) { return state_.destroyProcessTap(tapID); }

OSStatus MirroredServer::createAggregateDevice(const CFDictionary& description, AudioObjectID& outDeviceID) {
    return state_.createAggregateDevice(description, outDeviceID);
}

OSStatus MirroredServer::destroyAggregateDevice(AudioObjectID deviceID) {
    return state_.destroyAggregateDevice(deviceID);
}

// This and the three requests after it are pure virtual in MirrorState, so the backend's override
// answers them. They are to be called with no lock held.
OSStatus MirroredServer::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                        AudioDeviceIOProcID& outProcID) {
    return state_.createIOProcID(device, proc, clientData, outProcID);
}

OSStatus MirroredServer::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    return state_.destroyIOProcID(device, procID);
}

OSStatus MirroredServer::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    return state_.deviceStart(device, procID);
}

OSStatus MirroredServer::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    return state_.deviceStop(device, procID);
}

}  // namespace pulse
