#pragma once
// The front's way to the backend in force: no lock, no reference count.
// Null when no backend is installed.

class AudioServer;

AudioServer* installedAudioServer();
