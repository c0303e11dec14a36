#pragma once
// The audio engine: a graph of nodes pulled by an output node bound to an
// audio-server device. Sound flows source -> varispeed -> mixer -> main mixer
// -> output; the output node's unit takes kAudioOutputUnitProperty_CurrentDevice
// and then plays on that device, driven by the device's IO thread. A unit's
// render callback, installed on its input bus 0 with
// kAudioUnitProperty_SetRenderCallback, replaces whatever is connected there.
//
// Nodes, the engine and formats are used from the main thread; `rate`,
// `outputVolume` and `pan` may also be read and set from any thread while
// the engine renders (the render thread sees the latest value).

#include <memory>
#include <optional>
#include <vector>

#include "platform/engine/AudioUnit.h"
#include "platform/foundation/Error.h"

class AVAudioEngine;

// Two-channel 32-bit float non-interleaved format at a given rate.
class AVAudioFormat {
public:
    // initStandardFormatWithSampleRate:channels:
    AVAudioFormat(double sampleRate, uint32_t channels);
    double sampleRate() const { return sampleRate_; }
    uint32_t channelCount() const { return channels_; }
    bool isInterleaved() const { return false; }

private:
    double sampleRate_;
    uint32_t channels_;
};

class AVAudioNode {
public:
    virtual ~AVAudioNode();
    AVAudioNode(const AVAudioNode&) = delete;
    AVAudioNode& operator=(const AVAudioNode&) = delete;

    AVAudioEngine* engine() const;  // the engine the node is attached to, or null

protected:
    AVAudioNode();

private:
    friend class AVAudioEngine;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A source node. This system never schedules anything on it.
class AVAudioPlayerNode : public AVAudioNode {
public:
    AVAudioPlayerNode();
};

// Resamples its input by `rate`: at rate r it consumes r input frames per
// output frame. Its input pulls come with time stamps of the input side.
class AVAudioUnitVarispeed : public AVAudioNode {
public:
    AVAudioUnitVarispeed();
    ~AVAudioUnitVarispeed() override;
    float rate() const;      // the rate the unit uses: the last one set, kept within [0.25, 4]
    void setRate(float rate);
    AudioUnit audioUnit();

private:
    friend class AVAudioEngine;
    struct Unit;
    std::unique_ptr<Unit> unit_;
};

class AVAudioMixerNode : public AVAudioNode {
public:
    AVAudioMixerNode();
    ~AVAudioMixerNode() override;
    float outputVolume() const;
    void setOutputVolume(float volume);
    float pan() const;
    void setPan(float pan);

private:
    friend class AVAudioEngine;
    struct State;
    std::unique_ptr<State> state_;
};

class AVAudioOutputNode : public AVAudioNode {
public:
    AVAudioOutputNode();
    ~AVAudioOutputNode() override;
    AudioUnit audioUnit();

private:
    friend class AVAudioEngine;
    struct Unit;
    std::unique_ptr<Unit> unit_;
};

class AVAudioEngine {
public:
    AVAudioEngine();
    ~AVAudioEngine();  // stops the engine
    AVAudioEngine(const AVAudioEngine&) = delete;
    AVAudioEngine& operator=(const AVAudioEngine&) = delete;

    void attachNode(const std::shared_ptr<AVAudioNode>& node);
    void detachNode(const std::shared_ptr<AVAudioNode>& node);
    void connect(const std::shared_ptr<AVAudioNode>& from, const std::shared_ptr<AVAudioNode>& to,
                 const AVAudioFormat& format);
    AVAudioMixerNode& mainMixerNode();
    std::shared_ptr<AVAudioMixerNode> mainMixerNodePtr();
    AVAudioOutputNode& outputNode();

    void reset();
    void prepare();
    // Starts rendering on the output unit's device. False, with the error
    // filled in, when the device is gone or refuses to play.
    bool startAndReturnError(std::optional<Error>* outError);
    void stop();
    bool isRunning() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
