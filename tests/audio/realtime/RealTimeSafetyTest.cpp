// The audio callbacks in steady state allocate nothing, free nothing and take
// no lock but the ring's bounds lock: a capture cycle that writes takes it
// exactly four times, a render that reads exactly once.
//
// How "no other lock" is shown: every lock a callback could reach goes
// through the pthread entry points (std::mutex, std::recursive_mutex,
// std::shared_mutex, condition variables and the allocator's slow paths all
// end there) or is a SpinLock, which counts itself. This program replaces the
// pthread mutex and rwlock entry points with counting ones that forward to
// the C library (support/LockCounting.h), and the global allocation
// functions with counting ones; only the measuring thread counts, so other
// threads of the process do not disturb the figures. The last test shows each instrument sees what it counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <ostream>
#include <string>

#include "audio/AudioTestSupport.h"
#include "audio/CapturePath.h"
#include "audio/ControllerSlot.h"
#include "audio/RenderPath.h"
#include "audio/RingBuffer.h"
#include "platform/sim/SimAudioServer.h"
#include "support/counting/LockCounting.h"

namespace {

struct Counts {
    uint64_t allocations = 0;
    uint64_t releases = 0;
    uint64_t pthreadLocks = 0;
};
thread_local bool counting = false;
thread_local Counts counts;

void* allocate(std::size_t size) {
    if (counting) ++counts.allocations;
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (counting) ++counts.allocations;
    const auto align = static_cast<std::size_t>(alignment);
    if (void* p = std::aligned_alloc(align, (size + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
void release(void* p) {
    if (p != nullptr && counting) ++counts.releases;
    std::free(p);
}

// Counts what `body` does on this thread.
template <typename Body>
Counts measure(Body&& body) {
    counts = {};
    kwamptest::resetCountedLocks();
    counting = true;
    kwamptest::countLocksOnThisThread(true);
    body();
    kwamptest::countLocksOnThisThread(false);
    counting = false;
    counts.pthreadLocks = static_cast<uint64_t>(kwamptest::countedLocks());
    return counts;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

constexpr uint32_t kFrames = 512;

enum class Input { interleavedStereo, twoMonoBuffers, oneMonoBuffer, nonFiniteStereo };

struct SteadyCase {
    std::string name;
    Input input;
    double renderLead;  // frames the render timeline runs ahead; behind, it reads before the ring's start, within its capacity
    friend std::ostream& operator<<(std::ostream& os, const SteadyCase& row) { return os << row.name; }
};

TestBufferList captureInput(Input input) {
    switch (input) {
        case Input::interleavedStereo: return TestBufferList({2 * kFrames}, 2, 0.25f);
        case Input::twoMonoBuffers: return TestBufferList::mono(2, kFrames, 0.25f);
        case Input::oneMonoBuffer: return TestBufferList::mono(1, kFrames, 0.25f);
        case Input::nonFiniteStereo: {
            TestBufferList list({2 * kFrames}, 2, std::numeric_limits<float>::infinity());
            for (uint32_t i = 0; i < 2 * kFrames; i += 3) list.data(0)[i] = std::numeric_limits<float>::quiet_NaN();
            return list;
        }
    }
    return TestBufferList::mono(1, kFrames);
}

// A running controller in the slot after its first capture cycle and its
// first render, which are allowed to allocate (the scratch blocks, the offset
// computation's device reads).
class RealTime : public testing::Test {
protected:
    void SetUp() override {
        server = sim::SimAudioServer::install();
        controller->driverID = server->addVirtualDevice();
        controller->outputID = server->addDevice({.uid = "speakers", .name = "Speakers"});
        controller->ring = std::make_shared<RingBuffer>(2, 96000);
        controller->captureRunning = true;
        audioController.set(controller);
    }
    void TearDown() override { audioController.reset(); }

    void captureCycle(TestBufferList& input) {
        const AudioTimeStamp time = timeStampAt(captureTime);
        captureIOCallback(1, &time, input.get(), &time, nullptr, &time, nullptr);
        captureTime += kFrames;
    }
    void renderCycle(double lead = 0.0) {
        const AudioTimeStamp time = timeStampAt(renderTime + lead);
        AudioUnitRenderActionFlags flags = 0;
        outputRenderCallback(nullptr, &flags, &time, 0, kFrames, output.get());
        renderTime += kFrames;
    }

    std::shared_ptr<sim::SimAudioServer> server;
    std::shared_ptr<AudioController> controller = std::make_shared<AudioController>();
    TestBufferList output = TestBufferList::mono(2, kFrames);
    double captureTime = 48000.0;
    double renderTime = 0.0;
};

class RealTimeSteady : public RealTime, public testing::WithParamInterface<SteadyCase> {};

TEST_P(RealTimeSteady, CyclesAllocateNothingAndTakeOnlyTheRingLock) {
    const SteadyCase& row = GetParam();
    TestBufferList input = captureInput(row.input);
    captureCycle(input);
    captureCycle(input);
    renderCycle();  // computes the offsets
    ASSERT_NE(controller->safetyOffset, 0.0);

    for (int cycle = 0; cycle < 64; ++cycle) {
        uint64_t captureLocks = 0;
        uint64_t renderLocks = 0;
        const Counts captureCounts = measure([&] {
            const uint64_t before = SpinLock::acquisitionsOnThisThread();
            captureCycle(input);
            captureLocks = SpinLock::acquisitionsOnThisThread() - before;
        });
        const Counts renderCounts = measure([&] {
            const uint64_t before = SpinLock::acquisitionsOnThisThread();
            renderCycle(row.renderLead);
            renderLocks = SpinLock::acquisitionsOnThisThread() - before;
        });
        ASSERT_EQ(captureLocks, 4u) << "cycle " << cycle;
        ASSERT_EQ(renderLocks, 1u) << "cycle " << cycle;
        ASSERT_EQ(captureCounts.allocations + renderCounts.allocations, 0u) << "cycle " << cycle;
        ASSERT_EQ(captureCounts.releases + renderCounts.releases, 0u) << "cycle " << cycle;
        ASSERT_EQ(captureCounts.pthreadLocks + renderCounts.pthreadLocks, 0u) << "cycle " << cycle;
        for (uint32_t b = 0; b < output.buffers(); ++b) {
            const std::vector<float> rendered = output.samples(b);
            ASSERT_TRUE(std::all_of(rendered.begin(), rendered.end(), [](float v) { return std::isfinite(v); }))
                << "cycle " << cycle;
        }
    }
    EXPECT_GT(controller->outputPulls, 60);
    EXPECT_EQ(controller->captureFrames, 66 * static_cast<int64_t>(kFrames));
}

INSTANTIATE_TEST_SUITE_P(Table, RealTimeSteady,
                         testing::Values(SteadyCase{"InterleavedStereo", Input::interleavedStereo, 0.0},
                                         SteadyCase{"TwoMonoBuffers", Input::twoMonoBuffers, 0.0},
                                         SteadyCase{"OneMonoBuffer", Input::oneMonoBuffer, 0.0},
                                         SteadyCase{"ReadingBehindTheRing", Input::interleavedStereo, -40000.0},
                                         SteadyCase{"NonFiniteCapture", Input::nonFiniteStereo, 0.0}),
                         CaseName());

// Cycles that are dropped, and renders with nothing to play, do not even
// reach the ring.
TEST_F(RealTime, DroppedAndSilentCyclesTakeNoLockAtAll) {
    TestBufferList stereo = captureInput(Input::interleavedStereo);
    TestBufferList oversized({2 * 4097}, 2);
    const auto expectNothing = [](const char* name, const std::function<void()>& cycle) {
        uint64_t locks = 0;
        const Counts c = measure([&] {
            const uint64_t before = SpinLock::acquisitionsOnThisThread();
            cycle();
            locks = SpinLock::acquisitionsOnThisThread() - before;
        });
        EXPECT_EQ(locks, 0u) << name;
        EXPECT_EQ(c.pthreadLocks, 0u) << name;
        EXPECT_EQ(c.allocations + c.releases, 0u) << name;
    };
    expectNothing("render before anything was captured", [&] { renderCycle(); });
    captureCycle(stereo);  // makes the scratch blocks
    expectNothing("oversized interleaved cycle", [&] { captureCycle(oversized); });
    audioController.reset();
    expectNothing("capture with an empty slot", [&] { captureCycle(stereo); });
    expectNothing("render with an empty slot", [&] { renderCycle(); });
    EXPECT_EQ(controller->captureFrames, static_cast<int64_t>(kFrames));
}

// Without this, a zero above could mean an instrument that sees nothing.
TEST(RealTimeInstruments, EachCounterSeesWhatItCounts) {
    std::mutex mutex;
    std::shared_mutex shared;
    SpinLock spin;
    uint64_t spins = 0;
    const Counts c = measure([&] {
        { const std::lock_guard<std::mutex> hold(mutex); }
        { const std::shared_lock<std::shared_mutex> hold(shared); }
        { const std::unique_lock<std::shared_mutex> hold(shared); }
        const uint64_t before = SpinLock::acquisitionsOnThisThread();
        spin.lock();
        spin.unlock();
        spins = SpinLock::acquisitionsOnThisThread() - before;
        // Through a volatile pointer: an optimiser may drop a new/delete
        // pair whose pointer goes nowhere else.
        int* volatile single = new int(1);
        delete single;
        const auto block = std::make_unique<float[]>(16);
        EXPECT_NE(block, nullptr);
    });
    EXPECT_EQ(c.pthreadLocks, 3u);
    EXPECT_EQ(spins, 1u);
    EXPECT_EQ(c.allocations, 2u);
    EXPECT_EQ(c.releases, 2u);
}

}  // namespace
