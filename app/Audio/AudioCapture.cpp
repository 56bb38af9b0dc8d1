/*
 * Records the engine's input through a tap, converts each tapped buffer to 16 kHz mono with one
 * converter per capture, appends it to a locked sample store and meters it for the level handler.
 * start checks authorization, clears the store, builds the converter and installs the tap before
 * starting the engine. stop removes the tap, publishes silent levels and returns a copy of the
 * store. The tap runs on the capture thread, so samples_ is the state shared under the lock.
 */
#include "app/Audio/AudioCapture.h"

#include <cmath>
#include <limits>
#include <string>

#include "app/AppLog.h"
#include "platform/audio/OneBufferConversion.h"
#include "platform/audio/SampleRateConverter.h"
#include "platform/foundation/TextFormat.h"

namespace morvane {

namespace {

using platform::audio::AudioFormat;
using platform::audio::AudioFormatConverter;
using platform::audio::AuthorizationStatus;
using platform::audio::PCMBuffer;

constexpr size_t captureLevelCount = 11;

AudioFormat makeCaptureTarget() {
    const auto format = AudioFormat::standard(AudioCapture::targetSampleRate, 1);
    if (!format) std::terminate();  // cannot happen for 16 kHz mono
    return *format;
}

}  // namespace

AudioCaptureError AudioCaptureError::microphoneUnavailable(AuthorizationStatus status) {
    return AudioCaptureError(status,
                             "microphone access unavailable: " + platform::audio::authorizationStatusName(status));
}

AudioCapture::AudioCapture(LevelHandler onLevels, std::shared_ptr<platform::audio::AudioSystem> system)
    : system_(std::move(system)),
      engine_(system_->makeCaptureEngine()),
      target_(makeCaptureTarget()),
      onLevels_(std::move(onLevels)) {}

// Removes the tap and stops the engine in the same order as stop, but calls no level handler.
AudioCapture::~AudioCapture() {
    if (running_) {
        engine_->removeTap();
        engine_->stop();
    }
}

void AudioCapture::start() {
    if (running_) return;
    const auto status = system_->microphoneAuthorizationStatus();
    if (status != AuthorizationStatus::authorized) throw AudioCaptureError::microphoneUnavailable(status);
    {
        std::lock_guard guard(lock_);
        // Cleared before the tap exists, so an earlier capture's samples never mix with the new
        // ones.
        samples_.clear();
    }
    const AudioFormat input = engine_->inputFormat();
    logLine("audio auth=" + platform::audio::authorizationStatusName(status) +
            " input=" + platform::foundation::describe(input.sampleRate()) + "Hz/" +
            std::to_string(input.channelCount()) + "ch");
    // Made before the tap is installed; when it is null, appendConverted drops every buffer.
    converter_ = platform::audio::SampleRateConverter::make(input, target_);
    engine_->installTap(tapBufferFrames, input, [this](const PCMBuffer& buffer) { appendConverted(buffer); });
    try {
        engine_->start();
    } catch (...) {
        // Leave the engine without a tap, so the next start can install its own.
        engine_->removeTap();
        engine_->stop();
        throw;
    }
    running_ = true;
}

std::vector<float> AudioCapture::stop() {
    if (!running_) return {};
    engine_->removeTap();
    engine_->stop();
    running_ = false;
    if (onLevels_) onLevels_(std::vector<float>(captureLevelCount, 0.0f));
    std::lock_guard guard(lock_);
    return samples_;
}

void AudioCapture::appendConverted(const PCMBuffer& buffer) {
    if (!converter_ || buffer.frameLength() == 0) return;
    // Room for the resampled frames plus 16 spare: 1024 frames at 48 kHz give floor(341.33) + 16 =
    // 357. The negated comparison also drops a NaN or infinite capacity, such as one from a zero
    // input rate.
    const double capacity =
        std::floor(targetSampleRate / buffer.format().sampleRate() * buffer.frameLength()) + 16;
    if (!(capacity <= static_cast<double>(std::numeric_limits<uint32_t>::max()))) return;
    auto output = PCMBuffer::make(target_, static_cast<uint32_t>(capacity));
    if (!output) return;
    std::exception_ptr error;
    // The stream never ends for the converter: one converter serves every chunk of a capture.
    const auto status = platform::audio::convertOneBuffer(*converter_, buffer, *output,
                                                          AudioFormatConverter::InputStatus::noDataNow, error);
    if (status == AudioFormatConverter::OutputStatus::error) return;
    const uint32_t n = output->frameLength();
    const float* data = output->floatChannelData(0);
    if (n == 0 || data == nullptr) return;
    // The chunk is copied out of the buffer, appended under the lock, and metered only after the
    // lock is released, so the handler never runs with the lock held.
    std::vector<float> chunk(data, data + n);
    {
        std::lock_guard guard(lock_);
        samples_.insert(samples_.end(), chunk.begin(), chunk.end());
    }
    if (onLevels_) onLevels_(meterLevels(chunk));
}

// Splits the chunk into 11 segments of count/11 samples, and the last one takes the remainder:
// 1024 samples give ten of 93 and a last of 94. Below 22 samples each segment is one sample, so 15
// samples give ten single ones and a last of five, while 5 samples fill levels 0–4 and leave the
// rest zero.
std::vector<float> AudioCapture::meterLevels(const float* chunk, size_t count) {
    std::vector<float> levels(captureLevelCount, 0.0f);
    if (count == 0) return levels;
    const size_t segment = count < 2 * captureLevelCount ? 1 : count / captureLevelCount;
    for (size_t i = 0; i < captureLevelCount; ++i) {
        const size_t begin = segment * i;
        if (begin >= count) break;
        const size_t end = i == captureLevelCount - 1 ? count : std::min(count, begin + segment);
        float sumOfSquares = 0;
        for (size_t k = begin; k < end; ++k) sumOfSquares += chunk[k] * chunk[k];
        const float rms = std::sqrt(sumOfSquares / static_cast<float>(end - begin));
        // Decibels of the RMS are floored at 1e-5 (-100 dB) so silence never takes a log of zero.
        // They are then mapped so -50 dB gives 0 and -6 dB gives 1: an RMS of 0.1 (-20 dB) gives
        // 30/44 ≈ 0.68.
        const float level = (20.0f * std::log10(std::max(rms, 0.00001f)) + 50.0f) / 44.0f;
        levels[i] = level <= 0 ? 0.0f : std::min(level, 1.0f);
    }
    return levels;
}

}  // namespace morvane
