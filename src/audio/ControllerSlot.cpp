#include "audio/ControllerSlot.h"

#include <thread>
#include <utility>

ControllerSlot audioController;

// A borrow's count and pointer load and the main thread's pointer store,
// flips and counter loads are all sequentially consistent, so they fall into
// one order: a borrow whose count the main thread does not see loads its
// pointer after the new one was published, and so never sees the old one.
ControllerSlot::Borrow ControllerSlot::borrow() noexcept {
    const uint64_t epoch = epoch_.load(std::memory_order_seq_cst);
    std::atomic<int64_t>* readers = &readers_[epoch & 1];
    readers->fetch_add(1, std::memory_order_seq_cst);
    return Borrow(readers, current_.load(std::memory_order_seq_cst));
}

void ControllerSlot::set(std::shared_ptr<AudioController> controller) {
    std::shared_ptr<AudioController> previous = std::exchange(owner_, std::move(controller));
    current_.store(owner_.get(), std::memory_order_seq_cst);
    if (!previous) {
        return;
    }
    for (int flip = 0; flip < 2; ++flip) {
        const uint64_t left = epoch_.fetch_add(1, std::memory_order_seq_cst);
        waitForReaders(left);
    }
    // `previous` is the last owning reference unless the main thread keeps
    // another; either way it goes on this thread.
}

void ControllerSlot::waitForReaders(uint64_t epoch) {
    while (readers_[epoch & 1].load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
}
