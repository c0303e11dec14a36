// The virtual device's two configs must create the same device.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/pulse/ModuleArguments.h"
#include "platform/pulse/SinkMirror.h"

namespace {

std::string read(const std::string& path) {
    std::ifstream file(std::string(KWAMP_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The text after `start` up to the first `end` that is not escaped by a backslash, unescaped.
std::string between(const std::string& text, const std::string& start, char end) {
    size_t at = text.find(start);
    if (at == std::string::npos) return "";
    std::string value;
    for (size_t i = at + start.size(); i < text.size() && text[i] != end; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
    }
    return value;
}

TEST(Packaging, PulseAudioLineAndPipeWireDropInLoadTheSameSink) {
    std::string pa = between(read("packaging/pulseaudio/kwamp-virtual-device.pa"),
                             "\nload-module module-null-sink ", '\n');
    std::string pw = between(read("packaging/pipewire/pipewire-pulse.conf.d/50-kwamp-virtual-device.conf"),
                             "args = \"module-null-sink ", '"');
    ASSERT_FALSE(pa.empty());
    EXPECT_EQ(pw, pa);
    EXPECT_NE(pa.find(std::string("sink_name=") + pulse::kVirtualDeviceName + " "), std::string::npos);
    EXPECT_NE(pa.find(std::string("device.description='") + pulse::kInactiveDescription + "'"), std::string::npos);
    EXPECT_NE(pa.find("format=float32le"), std::string::npos);
    // The sink a rename makes anew is the packaged one but for its description.
    EXPECT_EQ(pulse::nullSinkArguments({pulse::kVirtualDeviceName, pulse::kInactiveDescription, 48000, 2}), pa);
    // The backend reads either file back to these arguments when it loads the device again.
    EXPECT_EQ(pulse::virtualDeviceArgumentsIn(read("packaging/pulseaudio/kwamp-virtual-device.pa")), pa);
    EXPECT_EQ(pulse::virtualDeviceArgumentsIn(
                  read("packaging/pipewire/pipewire-pulse.conf.d/50-kwamp-virtual-device.conf")),
              pa);
}

}  // namespace
