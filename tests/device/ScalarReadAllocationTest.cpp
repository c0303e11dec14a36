// The latency reads run on the render thread and the scalar reads are
// documented as allocation-free: count what the device layer allocates around
// them, against a backend that itself allocates nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "device/CA.h"
#include "platform/coreaudio/AudioServer.h"

namespace {

// Raised by the replaced operator new at the end of the file. Being per thread, it isn't disturbed
// by allocations that other threads make during the measurement.
thread_local long allocations = 0;

// Answers every scalar read with a fixed value, or with `failure` when set.
class ScalarServer final : public AudioServer {
public:
    // The test changes this between rounds, so one installed server serves both the success and
    // the failure pass.
    OSStatus failure = kAudioHardwareNoError;

    bool hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) override { return false; }
    OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t, const void*,
                                 uint32_t&) override {
        return kAudioHardwareUnknownPropertyError;
    }
    OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress& address, uint32_t, const void*,
                             uint32_t& ioSize, void* outData) override {
        if (failure != kAudioHardwareNoError) return failure;
        // The sample rate is a double, while the other values the test reads are 32-bit integers,
        // so the answer's type has to follow the selector.
        if (address.mSelector == kAudioDevicePropertyNominalSampleRate) return put(44100.0, ioSize, outData);
        return put(uint32_t{7}, ioSize, outData);
    }
    OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t, const void*, uint32_t,
                             const void*) override {
        return kAudioHardwareUnknownPropertyError;
    }
    OSStatus addPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, DispatchQueue*,
                                 AudioObjectPropertyListenerBlock) override {
        return kAudioHardwareUnknownPropertyError;
    }
    OSStatus removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, DispatchQueue*,
                                    const AudioObjectPropertyListenerBlock&) override {
        return kAudioHardwareUnknownPropertyError;
    }
    OSStatus createProcessTap(const CATapDescription&, AudioObjectID&) override {
        return kAudioHardwareUnspecifiedError;
    }
    OSStatus destroyProcessTap(AudioObjectID) override { return kAudioHardwareUnspecifiedError; }
    OSStatus createAggregateDevice(const CFDictionary&, AudioObjectID&) override {
        return kAudioHardwareUnspecifiedError;
    }
    OSStatus destroyAggregateDevice(AudioObjectID) override { return kAudioHardwareUnspecifiedError; }
    OSStatus createIOProcID(AudioObjectID, AudioDeviceIOProc, void*, AudioDeviceIOProcID&) override {
        return kAudioHardwareUnspecifiedError;
    }
    OSStatus destroyIOProcID(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareUnspecifiedError; }
    OSStatus deviceStart(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareUnspecifiedError; }
    OSStatus deviceStop(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareUnspecifiedError; }

private:
    // Copies one value out as the audio API does: a buffer that is too small is refused before
    // anything is written, and on success the size becomes the number of bytes stored. It works on
    // the stack alone, so it adds nothing to the count.
    template <typename T>
    static OSStatus put(T value, uint32_t& ioSize, void* outData) {
        if (ioSize < sizeof(T)) return kAudioHardwareBadPropertySizeError;
        std::memcpy(outData, &value, sizeof(T));
        ioSize = sizeof(T);
        return kAudioHardwareNoError;
    }
};

TEST(ScalarReadAllocationTest, ScalarAndLatencyReadsAllocateNothingOnSuccessOrFailure) {
    // Creating the server allocates, which is harmless because the baseline is only taken later,
    // inside the loop.
    auto server = std::make_shared<ScalarServer>();
    AudioServer::install(server);
    for (OSStatus failure : {kAudioHardwareNoError, kAudioHardwareUnspecifiedError}) {
        server->failure = failure;
        // Taken anew in each round, so allocations made by the checks at the end of the previous
        // one don't count.
        const long before = allocations;
        const uint32_t safety = CA::safetyOffset(5, kAudioObjectPropertyScopeOutput);
        const uint32_t frames = CA::bufferFrameSize(5, kAudioObjectPropertyScopeInput);
        const AudioObjectID device = CA::defaultOutputDevice();
        const double rate = CA::nominalSampleRate(5);
        // Compared directly after the four reads and before the other checks, since the test
        // framework may allocate for its own purposes.
        EXPECT_EQ(allocations, before) << failure;

        const bool ok = failure == kAudioHardwareNoError;
        // The values prove that the reads really reached the server on success and took their
        // fallbacks on failure; otherwise a read that did nothing would pass as allocation-free.
        EXPECT_EQ(safety, ok ? 7u : 0u);
        EXPECT_EQ(frames, ok ? 7u : 512u);
        EXPECT_EQ(device, ok ? 7u : 0u);
        EXPECT_EQ(rate, ok ? 44100.0 : 48000.0);
    }
    AudioServer::install(nullptr);
}

}  // namespace

// Replaces the global operator for the whole program. The standard array form forwards to it and
// is therefore counted too, whereas direct calls to malloc are not.
void* operator new(std::size_t size) {
    ++allocations;
    // malloc may return null for a size of 0, but operator new must return a valid pointer, so at
    // least one byte is requested.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory from the replacement above comes from malloc, so both forms of delete must hand it back
// with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
