#include "audio/ControllerSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/CapturePath.h"
#include "audio/RenderPath.h"
#include "audio/RingBuffer.h"
#include "platform/sim/SimAudioServer.h"

namespace {

// A controller whose release records the thread it happened on.
struct ReleaseRecord {
    std::atomic<int> releases{0};
    std::atomic<bool> allOnExpectedThread{true};
    std::thread::id expected = std::this_thread::get_id();
};

std::shared_ptr<AudioController> recordedController(ReleaseRecord& record) {
    return std::shared_ptr<AudioController>(new AudioController(), [&record](AudioController* controller) {
        if (std::this_thread::get_id() != record.expected) record.allOnExpectedThread = false;
        ++record.releases;
        delete controller;
    });
}

class ControllerSlotTest : public testing::Test {
protected:
    void TearDown() override { slot.reset(); }
    ControllerSlot slot;
};

TEST_F(ControllerSlotTest, EmptyUntilSet) {
    EXPECT_FALSE(slot);
    EXPECT_EQ(slot.get(), nullptr);
    const ControllerSlot::Borrow borrowed = slot.borrow();
    EXPECT_FALSE(borrowed);
    EXPECT_EQ(borrowed.get(), nullptr);
}

TEST_F(ControllerSlotTest, BorrowSeesTheControllerHeld) {
    const auto first = std::make_shared<AudioController>();
    const auto second = std::make_shared<AudioController>();
    slot.set(first);
    EXPECT_EQ(slot.get(), first);
    {
        const ControllerSlot::Borrow a = slot.borrow();
        const ControllerSlot::Borrow b = slot.borrow();  // borrows nest
        EXPECT_EQ(a.get(), first.get());
        EXPECT_EQ(b.get(), first.get());
    }
    slot.set(second);
    EXPECT_EQ(slot.get(), second);
    EXPECT_EQ(slot.borrow().get(), second.get());
    EXPECT_EQ(first.use_count(), 1);  // the slot let go of it
}

TEST_F(ControllerSlotTest, ReplacingOrClearingReleasesTheOldOne) {
    ReleaseRecord record;
    slot.set(recordedController(record));
    slot.set(recordedController(record));
    EXPECT_EQ(record.releases, 1);
    slot.reset();
    EXPECT_EQ(record.releases, 2);
    EXPECT_TRUE(record.allOnExpectedThread);
    EXPECT_FALSE(slot.borrow());
}

// The setter cannot release a controller while a borrow of it is open.
TEST_F(ControllerSlotTest, ReleaseWaitsForOpenBorrows) {
    ReleaseRecord record;
    slot.set(recordedController(record));
    std::atomic<bool> borrowed{false};
    std::atomic<bool> giveBack{false};
    std::atomic<bool> setterStarted{false};
    std::thread borrower([&] {
        const ControllerSlot::Borrow borrow = slot.borrow();
        borrowed = true;
        while (!giveBack) std::this_thread::yield();
        EXPECT_NE(borrow.get(), nullptr);
    });
    while (!borrowed) std::this_thread::yield();

    std::atomic<bool> go{false};
    std::thread setter([&] {
        while (!go) std::this_thread::yield();
        setterStarted = true;
        slot.reset();
    });
    record.expected = setter.get_id();  // before the setter may release
    go = true;
    while (!setterStarted) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    EXPECT_EQ(record.releases, 0);

    giveBack = true;
    borrower.join();
    setter.join();
    EXPECT_EQ(record.releases, 1);
    EXPECT_TRUE(record.allOnExpectedThread);
}

// The capture procedure and the render callback run on threads of their own
// while the main thread replaces and clears the process-wide slot. Once a
// replacement returns, the old controller is never touched again; every
// controller is released on the main thread; and every frame rendered is
// silence or captured audio in position order. Bounded by counts: the audio
// threads keep within a few cycles of each other, and the main thread swaps
// only after both have made progress.
TEST(ControllerSlotStress, AudioThreadsNeverUseAReleasedController) {
    constexpr int kSwaps = 200;
    constexpr int64_t kLead = 4;       // cycles either audio thread may run ahead
    constexpr int64_t kProgress = 3;   // cycles of each thread between two swaps
    constexpr uint32_t kFrames = 512;
    constexpr int64_t kPeriod = 8192;  // the captured signal counts positions modulo this

    const auto server = sim::SimAudioServer::install();
    const AudioObjectID driver = server->addVirtualDevice();
    const AudioObjectID output = server->addDevice({.uid = "speakers", .name = "Speakers"});

    std::atomic<int64_t> captured{0};
    std::atomic<int64_t> rendered{0};
    std::atomic<bool> done{false};
    std::atomic<int64_t> disorderedFrames{0};
    std::atomic<int64_t> audibleFrames{0};

    std::thread captureThread([&] {
        TestBufferList input({2 * kFrames}, 2);
        for (int64_t j = 0; !done; ++j) {
            while (j > rendered + kLead && !done) std::this_thread::yield();
            for (uint32_t i = 0; i < kFrames; ++i) {
                const auto value = static_cast<float>((j * kFrames + i) % kPeriod + 1);
                input.data(0)[2 * i] = value;
                input.data(0)[2 * i + 1] = -value;
            }
            const AudioTimeStamp time = timeStampAt(static_cast<double>(j * kFrames));
            captureIOCallback(driver, &time, input.get(), &time, nullptr, &time, nullptr);
            captured = j + 1;
        }
    });
    std::thread renderThread([&] {
        TestBufferList out = TestBufferList::mono(2, kFrames);
        for (int64_t i = 0; !done; ++i) {
            while (i > captured + kLead && !done) std::this_thread::yield();
            const AudioTimeStamp time = timeStampAt(static_cast<double>(i * kFrames));
            AudioUnitRenderActionFlags flags = 0;
            outputRenderCallback(nullptr, &flags, &time, 0, kFrames, out.get());
            const float* left = out.data(0);
            const float* right = out.data(1);
            for (uint32_t k = 0; k < kFrames; ++k) {
                if (left[k] == 0.0f) continue;
                ++audibleFrames;
                const bool follows = k == 0 || left[k - 1] == 0.0f ||
                                     left[k] == (left[k - 1] == static_cast<float>(kPeriod) ? 1.0f : left[k - 1] + 1.0f);
                if (right[k] != -left[k] || !follows) ++disorderedFrames;
            }
            rendered = i + 1;
        }
    });

    ReleaseRecord record;
    const auto waitForProgress = [&] {
        const int64_t c = captured + kProgress;
        const int64_t r = rendered + kProgress;
        while (captured < c || rendered < r) std::this_thread::yield();
    };
    int64_t pullsSeen = 0;
    int64_t framesSeen = 0;
    int64_t usedAfterRelease = 0;
    std::shared_ptr<AudioController> previous;
    for (int swap = 0; swap < kSwaps; ++swap) {
        std::shared_ptr<AudioController> next;
        if (swap % 5 != 4) {  // every fifth swap clears the slot
            next = recordedController(record);
            next->driverID = driver;
            next->outputID = output;
            next->ring = std::make_shared<RingBuffer>(2, 96000);
            next->captureRunning = true;
        }
        waitForProgress();
        audioController.set(next);
        if (previous) {
            const int64_t pulls = previous->outputPulls;
            const int64_t frames = previous->captureFrames;
            const double outputTime = previous->outputLastSampleTime;
            waitForProgress();
            if (previous->outputPulls != pulls || previous->captureFrames != frames ||
                previous->outputLastSampleTime != outputTime) {
                ++usedAfterRelease;
            }
            pullsSeen += pulls;
            framesSeen += frames;
        }
        previous = std::move(next);  // the one before is released here
    }
    audioController.reset();
    previous.reset();
    done = true;
    captureThread.join();
    renderThread.join();

    EXPECT_EQ(usedAfterRelease, 0);
    EXPECT_EQ(record.releases, kSwaps - kSwaps / 5);
    EXPECT_TRUE(record.allOnExpectedThread);
    EXPECT_EQ(disorderedFrames, 0);
    // The controllers really were used while they were in the slot.
    EXPECT_GT(pullsSeen, 0);
    EXPECT_GT(framesSeen, 0);
    EXPECT_GT(audibleFrames, 0);
}

}  // namespace
