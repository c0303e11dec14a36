#pragma once
// The process-wide slot that holds the one AudioController. The main thread
// sets, replaces and clears it and reads it as a shared_ptr; the two audio
// callbacks, which are registered without a context pointer, borrow the
// controller for the length of one call.
//
// Invariant: a controller is released only on the main thread, and only once
// no borrow that could have seen it is still open. A borrow allocates
// nothing, takes no lock and never waits: it counts itself into the reader
// counter of the epoch it observed and loads the pointer. Replacing the
// controller publishes the new pointer, then flips the epoch twice, each time
// waiting (yielding) until the readers of the epoch just left have gone;
// after that no borrow can still hold the old pointer, and the main thread
// drops its reference. Two flips are needed because a borrow may count
// itself under an epoch that was already left.

#include <atomic>
#include <cstdint>
#include <memory>

class AudioController;

class ControllerSlot {
public:
    // A controller borrowed for one call. Empty when the slot was empty.
    class Borrow {
    public:
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;
        ~Borrow() { readers_->fetch_sub(1, std::memory_order_release); }

        explicit operator bool() const noexcept { return controller_ != nullptr; }
        AudioController* get() const noexcept { return controller_; }
        AudioController* operator->() const noexcept { return controller_; }
        AudioController& operator*() const noexcept { return *controller_; }

    private:
        friend class ControllerSlot;
        Borrow(std::atomic<int64_t>* readers, AudioController* controller) noexcept
            : readers_(readers), controller_(controller) {}

        std::atomic<int64_t>* readers_;
        AudioController* controller_;
    };

    ControllerSlot() = default;
    ControllerSlot(const ControllerSlot&) = delete;
    ControllerSlot& operator=(const ControllerSlot&) = delete;

    // Main thread. The controller held, or null.
    std::shared_ptr<AudioController> get() const { return owner_; }
    explicit operator bool() const noexcept { return owner_ != nullptr; }

    // Main thread. Holds `controller` from now on; the one held before is
    // released here, after every borrow that could see it has ended.
    void set(std::shared_ptr<AudioController> controller);
    void reset() { set(nullptr); }

    // Any thread, real-time safe.
    Borrow borrow() noexcept;

private:
    void waitForReaders(uint64_t epoch);

    std::shared_ptr<AudioController> owner_;  // main thread only
    std::atomic<AudioController*> current_{nullptr};
    std::atomic<uint64_t> epoch_{0};
    std::atomic<int64_t> readers_[2]{};
};

// The one controller of the process, empty until start-up creates it.
extern ControllerSlot audioController;
