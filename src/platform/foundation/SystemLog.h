#pragma once
// The system log. Every line goes to syslog; it is mirrored to standard error
// when asked, and kept in memory while capture is on (tests read it back).
// Thread-safe; not for real-time threads.

#include <string>
#include <vector>

namespace SystemLog {

// printf-style: the system's own lines use %d, %u, %.0f and %s (for texts).
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void write(const std::string& line);

void setMirrorToStandardError(bool mirror);
void setCapture(bool capture);        // start (or stop) keeping lines in memory
std::vector<std::string> captured();  // the lines kept so far, oldest first
void clearCaptured();

}  // namespace SystemLog
