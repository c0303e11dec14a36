#include "platform/pulse/SinkMirror.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using pulse::PropertyChange;
using pulse::SinkMirror;
using pulse::SinkState;

constexpr AudioObjectPropertySelector kDevices = kAudioHardwarePropertyDevices;
constexpr AudioObjectPropertySelector kDefault = kAudioHardwarePropertyDefaultOutputDevice;

SinkState sink(uint32_t index, const std::string& name, const std::string& description = "d") {
    SinkState state;
    state.index = index;
    state.name = name;
    state.description = description;
    state.monitorSource = name + ".monitor";
    pa_cvolume_set(&state.volume, 2, PA_VOLUME_NORM);
    pa_channel_map_init_stereo(&state.channelMap);
    return state;
}

std::vector<AudioObjectPropertySelector> selectors(const std::vector<PropertyChange>& changes) {
    std::vector<AudioObjectPropertySelector> out;
    for (const PropertyChange& change : changes) out.push_back(change.address.mSelector);
    return out;
}

class SinkMirrorTest : public testing::Test {
protected:
    pulse::ObjectIDs ids;
    SinkMirror mirror{ids};
};

TEST_F(SinkMirrorTest, IDsStartAt100StayWithTheIndexAndAreNeverReused) {
    EXPECT_EQ(selectors(mirror.apply(sink(4, "Speakers"))), std::vector{kDevices});
    AudioObjectID speakers = mirror.deviceByIndex(4)->id;
    EXPECT_EQ(speakers, 100u);
    mirror.apply(sink(4, "Speakers", "renamed"));
    EXPECT_EQ(mirror.deviceByIndex(4)->id, speakers);

    EXPECT_EQ(selectors(mirror.remove(4)), std::vector{kDevices});
    EXPECT_EQ(mirror.device(speakers), nullptr);
    mirror.apply(sink(9, "Speakers"));  // the same sink plugged in again is a new device
    EXPECT_GT(mirror.deviceByIndex(9)->id, speakers);
    EXPECT_TRUE(mirror.remove(4).empty());  // an index never seen changes nothing
}

TEST_F(SinkMirrorTest, EachChangeOfASinkTellsItsProperty) {
    mirror.apply(sink(1, "Speakers"));
    AudioObjectID id = mirror.deviceByIndex(1)->id;
    struct Case {
        const char* what;
        void (*change)(SinkState&);
        std::vector<AudioObjectPropertySelector> told;
    } cases[] = {
        {"description", [](SinkState& s) { s.description = "new"; }, {kAudioObjectPropertyName}},
        {"rate", [](SinkState& s) { s.sampleSpec.rate = 44100; }, {kAudioDevicePropertyNominalSampleRate}},
        {"volume", [](SinkState& s) { pa_cvolume_set(&s.volume, 2, PA_VOLUME_NORM / 2); },
         {kAudioDevicePropertyVolumeScalar}},
        {"balance only", [](SinkState& s) { s.volume.values[1] = PA_VOLUME_NORM / 4; }, {}},
        {"mute", [](SinkState& s) { s.muted = true; }, {kAudioDevicePropertyMute}},
        {"nothing", [](SinkState&) {}, {}},
    };
    for (const Case& c : cases) {
        SinkState next = mirror.deviceByIndex(1)->sink;
        c.change(next);
        std::vector<PropertyChange> changes = mirror.apply(next);
        EXPECT_EQ(selectors(changes), c.told) << c.what;
        for (const PropertyChange& change : changes) EXPECT_EQ(change.object, id) << c.what;
    }
    // The monitor's attenuation follows: 50 % on the left, 25 % on the right, muted.
    EXPECT_EQ(mirror.deviceByIndex(1)->level->attenuation[0].load(), 0.0f);
}

TEST_F(SinkMirrorTest, DefaultDeviceFollowsTheDefaultSinkName) {
    mirror.apply(sink(1, "Speakers"));
    mirror.apply(sink(2, "Headphones"));
    EXPECT_EQ(mirror.defaultDevice(), kAudioObjectUnknown);
    EXPECT_EQ(selectors(mirror.setDefaultSinkName("Headphones")), std::vector{kDefault});
    EXPECT_EQ(mirror.defaultDevice(), mirror.deviceByIndex(2)->id);
    EXPECT_TRUE(mirror.setDefaultSinkName("Headphones").empty());
    // The default sink going away leaves no default until the server names one.
    std::vector<AudioObjectPropertySelector> told = selectors(mirror.remove(2));
    EXPECT_EQ(told, (std::vector{kDevices, kDefault}));
    EXPECT_EQ(mirror.defaultDevice(), kAudioObjectUnknown);
}

TEST_F(SinkMirrorTest, HiddenVirtualDeviceIsUnlistedButFound) {
    mirror.apply(sink(1, "Speakers"));
    EXPECT_TRUE(mirror.apply(sink(2, pulse::kVirtualDeviceName, pulse::kInactiveDescription)).empty());
    AudioObjectID virtualID = mirror.virtualDevice()->id;
    EXPECT_FALSE(mirror.virtualShown());
    EXPECT_EQ(mirror.listedDevices(), std::vector{mirror.deviceByIndex(1)->id});

    EXPECT_EQ(selectors(mirror.setVirtualShown(true)), std::vector{kDevices});
    EXPECT_EQ(mirror.listedDevices(), (std::vector{mirror.deviceByIndex(1)->id, virtualID}));
    EXPECT_TRUE(mirror.setVirtualShown(true).empty());

    // A virtual device left shown by an earlier run comes up shown.
    pulse::ObjectIDs otherIDs;
    SinkMirror other{otherIDs};
    other.apply(sink(7, pulse::kVirtualDeviceName, "Speakers (kwAmp)"));
    EXPECT_TRUE(other.virtualShown());
}

TEST_F(SinkMirrorTest, HandOverKeepsTheIDAndTellsOnlyWhatDiffersAtTheEnd) {
    mirror.apply(sink(1, "Speakers"));
    SinkState virtualSink = sink(2, pulse::kVirtualDeviceName, "kwAmp");
    pa_cvolume_set(&virtualSink.volume, 2, PA_VOLUME_NORM / 2);
    mirror.apply(virtualSink);
    mirror.setVirtualShown(true);
    mirror.setDefaultSinkName(pulse::kVirtualDeviceName);
    AudioObjectID id = mirror.virtualDevice()->id;

    mirror.beginHandOver(id);
    EXPECT_TRUE(mirror.remove(2).empty());
    EXPECT_EQ(mirror.device(id)->sink.index, 2u);  // still answers from the old sink
    EXPECT_TRUE(mirror.setDefaultSinkName("Speakers").empty());  // the server falls back meanwhile
    SinkState recreated = sink(5, pulse::kVirtualDeviceName, "Speakers (kwAmp)");
    EXPECT_EQ(selectors(mirror.apply(recreated)), std::vector{kAudioObjectPropertyName});  // new sink at 100 %
    EXPECT_EQ(mirror.virtualDevice()->id, id);
    recreated.volume = virtualSink.volume;  // the old volume given back
    mirror.apply(recreated);
    mirror.setDefaultSinkName(pulse::kVirtualDeviceName);
    EXPECT_TRUE(mirror.endHandOver().empty());
    EXPECT_EQ(mirror.deviceByIndex(5)->id, id);
}

TEST_F(SinkMirrorTest, HandOverWithoutASinkBackEndsInRemoval) {
    mirror.apply(sink(1, "Speakers"));
    mirror.apply(sink(2, pulse::kVirtualDeviceName, "kwAmp"));
    AudioObjectID id = mirror.virtualDevice()->id;
    mirror.setDefaultSinkName(pulse::kVirtualDeviceName);
    mirror.beginHandOver(id);
    mirror.remove(2);
    mirror.setDefaultSinkName("Speakers");
    std::vector<AudioObjectPropertySelector> told = selectors(mirror.endHandOver());
    EXPECT_EQ(told, (std::vector{kDevices, kDefault}));
    EXPECT_EQ(mirror.device(id), nullptr);
}

// A sink that goes while something plays on it: its device waits, out of
// every list and lookup, and the next sink of its name takes it back.
TEST_F(SinkMirrorTest, AWaitingDeviceIsGoneToEveryoneAndTakenBackByItsReturn) {
    mirror.apply(sink(1, "Speakers"));
    mirror.apply(sink(2, "Headphones"));
    AudioObjectID speakers = mirror.deviceByIndex(1)->id;
    mirror.setDefaultSinkName("Speakers");

    EXPECT_EQ(selectors(mirror.remove(1, true)), (std::vector{kDevices, kDefault}));
    EXPECT_TRUE(mirror.waiting(speakers));
    ASSERT_NE(mirror.device(speakers), nullptr);
    EXPECT_EQ(mirror.deviceByName("Speakers"), nullptr);
    EXPECT_EQ(mirror.deviceByIndex(1), nullptr);
    EXPECT_EQ(mirror.defaultDevice(), kAudioObjectUnknown);
    EXPECT_EQ(mirror.listedDevices(), std::vector{mirror.deviceByIndex(2)->id});

    SinkState back = sink(7, "Speakers");
    pa_cvolume_set(&back.volume, 2, PA_VOLUME_NORM / 2);
    EXPECT_EQ(selectors(mirror.apply(back)),
              (std::vector{kDevices, kDefault, kAudioDevicePropertyVolumeScalar}));
    EXPECT_FALSE(mirror.waiting(speakers));
    EXPECT_EQ(mirror.deviceByIndex(7)->id, speakers);
    EXPECT_EQ(mirror.defaultDevice(), speakers);
    EXPECT_EQ(mirror.listedDevices().size(), 2u);
    mirror.forget(speakers);  // a device that is there is not given up
    EXPECT_NE(mirror.device(speakers), nullptr);
}

TEST_F(SinkMirrorTest, AWaitingDeviceGivenUpIsGoneAndItsNameMakesANewOne) {
    mirror.apply(sink(1, "Speakers"));
    AudioObjectID speakers = mirror.deviceByIndex(1)->id;
    mirror.remove(1, true);
    mirror.forget(speakers);
    EXPECT_EQ(mirror.device(speakers), nullptr);
    mirror.apply(sink(3, "Speakers"));
    EXPECT_GT(mirror.deviceByIndex(3)->id, speakers);
}

// The connection lost and made again: to listeners every sink went and there
// is no default; the sinks the server lists again come back under their old
// IDs, whatever played on them, and the others are gone for good.
TEST_F(SinkMirrorTest, ALostConnectionIsEverySinkGoingAndTheRebuildKeepsTheIDs) {
    mirror.apply(sink(1, "Speakers"));
    mirror.apply(sink(2, "Headphones"));
    mirror.apply(sink(3, pulse::kVirtualDeviceName, "Speakers (kwAmp)"));
    mirror.setDefaultSinkName(pulse::kVirtualDeviceName);
    AudioObjectID speakers = mirror.deviceByIndex(1)->id;
    AudioObjectID headphones = mirror.deviceByIndex(2)->id;
    AudioObjectID virtualID = mirror.virtualDevice()->id;

    EXPECT_EQ(selectors(mirror.disconnect()), (std::vector{kDevices, kDefault}));
    EXPECT_TRUE(mirror.listedDevices().empty());
    EXPECT_EQ(mirror.defaultDevice(), kAudioObjectUnknown);
    EXPECT_EQ(mirror.deviceByName("Speakers"), nullptr);
    EXPECT_EQ(mirror.virtualDevice(), nullptr);
    EXPECT_TRUE(mirror.disconnect().empty());  // nothing more to lose
    mirror.forget(speakers);  // a stop meanwhile does not give the device up
    ASSERT_NE(mirror.device(speakers), nullptr);

    // The restarted server: new indexes, its virtual device as configured.
    EXPECT_EQ(selectors(mirror.setDefaultSinkName(pulse::kVirtualDeviceName)), std::vector<AudioObjectPropertySelector>{});
    EXPECT_EQ(selectors(mirror.apply(sink(10, pulse::kVirtualDeviceName, pulse::kInactiveDescription))),
              (std::vector{kDefault, kAudioObjectPropertyName}));
    EXPECT_EQ(selectors(mirror.apply(sink(11, "Speakers"))), std::vector{kDevices});
    mirror.reconnected([&](AudioObjectID) { return false; });
    EXPECT_EQ(mirror.deviceByIndex(11)->id, speakers);
    EXPECT_EQ(mirror.virtualDevice()->id, virtualID);
    EXPECT_FALSE(mirror.virtualShown());  // as the server made it, not as it was shown before
    EXPECT_EQ(mirror.defaultDevice(), virtualID);
    EXPECT_EQ(mirror.device(headphones), nullptr);  // not back: gone
    EXPECT_EQ(mirror.listedDevices(), std::vector{speakers});
    mirror.forget(speakers);  // connected again: only a waiting device is given up
    EXPECT_NE(mirror.device(speakers), nullptr);
}

TEST_F(SinkMirrorTest, ADeviceSomethingPlaysOnWaitsOnWhenItsSinkIsNotBackAfterAReconnection) {
    mirror.apply(sink(1, "Speakers"));
    mirror.apply(sink(2, "Headphones"));
    AudioObjectID headphones = mirror.deviceByIndex(2)->id;
    mirror.disconnect();
    mirror.apply(sink(5, "Speakers"));
    mirror.reconnected([&](AudioObjectID id) { return id == headphones; });
    EXPECT_TRUE(mirror.waiting(headphones));
    EXPECT_EQ(selectors(mirror.apply(sink(6, "Headphones"))), std::vector{kDevices});
    EXPECT_EQ(mirror.deviceByIndex(6)->id, headphones);
}

}  // namespace
