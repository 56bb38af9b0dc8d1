#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/AudioFormatConverter.h"
#include "platform/audio/PCMBuffer.h"

// Audio files of the developer commands. Failures are foundation::PlatformException: the
// "WavIO" domain's codes below, or the file reader's and writer's own errors unchanged.
namespace morvane::WavIO {

inline constexpr const char* errorDomain = "WavIO";
inline constexpr int writeBufferAllocationFailed = 1;  // "PCM buffer allocation failed"
inline constexpr int inputBufferAllocationFailed = 2;  // "input buffer allocation failed"
inline constexpr int outputBufferAllocationFailed = 3; // "output buffer allocation failed"
inline constexpr int converterCreationFailed = 4;      // "converter creation failed"

// Where buffers and converters come from; tests make them fail.
struct Allocators {
    std::function<std::optional<platform::audio::PCMBuffer>(const platform::audio::AudioFormat&, uint32_t)> makeBuffer;
    std::function<std::unique_ptr<platform::audio::AudioFormatConverter>(const platform::audio::AudioFormat&,
                                                                         const platform::audio::AudioFormat&)>
        makeConverter;

    static Allocators standard();
};

struct ReadResult {
    std::vector<float> samples;  // 16 kHz mono
    double sampleRate = 16000;
};

// Any audio file the reader decodes, as 16 kHz mono samples.
ReadResult read(const std::filesystem::path& path, const Allocators& allocators = Allocators::standard());

// A mono 32-bit float file at the rate, in the container of the path's extension.
void write(const std::vector<float>& samples, double sampleRate, const std::filesystem::path& path,
           const Allocators& allocators = Allocators::standard());

}  // namespace morvane::WavIO
