#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/ModelConfiguration.h"
#include "speech/DownloadUtils.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/CosyVoice3/Assets/CosyVoice3ModelStore.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3PromptAssets.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3TextFrontend.h"
#include "speech/TTS/CosyVoice3/Pipeline/Synthesize/CosyVoice3Synthesizer.h"
#include "speech/TTS/CosyVoice3/Pipeline/Synthesize/CosyVoice3Types.h"

namespace tessaro {

// The public entry to CosyVoice3 synthesis: speaks text in the voice of a stored voice prompt at
// 24 kHz. Owns the model store, loads the models and the text front end, loads voices by id, cuts
// long text into pieces that fit the Flow model's 250 tokens and joins their audio with a short
// crossfade; also runs parity fixtures past the text front end. The engine is experimental.
// Safe to call from any thread; calls are not serialised while they wait on models or downloads.
class CosyVoice3TtsManager {
public:
    // Without text-front-end locations: only synthesizeFromFixture can work.
    CosyVoice3TtsManager(std::filesystem::path directory, platform::ml::ComputeUnits computeUnits);
    CosyVoice3TtsManager(std::filesystem::path modelsDirectory, std::filesystem::path tokenizerDirectory,
                         std::filesystem::path textEmbeddingsFile, std::filesystem::path specialTokensFile,
                         platform::ml::ComputeUnits computeUnits);

    // Fetches what is missing under the cache root (default ~/.cache/tessaro) and returns a manager
    // over root / "Models" / "cosyvoice3", not yet initialised.
    static std::shared_ptr<CosyVoice3TtsManager> downloadAndCreate(
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt, bool includeDefaultVoice = true,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
        const DownloadUtils::ProgressHandler& progressHandler = {});

    // Loads the models and builds the synthesizer, then the text front end when its three
    // locations are known. Cheap once done; a later call retries a text front end that failed.
    void initialize();
    // Works before initialize().
    CosyVoice3PromptAssets loadVoice(const std::string& voiceId) const;
    // Throws CosyVoice3Error::notInitialized without a synthesizer and text front end.
    CosyVoice3SynthesisResult synthesize(const std::string& text, const CosyVoice3PromptAssets& promptAssets,
                                         const CosyVoice3SynthesisOptions& options = {}, bool prenormalized = false);
    CosyVoice3SynthesisResult synthesizeFromFixture(const std::filesystem::path& fixtureURL,
                                                    const CosyVoice3ParityOptions& options = {});
    const std::filesystem::path& modelsDirectory() const { return store_.directory(); }

    // Joins segments with a raised-cosine crossfade of fadeMs (each overlap at most half of
    // either side).
    static std::vector<float> concatWithCrossfade(const std::vector<std::vector<float>>& segments, int64_t sampleRate,
                                                  double fadeMs);
    // The special-token map of a JSON object (or its "special_tokens" member). Throws
    // CosyVoice3Error::invalidShape for a file that is not an object, holds no numeric entry or an
    // id outside the signed 32-bit range; read and parse errors pass through.
    static std::map<std::string, int32_t> loadSpecialTokens(const std::filesystem::path& url);
    // The rows of a float32 [1, tPre, 896] array, row-major. Throws CosyVoice3Error::invalidShape.
    static std::vector<float> flattenLmEmbeds(const platform::ml::MultiArray& array, int64_t tPre);
    static CosyVoice3SynthesisResult mergeChunkedResults(const std::vector<CosyVoice3SynthesisResult>& results,
                                                         double crossfadeMs);

private:
    void buildTextFrontendIfNeeded();
    CosyVoice3SynthesisResult synthesizePiece(CosyVoice3Synthesizer& synthesizer, const CosyVoice3TextFrontend& frontend,
                                              const std::string& piece, const CosyVoice3PromptAssets& promptAssets,
                                              const CosyVoice3SynthesisOptions& options) const;

    AppLogger logger_;
    CosyVoice3ModelStore store_;
    std::optional<std::filesystem::path> tokenizerDirectory_;
    std::optional<std::filesystem::path> textEmbeddingsFile_;
    std::optional<std::filesystem::path> specialTokensFile_;
    mutable std::mutex mutex_;
    std::shared_ptr<CosyVoice3Synthesizer> synthesizer_;
    std::shared_ptr<const CosyVoice3TextFrontend> textFrontend_;
};

}  // namespace tessaro
