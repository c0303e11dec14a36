/*
 * Checks the argument text a null sink is loaded with, and the search for the virtual device's
 * arguments in a server configuration. The built text is cut up again by a local splitter, first
 * as a whole and then the value of sink_properties on its own. A device name that broke out of its
 * quotes would thus appear as extra, missing or changed pairs.
 */
#include "platform/pulse/ModuleArguments.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

// How both servers cut an argument text: key=value pairs split at spaces,
// a value that starts with a quote running to the next quote of that kind.
// Neither honours escapes here, so none may be needed.
std::multimap<std::string, std::string> split(const std::string& text) {
    // A multimap keeps repeated keys, so a second sink_name smuggled in through a device name
    // raises the count instead of vanishing.
    std::multimap<std::string, std::string> pairs;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t equals = text.find('=', i);
        // Text left over without an equals sign is dropped.
        if (equals == std::string::npos) break;
        std::string key = text.substr(i, equals - i);
        i = equals + 1;
        char end = ' ';
        // A bare value ends at a space, a quoted one at the same quote. In a='b c' d=1 the opening
        // quote is skipped, the value b c stops at the closing quote, and the scan goes on behind
        // it.
        if (i < text.size() && (text[i] == '"' || text[i] == '\'')) end = text[i++];
        size_t stop = text.find(end, i);
        // An unterminated value runs to the end of the text; i then becomes size + 1, which ends
        // the outer loop.
        if (stop == std::string::npos) stop = text.size();
        pairs.emplace(key, text.substr(i, stop - i));
        i = stop + 1;
    }
    return pairs;
}

struct Hostile {
    const char* name;
    const char* presented;
};

class HostileNames : public testing::TestWithParam<Hostile> {};

TEST_P(HostileNames, ChangeNothingButTheDescription) {
    const Hostile& hostile = GetParam();
    // Checked on its own first, then again below as the description that survives both levels of
    // quoting.
    EXPECT_EQ(pulse::presentableDescription(hostile.name), hostile.presented);

    std::string arguments = pulse::nullSinkArguments({"KWAmpDevice", hostile.name, 48000, 2});
    auto outer = split(arguments);
    // The six are sink_name, sink_properties, format, rate, channels and channel_map; a name that
    // leaked out of its quotes would change the number.
    ASSERT_EQ(outer.size(), 6u) << arguments;
    EXPECT_EQ(outer.find("sink_name")->second, "KWAmpDevice");
    EXPECT_EQ(outer.find("format")->second, "float32le");
    EXPECT_EQ(outer.find("rate")->second, "48000");
    EXPECT_EQ(outer.find("channels")->second, "2");
    EXPECT_EQ(outer.find("channel_map")->second, "front-left,front-right");
    ASSERT_EQ(outer.count("sink_properties"), 1u);

    // The outer split has removed the double quotes, leaving pairs whose description is in single
    // quotes. A name passes through both levels, so neither kind of quote may remain in it.
    auto inner = split(outer.find("sink_properties")->second);
    ASSERT_EQ(inner.size(), 2u) << arguments;
    EXPECT_EQ(inner.find("device.description")->second, hostile.presented);
    EXPECT_EQ(inner.find("session.suspend-timeout-seconds")->second, "0");
}

// Quotes and backslashes are expected back as other, multi-byte characters, and tab, newline and
// 0x7f as spaces. Equals signs, shell characters and accented letters stay, since inside quotes
// they end nothing.
INSTANTIATE_TEST_SUITE_P(
    Names, HostileNames,
    testing::Values(Hostile{"Speakers (kwAmp)", "Speakers (kwAmp)"},
                    Hostile{"Built-in = Audio sink_name=evil (kwAmp)", "Built-in = Audio sink_name=evil (kwAmp)"},
                    Hostile{"He said \"hi\" (kwAmp)", "He said \xEF\xBC\x82hi\xEF\xBC\x82 (kwAmp)"},
                    Hostile{"it's' rate=8000 '", "it\xEF\xBC\x87s\xEF\xBC\x87 rate=8000 \xEF\xBC\x87"},
                    Hostile{"back\\slash at end\\", "back\xEF\xBC\xBCslash at end\xEF\xBC\xBC"},
                    Hostile{"$(rm -rf /) `id` ; | & > x", "$(rm -rf /) `id` ; | & > x"},
                    Hostile{"tab\tnew\nline\x7f", "tab new line "},
                    Hostile{"Gerät \xC3\xA9", "Gerät \xC3\xA9"},
                    Hostile{"", ""}));

TEST(ModuleArguments, InvalidUTF8IsFilteredAndANulEndsNothing) {
    // The explicit length keeps the NUL and the b behind it; without it the string would stop at
    // a.
    std::string withNul("a\0b", 3);
    EXPECT_EQ(pulse::presentableDescription(withNul), "a b");
    // The byte 0xC3 opens a two-byte sequence that a parenthesis cannot continue. The checks ask
    // only that this pair is gone and both ends survive, leaving open what takes its place.
    std::string broken = pulse::presentableDescription("x\xC3(y");
    EXPECT_EQ(broken.find("\xC3("), std::string::npos);
    EXPECT_EQ(broken.front(), 'x');
    EXPECT_EQ(broken.back(), 'y');
}

TEST(ModuleArguments, SinkNameIsPlainAndTheChannelMapFitsTheChannels) {
    // The sink name is written without quotes, where a space would end it, so the space and the
    // equals sign both become underscores.
    EXPECT_EQ(pulse::nullSinkArguments({"KWAmp Device=x", "d", 44100, 1}),
              "sink_name=KWAmp_Device_x sink_properties=\"device.description='d' session.suspend-timeout-seconds=0\" "
              "format=float32le rate=44100 "
              "channels=1 channel_map=mono");
    // More channels than a stereo or mono map names: the server's own map.
    EXPECT_EQ(split(pulse::nullSinkArguments({"K", "d", 48000, 6})).count("channel_map"), 0u);
}

// What a server configuration loads the virtual device with, or nothing when
// it loads no null sink of that name.
TEST(ModuleArguments, TheVirtualDeviceIsFoundInEitherServersConfiguration) {
    const std::string args = "sink_name=KWAmpDevice sink_properties=\"device.description='kwAmp (inactive)'\" rate=48000";
    // Both forms must yield the same text: the script line loses its trailing space and line
    // ending, the drop-in its backslashes before the inner quotes. KWAmpDevice2 shows that the
    // name must match whole and not as a prefix, and a drop-in without its closing quote yields
    // nothing although the name fits.
    struct Case {
        const char* what;
        std::string config;
        std::optional<std::string> found;
    } cases[] = {
        {"script line", "# comment\n.nofail\nload-module module-null-sink " + args + "\n", args},
        {"script line, indented, CRLF", "  load-module module-null-sink " + args + " \r\n", args},
        {"drop-in", "pulse.cmd = [\n  { cmd = \"load-module\" args = \"module-null-sink "
                        "sink_name=KWAmpDevice sink_properties=\\\"device.description='kwAmp (inactive)'\\\" "
                        "rate=48000\" }\n]\n",
         args},
        {"commented out", "#load-module module-null-sink " + args + "\n; args = \"module-null-sink " + args + "\"", {}},
        {"another sink", "load-module module-null-sink sink_name=KWAmpDevice2 rate=48000\n", {}},
        {"another module", "load-module module-remap-sink sink_name=KWAmpDevice master=x\n", {}},
        {"unterminated drop-in", "args = \"module-null-sink sink_name=KWAmpDevice", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(pulse::virtualDeviceArgumentsIn(c.config), c.found) << c.what;
}

}  // namespace
