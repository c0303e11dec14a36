// The front checks what the backend may take for granted (the pointers it is
// handed) and answers the rest from the backend in force.

#include "platform/coreaudio/AudioHardware.h"

#include <utility>

#include "platform/coreaudio/AudioServer.h"
#include "platform/coreaudio/ServerSlot.h"

namespace {

// The single status for a null pointer argument, distinct from kAudioHardwareNotRunningError,
// which the functions here return when no backend is installed.
constexpr OSStatus kBadArgument = kAudioHardwareIllegalOperationError;

// A qualifier or data block of non-zero size must be there.
bool missing(uint32_t size, const void* data) { return size != 0 && data == nullptr; }

}  // namespace

// Each call makes a new shared object, even for the same body. Keep the returned block for the
// later removal instead of building a second one.
AudioObjectPropertyListenerBlock makeListenerBlock(
    std::function<void(uint32_t, const AudioObjectPropertyAddress*)> body) {
    // An empty function becomes a null block, which AudioObjectAddPropertyListenerBlock refuses,
    // so it never gets as far as being called.
    if (!body) return nullptr;
    return std::make_shared<const std::function<void(uint32_t, const AudioObjectPropertyAddress*)>>(
        std::move(body));
}

// The result has no room for a status: a null address, an absent backend and a property the object
// lacks all give false.
bool AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    // The pointer is fetched once per call, so the null test and the use below see the same
    // backend.
    AudioServer* server = installedAudioServer();
    if (address == nullptr || server == nullptr) return false;
    return server->hasProperty(object, *address);
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        uint32_t qualifierSize, const void* qualifier, uint32_t* outDataSize) {
    // Arguments are judged before the backend is looked up, so a bad pointer gives kBadArgument
    // even when no server is installed.
    if (address == nullptr || outDataSize == nullptr || missing(qualifierSize, qualifier)) return kBadArgument;
    AudioServer* server = installedAudioServer();
    if (server == nullptr) return kAudioHardwareNotRunningError;
    return server->getPropertyDataSize(object, *address, qualifierSize, qualifier, *outDataSize);
}

// ioDataSize works both ways: on entry it holds the capacity of outData, and the backend gets it
// by reference to store the size it delivered. Callers such as CA::realOutputDevices rely on that
// second value to trim their list.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifierSize, const void* qualifier, uint32_t* ioDataSize,
                                    void* outData) {
    // ioDataSize is tested before it is dereferenced for the capacity check, so this order must
    // stay. A capacity of 0 with a null outData passes and is left to the backend, while 4 with
    // null is refused.
    if (address == nullptr || ioDataSize == nullptr || missing(qualifierSize, qualifier) ||
        missing(*ioDataSize, outData)) {
        return kBadArgument;
    }
    AudioServer* server = installedAudioServer();
    if (server == nullptr) return kAudioHardwareNotRunningError;
    return server->getPropertyData(object, *address, qualifierSize, qualifier, *ioDataSize, outData);
}

// The data size goes by value here, since a write reports nothing back through it.
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifierSize, const void* qualifier, uint32_t dataSize,
                                    const void* data) {
    if (address == nullptr || missing(qualifierSize, qualifier) || missing(dataSize, data)) return kBadArgument;
    AudioServer* server = installedAudioServer();
    if (server == nullptr) return kAudioHardwareNotRunningError;
    return server->setPropertyData(object, *address, qualifierSize, qualifier, dataSize, data);
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             DispatchQueue* queue, AudioObjectPropertyListenerBlock listener) {
    // Two tests on the listener: first that there is a block, then that the function inside it can
    // be called. Swapping them would dereference a null block.
    if (address == nullptr || queue == nullptr || !listener || !*listener) return kBadArgument;
    AudioServer* server = installedAudioServer();
    if (server == nullptr) return kAudioHardwareNotRunningError;
    // The block is moved on, so this function's own copy is given up; the caller keeps its copy
    // for the removal.
    return server->addPropertyListener(object, *address, queue, std::move(listener));
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                DispatchQueue* queue, AudioObjectPropertyListenerBlock listener) {
    // Unlike adding, removal does not look inside the block, because it is only handed on for the
    // backend to find.
    if (address == nullptr || queue == nullptr || !listener) return kBadArgument;
    AudioServer* server = installedAudioServer();
    if (server == nullptr) return kAudioHardwareNotRunningError;
    return server->removePropertyListener(object, *address, queue, listener);
}

// Takes its arguments by value and moves them into place. startTapCapture passes an empty
// exclusion list, the virtual device's UID and stream 0.
CATapDescription::CATapDescription(std::vector<AudioObjectID> processesToExclude, std::string deviceUID,
                                   uint32_t stream)
    : processes_(std::move(processesToExclude)), deviceUID_(std::move(deviceUID)), stream_(stream) {}

// Success alone does not vouch for the ID: startTapCapture also starts from 0 and treats a 0 left
// there as a failure.
OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* outTapID) {
    if (description == nullptr || outTapID == nullptr) return kBadArgument;
    AudioServer* server = installedAudioServer();
    if (server == nullptr) return kAudioHardwareNotRunningError;
    return server->createProcessTap(*description, *outTapID);
}

// The ID goes by value, so there is no pointer to check; an ID of 0 or one that no longer exists
// is for the backend to answer.
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
    AudioServer* server = installedAudioServer();
    if (server == nullptr) return kAudioHardwareNotRunningError;
    return server->destroyProcessTap(tapID);
}

// The description is only borrowed for the call: it is passed on as a const reference, and the
// caller's object stays its own.
OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary* description, AudioObjectID* outDeviceID) {
    if (description == nullptr || outDeviceID == nullptr) return kBadArgument;
    AudioServer* server = installedAudioServer();
    if (server == nullptr) return kAudioHardwareNotRunningError;
    return server->createAggregateDevice(*description, *outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
    AudioServer* server = installedAudioServer();
    if (server == nullptr) return kAudioHardwareNotRunningError;
    return server->destroyAggregateDevice(deviceID);
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outProcID) {
    // A procedure that is not there would be called from the device's IO thread.
    if (proc == nullptr || outProcID == nullptr) return kBadArgument;
    // clientData is passed on unchecked because null is legitimate: the capture chain registers
    // its callback with none.
    AudioServer* server = installedAudioServer();
    if (server == nullptr) return kAudioHardwareNotRunningError;
    return server->createIOProcID(device, proc, clientData, *outProcID);
}

// Takes the ID that AudioDeviceCreateIOProcID gave out for the same device. teardownTapCapture
// stops the procedure first, then destroys it, and only then the aggregate.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    AudioServer* server = installedAudioServer();
    if (server == nullptr) return kAudioHardwareNotRunningError;
    return server->destroyIOProcID(device, procID);
}

// The procedure ID is not checked here, so even a null one reaches the backend.
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    AudioServer* server = installedAudioServer();
    if (server == nullptr) return kAudioHardwareNotRunningError;
    return server->deviceStart(device, procID);
}

// With no backend installed this reports kAudioHardwareNotRunningError, a status that
// teardownTapCapture ignores so that the rest of its cleanup still runs.
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    AudioServer* server = installedAudioServer();
    if (server == nullptr) return kAudioHardwareNotRunningError;
    return server->deviceStop(device, procID);
}
