/*
 * Builds synthetic CTC keyword-spotting models. Two function kinds registered with the synthetic
 * backend stand in for the mel spectrogram and the audio encoder. writeCtcSpotModelFolder writes a
 * bundle for each, plus the vocabulary and tokenizer files, and serializes the options into bundle
 * parameters that the kinds read back on every call. Data flows from audio, through ctcSpotMel
 * (which keeps each frame's first sample as a marker), to ctcSpotEncoder (which turns each marker
 * into a row peaked on one class). ctcSpotAudio writes those markers. The writer and the opener
 * both register the kinds before any load.
 */
#include "tests/support/vocabulary/CtcSpotterModels.h"

#include <climits>
#include <cmath>
#include <string>
#include <mutex>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/ModelNames.h"
#include "tests/support/Files.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::vocabulary {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// One full window is 240000 samples. The samples per frame come from integer division: with the
// default 150 frames that is 1600, and any remainder is ignored.
constexpr int ctcSpotWindowSamples = 240000;

int64_t spotSamplesPerFrame(const Json& parameters) {
    return ctcSpotWindowSamples / parameters.at("framesPerWindow").get<int64_t>();
}

DictionaryFeatureProvider ctcSpotMel(const FeatureProvider& input, const Json& parameters) {
    const MultiArray audio = requireArrayInput(input, "audio");
    const MultiArray length = requireArrayInput(input, "audio_length");
    const int64_t frames = parameters.at("framesPerWindow").get<int64_t>();
    const int64_t perFrame = spotSamplesPerFrame(parameters);
    MultiArray features(parameters.at("melRank4").get<bool>() ? std::vector<int64_t>{1, 1, frames, 1}
                                                              : std::vector<int64_t>{1, 1, frames},
                        MultiArrayDataType::float32);
    // Each feature is the audio sample at its frame's start. The loop stops once a frame start
    // passes the audio's end, so a short input leaves the later features as the new array holds
    // them.
    for (int64_t f = 0; f < frames && f * perFrame < audio.count(); ++f) features.setValue(f, audio.value(f * perFrame));
    const auto realSamples = static_cast<int64_t>(length.value(0));
    const Json& override = parameters.at("melLengthOverride");
    // Written as text, so that NaN and infinities survive the bundle's JSON.
    const double reported = override.is_null() ? static_cast<double>((realSamples + perFrame - 1) / perFrame)
                                               : std::stod(override.get<std::string>());
    // An override that is fractional, out of int32 range, NaN or infinite fails this test, because
    // NaN fails every comparison. Such a value is reported as float32, which lets tests feed the
    // reader a length it cannot take as an integer.
    const bool fitsInt32 = reported >= INT32_MIN && reported <= INT32_MAX && reported == std::trunc(reported);
    MultiArray melLength({1}, fitsInt32 ? MultiArrayDataType::int32 : MultiArrayDataType::float32);
    melLength.setValue(0, reported);
    return {{"melspectrogram_features", features}, {"mel_length", melLength}};
}

DictionaryFeatureProvider ctcSpotEncoder(const FeatureProvider& input, const Json& parameters) {
    const MultiArray features = requireArrayInput(input, "melspectrogram_features");
    // The type name was written by dataTypeName in writeCtcSpotModelFolder, so the round trip
    // recovers the option's logit type.
    const auto type = platform::ml::dataTypeFromName(parameters.at("logitType").get<std::string>()).value();
    const bool probabilities = parameters.at("probabilities").get<bool>();
    const char* name = probabilities ? "ctc_head_output" : "ctc_head_raw_output";
    // A fixed "outputShape" bypasses the marker scoring entirely and returns an array of that
    // shape.
    if (!parameters.at("outputShape").is_null()) {
        return {{name, MultiArray(parameters.at("outputShape").get<std::vector<int64_t>>(), type)}};
    }
    // Both mel layouts hold one value per frame, so the element count is the frame count either
    // way.
    const int64_t frames = features.count();
    const Json& shortClasses = parameters.at("shortWindowClassCount");
    // A window counts as short when "mel_length" is below the frame count. Only then does
    // "shortWindowClassCount" apply; without it, short windows keep all 8 classes.
    const bool isShortWindow = requireArrayInput(input, "mel_length").value(0) < static_cast<double>(frames);
    const int64_t classes = isShortWindow && !shortClasses.is_null() ? shortClasses.get<int64_t>() : ctcSpotClassCount;
    const bool channelsFirst = parameters.at("channelsFirst").get<bool>();
    MultiArray output(channelsFirst ? std::vector<int64_t>{1, classes, 1, frames} : std::vector<int64_t>{1, frames, classes},
                      type);
    const double spoken = ctcSpotSpokenLogit;
    // These are the softmax of a row with one logit of 10 and classes − 1 zeros. With 8 classes
    // the winner gets e^10 / (e^10 + 7) and each other class gets 1 / (e^10 + 7).
    const double spokenProbability = std::exp(spoken) / (std::exp(spoken) + static_cast<double>(classes - 1));
    const double otherProbability = 1.0 / (std::exp(spoken) + static_cast<double>(classes - 1));
    for (int64_t t = 0; t < frames; ++t) {
        const auto marker = static_cast<int64_t>(std::lround(features.value(t)));
        // Markers 1 to 7 select tokens 0 to 6. Silence (0) and any out-of-range marker select the
        // blank, 7. When a short window has fewer classes than the winner's index, no class
        // matches and every logit in the row stays 0.
        const int64_t winner = marker >= 1 && marker <= ctcSpotBlankId ? marker - 1 : ctcSpotBlankId;
        for (int64_t c = 0; c < classes; ++c) {
            const double logit = c == winner ? spoken : 0.0;
            const double value = probabilities ? (c == winner ? spokenProbability : otherProbability) : logit;
            // Flat index for [1, V, 1, F] is c × F + t. For [1, F, V] it is t × V + c.
            output.setValue(channelsFirst ? c * frames + t : t * classes + c, value);
        }
    }
    return {{name, output}};
}

void registerCtcSpotKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& backend = SyntheticBackend::install();
        backend.registerFunctionKind("ctcSpotMel", ctcSpotMel);
        backend.registerFunctionKind("ctcSpotEncoder", ctcSpotEncoder);
    });
    SyntheticBackend::install();  // registered again after a registry reset
}

// Merges that make "cat" and "dog" single tokens after the word mark.
Json ctcSpotTokenizerJson() {
    // This is the word-mark prefix that the vocabulary's "cat" and "dog" entries also carry.
    const std::string mark = "\xE2\x96\x81";
    Json vocab = Json::object();
    for (const auto& [id, text] : ctcSpotVocabulary()) vocab[text] = id;
    // The merges apply in order: mark with "c", then that with "a", then with "t", ending at
    // vocabulary id 1. "dog" builds the same way to id 2. The Lowercase normalizer makes "Cat"
    // tokenize like "cat".
    return {{"version", "1.0"},
            {"normalizer", {{"type", "Lowercase"}}},
            {"model",
             {{"type", "BPE"},
              {"vocab", vocab},
              {"merges", Json::array({mark + " c", mark + "c a", mark + "ca t", mark + " d", mark + "d o",
                                      mark + "do g"})},
              {"unk_token", "<unk>"}}}};
}

}  // namespace

const CtcModels::Vocabulary& ctcSpotVocabulary() {
    // The table is built once and shared. It covers ids 0 to 6, so the blank id 7 lies one past
    // it.
    static const CtcModels::Vocabulary vocabulary = {
        {0, "<unk>"}, {1, "\xE2\x96\x81" "cat"}, {2, "\xE2\x96\x81" "dog"}, {3, "\xE2\x96\x81"},
        {4, "a"},     {5, "t"},                  {6, "o"},
    };
    return vocabulary;
}

std::vector<float> ctcSpotAudio(size_t sampleCount, const std::map<int, int>& spokenTokens,
                                const CtcSpotModelOptions& options) {
    std::vector<float> samples(sampleCount, 0.0f);
    // This must divide the window the same way spotSamplesPerFrame does, or the markers would miss
    // the frame starts the mel kind reads.
    const size_t perFrame = ctcSpotWindowSamples / static_cast<size_t>(options.framesPerWindow);
    for (const auto& [frame, token] : spokenTokens) {
        const size_t at = static_cast<size_t>(frame) * perFrame;
        // A token is stored as id + 1 so that token 0 stays distinct from silence. Example: frame
        // 3, token 1, 1600 samples per frame writes 2 at sample 4800. Frames that start past
        // sampleCount are dropped without notice.
        if (at < sampleCount) samples[at] = static_cast<float>(token + 1);
    }
    return samples;
}

fs::path writeCtcSpotModelFolder(const fs::path& folder, const CtcSpotModelOptions& options) {
    namespace names = ModelNames::CTC;
    registerCtcSpotKinds();
    const auto i32 = MultiArrayDataType::int32;
    // Both bundles share this layout, so "compiledMarker" affects them together.
    const BundleLayout layout{options.compiledMarker, true, SyntheticBackend::backendName};
    const std::vector<int64_t> audioShape =
        options.audioRank2 ? std::vector<int64_t>{1, ctcSpotWindowSamples} : std::vector<int64_t>{ctcSpotWindowSamples};
    const Json melParameters = {{"framesPerWindow", options.framesPerWindow},
                                {"melRank4", options.melRank4},
                                {"melLengthOverride", options.melLengthOverride ? Json(std::to_string(*options.melLengthOverride)) : Json()}};
    writeSyntheticBundle(folder, names::melSpectrogramPath,
                         {"ctcSpotMel",
                          modelDescription({FeatureDescription::multiArray("audio", options.audioType, audioShape),
                                            anyShapeArray("audio_length", i32)},
                                           {anyShapeArray("melspectrogram_features"), anyShapeArray("mel_length", i32)}),
                          withBundleParameters(melParameters, options.bundleParameters, names::melSpectrogramPath)},
                         layout);

    std::vector<FeatureDescription> encoderInputs{anyShapeArray("melspectrogram_features"),
                                                  anyShapeArray("mel_length", i32)};
    // This adds an input that the encoder kind never reads, so the caller must still supply it.
    if (options.encoderDeclaresInput1) {
        encoderInputs.push_back(FeatureDescription::multiArray("input_1", MultiArrayDataType::float16, {1, 1, 1, 1}));
    }
    // The declared output name and the name ctcSpotEncoder returns both follow the probability
    // flag, so they stay in step.
    const char* output = options.probabilityOutput ? "ctc_head_output" : "ctc_head_raw_output";
    // Each bundle's parameters are combined with the test's extra parameters registered under that
    // bundle's file name.
    const Json encoderParameters = {
        {"framesPerWindow", options.framesPerWindow},
        {"channelsFirst", options.encoderChannelsFirst},
        {"probabilities", options.probabilityOutput},
        {"logitType", platform::ml::dataTypeName(options.logitType)},
        {"outputShape", options.encoderOutputShape ? Json(*options.encoderOutputShape) : Json()},
        {"shortWindowClassCount", options.shortWindowClassCount ? Json(*options.shortWindowClassCount) : Json()}};
    writeSyntheticBundle(folder, names::audioEncoderPath,
                         {"ctcSpotEncoder",
                          modelDescription(std::move(encoderInputs), {anyShapeArray(output, options.logitType)}),
                          withBundleParameters(encoderParameters, options.bundleParameters, names::audioEncoderPath)},
                         layout);

    Json vocabulary = Json::object();
    for (const auto& [id, text] : ctcSpotVocabulary()) vocabulary[std::to_string(id)] = text;
    // Without an option, "vocab.json" maps id strings to the synthetic vocabulary. An explicit
    // JSON null writes no file, and any other JSON is written as given.
    const Json vocabularyJson = options.vocabularyJson.value_or(vocabulary);
    if (!vocabularyJson.is_null()) writeFileContents(folder / names::vocabularyPath, vocabularyJson.dump());
    if (options.writeTokenizer) writeFileContents(folder / "tokenizer.json", ctcSpotTokenizerJson().dump());
    return folder;
}

CtcModels openCtcSpotModels(const fs::path& folder, CtcModelVariant variant) {
    registerCtcSpotKinds();
    // The same configuration is used to load both bundles and is stored in CtcModels.
    const auto configuration = CtcModels::defaultConfiguration();
    return {platform::ml::Model::load(folder / ModelNames::CTC::melSpectrogramPath, configuration),
            platform::ml::Model::load(folder / ModelNames::CTC::audioEncoderPath, configuration), configuration,
            ctcSpotVocabulary(), variant};
}

FakeRepository& publishCtcSpotRepository(FakeRepositoryService& service, const fs::path& staging,
                                         CtcModelVariant variant, const CtcSpotModelOptions& options) {
    const Repo source = repo(variant);
    // The variant chooses both the staging folder name and the remote path, so each variant's
    // repository is kept apart.
    const fs::path folder = writeCtcSpotModelFolder(staging / source.folderName(), options);
    FakeRepository& repository = service.repository(source.remotePath());
    parakeet::addFolderToRepository(repository, folder);
    repository.publish();
    return repository;
}

}  // namespace tessaro::testing::vocabulary
