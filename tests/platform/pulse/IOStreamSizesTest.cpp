#include "platform/pulse/IOStream.h"

#include <gtest/gtest.h>

namespace {

// PipeWire's pulse server answers under PulseAudio's protocol but names itself
// apart; it gets the larger sizes, every other server PulseAudio's.
TEST(IOStreamSizes, PipeWiresPulseServerIsToldApartByItsName) {
    struct Case {
        const char* serverName;
        bool pipeWire;
    };
    for (const Case& c : {Case{"pulseaudio", false}, Case{"PulseAudio (on PipeWire 0.3.65)", true},
                          Case{"PulseAudio (on PipeWire 1.2.7)", true}, Case{"", false}}) {
        SCOPED_TRACE(c.serverName);
        const pulse::IOStream::BufferSizes expected =
            c.pipeWire ? pulse::IOStream::kPipeWireSizes : pulse::IOStream::kPulseAudioSizes;
        const pulse::IOStream::BufferSizes sizes = pulse::IOStream::sizesFor(c.serverName);
        EXPECT_EQ(sizes.captureFragment, expected.captureFragment);
        EXPECT_EQ(sizes.playbackTarget, expected.playbackTarget);
        EXPECT_EQ(sizes.playbackRequest, expected.playbackRequest);
        EXPECT_EQ(sizes.halfCycleSafety, expected.halfCycleSafety);
        EXPECT_EQ(sizes.ledFill, expected.ledFill);
    }
    // The two differ, or telling the servers apart would change nothing.
    EXPECT_NE(pulse::IOStream::kPipeWireSizes.captureFragment, pulse::IOStream::kPulseAudioSizes.captureFragment);
}

}  // namespace
