// kwAmp on the desktop's sound server (PulseAudio, or PipeWire's pulse server).
#include "app/ProcessEntry.h"

int main(int argc, char** argv) {
    return kwampMain(argc, argv, [] {
        // filled in with the libpulse backend
    });
}
