#pragma once
// The application's own login item: the desktop starts the application at
// login while kwAmp's XDG autostart entry exists ($XDG_CONFIG_HOME/autostart,
// else ~/.config/autostart). That entry is kwAmp's alone: its own file name,
// "kwamp-login-item.desktop", and a key in its main group that marks it
// kwAmp's. An entry the user or the desktop's startup settings wrote
// ("kwamp.desktop", "<application ID>.desktop", or any file without the
// mark) is never written or removed here. Registering makes the entry from
// the application's installed desktop file "<application ID>.desktop"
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
        // kwAmp's entry exists but the user has switched it off (Hidden=true
        // or X-GNOME-Autostart-enabled=false).
        requiresApproval = 2,
        // No entry of kwAmp's, and no installed desktop file to make one from.
        notFound = 3,
    };

    // Failures carry this domain with one of these codes.
    static constexpr const char* kErrorDomain = "kwamp.loginitem";
    enum ErrorCode : long { applicationNotFound = 1, notRegistered = 2, fileFailed = 3 };

    static LoginItem& mainAppService();

    Status status() const;
    // Writes the autostart entry, switched on, replacing an earlier one of
    // kwAmp's; an error when a file that is not kwAmp's has its name.
    std::optional<Error> registerApp();
    // Removes the autostart entry; an error when there is none of kwAmp's or
    // it stays.
    std::optional<Error> unregister();

    // The key, set to "true" in the main group, that marks an entry kwAmp's.
    static constexpr const char* kMarkerKey = "X-KwAmp-LoginItem";

    // Where kwAmp's autostart entry is; absent when neither XDG_CONFIG_HOME
    // nor HOME says where the user's configuration lives.
    static std::optional<std::filesystem::path> autostartEntryPath();
    // The installed desktop file, when there is one.
    static std::optional<std::filesystem::path> applicationEntryPath();
};
