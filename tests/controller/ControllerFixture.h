#pragma once
// The controller's tests run on a fresh simulated server per test, on the
// manual clock: a real output device "Speakers" and the virtual device, a
// controller stored in the process-wide slot as start-up does, and a
// teardown that stops it and clears the slot before the server goes.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "audio/ControllerSlot.h"
#include "controller/AudioController.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/SystemLog.h"
#include "platform/sim/SimAudioServer.h"

class AudioControllerTestAccess {
public:
    explicit AudioControllerTestAccess(AudioController& controller) : c_(controller) {}

    AVAudioEngine& engine() { return *c_.outputEngine; }
    AVAudioMixerNode& gainMixer() { return *c_.gainMixer; }
    AVAudioUnitVarispeed& varispeed() { return *c_.varispeed; }
    AVAudioUnitPeakLimiter& limiter() { return *c_.limiter; }
    double driverRate() const { return c_.driverRate; }
    double outputRate() const { return c_.outputRate; }
    float initialRate() const { return c_.initialRate; }
    float lowestRate() const { return c_.lowestRate.load(); }
    float highestRate() const { return c_.highestRate.load(); }
    bool hasStatsTimer() const { return c_.statsTimer != nullptr; }
    bool hasPidTimer() const { return c_.pidTimer != nullptr; }
    void startStats() { c_.startStats(); }
    void teardownTapCapture() { c_.teardownTapCapture(); }

    // Frames held between the capture position and the start of the latest
    // read window, as drift control measures it.
    double distance() const {
        return c_.captureLastSampleTime.load() -
               (c_.outputLastSampleTime.load() + c_.sampleOffset.load() - c_.safetyOffset.load());
    }

private:
    AudioController& c_;
};

// The devices of a test.
struct OutputSpec {
    std::string name = "Speakers";
    double rate = 48000.0;
    double ppm = 0.0;
    uint32_t safetyOffset = 32;  // output scope
};
struct DriverSpec {
    double rate = 48000.0;
    double ppm = 0.0;
    bool acceptsRateChange = true;
    bool tapInterleaved = true;
    uint32_t safetyOffset = 0;  // input scope, which the capture aggregate reports too
};

// Names parameterised cases after their `name` field.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& tested) const {
        return tested.param.name;
    }
};

class ControllerTest : public ::testing::Test {
protected:
    static constexpr double rate = 48000.0;

    void SetUp() override {
        unsetenv("KWAMP_STATS");
        server = sim::SimAudioServer::install();
        SystemLog::clearCaptured();
    }

    void TearDown() override {
        if (controller) controller->stop();
        audioController.reset();
        controller.reset();
        clock().settle();
        unsetenv("KWAMP_STATS");
    }

    static dispatch::ManualClock& clock() { return static_cast<dispatch::ManualClock&>(dispatch::clock()); }
    static void advanceSeconds(double seconds) {
        clock().advance(std::llround(seconds * 1e9));
    }

    // A real output device, its UID its name in lower case.
    AudioObjectID addOutput(const OutputSpec& deviceSpec = {}) {
        sim::DeviceSpec device;
        device.uid = deviceSpec.name;
        for (char& ch : device.uid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        device.name = deviceSpec.name;
        device.nominalRate = deviceSpec.rate;
        device.ppm = deviceSpec.ppm;
        device.outputSafetyOffset = deviceSpec.safetyOffset;
        return server->addDevice(device);
    }
    AudioObjectID addVirtualDevice(const DriverSpec& deviceSpec = {}) {
        sim::VirtualDeviceSpec device;
        device.device.nominalRate = deviceSpec.rate;
        device.device.ppm = deviceSpec.ppm;
        device.device.acceptsRateChange = deviceSpec.acceptsRateChange;
        device.device.inputSafetyOffset = deviceSpec.safetyOffset;
        device.tapInterleaved = deviceSpec.tapInterleaved;
        driver = server->addVirtualDevice(device);
        return driver;
    }

    // Makes the controller, stores it in the slot and starts it; the error,
    // if any, propagates.
    void startController(AudioObjectID target, float boost = 1.0f) {
        controller = std::make_shared<AudioController>();
        controller->boost = boost;
        audioController.set(controller);
        controller->start(target);
    }

    AudioControllerTestAccess access() { return AudioControllerTestAccess(*controller); }

    // The captured log lines that begin with `prefix`.
    static std::vector<std::string> linesStartingWith(const std::string& prefix) {
        std::vector<std::string> lines;
        for (const std::string& line : SystemLog::captured()) {
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    std::shared_ptr<sim::SimAudioServer> server;
    std::shared_ptr<AudioController> controller;
    AudioObjectID driver = 0;
};
