#pragma once
// What the tests against a running server share: the connection through
// either backend, commands run against the same server (pactl, paplay,
// parecord), and waits that end by a deadline.
//
// The tests only run against a private server that
// scripts/private-sound-server.sh started (KWAMP_SOUND_DIR names it), never
// against a user's session; without one they skip, and with
// KWAMP_REQUIRE_SOUND_SERVER set they fail instead. The native PipeWire
// backend's runs skip on a private PulseAudio.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/AudioServer.h"

namespace realserver {

using namespace std::chrono_literals;

// Runs a command to its end (killed at the deadline); its exit status, or -1.
int run(const std::vector<std::string>& command, std::string* output = nullptr,
        std::chrono::milliseconds timeout = 10s);

// A command that runs until it is stopped (parecord), its output into
// `outputPath` when one is given.
class Background {
public:
    explicit Background(const std::vector<std::string>& command, const std::string& outputPath = {});
    ~Background();  // stops it
    // Asks it to end (SIGINT), as a user's Ctrl-C would, and waits for it.
    void stop();

private:
    pid_t pid_ = -1;
};

// A condition that other threads make true, waited for with a deadline.
class Flag {
public:
    template <class F>
    void update(F&& change) {
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, done);
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// The private server's directory for scratch files.
std::string scratchDirectory();
// Writes `seconds` of a two-channel float32 tone at 48 kHz for paplay --raw; returns its path.
std::string writeTone(const std::string& name, double frequency, float amplitude, double seconds);
// Reads a raw two-channel float32 recording.
std::vector<float> readRecording(const std::string& path);

struct Level {
    float peak = 0.0f;
    double rms = 0.0;
    size_t frames = 0;
    // Over the 5 ms blocks that hold sound (a peak above 0.01) only: the
    // median of their rms, the level of what came where a server dropped
    // some of the player's (a block a hole cuts into stands aside).
    double soundRms = 0.0;
    size_t soundFrames = 0;
};
// The level of channel `channel` of interleaved stereo samples, over `seconds`
// starting `skip` seconds after the first sample above 0.01 (the tone's onset).
std::optional<Level> levelAfterOnset(const std::vector<float>& interleaved, uint32_t channel, double skip,
                                     double seconds, double rate = 48000.0);

// The sink's description, as `pactl list sinks` gives it ("" when there is none).
std::string sinkDescription(const std::string& sink);
// How many sinks have that name.
int sinksNamed(const std::string& sink);
// Polls `condition` until it holds or the timeout passes; true when it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);
// Waits until the server's default sink is `sink` (the session manager
// follows a configured default a moment later); true when it is.
bool defaultSinkBecomes(const std::string& sink, std::chrono::milliseconds timeout = 5s);
// Makes `sink` the server's default as a user's choice does, asking again
// each second until the server's default is that sink (a session manager
// still setting up a sink just made passes it over when first asked), for at
// most 15 s; true when it is.
bool chooseDefaultSink(const std::string& sink);
// True when the private server is a PipeWire.
bool privatePipeWire();
// The server's default as its pulse server answers and, on PipeWire, as its
// metadata holds it (the user's choice and the session manager's answer):
// for a failure's message.
std::string serverDefaults();

// Allocations made through operator new on a thread while it counts.
void countAllocationsOnThisThread(bool counting);
long countedAllocations();

enum class Backend { pulse, pipewire };
std::string backendName(const testing::TestParamInfo<Backend>& info);

class RealServerTest : public testing::Test {
protected:
    // The backend under test: the libpulse one unless a suite says otherwise.
    virtual Backend backend() const { return Backend::pulse; }

    void SetUp() override;
    void TearDown() override;

    AudioObjectID deviceByUID(const std::string& uid);
    std::string name(AudioObjectID device);
    float volume(AudioObjectID device);
    uint32_t u32(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope);
    void setShown(AudioObjectID device, bool shown);
    void setPresentedName(AudioObjectID device, const std::string& name);

    std::shared_ptr<AudioServer> server_;
};

}  // namespace realserver
