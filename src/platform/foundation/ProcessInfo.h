#pragma once
// Process information: the environment and automatic termination.

#include <optional>
#include <string>

namespace ProcessInfo {

// The value of an environment variable, looked up afresh on every call;
// absent when the variable is not set (an empty value is present).
std::optional<std::string> environment(const std::string& name);

// The process opts out of being ended while idle. Linux has no such policy:
// the reason is recorded so that it can be read back.
void disableAutomaticTermination(const std::string& reason);
std::optional<std::string> automaticTerminationDisabledReason();

}  // namespace ProcessInfo
