// kwAmp on the simulated server, in real time, for the desktop test: the
// virtual device, a pair of speakers and an application playing a tone.
#include "app/ProcessEntry.h"
#include "platform/sim/SimAudioServer.h"

int main(int argc, char** argv) {
    std::shared_ptr<sim::SimAudioServer> server;
    return kwampMain(argc, argv, [&server] {
        server = sim::SimAudioServer::install();
        server->addDevice({.uid = "speakers", .name = "Speakers"});
        const AudioObjectID driver = server->addVirtualDevice();
        server->setVolume(driver, 0, 0.6f);
        server->play(driver, sim::Signal::tone(440.0, 0.25f));
        return SoundServer{};
    });
}
