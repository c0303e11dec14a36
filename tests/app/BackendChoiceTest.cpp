// The backend the process entry connects when KWAMP_AUDIO_BACKEND is unset.
#include <gtest/gtest.h>

#include "app/BackendChoice.h"

namespace {

TEST(BackendChoice, NativeWherePipeWireAnswersUnlessThePulseServerIsAnother) {
    struct Case {
        const char* what;
        AnsweringServers answering;
        AudioBackend chosen;
    } cases[] = {
        {"PipeWire with its pulse server", {true, "PulseAudio (on PipeWire 0.3.65)"}, AudioBackend::pipewire},
        {"PipeWire without a pulse server", {true, std::nullopt}, AudioBackend::pipewire},
        {"PulseAudio with a PipeWire beside it", {true, "pulseaudio"}, AudioBackend::pulse},
        {"PulseAudio alone", {false, "pulseaudio"}, AudioBackend::pulse},
        // A sandbox that lets the pulse socket through and not PipeWire's own.
        {"PipeWire's pulse server alone", {false, "PulseAudio (on PipeWire 1.0.5)"}, AudioBackend::pulse},
        {"nothing answers: libpulse, which says so", {false, std::nullopt}, AudioBackend::pulse},
    };
    for (const Case& c : cases) EXPECT_EQ(chooseAudioBackend(c.answering), c.chosen) << c.what;
}

}  // namespace
