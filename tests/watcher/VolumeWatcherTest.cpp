/*
 * Tests VolumeWatcher against a simulated audio server: which listeners it registers, how it moves
 * them when the default output changes, and when and on which thread its callbacks run. A test
 * adds devices, starts a watcher, changes the server's state and then calls settle(), which runs
 * the queued main-thread tasks; before that, no callback has happened. Listeners are checked from
 * both sides, by the watcher's own list and by the server's counts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/sim/SimAudioServer.h"
#include "watcher/VolumeWatcher.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

AudioObjectPropertyAddress volume(uint32_t element) {
    return {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, element};
}

AudioObjectPropertyAddress mute(uint32_t element) {
    return {kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, element};
}

constexpr AudioObjectPropertyAddress kDefaultOutput{kAudioHardwarePropertyDefaultOutputDevice,
                                                    kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

// Every address on which a listener could sit for a device's controls: the
// main element and channels 1 to 31 of both selectors.
std::vector<AudioObjectPropertyAddress> everyControlAddress() {
    // 32 elements with two selectors each give 64 addresses.
    std::vector<AudioObjectPropertyAddress> all;
    for (uint32_t element = 0; element <= 31; ++element) {
        all.push_back(volume(element));
        all.push_back(mute(element));
    }
    return all;
}

// Recorded calls of the two callbacks, with whether each ran on the main thread.
struct Calls {
    int volume = 0;
    std::vector<AudioObjectID> defaults;
    // Starts true and can only turn false, so it also holds when no callback ran; tests that rely
    // on it check the number of calls as well.
    bool allOnMainThread = true;
};

class VolumeWatcherTest : public ::testing::Test {
protected:
    void SetUp() override { server = sim::SimAudioServer::install(); }

    // The cast is unchecked, so these tests need a ManualClock as the installed dispatch clock.
    static void settle() { static_cast<dispatch::ManualClock&>(dispatch::clock()).settle(); }

    // Sets the callbacks before start() and settles once, so a call made during start-up would
    // show in the record. The callbacks share ownership of the record, which therefore outlives
    // the test's use of the watcher.
    std::shared_ptr<VolumeWatcher> startedWatcher(const std::shared_ptr<Calls>& calls) {
        auto watcher = VolumeWatcher::make();
        watcher->onVolumeChange = [calls] {
            calls->allOnMainThread = calls->allOnMainThread && dispatch::isMainThread();
            ++calls->volume;
        };
        watcher->onDefaultDeviceChange = [calls](AudioObjectID device) {
            calls->allOnMainThread = calls->allOnMainThread && dispatch::isMainThread();
            calls->defaults.push_back(device);
        };
        watcher->start();
        settle();
        return watcher;
    }

    // Keeps the watcher's order, which the ElementsAreArray checks compare as well.
    std::vector<AudioObjectPropertyAddress> addressesWatched(const VolumeWatcher& watcher) {
        std::vector<AudioObjectPropertyAddress> addresses;
        for (const VolumeWatcher::Watch& watch : watcher.watchedListeners()) addresses.push_back(watch.address);
        return addresses;
    }

    // One listener on each of `expected` and none on any other control address
    // of `device`.
    void expectListenersExactlyOn(AudioObjectID device, const std::vector<AudioObjectPropertyAddress>& expected) {
        for (const AudioObjectPropertyAddress& address : everyControlAddress()) {
            const bool wanted = std::find(expected.begin(), expected.end(), address) != expected.end();
            // Comparing exact counts catches a doubled listener on a wanted address as well as a
            // stray one elsewhere.
            EXPECT_EQ(server->listenerCount(device, address), wanted ? 1u : 0u)
                << "device " << device << " selector " << address.mSelector << " element " << address.mElement;
        }
    }

    std::shared_ptr<sim::SimAudioServer> server;
};

TEST_F(VolumeWatcherTest, StartArmsOnTheDefaultDeviceWithOneEntryPerProbedElement) {
    const struct {
        std::vector<uint32_t> volumeElements;
        std::vector<uint32_t> muteElements;
        // Volume entries come before mute entries. Where element 0 exists it stands alone,
        // otherwise each channel gets an entry: in the third case volume {0, 1, 2} gives only
        // volume(0), while mute {2, 5} gives both mute(2) and mute(5).
        std::vector<AudioObjectPropertyAddress> watched;
    } cases[] = {
        {{0}, {0}, {volume(0), mute(0)}},
        {{1, 2}, {}, {volume(1), volume(2)}},
        {{0, 1, 2}, {2, 5}, {volume(0), mute(2), mute(5)}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        // A new server for each case, so that the case's device is the only one and becomes the
        // default output.
        server = sim::SimAudioServer::install();
        const AudioObjectID device = server->addDevice(
            {.uid = "d", .name = "D", .volumeElements = c.volumeElements, .muteElements = c.muteElements});
        auto calls = std::make_shared<Calls>();
        auto watcher = startedWatcher(calls);

        EXPECT_EQ(watcher->watchedDevice(), device);
        EXPECT_THAT(addressesWatched(*watcher), ElementsAreArray(c.watched));
        expectListenersExactlyOn(device, c.watched);
        EXPECT_EQ(server->listenerCount(kAudioObjectSystemObject, kDefaultOutput), 1u);
        // The extra one is the default-output listener: the third case expects 1 + 3 = 4, the last
        // just 1.
        EXPECT_EQ(server->listenerCount(), 1 + c.watched.size());
        EXPECT_EQ(calls->volume, 0);
        EXPECT_THAT(calls->defaults, IsEmpty());
    }
}

TEST_F(VolumeWatcherTest, SwitchingBackAndForthKeepsListenersOnlyOnTheCurrentDevice) {
    const AudioObjectID a = server->addDevice({.uid = "a", .name = "A"});
    const AudioObjectID b =
        server->addDevice({.uid = "b", .name = "B", .volumeElements = {1, 2}, .muteElements = {1, 2}});
    const std::vector<AudioObjectPropertyAddress> onA{volume(0), mute(0)};
    const std::vector<AudioObjectPropertyAddress> onB{volume(1), volume(2), mute(1), mute(2)};
    auto calls = std::make_shared<Calls>();
    auto watcher = startedWatcher(calls);

    std::vector<AudioObjectID> expectedDefaults;
    for (int i = 0; i < 6; ++i) {
        // The watcher starts on a, so going to b on even rounds makes every round a real change.
        // The six rounds must report b, a, b, a, b, a.
        const bool toB = i % 2 == 0;
        server->setDefaultOutput(toB ? b : a);
        settle();
        expectedDefaults.push_back(toB ? b : a);

        EXPECT_EQ(watcher->watchedDevice(), toB ? b : a);
        EXPECT_THAT(addressesWatched(*watcher), ElementsAreArray(toB ? onB : onA));
        expectListenersExactlyOn(b, toB ? onB : std::vector<AudioObjectPropertyAddress>{});
        expectListenersExactlyOn(a, toB ? std::vector<AudioObjectPropertyAddress>{} : onA);
        // On b that is 1 + 4 = 5 listeners, on a 1 + 2 = 3. A listener left behind by an earlier
        // round would push the total up.
        EXPECT_EQ(server->listenerCount(), 1 + (toB ? onB : onA).size());
    }
    EXPECT_EQ(calls->defaults, expectedDefaults);
    EXPECT_TRUE(calls->allOnMainThread);
}

TEST_F(VolumeWatcherTest, DefaultDeviceCallbackRunsOnTheMainThreadAfterTheRearm) {
    const AudioObjectID a = server->addDevice({.uid = "a", .name = "A"});
    const AudioObjectID b = server->addDevice({.uid = "b", .name = "B"});
    auto watcher = VolumeWatcher::make();
    struct Seen {
        AudioObjectID device = 0;
        bool onMainThread = false;
        // 99 equals neither expected count, so a field that was never filled in can't pass.
        size_t listenersOnA = 99;
        size_t listenersOnB = 99;
    };
    std::vector<Seen> seen;
    watcher->onDefaultDeviceChange = [&](AudioObjectID device) {
        // The counts are taken inside the callback, since checking after settle() could not tell
        // whether the listeners moved before or after it ran.
        seen.push_back({device, dispatch::isMainThread(), server->listenerCount(a, volume(0)),
                        server->listenerCount(b, volume(0))});
    };
    watcher->start();
    settle();

    server->setDefaultOutput(b);
    // The hop to the main thread: nothing is called before the main queue runs.
    EXPECT_THAT(seen, IsEmpty());
    settle();

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].device, b);
    EXPECT_TRUE(seen[0].onMainThread);
    EXPECT_EQ(seen[0].listenersOnA, 0u);
    EXPECT_EQ(seen[0].listenersOnB, 1u);
}

TEST_F(VolumeWatcherTest, AnUnreadableDefaultOutputLeavesTheWatcherUnarmedAndReportsZero) {
    const AudioObjectID a = server->addDevice({.uid = "a", .name = "A"});
    const AudioObjectID b = server->addDevice({.uid = "b", .name = "B"});
    auto calls = std::make_shared<Calls>();
    auto watcher = startedWatcher(calls);
    ASSERT_EQ(watcher->watchedDevice(), a);

    // Only reading the property fails. Setting it still notifies the watcher, whose own read then
    // gets no device, so it drops a's listeners and reports 0.
    server->failProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, sim::PropertyOp::read,
                         kAudioHardwareUnspecifiedError);
    server->setDefaultOutput(b);
    settle();
    EXPECT_EQ(watcher->watchedDevice(), 0u);
    EXPECT_THAT(watcher->watchedListeners(), IsEmpty());
    EXPECT_EQ(server->listenerCount(), 1u);  // only the default-output listener is left
    EXPECT_THAT(calls->defaults, ElementsAre(0u));

    // The next notification arms again.
    server->clearFailures();
    // The default became b while reads were failing, so going back to a is a change and sends a
    // notification.
    server->setDefaultOutput(a);
    settle();
    EXPECT_EQ(watcher->watchedDevice(), a);
    expectListenersExactlyOn(a, {volume(0), mute(0)});
    EXPECT_THAT(calls->defaults, ElementsAre(0u, a));
}

TEST_F(VolumeWatcherTest, StartWithAnUnreadableDefaultOutputRegistersOnlyTheDefaultOutputListener) {
    server->addDevice({.uid = "a", .name = "A"});
    server->failProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, sim::PropertyOp::read,
                         kAudioHardwareUnspecifiedError);
    auto calls = std::make_shared<Calls>();
    auto watcher = startedWatcher(calls);
    EXPECT_EQ(watcher->watchedDevice(), 0u);
    EXPECT_EQ(server->listenerCount(kAudioObjectSystemObject, kDefaultOutput), 1u);
    EXPECT_EQ(server->listenerCount(), 1u);
    // Unlike a failed read after a change, a failed read at start is not reported as device 0.
    EXPECT_THAT(calls->defaults, IsEmpty());
}

TEST_F(VolumeWatcherTest, EachVolumeOrMuteChangeGivesOneCallbackOnTheMainThread) {
    // Volume without a main element and mute with one, so the changes below arrive through three
    // listeners: volume(1), volume(2) and mute(0).
    const AudioObjectID a = server->addDevice({.uid = "a", .name = "A", .volumeElements = {1, 2}, .muteElements = {0}});
    auto calls = std::make_shared<Calls>();
    auto watcher = startedWatcher(calls);

    constexpr int kVolumeChanges = 7;
    // Odd steps write channel 1 (0.1, 0.3, 0.5, 0.7) and even steps channel 2 (0.2, 0.4, 0.6), so
    // each write brings a new value to its channel.
    for (int i = 1; i <= kVolumeChanges; ++i) server->setVolume(a, i % 2 == 0 ? 2 : 1, 0.1f * static_cast<float>(i));
    server->setMuted(a, 0, true);
    server->setMuted(a, 0, false);
    settle();

    // 7 volume changes and 2 mute changes make 9 callbacks. They were all queued before the one
    // settle(), so this also shows that pending notifications are not merged.
    EXPECT_EQ(calls->volume, kVolumeChanges + 2);
    EXPECT_TRUE(calls->allOnMainThread);
    EXPECT_THAT(calls->defaults, IsEmpty());
}

TEST_F(VolumeWatcherTest, ANotificationCallsTheCallbackSetWhenItsTaskRuns) {
    const AudioObjectID a = server->addDevice({.uid = "a", .name = "A"});
    auto watcher = VolumeWatcher::make();
    watcher->start();
    settle();

    // No callback set: the task runs and does nothing.
    server->setVolume(a, 0, 0.5f);
    settle();

    int calls = 0;
    server->setVolume(a, 0, 0.25f);
    // Set after the notification was queued but before its task runs. The one call shows that the
    // task reads the callback when it runs, not when it is queued.
    watcher->onVolumeChange = [&calls] { ++calls; };
    settle();
    EXPECT_EQ(calls, 1);
}

TEST_F(VolumeWatcherTest, AReleasedWatchersTasksAndListenersDoNothing) {
    const AudioObjectID a = server->addDevice({.uid = "a", .name = "A"});
    const AudioObjectID b = server->addDevice({.uid = "b", .name = "B"});
    auto calls = std::make_shared<Calls>();
    auto watcher = startedWatcher(calls);

    // Queue a main-thread task the way the server would, then let go of the watcher.
    const AudioObjectPropertyListenerBlock listener = watcher->watchedListeners().front().block;
    (*listener)(1, &watcher->watchedListeners().front().address);
    // The task queued by the listener is still pending here. It must not keep the watcher alive or
    // reach the callback, although calls itself still exists.
    watcher.reset();
    settle();
    EXPECT_EQ(calls->volume, 0);

    // Its listeners stay registered and stay harmless.
    EXPECT_EQ(server->listenerCount(), 3u);
    // The three listeners are volume(0) and mute(0) on a and the default-output one. These two
    // changes fire the first and the last of them with no watcher behind them.
    server->setVolume(a, 0, 0.5f);
    server->setDefaultOutput(b);
    settle();
    EXPECT_EQ(calls->volume, 0);
    EXPECT_THAT(calls->defaults, IsEmpty());
    // A default-output listener that still did its work would have armed on b.
    EXPECT_EQ(server->listenerCount(b, volume(0)), 0u);
}

}  // namespace
