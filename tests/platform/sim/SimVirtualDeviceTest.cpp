// The virtual output device's contract, and devices that go away.

#include <gmock/gmock.h>

#include "SimFixture.h"

namespace simtest {
namespace {

using ::testing::ElementsAre;

class VirtualDeviceTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        // The real device is added first, which puts it ahead of the virtual one in the device
        // list and makes it the default output the tests start from.
        speakers = addDevice("speakers");
        driver = server->addVirtualDevice();
    }

    // Passes a CFBoolean object, since the property does not take a plain C value, and returns the
    // status so that a test can check a refusal as well.
    static OSStatus setShown(AudioObjectID device, bool shown) {
        return write(device, global(kShown), shown ? kCFBooleanTrue : kCFBooleanFalse);
    }

    AudioObjectID speakers = 0;
    AudioObjectID driver = 0;
};

TEST_F(VirtualDeviceTest, HiddenDeviceIsFoundByUIDButNotListedNorDefault) {
    EXPECT_FALSE(server->driverShown());
    EXPECT_EQ(translate("KWAmpDevice"), driver);
    EXPECT_EQ(server->device("KWAmpDevice"), driver);
    EXPECT_THAT(listedDevices(), ElementsAre(speakers));
    // A hidden device is refused as default, and the refused write must leave the present default
    // in place.
    EXPECT_EQ(write(kAudioObjectSystemObject, kDefaultOutput, driver), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(defaultOutput(), speakers);
}

TEST_F(VirtualDeviceTest, ShownDeviceIsListedAndCanBeDefault) {
    ASSERT_EQ(setShown(driver, true), 0);
    EXPECT_TRUE(server->driverShown());
    EXPECT_THAT(listedDevices(), ElementsAre(speakers, driver));
    EXPECT_EQ(write(kAudioObjectSystemObject, kDefaultOutput, driver), 0);
    EXPECT_EQ(defaultOutput(), driver);
    EXPECT_EQ(translate("KWAmpDevice"), driver);
}

TEST_F(VirtualDeviceTest, HidingTheDefaultHandsTheDefaultToARealDevice) {
    ASSERT_EQ(setShown(driver, true), 0);
    ASSERT_EQ(write(kAudioObjectSystemObject, kDefaultOutput, driver), 0);
    auto queue = DispatchQueue::makeSerial("test.listeners");
    // The block runs on the queue and is never removed here, so it shares ownership of the counter
    // instead of pointing at a local; the counter is atomic because two threads may touch it.
    auto changes = std::make_shared<std::atomic<int>>(0);
    // Added after the virtual device became the default, so the count covers just the change that
    // hiding it causes.
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(
                  kAudioObjectSystemObject, &kDefaultOutput, queue.get(),
                  makeListenerBlock([changes](uint32_t, const AudioObjectPropertyAddress*) { ++*changes; })),
              0);

    ASSERT_EQ(setShown(driver, false), 0);
    // The default has already moved when the write returns. The notification travels through the
    // queue, which is why settle() comes before the count is read.
    EXPECT_EQ(defaultOutput(), speakers);
    EXPECT_THAT(listedDevices(), ElementsAre(speakers));
    EXPECT_EQ(translate("KWAmpDevice"), driver);
    settle();
    EXPECT_EQ(*changes, 1);
}

TEST_F(VirtualDeviceTest, CustomNameBecomesThePresentedName) {
    EXPECT_EQ(readString(driver, global(kAudioObjectPropertyName)), "kwAmp");
    CFStringRef name = CFStringCreateWithUTF8("Speakers (kwAmp)");
    EXPECT_EQ(write(driver, global(kCustomName), name), 0);
    // The test gives up its reference before reading the name back, so the server has to hold the
    // string by itself.
    CFRelease(name);
    EXPECT_EQ(server->driverCustomName(), "Speakers (kwAmp)");
    EXPECT_EQ(readString(driver, global(kAudioObjectPropertyName)), "Speakers (kwAmp)");
    // Renaming leaves the UID alone, so lookups by UID still find the device.
    EXPECT_EQ(readString(driver, global(kAudioDevicePropertyDeviceUID)), "KWAmpDevice");
}

TEST_F(VirtualDeviceTest, CustomPropertiesTakeOnlyTheirObjectType) {
    CFStringRef text = CFStringCreateWithUTF8("not a boolean");
    EXPECT_EQ(write(driver, global(kShown), text), kAudio_ParamError);
    EXPECT_EQ(write(driver, global(kCustomName), kCFBooleanTrue), kAudio_ParamError);
    EXPECT_EQ(write(driver, global(kShown), CFBooleanRef{nullptr}), kAudio_ParamError);
    CFRelease(text);
    // The refused writes must leave both properties at their initial values.
    EXPECT_FALSE(server->driverShown());
    EXPECT_EQ(server->driverCustomName(), "");
    // Real devices have neither.
    EXPECT_EQ(setShown(speakers, true), kAudioHardwareUnknownPropertyError);
}

TEST_F(VirtualDeviceTest, KeepsAndNotifiesVolumeAndMute) {
    const AudioObjectPropertyAddress volume{kAudioDevicePropertyVolumeScalar, kOutput, 0};
    const AudioObjectPropertyAddress mute{kAudioDevicePropertyMute, kOutput, 0};
    auto queue = DispatchQueue::makeSerial("test.listeners");
    auto changes = std::make_shared<std::atomic<int>>(0);
    // One block serves both addresses, so the expected count of 2 is one notification for each
    // write.
    auto listener = makeListenerBlock([changes](uint32_t, const AudioObjectPropertyAddress*) { ++*changes; });
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(driver, &volume, queue.get(), listener), 0);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(driver, &mute, queue.get(), listener), 0);

    // Kept as written, out of range too: whoever reads it clamps.
    EXPECT_EQ(write(driver, volume, 1.5f), 0);
    EXPECT_EQ(write(driver, mute, uint32_t{7}), 0);
    float scalar = 0;
    uint32_t muted = 0;
    EXPECT_EQ(read(driver, volume, scalar), 0);
    EXPECT_EQ(read(driver, mute, muted), 0);
    EXPECT_EQ(scalar, 1.5f);
    // Mute is reduced to 0 or 1, so the 7 reads back as 1, whereas the volume keeps its 1.5.
    EXPECT_EQ(muted, 1u);
    settle();
    EXPECT_EQ(*changes, 2);
}

using StubbornVirtualDeviceTest = SimTest;

TEST_F(StubbornVirtualDeviceTest, RefusedRateChangeKeepsTheRate) {
    sim::VirtualDeviceSpec stubborn;
    stubborn.device.acceptsRateChange = false;
    const AudioObjectID fixed = server->addVirtualDevice(stubborn);
    const auto rate = global(kAudioDevicePropertyNominalSampleRate);
    EXPECT_EQ(write(fixed, rate, 44100.0), kAudioDeviceUnsupportedFormatError);
    double value = 0;
    EXPECT_EQ(read(fixed, rate, value), 0);
    EXPECT_EQ(value, 48000.0);
}

using RemovalTest = SimTest;

TEST_F(RemovalTest, RemovedDeviceIsGoneAndTheDefaultMovesOn) {
    const AudioObjectID a = addDevice("a");
    const AudioObjectID b = addDevice("b");
    ProcLog log;
    const AudioDeviceIOProcID proc = startRecording(a, log);
    advance(0.05);
    const size_t cyclesBefore = log.cycles.size();
    ASSERT_GT(cyclesBefore, 0u);
    auto queue = DispatchQueue::makeSerial("test.listeners");
    auto changes = std::make_shared<std::atomic<int>>(0);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(
                  kAudioObjectSystemObject, &kDefaultOutput, queue.get(),
                  makeListenerBlock([changes](uint32_t, const AudioObjectPropertyAddress*) { ++*changes; })),
              0);

    // The device goes while its procedure is still started. No stop or destroy call comes first,
    // so the removal itself must end the cycles and drop the procedure.
    server->removeDevice(a);
    settle();
    EXPECT_EQ(defaultOutput(), b);
    EXPECT_THAT(listedDevices(), ElementsAre(b));
    // An unknown UID translates to object 0, not to an error.
    EXPECT_EQ(translate("a"), 0u);
    EXPECT_FALSE(server->device("a"));
    EXPECT_EQ(server->ioProcCount(), 0u);

    advance(0.05);
    EXPECT_EQ(log.cycles.size(), cyclesBefore);
    double rate = 0;
    EXPECT_EQ(read(a, global(kAudioDevicePropertyNominalSampleRate), rate), kAudioHardwareBadObjectError);
    // Starting on a removed device reports a bad device, while stopping, destroying the procedure
    // and reading a property report a bad object.
    EXPECT_EQ(AudioDeviceStart(a, proc), kAudioHardwareBadDeviceError);
    EXPECT_EQ(AudioDeviceStop(a, proc), kAudioHardwareBadObjectError);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(a, proc), kAudioHardwareBadObjectError);
    EXPECT_EQ(*changes, 1);

    // Without any real device left, there is no default.
    server->removeDevice(b);
    EXPECT_EQ(defaultOutput(), 0u);
}

}  // namespace
}  // namespace simtest
