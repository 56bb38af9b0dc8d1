/*
 * Builds synthetic grapheme-to-phoneme encoder and decoder bundles for tests, together with the
 * engines that answer their predictions. The write functions first call registerCopyKinds, which
 * registers five model kinds on the synthetic backend once; each kind sits behind a factory that
 * refuses any load not set to CPU-only. Each bundle stores JSON parameters, and the decoder
 * engines read them back when the bundle is loaded. At prediction time an encoder copies its input
 * ids into its hidden-state output. A decoder reads those ids back, picks one winning token from
 * the length of the decoder prefix and returns one-hot logits. Decoders keep no state between
 * calls, so every step is worked out again from the whole prefix.
 */
#include "tests/support/tts/G2PModels.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "platform/ml/ModelBackend.h"
#include "platform/ml/MultiArray.h"
#include "platform/text/Graphemes.h"
#include "speech/ModelNames.h"
#include "tests/support/Files.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro::testing::tts {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::ModelEngine;
using platform::ml::ModelEngineState;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::PredictionOptions;

namespace {

constexpr const char* englishEncoderKind = "g2pCopyEncoder";
constexpr const char* englishDecoderKind = "g2pCopyDecoder";
constexpr const char* scriptedDecoderKind = "g2pWordScriptDecoder";
constexpr const char* multilingualEncoderKind = "multilingualG2PCopyEncoder";
constexpr const char* multilingualDecoderKind = "multilingualG2PCopyDecoder";
// Wide enough for every byte id: byte values 0 to 255, each shifted by 3, give ids 3 to 258.
constexpr int64_t byteLogitWidth = 259;

// Flattens the array in storage order and narrows each value to int32; it makes no type or shape
// check of its own.
std::vector<int32_t> int32Values(const MultiArray& array) {
    std::vector<int32_t> values;
    for (int64_t i = 0; i < array.count(); ++i) values.push_back(static_cast<int32_t>(array.value(i)));
    return values;
}

// Accepts only int32 arrays of shape [1, n], where n may be 0.
void requireInt32Row(const MultiArray& array, const char* name) {
    if (array.dataType() != MultiArrayDataType::int32 || array.shape().size() != 2 || array.shape()[0] != 1) {
        throw std::runtime_error(std::string(name) + " is not a 32-bit integer array [1, n]");
    }
}

// [1, rows, width] of zeros with a 1 at the winner in row `row` when the array has that row.
MultiArray oneHotLogits(int64_t rows, int64_t width, int64_t row, int64_t winner) {
    // The row count comes from `rows`, not from the prefix length, so a caller can ask for a shape
    // that has no winning row; every logit then stays 0.
    MultiArray logits({1, rows, width}, MultiArrayDataType::float32);
    // A winner below 0 or at or beyond `width` also leaves all zeros instead of throwing.
    if (row < rows && winner >= 0 && winner < width) logits.setValue(row * width + winner, 1.0);
    return logits;
}

// Passes its ids on as its hidden states; the multilingual one also checks its attention mask.
class CopyEncoder final : public ModelEngine {
public:
    // Keeps the pointer, not a copy of the text; both registrations pass string literals.
    CopyEncoder(const char* output, bool withMask) : output_(output), withMask_(withMask) {}

    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions&,
                                      ModelEngineState*) const override {
        const MultiArray ids = requireArrayInput(input, "input_ids");
        requireInt32Row(ids, "input_ids");
        if (withMask_) {
            const MultiArray mask = requireArrayInput(input, "attention_mask");
            requireInt32Row(mask, "attention_mask");
            const std::vector<int32_t> values = int32Values(mask);
            // Zero-length ids with a zero-length mask pass, because any_of over no values is
            // false.
            if (mask.shape() != ids.shape() || std::any_of(values.begin(), values.end(), [](int32_t v) { return v != 1; })) {
                throw std::runtime_error("attention_mask is not all 1 over the ids");
            }
        }
        // Copies into a fresh int32 array of the same shape, so the output never shares storage
        // with the input.
        MultiArray copy(ids.shape(), MultiArrayDataType::int32);
        for (int64_t i = 0; i < ids.count(); ++i) copy.setValue(i, ids.value(i));
        return {{output_, copy}};
    }

private:
    const char* output_;
    bool withMask_;
};

class EnglishCopyDecoder final : public ModelEngine {
public:
    // "eos", "ending", "filler", "width" and "script" are required, and at() throws if one is
    // missing; "rows" is optional and is set only when the options give logitRows.
    explicit EnglishCopyDecoder(const Json& parameters)
        : eos_(parameters.at("eos").get<int32_t>()),
          ending_(static_cast<G2PEnding>(parameters.at("ending").get<int>())),
          filler_(parameters.at("filler").get<int32_t>()),
          width_(parameters.at("width").get<int64_t>()),
          fixedRows_(parameters.contains("rows") ? std::optional<int64_t>(parameters.at("rows").get<int64_t>())
                                                 : std::nullopt) {
        // JSON object keys are strings, so each grapheme id written with to_string is read back
        // with stoi.
        for (const auto& [grapheme, phoneme] : parameters.at("script").items()) {
            script_[std::stoi(grapheme)] = phoneme.get<int32_t>();
        }
    }

    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions&,
                                      ModelEngineState*) const override {
        const MultiArray decoderIds = requireArrayInput(input, "decoder_input_ids");
        requireInt32Row(decoderIds, "decoder_input_ids");
        // T, the number of decoder ids so far, which includes the start token the caller feeds
        // first.
        const int64_t length = decoderIds.shape()[1];
        checkPositions(requireArrayInput(input, "position_ids"), length);
        checkMask(requireArrayInput(input, "causal_mask"), length);
        const std::vector<int32_t> encoded = int32Values(requireArrayInput(input, "encoder_hidden_states"));

        // The graphemes lie between the start and the end token the encoder saw.
        const int64_t graphemes = std::max<int64_t>(0, static_cast<int64_t>(encoded.size()) - 2);
        // The end token is the answer for G2PEnding::first, and for afterWord once the prefix has
        // passed the last grapheme.
        int64_t winner = eos_;
        if (ending_ != G2PEnding::first) {
            if (length <= graphemes) {
                // encoded[0] is the start token, so the T-th grapheme sits at encoded[T]; for
                // example, with [1, 10, 11, 2] and the default script, T=1 gives 20, T=2 gives 21,
                // and T=3 is past graphemes=2 and gives eos.
                const int32_t grapheme = encoded[static_cast<size_t>(length)];
                const auto scripted = script_.find(grapheme);
                // An id with no script entry is emitted unchanged; for example, grapheme 14 has no
                // default entry and comes out as 14.
                winner = scripted == script_.end() ? grapheme : scripted->second;
            } else if (ending_ == G2PEnding::never) {
                winner = filler_;
            }
        }
        // Only row T - 1 can hold the winner; with fixedRows set below T that row does not exist
        // and every logit is 0.
        return {{"logits", oneHotLogits(fixedRows_.value_or(length), width_, length - 1, winner)}};
    }

private:
    // Requires shape [1, length] with the value i + 2 at position i; for length 3 that is [2, 3,
    // 4].
    static void checkPositions(const MultiArray& positions, int64_t length) {
        requireInt32Row(positions, "position_ids");
        bool valid = positions.shape()[1] == length;
        for (int64_t i = 0; valid && i < length; ++i) valid = positions.value(i) == static_cast<double>(i + 2);
        if (!valid) throw std::runtime_error("position_ids are not i + 2");
    }

    static void checkMask(const MultiArray& mask, int64_t length) {
        bool valid = mask.dataType() == MultiArrayDataType::float32 &&
                     mask.shape() == std::vector<int64_t>{1, length, length};
        for (int64_t row = 0; valid && row < length; ++row) {
            for (int64_t column = 0; valid && column < length; ++column) {
                // For length 2 the only accepted mask is [[0, -10000], [0, 0]]; values must match
                // exactly, with no tolerance.
                valid = mask.value(row * length + column) == (column > row ? -10000.0 : 0.0);
            }
        }
        if (!valid) throw std::runtime_error("causal_mask is not the causal mask");
    }

    int32_t eos_;
    G2PEnding ending_;
    int32_t filler_;
    int64_t width_;
    std::optional<int64_t> fixedRows_;
    std::map<int32_t, int32_t> script_;
};

class MultilingualCopyDecoder final : public ModelEngine {
public:
    explicit MultilingualCopyDecoder(const Json& parameters)
        : ending_(static_cast<G2PEnding>(parameters.at("ending").get<int>())),
          filler_(parameters.at("filler").get<int32_t>()) {
        if (parameters.contains("outputBytes")) {
            std::vector<int32_t> ids;
            // Stores ids, not bytes, so each configured byte is shifted by 3 once, here.
            for (const auto byte : parameters.at("outputBytes").get<std::vector<int>>()) ids.push_back(byte + 3);
            outputIds_ = ids;
        }
    }

    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions&,
                                      ModelEngineState*) const override {
        const MultiArray decoderIds = requireArrayInput(input, "decoder_input_ids");
        requireInt32Row(decoderIds, "decoder_input_ids");
        const MultiArray mask = requireArrayInput(input, "encoder_attention_mask");
        const std::vector<int32_t> encoded = int32Values(requireArrayInput(input, "encoder_hidden_states"));
        // The mask only has to have as many elements as the states; its values are not checked.
        if (mask.count() != static_cast<int64_t>(encoded.size())) throw std::runtime_error("mask and states differ");

        // Configured outputBytes replace the echoed word entirely, so the input's language tag is
        // then never searched for.
        const std::vector<int32_t> echo = outputIds_ ? *outputIds_ : wordIds(encoded);
        const int64_t length = decoderIds.shape()[1];
        // Tokens already produced, not counting the start token that opens the prefix.
        const auto generated = static_cast<size_t>(length - 1);
        // Id 1 ends the output here.
        int64_t winner = 1;
        if (ending_ == G2PEnding::first) {
            winner = 1;
        } else if (generated < echo.size()) {
            // For example, with echo [100, 101], T=1 gives 100, T=2 gives 101, and T=3 gives 1 (or
            // the filler under never).
            winner = echo[generated];
        } else if (ending_ == G2PEnding::never) {
            winner = filler_;
        }
        return {{"logits", oneHotLogits(length, byteLogitWidth, length - 1, winner)}};
    }

private:
    // The ids after the tag's closing ">: ".
    static std::vector<int32_t> wordIds(const std::vector<int32_t>& encoded) {
        // Each character is shifted by 3, in the same way as every byte id the multilingual
        // encoder sees.
        const std::vector<int32_t> tagEnd{'>' + 3, ':' + 3, ' ' + 3};
        const auto found = std::search(encoded.begin(), encoded.end(), tagEnd.begin(), tagEnd.end());
        if (found == encoded.end()) throw std::runtime_error("no language tag in the input");
        // Takes everything after the first match, so a later ">: " stays part of the word.
        return {found + 3, encoded.end()};
    }

    G2PEnding ending_;
    int32_t filler_;
    std::optional<std::vector<int32_t>> outputIds_;
};

// Emits the scripted phoneme ids of the word whose grapheme ids the encoder saw, then the end
// token; fails for a word scripted to fail.
class WordScriptDecoder final : public ModelEngine {
public:
    // Each entry needs "graphemes", "fails" and "phonemes"; when two entries share a grapheme
    // list, the later one overwrites the earlier.
    explicit WordScriptDecoder(const Json& parameters) {
        for (const Json& word : parameters.at("words")) {
            words_[word.at("graphemes").get<std::vector<int32_t>>()] = {word.at("fails").get<bool>(),
                                                                        word.at("phonemes").get<std::vector<int32_t>>()};
        }
    }

    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions&,
                                      ModelEngineState*) const override {
        const MultiArray decoderIds = requireArrayInput(input, "decoder_input_ids");
        requireInt32Row(decoderIds, "decoder_input_ids");
        const std::vector<int32_t> encoded = int32Values(requireArrayInput(input, "encoder_hidden_states"));
        // Strips the first and last id the encoder saw, the start and end tokens, so the lookup
        // key is the bare grapheme ids.
        const std::vector<int32_t> graphemes =
            encoded.size() < 2 ? std::vector<int32_t>{} : std::vector<int32_t>(encoded.begin() + 1, encoded.end() - 1);
        const int64_t length = decoderIds.shape()[1];
        // 2 is the eos_token_id that writeScriptedEnglishG2PModels puts in the vocabulary, so a
        // word with no entry ends at the first step and decodes to nothing.
        int64_t winner = 2;
        if (const auto found = words_.find(graphemes); found != words_.end()) {
            // Fails at every step, not only the first, whatever the prefix length.
            if (found->second.fails) throw std::runtime_error("scripted failure");
            const auto step = static_cast<size_t>(length - 1);
            if (step < found->second.phonemes.size()) winner = found->second.phonemes[step];
        }
        return {{"logits", oneHotLogits(length, scriptedLogitWidth, length - 1, winner)}};
    }

    // writeScriptedEnglishG2PModels throws before writing if any assigned id would not fit in this
    // width.
    static constexpr int64_t scriptedLogitWidth = 4096;

private:
    struct Script {
        bool fails = false;
        std::vector<int32_t> phonemes;
    };
    std::map<std::vector<int32_t>, Script> words_;
};

// Loading on anything but the CPU alone is refused, so a working model proves how it was loaded.
template <typename Engine, typename Make>
SyntheticBackend::Factory cpuOnlyFactory(Make make) {
    return [make](const platform::ml::ModelLoadRequest& request) -> std::unique_ptr<ModelEngine> {
        // The check runs before the engine is built, so a wrong configuration fails at load time
        // and not at prediction time.
        if (request.configuration.computeUnits != platform::ml::ComputeUnits::cpuOnly) {
            throw std::runtime_error("the G2P copy models run on the CPU only");
        }
        // make returns a raw `new` pointer, and the unique_ptr takes ownership of it here.
        return std::unique_ptr<Engine>(make(request.parameters));
    };
}

void registerCopyKinds() {
    static std::once_flag once;
    // Registration happens only once per process, however many folders the tests write.
    std::call_once(once, [] {
        auto& backend = SyntheticBackend::install();
        backend.registerKind(englishEncoderKind, cpuOnlyFactory<CopyEncoder>([](const Json&) {
                                 return new CopyEncoder("encoder_hidden_states", false);
                             }));
        backend.registerKind(englishDecoderKind, cpuOnlyFactory<EnglishCopyDecoder>([](const Json& parameters) {
                                 return new EnglishCopyDecoder(parameters);
                             }));
        backend.registerKind(scriptedDecoderKind, cpuOnlyFactory<WordScriptDecoder>([](const Json& parameters) {
                                 return new WordScriptDecoder(parameters);
                             }));
        backend.registerKind(multilingualEncoderKind, cpuOnlyFactory<CopyEncoder>([](const Json&) {
                                 return new CopyEncoder("last_hidden_state", true);
                             }));
        backend.registerKind(multilingualDecoderKind, cpuOnlyFactory<MultilingualCopyDecoder>([](const Json& parameters) {
                                 return new MultilingualCopyDecoder(parameters);
                             }));
    });
    SyntheticBackend::install();
}

void writePair(const fs::path& folder, const char* encoderFile, const char* encoderKind, const Json& encoderParameters,
               const char* decoderFile, const char* decoderKind, const Json& decoderParameters,
               const std::map<std::string, Json>& bundleParameters) {
    // Registration must come before the bundles are loaded, so that the backend knows their kinds.
    registerCopyKinds();
    const auto definition = [&](const char* kind, const Json& parameters, const char* file) {
        // bundleParameters is keyed by file name, so each bundle of the pair picks up only its own
        // extra parameters.
        return SyntheticModelDefinition{kind, {}, withBundleParameters(parameters, bundleParameters, file)};
    };
    writeSyntheticBundle(folder, encoderFile, definition(encoderKind, encoderParameters, encoderFile));
    writeSyntheticBundle(folder, decoderFile, definition(decoderKind, decoderParameters, decoderFile));
}

}  // namespace

Json EnglishG2PModelOptions::defaultVocabulary() {
    return Json{{"grapheme_to_id", {{"a", 10}, {"b", 11}, {"c", 12}, {"h", 13}, {"ch", 14}, {"s", 15}, {"z", 16}}},
                {"id_to_phoneme",
                 {{"20", "\u00E6"}, {"21", "b"}, {"22", "k"}, {"23", "h"}, {"24", "\u026A"}, {"+7", "\u0283"},
                  {"x8", "z"}}}};
}

std::map<int32_t, int32_t> EnglishG2PModelOptions::defaultScript() {
    // Ids 7 and 8 lie outside 20 to 24, the numeric id_to_phoneme keys, and grapheme 14 has no
    // entry.
    return {{10, 20}, {11, 21}, {12, 22}, {13, 23}, {15, 7}, {16, 8}};
}

void writeEnglishG2PModels(const fs::path& folder, const EnglishG2PModelOptions& options) {
    fs::create_directories(folder);
    // A null vocabulary writes no vocabulary file; the models are still written unless writeModels
    // is false.
    if (!options.vocabulary.is_null()) {
        writeFileContents(folder / ModelNames::G2P::vocabularyFile, options.vocabulary.dump());
    }
    // With writeModels false only the vocabulary is written.
    if (!options.writeModels) return;
    Json script = Json::object();
    for (const auto& [grapheme, phoneme] : options.script) script[std::to_string(grapheme)] = phoneme;
    Json decoder{{"eos", options.eosTokenId},
                 {"ending", static_cast<int>(options.ending)},
                 {"filler", options.fillerId},
                 {"width", options.logitWidth},
                 {"script", script}};
    if (options.logitRows) decoder["rows"] = *options.logitRows;
    writePair(folder, ModelNames::G2P::encoderFile, englishEncoderKind, Json::object(), ModelNames::G2P::decoderFile,
              englishDecoderKind, decoder, options.bundleParameters);
}

void writeScriptedEnglishG2PModels(const fs::path& folder, const std::map<std::string, G2PWordScript>& words) {
    // Ids 0 to 3 are pad, start, end and unknown; graphemes and phonemes are numbered after them.
    std::map<std::string, int32_t> graphemeIds;
    std::map<std::string, int32_t> phonemeIds;
    // One counter serves graphemes and phonemes, so no grapheme shares an id with a phoneme; ids
    // start at 10, above the four special ids.
    int32_t nextId = 10;
    Json scripts = Json::array();
    // Words come in map key order, so ids are fixed for a given set of words; for example, {"ab":
    // ["x"]} gives a 10, b 11, x 12.
    for (const auto& [word, script] : words) {
        std::vector<int32_t> graphemes;
        for (const std::string_view character : platform::text::graphemeClusters(word)) {
            const auto [entry, added] = graphemeIds.try_emplace(std::string(character), nextId);
            if (added) ++nextId;
            graphemes.push_back(entry->second);
        }
        std::vector<int32_t> phonemes;
        for (const std::string& token : script.tokens) {
            const auto [entry, added] = phonemeIds.try_emplace(token, nextId);
            if (added) ++nextId;
            phonemes.push_back(entry->second);
        }
        // For `nothing` the token ids stay assigned and in the vocabulary; only this word's
        // phoneme list is emptied.
        if (script.outcome == G2PWordScript::Outcome::nothing) phonemes.clear();
        scripts.push_back(
            {{"graphemes", graphemes}, {"phonemes", phonemes}, {"fails", script.outcome == G2PWordScript::Outcome::failure}});
    }
    // nextId is one past the last id assigned, so this keeps every id below 4096.
    if (nextId >= WordScriptDecoder::scriptedLogitWidth) throw std::invalid_argument("too many scripted symbols");
    Json idToPhoneme = Json::object();
    for (const auto& [token, id] : phonemeIds) idToPhoneme[std::to_string(id)] = token;
    Json vocabulary{{"grapheme_to_id", graphemeIds},
                    {"id_to_phoneme", idToPhoneme},
                    {"bos_token_id", 1},
                    {"eos_token_id", 2},
                    {"unk_token_id", 3}};
    fs::create_directories(folder);
    writeFileContents(folder / ModelNames::G2P::vocabularyFile, vocabulary.dump());
    writePair(folder, ModelNames::G2P::encoderFile, englishEncoderKind, Json::object(), ModelNames::G2P::decoderFile,
              scriptedDecoderKind, Json{{"words", scripts}}, {});
}

void writeMultilingualG2PModels(const fs::path& folder, const MultilingualG2PModelOptions& options) {
    // The filler byte gets its + 3 here, but outputBytes are written raw because the decoder
    // shifts them itself.
    Json decoder{{"ending", static_cast<int>(options.ending)}, {"filler", options.fillerByte + 3}};
    if (options.outputBytes) decoder["outputBytes"] = *options.outputBytes;
    // Writes no vocabulary file, unlike the English writers.
    writePair(folder, ModelNames::MultilingualG2P::encoderFile, multilingualEncoderKind, Json::object(),
              ModelNames::MultilingualG2P::decoderFile, multilingualDecoderKind, decoder, options.bundleParameters);
}

}  // namespace tessaro::testing::tts
