#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PCMBuffer.h"

// Deterministic signals, WAV files and PCM buffers for audio tests.
namespace tessaro::testing {

// A sine of the given frequency (Hz) and amplitude.
std::vector<float> sineWave(double frequencyHz, double sampleRate, size_t sampleCount, float amplitude = 0.5f);

// Uniform noise in [-amplitude, amplitude) from a fixed-seed generator (same seed, same samples).
std::vector<float> noiseSignal(size_t sampleCount, uint32_t seed, float amplitude = 0.5f);

// Frames of all channels one after the other; every channel must have the same length.
std::vector<float> interleave(const std::vector<std::vector<float>>& channels);

enum class WavEncoding { pcm16, float32 };

// A canonical WAV file (44-byte header) holding interleaved frames of `channelCount` channels.
// pcm16 stores round(clamp(x) * 32767).
std::vector<uint8_t> makeWavBytes(const std::vector<float>& interleaved, uint32_t sampleRate, uint16_t channelCount,
                                  WavEncoding encoding);
void writeWavFile(const std::filesystem::path& path, const std::vector<float>& interleaved, uint32_t sampleRate,
                  uint16_t channelCount, WavEncoding encoding);
void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
// A FLAC stream of its header alone: 16-bit samples, a total of `claimedFrames` (36 bits) and not
// one frame of audio, as a broken or hostile file may be.
std::vector<uint8_t> makeFlacHeaderBytes(uint32_t sampleRate, uint16_t channelCount, uint64_t claimedFrames);
// The same file for a mono signal too long to hold: written block by block, fill(offset, block)
// giving the samples from offset on.
void writeLongWavFile(const std::filesystem::path& path, uint64_t sampleCount, uint32_t sampleRate,
                      WavEncoding encoding, const std::function<void(uint64_t offset, std::span<float> block)>& fill);

// The value pcm16 encoding gives back when read as float (x scaled to 16 bits and back).
float pcm16RoundTrip(float sample);

// A buffer of the format holding the given channels (planar input, any layout of the format);
// samples are scaled for integer formats.
platform::audio::PCMBuffer makePCMBuffer(const platform::audio::AudioFormat& format,
                                         const std::vector<std::vector<float>>& channels);

}  // namespace tessaro::testing
