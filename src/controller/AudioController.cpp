#include "controller/AudioController.h"

const std::string DRIVER_DEVICE_UID = "KWAmpDevice";

// Every other field starts at its in-class value. The engine objects are made
// in graph order and belong to the controller for its whole life; nothing here
// talks to the audio server.
AudioController::AudioController()
    : outputEngine(std::make_shared<AVAudioEngine>()),
      player(std::make_shared<AVAudioPlayerNode>()),
      varispeed(std::make_shared<AVAudioUnitVarispeed>()),
      gainMixer(std::make_shared<AVAudioMixerNode>()),
      limiter(std::make_shared<AVAudioUnitPeakLimiter>()) {}

// Releases only what the controller owns; stop() has already taken down the
// engine, the timers and the capture chain.
AudioController::~AudioController() = default;
