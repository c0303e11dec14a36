// Drift control: ten times a second, compare the frames held between the
// capture position and the read window with the latency margin, and trim the
// varispeed's rate so that on average they agree. The correction is added to
// the unit's current rate, so the rate accumulates the proportional and
// derivative terms from tick to tick; the bounds keep it within 0.2 % of the
// rate the engine build started from.

#include <memory>

#include "controller/AudioController.h"
#include "platform/dispatch/Dispatch.h"

namespace {

constexpr double kTimeStep = 0.1;
constexpr double kProportionalGain = 0.0001;
constexpr double kIntegralGain = 0.0;
constexpr double kDerivativeGain = 0.0001;
constexpr size_t kHistoryLength = 10;

}  // namespace

void AudioController::startPID() {
    if (pidTimer) {
        pidTimer->cancel();
    }
    std::shared_ptr<DispatchSourceTimer> timer =
        DispatchSource::makeTimerSource(DispatchQueue::global(DispatchQoS::utility));
    timer->setEventHandler([weak = weak_from_this()] {
        if (const std::shared_ptr<AudioController> self = weak.lock()) {
            self->driftTick();
        }
    });
    timer->schedule(DispatchTime::now(), DispatchTimeInterval::milliseconds(1000 / pidCyclesPerSecond),
                    DispatchTimeInterval::ns(0));
    timer->resume();
    pidTimer = std::move(timer);
}

void AudioController::driftTick() {
    const double outputTime = outputLastSampleTime.load(std::memory_order_relaxed);
    const double captureTime = captureLastSampleTime.load(std::memory_order_relaxed);
    if (!captureRunning.load(std::memory_order_relaxed) || outputTime == -1.0 || captureTime == -1.0) {
        return;
    }
    // Neither side moved since the last tick: the devices' I/O stopped while
    // nothing plays, and the same distance added up tick after tick would pin
    // the rate at a bound that the next sound would start from.
    if (outputTime == lastTickOutputTime && captureTime == lastTickCaptureTime) {
        return;
    }
    lastTickOutputTime = outputTime;
    lastTickCaptureTime = captureTime;
    const double margin = safetyOffset.load(std::memory_order_relaxed);
    const double read = (outputTime + sampleOffset.load(std::memory_order_relaxed)) - margin;
    safetyHistory.insert(safetyHistory.begin(), captureTime - read);
    if (safetyHistory.size() > kHistoryLength) {
        safetyHistory.resize(kHistoryLength);
    }
    double sum = 0.0;
    for (const double distance : safetyHistory) {
        sum += distance;
    }
    const double average = sum / static_cast<double>(safetyHistory.size());
    if (!(average > 0.0)) {
        return;
    }

    const double error = 1.0 - margin / average;
    const double nextIntegral = integral.load(std::memory_order_relaxed) + error * kTimeStep;
    const double derivative = (error - prevError.load(std::memory_order_relaxed)) / kTimeStep;
    const auto correction = static_cast<float>(
        (kProportionalGain * error + kIntegralGain * nextIntegral) + kDerivativeGain * derivative);
    integral.store(nextIntegral, std::memory_order_relaxed);
    prevError.store(error, std::memory_order_relaxed);

    float rate = varispeed->rate() + correction;
    if (rate < lowestRate.load(std::memory_order_relaxed)) {
        rate = lowestRate.load(std::memory_order_relaxed);
    }
    if (rate > highestRate.load(std::memory_order_relaxed)) {
        rate = highestRate.load(std::memory_order_relaxed);
    }
    varispeed->setRate(rate);
}
