// The capture chain: its description, its failures with their undo, its
// teardown order and the delayed report of the aggregate's input layout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "controller/ControllerFixture.h"
#include "platform/coreaudio/CFTypes.h"
#include "platform/foundation/Error.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Helpers that read the simulated server's call log, whose entries are a call's name, a space and
// an object ID. The tests use them to learn IDs that a failed start no longer holds in the
// controller.
class TapCaptureTest : public ControllerTest {
protected:
    // The ID that the call log names for the first call of this kind
    // ("createTap 17" gives 17).
    std::optional<AudioObjectID> createdID(const std::string& call) const {
        // The added space keeps a call from matching a longer name that begins the same way. The
        // text handed to stoul still starts with that space, which stoul skips. Without a matching
        // entry the result is nullopt.
        for (const std::string& entry : server->callLog()) {
            if (entry.rfind(call + " ", 0) == 0) {
                return static_cast<AudioObjectID>(std::stoul(entry.substr(call.size())));
            }
        }
        return std::nullopt;
    }

    // The call log's entries from the first stop or destroy on.
    std::vector<std::string> undoCalls() const {
        // Everything after the first match is kept, whatever its kind, so a creation in the middle
        // of the undoing would show up too. When nothing was stopped or destroyed, the range is
        // empty.
        const std::vector<std::string> log = server->callLog();
        auto first = std::find_if(log.begin(), log.end(), [](const std::string& entry) {
            return entry.rfind("stop ", 0) == 0 || entry.rfind("destroy", 0) == 0;
        });
        return {first, log.end()};
    }
};

TEST_F(TapCaptureTest, ChainIsDescribedAsTheVirtualDeviceExpects) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    // The two clock readings enclose the start, so the milliseconds in the aggregate's UID must
    // lie between them, ends included.
    const auto before = std::chrono::system_clock::now();
    startController(speakers);
    const auto after = std::chrono::system_clock::now();

    ASSERT_THAT(server->taps(), ElementsAre(controller->captureTapID));
    ASSERT_THAT(server->aggregates(), ElementsAre(controller->captureAggID.load()));
    EXPECT_EQ(server->ioProcCount(), 2u);  // the capture's and the output engine's
    EXPECT_TRUE(controller->captureProcID.has_value());

    const std::optional<CATapDescription> tap = server->tapDescription(controller->captureTapID);
    ASSERT_TRUE(tap);
    EXPECT_THAT(tap->processes(), IsEmpty());
    EXPECT_EQ(tap->deviceUID(), "KWAmpDevice");
    EXPECT_EQ(tap->stream(), 0u);
    EXPECT_EQ(tap->muteBehavior(), 0);
    EXPECT_FALSE(tap->isPrivate());

    // The tap's own UID, as the server reports it.
    const AudioObjectPropertyAddress tuid{kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal, 0};
    CFTypeRef reference = nullptr;
    uint32_t size = sizeof reference;
    ASSERT_EQ(AudioObjectGetPropertyData(controller->captureTapID, &tuid, 0, nullptr, &size, &reference), 0);
    // The property hands over a reference that the caller owns. The text is copied out first,
    // since the reference may not be used after CFRelease.
    const std::string tapUID = CFStringGetUTF8(static_cast<CFStringRef>(static_cast<const void*>(reference)));
    CFRelease(reference);

    const CFDictionary description = server->aggregateDescription(controller->captureAggID.load());
    // Six is the number of keys checked below, uid among them, so a key added to the description
    // fails here until it gets a check of its own.
    ASSERT_EQ(description.size(), 6u);
    // The same single entry is expected under both "subdevices" and "taps", and its UID is the
    // "master" as well: the aggregate is built on the tap alone.
    const std::vector<CFSubDictionary> tapOnly{{{"uid", tapUID}}};
    EXPECT_EQ(description.at("name"), CFDictionaryValue(std::string("kwAmp capture")));
    EXPECT_EQ(description.at("private"), CFDictionaryValue(true));
    EXPECT_EQ(description.at("master"), CFDictionaryValue(tapUID));
    EXPECT_EQ(description.at("subdevices"), CFDictionaryValue(tapOnly));
    EXPECT_EQ(description.at("taps"), CFDictionaryValue(tapOnly));

    // "kwamp-capture-" and the wall-clock milliseconds of the start.
    const std::string uid = std::get<std::string>(description.at("uid"));
    const std::string prefix = "kwamp-capture-";
    ASSERT_EQ(uid.rfind(prefix, 0), 0u) << uid;
    const std::string digits = uid.substr(prefix.size());
    ASSERT_FALSE(digits.empty());
    // stoll would accept "12x" as 12, so the digits are checked before they are converted. A
    // leading zero is ruled out because a count of milliseconds has none.
    EXPECT_NE(digits.front(), '0');
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << uid;
    // Both bounds are cut to whole milliseconds, as the UID is, so a start within a single
    // millisecond gives three equal numbers and passes.
    const auto ms = [](auto point) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch()).count();
    };
    EXPECT_GE(std::stoll(digits), ms(before));
    EXPECT_LE(std::stoll(digits), ms(after));
}

// Which call or property fails, and what the failed start must have undone.
enum class Fault { createTap, tapUID, createAggregate, createIOProc, start };

// One failing step of the start. A status of 0 stands for a call that reports success but yields
// no usable result; it must fail with the same code as a refusal, and the message then ends in 0.
struct FailureCase {
    const char* name;
    Fault fault;
    OSStatus status;
    long code;
    std::string message;
    // Each entry is a logged call and a placeholder, in the order expected, since the real IDs are
    // known only after the run.
    std::vector<std::string> undo;  // "tap" and "agg" stand for the IDs created
};

class TapCaptureFailureTest : public TapCaptureTest, public ::testing::WithParamInterface<FailureCase> {};

// Sets up one fault, lets the start throw, then checks the error, the server's objects, the
// controller's fields and the order of the undoing. Checking both server and controller matters:
// an object could be destroyed while its ID stays behind, or the ID be cleared while the object
// lives on.
TEST_P(TapCaptureFailureTest, FailsWithItsCodeAndLeavesNothingBehind) {
    const FailureCase& c = GetParam();
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    switch (c.fault) {
        case Fault::createTap: server->failCall(sim::Call::createTap, c.status); break;
        case Fault::tapUID:  // the tap does not exist yet: every object's 'tuid'
            server->failProperty(kAudioObjectUnknown, kAudioTapPropertyUID, sim::PropertyOp::read, c.status);
            break;
        case Fault::createAggregate: server->failCall(sim::Call::createAggregate, c.status); break;
        case Fault::createIOProc: server->failCall(sim::Call::createIOProc, c.status); break;
        case Fault::start: server->failCall(sim::Call::start, c.status); break;
    }
    // Counted after the devices and the fault are set up, so that the comparison after the failure
    // covers just what the start itself created and must release.
    const long liveObjects = CFLiveObjectCount();

    // Holds the error beyond the catch block, and stays empty if the start succeeds, which the
    // assertion below then reports.
    std::optional<Error> error;
    try {
        startController(speakers);
    } catch (const Error& e) {
        error = e;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "kwamp");
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(error->localizedDescription(), c.message);

    EXPECT_THAT(server->taps(), IsEmpty());
    EXPECT_THAT(server->aggregates(), IsEmpty());
    EXPECT_EQ(server->ioProcCount(), 0u);
    EXPECT_EQ(controller->captureTapID, 0u);
    EXPECT_EQ(controller->captureAggID.load(), 0u);
    EXPECT_FALSE(controller->captureProcID.has_value());
    EXPECT_FALSE(controller->isRunning());
    EXPECT_EQ(CFLiveObjectCount(), liveObjects);

    std::vector<std::string> expectedUndo;
    // With "createTap 17" in the log, "destroyTap tap" splits into "destroyTap" and "tap" and
    // becomes "destroyTap 17". Any second word other than "tap" is taken as the aggregate, so a
    // new kind of placeholder needs its own branch.
    for (const std::string& step : c.undo) {
        const std::string call = step.substr(0, step.find(' '));
        const std::string which = step.substr(step.find(' ') + 1);
        const std::optional<AudioObjectID> id = createdID(which == "tap" ? "createTap" : "createAggregate");
        ASSERT_TRUE(id) << step;
        expectedUndo.push_back(call + " " + std::to_string(*id));
    }
    // Order and number both count. An empty list, as when the tap is refused, demands that nothing
    // was stopped or destroyed at all.
    EXPECT_THAT(undoCalls(), ElementsAreArray(expectedUndo));

    // Nothing of the start went further than the capture.
    EXPECT_THAT(linesStartingWith("kwamp: capture tap started"), IsEmpty());
    EXPECT_THAT(linesStartingWith("kwamp: driver unhidden"), IsEmpty());
    EXPECT_FALSE(server->driverShown());

    // The report scheduled by a failed start finds the aggregate gone.
    advanceSeconds(3.5);
    EXPECT_THAT(linesStartingWith("kwamp: agg input config"), IsEmpty());
}

// The later the step that fails, the longer the undo list, in reverse order of creation: nothing
// without a tap, the tap alone up to a refused aggregate, then aggregate before tap. A refused
// start adds a stop and the removal of the I/O procedure in front. The codes run from 2 to 6 along
// the steps, and the messages show the status in decimal.
INSTANTIATE_TEST_SUITE_P(
    EachStep, TapCaptureFailureTest,
    ::testing::Values(
        FailureCase{"tap_refused", Fault::createTap, -1, 2, "AudioHardwareCreateProcessTap failed: -1", {}},
        FailureCase{"tap_without_ID", Fault::createTap, 0, 2, "AudioHardwareCreateProcessTap failed: 0", {}},
        FailureCase{"tap_UID_unreadable", Fault::tapUID, kAudioHardwareUnknownPropertyError, 3,
                    "kAudioTapPropertyUID failed: 2003332927", {"destroyTap tap"}},
        FailureCase{"tap_UID_no_string", Fault::tapUID, 0, 3, "kAudioTapPropertyUID failed: 0", {"destroyTap tap"}},
        FailureCase{"aggregate_refused", Fault::createAggregate, -50, 4,
                    "AudioHardwareCreateAggregateDevice failed: -50",
                    {"destroyTap tap"}},
        FailureCase{"aggregate_without_ID", Fault::createAggregate, 0, 4,
                    "AudioHardwareCreateAggregateDevice failed: 0",
                    {"destroyTap tap"}},
        FailureCase{"proc_refused", Fault::createIOProc, -7, 5, "AudioDeviceCreateIOProcID failed: -7",
                    {"destroyAggregate agg", "destroyTap tap"}},
        FailureCase{"proc_without_ID", Fault::createIOProc, 0, 5, "AudioDeviceCreateIOProcID failed: 0",
                    {"destroyAggregate agg", "destroyTap tap"}},
        FailureCase{"start_refused", Fault::start, kAudioHardwareNotRunningError, 6,
                    "AudioDeviceStart (tap aggregate) failed: 1937010544",
                    {"stop agg", "destroyIOProc agg", "destroyAggregate agg", "destroyTap tap"}}),
    CaseName());

// Calls the teardown directly, without stopping the controller, so that the log shows the
// capture's own calls and nothing of the output engine's.
TEST_F(TapCaptureTest, TeardownStopsBeforeItDestroysAndThenDoesNothing) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    startController(speakers);
    const std::string tap = std::to_string(controller->captureTapID);
    const std::string agg = std::to_string(controller->captureAggID.load());
    // The start has already filled the log; its length here marks where the teardown's entries
    // begin.
    const size_t before = server->callLog().size();

    access().teardownTapCapture();
    std::vector<std::string> log = server->callLog();
    EXPECT_THAT(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()),
                ElementsAre("stop " + agg, "destroyIOProc " + agg, "destroyAggregate " + agg, "destroyTap " + tap));
    EXPECT_THAT(server->taps(), IsEmpty());
    EXPECT_THAT(server->aggregates(), IsEmpty());
    EXPECT_EQ(server->ioProcCount(), 1u);  // the output engine's
    EXPECT_EQ(controller->captureTapID, 0u);
    EXPECT_EQ(controller->captureAggID.load(), 0u);
    EXPECT_FALSE(controller->captureProcID.has_value());

    // The IDs are already cleared, so a second call must reach the server with nothing. An
    // unchanged log length shows that no object is stopped or destroyed twice.
    access().teardownTapCapture();
    EXPECT_EQ(server->callLog().size(), log.size());
}

TEST_F(TapCaptureTest, SuccessfulStartLogsFormatsInOrder) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    startController(speakers);
    const std::vector<std::string> capture = linesStartingWith("kwamp: ");
    const std::string tap = std::to_string(controller->captureTapID);
    const std::string agg = std::to_string(controller->captureAggID.load());
    std::vector<std::string> ours;
    for (const std::string& line : capture) {
        // The second prefix takes in both the stream format line and the "started" line. Other
        // lines of the controller are skipped, so they may come in between without failing the
        // test, while the order of these three is still checked.
        if (line.rfind("kwamp: tap format", 0) == 0 || line.rfind("kwamp: capture", 0) == 0) ours.push_back(line);
    }
    // Flags 0x9 are 1 + 8, float and packed in Core Audio's terms. The bit for non-interleaved,
    // 0x20, is not set, which agrees with the 0 at the end of the line.
    EXPECT_THAT(ours, ElementsAre("kwamp: tap format: 2 ch, 48000 Hz",
                                  "kwamp: capture stream format: 2 ch, 48000 Hz, flags=0x9 nonInterleaved=0",
                                  "kwamp: capture tap started tap=" + tap + " agg=" + agg));
}

TEST_F(TapCaptureTest, UnreadableFormatsOnlyLeaveTheirLinesOut) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    // Both faults are set for every object, because the tap and the aggregate get their IDs only
    // during the start.
    server->failProperty(kAudioObjectUnknown, kAudioTapPropertyFormat, sim::PropertyOp::read, -1);
    server->failProperty(kAudioObjectUnknown, kAudioDevicePropertyStreamFormat, sim::PropertyOp::read, -1);
    startController(speakers);
    // The formats are read for the log alone: failing to read them must not stop the capture,
    // unlike the tap's UID, whose failure ends the start.
    EXPECT_TRUE(controller->isRunning());
    EXPECT_THAT(linesStartingWith("kwamp: tap format"), IsEmpty());
    EXPECT_THAT(linesStartingWith("kwamp: capture stream format"), IsEmpty());
    EXPECT_THAT(linesStartingWith("kwamp: capture tap started"), ::testing::SizeIs(1));
}

struct LayoutCase {
    const char* name;
    bool interleaved;
    // Reading the layout takes two steps, its size and then its data, and either can fail on its
    // own. Absent means both succeed.
    std::optional<sim::PropertyOp> fault;  // on the aggregate's 'slay'
    std::vector<std::string> lines;
};

class InputLayoutReportTest : public TapCaptureTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(InputLayoutReportTest, ComesThreeSecondsAfterTheStart) {
    const LayoutCase& c = GetParam();
    const AudioObjectID speakers = addOutput();
    addVirtualDevice({.tapInterleaved = c.interleaved});
    // Set before the start, when the aggregate has no ID yet, so it applies to every object.
    if (c.fault) server->failProperty(kAudioObjectUnknown, kAudioDevicePropertyStreamConfiguration, *c.fault, -1);
    startController(speakers);

    // The two advances bracket the moment: no line at 2.9 s, the full report at 3.0 s. A report
    // sent early or late fails one of the two checks.
    advanceSeconds(2.9);
    EXPECT_THAT(linesStartingWith("kwamp: agg input config"), IsEmpty());
    advanceSeconds(0.1);
    EXPECT_THAT(linesStartingWith("kwamp: agg input config"), ElementsAreArray(c.lines));
}

// Both readable layouts carry two channels in all: interleaved they share one buffer,
// "channels=2", otherwise each has a buffer of its own, "channels=1,1". The unreadable cases
// expect no line at all, not one with empty values.
INSTANTIATE_TEST_SUITE_P(
    Layouts, InputLayoutReportTest,
    ::testing::Values(
        LayoutCase{"stereo", true, std::nullopt, {"kwamp: agg input config (self): 1 buffers, channels=2"}},
        LayoutCase{"two_mono", false, std::nullopt, {"kwamp: agg input config (self): 2 buffers, channels=1,1"}},
        LayoutCase{"size_unreadable", true, sim::PropertyOp::size, {}},
        LayoutCase{"layout_unreadable", true, sim::PropertyOp::read, {}}),
    CaseName());

TEST_F(TapCaptureTest, ReportAfterStopLogsNothing) {
    const AudioObjectID speakers = addOutput();
    addVirtualDevice();
    startController(speakers);
    controller->stop();
    // The stop comes before the report is due, and 3.5 s runs past the 3 s mark, so a report still
    // pending from the start would have had its turn by the check below.
    advanceSeconds(3.5);
    EXPECT_THAT(linesStartingWith("kwamp: agg input config"), IsEmpty());
}

}  // namespace
