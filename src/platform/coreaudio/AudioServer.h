#pragma once
// The audio server behind the object API: one interface, exchangeable
// backends (the simulated server of the tests, the libpulse server of the
// product). The front (AudioHardware.h) has checked pointers before a call
// reaches a backend; everything else (unknown objects and selectors, data
// sizes, qualifiers) is the backend's to check, answering with a status.
// All calls are thread-safe. No call may block on a real-time thread.

#include <memory>

#include "platform/coreaudio/AudioHardware.h"

class AudioServer {
public:
    virtual ~AudioServer() = default;

    virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
    virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         uint32_t qualifierSize, const void* qualifier, uint32_t& outSize) = 0;
    // On entry ioSize is the room in outData; on success, the bytes written.
    virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     uint32_t qualifierSize, const void* qualifier, uint32_t& ioSize,
                                     void* outData) = 0;
    virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     uint32_t qualifierSize, const void* qualifier, uint32_t size,
                                     const void* data) = 0;
    // Listeners are called on their queue after every change of the address
    // (element and scope as registered; a listener on element 0 of a device
    // is told about that element only).
    virtual OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         DispatchQueue* queue, AudioObjectPropertyListenerBlock listener) = 0;
    virtual OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            DispatchQueue* queue,
                                            const AudioObjectPropertyListenerBlock& listener) = 0;

    virtual OSStatus createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tapID) = 0;
    virtual OSStatus createAggregateDevice(const CFDictionary& description, AudioObjectID& outDeviceID) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID deviceID) = 0;

    virtual OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                    AudioDeviceIOProcID& outProcID) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) = 0;

    // The backend in force. Installing replaces the previous one (which must
    // no longer be in use); without one every call answers
    // kAudioHardwareNotRunningError.
    static void install(std::shared_ptr<AudioServer> server);
    static std::shared_ptr<AudioServer> current();
};

// The opaque record behind an AudioDeviceIOProcID: backends derive from it.
struct AudioDeviceIOProcRecord {
    AudioDeviceIOProc proc;
    void* clientData;
    virtual ~AudioDeviceIOProcRecord() = default;
};
