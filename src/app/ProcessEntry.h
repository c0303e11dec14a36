#pragma once
// The process entry: the command line, the single-instance guard, then the
// application with the AppDelegate as its delegate, as an accessory process.

#include <functional>
#include <memory>

#include "app/SoundServer.h"

class AppDelegate;
class NSApplication;

extern NSApplication* app;
extern std::unique_ptr<AppDelegate> delegate;

// Runs kwAmp. `--help`, `--version` and a bad command line are answered
// before anything else is made. Then a second copy writes "kwamp: already
// running" to standard error and returns 0. Otherwise `connectAudioServer`
// installs the audio-server backend and says what it found; with
// `--restore-default` the default output is handed back, else the
// application runs until it terminates. Returns the exit status.
int kwampMain(int argc, char** argv, const std::function<SoundServer()>& connectAudioServer);
