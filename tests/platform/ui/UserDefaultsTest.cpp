/*
 * Checks that settings survive being stored and read back, and which stored values count as a
 * float or a truth value. The fixture's tests write through the shared UserDefaults object and
 * look into the configuration file in the temporary home; the two table tests call the static
 * conversions directly and store nothing.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <cfloat>
#include <limits>

#include "UiTestEnvironment.h"
#include "platform/foundation/UserDefaults.h"

namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The defaults object outlives each test, and some tests begin by expecting no value, so
        // the keys have to be removed.
        defaults.removeObjectForKey("kwamp_boost");
        defaults.removeObjectForKey("kwamp_limiter");
    }
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
};

}  // namespace

TEST_F(UserDefaultsTest, AFloatComesBackAsTheSameFloat) {
    EXPECT_EQ(defaults.objectForKey("kwamp_boost"), std::nullopt);
    // 0.1f has no exact binary form and 1e-7f needs an exponent, so a store that wrote too few
    // digits would fail the exact comparison. 1.5f has to stay last, as the file is searched for
    // it below.
    for (float boost : {10.0f, 0.1f, 12.0f, 1e-7f, 1.5f}) {
        defaults.setFloat(boost, "kwamp_boost");
        const auto stored = defaults.objectForKey("kwamp_boost");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(UserDefaults::floatValue(*stored), boost);
    }
    // It is in the user's configuration file, as a number.
    QFile file(QDir(uitest::home()).filePath("config/kwamp/kwamp.conf"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("kwamp_boost=1.5"));
}

TEST_F(UserDefaultsTest, ATextIsATextUnlessItReadsAsANumber) {
    defaults.setObject(QString("loud"), "kwamp_boost");
    const auto text = defaults.objectForKey("kwamp_boost");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->toString(), "loud");
    EXPECT_EQ(UserDefaults::floatValue(*text), std::nullopt);

    // A text that went through the store reads as a number, while floatValue refuses a QString
    // "1.5" given to it directly. The conversion therefore belongs to storing and reading, not to
    // floatValue.
    defaults.setObject(QString("2.5"), "kwamp_boost");
    EXPECT_EQ(UserDefaults::floatValue(*defaults.objectForKey("kwamp_boost")), 2.5f);

    defaults.removeObjectForKey("kwamp_boost");
    EXPECT_EQ(defaults.objectForKey("kwamp_boost"), std::nullopt);
}

TEST(UserDefaultsFloatValue, OnlyFiniteNumbersWithinTheFloatRangeRead) {
    struct Case {
        QVariant value;
        std::optional<float> expected;
    };
    // 1e300 is finite as a double but beyond the largest float, about 3.4e38, so it gives no value
    // instead of infinity. A bool is refused although QVariant could convert it to 1.
    const Case cases[] = {
        {QVariant(1.5f), 1.5f},
        {QVariant(0.5), 0.5f},
        {QVariant(12), 12.0f},
        {QVariant(-3LL), -3.0f},
        {QVariant(1e300), std::nullopt},
        {QVariant(std::numeric_limits<double>::infinity()), std::nullopt},
        {QVariant(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {QVariant(true), std::nullopt},
        {QVariant(QString("1.5")), std::nullopt},
        {QVariant(QStringList{"1"}), std::nullopt},
        {QVariant(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(UserDefaults::floatValue(c.value), c.expected) << c.value.toString().toStdString();
}

TEST_F(UserDefaultsTest, ATruthValueComesBackAsTheSameTruthValue) {
    // true comes last because the file is checked for it afterwards.
    for (bool on : {false, true}) {
        defaults.setBool(on, "kwamp_limiter");
        const auto stored = defaults.objectForKey("kwamp_limiter");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(UserDefaults::boolValue(*stored), on);
    }
    QFile file(QDir(uitest::home()).filePath("config/kwamp/kwamp.conf"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("kwamp_limiter=true"));
}

TEST(UserDefaultsBoolValue, OnlyTruthValuesTheirNamesAndOneOrZeroRead) {
    struct Case {
        QVariant value;
        std::optional<bool> expected;
    };
    // Names match in any case, so "TRUE" reads as true. Of the numbers only 1 and 0 are accepted:
    // 2.0 gives no value instead of counting as true.
    const Case cases[] = {
        {QVariant(true), true},
        {QVariant(false), false},
        {QVariant(QString("TRUE")), true},
        {QVariant(QString("false")), false},
        {QVariant(1.0), true},
        {QVariant(0), false},
        {QVariant(2.0), std::nullopt},
        {QVariant(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {QVariant(QString("yes please")), std::nullopt},
        {QVariant(QString("")), std::nullopt},
        {QVariant(QStringList{"true"}), std::nullopt},
        {QVariant(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(UserDefaults::boolValue(c.value), c.expected) << c.value.toString().toStdString();
}
