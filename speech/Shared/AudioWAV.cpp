/*
 * Builds the whole file in one byte vector. The rate and total size are checked first, then a
 * 44-byte RIFF header is written. Each sample follows, scaled by the peak magnitude, clamped and
 * truncated to a signed 16-bit value.
 */
#include "speech/Shared/AudioWAV.h"

#include <cmath>
#include <stdexcept>

#include "platform/dsp/VectorOps.h"
#include "platform/foundation/TextFormat.h"
#include "speech/Shared/AudioConverterError.h"

namespace tessaro {

namespace {

constexpr uint64_t riffHeaderBytes = 44;
// Largest value the header's 32-bit size and rate fields can hold.
constexpr uint64_t maxChunkBytes = 0xFFFFFFFFull;

void putText(std::vector<uint8_t>& out, const char (&text)[5]) { out.insert(out.end(), text, text + 4); }

void putUInt32(std::vector<uint8_t>& out, uint32_t value) {
    // Least significant byte first, as RIFF needs: 16000 becomes 80 3E 00 00 in hex.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void putUInt16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

[[noreturn]] void refuse(const std::string& reason) {
    throw AudioConverterError::conversionFailed(std::make_exception_ptr(std::invalid_argument(reason)));
}

int16_t pcm16(float x) {
    if (std::isnan(x)) return 32767;
    const float clamped = std::fmin(std::fmax(x, -1.0f), 1.0f);
    return static_cast<int16_t>(clamped * 32767.0f);  // truncates toward zero
}

}  // namespace

std::vector<uint8_t> AudioWAV::data(const std::vector<float>& samples, double sampleRate) {
    // The byte rate, twice the rate, must fit the header's 32-bit field as well.
    if (!std::isfinite(sampleRate) || sampleRate < 0 || sampleRate * 2 > static_cast<double>(maxChunkBytes)) {
        refuse("WAV sample rate out of range: " + platform::foundation::describe(sampleRate));
    }
    const uint64_t dataBytes = 2 * static_cast<uint64_t>(samples.size());
    // The RIFF size field holds the file length minus its first 8 bytes, so 1000 samples give 2000
    // data bytes and a field of 2036.
    if (dataBytes + riffHeaderBytes - 8 > maxChunkBytes) {
        refuse("WAV data too large: " + std::to_string(samples.size()) + " samples");
    }

    // Quiet input is raised to full scale: with a peak of 0.5, a sample of 0.25 becomes 0.5 and
    // then 16383. All-zero input has peak 0 and is written unscaled; empty input writes only the
    // header.
    const float peak = samples.empty() ? 1.0f : platform::dsp::maxMagnitude(samples.data(), samples.size());
    const bool isNormalized = peak > 0;

    std::vector<uint8_t> out;
    out.reserve(riffHeaderBytes + dataBytes);
    putText(out, "RIFF");
    putUInt32(out, static_cast<uint32_t>(dataBytes + 36));
    putText(out, "WAVE");
    putText(out, "fmt ");
    putUInt32(out, 16);
    putUInt16(out, 1);  // PCM
    putUInt16(out, 1);  // mono
    // A fractional rate is truncated here.
    putUInt32(out, static_cast<uint32_t>(sampleRate));
    putUInt32(out, static_cast<uint32_t>(sampleRate * 2));
    putUInt16(out, 2);   // block align
    putUInt16(out, 16);  // bits per sample
    putText(out, "data");
    putUInt32(out, static_cast<uint32_t>(dataBytes));
    for (const float sample : samples) {
        putUInt16(out, static_cast<uint16_t>(pcm16(isNormalized ? sample / peak : sample)));
    }
    return out;
}

}  // namespace tessaro
