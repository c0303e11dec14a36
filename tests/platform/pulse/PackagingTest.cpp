// The virtual device's two configurations must make the same device.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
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

// The properties of the PipeWire daemon's drop-in, `key = value` within its
// args block, quotes taken off.
std::map<std::string, std::string> nodeProperties(const std::string& dropIn) {
    std::map<std::string, std::string> properties;
    std::istringstream lines(dropIn.substr(dropIn.find("args = {") + 1));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && line.find('}') == std::string::npos) {
        size_t equals = line.find(" = ");
        if (equals == std::string::npos) continue;
        std::string key = line.substr(line.find_first_not_of(' '), equals);
        key = key.substr(0, key.find(' '));
        std::string value = line.substr(line.find_first_not_of(' ', equals + 3));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        properties[key] = value;
    }
    return properties;
}

TEST(Packaging, PulseAudioLineAndPipeWireDropInMakeTheSameSink) {
    std::string pa = between(read("packaging/pulseaudio/kwamp-virtual-device.pa"),
                             "\nload-module module-null-sink ", '\n');
    ASSERT_FALSE(pa.empty());
    EXPECT_NE(pa.find(std::string("sink_name=") + pulse::kVirtualDeviceName + " "), std::string::npos);
    EXPECT_NE(pa.find(std::string("device.description='") + pulse::kInactiveDescription + "'"), std::string::npos);
    EXPECT_NE(pa.find("format=float32le"), std::string::npos);
    // The sink a rename makes anew is the packaged one but for its description.
    EXPECT_EQ(pulse::nullSinkArguments({pulse::kVirtualDeviceName, pulse::kInactiveDescription, 48000, 2}), pa);
    // The backend reads the file back to these arguments when it loads the device again.
    EXPECT_EQ(pulse::virtualDeviceArgumentsIn(read("packaging/pulseaudio/kwamp-virtual-device.pa")), pa);

    // The daemon's node is that sink: each property beside the module argument
    // it stands for (none where a null sink of a pulse server has it anyway).
    std::map<std::string, std::string> node =
        nodeProperties(read("packaging/pipewire/pipewire.conf.d/50-kwamp-virtual-device.conf"));
    struct Same {
        const char* property;
        std::string value;
        std::string argument;
    } same[] = {
        {"factory.name", "support.null-audio-sink", ""},
        {"node.name", pulse::kVirtualDeviceName, "sink_name=KWAmpDevice "},
        {"node.description", pulse::kInactiveDescription, "device.description='kwAmp (inactive)'"},
        {"media.class", "Audio/Sink", ""},
        {"audio.format", "F32LE", "format=float32le"},
        {"audio.rate", "48000", "rate=48000"},
        {"audio.channels", "2", "channels=2"},
        {"audio.position", "FL,FR", "channel_map=front-left,front-right"},
        {"session.suspend-timeout-seconds", "0", "session.suspend-timeout-seconds=0"},
        // A pulse server's null sink carries its volume to its monitor, as the tap expects.
        {"monitor.channel-volumes", "true", ""},
    };
    for (const Same& s : same) {
        EXPECT_EQ(node[s.property], s.value) << s.property;
        if (!s.argument.empty()) {
            EXPECT_NE((pa + " ").find(s.argument), std::string::npos) << s.argument;
        }
    }
    // No config of the daemon's is taken for the pulse server's.
    EXPECT_EQ(pulse::virtualDeviceArgumentsIn(read("packaging/pipewire/pipewire.conf.d/50-kwamp-virtual-device.conf")),
              std::nullopt);
}

}  // namespace
