/*
 * Runs the byte-level multilingual G2P model. loaded() finds the current folder's encoder and
 * decoder, loading them under the mutex on first use for that folder. phonemize encodes the
 * language prefix and the word as byte tokens, runs the encoder once, and calls the decoder
 * greedily one token at a time until the end token or the step limit. It then turns the produced
 * bytes back into characters. The pair is cached per folder path, so binding another folder loads
 * another pair.
 */
#include "speech/TTS/G2P/MultilingualG2PModel.h"

#include <filesystem>
#include <string_view>

#include "platform/ml/FeatureProvider.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"
#include "speech/ModelNames.h"
#include "speech/TTS/G2P/G2PDecoding.h"
#include "speech/TTS/G2P/G2PModelFolder.h"
#include "speech/TTS/Kokoro/KokoroCacheFiles.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;

MultilingualG2PError MultilingualG2PError::modelLoadFailed(std::string detail) {
    return {Case::modelLoadFailed, "Failed to load multilingual G2P CoreML model: " + detail};
}

MultilingualG2PError MultilingualG2PError::encoderPredictionFailed() {
    return {Case::encoderPredictionFailed, "Multilingual G2P encoder prediction failed."};
}

MultilingualG2PError MultilingualG2PError::decoderPredictionFailed() {
    return {Case::decoderPredictionFailed, "Multilingual G2P decoder prediction failed."};
}

MultilingualG2PModel& MultilingualG2PModel::shared() {
    static MultilingualG2PModel instance;
    return instance;
}

MultilingualG2PModel::MultilingualG2PModel() : logger_("com.tessaro.tts", "MultilingualG2PModel") {}

void MultilingualG2PModel::ensureModelsAvailable() { loaded(); }

void MultilingualG2PModel::resetForTesting() {
    std::lock_guard lock(mutex_);
    folders_.clear();
}

MultilingualG2PModel::Loaded MultilingualG2PModel::loaded() {
    std::lock_guard lock(mutex_);
    const fs::path folder = G2PModelFolder::current();
    // operator[] inserts an empty pair for a new folder, so the entry exists even when a load
    // below throws; a later call that finds either side empty loads both again.
    auto& [encoder, decoder] = folders_[folder];
    if (!encoder || !decoder) {
        const fs::path encoderPath = folder / ModelNames::MultilingualG2P::encoderFile;
        const fs::path decoderPath = folder / ModelNames::MultilingualG2P::decoderFile;
        // Both bundles are checked before either load, so a missing decoder is reported before any
        // time is spent on the encoder.
        for (const fs::path& bundle : {encoderPath, decoderPath}) {
            if (!kokoro::existsAnything(bundle)) {
                throw MultilingualG2PError::modelLoadFailed(bundle.filename().string() + " not found at " +
                                                            bundle.string());
            }
        }
        encoder = g2p::loadOnCpuOnly(encoderPath);
        decoder = g2p::loadOnCpuOnly(decoderPath);
        logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
    }
    return {*encoder, *decoder};
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(const std::string& word,
                                                                        MultilingualG2PLanguage language) {
    std::optional<Loaded> models;
    try {
        models = loaded();
    } catch (const std::exception&) {
        // When the helper declines to skip, the original exception is rethrown unchanged.
        if (!g2p::skipsFailedLoadInCI(logger_, "Multilingual G2P unavailable in CI, returning nil for word: " + word)) {
            throw;
        }
        return std::nullopt;
    }

    const std::string text = language.prefix() + word;
    std::vector<int32_t> inputIds;
    inputIds.reserve(text.size());
    // Each UTF-8 byte becomes its own id, shifted past the special tokens: the '<' byte 60 becomes
    // 63, and a two-byte character contributes two ids.
    for (const char byte : text) inputIds.push_back(static_cast<unsigned char>(byte) + byteOffset);
    // All ones, since the single row has no padding; the same mask goes to the decoder as
    // encoder_attention_mask.
    const MultiArray attentionMask = g2p::int32Row(std::vector<int32_t>(inputIds.size(), 1));

    const std::optional<platform::ml::FeatureValue> hiddenState = g2p::predictedFeature(
        models->encoder,
        DictionaryFeatureProvider{{"input_ids", g2p::int32Row(inputIds)}, {"attention_mask", attentionMask}},
        "last_hidden_state");
    // A missing output, or one that is not a multi-array, counts as an encoder failure.
    if (!hiddenState || hiddenState->multiArrayPointer() == nullptr) throw MultilingualG2PError::encoderPredictionFailed();

    // Decoding starts from the pad token, which is why the byte conversion below skips index 0.
    std::vector<int32_t> decoderIds{padTokenId};
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto length = static_cast<int64_t>(decoderIds.size());
        // The whole sequence is re-fed each step, and the next token is read at its last position:
        // with [0, 107] that position is 1.
        const std::optional<int64_t> next =
            g2p::predictNextToken(models->decoder,
                                  DictionaryFeatureProvider{{"decoder_input_ids", g2p::int32Row(decoderIds)},
                                                            {"encoder_hidden_states", *hiddenState},
                                                            {"encoder_attention_mask", attentionMask}},
                                  length - 1);
        if (!next) throw MultilingualG2PError::decoderPredictionFailed();
        // The end token is not appended; without one the loop stops after 128 tokens and that
        // output is used as is.
        if (*next == eosTokenId) break;
        decoderIds.push_back(static_cast<int32_t>(*next));
    }

    std::string bytes;
    for (size_t i = 1; i < decoderIds.size(); ++i) {
        // Ids 0 to 2 give negative values and ids above 258 exceed a byte; both are dropped rather
        // than failing the word.
        const int64_t value = int64_t{decoderIds[i]} - byteOffset;
        if (value >= 0 && value <= 255) bytes.push_back(static_cast<char>(value));
    }
    // The byte output can hold a broken multibyte sequence; empty or invalid output yields nothing
    // rather than malformed text.
    if (bytes.empty() || !platform::text::isValidUtf8(bytes)) return std::nullopt;

    std::vector<std::string> tokens;
    for (const std::string_view character : platform::text::graphemeClusters(bytes)) {
        // Clusters that trim to empty, such as spaces, are left out, so the tokens are the
        // pronunciation's visible characters.
        if (platform::text::trimmed(character, platform::text::ScalarSet::whitespaces).empty()) continue;
        tokens.emplace_back(character);
    }
    return tokens;
}

}  // namespace tessaro
