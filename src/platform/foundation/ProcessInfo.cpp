/*
 * Reads environment variables and keeps one mutex-guarded reason for the whole process, which each
 * new call to disable termination replaces.
 */
#include "platform/foundation/ProcessInfo.h"

#include <cstdlib>
#include <mutex>

namespace ProcessInfo {
namespace {

struct Termination {
    std::mutex mutex;
    std::optional<std::string> reason;
};

Termination& termination() {
    // Never deleted, so a call made while static objects are being destroyed still finds a live
    // mutex.
    static auto* instance = new Termination;
    return *instance;
}

}  // namespace

std::optional<std::string> environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void disableAutomaticTermination(const std::string& reason) {
    std::lock_guard lock(termination().mutex);
    termination().reason = reason;
}

std::optional<std::string> automaticTerminationDisabledReason() {
    std::lock_guard lock(termination().mutex);
    return termination().reason;
}

}  // namespace ProcessInfo
