#pragma once
// The audio engine: a graph of nodes pulled by an output node bound to an
// audio-server device. Sound flows source -> varispeed -> mixer -> main mixer
// -> output, with a peak limiter between the mixer and the main mixer when
// one is wanted; the output node's unit takes kAudioOutputUnitProperty_CurrentDevice
// and then plays on that device, driven by the device's IO thread. A unit's
// render callback, installed on its input bus 0 with
// kAudioUnitProperty_SetRenderCallback, replaces whatever is connected there.
//
// Graph model: every node has one input and one output. connect() replaces
// the input of `to` and the output of `from`; detachNode() removes the node's
// connections; the engine's own main mixer feeds its output node. Mixers do
// not convert rates (they render at the rate they are pulled at); the
// varispeed converts by its rate times its input rate over its output rate,
// and the output node converts the chain's rate to the device's rate.
// Connections carry two channels; the output node maps them onto the device's
// channels (one: their average; more: the first two, the rest silent).
//
// Threads: nodes, the engine and formats are used from the main thread; the
// graph, the render callback and the device binding a start found stay in
// force until stop() (later changes apply at the next start). `rate`,
// `outputVolume`, `pan` and isRunning() may be read and set from any thread
// while the engine renders (the render thread sees the latest value).
//
// Real time: the render path (the device's IO thread) allocates nothing,
// takes no lock, makes no system call and never logs; everything it uses is
// sized when the nodes are made and when the engine starts.

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "platform/engine/AudioUnit.h"
#include "platform/engine/BlockFinish.h"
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

// The largest block any node renders at once; longer device cycles are
// rendered in blocks of this size.
constexpr uint32_t kAudioEngineMaxBlockFrames = 4096;

class AVAudioNode {
public:
    virtual ~AVAudioNode();
    AVAudioNode(const AVAudioNode&) = delete;
    AVAudioNode& operator=(const AVAudioNode&) = delete;

    AVAudioEngine* engine() const;  // the engine the node is attached to, or null

protected:
    AVAudioNode();

    // Render thread: renders the node's input (silence when it has none) into
    // two channels of `frames` (<= kAudioEngineMaxBlockFrames) frames, with
    // `finish` done to them.
    void pullInput(uint32_t frames, float* const* channels, const BlockFinish& finish = {});
    // The rates of the connections into and out of the node, as the last
    // start found them (0 when there is none).
    double inputRate() const;
    double outputRate() const;
    // Render thread: true once after a reset() that came while running; the
    // caller then drops its render state.
    bool takePendingReset();
    // Render thread: the node's input lets `frames` frames of its timeline go
    // by unrendered (the device missed that much time).
    void skipInput(double frames);

private:
    friend class AVAudioEngine;
    // Render thread: the node's output for `frames` frames into two channels,
    // with `finish` done to it (folded into the node's own last pass where it
    // has one).
    virtual void render(uint32_t frames, float* const* channels, const BlockFinish& finish) = 0;
    // Render thread: lets `frames` frames of the node's output timeline go by
    // unrendered; by default its input skips as many.
    virtual void skip(double frames) { skipInput(frames); }
    // Drops render state (history, positions). Called while nothing renders
    // the node, or on the render thread itself after a reset() while running.
    virtual void resetRenderState() {}
    // Main thread, when the engine starts: takes in what the render uses.
    virtual void prepareRender() {}

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A source node. This system never schedules anything on it: it renders silence.
class AVAudioPlayerNode : public AVAudioNode {
public:
    AVAudioPlayerNode();

private:
    void render(uint32_t frames, float* const* channels, const BlockFinish& finish) override;
};

// Resamples its input by `rate`: at rate r it consumes r input frames per
// output frame. Its input pulls come with time stamps of the input side:
// mSampleTime starts at 0 when the engine starts (and after reset()) and
// advances by the frames pulled, and by the input frames of any output time
// the device let go by unrendered.
class AVAudioUnitVarispeed : public AVAudioNode {
public:
    AVAudioUnitVarispeed();
    ~AVAudioUnitVarispeed() override;
    float rate() const;      // the rate the unit uses: the last one set, kept within [0.25, 4]
    void setRate(float rate);  // a value that is not a number is ignored
    AudioUnit audioUnit();

private:
    friend class AVAudioEngine;
    void render(uint32_t frames, float* const* channels, const BlockFinish& finish) override;
    void skip(double frames) override;
    void resetRenderState() override;
    void prepareRender() override;
    double inputPerOutput() const;

    struct Unit;
    std::unique_ptr<Unit> unit_;
};

// Applies outputVolume as a gain (default 1; a negative or non-number volume
// counts as 0) and pan in [-1, 1] as a balance (0: both channels unchanged;
// -1: the right channel silent). A change glides over one block. The gain
// is done by the input's own last pass (BlockFinish.h).
class AVAudioMixerNode : public AVAudioNode {
public:
    AVAudioMixerNode();
    ~AVAudioMixerNode() override;
    float outputVolume() const;
    void setOutputVolume(float volume);
    float pan() const;
    void setPan(float pan);  // kept within [-1, 1]; a value that is not a number is ignored

private:
    friend class AVAudioEngine;
    void render(uint32_t frames, float* const* channels, const BlockFinish& finish) override;
    void resetRenderState() override;

    struct State;
    std::unique_ptr<State> state_;
};

class PeakLimiter;

// Holds its input to the limiter's ceiling (PeakLimiter.h), delaying it by
// the limiter's look-ahead; sized for its input's rate at each start.
class AVAudioUnitPeakLimiter : public AVAudioNode {
public:
    AVAudioUnitPeakLimiter();
    ~AVAudioUnitPeakLimiter() override;
    // Frames the node delays its input by, as the last start sized it.
    uint32_t latencyFrames() const;

private:
    void render(uint32_t frames, float* const* channels, const BlockFinish& finish) override;
    void resetRenderState() override;
    void prepareRender() override;

    std::unique_ptr<PeakLimiter> limiter_;
};

class AVAudioOutputNode : public AVAudioNode {
public:
    AVAudioOutputNode();
    ~AVAudioOutputNode() override;
    AudioUnit audioUnit();

private:
    friend class AVAudioEngine;
    void render(uint32_t frames, float* const* channels, const BlockFinish& finish) override;
    void resetRenderState() override;
    // Registers and starts an I/O procedure on the bound device, rendering
    // the chain at `chainRate` (0: the device's own rate). An error object
    // when there is no device, it is gone or it refuses.
    std::optional<Error> startDevice(double chainRate);
    void stopDevice();

    struct Unit;
    std::unique_ptr<Unit> unit_;
};

class AVAudioEngine {
public:
    AVAudioEngine();
    ~AVAudioEngine();  // stops the engine
    AVAudioEngine(const AVAudioEngine&) = delete;
    AVAudioEngine& operator=(const AVAudioEngine&) = delete;

    // Attaching a node that belongs to another engine, or connecting a node
    // that is not attached here, does nothing. The main mixer and the output
    // node are the engine's own: they cannot be detached, the main mixer
    // always feeds the output node, and connections out of the main mixer or
    // into or out of the output node do nothing.
    void attachNode(const std::shared_ptr<AVAudioNode>& node);
    void detachNode(const std::shared_ptr<AVAudioNode>& node);
    void connect(const std::shared_ptr<AVAudioNode>& from, const std::shared_ptr<AVAudioNode>& to,
                 const AVAudioFormat& format);
    AVAudioMixerNode& mainMixerNode();
    std::shared_ptr<AVAudioMixerNode> mainMixerNodePtr();
    AVAudioOutputNode& outputNode();

    // Drops every node's render state: the varispeed's history and input
    // sample time, the mixers' glides. While running, the render thread
    // drops it before its next block.
    void reset();
    // Links the graph as it stands; startAndReturnError links it again and
    // reports what it cannot render. Nothing while running.
    void prepare();
    // Starts rendering on the output unit's device. False, with the error
    // filled in (domain "kwamp.engine", the status as code), when no device
    // is bound, the device is gone or refuses to play, or a connection the
    // output pulls has other than two channels or a rate that is not
    // positive (kAudioUnitErr_FormatNotSupported). True at once when running.
    bool startAndReturnError(std::optional<Error>* outError);
    // Stops and destroys the device's I/O procedure registration.
    void stop();
    bool isRunning() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
