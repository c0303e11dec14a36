#include "platform/pulse/ModuleArguments.h"

#include <pulse/utf8.h>
#include <pulse/xmalloc.h>

#include <memory>

namespace pulse {

namespace {

// The full-width forms look like the characters they stand for.
constexpr std::string_view kFullWidthQuotationMark = "\xEF\xBC\x82";  // U+FF02
constexpr std::string_view kFullWidthApostrophe = "\xEF\xBC\x87";     // U+FF07
constexpr std::string_view kFullWidthReverseSolidus = "\xEF\xBC\xBC"; // U+FF3C

std::string validUTF8(std::string_view text) {
    std::string terminated(text);
    // A NUL inside the name would end it early for the server: it is a control character like any other.
    for (char& c : terminated) {
        if (c == '\0') c = ' ';
    }
    std::unique_ptr<char, decltype(&pa_xfree)> filtered(pa_utf8_filter(terminated.c_str()), &pa_xfree);
    return filtered ? std::string(filtered.get()) : std::string();
}

}  // namespace

std::string presentableDescription(std::string_view name) {
    std::string out;
    for (char c : validUTF8(name)) {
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
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        sinkName += plain ? c : '_';
    }
    std::string arguments = "sink_name=" + sinkName + " sink_properties=\"device.description='" +
                            presentableDescription(sampleSpec.description) + "'\" format=float32le rate=" +
                            std::to_string(sampleSpec.rate) + " channels=" + std::to_string(sampleSpec.channels);
    if (sampleSpec.channels == 2) arguments += " channel_map=front-left,front-right";
    if (sampleSpec.channels == 1) arguments += " channel_map=mono";
    return arguments;
}

}  // namespace pulse
