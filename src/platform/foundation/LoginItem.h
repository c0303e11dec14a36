#pragma once
// The application's own login item: the desktop starts the application at
// login while the user's XDG autostart entry "kwamp.desktop" exists
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart). Registering makes
// that entry from the application's installed desktop file "kwamp.desktop"
// ($XDG_DATA_HOME/applications, else ~/.local/share/applications, then each
// of $XDG_DATA_DIRS/applications, else /usr/local/share and /usr/share).
// Every call looks at the files afresh, with the environment as it is then.

#include <filesystem>
#include <optional>

#include "platform/foundation/Error.h"

class LoginItem {
public:
    enum class Status : int {
        notRegistered = 0,
        enabled = 1,
        // The entry exists but the user has switched it off (Hidden=true or
        // X-GNOME-Autostart-enabled=false).
        requiresApproval = 2,
        // No entry, and no installed desktop file to make one from.
        notFound = 3,
    };

    // Failures carry this domain with one of these codes.
    static constexpr const char* kErrorDomain = "kwamp.loginitem";
    enum ErrorCode : long { applicationNotFound = 1, notRegistered = 2, fileFailed = 3 };

    static LoginItem& mainAppService();

    Status status() const;
    // Writes the autostart entry, switched on, replacing any earlier one.
    std::optional<Error> registerApp();
    // Removes the autostart entry; an error when there is none or it stays.
    std::optional<Error> unregister();

    // Where the autostart entry is; absent when neither XDG_CONFIG_HOME nor
    // HOME says where the user's configuration lives.
    static std::optional<std::filesystem::path> autostartEntryPath();
    // The installed desktop file, when there is one.
    static std::optional<std::filesystem::path> applicationEntryPath();
};
