// Properties of the system object and of real devices, their listeners, and
// requests the server must refuse without changing anything.

#include <gmock/gmock.h>

#include <atomic>
#include <cmath>

#include "SimFixture.h"

namespace simtest {
namespace {

using ::testing::ElementsAre;

AudioObjectPropertyAddress volume(uint32_t element) { return {kAudioDevicePropertyVolumeScalar, kOutput, element}; }

// How often a listener ran, and whether every run was on the queue it was registered with.
struct ListenerRuns {
    // The counter and the flag are atomic because the listener queue changes them while the test
    // body reads them.
    std::atomic<int> count{0};
    std::atomic<bool> onItsQueue{true};
    AudioObjectPropertyAddress lastAddress{};
};

// The block shares ownership of the counters but keeps only a reference to the queue, so the queue
// has to outlive every run of the block.
AudioObjectPropertyListenerBlock countingListener(const std::shared_ptr<ListenerRuns>& runs,
                                                  const DispatchQueue& queue) {
    return makeListenerBlock([runs, &queue](uint32_t count, const AudioObjectPropertyAddress* addresses) {
        // The flag is only ever cleared, so one run on a wrong queue stays visible however many
        // correct runs follow.
        if (!queue.isCurrent()) runs->onItsQueue = false;
        // A notification may carry several addresses. The address is kept only when there is
        // exactly one, so it is never an arbitrary pick.
        if (count == 1) runs->lastAddress = addresses[0];
        ++runs->count;
    });
}

using PropertiesTest = SimTest;

TEST_F(PropertiesTest, DeviceAnswersWhatItWasMadeWith) {
    sim::DeviceSpec deviceSpec;
    deviceSpec.nominalRate = 44100.0;
    deviceSpec.bufferFrames = 256;
    // The two offsets differ, so an answer taken from the wrong scope would show: 7 belongs to
    // input and 21 to output.
    deviceSpec.inputSafetyOffset = 7;
    deviceSpec.outputSafetyOffset = 21;
    deviceSpec.inputChannels = 1;
    deviceSpec.volumeElements = {1, 2};
    deviceSpec.volume = 0.25f;
    const AudioObjectID speakers = addDevice("speakers", deviceSpec);

    double rate = 0;
    EXPECT_EQ(read(speakers, global(kAudioDevicePropertyNominalSampleRate), rate), 0);
    EXPECT_EQ(rate, 44100.0);
    uint32_t value = 0;
    EXPECT_EQ(read(speakers, {kAudioDevicePropertySafetyOffset, kInput, 0}, value), 0);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(read(speakers, {kAudioDevicePropertySafetyOffset, kOutput, 0}, value), 0);
    EXPECT_EQ(value, 21u);
    // The buffer size is one value for the whole device, and asking in the input scope gives the
    // same 256.
    EXPECT_EQ(read(speakers, {kAudioDevicePropertyBufferFrameSize, kInput, 0}, value), 0);
    EXPECT_EQ(value, 256u);
    // The spec sets no name, so addDevice used the UID for it and both properties read the same.
    EXPECT_EQ(readString(speakers, global(kAudioObjectPropertyName)), "speakers");
    EXPECT_EQ(readString(speakers, global(kAudioDevicePropertyDeviceUID)), "speakers");

    // Volume only on channels 1 and 2, not on the main element.
    float scalar = 0;
    // Listing elements 1 and 2 replaces the main element. A client that only tries element 0 would
    // find no volume on such a device.
    const AudioObjectPropertyAddress mainVolume = volume(0);
    EXPECT_FALSE(AudioObjectHasProperty(speakers, &mainVolume));
    EXPECT_EQ(read(speakers, volume(2), scalar), 0);
    EXPECT_EQ(scalar, 0.25f);

    // One output stream and one input stream.
    for (AudioObjectPropertyScope scope : {kOutput, kInput}) {
        const AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams, scope, 0};
        uint32_t size = 0;
        EXPECT_EQ(AudioObjectGetPropertyDataSize(speakers, &streams, 0, nullptr, &size), 0);
        // Four bytes is the size of one object ID, so each scope has exactly one stream, however
        // many channels that stream carries.
        EXPECT_EQ(size, 4u);
    }

    // The output stream: two mono float buffers.
    AudioStreamBasicDescription format{};
    EXPECT_EQ(read(speakers, {kAudioDevicePropertyStreamFormat, kOutput, 0}, format), 0);
    EXPECT_EQ(format.mSampleRate, 44100.0);
    EXPECT_EQ(format.mChannelsPerFrame, 2u);
    EXPECT_EQ(format.mFormatFlags,
              kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved);
    // In a non-interleaved format a frame is counted per buffer, and each buffer holds one
    // channel: one float of 4 bytes. Interleaved stereo would give 8.
    EXPECT_EQ(format.mBytesPerFrame, 4u);
}

TEST_F(PropertiesTest, InputOnlyDeviceHasNoOutputStreamAndCannotBeDefault) {
    const AudioObjectID speakers = addDevice("speakers");
    sim::DeviceSpec deviceSpec;
    deviceSpec.outputChannels = 0;
    deviceSpec.inputChannels = 2;
    const AudioObjectID microphone = addDevice("mic", deviceSpec);

    const AudioObjectPropertyAddress outputStreams{kAudioDevicePropertyStreams, kOutput, 0};
    uint32_t size = 99;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(microphone, &outputStreams, 0, nullptr, &size), 0);
    // A scope without streams is an empty list and not an error: the call succeeds and replaces 99
    // with 0.
    EXPECT_EQ(size, 0u);
    // The microphone exists, so the status is illegal operation and not bad object; it is refused
    // because it has no output.
    EXPECT_EQ(write(kAudioObjectSystemObject, kDefaultOutput, microphone), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(defaultOutput(), speakers);
    // Being unfit as default output does not hide a device. The list keeps the order in which the
    // devices were added.
    EXPECT_THAT(listedDevices(), ElementsAre(speakers, microphone));
}

TEST_F(PropertiesTest, FirstRealDeviceIsDefaultAndDefaultFollowsWrites) {
    // With no devices the read still succeeds and answers 0, so callers have to treat 0 as "no
    // default device".
    EXPECT_EQ(defaultOutput(), 0u);
    const AudioObjectID a = addDevice("a");
    const AudioObjectID b = addDevice("b");
    // Adding b did not move the default; only the first device is chosen automatically.
    EXPECT_EQ(defaultOutput(), a);

    EXPECT_EQ(write(kAudioObjectSystemObject, kDefaultOutput, b), 0);
    EXPECT_EQ(defaultOutput(), b);
    // The explicit AudioObjectID matters because write takes its size from the argument's type.
    // The size is therefore right, and the request is refused for the unknown object alone.
    EXPECT_EQ(write(kAudioObjectSystemObject, kDefaultOutput, AudioObjectID{4242}), kAudioHardwareBadObjectError);
    EXPECT_EQ(defaultOutput(), b);
}

TEST_F(PropertiesTest, ListenerRunsOnItsQueueForEveryChangeOfItsAddress) {
    const AudioObjectID a = addDevice("a");
    const AudioObjectID b = addDevice("b");
    auto queue = DispatchQueue::makeSerial("test.listeners");
    auto runs = std::make_shared<ListenerRuns>();
    auto listener = countingListener(runs, *queue);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutput, queue.get(), listener), 0);
    EXPECT_EQ(server->listenerCount(kAudioObjectSystemObject, kDefaultOutput), 1u);

    // The default changes once through the client API and once from the server's side, and both
    // have to notify. The default is a at first, so each step is a real change.
    EXPECT_EQ(write(kAudioObjectSystemObject, kDefaultOutput, b), 0);
    server->setDefaultOutput(a);
    settle();
    EXPECT_EQ(runs->count, 2);
    EXPECT_TRUE(runs->onItsQueue);
    EXPECT_EQ(runs->lastAddress, kDefaultOutput);

    // A failed write is no change.
    EXPECT_NE(write(kAudioObjectSystemObject, kDefaultOutput, AudioObjectID{4242}), 0);
    settle();
    EXPECT_EQ(runs->count, 2);
}

TEST_F(PropertiesTest, VolumeListenerHearsOnlyItsElement) {
    sim::DeviceSpec deviceSpec;
    deviceSpec.volumeElements = {1, 2};
    const AudioObjectID speakers = addDevice("speakers", deviceSpec);
    auto queue = DispatchQueue::makeSerial("test.listeners");
    auto runs = std::make_shared<ListenerRuns>();
    const AudioObjectPropertyAddress channel1 = volume(1);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(speakers, &channel1, queue.get(), countingListener(runs, *queue)), 0);

    // The device has volume on both channels, but the listener is registered for channel 1, so
    // this change must not reach it.
    server->setVolume(speakers, 2, 0.5f);
    settle();
    EXPECT_EQ(runs->count, 0);
    // Channel 1 goes from 1.0 to 0.75 by a client write and then to 0.5 from the server's side,
    // which makes two runs.
    EXPECT_EQ(write(speakers, volume(1), 0.75f), 0);
    server->setVolume(speakers, 1, 0.5f);
    settle();
    EXPECT_EQ(runs->count, 2);
    EXPECT_TRUE(runs->onItsQueue);
    EXPECT_EQ(runs->lastAddress, channel1);
}

TEST_F(PropertiesTest, RemovalNeedsTheRegisteringHandleAndQueue) {
    const AudioObjectID a = addDevice("a");
    const AudioObjectID b = addDevice("b");
    auto queue = DispatchQueue::makeSerial("test.listeners");
    auto other = DispatchQueue::makeSerial("test.other");
    auto runs = std::make_shared<ListenerRuns>();
    // The body is kept apart from its handle so that a second handle can be made from the same
    // function.
    const auto body = [runs](uint32_t, const AudioObjectPropertyAddress*) { ++runs->count; };
    // Removal compares the handle, not the function inside it, so code that registers a listener
    // has to keep its handle for the later removal.
    auto handle = makeListenerBlock(body);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutput, queue.get(), handle), 0);

    // The same function in another handle, or the handle with another queue or address, is not the registration.
    EXPECT_NE(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutput, queue.get(),
                                                     makeListenerBlock(body)),
              0);
    EXPECT_NE(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutput, other.get(), handle),
              0);
    EXPECT_NE(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDevices, queue.get(), handle), 0);
    // The three refused removals left the registration in place, and the change that follows
    // proves that it still delivers.
    EXPECT_EQ(server->listenerCount(), 1u);
    server->setDefaultOutput(b);
    settle();
    EXPECT_EQ(runs->count, 1);

    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutput, queue.get(), handle),
              0);
    EXPECT_EQ(server->listenerCount(), 0u);
    // This is a real change from b to a, so a count that stays at 1 shows that the removal took
    // effect.
    server->setDefaultOutput(a);
    settle();
    EXPECT_EQ(runs->count, 1);
    // Removed once, it is gone.
    EXPECT_NE(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutput, queue.get(), handle),
              0);
}

TEST_F(PropertiesTest, DevicesListenersHearDevicesComeAndGo) {
    auto queue = DispatchQueue::makeSerial("test.listeners");
    auto runs = std::make_shared<ListenerRuns>();
    // The listener is registered before any device exists, so it hears both the arrival and the
    // removal.
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDevices, queue.get(),
                                                  countingListener(runs, *queue)),
              0);
    const AudioObjectID a = addDevice("a");
    server->removeDevice(a);
    settle();
    // The two changes happen before the queue settles, yet they arrive as two runs and are not
    // merged into one.
    EXPECT_EQ(runs->count, 2);
    EXPECT_TRUE(listedDevices().empty());
}

TEST_F(PropertiesTest, RateWritesAreCheckedAndNotified) {
    sim::DeviceSpec fixed;
    // This device keeps its rate, so even a valid value like 96000.0 is refused.
    fixed.acceptsRateChange = false;
    const AudioObjectID a = addDevice("a");
    const AudioObjectID b = addDevice("b", fixed);
    const auto rate = global(kAudioDevicePropertyNominalSampleRate);
    auto queue = DispatchQueue::makeSerial("test.listeners");
    auto runs = std::make_shared<ListenerRuns>();
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(a, &rate, queue.get(), countingListener(runs, *queue)), 0);

    EXPECT_EQ(write(a, rate, 96000.0), 0);
    EXPECT_EQ(write(b, rate, 96000.0), kAudioDeviceUnsupportedFormatError);
    // NaN is listed because every ordered comparison with it is false: a check written as "rate <=
    // 0" would catch the first two values but let NaN through.
    for (double bad : {0.0, -48000.0, std::nan("")}) {
        EXPECT_EQ(write(a, rate, bad), kAudioDeviceUnsupportedFormatError) << bad;
    }
    double value = 0;
    EXPECT_EQ(read(a, rate, value), 0);
    EXPECT_EQ(value, 96000.0);
    EXPECT_EQ(read(b, rate, value), 0);
    EXPECT_EQ(value, 48000.0);
    settle();
    // Four writes were sent to a, and only the one to 96000.0 changed its rate. The refused ones
    // must not notify.
    EXPECT_EQ(runs->count, 1);
}

// Requests the server refuses; none of them may change a value or notify.
struct BadRequest {
    const char* name;
    enum { read, write, size, listen } op;
    AudioObjectID object;  // 0 here stands for the test's device
    AudioObjectPropertyAddress address;
    // The byte count given to the call. The listen rows do not use it.
    uint32_t dataSize;
    OSStatus expected;
};

class BadRequestTest : public SimTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(BadRequestTest, AnswersErrorAndChangesNothing) {
    const BadRequest& r = GetParam();
    const AudioObjectID speakers = addDevice("speakers");
    addDevice("other");
    const AudioObjectID object = r.object == 0 ? speakers : r.object;
    auto queue = DispatchQueue::makeSerial("test.listeners");
    auto runs = std::make_shared<ListenerRuns>();
    // One listener watches the device's volume and one the system's default output, with a shared
    // counter, so an unwanted change of either value would be counted.
    for (const auto& address : {volume(0), kDefaultOutput}) {
        const AudioObjectID owner = address == kDefaultOutput ? kAudioObjectSystemObject : speakers;
        ASSERT_EQ(AudioObjectAddPropertyListenerBlock(owner, &address, queue.get(), countingListener(runs, *queue)), 0);
    }
    // Two at this point. A refused listen request must not raise the number.
    const size_t listeners = server->listenerCount();

    // The data is a valid volume that differs from the device's 1.0, so a write that slipped
    // through would show in the read at the end. The buffer is larger than any size the rows give.
    alignas(8) unsigned char data[64] = {};
    const float newVolume = 0.125f;
    std::memcpy(data, &newVolume, sizeof newVolume);
    // The get calls can change the size they are given, so they work on a copy that is compared
    // with the original afterwards.
    uint32_t size = r.dataSize;
    OSStatus status = 0;
    switch (r.op) {
        case BadRequest::read:
            status = AudioObjectGetPropertyData(object, &r.address, 0, nullptr, &size, data);
            break;
        case BadRequest::write:
            status = AudioObjectSetPropertyData(object, &r.address, 0, nullptr, r.dataSize, data);
            break;
        case BadRequest::size:
            status = AudioObjectGetPropertyDataSize(object, &r.address, 0, nullptr, &size);
            break;
        case BadRequest::listen:
            status =
                AudioObjectAddPropertyListenerBlock(object, &r.address, queue.get(), countingListener(runs, *queue));
            break;
    }
    EXPECT_EQ(status, r.expected);
    // For an unknown object or property, the has question must agree with the error. The other
    // errors are left out because there the property exists and only the size or the operation is
    // wrong.
    if (r.expected == kAudioHardwareBadObjectError || r.expected == kAudioHardwareUnknownPropertyError) {
        EXPECT_FALSE(AudioObjectHasProperty(object, &r.address));
    }
    if (r.op == BadRequest::read || r.op == BadRequest::size) {
        EXPECT_EQ(size, r.dataSize) << "size changed";
    }

    float scalar = 0;
    EXPECT_EQ(read(speakers, volume(0), scalar), 0);
    EXPECT_EQ(scalar, 1.0f);
    EXPECT_EQ(defaultOutput(), speakers);
    EXPECT_EQ(server->listenerCount(), listeners);
    // Pending notifications have to be delivered first, or a count of 0 would prove nothing.
    settle();
    EXPECT_EQ(runs->count, 0);
}

constexpr AudioObjectPropertyAddress kVolume0{kAudioDevicePropertyVolumeScalar, kOutput, 0};
// The volume exists in the output scope only, so the right selector and element are not enough.
constexpr AudioObjectPropertyAddress kInputVolume{kAudioDevicePropertyVolumeScalar, kInput, 0};
constexpr AudioObjectPropertyAddress kVolume5{kAudioDevicePropertyVolumeScalar, kOutput, 5};
constexpr AudioObjectPropertyAddress kRate{kAudioDevicePropertyNominalSampleRate, kGlobal, 0};
// The rate exists on element 0 only. The row using this address passes the correct 8 bytes, so the
// element is the reason for the refusal.
constexpr AudioObjectPropertyAddress kRateElement1{kAudioDevicePropertyNominalSampleRate, kGlobal, 1};
constexpr AudioObjectPropertyAddress kUnknown{fourCharCode("zzzz"), kGlobal, 0};
// This property can be read but not written. Its row passes the correct 4 bytes, so the size is
// not what gets refused.
constexpr AudioObjectPropertyAddress kOutputFrames{kAudioDevicePropertyBufferFrameSize, kOutput, 0};
constexpr OSStatus kBadObject = kAudioHardwareBadObjectError;
constexpr OSStatus kUnknownProperty = kAudioHardwareUnknownPropertyError;
// The rows offer fewer bytes than the value needs: 3 or 2 of 4 for the volume, 4 of 8 for the
// rate, and 2 of 4 for a device ID.
constexpr OSStatus kBadSize = kAudioHardwareBadPropertySizeError;
// The system object has a nonzero ID, so it does not clash with the 0 that selects the test's
// device.
constexpr AudioObjectID kSystem = kAudioObjectSystemObject;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Requests, BadRequestTest, ::testing::Values(
    BadRequest{"unknownObjectRead",      BadRequest::read,   4242,    kVolume0,       4, kBadObject},
    BadRequest{"unknownObjectWrite",     BadRequest::write,  4242,    kVolume0,       4, kBadObject},
    BadRequest{"unknownObjectSize",      BadRequest::size,   4242,    kVolume0,       4, kBadObject},
    BadRequest{"unknownObjectListen",    BadRequest::listen, 4242,    kVolume0,       0, kBadObject},
    BadRequest{"unknownSelector",        BadRequest::read,   0,       kUnknown,       8, kUnknownProperty},
    BadRequest{"unknownSelectorListen",  BadRequest::listen, 0,       kUnknown,       0, kUnknownProperty},
    BadRequest{"volumeInInputScope",     BadRequest::write,  0,       kInputVolume,   4, kUnknownProperty},
    BadRequest{"volumeOnMissingChannel", BadRequest::write,  0,       kVolume5,       4, kUnknownProperty},
    BadRequest{"rateOnElement1",         BadRequest::read,   0,       kRateElement1,  8, kUnknownProperty},
    BadRequest{"systemPropertyOnDevice", BadRequest::read,   0,       kDefaultOutput, 4, kUnknownProperty},
    BadRequest{"volumeReadTooSmall",     BadRequest::read,   0,       kVolume0,       3, kBadSize},
    BadRequest{"volumeWriteTooSmall",    BadRequest::write,  0,       kVolume0,       2, kBadSize},
    BadRequest{"rateReadTooSmall",       BadRequest::read,   0,       kRate,          4, kBadSize},
    BadRequest{"defaultWriteTooSmall",   BadRequest::write,  kSystem, kDefaultOutput, 2, kBadSize},
    BadRequest{"readOnlyWrite",          BadRequest::write,  0,       kOutputFrames,  4,
               kAudioHardwareIllegalOperationError}),
    CaseName());
// clang-format on

TEST_F(PropertiesTest, TranslateUIDNeedsAStringQualifier) {
    const AudioObjectID speakers = addDevice("speakers");
    EXPECT_EQ(translate("speakers"), speakers);
    // An unknown UID is not an error: translate expects status 0 and gets the ID 0, which replaces
    // its starting 99.
    EXPECT_EQ(translate("nobody"), 0u);

    const AudioObjectPropertyAddress address = global(kAudioHardwarePropertyTranslateUIDToDevice);
    AudioObjectID id = 77;
    uint32_t size = sizeof id;
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id),
              kAudio_ParamError);
    // This time a qualifier is present but is a boolean, so the server has to check its type and
    // not only that one was given.
    CFBooleanRef notAString = kCFBooleanTrue;
    EXPECT_EQ(
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof notAString, &notAString, &size, &id),
        kAudio_ParamError);
    // Neither refused request may touch the output, so the 77 survives both calls.
    EXPECT_EQ(id, 77u);
}

}  // namespace
}  // namespace simtest
