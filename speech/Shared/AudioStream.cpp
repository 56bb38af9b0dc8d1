/*
 * Collects samples in a linear buffer and cuts chunks of chunkSize_ samples that advance by
 * skipSize_. bufferStartTime_ is the time of buffer_[0]: forgetOldest shifts samples down and
 * moves it forward. A negative writeIndex_ counts incoming samples that still fall before the
 * buffer. write locks exclusively, appends (inserting zeros or rewinding when atTime differs from
 * the expected position), then calls emitChunks with the lock released. emitChunks hands chunks to
 * the bound callback, and readChunkIfAvailable lets a caller take them instead.
 */
#include "speech/Shared/AudioStream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "platform/concurrency/Task.h"

namespace tessaro {

namespace {

// One buffer holds at most this many samples (over 37 hours at 16 kHz).
constexpr double maxSampleCount = static_cast<double>(std::numeric_limits<int32_t>::max());

double validRate(double sampleRate) {
    // The rate must be finite, positive and below 2^32.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || sampleRate >= 4294967296.0) {
        throw AudioStreamError(AudioStreamError::Case::invalidSampleRate);
    }
    return sampleRate;
}

// round(seconds * rate), halves away from zero; nullopt when it is not a representable count.
std::optional<int64_t> sampleCountOf(double seconds, double sampleRate) {
    // Bounded by the int32 maximum so that a count always fits one buffer.
    const double value = std::round(seconds * sampleRate);
    if (!std::isfinite(value) || std::fabs(value) > maxSampleCount) return std::nullopt;
    return static_cast<int64_t>(value);
}

int64_t validChunkSize(double chunkDuration, double sampleRate) {
    const auto size = sampleCountOf(chunkDuration, sampleRate);
    // For example, 10 s at 16 kHz gives 160000. A duration that rounds to 0 samples is rejected.
    if (!size || *size < 1) throw AudioStreamError(AudioStreamError::Case::invalidChunkDuration);
    return *size;
}

int64_t validSkipSize(double chunkSkip, double sampleRate, int64_t chunkSize) {
    const auto size = sampleCountOf(chunkSkip, sampleRate);
    // Allowed range is 1 to chunkSize. A skip equal to chunkSize gives back-to-back chunks with no
    // overlap.
    if (!size || *size < 1 || *size > chunkSize) throw AudioStreamError(AudioStreamError::Case::invalidChunkSkip);
    return *size;
}

// The sample clock position of a time: round(time * rate).
int64_t clockPosition(double time, double sampleRate) {
    const double value = std::round(time * sampleRate);
    // The 9e18 bound keeps the cast within the int64_t range.
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e18) {
        throw std::invalid_argument("AudioStream: time out of range for the sample clock");
    }
    return static_cast<int64_t>(value);
}

}  // namespace

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(validRate(sampleRate)),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(validChunkSize(chunkDuration_, sampleRate_)),
      skipSize_(validSkipSize(chunkSkip_, sampleRate_, chunkSize_)),
      chunkingStrategy_(chunkingStrategy),
      converter_(sampleRate_) {
    // By default the capacity is chunk plus skip. For example, a 10 s chunk with a 5 s skip at 16
    // kHz gives 240000 samples.
    const double capacity = std::round(sampleRate_ * bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_));
    // The negated test also rejects NaN.
    if (!(capacity <= maxSampleCount)) throw AudioStreamError(AudioStreamError::Case::bufferTooLarge);
    if (capacity < static_cast<double>(chunkSize_)) throw AudioStreamError(AudioStreamError::Case::bufferTooSmall);
    buffer_.assign(static_cast<size_t>(capacity), 0.0f);

    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            // The overlap's zeros already count as written.
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            // With a 10 s chunk and a 5 s skip, writeIndex_ starts at 80000 of 160000. The first
            // chunk then comes after 5 s of audio and starts 5 s before streamStartTime.
            bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            writeIndex_ = 0;
            // The first chunk comes after one skip of samples. Each take then grows the chunk by
            // one skip until it reaches chunkSize_.
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            writeIndex_ = 0;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(mutex_);
    return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::forgetOldest(int64_t count) {
    // When count reaches writeIndex_, nothing survives to be moved.
    if (count < writeIndex_) {
        std::copy(buffer_.begin() + count, buffer_.begin() + writeIndex_, buffer_.begin());
    }
    // May go below 0: the samples being added then lose their oldest part too.
    writeIndex_ -= count;
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

// Appends `count` samples (zeros when `samples` is null), first dropping the oldest ones when the
// end would pass `cap`, so that it lands on `shiftTarget`.
void AudioStream::makeRoomAndAppend(const float* samples, int64_t count, int64_t cap, int64_t shiftTarget) {
    // If the add would pass cap, enough of the oldest samples are dropped for the end to land
    // exactly on shiftTarget.
    int64_t end = writeIndex_ + count;
    if (end > cap) {
        forgetOldest(end - shiftTarget);
        end = shiftTarget;
    }
    // The whole add falls before the buffer start. The negative writeIndex_ carries the deficit to
    // the next add.
    if (end <= 0) {
        writeIndex_ = end;
        return;
    }
    int64_t added = count;
    if (writeIndex_ < 0) {
        // Only count + writeIndex_ samples land. For example, writeIndex_ -100 with count 160
        // keeps the newest 60.
        added = count + writeIndex_;
        writeIndex_ = 0;
    }
    float* destination = buffer_.data() + writeIndex_;
    if (samples == nullptr) {
        std::fill_n(destination, added, 0.0f);
    } else {
        // Only the newest samples survive a partial add.
        std::copy_n(samples + (count - added), added, destination);
    }
    writeIndex_ += added;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    if (samples.empty()) return;
    const auto count = static_cast<int64_t>(samples.size());
    {
        std::unique_lock lock(mutex_);
        const auto capacity = static_cast<int64_t>(buffer_.size());
        // Fixed skip fills up to the capacity. Most recent shifts so that only the latest chunk's
        // worth is kept.
        const int64_t target =
            chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip ? capacity : temporaryChunkSize_;
        if (atTime) {
            const int64_t expected = clockPosition(bufferStartTime_, sampleRate_) + writeIndex_ + count;
            // For example, with the buffer start at clock 0, writeIndex_ 1600, count 160 and
            // atTime 0.2 s at 16 kHz, the gap is 3200 - 1760 = 1440, so 1440 zeros are inserted.
            const int64_t gap = clockPosition(*atTime, sampleRate_) - expected;
            if (gap > 0) {
                // The zeros stop at capacity - count, so the samples that follow still fit.
                makeRoomAndAppend(nullptr, gap, capacity - count, target - count);
            } else if (gap < 0) {
                // A negative gap rewinds the write position, and the new samples overwrite the
                // newest stored ones. Going below 0 moves the buffer start time earlier.
                writeIndex_ += gap;
                if (writeIndex_ < 0) {
                    bufferStartTime_ -= static_cast<double>(-writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        makeRoomAndAppend(samples.data(), count, capacity, target);
    }
    // Called after the lock is released, because callbacks may re-enter the stream.
    emitChunks();
}

void AudioStream::write(const platform::audio::PCMBuffer& buffer, std::optional<double> atTime) {
    // converter_ brings the buffer to this stream's rate before the sample write.
    const auto samples = converter_.resampleBuffer(buffer);
    write(std::span<const float>(samples), atTime);
}

void AudioStream::write(const platform::audio::MediaSampleBuffer& sampleBuffer, std::optional<double> atTime) {
    const auto samples = converter_.resampleSampleBuffer(sampleBuffer);
    write(std::span<const float>(samples), atTime);
}

std::optional<AudioStream::Chunk> AudioStream::takeChunk() {
    std::unique_lock lock(mutex_);
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    // Fixed skip reads from the front. Most recent reads the last temporaryChunkSize_ samples.
    const int64_t start =
        chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip ? 0 : writeIndex_ - temporaryChunkSize_;
    Chunk chunk{std::vector<float>(buffer_.begin() + start, buffer_.begin() + start + temporaryChunkSize_),
                bufferStartTime_ + static_cast<double>(start) / sampleRate_};
    // During ramp-up nothing is dropped, so the next chunk is a longer view of the same start.
    if (temporaryChunkSize_ == chunkSize_) {
        // Fixed skip keeps everything after one skip; most recent keeps only the overlap.
        forgetOldest(chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip ? skipSize_
                                                                                    : writeIndex_ - overlapSize());
    } else {
        // For example, with a skip of 80000 and a chunk of 160000, chunks are 80000 samples long
        // and then 160000.
        temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return chunk;
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() { return takeChunk(); }

std::shared_ptr<const AudioStream::Callback> AudioStream::currentCallback() const {
    std::shared_lock lock(mutex_);
    // Returned as a shared_ptr copy, so the callback stays alive through a call even if it is
    // unbound meanwhile.
    return callback_;
}

void AudioStream::emitChunks() {
    auto callback = currentCallback();
    while (callback && hasNewChunk()) {
        auto chunk = takeChunk();
        // Another thread may have taken the chunk between hasNewChunk and takeChunk.
        if (!chunk) return;
        // Outside the lock: the callback may write to or poll this stream.
        (*callback)(std::move(chunk->chunk), chunk->chunkStartTime);
        // Read again after each call, so an unbind inside the callback stops further delivery.
        callback = currentCallback();
    }
}

void AudioStream::bind(Callback callback) {
    // An empty callback acts as unbind.
    if (!callback) return unbind();
    auto stored = std::make_shared<const Callback>(std::move(callback));
    std::unique_lock lock(mutex_);
    callback_ = std::move(stored);
}

void AudioStream::bindDetached(Callback callback) {
    if (!callback) return unbind();
    bind(
        [callback = std::make_shared<const Callback>(std::move(callback))](std::vector<float> chunk, double startTime) {
            platform::concurrency::Task<void>::detached([callback, chunk = std::move(chunk), startTime]() mutable {
                (*callback)(std::move(chunk), startTime);
            });
        });
}

void AudioStream::unbind() {
    std::unique_lock lock(mutex_);
    callback_.reset();
}

}  // namespace tessaro
