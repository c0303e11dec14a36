/*
 * Exercises the free functions of the audio hardware interface from both sides: what they refuse
 * on their own, and what they pass to the installed AudioServer. A fresh FakeServer is installed
 * before each fixture test and taken out afterwards, so a call travels from the free function
 * through the current server to the fake, whose counter and recorded arguments the test then
 * reads. The fake's status differs from the errors the interface gives itself, which tells a
 * forwarded answer from a refusal. Other tests cover listener identity, ownership of the installed
 * server and the storage behind variable-length buffer lists.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/coreaudio/AudioServer.h"
#include "platform/dispatch/Dispatch.h"

namespace {

// The address for tests that don't care which property is meant; the fake records it without
// interpreting it.
constexpr AudioObjectPropertyAddress kVolume{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0};
// Neither success (0) nor one of the errors the tests expect from the interface itself, so seeing
// it proves that the backend's own answer came back unchanged.
constexpr OSStatus kFakeStatus = 1234;

// Records what reached it and answers every call with kFakeStatus; reads
// write one Float32 0.5.
class FakeServer final : public AudioServer {
public:
    // Every override adds one, whether or not it goes through note(), so 0 means that nothing
    // reached the backend.
    int calls = 0;
    // The last property or listener call's object. Tap, aggregate and IO procedure calls only
    // count and leave this and the fields set with it as they were.
    AudioObjectID object = 0;
    AudioObjectPropertyAddress address{};
    uint32_t qualifierSize = 0;
    // Kept as an address to compare and never read through, so it may outlive what it points to.
    const void* qualifier = nullptr;
    // The handles now registered, in the order they were added. Object, address and queue are not
    // stored with them, so removal matches on the handle alone.
    std::vector<AudioObjectPropertyListenerBlock> listeners;
    // Not owned: the queue given to the latest add or remove.
    DispatchQueue* queue = nullptr;

    // Says yes to everything, so a false seen by a test must come from the interface and not from
    // here.
    bool hasProperty(AudioObjectID o, const AudioObjectPropertyAddress& a) override {
        note(o, a);
        return true;
    }
    OSStatus getPropertyDataSize(AudioObjectID o, const AudioObjectPropertyAddress& a, uint32_t qs, const void* q,
                                 uint32_t& outSize) override {
        note(o, a, qs, q);
        outSize = sizeof(float);
        return kFakeStatus;
    }
    OSStatus getPropertyData(AudioObjectID o, const AudioObjectPropertyAddress& a, uint32_t qs, const void* q,
                             uint32_t& ioSize, void* outData) override {
        note(o, a, qs, q);
        const float value = 0.5f;
        // Writes four bytes without looking at the size passed in, so a caller needs room for a
        // float even when it announces a size of 0.
        std::memcpy(outData, &value, sizeof value);
        ioSize = sizeof value;
        return kFakeStatus;
    }
    OSStatus setPropertyData(AudioObjectID o, const AudioObjectPropertyAddress& a, uint32_t qs, const void* q,
                             uint32_t, const void*) override {
        note(o, a, qs, q);
        return kFakeStatus;
    }
    OSStatus addPropertyListener(AudioObjectID o, const AudioObjectPropertyAddress& a, DispatchQueue* q,
                                 AudioObjectPropertyListenerBlock listener) override {
        note(o, a);
        queue = q;
        // The handle is kept although the status returned is not 0; the status is a marker here
        // and does not stand for a failure.
        listeners.push_back(std::move(listener));
        return kFakeStatus;
    }
    OSStatus removePropertyListener(AudioObjectID o, const AudioObjectPropertyAddress& a, DispatchQueue* q,
                                    const AudioObjectPropertyListenerBlock& listener) override {
        note(o, a);
        queue = q;
        // Removes each handle equal to the one given and does nothing if there is none, which is
        // how a test sees that a different handle was passed.
        std::erase(listeners, listener);
        return kFakeStatus;
    }
    OSStatus createProcessTap(const CATapDescription&, AudioObjectID& outTapID) override {
        ++calls;
        // Differs from the 8 of the aggregate device, so a test can tell which of the two calls
        // filled its variable. It is written despite the nonzero status.
        outTapID = 7;
        return kFakeStatus;
    }
    OSStatus destroyProcessTap(AudioObjectID) override { return ++calls, kFakeStatus; }
    OSStatus createAggregateDevice(const CFDictionary&, AudioObjectID& outDeviceID) override {
        ++calls;
        outDeviceID = 8;
        return kFakeStatus;
    }
    OSStatus destroyAggregateDevice(AudioObjectID) override { return ++calls, kFakeStatus; }
    // Leaves the procedure ID unwritten, so the fixture's procID stays null even after a creation
    // that got this far.
    OSStatus createIOProcID(AudioObjectID, AudioDeviceIOProc, void*, AudioDeviceIOProcID&) override {
        return ++calls, kFakeStatus;
    }
    OSStatus destroyIOProcID(AudioObjectID, AudioDeviceIOProcID) override { return ++calls, kFakeStatus; }
    OSStatus deviceStart(AudioObjectID, AudioDeviceIOProcID) override { return ++calls, kFakeStatus; }
    OSStatus deviceStop(AudioObjectID, AudioDeviceIOProcID) override { return ++calls, kFakeStatus; }

private:
    // The defaults matter: a call without a qualifier resets both fields, so values from an
    // earlier call can't be mistaken for its own.
    void note(AudioObjectID o, const AudioObjectPropertyAddress& a, uint32_t qs = 0, const void* q = nullptr) {
        ++calls;
        object = o;
        address = a;
        qualifierSize = qs;
        qualifier = q;
    }
};

// Serves as a non-null procedure address; the fake never calls it.
OSStatus ioProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                const AudioTimeStamp*, void*) {
    return 0;
}

class AudioHardwareTest : public ::testing::Test {
protected:
    // The installed server is shared by the whole process, so each test puts its own in place and
    // TearDown clears it again. Without that, one test's fake would still answer in the next.
    void SetUp() override { AudioServer::install(fake); }
    void TearDown() override { AudioServer::install(nullptr); }

    // Shared with AudioServer once installed; the fixture keeps its own reference so that a test
    // can read the counters even after the server has been replaced.
    std::shared_ptr<FakeServer> fake = std::make_shared<FakeServer>();
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::makeSerial("kwamp.test.listeners");
    // Does nothing when called but does have a body, unlike the block made from nullptr that the
    // interface refuses.
    AudioObjectPropertyListenerBlock listener = makeListenerBlock([](uint32_t, const AudioObjectPropertyAddress*) {});
    CATapDescription tap{{}, "KWAmpDevice", 0};
    CFDictionary aggregate{{"name", std::string("kwAmp capture")}};
    AudioDeviceIOProcID procID = nullptr;
    float value = 0;
    // Starts at 4, so a call that passes it along with a null data pointer promises room that
    // isn't there.
    uint32_t size = sizeof value;
    // Zero here and null in procID show whether a refused call left its output alone.
    AudioObjectID outID = 0;
};

// One row of a call table. The call is wrapped in a lambda so that it runs inside the checking
// loop, where a failure prints the row's name.
struct Call {
    const char* name;
    std::function<OSStatus()> call;
};

// Each row gets one thing wrong and keeps the other arguments usable, so the refusal can only be
// due to that one.
TEST_F(AudioHardwareTest, MissingPointersAreRefusedBeforeTheBackend) {
    const AudioObjectPropertyAddress* a = &kVolume;
    // Passed with a size of 8. A null qualifier is fine at size 0, as other rows show, and is
    // refused once a size is claimed for it.
    CFStringRef* noQualifier = nullptr;
    const Call calls[] = {
        {"size: no address", [&] { return AudioObjectGetPropertyDataSize(2, nullptr, 0, nullptr, &size); }},
        {"size: no out size", [&] { return AudioObjectGetPropertyDataSize(2, a, 0, nullptr, nullptr); }},
        {"size: qualifier size without qualifier",
         [&] { return AudioObjectGetPropertyDataSize(2, a, 8, noQualifier, &size); }},
        {"get: no address", [&] { return AudioObjectGetPropertyData(2, nullptr, 0, nullptr, &size, &value); }},
        {"get: no io size", [&] { return AudioObjectGetPropertyData(2, a, 0, nullptr, nullptr, &value); }},
        {"get: room without data", [&] { return AudioObjectGetPropertyData(2, a, 0, nullptr, &size, nullptr); }},
        {"get: qualifier size without qualifier",
         [&] { return AudioObjectGetPropertyData(2, a, 8, noQualifier, &size, &value); }},
        {"set: no address", [&] { return AudioObjectSetPropertyData(2, nullptr, 0, nullptr, size, &value); }},
        {"set: size without data", [&] { return AudioObjectSetPropertyData(2, a, 0, nullptr, size, nullptr); }},
        {"set: qualifier size without qualifier",
         [&] { return AudioObjectSetPropertyData(2, a, 8, noQualifier, size, &value); }},
        {"add: no address", [&] { return AudioObjectAddPropertyListenerBlock(2, nullptr, queue.get(), listener); }},
        {"add: no queue", [&] { return AudioObjectAddPropertyListenerBlock(2, a, nullptr, listener); }},
        {"add: no listener", [&] { return AudioObjectAddPropertyListenerBlock(2, a, queue.get(), nullptr); }},
        {"add: empty body",
         [&] { return AudioObjectAddPropertyListenerBlock(2, a, queue.get(), makeListenerBlock(nullptr)); }},
        {"remove: no address",
         [&] { return AudioObjectRemovePropertyListenerBlock(2, nullptr, queue.get(), listener); }},
        {"remove: no queue", [&] { return AudioObjectRemovePropertyListenerBlock(2, a, nullptr, listener); }},
        {"remove: no listener", [&] { return AudioObjectRemovePropertyListenerBlock(2, a, queue.get(), nullptr); }},
        {"tap: no description", [&] { return AudioHardwareCreateProcessTap(nullptr, &outID); }},
        {"tap: no out ID", [&] { return AudioHardwareCreateProcessTap(&tap, nullptr); }},
        {"aggregate: no description", [&] { return AudioHardwareCreateAggregateDevice(nullptr, &outID); }},
        {"aggregate: no out ID", [&] { return AudioHardwareCreateAggregateDevice(&aggregate, nullptr); }},
        {"IO proc: no procedure", [&] { return AudioDeviceCreateIOProcID(3, nullptr, nullptr, &procID); }},
        {"IO proc: no out ID", [&] { return AudioDeviceCreateIOProcID(3, ioProc, nullptr, nullptr); }},
    };
    for (const Call& c : calls) {
        EXPECT_EQ(c.call(), kAudioHardwareIllegalOperationError) << c.name;
    }
    // This function has no status to return, so a missing address has to show as false.
    EXPECT_FALSE(AudioObjectHasProperty(2, nullptr));
    // The fake would have counted any call that got through, so 0 proves that the checks come
    // first. The next two lines show that the output variables were not touched either.
    EXPECT_EQ(fake->calls, 0);
    EXPECT_EQ(outID, 0u);
    EXPECT_EQ(procID, nullptr);
}

TEST_F(AudioHardwareTest, WithoutAServerEveryCallAnswersNotRunning) {
    // Takes out the fake that SetUp installed. The arguments below are all acceptable, which
    // leaves the missing server as the sole reason to fail.
    AudioServer::install(nullptr);
    const AudioObjectPropertyAddress* a = &kVolume;
    const Call calls[] = {
        {"size", [&] { return AudioObjectGetPropertyDataSize(2, a, 0, nullptr, &size); }},
        {"get", [&] { return AudioObjectGetPropertyData(2, a, 0, nullptr, &size, &value); }},
        {"set", [&] { return AudioObjectSetPropertyData(2, a, 0, nullptr, size, &value); }},
        {"add", [&] { return AudioObjectAddPropertyListenerBlock(2, a, queue.get(), listener); }},
        {"remove", [&] { return AudioObjectRemovePropertyListenerBlock(2, a, queue.get(), listener); }},
        {"create tap", [&] { return AudioHardwareCreateProcessTap(&tap, &outID); }},
        {"destroy tap", [&] { return AudioHardwareDestroyProcessTap(7); }},
        {"create aggregate", [&] { return AudioHardwareCreateAggregateDevice(&aggregate, &outID); }},
        {"destroy aggregate", [&] { return AudioHardwareDestroyAggregateDevice(8); }},
        {"create IO proc", [&] { return AudioDeviceCreateIOProcID(3, ioProc, nullptr, &procID); }},
        {"destroy IO proc", [&] { return AudioDeviceDestroyIOProcID(3, procID); }},
        {"start", [&] { return AudioDeviceStart(3, procID); }},
        {"stop", [&] { return AudioDeviceStop(3, procID); }},
    };
    for (const Call& c : calls) {
        EXPECT_EQ(c.call(), kAudioHardwareNotRunningError) << c.name;
    }
    EXPECT_FALSE(AudioObjectHasProperty(2, a));
    // The fixture still owns the fake, so its counter can be read: after removal it must not be
    // reached any more.
    EXPECT_EQ(fake->calls, 0);
}

TEST_F(AudioHardwareTest, GoodCallsReachTheBackendAndItsAnswerComesBack) {
    // The variable is itself a pointer. The qualifier is therefore the address of the variable,
    // and its size is that of a pointer and not of the text.
    CFStringRef uid = CFStringCreateWithUTF8("KWAmpDevice");
    const AudioObjectPropertyAddress byUID{kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal,
                                           0};
    EXPECT_EQ(AudioObjectGetPropertyData(1, &byUID, sizeof uid, &uid, &size, &value), kFakeStatus);
    EXPECT_EQ(fake->object, 1u);
    EXPECT_EQ(fake->address, byUID);
    EXPECT_EQ(fake->qualifierSize, sizeof uid);
    // Compares addresses, so the interface has to hand on the caller's own pointer and not a copy
    // of the data.
    EXPECT_EQ(fake->qualifier, &uid);
    EXPECT_EQ(value, 0.5f);
    EXPECT_EQ(size, sizeof value);
    CFRelease(uid);

    // A size of 0 needs no data block: the backend judges the size.
    uint32_t none = 0;
    // Still passes a real variable, because the fake writes its float whatever the size says.
    EXPECT_EQ(AudioObjectGetPropertyData(2, &kVolume, 0, nullptr, &none, &value), kFakeStatus);
    EXPECT_EQ(AudioObjectSetPropertyData(2, &kVolume, 0, nullptr, 0, nullptr), kFakeStatus);
    // Object 5 has not been used before in this test, so the next line can't pass on a value left
    // from an earlier call.
    EXPECT_TRUE(AudioObjectHasProperty(5, &kVolume));
    EXPECT_EQ(fake->object, 5u);

    EXPECT_EQ(AudioHardwareCreateProcessTap(&tap, &outID), kFakeStatus);
    EXPECT_EQ(outID, 7u);
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(&aggregate, &outID), kFakeStatus);
    EXPECT_EQ(outID, 8u);
    // The fake gives no ID back, so start, stop and destroy below pass a null procID and still
    // have to reach the backend.
    EXPECT_EQ(AudioDeviceCreateIOProcID(8, ioProc, nullptr, &procID), kFakeStatus);
    EXPECT_EQ(AudioDeviceStart(8, procID), kFakeStatus);
    EXPECT_EQ(AudioDeviceStop(8, procID), kFakeStatus);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(8, procID), kFakeStatus);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(8), kFakeStatus);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(7), kFakeStatus);
    // Two gets, one set, one existence check, two calls each for the tap and the aggregate device,
    // and four for the IO procedure: 2 + 1 + 1 + 4 + 4 = 12, one backend call for each call made.
    EXPECT_EQ(fake->calls, 12);
}

// A listener is recognised by the handle that makeListenerBlock returned, not by the code it runs.
// Whoever wants to remove one must keep that handle or a copy of it.
TEST_F(AudioHardwareTest, TheListenerHandleIsItsIdentity) {
    auto body = [](uint32_t, const AudioObjectPropertyAddress*) {};
    AudioObjectPropertyListenerBlock first = makeListenerBlock(body);
    AudioObjectPropertyListenerBlock twin = makeListenerBlock(body);
    ASSERT_NE(first, twin);

    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(2, &kVolume, queue.get(), first), kFakeStatus);
    EXPECT_EQ(fake->queue, queue.get());
    ASSERT_EQ(fake->listeners.size(), 1u);
    EXPECT_EQ(fake->listeners.front(), first);

    // The twin runs the same body but is another block, so nothing is removed.
    AudioObjectRemovePropertyListenerBlock(2, &kVolume, queue.get(), twin);
    EXPECT_EQ(fake->listeners.size(), 1u);
    // Copying a handle doesn't make a new block: the copy equals the original and takes its
    // registration away.
    AudioObjectPropertyListenerBlock copy = first;
    AudioObjectRemovePropertyListenerBlock(2, &kVolume, queue.get(), copy);
    EXPECT_TRUE(fake->listeners.empty());
}

TEST_F(AudioHardwareTest, InstallingReplacesAndReleasesTheBackend) {
    EXPECT_EQ(AudioServer::current(), fake);
    std::weak_ptr<FakeServer> first = fake;
    auto second = std::make_shared<FakeServer>();
    AudioServer::install(second);
    // With the fixture's reference gone, only a leftover reference inside AudioServer could keep
    // the first fake alive, so the expiry below proves that install let go of it.
    fake.reset();
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(AudioServer::current(), second);
    AudioObjectHasProperty(2, &kVolume);
    EXPECT_EQ(second->calls, 1);
    AudioServer::install(nullptr);
    EXPECT_EQ(AudioServer::current(), nullptr);
}

TEST(AudioBufferListStorageTest, HoldsZeroedBuffersOfTheCountAsked) {
    // Covers no buffers, the single one that AudioBufferList declares itself, and counts that need
    // room beyond the struct.
    for (uint32_t buffers : {0u, 1u, 2u, 8u}) {
        SCOPED_TRACE(buffers);
        AudioBufferListStorage storage(buffers);
        const AudioBufferList* list = storage.get();
        EXPECT_EQ(list->mNumberBuffers, buffers);
        // Even a list of 0 buffers has the one declared in the struct, which must be readable and
        // zeroed, hence at least one pass.
        for (uint32_t i = 0; i < std::max(buffers, 1u); ++i) {
            EXPECT_EQ(list->buffer(i).mNumberChannels, 0u);
            EXPECT_EQ(list->buffer(i).mDataByteSize, 0u);
            EXPECT_EQ(list->buffer(i).mData, nullptr);
        }
        float samples[4] = {};
        if (buffers > 0) {
            // Fills the last buffer, the one furthest from the start of the list, and reads it
            // back through get() to show that both ways in lead to the same memory.
            storage->buffer(buffers - 1) = {1, sizeof samples, samples};
            EXPECT_EQ(storage.get()->buffer(buffers - 1).mData, samples);
        }
    }
}

}  // namespace
