// The limiter's setting: read at launch (on unless stored off), and switched
// by the delegate's toggle, which stores the choice and applies it to the
// routing at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "AppFixture.h"
#include "platform/engine/PeakLimiter.h"
#include "platform/foundation/UserDefaults.h"

namespace {

class LimiterSettingTest : public AppFixture {
protected:
    float loudestSince(size_t from) const {
        const std::vector<float> samples = server->recording(speakers, 0);
        float largest = 0.0f;
        for (size_t n = from; n < samples.size(); ++n) largest = std::max(largest, std::fabs(samples[n]));
        return largest;
    }
    static std::optional<bool> stored() {
        const auto value = UserDefaults::standardUserDefaults().objectForKey("kwamp_limiter");
        return value ? UserDefaults::boolValue(*value) : std::nullopt;
    }
};

TEST_F(LimiterSettingTest, TheStoredChoiceIsReadAtLaunchAndAnythingButOffReadsAsOn) {
    addDriver();
    struct Row {
        const char* name;
        std::optional<QVariant> stored;
        bool on;
    };
    const std::vector<Row> rows{
        {"nothing", std::nullopt, true},
        {"off", QVariant(false), false},
        {"the text false", QVariant(QStringLiteral("false")), false},
        {"zero", QVariant(0), false},
        {"on", QVariant(true), true},
        {"a text", QVariant(QStringLiteral("quiet")), true},
        {"another number", QVariant(0.5), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.stored) {
            UserDefaults::standardUserDefaults().setObject(*row.stored, "kwamp_limiter");
        } else {
            UserDefaults::standardUserDefaults().removeObjectForKey("kwamp_limiter");
        }
        launch();
        ASSERT_NE(controller(), nullptr);
        EXPECT_EQ(delegate->isLimiterOn(), row.on);
        EXPECT_EQ(controller()->isLimiterEnabled(), row.on);
        quit();
        delegate = std::make_unique<AppDelegate>();
        NSApplication::sharedApplication().setDelegate(delegate.get());
    }
}

// A 0.5 tone at x10: held at the ceiling, five times full scale once the
// limiter is off, held again once it is back on.
TEST_F(LimiterSettingTest, TheToggleStoresTheChoiceAndTheRoutingFollowsAtOnce) {
    addDriver();
    server->setVolume(driver, 0, 1.0f);
    UserDefaults::standardUserDefaults().setFloat(10.0f, "kwamp_boost");
    launch();
    server->play(driver, sim::Signal::tone(1000.0, 0.5f));
    advance(1.0);
    EXPECT_LE(loudestSince(0), PeakLimiter::kCeiling);
    EXPECT_GT(loudestSince(0), 0.99f * PeakLimiter::kCeiling);

    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        delegate->toggleLimiter(nullptr);
        EXPECT_EQ(delegate->isLimiterOn(), on);
        EXPECT_EQ(stored(), on);
        EXPECT_EQ(controller()->isLimiterEnabled(), on);
        const size_t from = server->recording(speakers, 0).size() + 4800;
        advance(1.0);
        if (on) {
            EXPECT_LE(loudestSince(from), PeakLimiter::kCeiling);
        } else {
            EXPECT_NEAR(loudestSince(from), 5.0f, 0.01f);
        }
    }
}

// Without routing (before the launch, or after one that failed) the toggle
// only stores the choice, which the next launch uses.
TEST_F(LimiterSettingTest, WithoutRoutingTheToggleOnlyStoresTheChoice) {
    delegate->toggleLimiter(nullptr);
    EXPECT_EQ(stored(), false);
    EXPECT_EQ(controller(), nullptr);

    addDriver();
    delegate = std::make_unique<AppDelegate>();
    NSApplication::sharedApplication().setDelegate(delegate.get());
    launch();
    ASSERT_NE(controller(), nullptr);
    EXPECT_FALSE(controller()->isLimiterEnabled());
}

}  // namespace
