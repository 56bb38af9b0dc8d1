/*
 * Builds a seven-stage synthetic model pipeline for tests, plus voice packs, a vocabulary and fake
 * repositories that hold them. Each stage is a plain function registered once as a function kind
 * on the synthetic backend. It derives its outputs from the shape or the first value of its
 * inputs, so a test can tell from the outputs which inputs reached which stage. Shapes chain from
 * stage to stage: the token count of input_ids sizes the durations, the summed durations set the
 * frame count, and frames times samplesPerFrame set the audio length. The write functions lay out
 * stage bundles, vocabulary and voices in folders that publishKokoroAneRepository adds to a fake
 * repository.
 */
#include "tests/support/tts/KokoroAneModels.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "speech/ModelNames.h"
#include "tests/support/Files.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/parakeet/ParakeetRepository.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro::testing::tts {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

constexpr MultiArrayDataType f16 = MultiArrayDataType::float16;
constexpr MultiArrayDataType f32 = MultiArrayDataType::float32;
constexpr MultiArrayDataType i32 = MultiArrayDataType::int32;

MultiArray filled(std::vector<int64_t> shape, MultiArrayDataType type, double value) {
    MultiArray array(std::move(shape), type);
    array.fill(value);
    return array;
}

// An empty array gives 0 instead of reading out of range.
double first(const MultiArray& array) { return array.count() > 0 ? array.value(0) : 0.0; }

double durationValue(const Json& value) {
    // A string is parsed with strtod, which accepts values a JSON number cannot hold, such as
    // "nan" or "inf"; text that does not parse gives 0.
    return value.is_string() ? std::strtod(value.get<std::string>().c_str(), nullptr) : value.get<double>();
}

DictionaryFeatureProvider albert(const FeatureProvider& input, const Json&) {
    const MultiArray ids = requireArrayInput(input, "input_ids");
    // at() throws if input_ids has rank below 2.
    const int64_t tokens = ids.shape().at(1);
    MultiArray bertDur({1, tokens, 2}, f32);
    for (int64_t i = 0; i < tokens; ++i) {
        // Each id is written into both columns; for example, ids [5, 7] give [[5, 5], [7, 7]].
        bertDur.setValue(2 * i, ids.value(i));
        bertDur.setValue(2 * i + 1, ids.value(i));
    }
    return {{"bert_dur", bertDur}};
}

DictionaryFeatureProvider postAlbert(const FeatureProvider& input, const Json& parameters) {
    const MultiArray ids = requireArrayInput(input, "input_ids");
    const double speed = first(requireArrayInput(input, "speed"));
    const int64_t tokens = ids.shape().at(1);
    // value() throws std::bad_optional_access when the type name is not known.
    const auto type = platform::ml::dataTypeFromName(parameters.at("durationType").get<std::string>()).value();
    MultiArray duration({1, tokens}, type);
    const Json& table = parameters.at("durations");
    // Looks each id up by its decimal text; an id missing from the table gets defaultDuration.
    for (int64_t i = 0; i < tokens; ++i) {
        const std::string id = std::to_string(static_cast<int64_t>(ids.value(i)));
        const double value =
            table.contains(id) ? durationValue(table.at(id)) : parameters.at("defaultDuration").get<double>();
        if (type == MultiArrayDataType::float64) {
            duration.data<double>()[i] = value;  // written as it is: setValue would not keep a NaN in an integer
        } else if (type == MultiArrayDataType::float32) {
            duration.data<float>()[i] = static_cast<float>(value);
        } else {
            // Integer and other types go through setValue, which converts the double to that type.
            duration.setValue(i, value);
        }
    }
    // d and t_en are filled with the speed, so later stages carry it forward.
    return {{"duration", duration}, {"d", filled({1, tokens, 2}, f32, speed)}, {"t_en", filled({1, 2, tokens}, f16, speed)}};
}

DictionaryFeatureProvider alignment(const FeatureProvider& input, const Json&) {
    const MultiArray predDur = requireArrayInput(input, "pred_dur");
    int64_t frames = 0;
    // Each duration is truncated before it is added; for example, [2, 3] gives 5 frames.
    for (int64_t i = 0; i < predDur.count(); ++i) frames += static_cast<int64_t>(predDur.value(i));
    const double speed = first(requireArrayInput(input, "t_en"));
    // en takes its value from t_en and asr from d; both were filled with the speed.
    return {{"en", filled({1, 2, frames}, f32, speed)}, {"asr", filled({1, 2, frames}, f16, first(requireArrayInput(input, "d")))}};
}

DictionaryFeatureProvider prosody(const FeatureProvider& input, const Json&) {
    const MultiArray en = requireArrayInput(input, "en");
    const int64_t frames = en.shape().at(2);
    // F0 and N are twice the frame count long, and noise halves F0 again to get back to frames.
    return {{"F0", filled({1, 2 * frames}, f32, first(requireArrayInput(input, "style_s")))},
            {"N", filled({1, 2 * frames}, f16, first(en))}};
}

DictionaryFeatureProvider noise(const FeatureProvider& input, const Json&) {
    const MultiArray f0 = requireArrayInput(input, "F0_curve");
    // Undoes the doubling in prosody; an odd count rounds down.
    const int64_t frames = f0.count() / 2;
    return {{"x_source_0", filled({1, frames}, f32, first(requireArrayInput(input, "style_timbre")))},
            {"x_source_1", filled({1, frames}, f32, first(f0))}};
}

DictionaryFeatureProvider vocoder(const FeatureProvider& input, const Json& parameters) {
    const MultiArray asr = requireArrayInput(input, "asr");
    const int64_t frames = asr.shape().at(2);
    const int64_t perFrame = parameters.at("samplesPerFrame").get<int64_t>();
    // Four upstream values, one from each of four inputs, so the audio shows which values reached
    // the vocoder.
    const double carried[] = {first(requireArrayInput(input, "F0_curve")), first(requireArrayInput(input, "style_timbre")),
                              first(asr), first(requireArrayInput(input, "x_source_0"))};
    MultiArray xPre({1, frames, perFrame}, f16);
    for (int64_t frame = 0; frame < frames; ++frame) {
        // Only the first four samples of each frame carry values, and the rest stay 0; with
        // samplesPerFrame below 4 the later values are dropped.
        for (int64_t k = 0; k < perFrame && k < 4; ++k) xPre.setValue(frame * perFrame + k, carried[k]);
    }
    return {{"x_pre", xPre}};
}

DictionaryFeatureProvider tail(const FeatureProvider& input, const Json&) {
    const MultiArray xPre = requireArrayInput(input, "x_pre");
    // The audio is as long as x_pre: frames times samplesPerFrame samples.
    MultiArray audio({1, xPre.count()}, f32);
    for (int64_t i = 0; i < xPre.count(); ++i) audio.setValue(i, xPre.value(i));
    return {{"audio", audio}};
}

struct StageKind {
    const char* bundle;
    const char* kind;
    SyntheticBackend::Function function;
    std::vector<FeatureDescription> inputs;
};

const std::vector<StageKind>& stageKinds() {
    // The inputs go into each bundle's model description, accepting any shape, while the outputs
    // are left undeclared.
    static const std::vector<StageKind> kinds{
        {ModelNames::KokoroAne::albert, "kokoroAneAlbert", albert,
         {anyShapeArray("input_ids", i32), anyShapeArray("attention_mask", i32)}},
        {ModelNames::KokoroAne::postAlbert, "kokoroAnePostAlbert", postAlbert,
         {anyShapeArray("bert_dur", f16), anyShapeArray("input_ids", i32), anyShapeArray("style_s", f16),
          anyShapeArray("speed", f16), anyShapeArray("attention_mask", i32)}},
        {ModelNames::KokoroAne::alignment, "kokoroAneAlignment", alignment,
         {anyShapeArray("pred_dur", i32), anyShapeArray("d", f16), anyShapeArray("t_en", f16)}},
        {ModelNames::KokoroAne::prosody, "kokoroAneProsody", prosody,
         {anyShapeArray("en", f16), anyShapeArray("style_s", f16)}},
        {ModelNames::KokoroAne::noise, "kokoroAneNoise", noise,
         {anyShapeArray("F0_curve", f32), anyShapeArray("style_timbre", f32)}},
        {ModelNames::KokoroAne::vocoder, "kokoroAneVocoder", vocoder,
         {anyShapeArray("asr", f16), anyShapeArray("F0_curve", f16), anyShapeArray("N_pred", f16),
          anyShapeArray("x_source_0", f16), anyShapeArray("x_source_1", f16), anyShapeArray("style_timbre", f16)}},
        {ModelNames::KokoroAne::tail, "kokoroAneTail", tail, {anyShapeArray("x_pre", f32)}},
    };
    return kinds;
}

void registerStageKinds() {
    static std::once_flag once;
    // Registration happens only once per process.
    std::call_once(once, [] {
        auto& backend = SyntheticBackend::install();
        for (const StageKind& stage : stageKinds()) backend.registerFunctionKind(stage.kind, stage.function);
    });
}

}  // namespace

void writeKokoroAneStageModels(const fs::path& folder, const KokoroAneModelOptions& options) {
    registerStageKinds();
    Json durations = Json::object();
    for (const auto& [id, value] : options.durations) durations[std::to_string(id)] = value;
    // Every stage gets the same parameters, and per-bundle overrides are merged in by bundle name.
    const Json parameters{{"record", true},
                          {"durations", durations},
                          {"defaultDuration", options.defaultDuration},
                          {"durationType", options.durationType},
                          {"samplesPerFrame", options.samplesPerFrame}};
    for (const StageKind& stage : stageKinds()) {
        writeSyntheticBundle(folder, stage.bundle,
                             SyntheticModelDefinition{stage.kind, modelDescription(stage.inputs, {}),
                                                      withBundleParameters(parameters, options.bundleParameters,
                                                                           stage.bundle)});
    }
}

float voicePackValue(int64_t row, int64_t column, float scale) {
    // row + column / 256, times scale; column / 256 stays below 1, so row and column can be read
    // back from a value; for example, row 2, column 128, scale 1 gives 2.5.
    return scale * (static_cast<float>(row) + static_cast<float>(column) / 256.0f);
}

std::string voicePackBytes(float scale) {
    std::vector<float> values;
    // 510 rows of 256 floats in native byte order, 522,240 bytes in all.
    for (int64_t row = 0; row < 510; ++row) {
        for (int64_t column = 0; column < 256; ++column) values.push_back(voicePackValue(row, column, scale));
    }
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::string voicePackBytesWith(int64_t row, int64_t column, float value) {
    std::string bytes = voicePackBytes(1.0f);
    // Overwrites one float in place at byte (row * 256 + column) * 4; for example, row 1, column 2
    // is byte 1032.
    std::memcpy(bytes.data() + (row * 256 + column) * static_cast<int64_t>(sizeof(float)), &value, sizeof(float));
    return bytes;
}

EnglishG2PModelOptions spellingG2P() {
    EnglishG2PModelOptions options;
    Json graphemes = Json::object();
    Json phonemes = Json::object();
    options.script.clear();
    // Letter i becomes grapheme 10 + i and phoneme 50 + i, spelled as the letter itself.
    for (int letter = 0; letter < 26; ++letter) {
        const std::string text(1, static_cast<char>('a' + letter));
        graphemes[text] = 10 + letter;
        phonemes[std::to_string(50 + letter)] = text;
        // q is scripted to 99, which has no phoneme entry; a logit width of 100 still holds it.
        options.script[10 + letter] = text == "q" ? 99 : 50 + letter;
    }
    options.vocabulary = Json{{"grapheme_to_id", graphemes}, {"id_to_phoneme", phonemes}};
    options.logitWidth = 100;
    return options;
}

std::unique_ptr<ScopedPredictionHook> failG2PWordsContaining(char letter) {
    // Uses the same numbering as spellingG2P, letter i at id 10 + i.
    const int32_t id = 10 + (letter - 'a');
    return std::make_unique<ScopedPredictionHook>("G2PEncoder", [id](const FeatureProvider& input) {
        const MultiArray ids = requireArrayInput(input, "input_ids");
        for (int64_t i = 0; i < ids.count(); ++i) {
            // Throws for any word that contains the letter, wherever the letter falls in the input
            // ids.
            if (ids.value(i) == id) throw std::runtime_error("scripted G2P failure");
        }
    });
}

std::string KokoroAneRepositoryContents::defaultVocabulary() {
    Json vocabulary = Json::object();
    // a to z become 1 to 26, and the space becomes 27.
    for (int letter = 0; letter < 26; ++letter) vocabulary[std::string(1, static_cast<char>('a' + letter))] = letter + 1;
    vocabulary[" "] = 27;
    return vocabulary.dump();
}

void writeKokoroAneRepositoryFolder(const fs::path& folder, bool mandarin, const KokoroAneRepositoryContents& contents) {
    writeKokoroAneStageModels(folder, contents.models);
    writeFileContents(folder / ModelNames::KokoroAne::vocab, contents.vocabulary);
    if (!mandarin) {
        // Non-Mandarin voices go in the folder root; Mandarin voices go under voices/, followed by
        // the extra files and a g2pw bundle.
        for (const auto& [voice, bytes] : contents.voices) writeFileContents(folder / (voice + ".bin"), bytes);
        return;
    }
    for (const auto& [voice, bytes] : contents.mandarinVoices) writeFileContents(folder / "voices" / (voice + ".bin"), bytes);
    for (const auto& [path, bytes] : contents.mandarinFiles) writeFileContents(folder / path, bytes);
    writeSyntheticBundle(folder / "g2pw", "g2pw.mlmodelc", SyntheticModelDefinition{"scripted", {}});
}

FakeRepository& publishKokoroAneRepository(FakeRepositoryService& service, const fs::path& staging,
                                           const KokoroAneRepositoryContents& contents) {
    KokoroRepositoryContents kokoro;
    kokoro.englishG2P = contents.englishG2P;
    // Builds on the plain Kokoro repository with the given English G2P, then adds the two ANE
    // folders to it under their prefixes.
    FakeRepository& repository = publishKokoroRepository(service, staging, kokoro);
    for (const bool mandarin : {false, true}) {
        const std::string prefix = mandarin ? "ANE-zh" : "ANE";
        const fs::path folder = staging / ("kokoro-ane-" + prefix);
        // Clears the staging folder so files left from an earlier call are not added again.
        fs::remove_all(folder);
        writeKokoroAneRepositoryFolder(folder, mandarin, contents);
        parakeet::addFolderToRepository(repository, folder, prefix);
    }
    // Publishes only after both folders are added.
    repository.publish();
    return repository;
}

fs::path synthesisModelsFolder(const TemporaryHome& home) { return home.home() / ".cache" / "tessaro" / "Models"; }

fs::path kokoroAneFolder(const fs::path& modelsRoot, bool mandarin) {
    // Uses the same ANE and ANE-zh folder names as the repository prefixes.
    return modelsRoot / "kokoro-82m-coreml" / (mandarin ? "ANE-zh" : "ANE");
}

}  // namespace tessaro::testing::tts
