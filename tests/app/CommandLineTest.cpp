// The command line, read before anything else, and `--restore-default`: the
// step a crash leaves undone, taken on its own.
#include <string>
#include <vector>

#include "AppFixture.h"
#include "app/CommandLine.h"
#include "device/CA.h"

namespace {

CommandLine parse(std::vector<std::string> arguments) {
    // The program name goes in before the pointers are taken, because an insertion can move the
    // strings and leave argv dangling.
    arguments.insert(arguments.begin(), "kwamp");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // The closing null is not counted in argc: for {"-v"}, argc is 2 and argv has three entries.
    argv.push_back(nullptr);
    return CommandLine::parse(static_cast<int>(arguments.size()), argv.data());
}

using Action = CommandLine::Action;

}  // namespace

TEST(CommandLineTest, EachCommandLineGetsItsAction) {
    struct Row {
        std::vector<std::string> arguments;
        Action action;
        std::string text;
    };
    const std::string hint = " (kwamp --help lists the options)\n";
    // The text is compared in full, newline included. With --restore-default and --version
    // together, printing wins and the restore is not chosen.
    const Row rows[] = {
        {{}, Action::run, ""},
        {{"--restore-default"}, Action::restoreDefault, ""},
        {{"--version"}, Action::print, std::string("kwamp ") + KWAMP_EXPECTED_VERSION + "\n"},
        {{"-v"}, Action::print, std::string("kwamp ") + KWAMP_EXPECTED_VERSION + "\n"},
        {{"--restore-default", "--version"}, Action::print, std::string("kwamp ") + KWAMP_EXPECTED_VERSION + "\n"},
        {{"--bogus"}, Action::fail, "kwamp: Unknown option 'bogus'." + hint},
        {{"-x"}, Action::fail, "kwamp: Unknown option 'x'." + hint},
        {{"--restore-default=now"}, Action::fail, "kwamp: Unexpected value after '--restore-default'." + hint},
        {{"speakers"}, Action::fail, "kwamp: unexpected argument 'speakers'." + hint},
    };
    for (const Row& row : rows) {
        // Just the first argument names the row, so a failure in either row that starts with
        // --restore-default carries the same trace; the expected action tells them apart.
        const std::string line = row.arguments.empty() ? "(none)" : row.arguments.front();
        SCOPED_TRACE(line);
        const CommandLine command = parse(row.arguments);
        EXPECT_EQ(command.action, row.action);
        EXPECT_EQ(command.text, row.text);
    }
}

TEST(CommandLineTest, HelpListsEveryOption) {
    for (const char* option : {"--help", "-h"}) {
        const CommandLine command = parse({option});
        ASSERT_EQ(command.action, Action::print) << option;
        for (const char* listed : {"-h, --help", "-v, --version", "--restore-default"}) {
            EXPECT_NE(command.text.find(listed), std::string::npos) << listed << " in\n" << command.text;
        }
        // Searching backwards from position 0 can match at index 0 alone, so this checks that the
        // text starts with "Usage: ".
        EXPECT_EQ(command.text.rfind("Usage: ", 0), 0u) << command.text;
    }
}

// The states a crash can leave the server in, and what the restore makes of each.
TEST_F(AppFixture, RestoringTheDefaultHandsItToTheFirstRealDeviceAndHidesTheVirtualDevice) {
    struct Row {
        const char* state;
        const char* defaultBefore;  // by UID
        bool shown;
        bool withRealDevices;
        int status;
        const char* defaultAfter;  // null: whatever the server makes of a hidden default
    };
    // In the first row Speakers is expected although Headphones was being routed to: SetUp adds
    // Speakers first, and the restore takes the first real device, not the last one used.
    const Row rows[] = {
        {"killed while routing to Headphones: the virtual device is the default", "KWAmpDevice", true, true, 0,
         "speakers"},
        {"killed after the user chose Headphones: the default is real already", "headphones", true, true, 0,
         "headphones"},
        {"nothing to restore: the virtual device is hidden and not the default", "headphones", false, true, 0,
         "headphones"},
        {"no real device is left to take the default", "KWAmpDevice", true, false, 1, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        // GoogleTest has already run SetUp for the first row, and will run TearDown after the
        // last. Swapping the fixture in between gives each row a new server, so no default, name
        // or removed device carries over.
        TearDown();
        SetUp();
        addDriver();
        CA::setDriverShown(driver, true);  // hidden, it cannot be the default
        server->setDefaultOutput(*CA::deviceByUID(row.defaultBefore));
        // The row's visibility is set after the default, since choosing the default needed the
        // device shown. In the third row this hides it again.
        CA::setDriverShown(driver, row.shown);
        CA::setDriverName(driver, "Headphones (kwAmp)");
        if (!row.withRealDevices) {
            server->removeDevice(speakers);
            server->removeDevice(headphones);
        }
        settle();
        EXPECT_EQ(restoreDefaultOutput(SoundServer{}), row.status);
        if (row.defaultAfter) {
            EXPECT_EQ(CA::defaultOutputDevice(), *CA::deviceByUID(row.defaultAfter));
        }
        // This holds in the last row too: with no real device to take the default the status is 1,
        // yet the virtual device must still end up hidden.
        EXPECT_FALSE(server->driverShown());
        EXPECT_TRUE(server->taps().empty());  // nothing was started
    }
}

TEST_F(AppFixture, RestoringTheDefaultWithoutAVirtualDeviceOrAServerChangesNothing) {
    // Headphones is the second real device, so a restore that wrongly handed the default to the
    // first one would show up here as Speakers.
    server->setDefaultOutput(headphones);
    EXPECT_EQ(restoreDefaultOutput(SoundServer{}), 0);
    EXPECT_EQ(CA::defaultOutputDevice(), headphones);

    addDriver();
    CA::setDriverShown(driver, true);
    server->setDefaultOutput(driver);
    // The simulated server still works; it is the SoundServer value that says nobody answered. The
    // restore must go by that, return 1 and leave the virtual device both default and shown,
    // though it could have changed them.
    EXPECT_EQ(restoreDefaultOutput(SoundServer{.answered = false, .address = "unix:/nowhere"}), 1);
    EXPECT_EQ(CA::defaultOutputDevice(), driver);
    EXPECT_TRUE(server->driverShown());
}
