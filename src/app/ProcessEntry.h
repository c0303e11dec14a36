#pragma once
// The process entry: the single-instance guard, then the application with the
// AppDelegate as its delegate, as an accessory process.

#include <functional>
#include <memory>

class AppDelegate;
class NSApplication;

extern NSApplication* app;
extern std::unique_ptr<AppDelegate> delegate;

// Runs kwAmp. A second copy writes "kwamp: already running" to standard
// error and returns 0 before anything else is made. Otherwise
// `connectAudioServer` installs the audio-server backend, and the application
// runs until it terminates. Returns the exit status.
int kwampMain(int argc, char** argv, const std::function<void()>& connectAudioServer);
