/*
 * Registers a global googletest environment during static initialisation, before main runs the
 * tests. Set-up redirects the user's directories, then starts the bus, the application and the
 * tray in that order; teardown finishes the tray before removing the directory. home() reads the
 * shared gHome, so it may be called only between the two.
 */
#include "UiTestEnvironment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <memory>

#include "platform/ui/NSApplication.h"
#include "tray/TrayDesktop.h"

namespace {

std::unique_ptr<QTemporaryDir> gHome;

class UiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Qt reads this when the application is constructed, so it has to be set before
        // sharedApplication().
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        gHome = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(gHome->isValid());
        const QByteArray config = QDir(gHome->path()).filePath("config").toLocal8Bit();
        const QByteArray data = QDir(gHome->path()).filePath("data").toLocal8Bit();
        setenv("XDG_CONFIG_HOME", config.constData(), 1);
        setenv("XDG_DATA_HOME", data.constData(), 1);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromLocal8Bit(config));
        traytest::TrayDesktop::startBus();
        NSApplication::sharedApplication();
        traytest::TrayDesktop::startTray();
    }
    void TearDown() override {
        traytest::TrayDesktop::finish();
        gHome.reset();
    }
};

// Googletest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new UiEnvironment);

}  // namespace

QString uitest::home() { return gHome->path(); }
