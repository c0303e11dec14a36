/*
 * Drives a private sound server from the tests by running command-line tools as child processes,
 * and gives the fixture its connection through either backend. Commands go through spawn and reap,
 * their output comes back by way of a scratch file, and the sink queries and waits parse that
 * text. The fixture resets the server's sinks, connects, and installs the connection as the
 * process-wide AudioServer; on the way out it undoes this in reverse. Replaced global allocation
 * operators let a test count what one thread allocates, and tone and level helpers produce and
 * measure raw stereo samples.
 */
#include "platform/pulse/realserver/RealServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <new>
#include <numbers>
#include <sstream>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/foundation/Error.h"
#include "platform/pipewire/PipeWireServer.h"
#include "platform/pulse/ModuleArguments.h"
#include "platform/pulse/PulseAudioServer.h"

// POSIX leaves this declaration to the program. Handing it to posix_spawnp gives each child the
// test's own environment.
extern char** environ;

namespace {

thread_local bool tCounting = false;
// One total for the whole process, and nothing here sets it back to zero: a test compares the
// values before and after the stretch it measures.
std::atomic<long> gCounted{0};

}  // namespace

// Every allocation through operator new passes here, so that a thread can count its own.
void* operator new(size_t size) {
    if (tCounting) gCounted.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for exhaustion and throw, so an empty
    // request asks for one byte.
    if (void* memory = std::malloc(size > 0 ? size : 1)) return memory;
    throw std::bad_alloc();
}
// Goes through the single-object form, so an array is counted once. Since memory comes from
// malloc, the delete forms below must all end in free.
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }

namespace realserver {

void countAllocationsOnThisThread(bool counting) { tCounting = counting; }
long countedAllocations() { return gCounted.load(std::memory_order_relaxed); }

namespace {

// Starts a command found through PATH and returns its pid, or -1 when it could not start. With no
// outputPath the child shares the test's standard output. Its stdin is /dev/null, so a tool that
// reads input sees end of file instead of waiting on a terminal.
pid_t spawn(const std::vector<std::string>& command, const std::string* outputPath) {
    std::vector<char*> argv;
    // The pointers borrow the strings in `command`, which has to stay unchanged until the spawn
    // call returns; the closing null ends the list for exec.
    for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputPath != nullptr) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, and pid is unspecified after
    // a failure, hence the explicit -1.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child, killing it at the deadline; its exit status or -1.
int reap(pid_t pid, std::chrono::milliseconds timeout) {
    // A pidfd turns readable when its process exits, which lets poll wait for a child with a
    // timeout and without a SIGCHLD handler.
    int descriptor = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (descriptor >= 0) {
        pollfd ready{descriptor, POLLIN, 0};
        // Zero from poll means the time ran out. SIGKILL cannot be caught, so the waitpid below
        // then has an ending child to collect.
        if (poll(&ready, 1, static_cast<int>(timeout.count())) == 0) kill(pid, SIGKILL);
        close(descriptor);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // Only a normal exit has a status: exit code 3 gives 3, while a child ended by a signal,
    // including the kill above, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Being set is enough; the variable's value is not looked at.
bool required() { return std::getenv("KWAMP_REQUIRE_SOUND_SERVER") != nullptr; }

}  // namespace

int run(const std::vector<std::string>& command, std::string* output, std::chrono::milliseconds timeout) {
    // Each call that captures output truncates and reuses this one file, so two such calls must
    // not overlap.
    std::string path = scratchDirectory() + "/command-output";
    pid_t pid = spawn(command, output != nullptr ? &path : nullptr);
    if (pid < 0) return -1;
    int status = reap(pid, timeout);
    // Read only after the child has been reaped, when it can write no more. The text is handed
    // over even if the command failed; if it never started, `output` keeps what it held.
    if (output != nullptr) *output = readFile(path);
    return status;
}

Background::Background(const std::vector<std::string>& command, const std::string& outputPath)
    : pid_(spawn(command, outputPath.empty() ? nullptr : &outputPath)) {}

Background::~Background() { stop(); }

void Background::stop() {
    // Covers both a command that never started and a second stop, such as the destructor's after
    // an explicit call. Clearing pid_ below keeps a later signal from reaching another process
    // that has been given the same pid.
    if (pid_ < 0) return;
    kill(pid_, SIGINT);
    // Gives the command five seconds to finish after SIGINT before reap kills it.
    reap(pid_, 5s);
    pid_ = -1;
}

std::string scratchDirectory() {
    const char* directory = std::getenv("KWAMP_SOUND_DIR");
    return directory != nullptr ? directory : "/tmp";
}

std::string writeTone(const std::string& name, double frequency, float amplitude, double seconds) {
    std::string path = scratchDirectory() + "/" + name + ".raw";
    // Half a second gives 24000 frames, 48000 samples and 192000 bytes; a fraction of a frame is
    // dropped.
    auto frames = static_cast<size_t>(seconds * 48000.0);
    std::vector<float> samples(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        // The phase is computed from the frame index, so no rounding error builds up over a long
        // tone.
        auto value = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / 48000.0));
        samples[2 * i] = samples[2 * i + 1] = value;
    }
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return path;
}

std::vector<float> readRecording(const std::string& path) {
    std::string bytes = readFile(path);
    // Rounds down to whole floats: 10 bytes give 2 samples and the last 2 bytes are ignored. A
    // file that cannot be opened gives an empty recording.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// Finds the onset in the chosen channel, then measures the window in blocks. `channel` must be 0
// or 1, and `seconds` must span at least one frame because rms divides by the frame count.
std::optional<Level> levelAfterOnset(const std::vector<float>& interleaved, uint32_t channel, double skip,
                                     double seconds, double rate) {
    size_t frames = interleaved.size() / 2;
    size_t onset = 0;
    while (onset < frames && std::fabs(interleaved[2 * onset + channel]) <= 0.01f) ++onset;
    // With the onset at frame 1000, skip 0.5 and seconds 1 at 48 kHz, the window runs from frame
    // 25000 up to, not including, 73000.
    size_t begin = onset + static_cast<size_t>(skip * rate);
    size_t end = begin + static_cast<size_t>(seconds * rate);
    // A recording that ends inside the window gives no level rather than one over fewer frames.
    // Silence throughout puts the onset at the end and so lands here too.
    if (end > frames) return std::nullopt;
    Level level;
    double sum = 0.0;
    // 240 frames: whole periods of the tests' 1 kHz tones at 48 kHz.
    constexpr size_t kBlock = 240;
    std::vector<double> soundBlocks;
    for (size_t block = begin; block < end; block += kBlock) {
        float blockPeak = 0.0f;
        double blockSum = 0.0;
        // The last block may be shorter than the others, so its rms is divided by its own length.
        const size_t blockEnd = std::min(end, block + kBlock);
        for (size_t i = block; i < blockEnd; ++i) {
            float sample = interleaved[2 * i + channel];
            blockPeak = std::max(blockPeak, std::fabs(sample));
            blockSum += static_cast<double>(sample) * sample;
        }
        level.peak = std::max(level.peak, blockPeak);
        sum += blockSum;
        if (blockPeak > 0.01f) {
            soundBlocks.push_back(std::sqrt(blockSum / static_cast<double>(blockEnd - block)));
            level.soundFrames += blockEnd - block;
        }
    }
    level.frames = end - begin;
    // Silent blocks count here but not in soundRms. A tone of amplitude 0.5 has an rms of about
    // 0.354; with half of the blocks silent this gives 0.25, while soundRms stays at 0.354.
    level.rms = std::sqrt(sum / static_cast<double>(level.frames));
    if (!soundBlocks.empty()) {
        auto middle = soundBlocks.begin() + static_cast<long>(soundBlocks.size() / 2);
        // Puts only the median in place, reordering the rest, which is cheaper than a full sort.
        // For an even count it is the upper of the two middle values: index 2 of 4.
        std::nth_element(soundBlocks.begin(), middle, soundBlocks.end());
        level.soundRms = *middle;
    }
    return level;
}

std::string sinkDescription(const std::string& sink) {
    std::string listing;
    run({"pactl", "list", "sinks"}, &listing);
    std::istringstream lines(listing);
    std::string line;
    bool inSink = false;
    while (std::getline(lines, line)) {
        // Each Name line switches the match on or off, so the Description taken is the one that
        // follows the wanted name. Requiring position 0 with a single tab passes over more deeply
        // indented lines; 7 and 14 are the prefix lengths.
        if (line.find("\tName: ") == 0) inSink = line.substr(7) == sink;
        if (inSink && line.find("\tDescription: ") == 0) return line.substr(14);
    }
    return "";
}

int sinksNamed(const std::string& sink) {
    std::string listing;
    run({"pactl", "list", "short", "sinks"}, &listing);
    std::istringstream lines(listing);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        // Compares the whole second field, so a longer name that merely begins with `sink` is not
        // counted.
        if (name == sink) ++count;
    }
    return count;
}

std::string backendName(const testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::pipewire ? "pipewire" : "pulse";
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    // The sleep sits in the loop's step, so the condition is tested at once, even with a zero
    // timeout, and once more after the last sleep. A slow condition is not interrupted and can
    // overrun the deadline.
    for (auto deadline = std::chrono::steady_clock::now() + timeout;; std::this_thread::sleep_for(50ms)) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

bool defaultSinkBecomes(const std::string& sink, std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            std::string current;
            run({"pactl", "get-default-sink"}, &current);
            // pactl ends its answer with a newline, which the comparison has to include.
            return current == sink + "\n";
        },
        timeout);
}

bool chooseDefaultSink(const std::string& sink) {
    for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
        run({"pactl", "set-default-sink", sink});
        // This wait of up to a second also paces the loop, so the request is repeated about once a
        // second while the default stays elsewhere.
        if (defaultSinkBecomes(sink, 1s)) return true;
    }
    return false;
}

bool privatePipeWire() {
    // The variable is checked first because scratchDirectory falls back to /tmp, where a socket
    // would say nothing about a private server.
    return std::getenv("KWAMP_SOUND_DIR") != nullptr &&
           access((scratchDirectory() + "/runtime/pipewire-0").c_str(), F_OK) == 0;
}

namespace {

// The virtual device as the server was started with it: the null sink that
// the packaged drop-in loads through the pulse server. The native backend
// renames by making a node of its own, which the pulse server can list but
// not unload; the libpulse backend's renames, here and in the kwAmp tests
// that run after these, need the module back.
void restoreVirtualDeviceModule() {
    std::string modules;
    run({"pactl", "list", "short", "modules"}, &modules);
    if (modules.find("sink_name=KWAmpDevice") != std::string::npos) return;
    std::string sinks;
    run({"pactl", "list", "sinks"}, &sinks);
    std::istringstream lines(sinks);
    std::string line, objectID;
    bool inSink = false;
    while (std::getline(lines, line)) {
        if (line.find("\tName: ") == 0) inSink = line.substr(7) == "KWAmpDevice";
        auto at = line.find("object.id = \"");
        // The key and its opening quote take 13 characters. In a line with two tabs before
        // object.id = "57", `at` is 2, the value starts at 15 and the closing quote is at 17,
        // leaving the two characters 57.
        if (inSink && at != std::string::npos) objectID = line.substr(at + 13, line.find('"', at + 13) - at - 13);
    }
    if (objectID.empty()) return;
    run({"pw-cli", "destroy", objectID});
    // Destruction shows in the listing with a delay. Waiting up to about 5 s keeps the new sink
    // from being loaded while the old one still holds the name.
    for (int i = 0; i < 100 && sinksNamed("KWAmpDevice") > 0; ++i) std::this_thread::sleep_for(50ms);
    const char* config = std::getenv("KWAMP_VIRTUAL_DEVICE_CONFIG");
    std::ifstream file(config != nullptr ? config : "");
    std::stringstream text;
    text << file.rdbuf();
    std::optional<std::string> arguments = pulse::virtualDeviceArgumentsIn(text.str());
    // A failed assertion returns from this function only, before the module is loaded; the caller
    // carries on with the test marked as failed.
    ASSERT_TRUE(arguments) << "the private server names its virtual device's configuration";
    run({"pactl", "load-module", "module-null-sink", *arguments});
}

}  // namespace

std::string serverDefaults() {
    std::string defaults;
    run({"pactl", "get-default-sink"}, &defaults);
    defaults = "the pulse server's default sink: " + defaults;
    if (privatePipeWire()) {
        std::string metadata;
        run({"pw-metadata", "0"}, &metadata);
        defaults += "PipeWire's default metadata:\n" + metadata;
    }
    return defaults;
}

void RealServerTest::SetUp() {
    if (std::getenv("KWAMP_SOUND_DIR") == nullptr) {
        // FAIL and GTEST_SKIP both return from SetUp. The test body is then not run, but TearDown
        // still is, with server_ empty.
        if (required()) FAIL() << "KWAMP_REQUIRE_SOUND_SERVER is set but no private server runs";
        GTEST_SKIP() << "no private sound server: run under scripts/private-sound-server.sh";
    }
    if (backend() == Backend::pipewire && !privatePipeWire()) GTEST_SKIP() << "the private server is not PipeWire";
    // Has to precede the pactl commands below, which address the sink by name and would otherwise
    // adjust a node about to be replaced.
    if (backend() == Backend::pulse && privatePipeWire()) restoreVirtualDeviceModule();
    // Every test starts from the state the private server was started in.
    run({"pactl", "set-default-sink", "Speakers"});
    run({"pactl", "set-sink-volume", "KWAmpDevice", "100%"});
    run({"pactl", "set-sink-mute", "KWAmpDevice", "0"});
    run({"pactl", "set-sink-volume", "Speakers", "100%"});
    try {
        if (backend() == Backend::pipewire) {
            server_ = pipewire::PipeWireServer::connect("kwAmp test");
        } else {
            server_ = pulse::PulseAudioServer::connect("kwAmp test");
        }
    } catch (const Error& error) {
        if (required()) FAIL() << error.localizedDescription();
        GTEST_SKIP() << error.localizedDescription();
    }
    AudioServer::install(server_);
}

void RealServerTest::TearDown() {
    // Hides the device again while the connection is still installed, as a test may have left it
    // shown. There is no connection when SetUp skipped or failed.
    if (server_) {
        AudioObjectID driver = deviceByUID("KWAmpDevice");
        if (driver != 0) setShown(driver, false);
    }
    // Uninstalled before the fixture lets go of its own reference, so the process-wide server is
    // not left pointing at a finished test's connection.
    AudioServer::install(nullptr);
    server_.reset();
    if (privatePipeWire()) restoreVirtualDeviceModule();
}

AudioObjectID RealServerTest::deviceByUID(const std::string& uid) {
    AudioObjectPropertyAddress address{kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal, 0};
    CFStringRef text = CFStringCreateWithUTF8(uid);
    AudioObjectID id = 0;
    uint32_t size = sizeof(id);
    // The UID travels as the qualifier: the call gets the address of the string reference and the
    // size of that reference, not of the text. An error comes back as 0, the same as no device.
    OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof(text), &text, &size, &id);
    CFRelease(text);
    return status == 0 ? id : 0;
}

std::string RealServerTest::name(AudioObjectID device) {
    AudioObjectPropertyAddress address{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
    CFStringRef text = nullptr;
    uint32_t size = sizeof(text);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &text) != 0) return "?";
    std::string value = CFStringGetUTF8(text);
    // The property hands its caller a reference to the string, so it is released once the text has
    // been copied out.
    CFRelease(text);
    return value;
}

float RealServerTest::volume(AudioObjectID device) {
    AudioObjectPropertyAddress address{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0};
    // No real volume is negative, so a read that fails without writing shows up as -1. u32 uses
    // 0xFFFFFFFF in the same way.
    float value = -1.0f;
    uint32_t size = sizeof(value);
    AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &value);
    return value;
}

uint32_t RealServerTest::u32(AudioObjectID object, AudioObjectPropertySelector selector,
                             AudioObjectPropertyScope scope) {
    AudioObjectPropertyAddress address{selector, scope, 0};
    uint32_t value = 0xFFFFFFFF;
    uint32_t size = sizeof(value);
    AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
    return value;
}

void RealServerTest::setShown(AudioObjectID device, bool shown) {
    AudioObjectPropertyAddress address{fourCharCode("shwn"), kAudioObjectPropertyScopeGlobal, 0};
    // These are shared constants, not created objects, so unlike the string in setPresentedName
    // there is nothing to release.
    CFBooleanRef value = shown ? kCFBooleanTrue : kCFBooleanFalse;
    AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof(value), &value);
}

void RealServerTest::setPresentedName(AudioObjectID device, const std::string& text) {
    AudioObjectPropertyAddress address{fourCharCode("kwan"), kAudioObjectPropertyScopeGlobal, 0};
    CFStringRef value = CFStringCreateWithUTF8(text);
    AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof(value), &value);
    CFRelease(value);
}

}  // namespace realserver

// libpulse and libpipewire are not built for ThreadSanitizer: their own
// lock-free lists and atomics order what their threads share, out of the
// sanitizer's sight, so races reported inside them are not ours. Races in
// our code stay reported.
extern "C" const char* __tsan_default_suppressions() {
    // The sanitizer's runtime looks this function up by its unmangled name. Each line is one
    // suppression, with * matching any run of characters, such as a library's version.
    return "race:libpulsecommon-*.so\n"
           "race:libpulse.so.*\n"
           "race:libpipewire-0.3.so.*\n"
           "race:libspa-*.so\n";
}
