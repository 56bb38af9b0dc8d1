/*
 * Turns text into audio by building a synthesizer from the model store and a text front end from
 * tokenizer, embedding and special-token files. synthesize copies both shared objects under the
 * mutex and normalizes Chinese text. It then cuts the text into pieces, runs each piece through
 * the front end and the synthesizer, and joins the audio. initialize must have built both objects
 * before synthesize can run, while synthesizeFromFixture needs only the synthesizer. The static
 * helpers parse special tokens, copy embedding rows out of a strided array and merge per-piece
 * results, and keep no state.
 */
#include "speech/TTS/CosyVoice3/CosyVoice3TtsManager.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/TextFormat.h"
#include "platform/text/Graphemes.h"
#include "speech/ModelNames.h"
#include "speech/TTS/CosyVoice3/Assets/CosyVoice3ResourceDownloader.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Constants.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3ChineseNormalizer.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3TextChunker.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3TextEmbeddings.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/Qwen2BpeTokenizer.h"
#include "speech/TTS/CosyVoice3/Shared/SafetensorsFile.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Overlap between neighbouring pieces' audio. At 24 kHz it is round(8 × 24000 / 1000) = 192
// samples, or less when a piece is short (see concatWithCrossfade).
constexpr double chunkCrossfadeMs = 8;

}  // namespace

// No text-front-end paths are set, so buildTextFrontendIfNeeded returns without building one and
// synthesize keeps throwing notInitialized.
CosyVoice3TtsManager::CosyVoice3TtsManager(fs::path directory, ComputeUnits computeUnits)
    : logger_("com.tessaro.tts", "CosyVoice3TtsManager"), store_(std::move(directory), computeUnits) {}

CosyVoice3TtsManager::CosyVoice3TtsManager(fs::path modelsDirectory, fs::path tokenizerDirectory,
                                           fs::path textEmbeddingsFile, fs::path specialTokensFile,
                                           ComputeUnits computeUnits)
    : logger_("com.tessaro.tts", "CosyVoice3TtsManager"),
      store_(std::move(modelsDirectory), computeUnits),
      tokenizerDirectory_(std::move(tokenizerDirectory)),
      textEmbeddingsFile_(std::move(textEmbeddingsFile)),
      specialTokensFile_(std::move(specialTokensFile)) {}

std::shared_ptr<CosyVoice3TtsManager> CosyVoice3TtsManager::downloadAndCreate(
    const std::optional<fs::path>& cacheDirectory, bool includeDefaultVoice, ComputeUnits computeUnits,
    const DownloadUtils::ProgressHandler& progressHandler) {
    // Steps run in order: core models first, then the text front end assets inside the returned
    // repository directory, then the default voice. A throw from any step means no manager is
    // made.
    const fs::path repoDirectory = CosyVoice3ResourceDownloader::ensureCoreModels(cacheDirectory, progressHandler);
    const auto paths = CosyVoice3ResourceDownloader::ensureTextFrontendAssets(repoDirectory);
    if (includeDefaultVoice) {
        CosyVoice3ResourceDownloader::ensureVoice(ModelNames::CosyVoice3::Sidecar::defaultVoiceId, repoDirectory);
    }
    // The five-argument constructor is used so that initialize can also build the text front end.
    return std::make_shared<CosyVoice3TtsManager>(repoDirectory, paths.tokenizerDirectory, paths.runtimeEmbeddingsFile,
                                                  paths.specialTokensFile, computeUnits);
}

void CosyVoice3TtsManager::initialize() {
    // Once the synthesizer is there, only the text front end may still be missing.
    bool haveSynthesizer;
    {
        // The mutex is held only to read or publish the pointers; model loading below runs without
        // it.
        std::lock_guard lock(mutex_);
        haveSynthesizer = synthesizer_ != nullptr;
    }
    if (!haveSynthesizer) {
        logger_.warning("CosyVoice3 is experimental / beta. Synthesis is currently slow (RTFx < 1.0 typical) \u2014 see "
                        "CosyVoice3TtsManager docs.");
        // loadIfNeeded loads the models, and the synthesizer takes them together with the speech
        // embeddings read from the store's file.
        store_.loadIfNeeded();
        auto models = store_.models();
        auto embeddings = std::make_shared<const CosyVoice3SpeechEmbeddings>(store_.speechEmbeddingsFileURL());
        auto synthesizer = std::make_shared<CosyVoice3Synthesizer>(std::move(models), std::move(embeddings));
        {
            std::lock_guard lock(mutex_);
            synthesizer_ = std::move(synthesizer);
        }
        logger_.info("CosyVoice3 synthesizer ready");
    }
    // Runs on every call, so a front end whose files failed to load before is tried again even
    // when the synthesizer already exists.
    buildTextFrontendIfNeeded();
}

void CosyVoice3TtsManager::buildTextFrontendIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        if (textFrontend_) return;
    }
    // If any of the three paths is absent, as with the two-argument constructor, the front end
    // stays unbuilt and no error is raised.
    if (!tokenizerDirectory_ || !textEmbeddingsFile_ || !specialTokensFile_) return;
    const auto start = std::chrono::steady_clock::now();
    // Special tokens are read first because the tokenizer load takes them. Any throw here leaves
    // textFrontend_ empty and propagates out of initialize.
    const auto specialTokens = loadSpecialTokens(*specialTokensFile_);
    auto tokenizer = Qwen2BpeTokenizer::load(*tokenizerDirectory_, specialTokens);
    CosyVoice3TextEmbeddings embeddings(*textEmbeddingsFile_);
    auto frontend = std::make_shared<const CosyVoice3TextFrontend>(std::move(tokenizer), std::move(embeddings));
    {
        std::lock_guard lock(mutex_);
        textFrontend_ = std::move(frontend);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info("CosyVoice3 text frontend ready in " + platform::foundation::formatC("%.2fs", seconds));
}

CosyVoice3PromptAssets CosyVoice3TtsManager::loadVoice(const std::string& voiceId) const {
    // ensureVoice returns the voice's tensor file under the models directory; the assets are read
    // fresh on each call.
    return CosyVoice3PromptAssets::load(CosyVoice3ResourceDownloader::ensureVoice(voiceId, store_.directory()));
}

CosyVoice3SynthesisResult CosyVoice3TtsManager::synthesize(const std::string& text,
                                                           const CosyVoice3PromptAssets& promptAssets,
                                                           const CosyVoice3SynthesisOptions& options, bool prenormalized) {
    std::shared_ptr<CosyVoice3Synthesizer> synthesizer;
    std::shared_ptr<const CosyVoice3TextFrontend> frontend;
    {
        std::lock_guard lock(mutex_);
        // The copied shared pointers keep both objects alive for the whole call, since the mutex
        // is released before synthesis starts.
        synthesizer = synthesizer_;
        frontend = textFrontend_;
    }
    if (!synthesizer || !frontend) throw CosyVoice3Error::notInitialized();

    // Text with special-token markup is left as written.
    const bool markup = text.find("<|") != std::string::npos && text.find("|>") != std::string::npos;
    // Normalization runs only on text that holds a CJK ideograph and is neither prenormalized nor
    // markup; all other text passes through unchanged.
    const std::string normalized = !prenormalized && !markup && CosyVoice3ChineseNormalizer::containsChinese(text)
                                       ? CosyVoice3ChineseNormalizer::normalize(text)
                                       : text;
    std::vector<std::string> pieces;
    if (!options.disableAutoChunking) {
        pieces = CosyVoice3TextChunker::chunk(normalized, CosyVoice3TextChunker::defaultMaxSpeechTokens);
    }
    // An empty chunk list, whether auto-chunking is off or the chunker returns nothing, falls back
    // to the whole text as one piece.
    if (pieces.empty()) pieces = {normalized};
    // A single piece skips the merge, so its result is returned as the synthesizer produced it,
    // with no crossfade.
    if (pieces.size() == 1) return synthesizePiece(*synthesizer, *frontend, pieces[0], promptAssets, options);

    const auto count = std::to_string(pieces.size());
    logger_.info("Auto-chunking long input into " + count + " segments to fit the 250-token Flow cap (estimated speech "
                 "tokens: " +
                 std::to_string(CosyVoice3TextChunker::estimateSpeechTokens(normalized)) + ").");
    std::vector<CosyVoice3SynthesisResult> results;
    // Pieces run one after another with the same prompt and options, so each one starts from the
    // same seed.
    for (size_t k = 0; k < pieces.size(); ++k) {
        logger_.info("  chunk " + std::to_string(k + 1) + "/" + count + ": " +
                     std::to_string(platform::text::graphemeCount(pieces[k])) + " chars, ~" +
                     std::to_string(CosyVoice3TextChunker::estimateSpeechTokens(pieces[k])) + " speech tokens");
        results.push_back(synthesizePiece(*synthesizer, *frontend, pieces[k], promptAssets, options));
    }
    return mergeChunkedResults(results, chunkCrossfadeMs);
}

CosyVoice3SynthesisResult CosyVoice3TtsManager::synthesizePiece(CosyVoice3Synthesizer& synthesizer,
                                                                const CosyVoice3TextFrontend& frontend,
                                                                const std::string& piece,
                                                                const CosyVoice3PromptAssets& promptAssets,
                                                                const CosyVoice3SynthesisOptions& options) const {
    // assemble builds the prefill embeddings from the prompt transcript, the piece and the prompt
    // speech tokens; tPre is their row count.
    const auto assembled = frontend.assemble(promptAssets.promptText, piece, promptAssets.promptSpeechIds);
    CosyVoice3FrontendFixture fixture;
    fixture.lmInputEmbeds = flattenLmEmbeds(assembled.lmInputEmbeds, assembled.tPre);
    fixture.tPre = assembled.tPre;
    fixture.promptSpeechIds = promptAssets.promptSpeechIds;
    fixture.promptMel = promptAssets.promptMel;
    fixture.promptMelFrames = promptAssets.promptMelFrames;
    fixture.spkEmbedding = promptAssets.spkEmbedding;
    // Keeps the low 32 bits of the seed and reads them as signed, so 4294967295 becomes -1.
    fixture.seed = static_cast<int32_t>(static_cast<uint32_t>(options.seed));
    // decodedTokens stays empty, so nothing is replayed; only the token limit and the seed reach
    // the synthesizer.
    CosyVoice3ParityOptions parity;
    parity.maxNewTokens = options.maxNewTokens;
    parity.seed = options.seed;
    return synthesizer.synthesize(fixture, parity);
}

CosyVoice3SynthesisResult CosyVoice3TtsManager::synthesizeFromFixture(const fs::path& fixtureURL,
                                                                      const CosyVoice3ParityOptions& options) {
    std::shared_ptr<CosyVoice3Synthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw CosyVoice3Error::notInitialized();
    // The fixture file is read again on every call, and no text front end is needed.
    return synthesizer->synthesize(CosyVoice3FrontendFixture::load(fixtureURL), options);
}

std::map<std::string, int32_t> CosyVoice3TtsManager::loadSpecialTokens(const fs::path& url) {
    using platform::foundation::Json;
    const Json parsed = platform::foundation::readJsonFile(url);
    if (!parsed.is_object()) {
        throw CosyVoice3Error::invalidShape(std::string("special tokens file must be a JSON object, got ") +
                                            parsed.type_name());
    }
    const auto inner = parsed.find("special_tokens");
    // A "special_tokens" member is used only when it is itself an object; otherwise the top-level
    // object holds the tokens.
    const Json& tokens = inner != parsed.end() && inner->is_object() ? *inner : parsed;
    std::map<std::string, int32_t> map;
    for (const auto& [name, value] : tokens.items()) {
        // Entries that are not numbers are skipped without error.
        if (!value.is_number()) continue;
        // Integers as they are, other numbers truncated toward zero.
        const double id = value.is_number_integer() ? 0.0 : std::trunc(value.get<double>());
        // Each kind is checked in its own representation. Unsigned values are checked against
        // INT32_MAX, signed ones against both bounds, and other numbers after truncation. So 7.9
        // maps to 7, -2.5 maps to -2, and 3000000000 throws.
        const bool inRange =
            value.is_number_unsigned()  ? value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
            : value.is_number_integer() ? value.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                              value.get<int64_t>() <= std::numeric_limits<int32_t>::max()
                                        : id >= std::numeric_limits<int32_t>::min() && id <= std::numeric_limits<int32_t>::max();
        if (!inRange) {
            throw CosyVoice3Error::invalidShape("special token " + name + " has id " + value.dump() +
                                                " outside the signed 32-bit range");
        }
        map[name] = value.is_number_integer() ? static_cast<int32_t>(value.get<int64_t>()) : static_cast<int32_t>(id);
    }
    // An empty object, or one whose entries are all non-numeric, throws here.
    if (map.empty()) throw CosyVoice3Error::invalidShape("special tokens file parsed to an empty map at " + url.string());
    return map;
}

std::vector<float> CosyVoice3TtsManager::flattenLmEmbeds(const MultiArray& array, int64_t tPre) {
    const auto& shape = array.shape();
    const int64_t width = CosyVoice3Constants::embedDim;
    // shape[0] must be 1, so the batch stride is never used.
    if (array.dataType() != MultiArrayDataType::float32 || shape.size() != 3 || shape[0] != 1 || shape[1] != tPre ||
        shape[2] != width) {
        throw CosyVoice3Error::invalidShape("lmInputEmbeds expects [1, " + std::to_string(tPre) + ", " +
                                            std::to_string(width) + "] fp32, got shape=" + describeShape(shape) +
                                            " dtype=" + std::to_string(rawValue(array.dataType())));
    }
    // The output packs tPre rows of 896 floats with no gaps, whatever the input strides are.
    std::vector<float> rows(static_cast<size_t>(tPre * width));
    const float* data = array.data<float>();
    const auto& strides = array.strides();
    for (int64_t i = 0; i < tPre; ++i) {
        float* out = rows.data() + i * width;
        // Rows are found with the array's own strides, so a padded array is read without first
        // being made contiguous.
        const float* in = data + i * strides[1];
        // A unit stride in the last dimension makes each row contiguous, so it is copied with one
        // memcpy; otherwise the elements are gathered one by one.
        if (strides[2] == 1) {
            std::memcpy(out, in, static_cast<size_t>(width) * sizeof(float));
        } else {
            for (int64_t j = 0; j < width; ++j) out[j] = in[j * strides[2]];
        }
    }
    return rows;
}

CosyVoice3SynthesisResult CosyVoice3TtsManager::mergeChunkedResults(const std::vector<CosyVoice3SynthesisResult>& results,
                                                                    double crossfadeMs) {
    CosyVoice3SynthesisResult merged;
    // No results give a default-constructed result with no samples.
    if (results.empty()) return merged;
    std::vector<std::vector<float>> segments;
    // The first piece's sample rate is used for the whole merge; the other pieces' rates are not
    // read.
    merged.sampleRate = results.front().sampleRate;
    // Starts true and is ANDed with each piece's flag, so the merge reports EOS only when every
    // piece ended on it.
    merged.finishedOnEos = true;
    for (const auto& result : results) {
        segments.push_back(result.samples);
        merged.generatedTokenCount += result.generatedTokenCount;
        merged.decodedTokens.insert(merged.decodedTokens.end(), result.decodedTokens.begin(), result.decodedTokens.end());
        merged.finishedOnEos = merged.finishedOnEos && result.finishedOnEos;
    }
    merged.samples = concatWithCrossfade(segments, merged.sampleRate, crossfadeMs);
    return merged;
}

std::vector<float> CosyVoice3TtsManager::concatWithCrossfade(const std::vector<std::vector<float>>& segments,
                                                             int64_t sampleRate, double fadeMs) {
    if (segments.empty()) return {};
    // Fade length in samples: 8 ms at 24000 Hz is round(192.0) = 192.
    const auto fade = static_cast<int64_t>(std::round(fadeMs * static_cast<double>(sampleRate) / 1000.0));
    std::vector<float> out = segments.front();
    for (size_t s = 1; s < segments.size(); ++s) {
        const auto& next = segments[s];
        const auto c = static_cast<int64_t>(out.size());
        const auto n = static_cast<int64_t>(next.size());
        // The overlap d is capped at half of each side, and is 0 when either side is empty or the
        // fade is not positive. Example: a 192-sample fade with out at 1000 samples and next at
        // 100 gives d = min(500, 192, 50) = 50.
        const int64_t d = fade > 0 && c > 0 && n > 0 ? std::min({c / 2, fade, n / 2}) : 0;
        for (int64_t j = 0; j < d; ++j) {
            // w runs from cos 0 = 1 down toward -1. The old sample's weight (1 + w) / 2 therefore
            // falls from 1 toward 0 while the new one's rises, and the two weights always sum to
            // 1.
            const float w = std::cos(static_cast<float>(j) / static_cast<float>(d) * std::numbers::pi_v<float>);
            float& old = out[static_cast<size_t>(c - d + j)];
            old = (1 + w) / 2 * old + (1 - w) / 2 * next[static_cast<size_t>(j)];
        }
        // The first d samples of next are already blended in, so the output grows by n - d: 1000
        // and 100 samples with d = 50 give 1050.
        out.insert(out.end(), next.begin() + d, next.end());
    }
    return out;
}

}  // namespace tessaro
