// The statistics line: its exact format, when it is written, and the peaks
// it resets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "controller/ControllerFixture.h"

namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

// One statistics line, taken apart; absent when the line is not exactly of
// the statistics format.
struct StatsLine {
    long long frames = 0;
    // These stay text so that a test can compare the printed digits themselves, as with "1.50" or
    // "0.2500"; the one test that needs a number converts it with stod.
    std::string capPeak, outPeak, gain, rate;
    long long ringStart = 0, ringEnd = 0, readFrom = 0, readTo = 0;
    long long offset = 0, safety = 0, pulls = 0;
    // The format admits just 0 or 1 here, so -1 can't come from a parsed line.
    int outRunning = -1;

    // Capture group n of the pattern goes to the nth field in the order of declaration, so a new
    // item in the line shifts the index of each group behind it.
    static std::optional<StatsLine> parse(const std::string& line) {
        static const std::regex format(
            R"(kwamp: stats frames=(-?\d+) capPeak=(\d+\.\d{4}) outPeak=(\d+\.\d{4}) gain=(\d+\.\d{2}) )"
            R"(rate=(\d+\.\d{4}) ring=\[(-?\d+),(-?\d+)\] read=\[(-?\d+),(-?\d+)\] off=(-?\d+) saf=(-?\d+) )"
            R"(pulls=(-?\d+) outRunning=([01]))");
        std::smatch m;
        // regex_match must consume the whole line: text after outRunning, or a peak with three
        // decimals instead of four, gives nullopt.
        if (!std::regex_match(line, m, format)) return std::nullopt;
        StatsLine s;
        s.frames = std::stoll(m[1]);
        s.capPeak = m[2];
        s.outPeak = m[3];
        s.gain = m[4];
        s.rate = m[5];
        s.ringStart = std::stoll(m[6]);
        s.ringEnd = std::stoll(m[7]);
        s.readFrom = std::stoll(m[8]);
        s.readTo = std::stoll(m[9]);
        s.offset = std::stoll(m[10]);
        s.safety = std::stoll(m[11]);
        s.pulls = std::stoll(m[12]);
        s.outRunning = std::stoi(m[13]);
        return s;
    }
};

class StatisticsTest : public ControllerTest {
protected:
    // Speakers at 48000 and the virtual device at half volume; a boost of 3
    // gives a gain of 1.5.
    void startRouting() {
        speakers = addOutput();
        addVirtualDevice();
        server->setVolume(driver, 0, 0.5f);
        startController(speakers, 3.0f);
    }

    static std::vector<std::string> statsLines() { return linesStartingWith("kwamp: stats"); }

    // A line that doesn't parse is recorded as a failure and then left out, so the result can be
    // shorter than statsLines() and the test still runs on.
    static std::vector<StatsLine> parsedStatsLines() {
        std::vector<StatsLine> parsed;
        for (const std::string& line : statsLines()) {
            const std::optional<StatsLine> s = StatsLine::parse(line);
            EXPECT_TRUE(s) << "not of the statistics format: " << line;
            if (s) parsed.push_back(*s);
        }
        return parsed;
    }

    AudioObjectID speakers = 0;
};

// Absent and empty are separate cases because presence decides, not the value: an empty
// KWAMP_STATS must write lines just as "1" does.
class StatsEnvironmentTest : public StatisticsTest, public ::testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(StatsEnvironmentTest, ALineEveryTwoSecondsOnlyWhenTheVariableIsPresent) {
    if (GetParam()) setenv("KWAMP_STATS", GetParam()->c_str(), 1);
    startRouting();

    advanceSeconds(1.999);
    EXPECT_THAT(statsLines(), IsEmpty());
    advanceSeconds(0.001);
    // One factor serves all three cases. With the variable present, lines are due at 2, 4 and 6 s,
    // so three after the last advance; without it the product is 0 and the loop below has no
    // passes.
    const size_t perTick = GetParam() ? 1 : 0;
    EXPECT_THAT(statsLines(), SizeIs(perTick));
    advanceSeconds(4.0);
    ASSERT_THAT(statsLines(), SizeIs(3 * perTick));

    const std::vector<StatsLine> lines = parsedStatsLines();
    for (size_t i = 0; i < lines.size(); ++i) {
        const StatsLine& s = lines[i];
        EXPECT_EQ(s.gain, "1.50");
        EXPECT_EQ(s.safety, 1056);  // 0 + 32 + 512 + 512 of the devices' latencies
        EXPECT_EQ(s.outRunning, 1);
        EXPECT_GT(s.frames, 0);
        EXPECT_GT(s.pulls, 0);
        EXPECT_LE(s.ringEnd - s.ringStart, 96000);
        EXPECT_GT(s.readTo, s.readFrom);
        // Strict growth from line to line shows that capture and output both moved on between two
        // ticks; the first line has no predecessor to compare with.
        if (i > 0) {
            EXPECT_GT(s.frames, lines[i - 1].frames);
            EXPECT_GT(s.pulls, lines[i - 1].pulls);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Environment, StatsEnvironmentTest,
                         ::testing::Values(std::nullopt, std::optional<std::string>(""),
                                           std::optional<std::string>("1")),
                         [](const ::testing::TestParamInfo<std::optional<std::string>>& tested) {
                             return std::string(!tested.param ? "absent" : tested.param->empty() ? "empty" : "set");
                         });

// The variable is set only after 4 s of running, so the line that follows proves that the timer
// ticks without it and asks anew each time. Removing it must silence the ticks at 8 and 10 s.
TEST_F(StatisticsTest, TheEnvironmentIsLookedUpOnEveryTick) {
    startRouting();
    advanceSeconds(4.0);
    EXPECT_THAT(statsLines(), IsEmpty());
    setenv("KWAMP_STATS", "", 1);
    advanceSeconds(2.0);
    EXPECT_THAT(statsLines(), SizeIs(1));
    unsetenv("KWAMP_STATS");
    advanceSeconds(4.0);
    EXPECT_THAT(statsLines(), SizeIs(1));
}

TEST_F(StatisticsTest, PeaksCoverTheTimeSinceThePreviousLine) {
    setenv("KWAMP_STATS", "1", 1);
    startRouting();
    const sim::SimAudioServer::AppID app = server->play(driver, sim::Signal::tone(1000.0, 0.25f));
    advanceSeconds(2.0);
    server->stopPlaying(app);
    // The lines come at 2, 4 and 6 s. The third covers 4 to 6 s, which is silence throughout, so a
    // peak that was not reset would show there.
    advanceSeconds(4.0);  // the second line still sees the tail of the tone

    const std::vector<StatsLine> lines = parsedStatsLines();
    ASSERT_THAT(lines, SizeIs(3));
    EXPECT_EQ(lines[0].capPeak, "0.2500");
    // A peak taken after the gain would read 0.25 * 1.5 = 0.375 and fail.
    EXPECT_NEAR(std::stod(lines[0].outPeak), 0.25, 0.01);  // before the gain, after nothing but the ring
    EXPECT_EQ(lines[2].capPeak, "0.0000");
    EXPECT_EQ(lines[2].outPeak, "0.0000");
    // The zero peaks must come from silence and not from a standstill, so the counters have to
    // keep growing.
    EXPECT_GT(lines[2].frames, lines[1].frames);
    EXPECT_GT(lines[2].pulls, lines[1].pulls);
}

TEST_F(StatisticsTest, OutRunningShowsAStoppedEngineWhileCaptureGoesOn) {
    setenv("KWAMP_STATS", "1", 1);
    startRouting();
    const AudioObjectID headphones = addOutput({.name = "Headphones"});
    advanceSeconds(2.0);
    // Set after the controller has started and the first line is written, so the failure meets the
    // start that adopting the headphones needs.
    server->failCall(sim::Call::start, -9);
    controller->adoptOutput(headphones);
    advanceSeconds(2.0);

    const std::vector<StatsLine> lines = parsedStatsLines();
    ASSERT_THAT(lines, SizeIs(2));
    EXPECT_EQ(lines[0].outRunning, 1);
    EXPECT_EQ(lines[1].outRunning, 0);
    EXPECT_GT(lines[1].frames, lines[0].frames);
}

TEST_F(StatisticsTest, StartingTheTimerAgainLeavesOneTimer) {
    setenv("KWAMP_STATS", "1", 1);
    startRouting();
    // A second timer running beside the first would write six lines in these 6 s instead of three.
    access().startStats();
    advanceSeconds(6.0);
    EXPECT_THAT(statsLines(), SizeIs(3));
}

}  // namespace
