#pragma once
// VolumeWatcher tells its owner, on the main thread, when the system's default
// output device changes and when the volume or mute of the current default
// output device changes.
//
// Invariant: once armed, `watched` holds exactly the volume and mute listeners
// registered on `device` (volume entries first, then mute, each in element
// order), with the handles that registered them; when `device` is 0, nothing
// but the default-output listener is registered.
//
// Threads: the server calls the listeners on `queue`; they touch no watcher
// state and only post a task to the main queue. Everything else (start, the
// re-arming, both callbacks, every field) belongs to the main thread.
//
// Lifetime: listeners and their tasks hold the watcher weakly, so a watcher
// that is gone leaves harmless listeners behind (there is no stop). The weak
// self comes from enable_shared_from_this; make() is the only way to create a
// watcher, so one is always owned by a shared_ptr.

#include <functional>
#include <memory>
#include <vector>

#include "platform/coreaudio/AudioHardware.h"
#include "platform/dispatch/Dispatch.h"

class VolumeWatcher : public std::enable_shared_from_this<VolumeWatcher> {
public:
    struct Watch {
        AudioObjectPropertyAddress address;
        AudioObjectPropertyListenerBlock block;
    };

    // Makes the queue "kwamp.watch"; registers nothing.
    static std::shared_ptr<VolumeWatcher> make();

    VolumeWatcher(const VolumeWatcher&) = delete;
    VolumeWatcher& operator=(const VolumeWatcher&) = delete;

    // Registers the default-output listener, then arms on the current default
    // output device. Calls neither callback. Call once, on the main thread.
    void start();

    // What the watcher is armed on (main thread): 0 and nothing when unarmed.
    AudioObjectID watchedDevice() const { return device; }
    const std::vector<Watch>& watchedListeners() const { return watched; }

private:
    VolumeWatcher();

    // Moves the volume and mute listeners to the current default output device.
    void rearm();
    AudioObjectPropertyListenerBlock makeVolumeListener();
    AudioObjectPropertyListenerBlock makeDefaultDeviceListener();

    std::shared_ptr<DispatchQueue> queue;
    AudioObjectID device = 0;
    std::vector<Watch> watched;

public:
    // Read when a notification's main-thread task runs, so the value set at
    // that moment is the one called.
    std::function<void()> onVolumeChange;
    std::function<void(AudioObjectID)> onDefaultDeviceChange;
};
