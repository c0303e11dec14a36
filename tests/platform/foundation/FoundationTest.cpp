/*
 * Checks how an Error prints, how SystemLog formats, captures and mirrors lines, and how
 * ProcessInfo reads the environment and records a reason. The log is reached through static calls,
 * so its captured lines and two switches are shared by the tests in the process. A fixture
 * therefore empties the list before each log test and restores the switches after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/SystemLog.h"

namespace {

TEST(ErrorTest, PrintedFormCarriesDomainCodeAndDescription) {
    struct Case {
        Error error;
        const char* printed;
    };
    // The last row shows that an empty domain or text still keeps its place in the printed form,
    // quotes included.
    const Case cases[] = {
        {Error("kwamp", 2, "process tap creation failed"),
         "Error Domain=kwamp Code=2 \"process tap creation failed\""},
        {Error("engine", -10868, "format not supported"), "Error Domain=engine Code=-10868 \"format not supported\""},
        {Error("", 0, ""), "Error Domain= Code=0 \"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.description(), c.printed);
        // what() is held to the bare text of localizedDescription(), separately from the printed
        // form checked above.
        EXPECT_EQ(c.error.what(), c.error.localizedDescription());
    }
}

class SystemLogTest : public ::testing::Test {
protected:
    void SetUp() override { SystemLog::clearCaptured(); }
    // Runs after a failed assertion too, so a test that stopped with capture off or mirroring on
    // does not change what the next one sees. SetUp clears only the lines and relies on this for
    // the switches.
    void TearDown() override {
        SystemLog::setCapture(true);
        SystemLog::setMirrorToStandardError(false);
        SystemLog::clearCaptured();
    }
};

TEST_F(SystemLogTest, FormatsLinesAndKeepsThemInOrder) {
    SystemLog::log("kwamp: setDefaultOutputDevice(%d) status=%d readback=%d", 42, -50, 0);
    // %.0f rounds, so 47999.6 is expected as 48000 and not cut to 47999.
    SystemLog::log("kwamp: %u buffers, rate %.0f, name %s", 2u, 47999.6, "Speakers (kwAmp)");
    SystemLog::write("kwamp: driver unhidden + renamed");
    EXPECT_EQ(SystemLog::captured(), (std::vector<std::string>{
                                         "kwamp: setDefaultOutputDevice(42) status=-50 readback=0",
                                         "kwamp: 2 buffers, rate 48000, name Speakers (kwAmp)",
                                         "kwamp: driver unhidden + renamed",
                                     }));
    SystemLog::clearCaptured();
    EXPECT_TRUE(SystemLog::captured().empty());
}

TEST_F(SystemLogTest, LinesOfAnyLengthArriveWhole) {
    // Long enough to overrun a modest fixed-size buffer; the closing bar in the format shows that
    // the end of the line arrived as well.
    const std::string longText(5000, 'x');
    SystemLog::log("kwamp: %s|", longText.c_str());
    // An empty message still counts as a line: the expected list ends with an empty string.
    SystemLog::log("%s", "");
    EXPECT_EQ(SystemLog::captured(), (std::vector<std::string>{"kwamp: " + longText + "|", ""}));
}

TEST_F(SystemLogTest, CaptureAndMirrorFollowTheirSwitches) {
    SystemLog::setCapture(false);
    SystemLog::write("kwamp: not kept");
    SystemLog::setCapture(true);
    SystemLog::setMirrorToStandardError(true);
    ::testing::internal::CaptureStderr();
    SystemLog::write("kwamp: mirrored");
    // Mirroring goes off before the last write while capture stays on, so that line must reach the
    // list but not stderr.
    SystemLog::setMirrorToStandardError(false);
    SystemLog::write("kwamp: log only");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kwamp: mirrored\n");
    EXPECT_EQ(SystemLog::captured(), (std::vector<std::string>{"kwamp: mirrored", "kwamp: log only"}));
}

TEST_F(SystemLogTest, LinesFromManyThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) SystemLog::log("kwamp: thread %d line %d", t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    // Read only after the joins, when all 4 * 200 = 800 lines have been written.
    auto lines = SystemLog::captured();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "kwamp: thread %d line %d", &t, &i), 2) << line;
        // Must stop the test on failure, since t indexes next below.
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++);  // each thread's lines in its own order
    }
}

TEST(ProcessInfoTest, EnvironmentIsReadAfreshAndTellsEmptyFromAbsent) {
    const char* name = "KWAMP_TEST_VARIABLE";
    // The variable may be inherited from the shell that started the tests, so absence is
    // established first.
    unsetenv(name);
    EXPECT_EQ(ProcessInfo::environment(name), std::nullopt);
    setenv(name, "", 1);
    EXPECT_EQ(ProcessInfo::environment(name), std::optional<std::string>(""));
    setenv(name, "1", 1);
    EXPECT_EQ(ProcessInfo::environment(name), std::optional<std::string>("1"));
    unsetenv(name);
    EXPECT_EQ(ProcessInfo::environment(name), std::nullopt);
}

TEST(ProcessInfoTest, AutomaticTerminationReasonIsRecorded) {
    ProcessInfo::disableAutomaticTermination("audio routing");
    EXPECT_EQ(ProcessInfo::automaticTerminationDisabledReason(), std::optional<std::string>("audio routing"));
    // A second call replaces the first reason; it is neither ignored nor appended.
    ProcessInfo::disableAutomaticTermination("still routing");
    EXPECT_EQ(ProcessInfo::automaticTerminationDisabledReason(), std::optional<std::string>("still routing"));
}

}  // namespace
