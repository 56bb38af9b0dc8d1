/*
 * Produces Mandarin test assets: byte encodings of the pinyin dictionaries, the vocabulary and
 * polyphonic-character text files, and a synthetic g2pW model. The model is written as a synthetic
 * bundle whose parameters hold a score table. A function kind, registered once with the synthetic
 * backend, answers each call by looking up the token at the target position. Calls are recorded,
 * and recordedG2pwTargets reads their target positions back in call order.
 */
#include "tests/support/tts/MandarinAssets.h"

#include <limits>
#include <mutex>
#include <stdexcept>

#include "platform/foundation/Json.h"
#include "platform/ml/MultiArray.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro::testing::tts {

namespace {

// Each list is a count byte followed by length-prefixed readings, so counts and lengths above 255
// throw instead of being truncated. Example: {"ma1", "ma3"} becomes 02 03 'ma1' 03 'ma3'.
void appendPinyinReadings(std::string& out, const std::vector<std::string>& readings) {
    if (readings.size() > 255) throw std::invalid_argument("at most 255 readings");
    out.push_back(static_cast<char>(readings.size()));
    for (const std::string& reading : readings) {
        if (reading.size() > 255) throw std::invalid_argument("a reading is at most 255 bytes");
        out.push_back(static_cast<char>(reading.size()));
        out += reading;
    }
}

// The same kind name is used for the backend registration and the model definition, which routes
// the bundle's calls to g2pwTable.
constexpr const char* g2pwKind = "g2pwTable";

// nullopt becomes JSON null, so a missing score survives the trip through the bundle parameters;
// g2pwScores turns it back into NaN.
platform::foundation::Json g2pwScoresJson(const std::vector<std::optional<double>>& scores) {
    platform::foundation::Json values = platform::foundation::Json::array();
    for (const auto& score : scores) values.push_back(score ? platform::foundation::Json(*score) : nullptr);
    return values;
}

// Inverse of g2pwScoresJson: null reads as a quiet NaN, and any other value reads as a double.
std::vector<double> g2pwScores(const platform::foundation::Json& values) {
    std::vector<double> scores;
    for (const auto& value : values) {
        scores.push_back(value.is_null() ? std::numeric_limits<double>::quiet_NaN() : value.get<double>());
    }
    return scores;
}

// Throws for any element type other than int32, so ids given as floats fail instead of being
// converted.
platform::ml::MultiArray requireG2pwInt32(const platform::ml::FeatureProvider& input, const char* name) {
    platform::ml::MultiArray array = requireArrayInput(input, name);
    if (array.dataType() != platform::ml::MultiArrayDataType::int32) {
        throw std::runtime_error(std::string(name) + " is not 32-bit integers");
    }
    return array;
}

// Backend handler: checks the four inputs, takes the token id at target_position in input_ids, and
// emits its table row, or the default row, as a [1, n] array of the configured type under the
// configured output name.
platform::ml::DictionaryFeatureProvider g2pwTable(const platform::ml::FeatureProvider& input,
                                                  const platform::foundation::Json& parameters) {
    const platform::ml::MultiArray ids = requireG2pwInt32(input, "input_ids");
    // Only the shapes are compared with input_ids; the contents of these two inputs are never
    // read.
    for (const char* name : {"attention_mask", "token_type_ids"}) {
        if (requireG2pwInt32(input, name).shape() != ids.shape()) throw std::runtime_error(std::string(name) + " shape");
    }
    const platform::ml::MultiArray target = requireG2pwInt32(input, "target_position");
    if (target.shape() != std::vector<int64_t>{1}) throw std::runtime_error("target_position is not [1]");
    // target_position's single value is used as a flat index into input_ids. Example: input_ids
    // [[101, 7, 42]] with target 2 gives token 42, which is looked up under the key "42".
    const auto token = static_cast<int32_t>(ids.value(static_cast<int64_t>(target.value(0))));
    const auto& table = parameters.at("table");
    const std::string key = std::to_string(token);
    // Tokens absent from the table fall back to the default row, and the chosen row's length sets
    // the label count.
    const std::vector<double> scores = g2pwScores(table.contains(key) ? table.at(key) : parameters.at("default"));
    platform::ml::MultiArray logits({1, static_cast<int64_t>(scores.size())},
                                    static_cast<platform::ml::MultiArrayDataType>(parameters.at("dataType").get<int>()));
    for (size_t i = 0; i < scores.size(); ++i) logits.setValue(static_cast<int64_t>(i), scores[i]);
    return {{parameters.at("output").get<std::string>(), logits}};
}

}  // namespace

std::string bertVocabText(const std::vector<std::string>& tokens) {
    std::string text;
    for (const std::string& token : tokens) text += token + "\n";
    return text;
}

std::string polyphonicCharsText(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string text;
    for (const auto& [character, label] : pairs) text += character + "\t" + label + "\n";
    return text;
}

std::filesystem::path writeG2pwModel(const std::filesystem::path& folder, const G2pwModelOptions& options) {
    // call_once keeps the kind from being registered a second time when several models are written
    // in one process.
    static std::once_flag once;
    std::call_once(once, [] { SyntheticBackend::install().registerFunctionKind(g2pwKind, g2pwTable); });
    platform::foundation::Json table = platform::foundation::Json::object();
    for (const auto& [token, scores] : options.scoresByToken) table[std::to_string(token)] = g2pwScoresJson(scores);
    const platform::foundation::Json parameters{{"table", table},
                                                {"default", g2pwScoresJson(options.defaultScores)},
                                                {"dataType", static_cast<int>(options.dataType)},
                                                {"output", options.outputName},
                                                {"record", true}};
    return writeSyntheticBundle(folder, "g2pw.mlmodelc", SyntheticModelDefinition{g2pwKind, {}, parameters});
}

std::vector<int32_t> recordedG2pwTargets() {
    std::vector<int32_t> targets;
    // Each recorded call's target_position is a one-element array, and its first value is taken as
    // the target.
    for (const auto& call : SyntheticBackend::install().recordedCalls("g2pw")) {
        const auto value = call.inputs.featureValue("target_position");
        targets.push_back(static_cast<int32_t>(value->multiArrayValue()->value(0)));
    }
    return targets;
}

std::string pinyinSinglesBytes(const std::vector<PinyinSingleRecord>& records) {
    std::string out;
    for (const PinyinSingleRecord& record : records) {
        // The code point takes four bytes, low byte first: U+4E2D gives 2D 4E 00 00.
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(record.codePoint >> shift & 0xFF));
        appendPinyinReadings(out, record.readings);
    }
    return out;
}

std::string pinyinPhrasesBytes(const std::vector<PinyinPhraseRecord>& records) {
    std::string out;
    for (const PinyinPhraseRecord& record : records) {
        // The text length is a two-byte little-endian prefix, hence the 65535 limit; a 6-byte
        // phrase starts with 06 00.
        if (record.text.size() > 0xFFFF) throw std::invalid_argument("a phrase is at most 65535 bytes");
        out.push_back(static_cast<char>(record.text.size() & 0xFF));
        out.push_back(static_cast<char>(record.text.size() >> 8));
        out += record.text;
        appendPinyinReadings(out, record.readings);
    }
    return out;
}

}  // namespace tessaro::testing::tts
