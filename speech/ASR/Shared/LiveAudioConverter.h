#pragma once

#include <memory>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "speech/Shared/AudioConverter.h"

namespace platform::audio {
class PCMBuffer;
}

namespace tessaro {

// Converts the buffers of one live stream to mono 32-bit float at the target rate through one
// stateful converter, kept for as long as the buffers' format (rate, channels, sample type,
// layout) stays the same: the resampler sees the samples around each buffer's edges, so nothing
// is dropped or distorted there, and once its tail is flushed the stream has given the same
// samples as one conversion of the whole input. Until then the converter holds back its filter's
// delay. Buffers already in the target format pass unchanged; channels are mixed to their mean.
//
// Not synchronized: one stream, called by one thread at a time (under its owner's lock).
class LiveAudioConverter {
public:
    explicit LiveAudioConverter(double targetSampleRate = 16000.0);
    ~LiveAudioConverter();
    LiveAudioConverter(const LiveAudioConverter&) = delete;
    LiveAudioConverter& operator=(const LiveAudioConverter&) = delete;

    // Appends what the buffer gives now to `samples`. A buffer in another format than the one
    // before first flushes the earlier converter's tail in front of its own samples. Throws
    // AudioConverterError when the format cannot be converted (nothing appended, the current
    // converter kept) or the conversion fails (nothing appended, the stream starts afresh).
    void convert(const platform::audio::PCMBuffer& buffer, std::vector<float>& samples);
    // Appends the tail the converter still holds; the next buffer starts a new converter.
    void flush(std::vector<float>& samples);
    // Drops the converter with its tail.
    void reset();

private:
    struct Stream;

    AudioConverter passThrough_;
    platform::audio::AudioFormat targetFormat_;
    std::unique_ptr<Stream> stream_;  // absent between streams and while input is in the target format
};

}  // namespace tessaro
