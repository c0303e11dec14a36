#pragma once
// The argument text of module-null-sink that (re)creates a virtual device.
//
// Both pulse servers read module arguments as space-separated key=value
// pairs in which a quoted value runs to the next quote of the same kind, and
// sink_properties is a second such list inside one value. Neither has an
// escape that both honour (PipeWire keeps backslashes, PulseAudio keeps them
// in the outer list and removes them in the inner one), so a presented name
// is made to need none: the characters that would end a quote or start an
// escape are replaced by their full-width forms, control characters by
// spaces and invalid UTF-8 by what libpulse's filter makes of it. Whatever a
// name holds, the arguments then carry exactly one description, and the
// sink's name, format and rate are ours.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pulse {

// The name as a description that needs no quoting or escaping on either server.
std::string presentableDescription(std::string_view name);

struct NullSinkSpec {
    std::string sinkName;     // letters, digits, '.', '_' and '-'; anything else becomes '_'
    std::string description;  // any text; passed through presentableDescription
    uint32_t rate = 48000;
    uint8_t channels = 2;
};

// "sink_name=... sink_properties=\"device.description='...' session.suspend-timeout-seconds=0\"
// format=float32le rate=... channels=...", as the packaged configuration loads it
std::string nullSinkArguments(const NullSinkSpec& sampleSpec);

// The arguments with which a server configuration loads the virtual device's
// null sink: a PulseAudio script's "load-module module-null-sink ..." line, or
// the args string of a pipewire-pulse drop-in's pulse.cmd (its backslash
// escapes undone). Nothing when it loads no null sink named "KWAmpDevice".
std::optional<std::string> virtualDeviceArgumentsIn(std::string_view config);

}  // namespace pulse
