#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <csignal>
#include <functional>
#include <sstream>
#include <numbers>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/SystemLog.h"
#include "platform/pulse/Connection.h"
#include "platform/pulse/IOStream.h"
#include "platform/pulse/ModuleArguments.h"
#include "platform/pulse/SinkMirror.h"
#include "platform/pulse/realserver/RealServer.h"

namespace realserver {
namespace {

constexpr double kRate = 48000.0;
// The steady-state window in which a stream's thread must allocate nothing.
constexpr uint64_t kCountFromCall = 10;
constexpr uint64_t kCountToCall = 40;

// Counts what a listener was told, and whether it ran on its queue.
struct Told {
    Flag flag;
    int count = 0;
    bool onItsQueue = true;
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::makeSerial("kwamp.test.listener");
    AudioObjectPropertyListenerBlock block = makeListenerBlock([this](uint32_t, const AudioObjectPropertyAddress*) {
        flag.update([&] {
            ++count;
            onItsQueue = onItsQueue && queue->isCurrent();
        });
    });
    // A call handed to the queue before its listener was removed may still be
    // on its way: it must run before this goes.
    ~Told() { settledCount(); }
    bool waitForCall(int calls) {
        return flag.waitFor([&] { return count >= calls; });
    }
    // The calls so far, once the queue has run everything handed to it before now.
    int settledCount() {
        bool ran = false;
        queue->async([&] { flag.update([&] { ran = true; }); });
        flag.waitFor([&] { return ran; });
        std::lock_guard lock(flag.mutex());
        return count;
    }
    // Counts from zero again, once the queue has run what it was handed.
    void countAfresh() {
        settledCount();
        flag.update([&] { count = 0; });
    }
};

// The allocation count over the window of procedure calls [kCountFromCall, kCountToCall).
struct AllocationWindow {
    long atStart = 0;
    std::atomic<long> counted{-1};
    void at(uint64_t call) {
        if (call == kCountFromCall) {
            atStart = countedAllocations();
            countAllocationsOnThisThread(true);
        } else if (call == kCountToCall) {
            countAllocationsOnThisThread(false);
            counted.store(countedAllocations() - atStart);
        }
    }
};

// What a capture procedure was given: every sample, and whether the time stamps ran on without a gap.
struct Recorder {
    std::vector<float> samples = std::vector<float>(size_t{2} * 48000 * 10);
    std::atomic<size_t> written{0};
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> wellFormed{true};
    double nextSampleTime = 0.0;
    std::atomic<double> counted{0.0};  // nextSampleTime, for other threads
    AllocationWindow allocations;
    // The window's calls count from the first that brings sound (set before
    // the capture starts): then it lies in a tone's steady part, after the
    // news of the player's arrival, whose handling shares the stream's thread
    // on libpulse and allocates.
    bool countFromOnset = false;
    uint64_t callsBeforeOnset = 0;
    bool heardOnset = false;

    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                         const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*, void* client) {
        auto* self = static_cast<Recorder*>(client);
        uint64_t call = self->calls.load() + 1;
        const AudioBuffer& buffer = input->buffer(0);
        if (self->countFromOnset && !self->heardOnset) {
            const auto* samples = static_cast<const float*>(buffer.mData);
            self->heardOnset = std::any_of(samples, samples + buffer.mDataByteSize / sizeof(float),
                                           [](float sample) { return std::fabs(sample) > 0.01f; });
            if (!self->heardOnset) self->callsBeforeOnset = call;
        }
        if (!self->countFromOnset || self->heardOnset) self->allocations.at(call - self->callsBeforeOnset);
        bool shaped = input->mNumberBuffers == 1 && buffer.mNumberChannels == 2 && buffer.mDataByteSize % 8 == 0 &&
                      inputTime->mSampleTime == self->nextSampleTime;
        if (!shaped) self->wellFormed.store(false);
        size_t count = buffer.mDataByteSize / sizeof(float);
        size_t at = self->written.load();
        size_t fit = std::min(count, self->samples.size() - at);
        std::memcpy(self->samples.data() + at, buffer.mData, fit * sizeof(float));
        self->written.store(at + fit);
        self->nextSampleTime += static_cast<double>(count / 2);
        self->counted.store(self->nextSampleTime, std::memory_order_relaxed);
        self->calls.store(call);
        return 0;
    }
    std::vector<float> taken() const { return {samples.begin(), samples.begin() + static_cast<long>(written.load())}; }
    // The tone's level on `channel` in what was taken from sample `from` on
    // (levelAfterOnset over 0.8 s from 0.1 s after the onset), once enough of
    // it has come: the capture hands a sound's end over a fragment and the
    // server's latency after the player is done, later on a loaded machine.
    std::optional<Level> toneLevel(uint32_t channel, size_t from = 0) const {
        std::optional<Level> level;
        eventually([&] {
            std::vector<float> all = taken();
            level = levelAfterOnset({all.begin() + static_cast<long>(std::min(from, all.size())), all.end()}, channel,
                                    0.1, 0.8);
            return level.has_value();
        }, 3s);
        return level;
    }
};

// A 1 kHz tone of the given amplitude on every channel of the output list.
struct ToneSource {
    float amplitude = 0.5f;
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> wellFormed{true};
    std::atomic<uint32_t> buffers{0};
    double nextSampleTime = -1.0;
    AllocationWindow allocations;
    Flag flag;
    // The first and the latest call: their sample times and when they came (under flag).
    double firstSampleTime = -1.0, lastSampleTime = -1.0;
    std::chrono::steady_clock::time_point firstAt, lastAt;
    // When set, a capture's count: each call measures how far the capture
    // had counted past the end of what the call plays.
    const std::atomic<double>* capture = nullptr;
    std::atomic<double> lead{0.0};
    // Since the test last asked afresh: the calls counted, and those whose
    // lead moved from the call before by more than a few frames.
    std::atomic<bool> leadAfresh{true};
    std::atomic<uint64_t> leadCalls{0}, leadMoves{0};
    double lastLead = 0.0;

    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* output, const AudioTimeStamp* outputTime, void* client) {
        auto* self = static_cast<ToneSource*>(client);
        uint64_t call = self->calls.load() + 1;
        self->allocations.at(call);
        // Each call's time carries on from where the last one ended.
        if (self->nextSampleTime >= 0.0 && outputTime->mSampleTime != self->nextSampleTime) self->wellFormed.store(false);
        auto frames = static_cast<uint32_t>(output->buffer(0).mDataByteSize / sizeof(float));
        self->nextSampleTime = outputTime->mSampleTime + frames;
        for (uint32_t b = 0; b < output->mNumberBuffers; ++b) {
            AudioBuffer& buffer = output->buffer(b);
            if (buffer.mNumberChannels != 1 || buffer.mDataByteSize != frames * sizeof(float)) {
                self->wellFormed.store(false);
            }
            auto* samples = static_cast<float*>(buffer.mData);
            for (uint32_t i = 0; i < frames; ++i) {
                double t = (outputTime->mSampleTime + i) / kRate;
                samples[i] = static_cast<float>(self->amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * t));
            }
        }
        self->buffers.store(output->mNumberBuffers);
        if (self->capture != nullptr) {
            const double lead = self->capture->load(std::memory_order_relaxed) - (outputTime->mSampleTime + frames);
            self->lead.store(lead, std::memory_order_relaxed);
            if (self->leadAfresh.exchange(false)) {
                self->leadCalls.store(0);
                self->leadMoves.store(0);
            } else if (std::fabs(lead - self->lastLead) > 4.0) {
                self->leadMoves.fetch_add(1);
            }
            self->lastLead = lead;
            self->leadCalls.fetch_add(1);
        }
        auto now = std::chrono::steady_clock::now();
        self->flag.update([&] {
            self->frames.fetch_add(frames);
            if (self->firstSampleTime < 0.0) {
                self->firstSampleTime = outputTime->mSampleTime;
                self->firstAt = now;
            }
            self->lastSampleTime = outputTime->mSampleTime;
            self->lastAt = now;
        });
        self->calls.store(call);
        return 0;
    }
};

// Stops and destroys a test's procedure on every way out of the test, the
// early return of a failed ASSERT included. Declared after the procedure's
// client data, it goes first: left started, the procedure would be called on
// the stream's thread into the test's finished frame, and on libpulse's
// mainloop thread, which blocks every signal, that ends in a bare SIGSEGV
// that hides the failure. A test that destroys the procedure itself hands
// over the ID with std::exchange(proc, nullptr).
class ProcedureGuard {
public:
    ProcedureGuard(AudioObjectID device, AudioDeviceIOProcID& proc) : device_(device), proc_(proc) {}
    ProcedureGuard(const ProcedureGuard&) = delete;
    ProcedureGuard& operator=(const ProcedureGuard&) = delete;
    ~ProcedureGuard() {
        if (proc_ == nullptr) return;
        AudioDeviceStop(device_, proc_);
        AudioDeviceDestroyIOProcID(device_, proc_);
    }

private:
    AudioObjectID device_;
    AudioDeviceIOProcID& proc_;
};

// A process tap on the virtual device, an aggregate device on it and a started capture procedure.
struct CaptureChain {
    AudioObjectID tap = 0;
    AudioObjectID aggregate = 0;
    AudioDeviceIOProcID proc = nullptr;
    std::string tapUID;

    explicit CaptureChain(Recorder& recorder) {
        CATapDescription description({}, "KWAmpDevice", 0);
        description.setMuteBehavior(0);
        description.setPrivate(false);
        EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &tap), 0);
        AudioObjectPropertyAddress uidAddress{kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal, 0};
        CFStringRef uid = nullptr;
        uint32_t size = sizeof(uid);
        EXPECT_EQ(AudioObjectGetPropertyData(tap, &uidAddress, 0, nullptr, &size, &uid), 0);
        if (uid == nullptr) return;
        tapUID = CFStringGetUTF8(uid);
        CFRelease(uid);
        CFDictionary aggregateDescription{
            {"uid", std::string("kwamp-capture-test")},
            {"name", std::string("kwAmp capture")},
            {"private", true},
            {"master", tapUID},
            {"subdevices", std::vector<CFSubDictionary>{{{"uid", tapUID}}}},
            {"taps", std::vector<CFSubDictionary>{{{"uid", tapUID}}}},
        };
        EXPECT_EQ(AudioHardwareCreateAggregateDevice(&aggregateDescription, &aggregate), 0);
        EXPECT_EQ(AudioDeviceCreateIOProcID(aggregate, &Recorder::proc, &recorder, &proc), 0);
        EXPECT_EQ(AudioDeviceStart(aggregate, proc), 0);
    }
    ~CaptureChain() {
        AudioDeviceStop(aggregate, proc);
        AudioDeviceDestroyIOProcID(aggregate, proc);
        AudioHardwareDestroyAggregateDevice(aggregate);
        AudioHardwareDestroyProcessTap(tap);
    }
};

AudioStreamBasicDescription format(AudioObjectID object, AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope) {
    AudioObjectPropertyAddress address{selector, scope, 0};
    AudioStreamBasicDescription description{};
    uint32_t size = sizeof(description);
    EXPECT_EQ(AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &description), 0);
    return description;
}

double rate(AudioObjectID device) {
    AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    double value = 0.0;
    uint32_t size = sizeof(value);
    AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &value);
    return value;
}

std::vector<AudioObjectID> devices() {
    AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
    uint32_t size = 0;
    AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data());
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

bool contains(const std::vector<AudioObjectID>& ids, AudioObjectID id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string pactl(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    EXPECT_EQ(run(command, &output), 0) << arguments.front();
    return output;
}

// The server's index of the sink of that name, as text ("" when there is none).
std::string sinkIndex(const std::string& sink) {
    std::istringstream lines(pactl({"list", "short", "sinks"}));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        if (name == sink) return index;
    }
    return "";
}

int play(const std::string& path, const std::string& sink) {
    return run({"paplay", "--latency-msec=20", "--raw", "--format=float32le", "--rate=48000", "--channels=2", "--device=" + sink, path});
}

// The figures the report quotes come out in the test log.
void report(const char* what, AudioObjectID device, AudioObjectPropertyScope scope, RealServerTest* test,
            uint32_t (RealServerTest::*read)(AudioObjectID, AudioObjectPropertySelector, AudioObjectPropertyScope)) {
    uint32_t safety = (test->*read)(device, kAudioDevicePropertySafetyOffset, scope);
    uint32_t buffer = (test->*read)(device, kAudioDevicePropertyBufferFrameSize, scope);
    std::printf("[ figures  ] %s: saft %u frames, fsiz %u frames\n", what, safety, buffer);
    EXPECT_GT(buffer, 0u);
    EXPECT_LE(safety, buffer);  // the stream's own buffer, never a device latency of seconds
}

// Restarts the private server when called, or at the end of the test that
// holds it. The session manager's metadata can be left deaf to its bindings
// (the fault that DefaultChangesReachUsAfterTheMetadataStopsTellingOfThem
// makes): it lasts until the metadata is made anew, and the tests after one
// that makes it, on purpose or not, find it mended, whatever that test's
// outcome.
struct ServerRestart {
    bool done = false;
    int operator()() {
        done = true;
        return run({std::string(KWAMP_SOURCE_DIR) + "/scripts/private-sound-server.sh", "restart", scratchDirectory()},
                   nullptr, 60s);
    }
    ServerRestart() = default;
    ServerRestart(const ServerRestart&) = delete;
    ServerRestart& operator=(const ServerRestart&) = delete;
    ~ServerRestart() {
        if (!done) (*this)();
    }
};

// A binding of the test's own to PipeWire's "default" metadata, held from
// before a change: whether the metadata told its bindings of that change.
// (stdbuf: pw-metadata's lines reach the file as they are printed.)
class DefaultsWitness {
public:
    DefaultsWitness()
        : path_(scratchDirectory() + "/defaults-witness"),
          monitor_({"stdbuf", "-oL", "pw-metadata", "-m", "0"}, path_) {
        // It counts from the values the metadata gave it when it was bound.
        ready_ = eventually([&] { return text().find("key:'default.audio.sink'") != std::string::npos; });
        start_ = text().size();
    }
    bool ready() const { return ready_; }
    bool toldOf(const std::string& sink) const {
        return text().find("key:'default.audio.sink' value:'{\"name\":\"" + sink + "\"}'", start_) != std::string::npos;
    }

private:
    std::string text() const {
        std::ifstream file(path_);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    std::string path_;
    Background monitor_;
    bool ready_ = false;
    size_t start_ = 0;
};

// Every test runs on both backends; the native one only on a private PipeWire.
class ServerTest : public RealServerTest, public testing::WithParamInterface<Backend> {
public:
    using RealServerTest::u32;

protected:
    Backend backend() const override { return GetParam(); }

    // Chooses `sink` as the server's default and waits until `told` hears of
    // it, as its first call. A PipeWire whose metadata went deaf (see
    // ServerRestart) tells no client of the choice, ours or any other, and
    // so its pulse server tells the libpulse backend nothing: when a witness
    // was told nothing either, the server is restarted, which mends it, the
    // default put back and the choice made once more, `told` counting from
    // there. A restart makes the sinks anew, under new IDs, and drops every
    // stream and setting on them: callers look devices up after this.
    // (The native backend binds the metadata afresh: DefaultMetadata.)
    testing::AssertionResult chooseDefaultAndHearOfIt(Told& told, const std::string& sink) {
        const bool witnessed = backend() == Backend::pulse && privatePipeWire();
        for (int attempt = 0;; ++attempt) {
            std::optional<DefaultsWitness> witness;
            if (witnessed && !witness.emplace().ready()) {
                return testing::AssertionFailure() << "the witness was given no defaults";
            }
            if (!chooseDefaultSink(sink)) return testing::AssertionFailure() << "the server takes no default";
            if (told.waitForCall(1)) return testing::AssertionSuccess();
            const bool deaf = witnessed && !witness->toldOf(sink);
            if (!deaf || attempt > 0) {
                return testing::AssertionFailure() << "not told of the default " << sink
                                                   << (deaf ? ", nor was the witness" : "") << "\n"
                                                   << serverDefaults();
            }
            std::cerr << "PipeWire's default metadata told no binding of the choice: restarting the server\n";
            witness.reset();
            if (ServerRestart()() != 0) return testing::AssertionFailure() << "the server did not restart";
            const auto speakersIsTheDefault = [this] {
                AudioObjectID speakers = deviceByUID("Speakers");
                return speakers != 0 && u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                                            kAudioObjectPropertyScopeGlobal) == speakers;
            };
            if (!chooseDefaultSink("Speakers") || !eventually(speakersIsTheDefault, 10s)) {
                return testing::AssertionFailure() << "the restarted server does not default to Speakers";
            }
            told.countAfresh();
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Pulse, ServerTest, testing::Values(Backend::pulse), backendName);
INSTANTIATE_TEST_SUITE_P(PipeWire, ServerTest, testing::Values(Backend::pipewire), backendName);

// What only the libpulse backend does so far: load a missing virtual device again.
class PulseServerTest : public RealServerTest {
public:
    using RealServerTest::u32;
};

TEST_P(ServerTest, SinksAreDevicesWithTheirNamesAndRates) {
    AudioObjectID speakers = deviceByUID("Speakers");
    AudioObjectID driver = deviceByUID("KWAmpDevice");
    ASSERT_NE(speakers, 0u);
    ASSERT_NE(driver, 0u);
    EXPECT_GE(speakers, 100u);
    EXPECT_EQ(deviceByUID("no such sink"), 0u);

    EXPECT_EQ(name(speakers), "Speakers (private null sink)");
    EXPECT_EQ(name(driver), pulse::kInactiveDescription);
    EXPECT_EQ(rate(speakers), 48000.0);
    AudioStreamBasicDescription output = format(speakers, kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput);
    EXPECT_EQ(output.mChannelsPerFrame, 2u);
    EXPECT_EQ(output.mSampleRate, 48000.0);
    EXPECT_NE(output.mFormatFlags & kAudioFormatFlagIsNonInterleaved, 0u);
    AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput, 0};
    uint32_t size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(speakers, &streams, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 4u);

    // Hidden, the virtual device is found by its UID but not listed; shown, it is listed.
    EXPECT_TRUE(contains(devices(), speakers));
    EXPECT_FALSE(contains(devices(), driver));
    setShown(driver, true);
    EXPECT_TRUE(contains(devices(), driver));
    EXPECT_EQ(name(driver), pulse::kInactiveDescription);  // no name given yet: no rename

    // A null sink runs at the rate it was made with.
    AudioObjectPropertyAddress nominal{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    double same = 48000.0, other = 44100.0;
    EXPECT_EQ(AudioObjectSetPropertyData(driver, &nominal, 0, nullptr, sizeof(same), &same), 0);
    EXPECT_EQ(AudioObjectSetPropertyData(driver, &nominal, 0, nullptr, sizeof(other), &other),
              kAudioDeviceUnsupportedFormatError);
    EXPECT_EQ(rate(driver), 48000.0);
}

TEST_P(ServerTest, BadRequestsGetAStatusAndChangeNothing) {
    AudioObjectID driver = deviceByUID("KWAmpDevice");
    float volumeBefore = volume(driver);
    struct Case {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        uint32_t room;
        OSStatus read;
    } cases[] = {
        {"unknown object", 4242, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0}, 8,
         kAudioHardwareBadObjectError},
        {"unknown selector", driver, {fourCharCode("zzzz"), kAudioObjectPropertyScopeGlobal, 0}, 8,
         kAudioHardwareUnknownPropertyError},
        {"volume on a channel", driver, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1}, 4,
         kAudioHardwareUnknownPropertyError},
        {"volume in the input scope", driver, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeInput, 0}, 4,
         kAudioHardwareUnknownPropertyError},
        {"rate into too little room", driver, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
         4, kAudioHardwareBadPropertySizeError},
    };
    for (const Case& c : cases) {
        uint64_t data = 0;
        uint32_t room = c.room;
        EXPECT_EQ(AudioObjectGetPropertyData(c.object, &c.address, 0, nullptr, &room, &data), c.read) << c.what;
        EXPECT_EQ(AudioObjectHasProperty(c.object, &c.address), c.read == kAudioHardwareBadPropertySizeError) << c.what;
    }
    AudioObjectPropertyAddress volumeAddress{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0};
    uint16_t tooSmall = 0;
    EXPECT_EQ(AudioObjectSetPropertyData(driver, &volumeAddress, 0, nullptr, sizeof(tooSmall), &tooSmall),
              kAudioHardwareBadPropertySizeError);
    AudioObjectPropertyAddress nameAddress{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
    CFStringRef text = CFStringCreateWithUTF8("renamed");
    EXPECT_EQ(AudioObjectSetPropertyData(driver, &nameAddress, 0, nullptr, sizeof(text), &text),
              kAudioHardwareIllegalOperationError);  // 'lnam' is read only; 'kwan' names the device
    CFRelease(text);
    AudioObjectPropertyAddress shown{fourCharCode("shwn"), kAudioObjectPropertyScopeGlobal, 0};
    CFStringRef notABoolean = CFStringCreateWithUTF8("yes");
    EXPECT_EQ(AudioObjectSetPropertyData(driver, &shown, 0, nullptr, sizeof(notABoolean), &notABoolean), kAudio_ParamError);
    CFRelease(notABoolean);
    EXPECT_EQ(volume(driver), volumeBefore);
    EXPECT_EQ(sinkDescription("KWAmpDevice"), pulse::kInactiveDescription);

    // The capture chain's own inputs.
    CATapDescription elsewhere({}, "no such sink", 0), secondStream({}, "KWAmpDevice", 1);
    AudioObjectID tap = 0;
    EXPECT_EQ(AudioHardwareCreateProcessTap(&elsewhere, &tap), kAudioHardwareBadDeviceError);
    EXPECT_EQ(AudioHardwareCreateProcessTap(&secondStream, &tap), kAudioHardwareBadStreamError);
    CFDictionary noTap{{"uid", std::string("kwamp-capture-x")}, {"taps", std::vector<CFSubDictionary>{{{"uid", "nope"}}}}};
    AudioObjectID aggregate = 0;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(&noTap, &aggregate), kAudioHardwareBadObjectError);
    CFDictionary noUID{{"taps", std::vector<CFSubDictionary>{}}};
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(&noUID, &aggregate), kAudio_ParamError);
    EXPECT_EQ(aggregate, 0u);
}

TEST_P(ServerTest, DefaultOutputFollowsTheServerAndMovesIt) {
    EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal),
              deviceByUID("Speakers"));

    Told told;
    AudioObjectPropertyAddress defaultOutput{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &defaultOutput, told.queue.get(), told.block), 0);
    ASSERT_TRUE(chooseDefaultAndHearOfIt(told, "KWAmpDevice"));
    EXPECT_TRUE(told.onItsQueue);
    AudioObjectID speakers = deviceByUID("Speakers");
    AudioObjectID driver = deviceByUID("KWAmpDevice");
    ASSERT_NE(speakers, 0u);
    ASSERT_NE(driver, 0u);
    EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal),
              driver);

    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &defaultOutput, 0, nullptr, sizeof(speakers), &speakers), 0);
    EXPECT_TRUE(defaultSinkBecomes("Speakers"));
    EXPECT_TRUE(told.waitForCall(2));

    // The hidden virtual device cannot become the default; an unknown device is no device.
    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &defaultOutput, 0, nullptr, sizeof(driver), &driver),
              kAudioHardwareIllegalOperationError);
    AudioObjectID unknown = 4242;
    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &defaultOutput, 0, nullptr, sizeof(unknown), &unknown),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(pactl({"get-default-sink"}), "Speakers\n");
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &defaultOutput, told.queue.get(), told.block), 0);
}

TEST_P(ServerTest, VolumeAndMuteAreTheDesktopsBothWays) {
    AudioObjectID driver = deviceByUID("KWAmpDevice");
    AudioObjectPropertyAddress volumeAddress{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0};
    AudioObjectPropertyAddress muteAddress{kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0};
    Told volumeTold, muteTold;
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(driver, &volumeAddress, volumeTold.queue.get(), volumeTold.block), 0);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(driver, &muteAddress, muteTold.queue.get(), muteTold.block), 0);

    float half = 0.5f;
    EXPECT_EQ(AudioObjectSetPropertyData(driver, &volumeAddress, 0, nullptr, sizeof(half), &half), 0);
    EXPECT_FLOAT_EQ(volume(driver), 0.5f);
    EXPECT_NE(pactl({"get-sink-volume", "KWAmpDevice"}).find("32768 /  50%"), std::string::npos);
    EXPECT_TRUE(volumeTold.waitForCall(1));

    pactl({"set-sink-volume", "KWAmpDevice", "25%"});
    ASSERT_TRUE(volumeTold.waitForCall(2));
    EXPECT_TRUE(volumeTold.onItsQueue);
    EXPECT_FLOAT_EQ(volume(driver), 0.25f);
    pactl({"set-sink-volume", "KWAmpDevice", "130%"});
    ASSERT_TRUE(volumeTold.waitForCall(3));
    EXPECT_FLOAT_EQ(volume(driver), 1.0f);

    uint32_t muted = 1;
    EXPECT_EQ(AudioObjectSetPropertyData(driver, &muteAddress, 0, nullptr, sizeof(muted), &muted), 0);
    EXPECT_EQ(pactl({"get-sink-mute", "KWAmpDevice"}), "Mute: yes\n");
    EXPECT_EQ(u32(driver, kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput), 1u);
    pactl({"set-sink-mute", "KWAmpDevice", "0"});
    ASSERT_TRUE(muteTold.waitForCall(2));
    EXPECT_EQ(u32(driver, kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput), 0u);

    AudioObjectRemovePropertyListenerBlock(driver, &volumeAddress, volumeTold.queue.get(), volumeTold.block);
    AudioObjectRemovePropertyListenerBlock(driver, &muteAddress, muteTold.queue.get(), muteTold.block);
}

TEST_P(ServerTest, TapDeliversWhatIsPlayedWithTheVolumeAppliedOnce) {
    pactl({"set-sink-volume", "KWAmpDevice", "50%"});
    Recorder recorder;
    recorder.countFromOnset = true;
    CaptureChain chain(recorder);
    ASSERT_NE(chain.proc, nullptr);
    AudioStreamBasicDescription tap = format(chain.tap, kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal);
    EXPECT_EQ(tap.mChannelsPerFrame, 2u);
    EXPECT_EQ(tap.mSampleRate, 48000.0);
    EXPECT_EQ(tap.mFormatFlags & kAudioFormatFlagIsNonInterleaved, 0u);
    AudioStreamBasicDescription input = format(chain.aggregate, kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput);
    EXPECT_EQ(input.mChannelsPerFrame, 2u);

    std::string tone = writeTone("tone-quarter", 1000.0, 0.25f, 1.5);
    ASSERT_EQ(play(tone, "KWAmpDevice"), 0);
    report("capture (aggregate, input scope)", chain.aggregate, kAudioObjectPropertyScopeInput, this,
           &ServerTest::u32);

    // 0.25 played at 50 % is 0.031 in the monitor; the tap gives 0.25 back.
    std::optional<Level> level = recorder.toneLevel(0);
    ASSERT_TRUE(level);
    const double withSound = 100.0 * static_cast<double>(level->soundFrames) / static_cast<double>(level->frames);
    std::printf("[ figures  ] tap level at 50 %%: peak %.4f, rms %.4f over the %.0f %% of the window with sound "
                "(played 0.25 / 0.1768)\n",
                level->peak, level->soundRms, withSound);
    EXPECT_NEAR(level->peak, 0.25f, 0.0025f);
    // With every core busy, PipeWire now and then drops some of the player's
    // audio before the monitor (a gap of 60 ms was seen there with no router
    // at all): the level is that of what came, and most of the window came.
    EXPECT_NEAR(level->soundRms, 0.25 / std::numbers::sqrt2, 0.002);
    EXPECT_GE(level->soundFrames, level->frames * 4 / 5);
    EXPECT_TRUE(recorder.wellFormed.load());
    EXPECT_EQ(recorder.allocations.counted.load(), 0);
}

TEST_P(ServerTest, IOProcedureOnASinkPlaysAtItsLevel) {
    AudioObjectID speakers = deviceByUID("Speakers");
    ToneSource source;
    AudioDeviceIOProcID proc = nullptr;
    ProcedureGuard guard{speakers, proc};
    ASSERT_EQ(AudioDeviceCreateIOProcID(speakers, &ToneSource::proc, &source, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(speakers, proc), 0);
    std::string path = scratchDirectory() + "/speakers.raw";
    {
        Background recording({"parecord", "--latency-msec=20", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                              "--device=Speakers.monitor", path});
        EXPECT_TRUE(source.flag.waitFor([&] { return source.frames.load() >= 48000 * 3 / 2; }));
        report("playback (sink, output scope)", speakers, kAudioObjectPropertyScopeOutput, this, &ServerTest::u32);
    }
    EXPECT_EQ(AudioDeviceStop(speakers, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(speakers, std::exchange(proc, nullptr)), 0);
    EXPECT_EQ(u32(speakers, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput), 0u);

    std::vector<float> recorded = readRecording(path);
    std::optional<Level> level = levelAfterOnset(recorded, 1, 0.1, 0.8);
    ASSERT_TRUE(level) << recorded.size() << " samples recorded";
    std::printf("[ figures  ] sink monitor level: peak %.4f, rms %.4f (played 0.5 / 0.3536)\n", level->peak, level->rms);
    EXPECT_NEAR(level->peak, 0.5f, 0.005f);
    EXPECT_NEAR(level->rms, 0.5 / std::numbers::sqrt2, 0.004);
    EXPECT_EQ(source.buffers.load(), 2u);
    EXPECT_TRUE(source.wellFormed.load());
    EXPECT_EQ(source.allocations.counted.load(), 0);
}

// A playback procedure of silence that notes the sample time and the system
// time of its latest call; one call (`lateCall`, 0: none) comes back late,
// as when the process is descheduled. A null sink's clock is the system's,
// so over any stretch both times must pass alike.
struct TimedSource {
    static constexpr auto kLateness = std::chrono::milliseconds(400);
    using Clock = std::chrono::steady_clock;

    struct Mark {
        double sampleTime = -1.0;
        Clock::time_point at;
        // Seconds of sample time and of system time since `earlier`.
        std::pair<double, double> since(const Mark& earlier) const {
            return {(sampleTime - earlier.sampleTime) / kRate, std::chrono::duration<double>(at - earlier.at).count()};
        }
    };

    uint64_t lateCall = 0;
    Flag flag;
    uint64_t calls = 0;
    Mark late;
    Mark last;

    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* output, const AudioTimeStamp* outputTime, void* client) {
        auto* self = static_cast<TimedSource*>(client);
        for (uint32_t b = 0; b < output->mNumberBuffers; ++b) {
            std::memset(output->buffer(b).mData, 0, output->buffer(b).mDataByteSize);
        }
        Mark now{outputTime->mSampleTime, Clock::now()};
        bool isLate = false;
        self->flag.update([&] {
            isLate = ++self->calls == self->lateCall;
            if (isLate) self->late = now;
            self->last = now;
        });
        if (isLate) std::this_thread::sleep_for(kLateness);
        return 0;
    }
    Mark latest() {
        std::lock_guard lock(flag.mutex());
        return last;
    }
    bool waitForCalls(uint64_t count) {
        return flag.waitFor([&] { return calls >= count; });
    }
};

TEST_P(ServerTest, APlaybackProcedureThatRunsLateKeepsTheSinksTime) {
    AudioObjectID speakers = deviceByUID("Speakers");
    TimedSource source;
    source.lateCall = 40;
    AudioDeviceIOProcID proc = nullptr;
    ProcedureGuard guard{speakers, proc};
    ASSERT_EQ(AudioDeviceCreateIOProcID(speakers, &TimedSource::proc, &source, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(speakers, proc), 0);
    // Two seconds of the sink's time after the late call.
    bool ran = source.flag.waitFor(
        [&] { return source.late.sampleTime >= 0.0 && source.last.sampleTime - source.late.sampleTime >= 2.0 * kRate; });
    EXPECT_EQ(AudioDeviceStop(speakers, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(speakers, std::exchange(proc, nullptr)), 0);
    ASSERT_TRUE(ran);

    std::lock_guard lock(source.flag.mutex());
    auto [sinkSeconds, wallSeconds] = source.last.since(source.late);
    std::printf("[ figures  ] after a call %lld ms late: %.3f s of sample time in %.3f s\n",
                static_cast<long long>(TimedSource::kLateness.count()), sinkSeconds, wallSeconds);
    // Counting only what was handed over would fall behind by the lateness.
    EXPECT_NEAR(sinkSeconds, wallSeconds, 0.15);
}

// Whether the server holds our stream of that name corked: `kind` is
// "source-outputs" or "sink-inputs".
bool corked(const std::string& kind, const std::string& streamName) {
    std::string listing = pactl({"list", kind});
    size_t named = listing.find("media.name = \"" + streamName + "\"");
    if (named == std::string::npos) return false;
    size_t entry = listing.rfind("#", named);
    size_t state = listing.find("Corked: ", entry == std::string::npos ? 0 : entry);
    return state != std::string::npos && state < named && listing.compare(state, 11, "Corked: yes") == 0;
}

// What kwAmp runs: a capture of the virtual device and a tone procedure on
// a sink, started (on the native backend the capture leads the output).
struct RoutedTone {
    Recorder recorder;
    CaptureChain chain{recorder};
    const AudioObjectID speakers;
    ToneSource source;
    AudioDeviceIOProcID proc = nullptr;
    ProcedureGuard guard{speakers, proc};
    bool started = false;

    explicit RoutedTone(AudioObjectID sink) : speakers(sink) {
        started = AudioDeviceCreateIOProcID(speakers, &ToneSource::proc, &source, &proc) == 0 &&
                  AudioDeviceStart(speakers, proc) == 0;
    }
    // Stops and destroys the procedure; the seconds of its sample time and
    // of system time from its first call to its last.
    std::pair<double, double> stop() {
        EXPECT_EQ(AudioDeviceStop(speakers, proc), 0);
        EXPECT_EQ(AudioDeviceDestroyIOProcID(speakers, std::exchange(proc, nullptr)), 0);
        std::lock_guard lock(source.flag.mutex());
        return {(source.lastSampleTime - source.firstSampleTime) / kRate,
                std::chrono::duration<double>(source.lastAt - source.firstAt).count()};
    }
};

// While nothing plays into the virtual device, the capture of it and the
// playback stand corked on the server (inactive, on the native backend) and
// no procedure is called; a sound played into it brings them back, the
// capture's time runs on from where it stood and the playback's by the time
// it stood, as the sink's did.
TEST_P(ServerTest, WhileNothingPlaysTheStreamsAreCorkedAndASoundBringsThemBack) {
    RoutedTone routed(deviceByUID("Speakers"));
    ASSERT_TRUE(routed.started);
    Recorder& recorder = routed.recorder;
    CaptureChain& chain = routed.chain;
    ToneSource& source = routed.source;
    const AudioObjectID speakers = routed.speakers;

    EXPECT_TRUE(eventually([] { return corked("source-outputs", "kwAmp capture") && corked("sink-inputs", "kwAmp output"); },
                        10s));
    uint64_t captures = recorder.calls.load(), renders = source.calls.load();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(recorder.calls.load(), captures);
    EXPECT_EQ(source.calls.load(), renders);
    size_t before = recorder.written.load();

    std::string tone = writeTone("tone-after-idle", 1000.0, 0.25f, 1.5);
    ASSERT_EQ(play(tone, "KWAmpDevice"), 0);
    EXPECT_FALSE(corked("source-outputs", "kwAmp capture"));
    EXPECT_GT(source.calls.load(), renders);
    std::optional<Level> level = recorder.toneLevel(0, before);
    ASSERT_TRUE(level);
    std::printf("[ figures  ] tap level after idle: peak %.4f (played 0.25)\n", level->peak);
    EXPECT_NEAR(level->peak, 0.25f, 0.0025f);
    EXPECT_TRUE(recorder.wellFormed.load());
    if (GetParam() == Backend::pipewire) {
        // The capture triggers the output within its own cycle: the read
        // window keeps back the graph's cycle and a margin, not a cycle for each.
        EXPECT_EQ(u32(speakers, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput), 0u);
        EXPECT_EQ(u32(chain.aggregate, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput), 0u);
        uint32_t captureKept = u32(chain.aggregate, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput);
        uint32_t outputKept = u32(speakers, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeOutput);
        std::printf("[ figures  ] a pair keeps back %u + %u frames\n", captureKept, outputKept);
        EXPECT_GE(captureKept, 1024u);  // the cycle both streams ask the graph for
        EXPECT_GT(outputKept, 0u);
        EXPECT_LE(outputKept, captureKept / 2);
        // With the output running inside the capture's process callback,
        // neither's cycles allocate. (On libpulse both run on the mainloop
        // thread, whose other work across the idle would count too; the
        // tap and playback rows count its callbacks.)
        EXPECT_TRUE(eventually(
            [&] { return recorder.allocations.counted.load() >= 0 && source.allocations.counted.load() >= 0; }, 3s));
        EXPECT_EQ(recorder.allocations.counted.load(), 0);
        EXPECT_EQ(source.allocations.counted.load(), 0);
    }
    auto [sinkSeconds, wallSeconds] = routed.stop();
    std::printf("[ figures  ] playback across idle: %.3f s of sample time in %.3f s\n", sinkSeconds, wallSeconds);
    // Counting only what was exchanged would fall behind by the seconds it stood.
    EXPECT_NEAR(sinkSeconds, wallSeconds, 0.15);
}

// Beside a capture of the virtual device, an output is led by it, where the
// backend leads one on this server: it runs right after each capture with as
// many frames as were captured, so the capture's lead on what it plays holds
// still from call to call (an output the server asks of in its own cycles
// sees it move at most calls, by up to a capture's cycle; a sink that runs
// dry on a loaded machine moves it once), and it keeps back no cycle of its
// own.
TEST_P(ServerTest, AnOutputBesideACaptureRunsRightAfterEachOfItsCycles) {
    if (backend() == Backend::pulse && pactl({"info"}).find("on PipeWire") != std::string::npos) {
        GTEST_SKIP() << "the libpulse backend leads no output on PipeWire's pulse server";
    }
    std::string tone = writeTone("tone-led", 1000.0, 0.25f, 30.0);
    Background player({"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                       "--device=KWAmpDevice", tone});
    RoutedTone routed(deviceByUID("Speakers"));
    ASSERT_TRUE(routed.started);
    routed.source.capture = &routed.recorder.counted;
    // A second in, the fill's trim has settled.
    ASSERT_TRUE(eventually([&] { return routed.source.calls.load() > 100; }, 10s));
    EXPECT_EQ(u32(routed.speakers, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput), 0u);
    EXPECT_EQ(u32(routed.chain.aggregate, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput), 0u);
    const uint32_t captureKept =
        u32(routed.chain.aggregate, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput);
    const uint32_t outputKept = u32(routed.speakers, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeOutput);
    EXPECT_GT(outputKept, 0u);
    EXPECT_LE(outputKept, captureKept / 2);

    routed.source.leadAfresh.store(true);
    ASSERT_TRUE(eventually([&] { return routed.source.leadCalls.load() > 200; }, 10s));
    const uint64_t moves = routed.source.leadMoves.load(), calls = routed.source.leadCalls.load();
    std::printf("[ figures  ] the capture's lead on its output moved in %llu of %llu calls\n",
                static_cast<unsigned long long>(moves), static_cast<unsigned long long>(calls));
    EXPECT_LE(moves, calls / 20);
    EXPECT_EQ(routed.source.allocations.counted.load(), 0);
}

// A playback procedure that spends its cycles reading its device's latencies,
// as the render's first cycle does, and plays silence.
struct LatencyReader {
    AudioObjectID device = kAudioObjectUnknown;
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> answered{true};

    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* output, const AudioTimeStamp*, void* client) {
        auto* self = static_cast<LatencyReader*>(client);
        const auto until = std::chrono::steady_clock::now() + 5ms;
        while (std::chrono::steady_clock::now() < until) {
            for (AudioObjectPropertySelector selector :
                 {kAudioDevicePropertySafetyOffset, kAudioDevicePropertyBufferFrameSize}) {
                AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeOutput, 0};
                uint32_t value = 0, size = sizeof(value);
                if (AudioObjectGetPropertyData(self->device, &address, 0, nullptr, &size, &value) != 0) {
                    self->answered.store(false);
                }
            }
        }
        for (uint32_t b = 0; b < output->mNumberBuffers; ++b) {
            std::memset(output->buffer(b).mData, 0, output->buffer(b).mDataByteSize);
        }
        self->calls.fetch_add(1);
        return 0;
    }
};

// The backend's stream changes (open, pairing, stop, idle) wait for the
// streams' thread to finish its cycle: one that held the mirror meanwhile
// would wait for ever on a cycle that waits for the mirror.
TEST_P(ServerTest, AProcedureReadingItsDeviceInItsCyclesNeverStallsTheStreamChanges) {
    Recorder recorder;
    CaptureChain chain(recorder);
    std::string tone = writeTone("tone-under-changes", 1000.0, 0.25f, 60.0);
    Background player({"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                       "--device=KWAmpDevice", tone});
    LatencyReader reader;
    reader.device = deviceByUID("Speakers");
    AudioDeviceIOProcID proc = nullptr;
    ProcedureGuard guard{reader.device, proc};
    ASSERT_EQ(AudioDeviceCreateIOProcID(reader.device, &LatencyReader::proc, &reader, &proc), 0);

    // The native backend's cycles run beside its changes; libpulse's under its
    // loop lock, which the changes take too, and each of its starts waits a
    // fresh sink's first block: a few rounds show it.
    const int kRounds = GetParam() == Backend::pipewire ? 20 : 4;
    std::atomic<int> rounds{0};
    std::atomic<int> silentRounds{0};
    std::thread changes([&] {
        for (int round = 0; round < kRounds; ++round) {
            AudioDeviceStart(reader.device, proc);
            uint64_t calls = reader.calls.load();
            if (!eventually([&] { return reader.calls.load() >= calls + 3; }, 10s)) silentRounds.fetch_add(1);
            AudioDeviceStop(reader.device, proc);
            rounds.fetch_add(1);
        }
    });
    // Each round takes a few cycles; the two waiting for each other would take for ever.
    if (!eventually([&] { return rounds.load() == kRounds; }, 120s)) {
        ADD_FAILURE() << "the stream changes stalled after " << rounds.load() << " of " << kRounds << " rounds";
        std::fflush(stdout);
        std::_Exit(1);  // the stalled threads hold the backend's locks: no orderly end is left
    }
    changes.join();
    EXPECT_EQ(silentRounds.load(), 0);
    EXPECT_TRUE(reader.answered.load());
}

// A null sink of its own for one test, unloaded at the end whatever happens.
class SpareSink {
public:
    explicit SpareSink(std::string name) : name_(std::move(name)) { load(); }
    ~SpareSink() { unload(); }
    void load() {
        std::string index;
        // Never suspended: WirePlumber 0.4 crashes when a sink it was about to suspend is gone.
        run({"pactl", "load-module", "module-null-sink", "sink_name=" + name_, "rate=48000",
             "sink_properties=session.suspend-timeout-seconds=0"},
            &index);
        module_ = index.substr(0, index.find('\n'));
    }
    void unload() {
        if (!module_.empty()) run({"pactl", "unload-module", module_});
        module_.clear();
    }

private:
    std::string name_;
    std::string module_;
};

// A sink that goes while a procedure plays on it (headphones unplugged) and
// comes back under its name: the device keeps its ID, is gone from the list
// meanwhile, and the procedure plays on when the sink is back, its sample
// time moved on by the time the sink was away.
TEST_P(ServerTest, APlaybackWaitsForItsSinkToComeBackAndKeepsItsTime) {
    Told listed;
    AudioObjectPropertyAddress devicesAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &devicesAddress, listed.queue.get(),
                                                  listed.block), 0);
    SpareSink sink("Spare");
    ASSERT_TRUE(listed.waitForCall(1));
    AudioObjectID spare = deviceByUID("Spare");
    ASSERT_NE(spare, 0u);

    TimedSource source;
    AudioDeviceIOProcID proc = nullptr;
    ProcedureGuard guard{spare, proc};
    ASSERT_EQ(AudioDeviceCreateIOProcID(spare, &TimedSource::proc, &source, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(spare, proc), 0);
    ASSERT_TRUE(source.waitForCalls(20));

    sink.unload();
    ASSERT_TRUE(listed.waitForCall(2));
    TimedSource::Mark gone = source.latest();
    uint64_t callsWhenGone = source.calls;
    EXPECT_EQ(deviceByUID("Spare"), 0u);
    EXPECT_FALSE(contains(devices(), spare));
    std::this_thread::sleep_for(1s);  // the sink stays away for a while

    sink.load();
    ASSERT_TRUE(listed.waitForCall(3));
    EXPECT_EQ(deviceByUID("Spare"), spare);
    EXPECT_TRUE(contains(devices(), spare));
    ASSERT_TRUE(source.waitForCalls(callsWhenGone + 40));
    auto [sinkSeconds, wallSeconds] = source.latest().since(gone);
    std::printf("[ figures  ] sink away and back: %.3f s of sample time in %.3f s\n", sinkSeconds, wallSeconds);
    EXPECT_NEAR(sinkSeconds, wallSeconds, 0.15);

    // Stopped while its sink is away, the device is given up.
    sink.unload();
    ASSERT_TRUE(listed.waitForCall(4));
    EXPECT_EQ(AudioDeviceStop(spare, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(spare, std::exchange(proc, nullptr)), kAudioHardwareNoError);
    EXPECT_EQ(name(spare), "?");  // no such object any more
    sink.load();
    ASSERT_TRUE(listed.waitForCall(5));
    EXPECT_NE(deviceByUID("Spare"), spare);
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &devicesAddress, listed.queue.get(),
                                                     listed.block), 0);
}

TEST_P(ServerTest, AHostileNameChangesNothingButTheDescription) {
    AudioObjectID driver = deviceByUID("KWAmpDevice");
    Told listed, named;
    AudioObjectPropertyAddress devicesAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectPropertyAddress nameAddress{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &devicesAddress, listed.queue.get(),
                                                  listed.block),
              0);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(driver, &nameAddress, named.queue.get(), named.block), 0);
    setShown(driver, true);
    EXPECT_TRUE(listed.waitForCall(1));
    const std::string hostile = R"(Sp"ea'ker\ x=1 $(id) ; dev.hack=2 sink_name=X rate=8000 (kwAmp))";
    setPresentedName(driver, hostile);

    EXPECT_EQ(sinksNamed("KWAmpDevice"), 1);
    EXPECT_EQ(sinksNamed("X"), 0);
    EXPECT_EQ(sinkDescription("KWAmpDevice"), pulse::presentableDescription(hostile));
    EXPECT_EQ(pactl({"list", "sinks"}).find("\t\tdev.hack = "), std::string::npos);  // no property of its own
    EXPECT_EQ(deviceByUID("KWAmpDevice"), driver);  // the same device, under the same ID
    EXPECT_EQ(name(driver), pulse::presentableDescription(hostile));
    EXPECT_EQ(rate(driver), 48000.0);
    EXPECT_TRUE(contains(devices(), driver));
    EXPECT_TRUE(named.waitForCall(1));

    setShown(driver, false);  // out of the way: marked, unlisted, still found
    EXPECT_EQ(sinkDescription("KWAmpDevice"), pulse::kInactiveDescription);
    EXPECT_FALSE(contains(devices(), driver));
    EXPECT_EQ(deviceByUID("KWAmpDevice"), driver);
    EXPECT_TRUE(listed.waitForCall(2));
    EXPECT_TRUE(named.waitForCall(2));
    EXPECT_EQ(listed.settledCount(), 2);  // shown, hidden: the recreations in between are not news
    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &devicesAddress, listed.queue.get(), listed.block);
    AudioObjectRemovePropertyListenerBlock(driver, &nameAddress, named.queue.get(), named.block);
}

TEST_P(ServerTest, RenamingKeepsTheCaptureTheVolumeAndTheDefault) {
    // The rename keeps the default role the mirror knows of: wait for the
    // server's news of the default first.
    Told told;
    AudioObjectPropertyAddress defaultOutput{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &defaultOutput, told.queue.get(), told.block), 0);
    ASSERT_TRUE(chooseDefaultAndHearOfIt(told, "KWAmpDevice"));
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &defaultOutput, told.queue.get(), told.block), 0);

    // Up to the mirror's news of the default after the rename, no
    // short-lived client of the server's: each may leave PipeWire's metadata
    // deaf (ServerRestart), and then that news does not come.
    AudioObjectID driver = deviceByUID("KWAmpDevice");
    ASSERT_NE(driver, 0u);
    AudioObjectPropertyAddress volumeAddress{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0};
    float half = 0.5f;
    ASSERT_EQ(AudioObjectSetPropertyData(driver, &volumeAddress, 0, nullptr, sizeof(half), &half), 0);
    Recorder recorder;
    CaptureChain chain(recorder);
    setShown(driver, true);
    setPresentedName(driver, "Speakers (private null sink) (kwAmp)");
    // Where a session manager picks the default (PipeWire's WirePlumber), the
    // server's own answer follows the sink's return a moment later: the
    // mirror must come to agree with it, not in the same instant.
    const auto defaultDevice = [this] {
        return u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
    };
    EXPECT_TRUE(eventually([&] { return defaultDevice() == driver; })) << "the default is " << defaultDevice();

    EXPECT_EQ(sinkDescription("KWAmpDevice"), "Speakers (private null sink) (kwAmp)");
    EXPECT_EQ(name(driver), "Speakers (private null sink) (kwAmp)");
    EXPECT_FLOAT_EQ(volume(driver), 0.5f);
    EXPECT_NE(pactl({"get-sink-volume", "KWAmpDevice"}).find("50%"), std::string::npos);
    EXPECT_EQ(pactl({"get-default-sink"}), "KWAmpDevice\n");

    std::string tone = writeTone("tone-quarter", 1000.0, 0.25f, 1.5);
    ASSERT_EQ(play(tone, "KWAmpDevice"), 0);
    std::optional<Level> level = recorder.toneLevel(1);
    ASSERT_TRUE(level);
    EXPECT_NEAR(level->peak, 0.25f, 0.0025f);
    EXPECT_TRUE(recorder.wellFormed.load());

    // Renames in a row: the server unloads a module after it has answered,
    // and a sink loaded before the old one is gone would be "KWAmpDevice.2".
    // PulseAudio renames in place: the sink stays the same one.
    const bool inPlace = pactl({"info"}).find("on PipeWire") == std::string::npos;
    const std::string sinkBefore = sinkIndex("KWAmpDevice");
    for (int i = 0; i < 10; ++i) {
        setPresentedName(driver, i % 2 == 0 ? "kwAmp" : "Speakers (private null sink) (kwAmp)");
        EXPECT_EQ(sinksNamed("KWAmpDevice"), 1) << "rename " << i;
        EXPECT_EQ(sinksNamed("KWAmpDevice.2"), 0) << "rename " << i;
        EXPECT_EQ(deviceByUID("KWAmpDevice"), driver) << "rename " << i;
    }
    if (inPlace) {
        EXPECT_EQ(sinkIndex("KWAmpDevice"), sinkBefore);
    }
}

// The server's index of our stream of that name among the sink inputs ("" when there is none).
std::string sinkInputIndex(const std::string& streamName) {
    std::string listing = pactl({"list", "sink-inputs"});
    size_t named = listing.find("media.name = \"" + streamName + "\"");
    if (named == std::string::npos) return "";
    size_t entry = listing.rfind('#', named);
    if (entry == std::string::npos) return "";
    size_t end = listing.find('\n', entry);
    return listing.substr(entry + 1, end - entry - 1);
}

// A rename makes the virtual sink anew on PipeWire, and its capture with it;
// the output on the real sink is no stream of the virtual sink's: it stays
// the same stream on the server through each rename and plays on, led by
// the capture again, its time the sink's.
TEST_P(ServerTest, RenamingKeepsTheOutputTheSameStream) {
    AudioObjectID driver = deviceByUID("KWAmpDevice");
    RoutedTone routed(deviceByUID("Speakers"));
    ASSERT_TRUE(routed.started);
    setShown(driver, true);
    const std::string output = sinkInputIndex("kwAmp output");
    ASSERT_FALSE(output.empty());

    std::string tone = writeTone("tone-between-renames", 1000.0, 0.25f, 1.0);
    std::chrono::duration<double> renaming{0};
    for (int i = 0; i < 4; ++i) {
        auto renameStart = std::chrono::steady_clock::now();
        setPresentedName(driver, i % 2 == 0 ? "Speakers (kwAmp)" : "Headphones (kwAmp)");
        renaming += std::chrono::steady_clock::now() - renameStart;
        EXPECT_EQ(sinkInputIndex("kwAmp output"), output) << "rename " << i;
        uint64_t renders = routed.source.calls.load();
        ASSERT_EQ(play(tone, "KWAmpDevice"), 0);
        // About 47 cycles of the graph's default quantum in the tone's second.
        EXPECT_GT(routed.source.calls.load(), renders + 10) << "rename " << i;
        if (GetParam() == Backend::pipewire) {
            // Led by the capture: no cycle of its own kept back.
            EXPECT_EQ(u32(routed.speakers, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput), 0u)
                << "rename " << i;
        }
    }
    auto [sinkSeconds, wallSeconds] = routed.stop();
    std::printf("[ figures  ] playback across renames: %.3f s of sample time in %.3f s, %.3f s of it renaming\n",
                sinkSeconds, wallSeconds, renaming.count());
    if (GetParam() == Backend::pipewire) {
        // Led by the capture, the output waits while the virtual sink is
        // remade and until the capture's stream is linked again (a few
        // cycles after each rename): its time falls behind by no more than
        // that, and never runs ahead.
        constexpr double kRelinkSeconds = 0.04;
        EXPECT_GE(sinkSeconds, wallSeconds - renaming.count() - 4 * kRelinkSeconds);
        EXPECT_LE(sinkSeconds, wallSeconds + 0.05);
    } else {
        EXPECT_NEAR(sinkSeconds, wallSeconds, 0.15);
    }
}

size_t openDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// Renames in a row while a capture of the virtual device leads a playback,
// as every default switch does: on PipeWire each remakes the virtual sink,
// so that the capture ends and comes back and its output is handed back to
// the graph and led again. What the server handed over for the streams (the
// wakeup descriptors and shared memory of their peers) goes with them: a
// descriptor kept per rename is one the server sent to a stream already
// ended, and what the server keeps of it can name a later stream's buffers.
TEST_P(ServerTest, StreamsRemadeAtEachRenameLeaveNoDescriptorBehind) {
    AudioObjectID driver = deviceByUID("KWAmpDevice");
    setShown(driver, true);
    RoutedTone routed(deviceByUID("Speakers"));
    ASSERT_TRUE(routed.started);
    const std::string blip = writeTone("blip", 1000.0, 0.25f, 0.3);
    auto rename = [&](int i) {
        setPresentedName(driver, i % 2 == 0 ? "kwAmp" : "Speakers (private null sink) (kwAmp)");
        // A sound brings both streams back from idle: both run again before the next rename.
        uint64_t captured = routed.recorder.calls.load(), played = routed.source.calls.load();
        EXPECT_EQ(play(blip, "KWAmpDevice"), 0) << "rename " << i;
        EXPECT_TRUE(eventually([&] {
            return routed.recorder.calls.load() >= captured + 3 && routed.source.calls.load() >= played + 3;
        })) << "rename " << i;
    };
    rename(0);  // what the first pair sets up for good
    const size_t before = openDescriptors();
    constexpr int kRenames = 12;
    for (int i = 1; i <= kRenames; ++i) rename(i);
    // The server's news of the last rename may still be on its way.
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= before + 2; }, 3s))
        << before << " descriptors before, " << openDescriptors() << " after " << kRenames << " renames";
}

size_t loggedLines(const std::string& part) {
    std::vector<std::string> lines = SystemLog::captured();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The server killed or restarted under the backend, kept away for a while:
// the loss is logged once and looks like every sink going (no devices, no
// default), writes and starts fail at once and the waiting costs no CPU;
// once the server is back the backend is connected again within 2 s, every
// sink has the ID it had, listeners are told, the playback that was started
// plays on and a new tap captures.
// The native backend is no client of the pulse server: only the whole server's restart reaches it.
TEST_P(ServerTest, AServerRestartIsEverySinkGoingAndComingBackUnderTheSameIDs) {
    constexpr auto kDown = 3s;
    const bool pipewire = pactl({"info"}).find("on PipeWire") != std::string::npos;
    std::vector<std::vector<std::string>> restarts;
    if (pipewire && GetParam() == Backend::pulse) restarts.push_back({"--pulse-server-only"});
    restarts.push_back({});  // the whole server: PulseAudio killed with SIGKILL, PipeWire stopped
    SystemLog::setCapture(true);

    for (const std::vector<std::string>& scope : restarts) {
        const std::string what = scope.empty() ? "whole server" : scope.front();
        SystemLog::clearCaptured();
        AudioObjectID speakers = deviceByUID("Speakers");
        AudioObjectID driver = deviceByUID("KWAmpDevice");
        ASSERT_NE(speakers, 0u);
        ASSERT_NE(driver, 0u);
        Told listed, defaults;
        AudioObjectPropertyAddress devicesAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
        AudioObjectPropertyAddress defaultAddress{kAudioHardwarePropertyDefaultOutputDevice,
                                                  kAudioObjectPropertyScopeGlobal, 0};
        ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &devicesAddress, listed.queue.get(),
                                                      listed.block), 0);
        ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &defaultAddress, defaults.queue.get(),
                                                      defaults.block), 0);
        TimedSource source;
        AudioDeviceIOProcID proc = nullptr;
        ProcedureGuard guard{speakers, proc};
        ASSERT_EQ(AudioDeviceCreateIOProcID(speakers, &TimedSource::proc, &source, &proc), 0);
        ASSERT_EQ(AudioDeviceStart(speakers, proc), 0);
        ASSERT_TRUE(source.waitForCalls(10));

        std::vector<std::string> command{std::string(KWAMP_SOURCE_DIR) + "/scripts/private-sound-server.sh", "restart",
                                         scratchDirectory(), "--down", std::to_string(kDown.count())};
        command.insert(command.end(), scope.begin(), scope.end());
        std::atomic<bool> restarted{false};
        std::atomic<int> restartStatus{-1};
        std::chrono::steady_clock::time_point back;
        std::thread restart([&] {
            restartStatus = run(command, nullptr, 60s);
            back = std::chrono::steady_clock::now();
            restarted = true;
        });

        ASSERT_TRUE(eventually([] { return loggedLines("lost the connection") > 0; }, 10s)) << what;
        auto lostAt = std::chrono::steady_clock::now();
        auto calls = [&] {
            std::lock_guard lock(source.flag.mutex());
            return source.calls;
        };
        uint64_t callsWhenLost = calls();
        EXPECT_TRUE(devices().empty()) << what;
        EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal),
                  0u) << what;
        EXPECT_EQ(deviceByUID("Speakers"), 0u) << what;
        AudioObjectPropertyAddress volumeAddress{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0};
        float half = 0.5f;
        EXPECT_EQ(AudioObjectSetPropertyData(speakers, &volumeAddress, 0, nullptr, sizeof(half), &half),
                  kAudioHardwareNotRunningError) << what;
        EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &defaultAddress, 0, nullptr, sizeof(driver), &driver),
                  kAudioHardwareNotRunningError) << what;
        AudioDeviceIOProcID second = nullptr;
        ASSERT_EQ(AudioDeviceCreateIOProcID(speakers, &TimedSource::proc, &source, &second), 0);
        EXPECT_EQ(AudioDeviceStart(speakers, second), kAudioHardwareNotRunningError) << what;
        EXPECT_EQ(AudioDeviceDestroyIOProcID(speakers, second), 0);
        // Waiting for the server is a timer, not a loop: a second of it costs next to no CPU.
        double cpuBefore = processCPUSeconds();
        std::this_thread::sleep_for(1s);
        double cpu = processCPUSeconds() - cpuBefore;
        bool stillDown = !restarted && std::chrono::steady_clock::now() - lostAt < kDown;
        std::printf("[ figures  ] %s: %.1f ms of CPU in 1 s without a server\n", what.c_str(), cpu * 1e3);
        if (stillDown) {
            EXPECT_LT(cpu, 0.1) << what;
        }
        EXPECT_EQ(calls(), callsWhenLost) << what;  // no procedure call without a server

        restart.join();
        ASSERT_EQ(restartStatus, 0) << what;
        ASSERT_TRUE(eventually([&] { return deviceByUID("Speakers") != 0; }, 10s)) << what;
        double reconnect = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
        std::printf("[ figures  ] %s: connected again %.3f s after the server's sinks were back\n", what.c_str(), reconnect);
        EXPECT_LT(reconnect, 2.0) << what;
        EXPECT_EQ(deviceByUID("Speakers"), speakers) << what;
        EXPECT_EQ(deviceByUID("KWAmpDevice"), driver) << what;
        EXPECT_TRUE(contains(devices(), speakers)) << what;
        EXPECT_EQ(loggedLines("lost the connection"), 1u) << what;
        EXPECT_EQ(loggedLines("connected to the sound server again"), 1u) << what;
        EXPECT_TRUE(listed.waitForCall(2)) << what;    // gone, back
        EXPECT_TRUE(defaults.waitForCall(2)) << what;  // none, the server's
        EXPECT_NE(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal),
                  0u) << what;

        // The started playback plays on in the restarted server, and a new tap captures.
        EXPECT_TRUE(source.waitForCalls(callsWhenLost + 20)) << what;
        EXPECT_EQ(AudioDeviceStop(speakers, proc), 0);
        EXPECT_EQ(AudioDeviceDestroyIOProcID(speakers, std::exchange(proc, nullptr)), 0);
        {
            Recorder recorder;
            CaptureChain chain(recorder);
            std::string tone = writeTone("tone-quarter", 1000.0, 0.25f, 1.5);
            ASSERT_EQ(play(tone, "KWAmpDevice"), 0) << what;
            std::optional<Level> level = recorder.toneLevel(0);
            ASSERT_TRUE(level) << what;
            EXPECT_NEAR(level->peak, 0.25f, 0.0025f) << what;
        }
        AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &devicesAddress, listed.queue.get(), listed.block);
        AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &defaultAddress, defaults.queue.get(),
                                               defaults.block);
        run({"pactl", "set-default-sink", "Speakers"});
    }
    SystemLog::setCapture(false);
}

// PipeWire's pulse server restarted alone loads its configuration's virtual
// sink again, beside the one a rename made (which outlives the pulse server
// on the native backend): one stays, under the device's ID and name.
TEST_P(ServerTest, AVirtualSinkLoadedAgainBesideOursDoesNotStay) {
    if (pactl({"info"}).find("on PipeWire") == std::string::npos) GTEST_SKIP() << "PipeWire's pulse server only";
    AudioObjectID driver = deviceByUID("KWAmpDevice");
    ASSERT_NE(driver, 0u);
    setShown(driver, true);
    setPresentedName(driver, "Renamed (kwAmp)");
    ASSERT_EQ(sinkDescription("KWAmpDevice"), "Renamed (kwAmp)");
    ASSERT_EQ(run({std::string(KWAMP_SOURCE_DIR) + "/scripts/private-sound-server.sh", "restart", scratchDirectory(),
                   "--pulse-server-only"},
                  nullptr, 60s),
              0);
    ASSERT_TRUE(eventually([&] { return deviceByUID("KWAmpDevice") != 0; }, 10s));
    // The server's answer may list both for a moment.
    EXPECT_TRUE(eventually([] { return sinksNamed("KWAmpDevice") == 1; }, 5s)) << sinksNamed("KWAmpDevice");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sinksNamed("KWAmpDevice"), 1);
    EXPECT_EQ(deviceByUID("KWAmpDevice"), driver);
    setPresentedName(driver, "kwAmp");
    EXPECT_EQ(sinksNamed("KWAmpDevice"), 1);
    run({"pactl", "set-default-sink", "Speakers"});
}

// A virtual device whose sink went (a rename cut short by a kill, an unload
// by hand) is loaded again from the server's configuration when it is looked up.
TEST_F(PulseServerTest, AMissingVirtualDeviceIsLoadedAgainWhenLookedUp) {
    ASSERT_NE(std::getenv("KWAMP_VIRTUAL_DEVICE_CONFIG"), nullptr) << "the private server names its configuration";
    AudioObjectID before = deviceByUID("KWAmpDevice");
    ASSERT_NE(before, 0u);
    std::istringstream lines(pactl({"list", "short", "modules"}));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("sink_name=KWAmpDevice") != std::string::npos) pactl({"unload-module", line.substr(0, line.find('\t'))});
    }
    // Gone from the server and from the mirror (its object unknown), looked up by no one meanwhile.
    ASSERT_TRUE(eventually([&] { return sinksNamed("KWAmpDevice") == 0 && name(before) == "?"; }, 10s));

    AudioObjectID driver = deviceByUID("KWAmpDevice");
    EXPECT_NE(driver, 0u);
    EXPECT_EQ(sinksNamed("KWAmpDevice"), 1);
    EXPECT_EQ(sinkDescription("KWAmpDevice"), pulse::kInactiveDescription);
    EXPECT_EQ(deviceByUID("KWAmpDevice"), driver);  // found, not loaded twice
    EXPECT_EQ(sinksNamed("KWAmpDevice"), 1);
}

// The server's record streams of that name.
int sourceOutputsNamed(const std::string& name) {
    std::istringstream lines(pactl({"list", "source-outputs"}));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) count += line.find("media.name = \"" + name + "\"") != std::string::npos;
    return count;
}

struct NoEvents final : pulse::Connection::Observer {
    void serverEvent(pa_subscription_event_type_t, uint32_t) override {}
    void connectionLost() override {}
    void connectionRestored() override {}
};

OSStatus ignoreCycle(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*, void*) {
    return 0;
}

// A capture closed before the server has answered its creation (a controller
// stopped just as its capture was reopened on a device that came back) must
// not stay on the server once it answers.
TEST_F(PulseServerTest, AStreamClosedWhileBeingCreatedLeavesNothingOnTheServer) {
    NoEvents events;
    pulse::Connection connection("kwAmp stream test", events);
    const pulse::IOStream::Target monitor{"Speakers.monitor", {PA_SAMPLE_FLOAT32LE, 48000, 2}, {}, nullptr,
                                          pulse::IOStream::kPulseAudioSizes};
    const int before = sourceOutputsNamed("kwAmp capture");
    pulse::IOStream closedEarly(connection, pulse::IOStream::Direction::capture, 1, &ignoreCycle, nullptr);
    pulse::IOStream witness(connection, pulse::IOStream::Direction::capture, 2, &ignoreCycle, nullptr);
    {
        pulse::Connection::Lock lock(connection);
        ASSERT_TRUE(closedEarly.open(monitor, false));
        // The lock keeps the mainloop from reading the server's answer.
        ASSERT_TRUE(closedEarly.opening());
        closedEarly.close();
        // The witness, asked for after it, shows the server answering meanwhile.
        ASSERT_TRUE(witness.open(monitor, false));
        ASSERT_TRUE(connection.waitUntil([&] { return !witness.opening(); }));
        ASSERT_TRUE(witness.ready());
    }
    EXPECT_TRUE(eventually([&] { return sourceOutputsNamed("kwAmp capture") == before + 1; }, 5s))
        << sourceOutputsNamed("kwAmp capture") - before << " streams left where only the witness should be";
    {
        pulse::Connection::Lock lock(connection);
        witness.close();
    }
    EXPECT_TRUE(eventually([&] { return sourceOutputsNamed("kwAmp capture") == before; }, 5s));
}

// A fault on the mainloop thread, where every stream calls back, reaches the
// process's handlers (a sanitizer's report and its stack): with the signals
// libpulse blocks there, the kernel would end the process at once, unreported.
// The process's other signals still go to another thread.
TEST_F(PulseServerTest, AFaultOnTheMainloopThreadReachesTheProcesssHandlers) {
    struct Probe {
        Flag flag;
        bool ran = false;
        std::vector<int> blocked;  // of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTERM
    } probe;  // made before the connection, which it outlives
    NoEvents events;
    pulse::Connection connection("kwAmp signal test", events);
    {
        pulse::Connection::Lock lock(connection);
        pa_mainloop_api_once(
            connection.api(),
            [](pa_mainloop_api*, void* userdata) {
                auto* self = static_cast<Probe*>(userdata);
                sigset_t mask;
                pthread_sigmask(SIG_BLOCK, nullptr, &mask);
                self->flag.update([&] {
                    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTERM}) {
                        if (sigismember(&mask, signal) == 1) self->blocked.push_back(signal);
                    }
                    self->ran = true;
                });
            },
            &probe);
    }
    ASSERT_TRUE(probe.flag.waitFor([&] { return probe.ran; }));
    std::lock_guard lock(probe.flag.mutex());
    EXPECT_EQ(probe.blocked, std::vector<int>{SIGTERM});
}

// What only the native backend does: bind the session manager's metadata.
class PipeWireServerTest : public RealServerTest {
public:
    using RealServerTest::u32;

protected:
    Backend backend() const override { return Backend::pipewire; }
};

// The session manager's metadata stops telling its bindings of changes once a
// client that bound it has gone before the session manager answered the bind
// (here a pw-metadata cut short while the session manager is stopped; on a
// desktop, any short-lived client while it writes its state to a busy disk).
// The default still reaches us. A restart of the server ends the fault (the
// session manager makes its metadata anew), and the default follows on.
TEST_F(PipeWireServerTest, DefaultChangesReachUsAfterTheMetadataStopsTellingOfThem) {
    ServerRestart restartServer;
    AudioObjectID speakers = deviceByUID("Speakers");
    AudioObjectID driver = deviceByUID("KWAmpDevice");
    AudioObjectPropertyAddress defaultOutput{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal),
              speakers);
    Told told;
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &defaultOutput, told.queue.get(), told.block), 0);

    std::ifstream pidFile(scratchDirectory() + "/wireplumber.pid");
    pid_t manager = 0;
    ASSERT_TRUE(pidFile >> manager) << "the private server names its session manager";
    ASSERT_EQ(kill(manager, SIGSTOP), 0);
    int cutShort = run({"pw-metadata", "0"}, nullptr, 1s);
    kill(manager, SIGCONT);
    EXPECT_NE(cutShort, 0) << "pw-metadata was answered while the session manager was stopped";

    ASSERT_TRUE(chooseDefaultSink("KWAmpDevice")) << "the server takes no default";
    EXPECT_TRUE(told.waitForCall(1)) << serverDefaults();
    EXPECT_EQ(u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal),
              driver);

    // Our own choice, through the deaf metadata: the session manager's answer
    // is read back from fresh bindings made while we wait for it, so the wait
    // ends with it rather than at the backend's 2 s follow timeout.
    auto chosenAt = std::chrono::steady_clock::now();
    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &defaultOutput, 0, nullptr, sizeof(speakers), &speakers), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - chosenAt, 2s);
    EXPECT_TRUE(defaultSinkBecomes("Speakers"));
    EXPECT_TRUE(told.waitForCall(2)) << serverDefaults();

    ASSERT_EQ(restartServer(), 0);
    ASSERT_TRUE(chooseDefaultSink("KWAmpDevice")) << "the restarted server takes no default";
    // The connection comes back first, and the new metadata may pass through
    // other values (its own start, the restored choice).
    EXPECT_TRUE(eventually([&] {
        AudioObjectID now = u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                                kAudioObjectPropertyScopeGlobal);
        return now != 0 && now == deviceByUID("KWAmpDevice");
    }, 10s)) << serverDefaults();
    EXPECT_GE(told.settledCount(), 3);
    EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &defaultOutput, told.queue.get(), told.block), 0);
}

// Our stream's node of that name ("kwamp-capture", "kwamp-output"): its
// global ID and its serial (which, unlike the ID, a later node never takes
// again), as text; empty while there is none.
struct NodeName {
    std::string id, serial;
};
NodeName nodeNamed(const std::string& name) {
    std::string listing;
    if (run({"pw-cli", "ls", "Node"}, &listing) != 0) return {};
    std::istringstream lines(listing);
    std::string line;
    NodeName node;
    auto quoted = [&](size_t from) { return line.substr(from, line.find('"', from) - from); };
    while (std::getline(lines, line)) {
        if (size_t id = line.find("id "); id != std::string::npos && line.find(", type ") != std::string::npos) {
            node = {line.substr(id + 3, line.find(',', id) - id - 3), ""};
        } else if (size_t serial = line.find("object.serial = \""); serial != std::string::npos) {
            node.serial = quoted(serial + 17);
        } else if (line.find("node.name = \"" + name + "\"") != std::string::npos) {
            return node;
        }
    }
    return {};
}

// A node of ours that the server pauses and never starts again (here told
// so from outside, as the server's own scheduling can leave it) runs no
// cycle: its stream is opened anew, paired again, and the sound comes back.
TEST_F(PipeWireServerTest, AStreamTheGraphStopsRunningIsOpenedAnew) {
    std::string tone = writeTone("tone-through-a-pause", 1000.0, 0.25f, 60.0);
    for (const char* paused : {"kwamp-output", "kwamp-capture"}) {
        SCOPED_TRACE(paused);
        RoutedTone routed(deviceByUID("Speakers"));
        ASSERT_TRUE(routed.started);
        Background player({"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                           "--device=KWAmpDevice", tone});
        ASSERT_TRUE(eventually([&] { return routed.source.calls.load() > 20 && routed.recorder.calls.load() > 20; }, 10s));
        const NodeName node = nodeNamed(paused);
        ASSERT_FALSE(node.id.empty() || node.serial.empty());
        ASSERT_EQ(run({"pw-cli", "send-command", node.id, "Spa:Pod:Object:Command:Node:Pause", "{}"}), 0);
        // Stood still for half a second once the pause took, well inside the
        // watch's two seconds: about 23 cycles had it run on.
        std::this_thread::sleep_for(300ms);
        uint64_t renders = routed.source.calls.load(), captures = routed.recorder.calls.load();
        std::this_thread::sleep_for(500ms);
        const bool output = paused == std::string("kwamp-output");
        EXPECT_LE(output ? routed.source.calls.load() - renders : routed.recorder.calls.load() - captures, 2u);
        // About 47 cycles a second at the graph's default quantum: back within the watch's
        // two seconds and the reopening, and running on.
        EXPECT_TRUE(eventually([&] {
            return routed.source.calls.load() > renders + 100 && routed.recorder.calls.load() > captures + 100;
        }, 15s)) << routed.source.calls.load() - renders << " renders, " << routed.recorder.calls.load() - captures
                 << " captures since the pause";
        const NodeName now = nodeNamed(paused);
        EXPECT_FALSE(now.serial.empty());
        EXPECT_NE(now.serial, node.serial) << "the stream was not opened anew";
        // Led by the capture again: no cycle of its own kept back.
        EXPECT_EQ(u32(routed.speakers, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput), 0u);
        EXPECT_TRUE(routed.recorder.wellFormed.load());
    }
}

// A led output counts the cycles its capture counts, whatever the graph
// does meanwhile: how far the capture has counted past the output stays the
// same across a change of the graph's quantum (a client forcing a shorter
// one) and across the output's sink going and coming back while the capture
// runs on (a pulse server's restart takes its sinks away). The read window is
// tied to that distance, 256 frames inside the capture's end. Counted by
// the clock, the sink's absence moved it towards the capture (by 48-221
// frames here, 550-940 at a pulse server's restart: past the capture's end),
// and a grown quantum left the output a cycle ahead (512 frames).
TEST_F(PipeWireServerTest, ALedOutputKeepsInStepWithItsCapture) {
    // Short-lived clients of the graph (pw-record here, pw-metadata alike)
    // now and then leave the session manager's default metadata deaf
    // (measured: the libpulse backend's two default-sink tests after this
    // one failed, in 1 of 4 PipeWire rounds of a CI run).
    ServerRestart restartServer;
    SpareSink sink("Spare");
    ASSERT_TRUE(eventually([&] { return deviceByUID("Spare") != 0; }, 10s));
    RoutedTone routed(deviceByUID("Spare"));
    ASSERT_TRUE(routed.started);
    routed.source.capture = &routed.recorder.counted;
    std::string tone = writeTone("tone-in-step", 1000.0, 0.25f, 60.0);
    Background player({"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                       "--device=KWAmpDevice", tone});
    // The distance once it held over five polls (about five cycles): around
    // a change of quantum it differs for a cycle or two.
    auto settledLead = [&]() -> std::optional<double> {
        std::optional<double> last;
        int same = 0;
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            const double lead = routed.source.lead.load(std::memory_order_relaxed);
            same = last == lead ? same + 1 : 0;
            if (same == 5) return lead;
            last = lead;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    };
    auto renderedOn = [&](uint64_t calls) {
        return eventually([&] { return routed.source.calls.load() > calls; }, 10s);
    };
    ASSERT_TRUE(eventually([&] { return routed.source.calls.load() > 20 && routed.recorder.calls.load() > 20; }, 10s));
    ASSERT_EQ(u32(routed.speakers, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput), 0u)
        << "the output is not led by the capture";
    const std::optional<double> before = settledLead();
    ASSERT_TRUE(before);

    struct Change {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Change> changes = {
        // A recorder asking for a short latency mostly leaves the two even;
        // a quantum forced on the graph leaves the output a cycle ahead when
        // it is let go.
        {"a client forcing a quantum of 512 come and gone",
         [&] {
             Background recorder({"pw-record", "-P", "{ node.force-quantum = 512 }", "--target", "Speakers", "/dev/null"});
             EXPECT_TRUE(renderedOn(routed.source.calls.load() + 50));  // the graph at the forced quantum
             const uint64_t calls = routed.source.calls.load(), frames = routed.source.frames.load();
             EXPECT_TRUE(renderedOn(calls + 50));
             const double perCall = static_cast<double>(routed.source.frames.load() - frames) /
                                    static_cast<double>(routed.source.calls.load() - calls);
             EXPECT_NEAR(perCall, 512.0, 8.0) << "the quantum was not forced";
         }},
        {"the output's sink away for 300 ms and back",
         [&] {
             sink.unload();
             std::this_thread::sleep_for(300ms);
             sink.load();
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        ASSERT_TRUE(renderedOn(routed.source.calls.load() + 50));
        const std::optional<double> after = settledLead();
        ASSERT_TRUE(after);
        std::printf("[ figures  ] the capture's lead on its output: %.0f frames before, %.0f after %s\n", *before,
                    *after, change.what);
        EXPECT_NEAR(*after, *before, 1.0);
    }
}

}  // namespace
}  // namespace realserver
