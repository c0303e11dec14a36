/*
 * Runs each test against a newly installed audio server and moves time by hand. Properties are
 * read and written through the AudioObject functions, so a test sees the same statuses and sizes
 * as client code. For I/O, startRecording passes a ProcLog to the server as client data, advance
 * moves the clock, and recordCycle appends what it receives to that log. The log is passed as a
 * raw pointer, so it has to outlive the last cycle of its procedure. Notifications are delivered
 * through queues, so a test calls settle before it checks their effects.
 */
#pragma once
// A fresh simulated server per test on the manual clock, small readers of the
// object API, and an I/O procedure that keeps what each cycle brought.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/sim/SimAudioServer.h"

namespace simtest {

constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;
constexpr AudioObjectPropertySelector kShown = fourCharCode("shwn");
constexpr AudioObjectPropertySelector kCustomName = fourCharCode("kwan");

// Element 0 is the main element. Being constexpr, this also builds the constant addresses below.
constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) { return {selector, kGlobal, 0}; }
constexpr AudioObjectPropertyAddress kDefaultOutput = global(kAudioHardwarePropertyDefaultOutputDevice);
constexpr AudioObjectPropertyAddress kDevices = global(kAudioHardwarePropertyDevices);

// Names parameterised cases after their `name` field.
struct CaseName {
    // This works for any parameter type with a name field. GoogleTest requires the names within a
    // suite to be unique and made of letters, digits and underscores.
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& param) const {
        return param.param.name;
    }
};

// The cast is unchecked, so the installed dispatch clock must really be a ManualClock; with
// another type the behaviour is undefined.
inline dispatch::ManualClock& manualClock() { return static_cast<dispatch::ManualClock&>(dispatch::clock()); }

// What one cycle brought to a procedure.
struct Cycle {
    AudioObjectID device;
    double inputSampleTime;
    double outputSampleTime;
    uint64_t hostTime;
    uint32_t flags;
    int64_t clockNow;
    bool onIOThread;                        // not the main thread
    std::vector<std::vector<float>> input;  // per buffer
    bool hadOutput;
    // This also stays true when there was no output at all, so read it together with hadOutput.
    bool outputWasSilent;  // every output sample 0 on entry
};

// The client data of `recordCycle`: it keeps every cycle and fills each output
// buffer with `outputLevel` times (channel + 1).
struct ProcLog {
    std::vector<Cycle> cycles;
    float outputLevel = 0.0f;
};

// The three time stamps are read without a null check and must always be supplied, while either
// buffer list may be null.
inline OSStatus recordCycle(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                            const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp* outputTime,
                            void* clientData) {
    auto& log = *static_cast<ProcLog*>(clientData);
    // The values are matched to the fields of Cycle by position, so a change to the field order
    // there has to be repeated here.
    Cycle c{device,
            inputTime->mSampleTime,
            outputTime->mSampleTime,
            now->mHostTime,
            now->mFlags,
            dispatch::clock().now(),
            !dispatch::isMainThread(),
            {},
            output != nullptr,
            true};
    if (input) {
        for (uint32_t b = 0; b < input->mNumberBuffers; ++b) {
            const AudioBuffer& buffer = input->buffer(b);
            const auto* samples = static_cast<const float*>(buffer.mData);
            // The samples are copied because the buffers belong to the caller. A float takes 4
            // bytes, so a buffer of 1024 bytes gives 256 samples.
            c.input.emplace_back(samples, samples + buffer.mDataByteSize / 4);
        }
    }
    if (output) {
        for (uint32_t b = 0; b < output->mNumberBuffers; ++b) {
            AudioBuffer& buffer = output->buffer(b);
            auto* samples = static_cast<float*>(buffer.mData);
            for (uint32_t i = 0; i < buffer.mDataByteSize / 4; ++i) {
                // The old sample has to be checked before the next line overwrites it. One nonzero
                // sample in any buffer turns the flag false for the whole cycle.
                c.outputWasSilent = c.outputWasSilent && samples[i] == 0.0f;
                // With a level of 0.25, buffer 0 is filled with 0.25 and buffer 1 with 0.5, so
                // swapped channels can be told apart.
                samples[i] = log.outputLevel * static_cast<float>(b + 1);
            }
        }
    }
    log.cycles.push_back(std::move(c));
    return 0;
}

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { server = sim::SimAudioServer::install(); }
    void TearDown() override { manualClock().settle(); }

    static void advance(double seconds) { manualClock().advance(DispatchTimeInterval::seconds(seconds).nanoseconds); }
    static void settle() { manualClock().settle(); }

    // The spec is taken by value so that it can be completed here. The uid argument replaces any
    // UID in the spec, while a name already set is kept.
    AudioObjectID addDevice(const std::string& uid, sim::DeviceSpec deviceSpec = {}) {
        deviceSpec.uid = uid;
        if (deviceSpec.name.empty()) deviceSpec.name = uid;
        return server->addDevice(deviceSpec);
    }

    // Registers `recordCycle` with `log` and starts it.
    AudioDeviceIOProcID startRecording(AudioObjectID device, ProcLog& log) {
        AudioDeviceIOProcID proc = nullptr;
        // GoogleTest's ASSERT macros work only in functions returning void, so a failure is
        // recorded here and the function goes on.
        EXPECT_EQ(AudioDeviceCreateIOProcID(device, recordCycle, &log, &proc), 0);
        EXPECT_EQ(AudioDeviceStart(device, proc), 0);
        return proc;
    }

    template <class T>
    static OSStatus read(AudioObjectID object, AudioObjectPropertyAddress address, T& value) {
        // The size comes from T, so the variable must have the property's own type: a float passed
        // for the sample rate offers 4 bytes and is refused, as the rate is a double.
        uint32_t size = sizeof value;
        return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
    }

    template <class T>
    static OSStatus write(AudioObjectID object, AudioObjectPropertyAddress address, const T& value) {
        return AudioObjectSetPropertyData(object, &address, 0, nullptr, sizeof value, &value);
    }

    static AudioObjectID defaultOutput() {
        AudioObjectID id = 0;
        EXPECT_EQ(read(kAudioObjectSystemObject, kDefaultOutput, id), 0);
        return id;
    }

    static std::vector<AudioObjectID> listedDevices() {
        uint32_t size = 0;
        EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size), 0);
        std::vector<AudioObjectID> ids(size / 4);
        if (size > 0) {
            EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size, ids.data()),
                      0);
        }
        // The second call may report fewer bytes than the first. If 8 were announced and 4
        // delivered, the list shrinks from two IDs to one.
        ids.resize(size / 4);
        return ids;
    }

    // 'uidd': the device with that UID, 0 when none.
    static AudioObjectID translate(const std::string& uid) {
        const AudioObjectPropertyAddress address = global(kAudioHardwarePropertyTranslateUIDToDevice);
        CFStringRef text = CFStringCreateWithUTF8(uid);
        AudioObjectID id = 99;
        uint32_t size = sizeof id;
        // The qualifier is the string reference itself, so its address and the size of the
        // reference are passed, not the characters and their length.
        EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof text, &text, &size, &id), 0);
        CFRelease(text);
        return id;
    }

    // A string property, released after reading; absent when the read fails or yields no string.
    static std::optional<std::string> readString(AudioObjectID object, AudioObjectPropertyAddress address) {
        CFStringRef text = nullptr;
        // Both checks are needed, since a read can report success and still deliver null.
        if (read(object, address, text) != 0 || text == nullptr) return std::nullopt;
        std::string value = CFStringGetUTF8(text);
        CFRelease(text);
        return value;
    }

    std::shared_ptr<sim::SimAudioServer> server;
};

}  // namespace simtest
