#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

namespace tessaro {

// One voice: 510 rows of 256 floats, row r being the style of a phoneme string of r + 1
// characters; columns 0 to 127 are the timbre vector, 128 to 255 the style vector. Immutable.
struct KokoroAneVoicePack {
    // Exactly 130560 floats, row-major.
    std::vector<float> storage;

    // Throws KokoroAneError::invalidVoicePack unless there are exactly 130560 values.
    explicit KokoroAneVoicePack(std::vector<float> storage);

    // Reads a raw little-endian float file of 522240 bytes. Throws KokoroAneError::voicePackMissing
    // or invalidVoicePack (the size is checked before anything is read, then the values as
    // decode() does); read errors pass through.
    static KokoroAneVoicePack load(const std::filesystem::path& url);

    // The pack held in the bytes of a voice pack file. Throws KokoroAneError::invalidVoicePack
    // unless they have a voice pack's size (requireValidByteCount) and every value is a finite
    // number; that error names the url.
    static KokoroAneVoicePack decode(std::span<const uint8_t> bytes, const std::filesystem::path& url);

    // Throws KokoroAneError::invalidVoicePack unless a file of this many bytes is a voice pack: a
    // multiple of 4 bytes, and 130560 floats.
    static void requireValidByteCount(uintmax_t byteCount);

    // (styleS, styleTimbre), 128 values each, from row characterCount - 1 clamped to 0…509.
    std::pair<std::vector<float>, std::vector<float>> slice(int64_t characterCount) const;
};

}  // namespace tessaro
