#pragma once
// What the queues, the clocks and the timer sources share inside the dispatch
// library. Not for use outside it.
//
// Invariant: every item handed to a worker queue (any queue but the main
// queue) is counted in `activity()` from the moment it is accepted until it
// has run and its captures are destroyed; an item a closed queue refuses is
// never counted. The manual clock relies on this to know when all the work it
// set off has finished.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace dispatch::detail {

class Activity {
public:
    void begin();
    void end();
    // Blocks until no accepted item is waiting or running.
    void waitIdle();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t outstanding_ = 0;
};

Activity& activity();

}  // namespace dispatch::detail
