// The statistics line: every two seconds, while capture runs and the process
// was started with KWAMP_STATS (any value, even empty), one log line with the
// state of capture, output and drift control. The timer runs either way; the
// environment is looked up on every tick, so the line can be switched on and
// off while routing. A tick resets the two peaks only after it logged them.
//
// The tick runs on the utility queue and reads the fields without a lock (the
// ring's bounds excepted), so one line may mix neighbouring moments.

#include "controller/AudioController.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/SystemLog.h"

namespace {

constexpr DispatchTimeInterval statsPeriod = DispatchTimeInterval::seconds(2.0);

}  // namespace

void AudioController::startStats() {
    if (statsTimer) statsTimer->cancel();
    std::shared_ptr<DispatchSourceTimer> timer =
        DispatchSource::makeTimerSource(DispatchQueue::global(DispatchQoS::utility));
    timer->setEventHandler([weak = weak_from_this()] {
        if (const std::shared_ptr<AudioController> self = weak.lock()) self->statsTick();
    });
    timer->schedule(DispatchTime::now() + statsPeriod, statsPeriod, DispatchTimeInterval::ns(0));
    timer->resume();
    statsTimer = std::move(timer);
}

void AudioController::statsTick() {
    if (!captureRunning.load(std::memory_order_relaxed)) return;
    const RingBuffer::Bounds bounds = ring->currentBoundsForDiagnostics();  // the ring exists while capturing
    if (!ProcessInfo::environment("KWAMP_STATS")) return;

    // Read one by one, in the order they are printed.
    const auto frames = static_cast<long long>(captureFrames.load(std::memory_order_relaxed));
    const double capPeak = capturePeak.load(std::memory_order_relaxed);
    const double outPeak = outputPeak.load(std::memory_order_relaxed);
    const double gain = gainMixer->outputVolume();
    const double rate = varispeed->rate();
    const auto readFrom = static_cast<long long>(lastReadFrom.load(std::memory_order_relaxed));
    const auto readTo = static_cast<long long>(lastReadTo.load(std::memory_order_relaxed));
    const double offset = sampleOffset.load(std::memory_order_relaxed);
    const double safety = safetyOffset.load(std::memory_order_relaxed);
    const auto pulls = static_cast<long long>(outputPulls.load(std::memory_order_relaxed));
    const int running = outputEngine->isRunning() ? 1 : 0;

    SystemLog::log("kwamp: stats frames=%lld capPeak=%.4f outPeak=%.4f gain=%.2f rate=%.4f ring=[%lld,%lld] "
                   "read=[%lld,%lld] off=%.0f saf=%.0f pulls=%lld outRunning=%d",
                   frames, capPeak, outPeak, gain, rate, static_cast<long long>(bounds.start),
                   static_cast<long long>(bounds.end), readFrom, readTo, offset, safety, pulls, running);

    capturePeak.store(0.0f, std::memory_order_relaxed);
    outputPeak.store(0.0f, std::memory_order_relaxed);
}
