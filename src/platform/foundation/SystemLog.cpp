// One mutex orders the lines: syslog, the standard-error mirror and the
// in-memory capture see them in the same order.

#include "platform/foundation/SystemLog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace SystemLog {
namespace {

struct State {
    std::mutex mutex;
    bool opened = false;
    bool mirror = false;
    bool capture = false;
    std::vector<std::string> lines;
};

// Never freed: threads may still log while the process exits.
State& state() {
    static auto* instance = new State;
    return *instance;
}

}  // namespace

void log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line;
    if (length > 0) {
        line.resize(static_cast<std::size_t>(length));
        // vsnprintf writes a terminating NUL, for which std::string keeps room.
        std::vsnprintf(line.data(), line.size() + 1, format, again);
    }
    va_end(again);
    write(line);
}

void write(const std::string& line) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.opened) {
        openlog("kwamp", LOG_PID, LOG_USER);
        s.opened = true;
    }
    syslog(LOG_NOTICE, "%s", line.c_str());
    if (s.mirror) {
        std::fputs(line.c_str(), stderr);
        std::fputc('\n', stderr);
    }
    if (s.capture) s.lines.push_back(line);
}

void setMirrorToStandardError(bool mirror) {
    std::lock_guard lock(state().mutex);
    state().mirror = mirror;
}

void setCapture(bool capture) {
    std::lock_guard lock(state().mutex);
    state().capture = capture;
}

std::vector<std::string> captured() {
    std::lock_guard lock(state().mutex);
    return state().lines;
}

void clearCaptured() {
    std::lock_guard lock(state().mutex);
    state().lines.clear();
}

}  // namespace SystemLog
