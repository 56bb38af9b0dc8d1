/*
 * Turns a word into phoneme strings with an encoder model and a greedy decoder model. The shared
 * instance keeps, per model folder, the vocabulary maps, the special token ids and both loaded
 * models. loadLocked fills that state on first use under the mutex and returns the cached entry
 * afterwards. phonemize copies the state out, encodes the word's grapheme ids once, then calls the
 * decoder on the whole sequence so far until the end token or the step cap, and maps the result to
 * phoneme texts.
 */
#include "speech/TTS/G2P/G2PModel.h"

#include <filesystem>
#include <utility>

#include "platform/foundation/Json.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/text/Graphemes.h"
#include "platform/text/NumberParsing.h"
#include "speech/ModelNames.h"
#include "speech/TTS/G2P/G2PDecoding.h"
#include "speech/TTS/G2P/G2PModelFolder.h"
#include "speech/TTS/Kokoro/KokoroCacheFiles.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Cap on decoder calls per word; a word that never yields the end token keeps whatever these 64
// steps produced.
constexpr int maxEnglishDecodeSteps = 64;
// The vocabulary maps a few hundred characters and phonemes.
constexpr size_t maxG2PVocabularyFileBytes = size_t{16} << 20;

bool isObjectWhoseValues(const Json& value, bool (Json::*isKind)() const noexcept) {
    if (!value.is_object()) return false;
    for (const auto& [key, entry] : value.items()) {
        if (!(entry.*isKind)()) return false;
    }
    return true;
}

// An integer the 32-bit model inputs can carry.
std::optional<int32_t> inputIdValue(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // Unsigned JSON numbers are range-checked as uint64, since reading one above the int64 range
    // as signed would wrap. 3000000000 gives nothing, and so do non-integers such as 3.0.
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        return std::in_range<int32_t>(number) ? std::optional<int32_t>(static_cast<int32_t>(number)) : std::nullopt;
    }
    const auto number = value.get<int64_t>();
    return std::in_range<int32_t>(number) ? std::optional<int32_t>(static_cast<int32_t>(number)) : std::nullopt;
}

// [1, T]: i + 2 at position i.
MultiArray positionIds(int64_t length) {
    MultiArray positions({1, length}, MultiArrayDataType::int32);
    int32_t* data = positions.data<int32_t>();
    // Length 3 gives [2, 3, 4].
    for (int64_t i = 0; i < length; ++i) data[i] = static_cast<int32_t>(i + 2);
    return positions;
}

// [1, T, T]: -10000 above the diagonal (later positions), 0 elsewhere.
MultiArray causalMask(int64_t length) {
    MultiArray mask({1, length, length}, MultiArrayDataType::float32);
    float* data = mask.data<float>();
    for (int64_t row = 0; row < length; ++row) {
        // Length 2 gives rows [0, -10000] and [0, 0].
        for (int64_t column = 0; column < length; ++column) data[row * length + column] = column > row ? -10000.0f : 0.0f;
    }
    return mask;
}

}  // namespace

G2PModel::G2PModelError G2PModel::G2PModelError::vocabLoadFailed(std::string detail) {
    return {Case::vocabLoadFailed, "Failed to load G2P g2p_vocab.json: " + detail};
}

G2PModel::G2PModelError G2PModel::G2PModelError::modelLoadFailed(std::string detail) {
    return {Case::modelLoadFailed, "Failed to load G2P CoreML model: " + detail};
}

G2PModel::G2PModelError G2PModel::G2PModelError::encoderPredictionFailed() {
    return {Case::encoderPredictionFailed, "G2P encoder prediction failed."};
}

G2PModel::G2PModelError G2PModel::G2PModelError::decoderPredictionFailed() {
    return {Case::decoderPredictionFailed, "G2P decoder prediction failed."};
}

G2PModel& G2PModel::shared() {
    // A function-local static, so the instance is built once, even when first calls run
    // concurrently.
    static G2PModel instance;
    return instance;
}

G2PModel::G2PModel() : logger_("com.tessaro.tts", "G2PModel") {}

void G2PModel::ensureModelsAvailable() {
    std::lock_guard lock(mutex_);
    // Loads now and discards the state, so a missing file or model surfaces as the same errors
    // phonemize would throw.
    loadLocked();
}

void G2PModel::resetForTesting() {
    std::lock_guard lock(mutex_);
    // Dropping every folder's state makes the next call read the vocabulary and models again.
    folders_.clear();
}

G2PModel::FolderState& G2PModel::loadLocked() {
    const fs::path folder = G2PModelFolder::current();
    // The folder is looked up on every call, so switching folders loads a separate entry;
    // operator[] first inserts an empty one.
    FolderState& state = folders_[folder];
    // Only a fully loaded entry is reused. An entry left part-filled by an earlier throw is read
    // again from the start.
    if (state.graphemeToId && state.encoder && state.decoder) return state;

    const fs::path vocabularyPath = folder / ModelNames::G2P::vocabularyFile;
    if (!kokoro::existsAnything(vocabularyPath)) {
        throw G2PModelError::vocabLoadFailed("g2p_vocab.json not found at " + vocabularyPath.string());
    }
    const Json vocabulary = platform::foundation::readJsonFile(vocabularyPath, maxG2PVocabularyFileBytes);
    // Null when the document is not an object or lacks the key. The checks below turn that into an
    // invalid-structure error or a kept default.
    const auto member = [&](const char* key) -> const Json* {
        if (!vocabulary.is_object()) return nullptr;
        const auto found = vocabulary.find(key);
        return found == vocabulary.end() ? nullptr : &*found;
    };
    const Json* graphemes = member("grapheme_to_id");
    const Json* phonemes = member("id_to_phoneme");
    if (graphemes == nullptr || phonemes == nullptr || !isObjectWhoseValues(*graphemes, &Json::is_number_integer) ||
        !isObjectWhoseValues(*phonemes, &Json::is_string)) {
        throw G2PModelError::vocabLoadFailed("invalid JSON structure");
    }
    auto graphemeToId = std::make_shared<GraphemeIds>();
    for (const auto& [key, value] : graphemes->items()) {
        // Longer keys can never match one character of a word; ids beyond 32 bits cannot be input.
        const std::optional<int32_t> id = inputIdValue(value);
        if (id && platform::text::graphemeCount(key) == 1) graphemeToId->emplace(key, *id);
    }
    auto idToPhoneme = std::make_shared<PhonemeTexts>();
    for (const auto& [key, value] : phonemes->items()) {
        // Keys that do not parse as integers are skipped silently.
        if (const auto id = platform::text::parseInteger(key)) idToPhoneme->emplace(*id, value.get<std::string>());
    }
    const size_t graphemeCount = graphemeToId->size();
    const size_t phonemeCount = idToPhoneme->size();
    state.graphemeToId = std::move(graphemeToId);
    state.idToPhoneme = std::move(idToPhoneme);
    // Each special id is optional: a missing or out-of-range value leaves the state's existing
    // value in place.
    for (const auto& [key, target] :
         {std::pair{"bos_token_id", &state.bosTokenId}, std::pair{"eos_token_id", &state.eosTokenId},
          std::pair{"unk_token_id", &state.unkTokenId}}) {
        if (const Json* value = member(key)) {
            if (const auto id = inputIdValue(*value)) *target = *id;
        }
    }
    logger_.info("Loaded G2P vocab (" + std::to_string(graphemeCount) + " graphemes, " +
                 std::to_string(phonemeCount) + " phonemes)");

    const fs::path encoderPath = folder / ModelNames::G2P::encoderFile;
    const fs::path decoderPath = folder / ModelNames::G2P::decoderFile;
    // Both bundles are checked before either loads, so a missing decoder fails without the cost of
    // loading the encoder.
    for (const fs::path& bundle : {encoderPath, decoderPath}) {
        if (!kokoro::existsAnything(bundle)) {
            throw G2PModelError::modelLoadFailed(bundle.filename().string() + " not found at " + bundle.string());
        }
    }
    state.encoder = g2p::loadOnCpuOnly(encoderPath);
    state.decoder = g2p::loadOnCpuOnly(decoderPath);
    logger_.info("Loaded G2P CoreML models");
    return state;
}

G2PModel::FolderState G2PModel::loaded() {
    // Returns a copy taken under the lock, so phonemize runs its predictions without holding the
    // mutex.
    std::lock_guard lock(mutex_);
    return loadLocked();
}

std::optional<std::vector<std::string>> G2PModel::phonemize(const std::string& word) {
    std::optional<FolderState> models;
    try {
        models = loaded();
    } catch (const std::exception&) {
        // Outside CI the original load error is rethrown unchanged.
        if (!g2p::skipsFailedLoadInCI(logger_, "G2P unavailable in CI, returning nil for word: " + word)) throw;
        return std::nullopt;
    }

    // Example with made-up ids bos 1, eos 2, c 5, a 3, t 20: "cat" becomes [1, 5, 3, 20, 2]. A
    // grapheme missing from the map takes the unknown id.
    std::vector<int32_t> inputIds{models->bosTokenId};
    for (const std::string_view character : platform::text::graphemeClusters(word)) {
        const auto found = models->graphemeToId->find(std::string(character));
        inputIds.push_back(found == models->graphemeToId->end() ? models->unkTokenId : found->second);
    }
    inputIds.push_back(models->eosTokenId);

    // The encoder runs once per word, and every decoder step reuses its hidden states.
    const std::optional<platform::ml::FeatureValue> encoderHiddenStates = g2p::predictedFeature(
        *models->encoder, DictionaryFeatureProvider{{"input_ids", g2p::int32Row(inputIds)}}, "encoder_hidden_states");
    if (!encoderHiddenStates) throw G2PModelError::encoderPredictionFailed();

    std::vector<int32_t> sequence{models->bosTokenId};
    for (int step = 0; step < maxEnglishDecodeSteps; ++step) {
        const auto length = static_cast<int64_t>(sequence.size());
        // Each step sends the whole sequence with matching positions and mask, then reads the
        // logits row of its last token. At the first step the sequence is [bos], so row 0 is read.
        const std::optional<int64_t> next =
            g2p::predictNextToken(*models->decoder,
                                  DictionaryFeatureProvider{{"decoder_input_ids", g2p::int32Row(sequence)},
                                                            {"encoder_hidden_states", *encoderHiddenStates},
                                                            {"position_ids", positionIds(length)},
                                                            {"causal_mask", causalMask(length)}},
                                  length - 1);
        if (!next) throw G2PModelError::decoderPredictionFailed();
        // The end token stops decoding and is not kept.
        if (*next == models->eosTokenId) break;
        sequence.push_back(static_cast<int32_t>(*next));
    }

    std::vector<std::string> phonemes;
    for (const int32_t id : sequence) {
        // Id 0 and the three special ids are dropped, as is any id the phoneme map lacks.
        if (id == 0 || id == models->bosTokenId || id == models->eosTokenId || id == models->unkTokenId) continue;
        if (const auto found = models->idToPhoneme->find(id); found != models->idToPhoneme->end()) {
            phonemes.push_back(found->second);
        }
    }
    // A word with no phonemes gives nothing, the same result as a skipped load under CI.
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

}  // namespace tessaro
