/*
 * Turns starting at login on and off by creating or deleting one autostart entry, and reads its
 * state back from disk. The installed desktop file is parsed into lines that keep their raw text
 * beside the key and value found in it. Registering copies the raw text, leaves out the lines that
 * could switch the entry off and puts the mark in under the main group's header. Status,
 * overwriting and removal all go through the same ownership test, so a file without the mark is
 * left alone.
 */
#include "platform/foundation/LoginItem.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "BuildInfo.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryName = "kwamp-login-item.desktop";
constexpr const char* kMainGroup = "[Desktop Entry]";
constexpr const char* kHiddenKey = "Hidden";
constexpr const char* kGnomeEnabledKey = "X-GNOME-Autostart-enabled";

// An XDG base directory: the variable when it holds an absolute path, else
// the fallback under HOME.
std::optional<fs::path> baseDirectory(const char* variable, const char* underHome) {
    const char* value = std::getenv(variable);
    // A relative or empty value counts as unset, so the result is an absolute path or nothing.
    if (value && value[0] == '/') return fs::path(value);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / underHome;
    return std::nullopt;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// One line of a desktop file: the raw text for copying, the trimmed key and value for testing.
struct Line {
    std::string text;
    bool inMainGroup;
    std::string key;  // empty for a line that is not key=value
    std::string value;
};

std::optional<std::vector<Line>> readLines(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::vector<Line> lines;
    bool inMain = false;
    std::string text;
    while (std::getline(in, text)) {
        Line line{text, false, {}, {}};
        const std::string bare = trimmed(text);
        // A header line already belongs to the group it opens, and any other header ends the main
        // group.
        if (!bare.empty() && bare.front() == '[') {
            inMain = bare == kMainGroup;
        } else if (!bare.empty() && bare.front() != '#') {
            // Only the first equals sign splits: "Exec=env A=1 kwamp" gives the key "Exec" and the
            // value "env A=1 kwamp".
            const auto eq = bare.find('=');
            if (eq != std::string::npos) {
                line.key = trimmed(bare.substr(0, eq));
                line.value = trimmed(bare.substr(eq + 1));
            }
        }
        line.inMainGroup = inMain;
        lines.push_back(std::move(line));
    }
    return lines;
}

bool switchesOff(const Line& line) {
    if (!line.inMainGroup) return false;
    // Either key alone is enough; the values must match exactly, in lower case.
    return (line.key == kHiddenKey && line.value == "true") ||
           (line.key == kGnomeEnabledKey && line.value == "false");
}

bool marksKwamp(const Line& line) {
    return line.inMainGroup && line.key == LoginItem::kMarkerKey && line.value == "true";
}

// kwAmp's entry: the file at its path, when it carries the mark.
std::optional<std::vector<Line>> ownEntry(const fs::path& entry) {
    std::error_code ec;
    // A directory, a dangling link or a failed lookup ends here as not kwAmp's, without throwing.
    if (!fs::is_regular_file(entry, ec)) return std::nullopt;
    auto lines = readLines(entry);
    if (!lines) return std::nullopt;
    for (const Line& line : *lines) {
        if (marksKwamp(line)) return lines;
    }
    return std::nullopt;
}

std::string applicationEntryName() { return std::string(kwamp::kApplicationID) + ".desktop"; }

Error failure(long code, const std::string& description) {
    return Error(LoginItem::kErrorDomain, code, description);
}

}  // namespace

LoginItem& LoginItem::mainAppService() {
    static LoginItem service;
    return service;
}

std::optional<fs::path> LoginItem::autostartEntryPath() {
    const auto config = baseDirectory("XDG_CONFIG_HOME", ".config");
    if (!config) return std::nullopt;
    return *config / "autostart" / kEntryName;
}

std::optional<fs::path> LoginItem::applicationEntryPath() {
    std::vector<fs::path> roots;
    if (const auto dataHome = baseDirectory("XDG_DATA_HOME", ".local/share")) roots.push_back(*dataHome);
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::istringstream list(dirs && dirs[0] ? dirs : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(list, dir, ':');) {
        if (!dir.empty() && dir.front() == '/') roots.emplace_back(dir);
    }
    // The first match wins, so a desktop file under the user's data directory hides a system-wide
    // one.
    for (const fs::path& root : roots) {
        const fs::path candidate = root / "applications" / applicationEntryName();
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

LoginItem::Status LoginItem::status() const {
    const auto entry = autostartEntryPath();
    // An entry without the mark gives no lines, so it is reported below just as if there were no
    // entry.
    if (const auto lines = entry ? ownEntry(*entry) : std::nullopt) {
        for (const Line& line : *lines) {
            if (switchesOff(line)) return Status::requiresApproval;
        }
        return Status::enabled;
    }
    return applicationEntryPath() ? Status::notRegistered : Status::notFound;
}

std::optional<Error> LoginItem::registerApp() {
    const auto source = applicationEntryPath();
    if (!source) {
        return failure(applicationNotFound, "The application's desktop file " + applicationEntryName() +
                                                " is not installed.");
    }
    const auto entry = autostartEntryPath();
    if (!entry) return failure(fileFailed, "Neither XDG_CONFIG_HOME nor HOME is set.");
    const auto lines = readLines(*source);
    if (!lines) return failure(fileFailed, "Cannot read " + source->string() + ".");

    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as something that
    // exists. ownEntry finds no regular file behind it, and registering stops instead of replacing
    // the link.
    if (fs::exists(fs::symlink_status(*entry, ec)) && !ownEntry(*entry)) {
        return failure(fileFailed, entry->string() + " is not kwAmp's.");
    }
    fs::create_directories(entry->parent_path(), ec);
    // The code is tested, not the return value, which is also false when the directory is already
    // there.
    if (ec) return failure(fileFailed, "Cannot create " + entry->parent_path().string() + ": " + ec.message());
    // Written aside and moved into place, so that the desktop never reads a
    // half-written entry.
    const fs::path partial = entry->string() + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        bool marked = false;
        for (const Line& line : *lines) {
            // Only the main group is filtered; the same keys in other groups are copied. An old
            // mark goes too, so that the key is not there twice. "[Desktop Entry]", "Name=x",
            // "Hidden=true" comes out as "[Desktop Entry]", the mark, "Name=x".
            const bool dropped = line.inMainGroup && (line.key == kHiddenKey || line.key == kGnomeEnabledKey ||
                                                      line.key == kMarkerKey);
            if (!dropped) out << line.text << '\n';
            if (!marked && trimmed(line.text) == kMainGroup) {
                out << kMarkerKey << "=true\n";
                marked = true;
            }
        }
        // Pushes the buffered text out, so that a full disk shows in the stream's state before the
        // check below.
        out.flush();
        if (!marked) {
            fs::remove(partial, ec);
            return failure(fileFailed, source->string() + " has no " + kMainGroup + " group.");
        }
        if (!out) {
            fs::remove(partial, ec);
            return failure(fileFailed, "Cannot write " + partial.string() + ".");
        }
    }
    fs::rename(partial, *entry, ec);
    if (ec) {
        // A second code, so that the clean-up does not overwrite the rename's error before it goes
        // into the message.
        std::error_code ignored;
        fs::remove(partial, ignored);
        return failure(fileFailed, "Cannot write " + entry->string() + ": " + ec.message());
    }
    return std::nullopt;
}

std::optional<Error> LoginItem::unregister() {
    const auto entry = autostartEntryPath();
    // A file of this name without the mark gets the same answer as no file, and stays.
    if (!entry || !ownEntry(*entry)) return failure(notRegistered, "The login item is not registered.");
    std::error_code ec;
    // Removing a file that has vanished since the test sets no error, so that counts as success.
    fs::remove(*entry, ec);
    if (ec) return failure(fileFailed, "Cannot remove " + entry->string() + ": " + ec.message());
    return std::nullopt;
}
