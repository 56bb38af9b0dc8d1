/*
 * Loads the Mimi decoder's recurrent state and runs one decoding step on it. loadMimiInitialState
 * builds a zero-filled float32 tensor for each entry of mimiKeys.stateShapes and fills it from
 * "<name>.bin" under constants_bin/mimi_init_state when that file holds exactly the tensor's
 * bytes. runMimiDecoder sends one latent frame plus every state input named in stateMapping to the
 * model and reads samplesPerFrame audio samples. It then stores each mapped state output back
 * under its input name. The caller owns the MimiState and must pass the same one to successive
 * calls in frame order, so each frame continues from the last.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <system_error>

#include "platform/foundation/FileContents.h"
#include "platform/ml/FeatureProvider.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsArrays.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"

namespace tessaro {

namespace {

namespace fs = std::filesystem;
using platform::ml::MultiArray;

// State input names come from a downloaded model: only a plain file name may pick a file.
bool isPlainFileName(const std::string& name) {
    // Refuses empty names, "." and "..", any '/' and any embedded NUL before the name is joined to
    // the folder and given ".bin".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Fills the zeroed array from the input's file when there is one of exactly the array's size.
void readInitialStateFile(const fs::path& folder, const std::string& name, MultiArray& array,
                          const AppLogger& logger) {
    if (!isPlainFileName(name)) {
        logger.warning("Mimi state input '" + name + "' is no plain file name; it starts at zeros");
        return;
    }
    const fs::path file = folder / (name + ".bin");
    std::error_code error;
    // The error_code overload does not throw, and a failed lookup counts as no file. A missing
    // file is the ordinary case, so the tensor silently stays at zeros.
    if (!fs::exists(file, error)) return;
    const auto opened = platform::foundation::RegularFile::open(file);
    // The file must hold exactly count floats. For example, a [1, 512, 6] tensor has 3072 elements
    // and needs 12288 bytes. The count is widened to uintmax_t to compare with the file size.
    const auto expectedBytes = static_cast<uintmax_t>(array.count()) * sizeof(float);
    if (opened.sizeBytes() != expectedBytes) {
        // A damaged language pack would otherwise give wrong audio without a trace.
        logger.warning("Mimi initial state file " + file.string() + " has " +
                             std::to_string(opened.sizeBytes()) + " bytes, expected " +
                             std::to_string(expectedBytes) + "; '" + name + "' starts at zeros");
        return;
    }
    // Raw bytes go straight into the array's storage, so this relies on the array being float32
    // and on the endianness check in loadMimiInitialState.
    opened.readAt(0, array.dataPointer(), static_cast<size_t>(expectedBytes));
}

}  // namespace

PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const fs::path& languageFolder,
                                                                           const PocketTtsMimiKeys& mimiKeys) {
    // The state files are read as raw bytes with no byte swapping, so a big-endian build is
    // stopped at compile time.
    static_assert(std::endian::native == std::endian::little, "state files hold little-endian floats");
    const fs::path folder = languageFolder / "constants_bin" / "mimi_init_state";
    MimiState state;
    for (const auto& [name, shape] : mimiKeys.stateShapes) {
        MultiArray array(shape, platform::ml::MultiArrayDataType::float32);  // zero-filled
        // A shape with a zero dimension has no elements, so no file is consulted. The empty tensor
        // is still stored so that the input exists for the model.
        const bool hasZeroDimension = std::find(shape.begin(), shape.end(), 0) != shape.end();
        if (!hasZeroDimension) readInitialStateFile(folder, name, array, logger());
        state.tensors.insert_or_assign(name, std::move(array));
    }
    return state;
}

// Only the first latentDim values of the latent are used; any extra values are ignored.
std::vector<float> PocketTtsSynthesizer::runMimiDecoder(std::span<const float> latent, MimiState& state,
                                                        const platform::ml::Model& model,
                                                        const PocketTtsMimiKeys& mimiKeys) {
    constexpr int64_t latentDim = PocketTtsConstants::latentDim;
    if (static_cast<int64_t>(latent.size()) < latentDim) {
        throw PocketTTSError::processingFailed("Mimi latent has " + std::to_string(latent.size()) +
                                               " values, expected " + std::to_string(latentDim));
    }
    std::vector<platform::ml::DictionaryFeatureProvider::Entry> inputs;
    // One entry for the latent plus one per mapped state input.
    inputs.reserve(mimiKeys.stateMapping.size() + 1);
    inputs.emplace_back("latent", pocket_tts::makeFloatArray({1, latentDim}, latent.first(latentDim)));
    for (const auto& pair : mimiKeys.stateMapping) {
        const auto tensor = state.tensors.find(pair.input);
        // Every mapped input must already be in the state; loadMimiInitialState provides exactly
        // the names in stateShapes.
        if (tensor == state.tensors.end()) {
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        }
        inputs.emplace_back(pair.input, tensor->second);
    }
    const auto outputs = model.prediction(platform::ml::DictionaryFeatureProvider(std::move(inputs)));
    const MultiArray* audio = outputs.multiArrayPointer(mimiKeys.audioOutput);
    if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    // Only the leading samplesPerFrame floats of the audio output form this frame.
    auto samples = pocket_tts::readLeadingFloats(*audio, PocketTtsConstants::samplesPerFrame, "Mimi audio output");
    // A diverged decoder gives NaN or infinity, which a WAV would hold as full-scale clicks.
    const auto nonFinite = std::find_if(samples.begin(), samples.end(), [](float sample) { return !std::isfinite(sample); });
    // This throw comes before the state loop, so a frame rejected here leaves the caller's state
    // as it was before the call.
    if (nonFinite != samples.end()) {
        throw PocketTTSError::processingFailed("Mimi audio output holds a non-finite sample at index " +
                                               std::to_string(nonFinite - samples.begin()));
    }
    for (const auto& pair : mimiKeys.stateMapping) {
        const MultiArray* next = outputs.multiArrayPointer(pair.output);
        if (!next) {
            throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " +
                                                   pair.input + ")");
        }
        // Keyed by the input name, so the next call feeds this output back in as that input.
        state.tensors.insert_or_assign(pair.input, *next);
    }
    return samples;
}

}  // namespace tessaro
