#pragma once
// The audio server's object API: property access and listeners, process
// taps, aggregate devices and I/O procedures. A thin front over the
// AudioServer backend in force (AudioServer.h); it checks what every call
// needs (pointers, sizes of the front's own records) and hands the rest on.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreaudio/CFTypes.h"
#include "platform/coreaudio/CoreAudioTypes.h"

class DispatchQueue;

// A listener is called with the number of changed addresses and the
// addresses. Its handle is the shared_ptr itself: removal needs the very
// handle that was added.
using AudioObjectPropertyListenerBlock =
    std::shared_ptr<const std::function<void(uint32_t, const AudioObjectPropertyAddress*)>>;

AudioObjectPropertyListenerBlock makeListenerBlock(
    std::function<void(uint32_t, const AudioObjectPropertyAddress*)> body);

bool AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        uint32_t qualifierSize, const void* qualifier, uint32_t* outDataSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifierSize, const void* qualifier, uint32_t* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifierSize, const void* qualifier, uint32_t dataSize,
                                    const void* data);
// The listener is called on `queue` (which must outlive the registration).
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             DispatchQueue* queue, AudioObjectPropertyListenerBlock listener);
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                DispatchQueue* queue, AudioObjectPropertyListenerBlock listener);

// Process taps.
class CATapDescription {
public:
    // initExcludingProcesses:andDeviceUID:withStream:
    CATapDescription(std::vector<AudioObjectID> processesToExclude, std::string deviceUID, uint32_t stream);

    void setMuteBehavior(int behavior) { muteBehavior_ = behavior; }  // 0: the tapped audio still plays
    void setPrivate(bool isPrivate) { private_ = isPrivate; }

    const std::vector<AudioObjectID>& processes() const { return processes_; }
    const std::string& deviceUID() const { return deviceUID_; }
    uint32_t stream() const { return stream_; }
    int muteBehavior() const { return muteBehavior_; }
    bool isPrivate() const { return private_; }

private:
    std::vector<AudioObjectID> processes_;
    std::string deviceUID_;
    uint32_t stream_;
    int muteBehavior_ = 0;
    bool private_ = false;
};

OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID);
OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary* description, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID);

// I/O procedures. A device calls each started procedure once per I/O cycle
// on the device's own IO thread. Input devices pass their captured input
// (one buffer per stream format: see 'sfmt' in the input scope); output
// devices pass an output list of one non-interleaved Float32 buffer per
// channel for the procedure to fill. Time stamps carry the device's sample
// time, which advances by the frames of each cycle.
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                       const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                       AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                       void* inClientData);
struct AudioDeviceIOProcRecord;
using AudioDeviceIOProcID = AudioDeviceIOProcRecord*;

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID);
