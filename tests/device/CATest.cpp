/*
 * Checks the CA functions against a simulated audio server that replaces the real one for each
 * test. A test adds devices, sets their state or injects faults through the server, calls CA, and
 * then compares the returned value, the server's state and, where relevant, the captured log or
 * the count of live CoreFoundation objects. Injected faults stay in force until they are cleared,
 * so tests that loop over several faults clear them between rounds. Fallback values matter as much
 * as successful reads, and test data is mostly chosen so that the two can be told apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "device/CA.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/foundation/SystemLog.h"
#include "platform/sim/SimAudioServer.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Used wherever a test needs an ordinary error; its exact value matters only where the status
// itself is compared.
constexpr OSStatus kFailure = kAudioHardwareUnspecifiedError;
// A fault with status 0 makes the server answer success with a 0 or empty result.
constexpr OSStatus kEmptySuccess = 0;

// Gives each test its own simulated server and an empty log, plus helpers that look at stored
// values without going through CA.
class CATest : public ::testing::Test {
protected:
    void SetUp() override {
        server = sim::SimAudioServer::install();
        // The log tests match the complete list of captured lines, so a line left over from an
        // earlier test would break them.
        SystemLog::clearCaptured();
    }

    AudioObjectID addDevice(const std::string& uid) {
        return server->addDevice({.uid = uid, .name = "Speakers " + uid});
    }

    // The raw scalar of one element, unclamped.
    static float storedVolume(AudioObjectID device, uint32_t element) {
        const AudioObjectPropertyAddress address{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput,
                                                 element};
        // Starts at a value that no test expects, so a read that fills in nothing can't pass for a
        // stored scalar.
        float value = -1.0f;
        uint32_t size = sizeof(value);
        // Reads through the audio API directly, because CA's own getter clamps and looks at one
        // element only, which would hide what a write really stored.
        EXPECT_EQ(AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &value), 0);
        return value;
    }

    static uint32_t storedMute(AudioObjectID device, uint32_t element) {
        const AudioObjectPropertyAddress address{kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, element};
        // Neither 0 nor 1, so an untouched result can't be mistaken for a mute state.
        uint32_t value = 99;
        uint32_t size = sizeof(value);
        EXPECT_EQ(AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &value), 0);
        return value;
    }

    // Builds the full log line expected from one attempt to set the default device. The status
    // belongs to the write, while the readback is the device that is the default afterwards, so
    // the two can disagree with the requested ID.
    static std::string setDefaultLine(AudioObjectID device, OSStatus status, AudioObjectID readback) {
        return "kwamp: setDefaultOutputDevice(" + std::to_string(device) + ") status=" + std::to_string(status) +
               " readback=" + std::to_string(readback);
    }

    // Tests use this handle to change state and inject faults behind CA's back.
    std::shared_ptr<sim::SimAudioServer> server;
};

TEST_F(CATest, DefaultOutputDeviceFollowsTheServerAndIsZeroWhenUnreadable) {
    const AudioObjectID a = addDevice("a");
    const AudioObjectID b = addDevice("b");
    // No default was chosen explicitly; of the two devices the server took the one added first.
    EXPECT_EQ(CA::defaultOutputDevice(), a);
    server->setDefaultOutput(b);
    EXPECT_EQ(CA::defaultOutputDevice(), b);

    // An error status and a success that carries a zero result must look the same to the caller:
    // device 0.
    for (OSStatus status : {kFailure, kEmptySuccess}) {
        server->failProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, sim::PropertyOp::read,
                             status);
        EXPECT_EQ(CA::defaultOutputDevice(), 0u) << status;
        // Without this, the first fault would still be present while the next status is tried.
        server->clearFailures();
    }
}

TEST_F(CATest, SetDefaultOutputDeviceWritesAndLogsTheReadback) {
    addDevice("a");
    const AudioObjectID b = addDevice("b");

    EXPECT_EQ(CA::setDefaultOutputDevice(b), 0);
    EXPECT_EQ(CA::defaultOutputDevice(), b);
    // The match covers the whole log, so a successful change must write exactly one line.
    EXPECT_THAT(SystemLog::captured(), ElementsAre(setDefaultLine(b, 0, b)));
}

TEST_F(CATest, FailedSetDefaultOutputDeviceReturnsItsStatusAndLogsWhatIsDefaultThen) {
    const AudioObjectID a = addDevice("a");
    const AudioObjectID b = addDevice("b");

    server->failProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, sim::PropertyOp::write,
                         kAudioHardwareIllegalOperationError);
    // The caller gets the status of the write, although the readback that follows succeeds.
    EXPECT_EQ(CA::setDefaultOutputDevice(b), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(CA::defaultOutputDevice(), a);
    EXPECT_THAT(SystemLog::captured(), ElementsAre(setDefaultLine(b, kAudioHardwareIllegalOperationError, a)));

    // When the read-back fails too, the line shows 0 for it.
    SystemLog::clearCaptured();
    // The write fault from above is still in force, so now both operations fail. The returned
    // status must still be the write's, not the one from the readback.
    server->failProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, sim::PropertyOp::read,
                         kFailure);
    EXPECT_EQ(CA::setDefaultOutputDevice(b), kAudioHardwareIllegalOperationError);
    EXPECT_THAT(SystemLog::captured(), ElementsAre(setDefaultLine(b, kAudioHardwareIllegalOperationError, 0)));
}

TEST_F(CATest, SetDefaultOutputDeviceOfAnUnknownDeviceReportsTheServersStatus) {
    const AudioObjectID a = addDevice("a");
    const OSStatus status = CA::setDefaultOutputDevice(4242);
    // Any non-zero status is accepted here, but the log line below must carry the same one that
    // was returned.
    EXPECT_NE(status, 0);
    EXPECT_EQ(CA::defaultOutputDevice(), a);
    EXPECT_THAT(SystemLog::captured(), ElementsAre(setDefaultLine(4242, status, a)));
}

TEST_F(CATest, DeviceByUIDFindsRealAndHiddenVirtualDevicesAndReleasesItsString) {
    const AudioObjectID a = addDevice("a");
    const AudioObjectID virtualDevice = server->addVirtualDevice();
    ASSERT_FALSE(server->driverShown());

    // Taken after the devices exist, so that only objects created by the lookups can change the
    // count. Each lookup has to release the string it makes for the UID, whether or not a device
    // is found.
    const long live = CFLiveObjectCount();
    EXPECT_EQ(CA::deviceByUID("a"), a);
    // Being hidden keeps the virtual device out of the device list, but a lookup by UID must still
    // reach it.
    EXPECT_EQ(CA::deviceByUID("KWAmpDevice"), virtualDevice);
    EXPECT_EQ(CA::deviceByUID("nobody"), std::nullopt);  // answered with success and ID 0
    EXPECT_EQ(CA::deviceByUID(""), std::nullopt);
    EXPECT_EQ(CFLiveObjectCount(), live);
}

TEST_F(CATest, DeviceByUIDIsAbsentWhenTheLookupFailsOrAnswersZero) {
    addDevice("a");
    for (OSStatus status : {kFailure, kEmptySuccess}) {
        server->failProperty(kAudioObjectSystemObject, kAudioHardwarePropertyTranslateUIDToDevice,
                             sim::PropertyOp::read, status);
        // Measured anew in each round, so a string leaked on one failure path shows up with the
        // status that caused it.
        const long live = CFLiveObjectCount();
        EXPECT_EQ(CA::deviceByUID("a"), std::nullopt) << status;
        EXPECT_EQ(CFLiveObjectCount(), live);
        server->clearFailures();
    }
}

TEST_F(CATest, DeviceNameReadsAndReleasesTheNameOrFallsBack) {
    const AudioObjectID a = addDevice("a");
    const long live = CFLiveObjectCount();
    EXPECT_EQ(CA::deviceName(a), "Speakers a");
    EXPECT_EQ(CA::deviceName(4242), "?");
    // A success without a string has to end in the same fallback as an error, instead of being
    // used as a name.
    for (OSStatus status : {kFailure, kEmptySuccess}) {
        server->failProperty(a, kAudioObjectPropertyName, sim::PropertyOp::read, status);
        EXPECT_EQ(CA::deviceName(a), "?") << status;
        server->clearFailures();
    }
    // One comparison at the end covers the successful read, the unknown device and both faults
    // together.
    EXPECT_EQ(CFLiveObjectCount(), live);
}

TEST_F(CATest, HasOutputStreamsOnlyForDevicesThatAnswerAStreamList) {
    const AudioObjectID speakers = addDevice("speakers");
    const AudioObjectID mic =
        server->addDevice({.uid = "mic", .name = "Speakers mic", .outputChannels = 0, .inputChannels = 2});
    // Has an input as well as the default output channels, which shows that an input doesn't
    // disqualify a device.
    const AudioObjectID headset = server->addDevice({.uid = "headset", .name = "Speakers headset", .inputChannels = 1});
    EXPECT_TRUE(CA::hasOutputStreams(speakers));
    EXPECT_TRUE(CA::hasOutputStreams(headset));
    EXPECT_FALSE(CA::hasOutputStreams(mic));
    EXPECT_FALSE(CA::hasOutputStreams(4242));

    // Only the size query fails here, and that alone must turn a device with outputs into one
    // without.
    server->failProperty(speakers, kAudioDevicePropertyStreams, sim::PropertyOp::size, kFailure);
    EXPECT_FALSE(CA::hasOutputStreams(speakers));
}

TEST_F(CATest, NominalSampleRateReadsWritesAndFallsBack) {
    // A rate other than 48000 is needed to tell a real reading from the fallback, which is 48000.
    const AudioObjectID a = server->addDevice({.uid = "a", .name = "Speakers a", .nominalRate = 44100.0});
    const AudioObjectID fixed =
        server->addDevice({.uid = "fixed", .name = "Speakers fixed", .acceptsRateChange = false});
    EXPECT_EQ(CA::nominalSampleRate(a), 44100.0);
    EXPECT_EQ(CA::nominalSampleRate(4242), 48000.0);

    EXPECT_TRUE(CA::setNominalSampleRate(a, 96000.0));
    EXPECT_EQ(CA::nominalSampleRate(a), 96000.0);
    // A refused change must be reported as false and leave the rate as it was.
    EXPECT_FALSE(CA::setNominalSampleRate(fixed, 44100.0));
    EXPECT_EQ(CA::nominalSampleRate(fixed), 48000.0);
    EXPECT_FALSE(CA::setNominalSampleRate(4242, 44100.0));

    // The device still holds 96000 from the write above, so a result of 48000 can only be the
    // fallback.
    server->failProperty(a, kAudioDevicePropertyNominalSampleRate, sim::PropertyOp::read, kFailure);
    EXPECT_EQ(CA::nominalSampleRate(a), 48000.0);
}

TEST_F(CATest, RealOutputDevicesKeepTheServersOrderWithoutTheExcludedAndInputOnlyDevices) {
    const AudioObjectID a = addDevice("a");
    const AudioObjectID mic =
        server->addDevice({.uid = "mic", .name = "Speakers mic", .outputChannels = 0, .inputChannels = 1});
    const AudioObjectID b = addDevice("b");
    const AudioObjectID c = addDevice("c");

    // Passing 0 excludes nothing, yet the input-only device is still missing, so the stream check
    // works independently of the exclusion.
    EXPECT_THAT(CA::realOutputDevices(0), ElementsAre(a, b, c));
    EXPECT_THAT(CA::realOutputDevices(b), ElementsAre(a, c));
    EXPECT_THAT(CA::realOutputDevices(a), ElementsAre(b, c));
    // Excluding a device that would be left out anyway must not cost the list another entry.
    EXPECT_THAT(CA::realOutputDevices(mic), ElementsAre(a, b, c));

    // A device whose stream list cannot be read is left out; the rest stay.
    server->failProperty(b, kAudioDevicePropertyStreams, sim::PropertyOp::size, kFailure);
    EXPECT_THAT(CA::realOutputDevices(0), ElementsAre(a, c));
}

TEST_F(CATest, RealOutputDevicesIncludeTheShownVirtualDeviceUnlessExcluded) {
    const AudioObjectID a = addDevice("a");
    const AudioObjectID virtualDevice = server->addVirtualDevice();
    EXPECT_THAT(CA::realOutputDevices(0), ElementsAre(a));  // hidden: not listed

    CA::setDriverShown(virtualDevice, true);
    // Once shown, the virtual device is listed like any other. Callers that don't want it must
    // pass its ID, as the next check does.
    EXPECT_THAT(CA::realOutputDevices(0), ElementsAre(a, virtualDevice));
    EXPECT_THAT(CA::realOutputDevices(virtualDevice), ElementsAre(a));
}

TEST_F(CATest, RealOutputDevicesIsEmptyWhenTheListCannotBeRead) {
    addDevice("a");
    addDevice("b");
    // Reading the list takes a size query and then a data read. Each step is made to fail with an
    // error and to succeed with nothing, and all four combinations must give an empty list.
    const struct {
        sim::PropertyOp op;
        OSStatus status;
    } faults[] = {
        {sim::PropertyOp::size, kFailure},
        {sim::PropertyOp::size, kEmptySuccess},  // a size of 0
        {sim::PropertyOp::read, kFailure},
        {sim::PropertyOp::read, kEmptySuccess},
    };
    for (const auto& fault : faults) {
        server->failProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, fault.op, fault.status);
        EXPECT_THAT(CA::realOutputDevices(0), IsEmpty())
            << "op " << static_cast<int>(fault.op) << " status " << fault.status;
        server->clearFailures();
    }
}

TEST_F(CATest, ElementsAreTheMainElementAloneOrTheChannelsOneToThirtyOne) {
    const struct {
        std::vector<uint32_t> carrying;
        std::vector<uint32_t> expected;
    } cases[] = {
        {{0}, {0}},       {{0, 1, 2}, {0}},  // channels are not probed when the main element has the control
        {{1, 2}, {1, 2}}, {{31, 3}, {3, 31}}, {{}, {}},
    };
    for (const auto& c : cases) {
        const AudioObjectID device =
            server->addDevice({.uid = "d", .name = "D", .volumeElements = c.carrying, .muteElements = {}});
        EXPECT_EQ(CA::elements(device, kAudioDevicePropertyVolumeScalar), c.expected);
        // The same device has volume controls but no mute controls, so this shows that elements
        // are probed for the property asked about.
        EXPECT_THAT(CA::elements(device, kAudioDevicePropertyMute), IsEmpty());
        // Every case reuses the same UID, so the device has to go before the next one is added.
        server->removeDevice(device);
    }
    EXPECT_THAT(CA::elements(4242, kAudioDevicePropertyVolumeScalar), IsEmpty());
}

TEST_F(CATest, GetVolumeReadsOnlyTheFirstElementAndClampsIt) {
    const AudioObjectID main = server->addDevice({.uid = "main", .name = "Speakers main", .volumeElements = {0, 1, 2}});
    const AudioObjectID channels =
        server->addDevice({.uid = "channels", .name = "Speakers channels", .volumeElements = {1, 2}});
    // Each element gets a different value, so reading the wrong one or averaging them would show:
    // the channels hold 0.5 and 0.125, and only 0.5 is right. These fractions are exact in binary,
    // which allows comparing float with double for equality.
    server->setVolume(main, 0, 0.25f);
    server->setVolume(main, 1, 0.75f);
    server->setVolume(channels, 1, 0.5f);
    server->setVolume(channels, 2, 0.125f);
    EXPECT_EQ(CA::getVolume(main), 0.25);
    EXPECT_EQ(CA::getVolume(channels), 0.5);

    const struct {
        float stored;
        double read;
    } clamps[] = {{1.3f, 1.0}, {-0.5f, 0.0}, {1.0f, 1.0}, {0.0f, 0.0}};
    for (const auto& c : clamps) {
        server->setVolume(main, 0, c.stored);
        EXPECT_EQ(CA::getVolume(main), c.read) << c.stored;
    }
}

TEST_F(CATest, GetVolumeIsAbsentWithoutAControlOrWhenTheReadFails) {
    const AudioObjectID none = server->addDevice({.uid = "none", .name = "Speakers none", .volumeElements = {}});
    const AudioObjectID a = server->addDevice({.uid = "a", .name = "Speakers a", .volumeElements = {1, 2}});
    EXPECT_EQ(CA::getVolume(none), std::nullopt);
    EXPECT_EQ(CA::getVolume(4242), std::nullopt);

    // The last argument limits the fault to element 1; channel 2 stays readable.
    server->failProperty(a, kAudioDevicePropertyVolumeScalar, sim::PropertyOp::read, kFailure, 1);
    EXPECT_EQ(CA::getVolume(a), std::nullopt);  // channel 2 is not read in its place

    // A stored scalar that is no finite number reads as no volume, not as a
    // clamped one.
    const AudioObjectID odd = server->addDevice({.uid = "odd", .name = "Speakers odd"});
    // Plain clamping would turn the infinities into 1 and 0, which look like real levels, so these
    // values must be rejected before any clamping.
    for (const float stored : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity()}) {
        server->setVolume(odd, 0, stored);
        EXPECT_EQ(CA::getVolume(odd), std::nullopt) << stored;
    }
}

TEST_F(CATest, SetVolumeClampsAndWritesTheSameScalarToEveryElement) {
    const AudioObjectID channels =
        server->addDevice({.uid = "channels", .name = "Speakers channels", .volumeElements = {1, 2}});
    const struct {
        double level;
        float stored;
    } cases[] = {{1.7, 1.0f}, {-0.2, 0.0f}, {0.25, 0.25f}, {1.0, 1.0f}};
    // Both channels are checked after every call, so a level that reached only the first one would
    // be caught.
    for (const auto& c : cases) {
        CA::setVolume(c.level, channels);
        EXPECT_EQ(storedVolume(channels, 1), c.stored) << c.level;
        EXPECT_EQ(storedVolume(channels, 2), c.stored) << c.level;
    }
}

TEST_F(CATest, SetVolumeOnAMainControlLeavesTheChannelsAlone) {
    // All three elements start at 0.5, so a channel still at 0.5 afterwards proves that only the
    // main element was written.
    const AudioObjectID main =
        server->addDevice({.uid = "main", .name = "Speakers main", .volumeElements = {0, 1, 2}, .volume = 0.5f});
    CA::setVolume(0.75, main);
    EXPECT_EQ(storedVolume(main, 0), 0.75f);
    EXPECT_EQ(storedVolume(main, 1), 0.5f);
    EXPECT_EQ(storedVolume(main, 2), 0.5f);
}

TEST_F(CATest, AFailedVolumeWriteLeavesThatElementAndStillWritesTheOthers) {
    const AudioObjectID channels =
        server->addDevice({.uid = "channels", .name = "Speakers channels", .volumeElements = {1, 2}, .volume = 0.5f});
    // The fault sits on the lower channel so that stopping at the first failed write would leave
    // channel 2 at 0.5 instead of 0.25.
    server->failProperty(channels, kAudioDevicePropertyVolumeScalar, sim::PropertyOp::write, kFailure, 1);
    CA::setVolume(0.25, channels);
    EXPECT_EQ(storedVolume(channels, 1), 0.5f);
    EXPECT_EQ(storedVolume(channels, 2), 0.25f);
}

TEST_F(CATest, MuteUsesTheSameProbingAsVolume) {
    const AudioObjectID main = server->addDevice({.uid = "main", .name = "Speakers main", .muteElements = {0}});
    const AudioObjectID channels =
        server->addDevice({.uid = "channels", .name = "Speakers channels", .muteElements = {1, 2}});
    const AudioObjectID none = server->addDevice({.uid = "none", .name = "Speakers none", .muteElements = {}});

    // The result is optional: false means a control that is off, which differs from the absent
    // value expected further down for a device without one.
    EXPECT_EQ(CA::getMute(main), false);
    CA::setMute(true, main);
    EXPECT_EQ(storedMute(main, 0), 1u);
    EXPECT_EQ(CA::getMute(main), true);

    CA::setMute(true, channels);
    EXPECT_EQ(storedMute(channels, 1), 1u);
    EXPECT_EQ(storedMute(channels, 2), 1u);
    // Changes channel 1 alone, leaving channel 2 muted, so the two channels disagree for the next
    // read.
    server->setMuted(channels, 1, false);
    EXPECT_EQ(CA::getMute(channels), false);  // only the first channel is read
    CA::setMute(false, channels);
    // The getter already reported false before this write, so the setter must not skip work on the
    // strength of the current reading.
    EXPECT_EQ(storedMute(channels, 2), 0u);

    EXPECT_EQ(CA::getMute(none), std::nullopt);
    server->failProperty(main, kAudioDevicePropertyMute, sim::PropertyOp::read, kFailure);
    EXPECT_EQ(CA::getMute(main), std::nullopt);
}

TEST_F(CATest, DriverShownAndNameReachTheVirtualDevice) {
    const AudioObjectID virtualDevice = server->addVirtualDevice();
    const long live = CFLiveObjectCount();

    CA::setDriverShown(virtualDevice, true);
    EXPECT_TRUE(server->driverShown());
    CA::setDriverName(virtualDevice, "Speakers (kwAmp)");
    EXPECT_EQ(server->driverCustomName(), "Speakers (kwAmp)");
    // The custom name also becomes the name that an ordinary name query returns.
    EXPECT_EQ(CA::deviceName(virtualDevice), "Speakers (kwAmp)");

    // Failed writes change nothing and report nothing.
    server->failProperty(virtualDevice, customNameAddress.mSelector, sim::PropertyOp::write, kFailure);
    // With both writes failing, the calls below must leave the earlier name and the shown state in
    // place.
    server->failProperty(virtualDevice, shownAddress.mSelector, sim::PropertyOp::write, kFailure);
    CA::setDriverName(virtualDevice, "Other (kwAmp)");
    CA::setDriverShown(virtualDevice, false);
    EXPECT_EQ(server->driverCustomName(), "Speakers (kwAmp)");
    EXPECT_TRUE(server->driverShown());

    // The write faults have to go first, or hiding the device would fail as well.
    server->clearFailures();
    CA::setDriverShown(virtualDevice, false);
    EXPECT_FALSE(server->driverShown());
    EXPECT_EQ(CA::deviceByUID("KWAmpDevice"), virtualDevice);
    // Covers the successful and the failed name writes alike: neither may leave a string behind.
    EXPECT_EQ(CFLiveObjectCount(), live);
}

TEST_F(CATest, LatencyReadsTakeTheGivenScopeAndFallBack) {
    // The two safety offsets differ so that a swapped or ignored scope is noticed, and 256 frames
    // differs from the fallback of 512.
    const AudioObjectID a = server->addDevice(
        {.uid = "a", .name = "Speakers a", .bufferFrames = 256, .inputSafetyOffset = 7, .outputSafetyOffset = 32});
    EXPECT_EQ(CA::safetyOffset(a, kAudioObjectPropertyScopeInput), 7u);
    EXPECT_EQ(CA::safetyOffset(a, kAudioObjectPropertyScopeOutput), 32u);
    EXPECT_EQ(CA::bufferFrameSize(a, kAudioObjectPropertyScopeInput), 256u);
    EXPECT_EQ(CA::bufferFrameSize(a, kAudioObjectPropertyScopeOutput), 256u);

    // The fallbacks are not alike: an unreadable safety offset counts as 0 frames, an unreadable
    // buffer size as 512.
    EXPECT_EQ(CA::safetyOffset(4242, kAudioObjectPropertyScopeOutput), 0u);
    EXPECT_EQ(CA::bufferFrameSize(4242, kAudioObjectPropertyScopeOutput), 512u);
    server->failProperty(a, kAudioDevicePropertySafetyOffset, sim::PropertyOp::read, kFailure);
    server->failProperty(a, kAudioDevicePropertyBufferFrameSize, sim::PropertyOp::read, kFailure);
    EXPECT_EQ(CA::safetyOffset(a, kAudioObjectPropertyScopeOutput), 0u);
    EXPECT_EQ(CA::bufferFrameSize(a, kAudioObjectPropertyScopeInput), 512u);
}

}  // namespace
