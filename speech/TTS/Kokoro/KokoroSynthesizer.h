#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/concurrency/TaskLocal.h"
#include "platform/foundation/JsonFwd.h"
#include "speech/ModelNames.h"
#include "speech/Shared/AppLogger.h"

namespace platform::ml {
class Model;
class MultiArray;
}

namespace tessaro {

class KokoroModelCache;
class LexiconAssetManager;
struct TextChunk;
class TtsCustomLexicon;
struct TtsPhoneticOverride;

// The Kokoro synthesis engine: a namespace of static operations and the types they share.
struct KokoroSynthesizer {
    KokoroSynthesizer() = delete;

    // Category "KokoroSynthesizer" in the default subsystem.
    static const AppLogger& logger();

    // The number of input ids the model takes: the last entry of the declared shape of its
    // "input_ids" input, or 124 when there is no such multi-array input, its shape has fewer than
    // two entries or the last one is not a positive int. Never throws; any thread.
    static int inferTokenLength(const platform::ml::Model& model);
    // The width of the voice vector, read from "ref_s" the same way; 256 by default.
    static int refDim(const platform::ml::Model& model);

    // What a synthesis hands back, and the records its steps pass on (KokoroSynthesizer+Results.h).
    struct ChunkInfo;
    struct Diagnostics;
    struct SynthesisResult;
    struct TokenCapacities;
    struct ChunkInfoTemplate;
    struct ChunkEntry;

    class LexiconCache;
    struct MultiArrayKey;
    class MultiArrayPool;

    // Process-wide state, made on first use and kept for the process.
    static LexiconCache& lexiconCache();
    static MultiArrayPool& multiArrayPool();

    // The per-manager objects a synthesis reaches, bound for the extent of one operation and seen
    // by every task-group child it starts. Absent (null) unless bound; the innermost binding wins.
    struct Context {
        static const platform::concurrency::TaskLocal<std::shared_ptr<KokoroModelCache>>& modelCache();
        static const platform::concurrency::TaskLocal<std::shared_ptr<LexiconAssetManager>>& lexiconAssets();
        static const platform::concurrency::TaskLocal<std::shared_ptr<const TtsCustomLexicon>>& customLexicon();
    };

    // Run the operation with the object bound; its result or error is passed on, and the earlier
    // binding comes back when it ends.
    template <class Operation>
    static decltype(auto) withModelCache(std::shared_ptr<KokoroModelCache> cache, Operation&& operation) {
        return Context::modelCache().withValue(std::move(cache), std::forward<Operation>(operation));
    }
    template <class Operation>
    static decltype(auto) withLexiconAssets(std::shared_ptr<LexiconAssetManager> assets, Operation&& operation) {
        return Context::lexiconAssets().withValue(std::move(assets), std::forward<Operation>(operation));
    }
    // A null lexicon binds "no custom lexicon".
    template <class Operation>
    static decltype(auto) withCustomLexicon(std::shared_ptr<const TtsCustomLexicon> lexicon, Operation&& operation) {
        return Context::customLexicon().withValue(std::move(lexicon), std::forward<Operation>(operation));
    }

    // Trims, removes the delimiter characters ( ) [ ] { }, turns every run of white space into one
    // blank and trims again. Throws TTSError::processingFailed "Input text is empty" for a text
    // of white space only, and "Input text is empty after stripping parentheses" when nothing is
    // left after the delimiters.
    static std::string sanitizeInput(const std::string& text);
    // The text without the characters of TtsConstants::delimiterCharacters(), the rest in order.
    static std::string removeDelimiterCharacters(const std::string& text);

    // Checks that the text's words are in the loaded lexicon, or else that the English
    // grapheme-to-phoneme model can be loaded for them. Without that model it throws
    // TTSError::processingFailed naming up to five missing words, unless the environment has CI,
    // when one warning line goes to standard output instead.
    static void validateTextHasDictionaryCoverage(const std::string& text);
    // Loads the shared lexicon from the Kokoro folder, keeping only the vocabulary's tokens.
    static void loadSimplePhonemeDictionary();
    // Fetches the lexicon file through the bound lexicon assets when it is missing. Throws
    // TTSError::processingFailed when no lexicon assets are bound.
    static void ensureRequiredFiles();

    // Through the bound model cache; without one they throw TTSError::processingFailed. The
    // cache's own errors are passed on. loadModel loads both variants when given none.
    static void loadModel(std::optional<ModelNames::TTS::Variant> variant);
    static platform::ml::Model model(ModelNames::TTS::Variant variant);
    static int tokenLength(ModelNames::TTS::Variant variant);

    // Bytes of every non-folder entry below the folder, at all depths; 0 when it cannot be read.
    static int64_t directorySize(const std::filesystem::path& folder);

    // 0, the id of each phoneme the vocabulary has (each other one logged as a warning and
    // skipped), then 0.
    static std::vector<int32_t> phonemesToInputIds(const std::vector<std::string>& phonemes,
                                                   const std::map<std::string, int32_t>& vocabulary);
    // The same with the shared Kokoro vocabulary, loaded first when needed.
    static std::vector<int32_t> phonemesToInputIds(const std::vector<std::string>& phonemes);

    // One chunk's audio at 24 kHz and the seconds its prediction took.
    struct ChunkPrediction {
        std::vector<float> samples;
        double predictionTimeSeconds = 0;
    };
    // One prediction of the variant's model for the chunk: the ids padded or cut to targetTokens,
    // the voice vector as "ref_s", fresh noise when the model declares "source_noise"; the audio
    // cut to the length "pred_dur" implies (when usable), then the 5-second model's guard. At
    // least one sample. Inputs come from the shared pool and go back to it however the call ends.
    // Needs a bound model cache.
    static ChunkPrediction synthesizeChunk(const TextChunk& chunk, const std::vector<int32_t>& inputIds,
                                           ModelNames::TTS::Variant variant, int targetTokens,
                                           const std::vector<float>& referenceVector);

    // The whole synthesis of one text with one voice: chunks within the models' capacities, all
    // predicted at once, joined with short crossfades, peak-normalized, de-essed when asked, and
    // sped up or slowed down by voiceSpeed. Needs the bound model cache and lexicon assets; the
    // text is used as given (the manager normalizes and sanitizes it).
    static SynthesisResult synthesizeDetailed(const std::string& text, const std::string& voice, float voiceSpeed,
                                              std::optional<ModelNames::TTS::Variant> variantPreference,
                                              const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool deEss);
    // The WAV data of synthesizeDetailed, with the total time logged.
    static std::vector<uint8_t> synthesize(const std::string& text, const std::string& voice, float voiceSpeed,
                                           std::optional<ModelNames::TTS::Variant> variantPreference,
                                           const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool deEss);

    // Both capacities of the variant when one is given, else those of the two models.
    static TokenCapacities capacities(std::optional<ModelNames::TTS::Variant> variant);
    // The capacity the chunker fills: the long one unless the 5-second model is asked for.
    static int tokenBudget(std::optional<ModelNames::TTS::Variant> variant);
    // Input ids, variant and template of each chunk, in order; a chunk no allowed model holds
    // throws TTSError::processingFailed.
    static std::vector<ChunkEntry> buildChunkEntries(const std::vector<TextChunk>& chunks,
                                                     const std::map<std::string, int32_t>& vocabulary,
                                                     std::optional<ModelNames::TTS::Variant> preference,
                                                     const TokenCapacities& capacities);
    // Without a preference, the 5-second model up to min(short, 71) ids, else the 15-second one.
    static ModelNames::TTS::Variant selectVariant(int tokenCount,
                                                  std::optional<ModelNames::TTS::Variant> preference,
                                                  const TokenCapacities& capacities);
    // Nearest-sample speed change: ceil(L / f) samples, sample j taken from input ⌊j × f⌋, with
    // f = max(factor, 0.1); factors within 0.01 of 1 change nothing.
    static std::vector<float> adjustSamples(const std::vector<float>& samples, float factor);

    // The chunks' audio in chunk order joined with crossfades of at most 192 samples, beside each
    // chunk's own samples, the frame total (each chunk's count / 600) and the prediction time.
    struct JoinedAudio {
        std::vector<float> samples;
        std::vector<std::vector<float>> chunkSamples;
        int64_t frameTotal = 0;
        double predictionTimeSeconds = 0;
    };
    static JoinedAudio joinChunkAudio(std::vector<ChunkPrediction> chunksInOrder);
    // The 80 Hz high-pass and the -3 dB 6 kHz shelf for 24 kHz, in place, on one chunk's samples.
    static void deEssChunkSamples(std::vector<float>& samples);

    // Voice embeddings: a voice's style vector ("ref_s") read from "<id>.json", looked for in the
    // working folder's "voices", the working folder, then the cache's "Models/kokoro/voices".
    // Parsed files and chosen vectors are kept for the process. Any thread. Callers include
    // KokoroSynthesizer+VoiceEmbedding.h, which defines the three records.
    struct VoiceEmbeddingPayload;
    struct VoiceEmbeddingData;
    struct VoiceEmbeddingCacheKey;

    // cwd/voices/<id>.json, cwd/<id>.json, voicesDir/<id>.json. Throws TTSError::modelNotFound
    // for an id that is not a plain voice id (no path is built from it).
    static std::vector<std::filesystem::path> candidateVoiceEmbeddingURLs(const std::string& voice,
                                                                          const std::filesystem::path& cwd,
                                                                          const std::filesystem::path& voicesDir);
    // The voice's parsed file: kept from an earlier call, else read from the first candidate that
    // exists (its read or parse error thrown at once). TTSError::modelNotFound when none exists.
    static VoiceEmbeddingPayload cachedVoiceEmbeddingPayload(const std::string& voice,
                                                             const std::vector<std::filesystem::path>& candidates);
    // The vector a file's JSON holds for the phoneme count: a plain list, the list under
    // "embedding", under the voice id, under the nearest phoneme-count key at or below the count,
    // else the object's first list; nothing when there is no list of numbers.
    static std::optional<std::vector<float>> parseVoiceEmbeddingVector(const platform::foundation::Json& json,
                                                                       const std::string& voiceID, int phonemeCount);
    // The voice's vector for the phoneme count, "af_heart" standing in when the voice has no file
    // or no usable vector. Throws TTSError::modelNotFound when neither gives a vector, or when the
    // vector is not expectedDimension wide (no fallback then).
    static VoiceEmbeddingData fetchVoiceEmbeddingData(const std::string& voice, int phonemeCount,
                                                      int expectedDimension);
    // fetchVoiceEmbeddingData for each distinct phoneme count; the first failure is thrown.
    static std::map<int, VoiceEmbeddingData> prepareVoiceEmbeddingCache(const std::string& voice,
                                                                        const std::set<int>& phonemeCounts,
                                                                        int embeddingDimension);
    // The same for a synthesis's chunk entries: each entry's number of input ids is its count.
    template <class Entries>
    static std::map<int, VoiceEmbeddingData> prepareVoiceEmbeddingCache(const std::string& voice,
                                                                        const Entries& entries,
                                                                        int embeddingDimension) {
        std::set<int> phonemeCounts;
        for (const auto& entry : entries) phonemeCounts.insert(static_cast<int>(entry.inputIds.size()));
        return prepareVoiceEmbeddingCache(voice, phonemeCounts, embeddingDimension);
    }
    // The vector as a float32 array [1, width], the width from the bound model cache. Throws
    // TTSError::processingFailed when no model cache is bound.
    static platform::ml::MultiArray loadVoiceEmbedding(const std::string& voice, int phonemeCount);
    // Whether the voice's file was read already in this process.
    static bool isVoiceEmbeddingLoaded(const std::string& voice);
    // Forgets every kept voice file and vector, so a test reads them again.
    static void resetVoiceEmbeddingCachesForTesting();

private:
    // The bound model cache; throws the missing-context error.
    static std::shared_ptr<KokoroModelCache> requireModelCache();
};

}  // namespace tessaro
