/*
 * Turns the process arguments into a single action with its text, and carries out the one action
 * that needs the sound system but not the application. Parsing only returns a value: printing and
 * exiting are left to the caller. The restore step works from a server probe made beforehand,
 * changes the devices through CA and reports by its exit status.
 */
#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>
#include <optional>

#include "BuildInfo.h"
#include "controller/AudioController.h"
#include "device/CA.h"
#include "platform/foundation/SystemLog.h"

namespace {

QCommandLineOption helpOption() { return QCommandLineOption({"h", "help"}, "Show this help and exit."); }
QCommandLineOption versionOption() { return QCommandLineOption({"v", "version"}, "Show the version and exit."); }
QCommandLineOption restoreOption() {
    return QCommandLineOption("restore-default",
                              "Make a real output device the default again if the virtual device is, hide the "
                              "virtual device, and exit (what quitting does; for after a crash).");
}

}  // namespace

CommandLine CommandLine::parse(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    // The parser takes the first entry as the program's name, so an argc of 0 still needs one.
    if (arguments.isEmpty()) arguments << QStringLiteral("kwamp");

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "kwAmp boosts the whole sound output from the tray: the desktop plays into its virtual output device, "
        "and kwAmp plays that on the real output at the device's volume times a boost of x1 to x10."));
    const QCommandLineOption help = helpOption();
    const QCommandLineOption version = versionOption();
    const QCommandLineOption restore = restoreOption();
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(restore);

    const auto failure = [](const QString& error) {
        return CommandLine{Action::fail, "kwamp: " + error.toStdString() + " (kwamp --help lists the options)\n"};
    };
    // parse, unlike process, neither prints nor exits on an error. Errors are dealt with first, so
    // --help beside an unknown option fails; after that help wins over version, and version over
    // restore.
    if (!parser.parse(arguments)) return failure(parser.errorText());
    if (!parser.positionalArguments().isEmpty()) {
        return failure(QStringLiteral("unexpected argument '%1'.").arg(parser.positionalArguments().constFirst()));
    }
    if (parser.isSet(help)) {
        // The usage line names the program from the application's arguments,
        // so one is made for the text alone; nothing else is started.
        int count = argc;
        // QCoreApplication keeps a reference to the count it is given, so count is declared before
        // it and outlives it.
        std::optional<QCoreApplication> naming;
        if (!QCoreApplication::instance()) naming.emplace(count, argv);
        return CommandLine{Action::print, parser.helpText().toStdString()};
    }
    if (parser.isSet(version)) return CommandLine{Action::print, std::string("kwamp ") + kwamp::kVersion + "\n"};
    if (parser.isSet(restore)) return CommandLine{Action::restoreDefault, {}};
    return CommandLine{};
}

int restoreDefaultOutput(const SoundServer& server) {
    if (!server.answered) {
        SystemLog::log("kwamp: no sound server answers at %s", server.address.c_str());
        return 1;
    }
    const auto driver = CA::deviceByUID(DRIVER_DEVICE_UID);
    if (!driver) return 0;  // no virtual device, so the default is not on it

    int status = 0;
    if (CA::defaultOutputDevice() == *driver) {
        const std::vector<AudioObjectID> real = CA::realOutputDevices(*driver);
        if (real.empty()) {
            SystemLog::log("kwamp: no real output device to make the default");
            status = 1;
        } else if (CA::setDefaultOutputDevice(real.front()) != 0) {
            status = 1;
        }
    }
    // Reached even when the default could not be moved, so a status of 1 does not mean that
    // nothing changed.
    CA::setDriverShown(*driver, false);
    return status;
}
