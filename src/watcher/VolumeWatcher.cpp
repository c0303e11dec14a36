#include "watcher/VolumeWatcher.h"

#include "device/CA.h"

namespace {

constexpr AudioObjectPropertyAddress kDefaultOutputAddress{
    kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

// A listener that ignores what the server tells it and posts `task` to the
// main queue. It keeps the listener queue alive: the registrations outlive
// the watcher, and the server calls them on that queue.
AudioObjectPropertyListenerBlock makeForwardingListener(std::shared_ptr<DispatchQueue> queue,
                                                        std::function<void()> task) {
    return makeListenerBlock([queue = std::move(queue), task = std::move(task)](
                                 uint32_t, const AudioObjectPropertyAddress*) { DispatchQueue::main().async(task); });
}

}  // namespace

std::shared_ptr<VolumeWatcher> VolumeWatcher::make() { return std::shared_ptr<VolumeWatcher>(new VolumeWatcher()); }

VolumeWatcher::VolumeWatcher() : queue(DispatchQueue::makeSerial("kwamp.watch")) {}

void VolumeWatcher::start() {
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutputAddress, queue.get(),
                                        makeDefaultDeviceListener());
    rearm();
}

void VolumeWatcher::rearm() {
    for (const Watch& watch : watched) {
        AudioObjectRemovePropertyListenerBlock(device, &watch.address, queue.get(), watch.block);
    }
    watched.clear();

    device = CA::defaultOutputDevice();
    if (device == kAudioObjectUnknown) return;

    // The same probing as the volume and mute operations, so the listeners sit
    // exactly on the elements those operations read and write.
    for (AudioObjectPropertySelector selector : {kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyMute}) {
        for (uint32_t element : CA::elements(device, selector)) {
            const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeOutput, element};
            AudioObjectPropertyListenerBlock block = makeVolumeListener();
            AudioObjectAddPropertyListenerBlock(device, &address, queue.get(), block);
            watched.push_back({address, std::move(block)});
        }
    }
}

AudioObjectPropertyListenerBlock VolumeWatcher::makeVolumeListener() {
    return makeForwardingListener(queue, [weak = weak_from_this()] {
        const std::shared_ptr<VolumeWatcher> self = weak.lock();
        if (self && self->onVolumeChange) self->onVolumeChange();
    });
}

AudioObjectPropertyListenerBlock VolumeWatcher::makeDefaultDeviceListener() {
    return makeForwardingListener(queue, [weak = weak_from_this()] {
        const std::shared_ptr<VolumeWatcher> self = weak.lock();
        if (!self) return;
        self->rearm();
        if (self->onDefaultDeviceChange) self->onDefaultDeviceChange(CA::defaultOutputDevice());
    });
}
