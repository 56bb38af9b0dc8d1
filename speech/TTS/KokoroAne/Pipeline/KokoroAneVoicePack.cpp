/*
 * Builds and checks voice packs. load reads a raw file from disk, and decode takes bytes already
 * in memory. Both check the byte count first, then reject any non-finite value by its row and
 * column, and finally construct the pack, whose constructor checks the element count again. slice
 * picks the row for a character count and splits it into its timbre and style halves.
 */
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/TextFormat.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneFiles.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"

namespace tessaro {

namespace {

// Bytes are copied into floats with no byte swapping, so only little-endian hosts compile.
static_assert(std::endian::native == std::endian::little, "voice packs are little-endian floats read as they are");

constexpr int64_t voicePackElements = KokoroAneConstants::voicePackRows * KokoroAneConstants::voicePackCols;

std::string wrongCountDetail(uintmax_t count) {
    return "expected " + std::to_string(voicePackElements) + " fp32 elements, got " + std::to_string(count);
}

}  // namespace

// The constructor can be called directly with any vector, so the count is checked here as well.
KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> values) : storage(std::move(values)) {
    if (static_cast<int64_t>(storage.size()) != voicePackElements) {
        throw KokoroAneError::invalidVoicePack(wrongCountDetail(storage.size()));
    }
}

// Example: 522240 bytes give 130560 floats and pass. 522241 fails the multiple-of-4 test, and
// 522236 gives 130559 floats and fails the count.
void KokoroAneVoicePack::requireValidByteCount(uintmax_t byteCount) {
    if (byteCount % sizeof(float) != 0) {
        throw KokoroAneError::invalidVoicePack("file size " + std::to_string(byteCount) +
                                               " is not a multiple of sizeof(Float)=" + std::to_string(sizeof(float)));
    }
    if (byteCount / sizeof(float) != static_cast<uintmax_t>(voicePackElements)) {
        throw KokoroAneError::invalidVoicePack(wrongCountDetail(byteCount / sizeof(float)));
    }
}

namespace {

// The style rows go to the models as they are: one NaN or infinity fails the request only at its
// last stage, whatever the text.
KokoroAneVoicePack finiteVoicePack(std::vector<float> values, const std::filesystem::path& url) {
    // The flat index of the first bad value splits into row and column. Example: index 300 with
    // 256 columns is row 1, column 44.
    const auto bad = std::ranges::find_if(values, [](float value) { return !std::isfinite(value); });
    if (bad != values.end()) {
        const auto at = static_cast<int64_t>(bad - values.begin());
        throw KokoroAneError::invalidVoicePack(
            url.string() + " holds a value that is not a finite number (" + platform::foundation::describe(*bad) +
            " at row " + std::to_string(at / KokoroAneConstants::voicePackCols) + ", column " +
            std::to_string(at % KokoroAneConstants::voicePackCols) + ")");
    }
    return KokoroAneVoicePack(std::move(values));
}

}  // namespace

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& url) {
    // Checked before opening, so an absent file is reported as voicePackMissing rather than as an
    // open error.
    if (!kokoroAne::isPresent(url)) throw KokoroAneError::voicePackMissing(url);
    const auto file = platform::foundation::RegularFile::open(url);
    requireValidByteCount(file.sizeBytes());
    // The size has just been proven to be exactly this many floats, so the single read fills the
    // vector.
    std::vector<float> values(static_cast<size_t>(voicePackElements));
    file.readAt(0, values.data(), values.size() * sizeof(float));
    return finiteVoicePack(std::move(values), url);
}

KokoroAneVoicePack KokoroAneVoicePack::decode(std::span<const uint8_t> bytes, const std::filesystem::path& url) {
    requireValidByteCount(bytes.size());
    // The byte count was validated above, so the copy fills exactly this many floats.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return finiteVoicePack(std::move(values), url);
}

std::pair<std::vector<float>, std::vector<float>> KokoroAneVoicePack::slice(int64_t characterCount) const {
    // Example: a characterCount of 0 or 1 gives row 0, and any count past the row count gives the
    // last row.
    const int64_t row = std::clamp<int64_t>(characterCount - 1, 0, KokoroAneConstants::voicePackRows - 1);
    const auto start = storage.begin() + row * KokoroAneConstants::voicePackCols;
    const int64_t half = KokoroAneConstants::styleDimension;
    // Timbre is the first half of the row and style the second, but the pair returns style first.
    std::vector<float> styleTimbre(start, start + half);
    std::vector<float> styleS(start + half, start + 2 * half);
    return {std::move(styleS), std::move(styleTimbre)};
}

}  // namespace tessaro
