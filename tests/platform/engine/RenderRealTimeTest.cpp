// The render path allocates nothing and takes no lock: the C allocator and
// the pthread lock entry points are interposed in this program
// (support/counting) and count the calls made on a thread while it runs the
// engine's I/O procedure. A decorating server marks those calls by wrapping
// every I/O procedure the engine registers. The sanitizers own the
// allocator, so under them the test is left out.

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "EngineFixture.h"
#include "platform/coreaudio/AudioServer.h"
#include "support/counting/HeapCounting.h"
#include "support/counting/LockCounting.h"

#if KWAMP_HEAP_COUNTING
namespace {

// Marks the calling thread as rendering: its heap calls and locks count.
void markRendering(bool on) {
    kwamptest::countHeapCallsOnThisThread(on);
    kwamptest::countLocksOnThisThread(on);
}

}  // namespace

namespace enginetest {
namespace {

// Forwards everything to the simulated server; the I/O procedures it
// registers run marked as rendering.
class MarkingServer final : public AudioServer {
public:
    explicit MarkingServer(std::shared_ptr<AudioServer> inner) : inner_(std::move(inner)) {}

    std::atomic<int64_t> cycles{0};

    bool hasProperty(AudioObjectID o, const AudioObjectPropertyAddress& a) override { return inner_->hasProperty(o, a); }
    OSStatus getPropertyDataSize(AudioObjectID o, const AudioObjectPropertyAddress& a, uint32_t qs, const void* q,
                                 uint32_t& size) override {
        return inner_->getPropertyDataSize(o, a, qs, q, size);
    }
    OSStatus getPropertyData(AudioObjectID o, const AudioObjectPropertyAddress& a, uint32_t qs, const void* q,
                             uint32_t& size, void* data) override {
        return inner_->getPropertyData(o, a, qs, q, size, data);
    }
    OSStatus setPropertyData(AudioObjectID o, const AudioObjectPropertyAddress& a, uint32_t qs, const void* q,
                             uint32_t size, const void* data) override {
        return inner_->setPropertyData(o, a, qs, q, size, data);
    }
    OSStatus addPropertyListener(AudioObjectID o, const AudioObjectPropertyAddress& a, DispatchQueue* queue,
                                 AudioObjectPropertyListenerBlock l) override {
        return inner_->addPropertyListener(o, a, queue, std::move(l));
    }
    OSStatus removePropertyListener(AudioObjectID o, const AudioObjectPropertyAddress& a, DispatchQueue* queue,
                                    const AudioObjectPropertyListenerBlock& l) override {
        return inner_->removePropertyListener(o, a, queue, l);
    }
    OSStatus createProcessTap(const CATapDescription& d, AudioObjectID& id) override {
        return inner_->createProcessTap(d, id);
    }
    OSStatus destroyProcessTap(AudioObjectID id) override { return inner_->destroyProcessTap(id); }
    OSStatus createAggregateDevice(const CFDictionary& d, AudioObjectID& id) override {
        return inner_->createAggregateDevice(d, id);
    }
    OSStatus destroyAggregateDevice(AudioObjectID id) override { return inner_->destroyAggregateDevice(id); }
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& outProcID) override {
        wrapped_.push_back(std::make_unique<Wrapped>(Wrapped{proc, clientData, this}));
        return inner_->createIOProcID(device, &marked, wrapped_.back().get(), outProcID);
    }
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override {
        return inner_->destroyIOProcID(device, procID);
    }
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override {
        return inner_->deviceStart(device, procID);
    }
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override {
        return inner_->deviceStop(device, procID);
    }

private:
    struct Wrapped {
        AudioDeviceIOProc proc;
        void* clientData;
        MarkingServer* server;
    };

    static OSStatus marked(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                           const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp* outputTime,
                           void* clientData) {
        auto* w = static_cast<Wrapped*>(clientData);
        w->server->cycles.fetch_add(1, std::memory_order_relaxed);
        markRendering(true);
        OSStatus status = w->proc(device, now, input, inputTime, output, outputTime, w->clientData);
        markRendering(false);
        return status;
    }

    std::shared_ptr<AudioServer> inner_;
    std::vector<std::unique_ptr<Wrapped>> wrapped_;
};

TEST_F(EngineTest, RenderMakesNoHeapCallsAndTakesNoLockInSteadyState) {
    // The counters see a heap call and a lock taken while marked.
    kwamptest::resetCountedHeapCalls();
    kwamptest::resetCountedLocks();
    markRendering(true);
    auto probe = std::make_unique<int>(1);
    {
        pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
    markRendering(false);
    ASSERT_GT(kwamptest::countedHeapCalls(), 0);
    ASSERT_GT(kwamptest::countedLocks(), 0);

    auto marking = std::make_shared<MarkingServer>(server);
    AudioServer::install(marking);
    // A device at another rate makes the output node convert as well; the
    // limiter works on the loud tone the mixer makes; a stereo device takes
    // the chain's channels as rendered, others have them mapped.
    struct Row {
        double deviceRate;
        bool limiter;
        uint32_t channels;
    };
    for (const Row row : {Row{48000.0, false, 2}, Row{44100.0, false, 2}, Row{48000.0, true, 2},
                          Row{44100.0, true, 2}, Row{48000.0, false, 1}, Row{44100.0, true, 4}}) {
        SCOPED_TRACE(::testing::Message() << "device at " << row.deviceRate << (row.limiter ? ", limiter" : "")
                                          << ", " << row.channels << " channels");
        AudioObjectID device = addDevice(row.deviceRate, row.channels);
        ToneSource source;
        Graph g;
        if (row.limiter) g.limiter = std::make_shared<AVAudioUnitPeakLimiter>();
        g.build(device, 48000.0, source);
        ASSERT_FALSE(g.start());
        advance(0.3);

        kwamptest::resetCountedHeapCalls();
        kwamptest::resetCountedLocks();
        int64_t cycles = marking->cycles.load();
        g.varispeed->setRate(1.002f);
        g.mixer->setOutputVolume(4.0f);
        advance(0.2);
        g.varispeed->setRate(0.91875f);
        g.mixer->setPan(-0.5f);
        advance(0.2);
        // Two gains in a row: the second cannot fold into the first's pass.
        g.engine->mainMixerNode().setOutputVolume(0.5f);
        advance(0.2);
        g.engine->reset();
        advance(0.2);
        EXPECT_EQ(kwamptest::countedHeapCalls(), 0);
        EXPECT_EQ(kwamptest::countedLocks(), 0);
        EXPECT_GT(marking->cycles.load() - cycles, 50);
        EXPECT_EQ(source.starts.load(), 2);
        g.engine->stop();
    }
    AudioServer::install(server);
}

}  // namespace
}  // namespace enginetest

#else

TEST(EngineRealTimeTest, RenderMakesNoHeapCallsAndTakesNoLockInSteadyState) { GTEST_SKIP() << "the sanitizers own the allocator"; }

#endif
