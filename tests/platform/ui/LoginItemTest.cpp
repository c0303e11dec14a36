/*
 * Checks how the login item is read, written and removed as a desktop file in the autostart
 * folder, using real files in a temporary directory. The fixture points the XDG variables there,
 * so entries are found under config and installed applications under data and system. Tests put
 * files in place by hand, call the shared LoginItem and compare its status, its errors and the
 * bytes on disk. The thread through them all is the mark X-KwAmp-LoginItem=true: it decides
 * whether a file counts as kwAmp's own and may be replaced or removed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/foundation/LoginItem.h"

namespace fs = std::filesystem;

namespace {

// A home of its own for each test: configuration, data and data dirs under a
// temporary directory; the program's environment is back afterwards.
class LoginItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        root_ = fs::path(dir_.path().toStdString());
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
            const char* value = std::getenv(name);
            // Copies the value, since a later setenv() may invalidate the pointer from getenv().
            // An unset variable is kept apart from an empty one so that TearDown can unset it
            // again.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

    // Replaces what the file held before. The temporary stream closes at the end of the statement,
    // so the text is on disk before the next call to LoginItem reads it.
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // A missing file reads as an empty string, so tests that care about its absence ask
    // fs::exists() instead.
    static std::string read(const fs::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path autostart() const { return root_ / "config/autostart/kwamp-login-item.desktop"; }
    fs::path installed() const { return root_ / "system/applications/io.github.kwamp.KwAmp.desktop"; }

    QTemporaryDir dir_;
    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    LoginItem& item = LoginItem::mainAppService();
};

// The main group carries both switches that turn an autostart entry off, and the second group has
// a Hidden line of its own. A copy made for registering must lose the first two and keep the last.
const char* const kInstalled =
    "[Desktop Entry]\nType=Application\nName=kwAmp\nExec=/usr/bin/kwamp\nHidden=true\n"
    "X-GNOME-Autostart-enabled=false\n\n[Desktop Action Other]\nHidden=true\n";

}  // namespace

TEST_F(LoginItemTest, StatusFollowsTheAutostartEntry) {
    using S = LoginItem::Status;
    // With neither an entry nor an installed desktop file the status is notFound; the installed
    // file alone turns it into notRegistered.
    EXPECT_EQ(item.status(), S::notFound);
    write(installed(), kInstalled);
    EXPECT_EQ(item.status(), S::notRegistered);

    struct Case {
        const char* entry;
        S expected;
    };
    // Given the mark, either Hidden=true or X-GNOME-Autostart-enabled=false is enough for
    // requiresApproval. Spaces around the equals sign and the order of keys make no difference,
    // while a commented line or a Hidden in another group does not switch the entry off.
    const Case cases[] = {
        {"[Desktop Entry]\nX-KwAmp-LoginItem=true\nExec=kwamp\n", S::enabled},
        {"[Desktop Entry]\nX-KwAmp-LoginItem=true\nExec=kwamp\nHidden=true\n", S::requiresApproval},
        {"[Desktop Entry]\nExec=kwamp\nX-GNOME-Autostart-enabled = false\nX-KwAmp-LoginItem = true\n",
         S::requiresApproval},
        {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\nX-KwAmp-LoginItem=true\n", S::enabled},
        {"[Desktop Entry]\nX-KwAmp-LoginItem=true\n#Hidden=true\n[Other]\nHidden=true\n", S::enabled},
        // Without kwAmp's mark in the main group the file is not kwAmp's entry.
        {"[Desktop Entry]\nExec=kwamp\n", S::notRegistered},
        {"[Desktop Entry]\nX-KwAmp-LoginItem=false\n", S::notRegistered},
        {"[Other]\nX-KwAmp-LoginItem=true\n", S::notRegistered},
        {"", S::notRegistered},
    };
    for (const Case& c : cases) {
        write(autostart(), c.entry);
        EXPECT_EQ(item.status(), c.expected) << c.entry;
    }
    // An entry counts even when the application is no longer installed.
    write(autostart(), "[Desktop Entry]\nX-KwAmp-LoginItem=true\n");
    fs::remove(installed());
    EXPECT_EQ(item.status(), S::enabled);
}

TEST_F(LoginItemTest, TheStatusCodesAreThePlatformOnes) {
    // Reordering the enumerators would shift these numbers without a compile error, so each one is
    // pinned.
    EXPECT_EQ(static_cast<int>(LoginItem::Status::notRegistered), 0);
    EXPECT_EQ(static_cast<int>(LoginItem::Status::enabled), 1);
    EXPECT_EQ(static_cast<int>(LoginItem::Status::requiresApproval), 2);
    EXPECT_EQ(static_cast<int>(LoginItem::Status::notFound), 3);
}

TEST_F(LoginItemTest, RegisteringWritesASwitchedOnCopyAndUnregisteringRemovesIt) {
    write(root_ / "data/applications/io.github.kwamp.KwAmp.desktop", kInstalled);  // the user's own install comes first
    // A decoy: had the system-wide file been picked over the user's, Exec=/wrong would show up in
    // the copy compared below.
    write(installed(), "[Desktop Entry]\nExec=/wrong\n");
    EXPECT_EQ(item.registerApp(), std::nullopt);
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    // The whole text is compared: the mark goes in directly after the group header, the two
    // switches of the main group are gone, and the rest, down to the Hidden line of the other
    // group, is carried over in order.
    EXPECT_EQ(read(autostart()),
              "[Desktop Entry]\nX-KwAmp-LoginItem=true\nType=Application\nName=kwAmp\nExec=/usr/bin/kwamp\n\n"
              "[Desktop Action Other]\nHidden=true\n");
    EXPECT_FALSE(fs::exists(autostart().string() + ".partial"));

    EXPECT_EQ(item.unregister(), std::nullopt);
    EXPECT_FALSE(fs::exists(autostart()));
    // The installed files are still there, so the status falls back to notRegistered and not to
    // notFound.
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
}

TEST_F(LoginItemTest, FailuresAreReportedWithTheirCode) {
    const auto notRegistered = item.unregister();
    ASSERT_TRUE(notRegistered.has_value());
    EXPECT_EQ(notRegistered->domain(), LoginItem::kErrorDomain);
    // This is the error code declared in LoginItem itself, not the value of the same name in
    // Status.
    EXPECT_EQ(notRegistered->code(), LoginItem::notRegistered);

    const auto notInstalled = item.registerApp();
    ASSERT_TRUE(notInstalled.has_value());
    EXPECT_EQ(notInstalled->code(), LoginItem::applicationNotFound);
    EXPECT_FALSE(fs::exists(autostart()));

    // The autostart folder cannot be made: a file is in its place.
    write(installed(), kInstalled);
    // A plain file where the folder should be makes creating it fail even for root, which removing
    // write permission would not do.
    write(root_ / "config/autostart", "not a folder");
    const auto blocked = item.registerApp();
    ASSERT_TRUE(blocked.has_value());
    EXPECT_EQ(blocked->code(), LoginItem::fileFailed);
}

TEST_F(LoginItemTest, RelativeOrMissingBaseDirectoriesFallBackToHome) {
    // HOME is not redirected by the fixture, so this test only asks for the path and writes
    // nothing: registering here would reach the real home directory.
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(LoginItem::autostartEntryPath(), fs::path(home) / ".config/autostart/kwamp-login-item.desktop");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(LoginItem::autostartEntryPath(), fs::path(home) / ".config/autostart/kwamp-login-item.desktop");
}

// What the user or the desktop's startup settings wrote stays as it was,
// whatever kwAmp registers or removes, and does not count as kwAmp's entry.
TEST_F(LoginItemTest, TheUsersOwnAutostartEntriesAreNeverTouched) {
    write(installed(), kInstalled);
    const std::string users = "[Desktop Entry]\nType=Application\nName=kwAmp\nExec=kwamp\n";
    // Two names that such an entry might well have, both different from the file name kwAmp
    // writes. They must come through a full round of registering and unregistering byte for byte.
    const fs::path userEntries[] = {root_ / "config/autostart/kwamp.desktop",
                                    root_ / "config/autostart/io.github.kwamp.KwAmp.desktop"};
    for (const fs::path& entry : userEntries) write(entry, users);

    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    const auto nothingToRemove = item.unregister();
    ASSERT_TRUE(nothingToRemove.has_value());
    EXPECT_EQ(nothingToRemove->code(), LoginItem::notRegistered);
    EXPECT_EQ(item.registerApp(), std::nullopt);
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    EXPECT_EQ(item.unregister(), std::nullopt);
    for (const fs::path& entry : userEntries) EXPECT_EQ(read(entry), users) << entry;

    // A file that has the entry's name without the mark is not kwAmp's either.
    write(autostart(), users);
    // Both calls have to return an error, as value() throws on an empty optional and so fails the
    // test. Registering refuses to overwrite the unmarked file and reports fileFailed.
    EXPECT_EQ(item.unregister().value().code(), LoginItem::notRegistered);
    EXPECT_EQ(item.registerApp().value().code(), LoginItem::fileFailed);
    EXPECT_EQ(read(autostart()), users);
}
