/*
 * Builds test audio: sine and seeded noise signals as floats, interleaving of channels, and WAV
 * encoding as 16-bit integer PCM or 32-bit float. A streamed writer handles WAV files too long to
 * hold in memory, and a FLAC header can claim any frame count. PCM buffers are filled according to
 * their sample format and layout. The in-memory and streamed WAV paths share wavHeader and
 * appendSamples, so the same samples give the same bytes either way.
 */
#include "tests/support/audio/AudioFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include "tests/support/Files.h"

namespace tessaro::testing {

namespace {

// Lowest byte first: 0x0102 over two bytes gives 02 01.
void appendLE(std::vector<uint8_t>& out, uint32_t value, int byteCount) {
    for (int i = 0; i < byteCount; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

int16_t toPCM16(float sample) {
    // Clamps to [-1, 1], then scales by 32767 and rounds, so 1.0 gives 32767 and -1.0 gives
    // -32767, never -32768.
    return static_cast<int16_t>(std::lround(std::fmax(-1.0f, std::fmin(1.0f, sample)) * 32767.0f));
}

// The canonical 44-byte header of a file holding sampleCount samples.
std::vector<uint8_t> wavHeader(uint64_t sampleCount, uint32_t sampleRate, uint16_t channelCount, WavEncoding encoding) {
    const uint32_t bytesPerSample = encoding == WavEncoding::pcm16 ? 2 : 4;
    // The RIFF size field holds 36 plus the data size in 32 bits, so longer data throws instead of
    // wrapping.
    if (sampleCount * bytesPerSample > 0xFFFFFFFFull - 36) throw std::invalid_argument("too long for a WAV file");
    const auto dataBytes = static_cast<uint32_t>(sampleCount * bytesPerSample);
    std::vector<uint8_t> out;
    const auto text = [&out](const char* fourCC) { out.insert(out.end(), fourCC, fourCC + 4); };
    text("RIFF");
    appendLE(out, 36 + dataBytes, 4);
    text("WAVE");
    text("fmt ");
    appendLE(out, 16, 4);
    // Format tag 1 is integer PCM, 3 is IEEE float.
    appendLE(out, encoding == WavEncoding::pcm16 ? 1 : 3, 2);
    appendLE(out, channelCount, 2);
    appendLE(out, sampleRate, 4);
    // Byte rate: 48000 Hz stereo PCM16 gives 48000 * 2 * 2 = 192000.
    appendLE(out, sampleRate * channelCount * bytesPerSample, 4);
    appendLE(out, channelCount * bytesPerSample, 2);
    appendLE(out, bytesPerSample * 8, 2);
    text("data");
    appendLE(out, dataBytes, 4);
    return out;
}

void appendSamples(std::vector<uint8_t>& out, std::span<const float> samples, WavEncoding encoding) {
    for (const float sample : samples) {
        if (encoding == WavEncoding::pcm16) {
            appendLE(out, static_cast<uint16_t>(toPCM16(sample)), 2);
        } else {
            uint32_t bits;
            // memcpy takes the float's bit pattern, which is then written little-endian.
            std::memcpy(&bits, &sample, sizeof bits);
            appendLE(out, bits, 4);
        }
    }
}

}  // namespace

std::vector<float> sineWave(double frequencyHz, double sampleRate, size_t sampleCount, float amplitude) {
    std::vector<float> samples(sampleCount);
    for (size_t i = 0; i < sampleCount; ++i) {
        samples[i] =
            amplitude *
            static_cast<float>(std::sin(2.0 * std::numbers::pi * frequencyHz * static_cast<double>(i) / sampleRate));
    }
    return samples;
}

std::vector<float> noiseSignal(size_t sampleCount, uint32_t seed, float amplitude) {
    std::vector<float> samples(sampleCount);
    uint32_t state = seed;
    for (auto& sample : samples) {
        state = state * 1664525u + 1013904223u;  // a fixed linear congruential generator
        // The top 24 bits of state, divided by 2^23 and less 1, fall in [-1, 1); the same seed
        // always gives the same samples.
        sample = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return samples;
}

std::vector<float> interleave(const std::vector<std::vector<float>>& channels) {
    if (channels.empty()) return {};
    // The first channel sets the frame count; any channel of another length throws.
    const size_t frames = channels[0].size();
    std::vector<float> out(frames * channels.size());
    for (size_t c = 0; c < channels.size(); ++c) {
        if (channels[c].size() != frames) throw std::invalid_argument("channels of different lengths");
        // Frame-major order: with two channels, frame 1 of channel 0 goes to index 2.
        for (size_t f = 0; f < frames; ++f) out[f * channels.size() + c] = channels[c][f];
    }
    return out;
}

std::vector<uint8_t> makeWavBytes(const std::vector<float>& interleaved, uint32_t sampleRate, uint16_t channelCount,
                                  WavEncoding encoding) {
    // The count is of interleaved samples, so the data size covers every channel.
    std::vector<uint8_t> out = wavHeader(interleaved.size(), sampleRate, channelCount, encoding);
    appendSamples(out, interleaved, encoding);
    return out;
}

void writeLongWavFile(const std::filesystem::path& path, uint64_t sampleCount, uint32_t sampleRate,
                      WavEncoding encoding, const std::function<void(uint64_t offset, std::span<float> block)>& fill) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const auto write = [&file](const std::vector<uint8_t>& bytes) {
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    // The channel count is fixed at 1, so fill writes mono samples.
    write(wavHeader(sampleCount, sampleRate, 1, encoding));
    std::vector<float> block(size_t{1} << 16);
    std::vector<uint8_t> bytes;
    for (uint64_t offset = 0; offset < sampleCount; offset += block.size()) {
        // The last block is cut to the remainder: 100000 samples give one block of 65536, then one
        // of 34464.
        const auto samples = std::span(block).first(std::min<size_t>(block.size(), sampleCount - offset));
        // Zeroed first, so a fill that writes only part of the block leaves silence, not the
        // previous block's samples.
        std::fill(samples.begin(), samples.end(), 0.0f);
        fill(offset, samples);
        bytes.clear();
        appendSamples(bytes, samples, encoding);
        write(bytes);
    }
    // A failed write leaves the stream failed, so this flush check also catches earlier write
    // errors.
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

void writeWavFile(const std::filesystem::path& path, const std::vector<float>& interleaved, uint32_t sampleRate,
                  uint16_t channelCount, WavEncoding encoding) {
    writeBytes(path, makeWavBytes(interleaved, sampleRate, channelCount, encoding));
}

void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    writeFileContents(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<uint8_t> makeFlacHeaderBytes(uint32_t sampleRate, uint16_t channelCount, uint64_t claimedFrames) {
    // 0x80 sets the last-block flag with block type 0, followed by a 3-byte length.
    std::vector<uint8_t> out = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};  // the last metadata block, 34 bytes
    const auto bigEndian = [&out](uint64_t value, int byteCount) {
        for (int i = byteCount - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    bigEndian(4096, 2);  // minimum and maximum block size
    bigEndian(4096, 2);
    bigEndian(0, 3);  // frame sizes unknown
    bigEndian(0, 3);
    // 20 bits of rate, 3 of channels - 1, 5 of bits per sample - 1 (16), 36 of total frames.
    bigEndian((uint64_t{sampleRate} << 44) | (uint64_t{channelCount - 1u} << 41) | (uint64_t{15} << 36) |
                  (claimedFrames & ((uint64_t{1} << 36) - 1)),
              8);
    out.insert(out.end(), 16, 0);  // no checksum
    return out;
}

// Encodes with the factor 32767 but decodes with 32768: 1.0 comes back as 32767/32768.
float pcm16RoundTrip(float sample) { return static_cast<float>(toPCM16(sample)) / 32768.0f; }

platform::audio::PCMBuffer makePCMBuffer(const platform::audio::AudioFormat& format,
                                         const std::vector<std::vector<float>>& channels) {
    using platform::audio::CommonFormat;
    if (channels.size() != format.channelCount()) throw std::invalid_argument("channel count differs from the format");
    // With no channels the buffer has zero frames.
    const size_t frames = channels.empty() ? 0 : channels[0].size();
    auto buffer = platform::audio::PCMBuffer::make(format, static_cast<uint32_t>(frames));
    if (!buffer) throw std::runtime_error("cannot make PCM buffer");
    const size_t sampleBytes = platform::audio::bytesPerSample(format.commonFormat());
    for (size_t c = 0; c < channels.size(); ++c) {
        for (size_t f = 0; f < frames; ++f) {
            // Interleaved buffers are frame-major; the others hold each channel whole, one after
            // another. Example: with 2 channels of 3 frames, frame 1 of channel 1 goes to index 3
            // when interleaved and index 4 otherwise.
            const size_t index = format.isInterleaved() ? f * channels.size() + c : c * frames + f;
            std::byte* address = buffer->bytes() + index * sampleBytes;
            const float x = channels[c][f];
            switch (format.commonFormat()) {
                case CommonFormat::float32: std::memcpy(address, &x, 4); break;
                case CommonFormat::float64: {
                    const double d = x;
                    std::memcpy(address, &d, 8);
                    break;
                }
                case CommonFormat::int16: {
                    const int16_t v = toPCM16(x);
                    std::memcpy(address, &v, 2);
                    break;
                }
                case CommonFormat::int32: {
                    // Clamped like PCM16, then scaled by 2^31 - 1.
                    const auto v = static_cast<int32_t>(std::lround(std::fmax(-1.0, std::fmin(1.0, x)) * 2147483647.0));
                    std::memcpy(address, &v, 4);
                    break;
                }
            }
        }
    }
    // Set after the samples are written, so the buffer reports every written frame as valid.
    buffer->setFrameLength(static_cast<uint32_t>(frames));
    return std::move(*buffer);
}

}  // namespace tessaro::testing
