// Injected failures of properties and calls, refused descriptions, and the
// log of the calls that reached the server.

#include <gmock/gmock.h>

#include "SimFixture.h"

namespace simtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Any nonzero status counts as a failure. Passing 0 to failProperty or failCall instead makes the
// call report success without doing its work, and several tests below cover that case separately.
constexpr OSStatus kFailure = -1;
constexpr AudioObjectPropertyAddress kRate = global(kAudioDevicePropertyNominalSampleRate);

AudioObjectPropertyAddress volume(uint32_t element) { return {kAudioDevicePropertyVolumeScalar, kOutput, element}; }

using PropertyFaultTest = SimTest;

// The fault is keyed by object and selector, so b, which has the same property, still answers with
// its 48000.0.
TEST_F(PropertyFaultTest, ReadFailsWithTheStatusOnThatObjectOnly) {
    const AudioObjectID a = addDevice("a");
    const AudioObjectID b = addDevice("b");
    server->failProperty(a, kAudioDevicePropertyNominalSampleRate, sim::PropertyOp::read, kFailure);
    // Starting at 1.0 makes a stray write visible: the failed read has to leave this value alone,
    // and the read of b then has to replace it.
    double rate = 1.0;
    EXPECT_EQ(read(a, kRate, rate), kFailure);
    EXPECT_EQ(rate, 1.0);
    EXPECT_EQ(read(b, kRate, rate), 0);
    EXPECT_EQ(rate, 48000.0);
    // The property is still there, and its size still answers.
    EXPECT_TRUE(AudioObjectHasProperty(a, &kRate));

    server->clearFailures();
    EXPECT_EQ(read(a, kRate, rate), 0);
}

// With status 0 a faulted read yields an empty result whose form depends on the type: 0 for an
// object ID, null for a string, and a byte count of 0 for a list.
TEST_F(PropertyFaultTest, ReadSucceedingEmptyAnswersZeroOrNoString) {
    const AudioObjectID a = addDevice("a");
    server->failProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, sim::PropertyOp::read, 0);
    server->failProperty(a, kAudioObjectPropertyName, sim::PropertyOp::read, 0);
    server->failProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, sim::PropertyOp::read, 0);

    AudioObjectID id = 99;
    EXPECT_EQ(read(kAudioObjectSystemObject, kDefaultOutput, id), 0);
    EXPECT_EQ(id, 0u);
    // The variable starts as a real string, so a null afterwards proves that the read stored
    // something. The second pointer keeps the reference, because name is overwritten and the
    // string still has to be released.
    CFStringRef name = CFStringCreateWithUTF8("untouched");
    CFStringRef original = name;
    EXPECT_EQ(read(a, global(kAudioObjectPropertyName), name), 0);
    EXPECT_EQ(name, nullptr);
    CFRelease(original);
    AudioObjectID ids[4] = {};
    // The size goes in as 16 bytes, room for four IDs, and has to come back as 0. A caller that
    // ignored the returned size would take the four zeros in the array for devices.
    uint32_t size = sizeof ids;
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size, ids), 0);
    EXPECT_EQ(size, 0u);
}

TEST_F(PropertyFaultTest, WriteFailsOrIsLostWithoutChangeOrNotification) {
    sim::DeviceSpec deviceSpec;
    deviceSpec.volumeElements = {1, 2};
    const AudioObjectID a = addDevice("a", deviceSpec);
    auto queue = DispatchQueue::makeSerial("test.listeners");
    // The block captures the shared pointer by value, so the counter lives as long as any copy of
    // the block. It is atomic because the increments happen on the listener queue.
    auto changes = std::make_shared<std::atomic<int>>(0);
    auto listener = makeListenerBlock([changes](uint32_t, const AudioObjectPropertyAddress*) { ++*changes; });
    // One handle is registered for both elements, so the counter adds up the changes of element 1
    // and element 2.
    for (uint32_t element : {1u, 2u}) {
        const AudioObjectPropertyAddress address = volume(element);
        ASSERT_EQ(AudioObjectAddPropertyListenerBlock(a, &address, queue.get(), listener), 0);
    }
    // The last argument limits the fault to element 1. The later call leaves it out and therefore
    // covers both elements.
    server->failProperty(a, kAudioDevicePropertyVolumeScalar, sim::PropertyOp::write, kFailure, 1);
    EXPECT_EQ(write(a, volume(1), 0.5f), kFailure);
    EXPECT_EQ(write(a, volume(2), 0.5f), 0);  // only element 1 fails

    // A later fault wins: status 0 reports success and keeps the old value.
    server->failProperty(a, kAudioDevicePropertyVolumeScalar, sim::PropertyOp::write, 0);
    EXPECT_EQ(write(a, volume(1), 0.25f), 0);
    EXPECT_EQ(write(a, volume(2), 0.25f), 0);

    // Element 1 keeps its initial 1.0, since neither of its writes took effect. Element 2 holds
    // 0.5 from the one write made before the second fault; its 0.25 was reported as written but
    // dropped.
    float scalar = 0;
    EXPECT_EQ(read(a, volume(1), scalar), 0);
    EXPECT_EQ(scalar, 1.0f);
    EXPECT_EQ(read(a, volume(2), scalar), 0);
    EXPECT_EQ(scalar, 0.5f);
    // Notifications go through the queue, so the count is final only after settling. Four writes
    // were made and one changed a value, which gives 1.
    settle();
    EXPECT_EQ(*changes, 1);
}

// Size, has and read are separate operations to the fault table, so failing one leaves the others
// working on the same property.
TEST_F(PropertyFaultTest, SizeAndHasFaults) {
    const AudioObjectID a = addDevice("a");
    const AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams, kOutput, 0};
    server->failProperty(a, kAudioDevicePropertyStreams, sim::PropertyOp::size, kFailure);
    server->failProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, sim::PropertyOp::size, 0);
    server->failProperty(a, kAudioDevicePropertyVolumeScalar, sim::PropertyOp::has, kFailure);

    // The failing call must keep 77, while the status 0 fault on the device list must replace it
    // with 0. Using one variable for both shows the difference between the two kinds of fault.
    uint32_t size = 77;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(a, &streams, 0, nullptr, &size), kFailure);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
    // AudioObjectHasProperty returns a truth value and no status, so the injected kFailure can
    // show up only as false.
    const AudioObjectPropertyAddress mainVolume = volume(0);
    EXPECT_FALSE(AudioObjectHasProperty(a, &mainVolume));
    float scalar = 0;
    EXPECT_EQ(read(a, mainVolume, scalar), 0);  // only the question fails
}

TEST_F(PropertyFaultTest, UnknownObjectFaultAppliesToEveryObject) {
    const AudioObjectID a = addDevice("a");
    const AudioObjectID b = addDevice("b");
    // As the object of a fault, kAudioObjectUnknown matches any object instead of naming one.
    server->failProperty(kAudioObjectUnknown, kAudioDevicePropertyNominalSampleRate, sim::PropertyOp::read, kFailure);
    double rate = 0;
    EXPECT_EQ(read(a, kRate, rate), kFailure);
    EXPECT_EQ(read(b, kRate, rate), kFailure);
}

// Which call fails, and with what.
struct CallCase {
    const char* name;
    // The one step that gets the fault. The steps before it have to succeed for the test to reach
    // it.
    sim::Call call;
    // With 0 the step claims success but makes no object or, for start, runs no cycle. A caller
    // can notice this only by looking at the returned ID or at the missing cycles.
    OSStatus status;
};

class CallFaultTest : public SimTest, public ::testing::WithParamInterface<CallCase> {};

// The test climbs the chain of tap, aggregate device, I/O procedure and start, where each step
// needs the result of the one before. It checks the faulted step and returns there, because no
// object exists to go on with; start is the last step and needs no early return.
TEST_P(CallFaultTest, CallFailsOrSucceedsWithoutAnObject) {
    const CallCase& c = GetParam();
    // The tap description names this device by its UID, so it has to exist before the tap is
    // created.
    server->addVirtualDevice();
    server->failCall(c.call, c.status);

    const CATapDescription description({}, "KWAmpDevice", 0);
    AudioObjectID tap = 0;
    const OSStatus tapStatus = AudioHardwareCreateProcessTap(&description, &tap);
    if (c.call == sim::Call::createTap) {
        EXPECT_EQ(tapStatus, c.status);
        EXPECT_EQ(tap, 0u);
        EXPECT_THAT(server->taps(), IsEmpty());
        // The whole log is compared: a create call that made nothing is still logged, with 0 in
        // place of an ID, and setting up the device and the fault adds no entry.
        EXPECT_THAT(server->callLog(), ElementsAre("createTap 0"));
        return;
    }
    ASSERT_EQ(tapStatus, 0);
    // An aggregate description refers to its tap by UID text, not by object ID, so the UID has to
    // be read back from the new tap.
    const std::string tapUID = readString(tap, global(kAudioTapPropertyUID)).value_or("");
    const std::vector<CFSubDictionary> tapOnly{{{"uid", tapUID}}};
    // Text values are wrapped in std::string to select the text type. A bare literal is a pointer,
    // which C++ can also convert to bool, and the dictionary holds booleans too.
    const CFDictionary aggregateDescription{{"uid", std::string("agg")}, {"taps", tapOnly}};
    AudioObjectID aggregate = 0;
    const OSStatus aggregateStatus = AudioHardwareCreateAggregateDevice(&aggregateDescription, &aggregate);
    if (c.call == sim::Call::createAggregate) {
        EXPECT_EQ(aggregateStatus, c.status);
        EXPECT_EQ(aggregate, 0u);
        EXPECT_THAT(server->aggregates(), IsEmpty());
        // Only the last entry is compared, because the successful createTap comes before it.
        EXPECT_EQ(server->callLog().back(), "createAggregate 0");
        return;
    }
    ASSERT_EQ(aggregateStatus, 0);
    ProcLog log;
    AudioDeviceIOProcID proc = nullptr;
    const OSStatus procStatus = AudioDeviceCreateIOProcID(aggregate, recordCycle, &log, &proc);
    if (c.call == sim::Call::createIOProc) {
        EXPECT_EQ(procStatus, c.status);
        EXPECT_EQ(proc, nullptr);
        EXPECT_EQ(server->ioProcCount(), 0u);
        return;
    }
    ASSERT_EQ(procStatus, 0);
    EXPECT_EQ(AudioDeviceStart(aggregate, proc), c.status);
    // Time has to pass before an empty log means anything: a device that had really started would
    // get its chance to run cycles here.
    advance(0.1);
    EXPECT_THAT(log.cycles, IsEmpty());
    // A start entry carries the device it was asked to start even when it fails, unlike the create
    // entries, which have no ID to show and log 0.
    EXPECT_EQ(server->callLog().back(), "start " + std::to_string(aggregate));
}

// Each of the four calls appears once with an error and once with 0. The different error in the
// aggregate row shows that the chosen status is passed through unchanged.
INSTANTIATE_TEST_SUITE_P(Calls, CallFaultTest,
                         ::testing::Values(CallCase{"createTapFails", sim::Call::createTap, kFailure},
                                           CallCase{"createTapNoTap", sim::Call::createTap, 0},
                                           CallCase{"createAggregateFails", sim::Call::createAggregate,
                                                    kAudioHardwareUnspecifiedError},
                                           CallCase{"createAggregateNoDevice", sim::Call::createAggregate, 0},
                                           CallCase{"createIOProcFails", sim::Call::createIOProc, kFailure},
                                           CallCase{"createIOProcNoProc", sim::Call::createIOProc, 0},
                                           CallCase{"startFails", sim::Call::start, kFailure},
                                           CallCase{"startDoesNotRun", sim::Call::start, 0}),
                         CaseName());

using CallLogTest = SimTest;

TEST_F(CallLogTest, NamesEveryCallThatReachedTheServer) {
    server->addVirtualDevice();
    const CATapDescription description({}, "KWAmpDevice", 0);
    AudioObjectID tap = 0;
    ASSERT_EQ(AudioHardwareCreateProcessTap(&description, &tap), 0);
    // Reading the UID is a property call and leaves no entry in the log.
    const std::vector<CFSubDictionary> tapOnly{{{"uid", readString(tap, global(kAudioTapPropertyUID)).value_or("")}}};
    const CFDictionary aggregateDescription{{"uid", std::string("agg")}, {"taps", tapOnly}};
    AudioObjectID agg = 0;
    ASSERT_EQ(AudioHardwareCreateAggregateDevice(&aggregateDescription, &agg), 0);
    ProcLog log;
    // This helper makes two logged calls, createIOProc and then start.
    AudioDeviceIOProcID proc = startRecording(agg, log);
    // Teardown runs in the reverse order of creation, so nothing is destroyed while a later object
    // still depends on it.
    EXPECT_EQ(AudioDeviceStop(agg, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(agg, proc), 0);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(agg), 0);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
    // A call on an object that is gone reaches the server too, and fails.
    EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), kAudioHardwareBadObjectError);

    // The numbers stay usable as text after the objects are gone. Entries about the procedure name
    // its device, so the aggregate's ID appears six times and the tap's three times, the last for
    // the refused second destroy.
    const std::string t = std::to_string(tap);
    const std::string a = std::to_string(agg);
    EXPECT_THAT(server->callLog(),
                ElementsAre("createTap " + t, "createAggregate " + a, "createIOProc " + a, "start " + a, "stop " + a,
                            "destroyIOProc " + a, "destroyAggregate " + a, "destroyTap " + t, "destroyTap " + t));
    EXPECT_THAT(server->taps(), IsEmpty());
}

// Descriptions the server refuses; none of them leaves an object behind.
struct DescriptionCase {
    const char* name;
    CFDictionary description;  // "TAP" stands for the live tap's UID
    OSStatus expected;
};

class AggregateDescriptionTest : public SimTest, public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(AggregateDescriptionTest, RefusedWithoutACreatedDevice) {
    const DescriptionCase& c = GetParam();
    // This device owns the UID that the "uidTaken" row tries to claim.
    addDevice("speakers");
    server->addVirtualDevice();
    const CATapDescription tapDescription({}, "KWAmpDevice", 0);
    AudioObjectID tap = 0;
    ASSERT_EQ(AudioHardwareCreateProcessTap(&tapDescription, &tap), 0);
    const std::string tapUID = readString(tap, global(kAudioTapPropertyUID)).value_or("");
    // The parameter is const and shared, and the tap's UID is known only at run time, so the
    // replacement is made in a copy.
    CFDictionary description = c.description;
    auto taps = description.find("taps");
    // Rows without a tap list go to the server unchanged, as the missing list is what they test.
    if (taps != description.end()) {
        if (auto* list = std::get_if<std::vector<CFSubDictionary>>(&taps->second)) {
            for (auto& entry : *list) {
                // Other UIDs, such as "no-such-tap", pass through. Both entries of "twoTaps" are
                // replaced, so that row is not refused for naming an unknown tap.
                if (entry["uid"] == "TAP") entry["uid"] = tapUID;
            }
        }
    }

    // A refused description must leave the output variable alone, so 77 has to survive the call.
    AudioObjectID aggregate = 77;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(&description, &aggregate), c.expected);
    EXPECT_EQ(aggregate, 77u);
    EXPECT_THAT(server->aggregates(), IsEmpty());
    EXPECT_EQ(server->callLog().back(), "createAggregate 0");
}

// This list is valid by itself, so a row that uses it is refused because of its other entries.
const std::vector<CFSubDictionary> kTheTap{{{"uid", "TAP"}}};

// Missing, mistyped or miscounted entries give kAudio_ParamError. A well-formed description gets a
// more specific status: bad object when the tap does not exist, illegal operation when the UID
// belongs to an existing device.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, AggregateDescriptionTest,
    ::testing::Values(
        DescriptionCase{"noUID", {{"taps", kTheTap}}, kAudio_ParamError},
        DescriptionCase{"emptyUID", {{"uid", std::string()}, {"taps", kTheTap}}, kAudio_ParamError},
        DescriptionCase{"uidNotText", {{"uid", true}, {"taps", kTheTap}}, kAudio_ParamError},
        DescriptionCase{"noTaps", {{"uid", std::string("agg")}}, kAudio_ParamError},
        DescriptionCase{
            "twoTaps",
            {{"uid", std::string("agg")}, {"taps", std::vector<CFSubDictionary>{{{"uid", "TAP"}}, {{"uid", "TAP"}}}}},
            kAudio_ParamError},
        DescriptionCase{"privateNotBoolean",
                        {{"uid", std::string("agg")}, {"private", std::string("yes")}, {"taps", kTheTap}},
                        kAudio_ParamError},
        DescriptionCase{"unknownTap",
                        {{"uid", std::string("agg")}, {"taps", std::vector<CFSubDictionary>{{{"uid", "no-such-tap"}}}}},
                        kAudioHardwareBadObjectError},
        DescriptionCase{
            "uidTaken", {{"uid", std::string("speakers")}, {"taps", kTheTap}}, kAudioHardwareIllegalOperationError}),
    CaseName());

using BadCallTest = SimTest;

TEST_F(BadCallTest, TapNeedsAnOutputStreamOfALiveDevice) {
    sim::DeviceSpec microphone;
    microphone.outputChannels = 0;
    microphone.inputChannels = 1;
    addDevice("mic", microphone);
    addDevice("speakers");
    struct Case {
        const char* uid;
        // A zero-based index among the device's output streams. "speakers" has a single stream, so
        // 1 is the first index out of range.
        uint32_t stream;
        OSStatus expected;
    };
    // A microphone without output gets the same status as a UID nobody has, so the status does not
    // tell these two cases apart.
    for (const Case& c : {Case{"nobody", 0, kAudioHardwareBadDeviceError}, Case{"mic", 0, kAudioHardwareBadDeviceError},
                          Case{"speakers", 1, kAudioHardwareBadStreamError}}) {
        const CATapDescription description({}, c.uid, c.stream);
        AudioObjectID tap = 77;
        EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &tap), c.expected) << c.uid;
        EXPECT_EQ(tap, 77u);
    }
    EXPECT_THAT(server->taps(), IsEmpty());
    // A tap on a real device's output is fine.
    const CATapDescription speakers({}, "speakers", 0);
    AudioObjectID tap = 0;
    EXPECT_EQ(AudioHardwareCreateProcessTap(&speakers, &tap), 0);
    EXPECT_NE(tap, 0u);
}

TEST_F(BadCallTest, ProcedureIDsBelongToTheirDevice) {
    const AudioObjectID a = addDevice("a");
    const AudioObjectID b = addDevice("b");
    ProcLog log;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(a, recordCycle, &log, &proc), 0);
    // The ID is valid, but only together with a. All three calls on b must refuse it, and the
    // refused destroy must not remove a's registration.
    EXPECT_EQ(AudioDeviceStart(b, proc), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(AudioDeviceStop(b, proc), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(b, proc), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(AudioDeviceStart(a, nullptr), kAudioHardwareIllegalOperationError);
    AudioDeviceIOProcID other = nullptr;
    // For an unknown object the two calls differ: creating a procedure answers bad object,
    // starting one answers bad device. Code that compares statuses has to keep them apart.
    EXPECT_EQ(AudioDeviceCreateIOProcID(4242, recordCycle, &log, &other), kAudioHardwareBadObjectError);
    EXPECT_EQ(AudioDeviceStart(4242, proc), kAudioHardwareBadDeviceError);
    advance(0.1);
    EXPECT_THAT(log.cycles, IsEmpty());
    // One procedure is left, the one registered on a. The refused destroy did not remove it, and
    // the refused creation on 4242 added none.
    EXPECT_EQ(server->ioProcCount(), 1u);
}

}  // namespace
}  // namespace simtest
