/*
 * Runs one transcription end to end. Mel frames are cut into 100-frame windows for the audio
 * encoder, and the kept feature frames replace the audio placeholders in a chat prompt's
 * embeddings. The stateful decoder then prefills the whole prompt and greedily decodes one token
 * per step, and the ids after the ASR text marker are turned back into bytes and UTF-8 text.
 * Models sit behind a shared pointer swapped under modelsMutex_, so a transcription keeps the set
 * it started with. transcriptionMutex_ serializes the mel front end and each whole run, and the
 * static task-token and byte tables are built once on first use.
 */
#include "speech/ASR/Qwen3/Qwen3AsrManager.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <utility>

#include "platform/dsp/VectorMath.h"
#include "platform/foundation/TextFormat.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/MultiArray.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Utf8.h"
#include "speech/ASR/Qwen3/Qwen3AsrError.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

namespace {

using platform::foundation::formatC;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using Qwen3Clock = std::chrono::steady_clock;

const AppLogger& qwen3ManagerLogger() {
    static const AppLogger logger("Qwen3AsrManager");
    return logger;
}

double qwen3Elapsed(Qwen3Clock::time_point start) {
    return std::chrono::duration<double>(Qwen3Clock::now() - start).count();
}

using Qwen3FeatureFrames = std::vector<std::vector<float>>;

// Builds a [1, 128, padTo] input from columns offset to offset + windowSize - 1 of every mel row
// and leaves the rest zero, so a short last window is zero-padded to the encoder's fixed width. A
// row shorter than the window stops early, and its missing columns also stay zero. mel must have
// at least 128 rows.
MultiArray qwen3CreateMelInput(const std::vector<std::vector<float>>& mel, size_t offset, size_t windowSize,
                          size_t padTo) {
    const auto bins = static_cast<size_t>(Qwen3AsrConfig::numMelBins);
    MultiArray input({1, static_cast<int64_t>(bins), static_cast<int64_t>(padTo)}, MultiArrayDataType::float32);
    float* data = input.data<float>();
    std::fill_n(data, bins * padTo, 0.0f);
    for (size_t m = 0; m < bins; ++m) {
        const auto& row = mel[m];
        for (size_t c = 0; c < windowSize && offset + c < row.size(); ++c) data[m * padTo + c] = row[offset + c];
    }
    return input;
}

// Returns one 1024-wide frame per kept encoder output, windows in order. A full 100-frame window
// keeps 13 frames and a shorter last one keeps ceil(length / 8). For 250 mel frames the windows
// are 100, 100 and 50 long and keep 13 + 13 + 7 = 33 frames. The frame count is taken from the
// first row only, and an empty mel gives no frames.
Qwen3FeatureFrames qwen3EncodeAudio(const std::vector<std::vector<float>>& mel, const Qwen3AsrModels& models) {
    Qwen3FeatureFrames frames;
    if (mel.empty() || mel.front().empty()) return frames;
    const size_t frameCount = mel.front().size();
    const auto window = static_cast<size_t>(Qwen3AsrConfig::melWindowSize);
    const auto width = static_cast<size_t>(Qwen3AsrConfig::encoderOutputDim);
    for (size_t start = 0; start < frameCount; start += window) {
        const size_t length = std::min(frameCount, start + window) - start;
        // length is the real column count and window the padded width, so the encoder always sees
        // 100 columns.
        const platform::ml::DictionaryFeatureProvider input{{"mel_input", qwen3CreateMelInput(mel, start, length, window)}};
        const auto output = models.audioEncoder.prediction(input);
        const auto features = output.multiArray("audio_features");
        if (!features) throw Qwen3AsrError::encoderFailed("No audio_features output");
        // (length + 7) / 8 is integer ceiling division: a 50-frame window keeps (50 + 7) / 8 = 7
        // frames.
        const size_t kept = length == window ? static_cast<size_t>(Qwen3AsrConfig::outputFramesPerWindow)
                                             : (length + 7) / static_cast<size_t>(Qwen3AsrConfig::convDownsampleFactor);
        // A model that returns fewer values than the frames it owes is broken, never read past.
        if (features->count() < static_cast<int64_t>(kept * width)) {
            throw Qwen3AsrError::encoderFailed("audio_features has " + std::to_string(features->count()) +
                                               " values, expected at least " + std::to_string(kept * width));
        }
        for (size_t i = 0; i < kept; ++i) {
            std::vector<float> frame(width);
            for (size_t j = 0; j < width; ++j) {
                // Values are read by flat index, so frame i is entries i * 1024 through i * 1024 +
                // 1023.
                frame[j] = static_cast<float>(features->value(static_cast<int64_t>(i * width + j)));
            }
            frames.push_back(std::move(frame));
        }
    }
    return frames;
}

void qwen3AppendPromptIds(std::vector<int32_t>& prompt, std::initializer_list<int64_t> ids) {
    for (const int64_t id : ids) prompt.push_back(static_cast<int32_t>(id));
}

// Lays out the chat prompt in this order: im_start, system, newline, then the language instruction
// only when a language is given. Next come im_end, newline, im_start, user, newline, audio_start,
// one audioTokenId per audio frame, audio_end, im_end, newline, im_start, assistant, newline. The
// length is 15 + frames + instruction length; with 33 frames and an eight-id instruction that is
// 56.
std::vector<int32_t> qwen3BuildPromptTokens(size_t numAudioFrames, std::optional<Qwen3AsrConfig::Language> language) {
    using C = Qwen3AsrConfig;
    std::vector<int32_t> prompt;
    qwen3AppendPromptIds(prompt, {C::imStartTokenId, C::systemTokenId, C::newlineTokenId});
    if (language) {
        // at() cannot throw here, because taskTokens holds an entry for every Language case.
        const auto& instruction = Qwen3AsrManager::taskTokens().at(*language);
        prompt.insert(prompt.end(), instruction.begin(), instruction.end());
    }
    qwen3AppendPromptIds(prompt, {C::imEndTokenId, C::newlineTokenId, C::imStartTokenId, C::userTokenId,
                             C::newlineTokenId, C::audioStartTokenId});
    prompt.insert(prompt.end(), numAudioFrames, static_cast<int32_t>(C::audioTokenId));
    qwen3AppendPromptIds(prompt, {C::audioEndTokenId, C::imEndTokenId, C::newlineTokenId, C::imStartTokenId,
                             C::assistantTokenId, C::newlineTokenId});
    return prompt;
}

// Looks up a table row for every prompt id, then overwrites the rows of the audio placeholders, in
// order, with the encoder frames. Both are 1024 wide, so the decoder sees one width throughout.
// The frames are taken by value and moved out. With no placeholders or no frames, nothing is
// replaced.
Qwen3FeatureFrames qwen3EmbedAndMerge(const std::vector<int32_t>& promptTokens, Qwen3FeatureFrames audioFeatures,
                            const Qwen3AsrModels& models) {
    Qwen3FeatureFrames rows = models.embeddingWeights->embeddings(promptTokens);
    size_t next = 0;
    for (size_t i = 0; i < promptTokens.size() && next < audioFeatures.size(); ++i) {
        if (promptTokens[i] == Qwen3AsrConfig::audioTokenId) rows[i] = std::move(audioFeatures[next++]);
    }
    return rows;
}

// Copies the first count rows into a [1, count, 1024] array; each of those rows must hold at least
// 1024 floats.
MultiArray qwen3CreateBatchedHiddenArray(const Qwen3FeatureFrames& embeddings, size_t count) {
    const auto width = static_cast<size_t>(Qwen3AsrConfig::hiddenSize);
    MultiArray array({1, static_cast<int64_t>(count), static_cast<int64_t>(width)}, MultiArrayDataType::float32);
    float* data = array.data<float>();
    for (size_t i = 0; i < count; ++i) std::copy_n(embeddings[i].data(), width, data + i * width);
    return array;
}

// values is copied whole, so it must hold seqLen * 128 floats laid out row by row, as computeRange
// returns them.
MultiArray qwen3CreateBatchedPositionArray(const std::vector<float>& values, size_t seqLen) {
    const int64_t headDim = Qwen3AsrConfig::headDim;
    MultiArray array({1, static_cast<int64_t>(seqLen), headDim}, MultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), array.data<float>());
    return array;
}

// Causal mask: row i sees columns 0 through i (value 0) and is blocked from later ones by -1e9.
// With 4 positions, row 2 reads [0, 0, 0, -1e9].
MultiArray qwen3CreatePrefillMask(size_t seqLen) {
    const auto n = static_cast<int64_t>(seqLen);
    MultiArray mask({1, 1, n, n}, MultiArrayDataType::float32);
    float* data = mask.data<float>();
    for (size_t i = 0; i < seqLen; ++i) {
        for (size_t j = 0; j < seqLen; ++j) data[i * seqLen + j] = j > i ? -1000000000.0f : 0.0f;
    }
    return mask;
}

// During decoding every cached position and the new one are visible, so the mask is endStep zeros.
MultiArray qwen3CreateDecodeMask(int64_t endStep) {
    MultiArray mask({1, 1, 1, endStep}, MultiArrayDataType::float32);
    std::fill_n(mask.data<float>(), endStep, 0.0f);
    return mask;
}

// The largest-logit id (the first among equal maxima), read in place when the buffer allows.
int64_t qwen3NextTokenId(const platform::ml::DictionaryFeatureProvider& output, std::vector<float>& scratch) {
    const auto logits = output.multiArray("logits");
    if (!logits) throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
    const auto vocab = static_cast<size_t>(Qwen3AsrConfig::vocabSize);
    // Only the first 151936 values are searched, so a larger logits array is accepted.
    if (logits->count() < static_cast<int64_t>(vocab)) {
        throw Qwen3AsrError::decoderFailed("logits has " + std::to_string(logits->count()) +
                                           " values, expected at least " + std::to_string(vocab));
    }
    const float* values = nullptr;
    // Dense float32 logits are searched in place. Any other type or layout is first copied into
    // scratch, which the caller reuses across steps.
    if (logits->dataType() == MultiArrayDataType::float32 && logits->hasDenseStrides()) {
        values = logits->data<float>();
    } else {
        scratch.resize(vocab);
        for (size_t i = 0; i < vocab; ++i) scratch[i] = static_cast<float>(logits->value(static_cast<int64_t>(i)));
        values = scratch.data();
    }
    return static_cast<int64_t>(platform::dsp::maxWithIndex(values, vocab).index);
}

bool qwen3IsEndOfSequence(int64_t id) { return Qwen3AsrConfig::eosTokenIds().count(id) != 0; }

// Greedy generation with a fresh decoder state per call. One prefill over the whole prompt yields
// the first id, then each step feeds back the last id's embedding at the next position. It returns
// at most budget ids, none of them an end id; an end id right after prefill gives an empty result.
std::vector<int64_t> qwen3Generate(const Qwen3FeatureFrames& initialEmbeddings, size_t promptLength, int64_t maxNewTokens,
                              const Qwen3AsrModels& models, const Qwen3RoPE& rope) {
    const auto& logger = qwen3ManagerLogger();
    const platform::ml::Model& decoder = models.decoderStateful;
    platform::ml::ModelState state = decoder.makeState();
    if (promptLength < 1) throw Qwen3AsrError::generationFailed("Empty prompt");
    const auto promptPositions = static_cast<int64_t>(promptLength);
    // The cache holds 512 positions, shared by the prompt and the new tokens. A 56-token prompt
    // with maxNewTokens 200 gives min(456, 200) = 200. A prompt of 512 or more, or maxNewTokens
    // below 1, leaves budget below 1 and throws.
    const int64_t budget = std::min(Qwen3AsrConfig::maxCacheSeqLen - promptPositions, maxNewTokens);
    if (budget < 1) {
        throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(promptPositions) +
                                              " exceeds cache capacity " +
                                              std::to_string(Qwen3AsrConfig::maxCacheSeqLen));
    }
    std::vector<float> logitScratch;
    const auto prefillStart = Qwen3Clock::now();
    const auto [cosRows, sinRows] = rope.computeRange(0, promptPositions);
    const platform::ml::DictionaryFeatureProvider prefill{
        {"hidden_states", qwen3CreateBatchedHiddenArray(initialEmbeddings, promptLength)},
        {"position_cos", qwen3CreateBatchedPositionArray(cosRows, promptLength)},
        {"position_sin", qwen3CreateBatchedPositionArray(sinRows, promptLength)},
        {"attention_mask", qwen3CreatePrefillMask(promptLength)}};
    // Prefill fills the state's cache for positions 0 through promptLength - 1 and gives the first
    // new id.
    int64_t id = qwen3NextTokenId(decoder.prediction(prefill, state), logitScratch);
    logger.debug(formatC("Prefill: %.3fs for %ld tokens", qwen3Elapsed(prefillStart), static_cast<long>(promptLength)));
    if (qwen3IsEndOfSequence(id)) return {};

    std::vector<int64_t> output{id};
    const auto decodeStart = Qwen3Clock::now();
    const int64_t width = Qwen3AsrConfig::hiddenSize;
    const int64_t headDim = Qwen3AsrConfig::headDim;
    // These three single-row inputs are allocated once and overwritten at each step.
    MultiArray hidden({1, 1, width}, MultiArrayDataType::float32);
    MultiArray cosRow({1, 1, headDim}, MultiArrayDataType::float32);
    MultiArray sinRow({1, 1, headDim}, MultiArrayDataType::float32);
    int64_t position = promptPositions;
    // Starts at 1 because prefill already produced one id, which keeps the total at most budget.
    for (int64_t step = 1; step < budget; ++step) {
        models.embeddingWeights->fillEmbedding(output.back(), hidden.data<float>());
        rope.fill(position, cosRow.data<float>(), sinRow.data<float>());
        const platform::ml::DictionaryFeatureProvider input{{"hidden_states", hidden},
                                                            {"position_cos", cosRow},
                                                            {"position_sin", sinRow},
                                                            {"attention_mask", qwen3CreateDecodeMask(position + 1)}};
        // The inputs for this step are already built, so advancing here only sets the position the
        // next step uses.
        ++position;
        id = qwen3NextTokenId(decoder.prediction(input, state), logitScratch);
        if (qwen3IsEndOfSequence(id)) break;
        output.push_back(id);
    }
    const double decodeSeconds = qwen3Elapsed(decodeStart);
    const double perToken = output.empty() ? 0.0 : decodeSeconds * 1000.0 / static_cast<double>(output.size());
    logger.debug(formatC("Decode: %.3fs for %ld tokens (%.1fms/tok)", decodeSeconds, static_cast<long>(output.size()),
                         perToken));
    return output;
}

// Takes the ids after the first asrTextTokenId, or all ids if that marker is absent, and drops ids
// with no vocabulary entry. The joined pieces are read as Unicode scalars, and each is mapped back
// to one byte through bpeUnicodeToByte; a scalar outside the table is dropped.
std::string qwen3DecodeTokens(const std::vector<int64_t>& ids, const std::unordered_map<int64_t, std::string>& vocabulary) {
    auto first = std::find(ids.begin(), ids.end(), Qwen3AsrConfig::asrTextTokenId);
    first = first == ids.end() ? ids.begin() : first + 1;
    std::string pieces;
    for (auto it = first; it != ids.end(); ++it) {
        if (const auto found = vocabulary.find(*it); found != vocabulary.end()) pieces += found->second;
    }
    const auto& table = Qwen3AsrManager::bpeUnicodeToByte();
    std::string bytes;
    for (size_t i = 0; i < pieces.size();) {
        const char32_t scalar = platform::text::nextScalar(pieces, i);
        if (const auto found = table.find(static_cast<uint32_t>(scalar)); found != table.end()) {
            bytes.push_back(static_cast<char>(found->second));
        }
    }
    // A token budget can cut a character: keep the valid text around it.
    const std::string text = platform::text::decodeUtf8Lossy(bytes);
    // Leading and trailing whitespace and newlines are removed from the decoded text.
    return std::string(platform::text::trimmed(text, platform::text::ScalarSet::whitespacesAndNewlines));
}

}  // namespace

Qwen3AsrManager::Qwen3AsrManager() = default;

// Keyed through the std::hash specialization on the language code. Every instruction is the five
// fixed head ids, the language's own ids and the two tail ids, so english's single id gives 8 ids
// and cantonese's two give 9.
const std::unordered_map<Qwen3AsrConfig::Language, std::vector<int32_t>>& Qwen3AsrManager::taskTokens() {
    static const auto table = [] {
        std::unordered_map<Qwen3AsrConfig::Language, std::vector<int32_t>> tokens;
        for (const auto language : Qwen3AsrConfig::Language::allCases()) {
            std::vector<int32_t> ids = {3246, 56541, 279, 7461, 311};
            const auto& languageIds = language.languageTokenIds();
            ids.insert(ids.end(), languageIds.begin(), languageIds.end());
            ids.insert(ids.end(), {1467, 13});
            tokens.emplace(language, std::move(ids));
        }
        return tokens;
    }();
    return table;
}

// Bytes 33–126, 161–172 and 174–255 stand for themselves. The other 68 bytes, in ascending order,
// take scalars from 256 up: byte 0 gets 256, byte 32 gets 288, and byte 173, the last, gets 323.
// The map stores scalar to byte, so 288 decodes to byte 32.
const std::unordered_map<uint32_t, uint8_t>& Qwen3AsrManager::bpeUnicodeToByte() {
    static const auto table = [] {
        std::unordered_map<uint32_t, uint8_t> map;
        uint32_t next = 256;
        for (uint32_t byte = 0; byte < 256; ++byte) {
            const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
            map[printable ? byte : next++] = static_cast<uint8_t>(byte);
        }
        return map;
    }();
    return table;
}

// Copies the pointer under the lock, so the caller keeps these models alive even if loadModels
// replaces them in the meantime.
std::shared_ptr<const Qwen3AsrModels> Qwen3AsrManager::currentModels() const {
    const std::lock_guard lock(modelsMutex_);
    return models_;
}

void Qwen3AsrManager::loadModels(const std::filesystem::path& directory, platform::ml::ComputeUnits computeUnits) {
    // The slow load runs outside the lock, so transcriptions keep reading the old models. If the
    // load throws, models_ is untouched.
    auto loaded = std::make_shared<const Qwen3AsrModels>(Qwen3AsrModels::load(directory, computeUnits));
    {
        const std::lock_guard lock(modelsMutex_);
        models_ = std::move(loaded);
    }
    qwen3ManagerLogger().info("Qwen3-ASR models (2-model pipeline) loaded successfully");
}

std::string Qwen3AsrManager::transcribe(const std::vector<float>& audioSamples,
                                        std::optional<Qwen3AsrConfig::Language> language, int64_t maxNewTokens) {
    // Goes through the English name so the string overload resolves it again, which Language::from
    // always manages for a valid Language.
    return transcribe(audioSamples, language ? std::optional<std::string>(language->englishName()) : std::nullopt,
                      maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const std::vector<float>& audioSamples,
                                        const std::optional<std::string>& language, int64_t maxNewTokens) {
    std::vector<std::vector<float>> mel;
    {
        // Only computing the mel needs the lock here, because the extractor is shared. The lock is
        // released before the call below, since that overload takes the same non-recursive mutex
        // again.
        const std::lock_guard lock(transcriptionMutex_);
        mel = melExtractor_.compute(audioSamples);
    }
    // An empty result here is treated as too little audio, unlike the mel overload, which accepts
    // an empty matrix.
    if (mel.empty()) throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
    return transcribe(mel, language, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const std::vector<std::vector<float>>& melSpectrogram,
                                        const std::optional<std::string>& language, int64_t maxNewTokens) {
    const std::shared_ptr<const Qwen3AsrModels> models = currentModels();
    if (!models) throw Qwen3AsrError::generationFailed("Models not loaded");
    // An empty matrix is let through and yields a prompt with no audio frames. A non-empty one
    // needs all 128 mel rows, because the encoder input reads each of them.
    if (!melSpectrogram.empty() && melSpectrogram.size() < static_cast<size_t>(Qwen3AsrConfig::numMelBins)) {
        throw Qwen3AsrError::generationFailed("Mel spectrogram has " + std::to_string(melSpectrogram.size()) +
                                              " rows, expected " + std::to_string(Qwen3AsrConfig::numMelBins));
    }
    // Held for the rest of the run, so on this manager only one transcription at a time uses the
    // models, rope_ and the decoder.
    const std::lock_guard lock(transcriptionMutex_);
    const auto& logger = qwen3ManagerLogger();
    const auto start = Qwen3Clock::now();
    std::optional<Qwen3AsrConfig::Language> resolved;
    if (language) {
        resolved = Qwen3AsrConfig::Language::from(*language);
        // An unknown name is not an error: resolved stays empty and the prompt carries no language
        // instruction.
        if (!resolved) logger.error(formatC("Unknown language '%s', using automatic detection", language->c_str()));
    }
    const auto encodeStart = Qwen3Clock::now();
    Qwen3FeatureFrames features = qwen3EncodeAudio(melSpectrogram, *models);
    const double encodeSeconds = qwen3Elapsed(encodeStart);
    const std::vector<int32_t> prompt = qwen3BuildPromptTokens(features.size(), resolved);
    const auto embedStart = Qwen3Clock::now();
    // features is moved, and its frames become rows of merged.
    const Qwen3FeatureFrames merged = qwen3EmbedAndMerge(prompt, std::move(features), *models);
    const double embedSeconds = qwen3Elapsed(embedStart);
    const auto generateStart = Qwen3Clock::now();
    const std::vector<int64_t> ids = qwen3Generate(merged, prompt.size(), maxNewTokens, *models, rope_);
    const double generateSeconds = qwen3Elapsed(generateStart);
    std::string text = qwen3DecodeTokens(ids, models->vocabulary);
    logger.debug(formatC("Timing: audio=%.2fs embed=%.2fs gen=%.2fs total=%.2fs prompt=%ld decoded=%ld",
                         encodeSeconds, embedSeconds, generateSeconds, qwen3Elapsed(start),
                         static_cast<long>(prompt.size()), static_cast<long>(ids.size())));
    return text;
}

}  // namespace tessaro
