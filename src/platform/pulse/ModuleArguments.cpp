/*
 * Writes the argument text that loads a null sink, and finds such text for the virtual device in a
 * configuration. Going out, nullSinkArguments reduces the sink's name to plain characters and
 * passes the description through presentableDescription, so that neither can break the quoting
 * around it. Coming in, virtualDeviceArgumentsIn reads line by line, undoes the quoting of the
 * form it meets and returns the first match. The functions share no changing state.
 */
#include "platform/pulse/ModuleArguments.h"

#include <pulse/utf8.h>
#include <pulse/xmalloc.h>

#include <memory>

namespace pulse {

namespace {

// The full-width forms look like the characters they stand for.
constexpr std::string_view kFullWidthQuotationMark = "\xEF\xBC\x82";  // U+FF02
// A plain apostrophe would end the single-quoted description that nullSinkArguments writes.
constexpr std::string_view kFullWidthApostrophe = "\xEF\xBC\x87";     // U+FF07
// A plain backslash would be open to being read as an escape within the quotes.
constexpr std::string_view kFullWidthReverseSolidus = "\xEF\xBC\xBC"; // U+FF3C

std::string validUTF8(std::string_view text) {
    std::string terminated(text);
    // A NUL inside the name would end it early for the server: it is a control character like any other.
    for (char& c : terminated) {
        if (c == '\0') c = ' ';
    }
    // The library allocates the filtered copy, so it must be released with pa_xfree, even if
    // building the std::string throws.
    std::unique_ptr<char, decltype(&pa_xfree)> filtered(pa_utf8_filter(terminated.c_str()), &pa_xfree);
    return filtered ? std::string(filtered.get()) : std::string();
}

constexpr std::string_view kLoad = "module-null-sink ";

// Matches the whole word only: "sink_name=KWAmpDevice2" fails at its end, and
// "x_sink_name=KWAmpDevice" at its start. After such a near miss the search goes on, as a true
// match may follow.
bool loadsVirtualDevice(std::string_view arguments) {
    constexpr std::string_view kSinkName = "sink_name=KWAmpDevice";
    for (size_t at = arguments.find(kSinkName); at != std::string_view::npos; at = arguments.find(kSinkName, at + 1)) {
        size_t end = at + kSinkName.size();
        bool starts = at == 0 || arguments[at - 1] == ' ';
        if (starts && (end == arguments.size() || arguments[end] == ' ')) return true;
    }
    return false;
}

}  // namespace

// Gives what follows the module's name on the first line that loads the virtual device, or nullopt
// if none does. "load-module module-null-sink sink_name=KWAmpDevice" yields
// "sink_name=KWAmpDevice".
std::optional<std::string> virtualDeviceArgumentsIn(std::string_view config) {
    size_t lineStart = 0;
    while (lineStart < config.size()) {
        size_t lineEnd = config.find('\n', lineStart);
        // The last line may lack its newline; it then runs to the end of the text.
        if (lineEnd == std::string_view::npos) lineEnd = config.size();
        std::string_view line = config.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#' || line[first] == ';') continue;
        line.remove_prefix(first);

        std::string arguments;
        constexpr std::string_view kScript = "load-module ";
        constexpr std::string_view kDropIn = "args = \"";
        if (line.substr(0, kScript.size()) == kScript) {
            // The script form is unquoted and runs to the end of the line, so trailing spaces and
            // the carriage return of a CRLF ending are cut off.
            arguments = line.substr(kScript.size());
            while (!arguments.empty() && (arguments.back() == ' ' || arguments.back() == '\r')) arguments.pop_back();
        } else if (size_t at = line.find(kDropIn); at != std::string_view::npos) {
            bool closed = false;
            for (size_t i = at + kDropIn.size(); i < line.size(); ++i) {
                if (line[i] == '"') {
                    closed = true;
                    break;
                }
                // A backslash is dropped and the character after it kept as it is, so \" adds a
                // quotation mark instead of closing the string.
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                arguments += line[i];
            }
            // A string that does not close on its own line is passed over, not taken in part.
            if (!closed) continue;
        } else {
            continue;
        }
        // kLoad ends in a space, so a module whose name merely begins the same way does not match.
        if (arguments.compare(0, kLoad.size(), kLoad) != 0) continue;
        arguments.erase(0, kLoad.size());
        if (loadsVirtualDevice(arguments)) return arguments;
    }
    return std::nullopt;
}

std::string presentableDescription(std::string_view name) {
    std::string out;
    for (char c : validUTF8(name)) {
        // Where char is signed, the bytes of a multi-byte character are negative and would pass
        // for control characters below; as unsigned they are 0x80 or more and are kept.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"') {
            out += kFullWidthQuotationMark;
        } else if (c == '\'') {
            out += kFullWidthApostrophe;
        } else if (c == '\\') {
            out += kFullWidthReverseSolidus;
        } else if (byte < 0x20 || byte == 0x7F) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string nullSinkArguments(const NullSinkSpec& sampleSpec) {
    std::string sinkName;
    for (char c : sampleSpec.sinkName) {
        // The ranges are spelled out so that the locale has no say. Replacement goes byte by byte:
        // "My Sink" becomes "My_Sink", and a two-byte character becomes two underscores.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        sinkName += plain ? c : '_';
    }
    // Never suspended by PipeWire's session manager, as the packaged sink is:
    // WirePlumber 0.4 crashes when a sink it was about to suspend is gone.
    std::string arguments = "sink_name=" + sinkName + " sink_properties=\"device.description='" +
                            presentableDescription(sampleSpec.description) +
                            "' session.suspend-timeout-seconds=0\" format=float32le rate=" +
                            std::to_string(sampleSpec.rate) + " channels=" + std::to_string(sampleSpec.channels);
    // Only mono and stereo get an explicit map; for other counts the arguments name none.
    if (sampleSpec.channels == 2) arguments += " channel_map=front-left,front-right";
    if (sampleSpec.channels == 1) arguments += " channel_map=mono";
    return arguments;
}

}  // namespace pulse
