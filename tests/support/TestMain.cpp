// The entry of every test program: the manual clock is installed before any
// queue, timer or device exists, and the system log is kept in memory.
#include <gtest/gtest.h>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/SystemLog.h"

int main(int argc, char** argv) {
    dispatch::useManualClock();
    SystemLog::setCapture(true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
