#include "tests/support/tts/MagpieRepository.h"

#include <string>

#include "platform/foundation/Json.h"
#include "speech/TTS/Magpie/Assets/MagpieTokenizerFiles.h"
#include "speech/TTS/Magpie/MagpieConstants.h"
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.h"
#include "tests/support/Files.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::tts {

namespace fs = std::filesystem;
using platform::foundation::Json;

namespace {

int32_t scriptedMagpieCode(int codebook, int channel) { return (codebook == 0 ? 100 : 300) + channel; }

}  // namespace

MagpieModelConfig scriptedMagpieConfig() {
    MagpieModelConfig config = smallMagpieConfig();
    config.numDecoderLayers = MagpieKvCache::maxNamedLayers;
    return config;
}

MagpieBundleOptions scriptedMagpieBundles(const std::vector<int>& channels) {
    const MagpieModelConfig config = scriptedMagpieConfig();
    Json script = Json::array();
    for (int t = 0; t < config.speakerContextLength; ++t) script.push_back(Json(oneHotMagpieHidden(config, 0)));
    for (const int channel : channels) script.push_back(Json(oneHotMagpieHidden(config, channel)));
    MagpieBundleOptions options;
    options.config = config;
    options.bundleParameters["decoder_step.mlmodelc"] = {{"hidden", script}};
    return options;
}

MagpieConstantsFolder scriptedMagpieConstants() {
    MagpieConstantsFolder constants;
    constants.config = scriptedMagpieConfig();
    std::vector<std::vector<int32_t>> codes(static_cast<size_t>(constants.config.numCodebooks));
    for (int c = 0; c < constants.config.numCodebooks; ++c) {
        for (int h = 0; h < scriptedMagpieEosChannel; ++h) codes[static_cast<size_t>(c)].push_back(scriptedMagpieCode(c, h));
        codes[static_cast<size_t>(c)].push_back(MagpieConstants::audioEosId);
    }
    constants.localTransformer = scriptedMagpieLocalTransformerWeights(constants.config, codes);
    constants.audioEmbeddings = zeroMagpieAudioEmbeddings(constants.config);
    return constants;
}

std::vector<std::vector<int32_t>> scriptedMagpieRows(const std::vector<int>& channels) {
    std::vector<std::vector<int32_t>> rows(static_cast<size_t>(scriptedMagpieConfig().numCodebooks));
    for (const int channel : channels) {
        for (size_t c = 0; c < rows.size(); ++c) rows[c].push_back(scriptedMagpieCode(static_cast<int>(c), channel));
    }
    return rows;
}

std::vector<float> magpieNanocodecSamples(const std::vector<std::vector<int32_t>>& rows) {
    std::vector<float> samples;
    if (rows.empty()) return samples;
    for (const int32_t code : rows[0]) {
        samples.insert(samples.end(), MagpieConstants::codecSamplesPerFrame, static_cast<float>(code));
    }
    return samples;
}

void writeMagpieTokenizerFiles(const fs::path& tokenizerFolder, MagpieLanguage language) {
    switch (language) {
        case MagpieLanguage::english:
            writeFileContents(tokenizerFolder / "english_phoneme_token2id.json",
                              R"({" ": 1, ".": 2, ",": 3, "HH": 10, "AY1": 11, "DH": 12, "EH1": 13, "R": 14})");
            writeFileContents(tokenizerFolder / "english_phoneme_phoneme_dict.json",
                              R"({"HI": ["HH", "AY1"], "THERE": ["DH", "EH1", "R"]})");
            return;
        case MagpieLanguage::german:
            writeFileContents(tokenizerFolder / "german_phoneme_token2id.json",
                              R"({" ": 1, ".": 2, "h": 20, "a": 21, "l": 22, "o": 23, "HA": 30, "LO": 31})");
            writeFileContents(tokenizerFolder / "german_phoneme_phoneme_dict.json", R"({"hallo": ["HA", "LO"]})");
            writeFileContents(tokenizerFolder / "german_phoneme_heteronyms.json", "[]");
            return;
        default:
            for (const auto& name : MagpieTokenizerFiles::files(language)) {
                writeFileContents(tokenizerFolder / name, magpieTokenizerFileContents(name));
            }
    }
}

FakeRepository& publishScriptedMagpieRepository(FakeRepositoryService& service, const fs::path& staging,
                                                const ScriptedMagpieRepositoryOptions& options) {
    MagpieRepositoryOptions repository;
    repository.bundles = scriptedMagpieBundles(options.channels);
    repository.includePrefill = options.includePrefill;
    repository.tokenizerLanguages = options.tokenizerLanguages;
    FakeRepository& served = publishMagpieRepository(service, staging, repository);
    // The scripted constants and loadable tokenizer files replace the plain ones.
    const fs::path folder = staging / "magpie-scripted";
    fs::remove_all(folder);
    writeMagpieConstantsFolder(folder / "constants", scriptedMagpieConstants());
    for (const MagpieLanguage language : options.tokenizerLanguages) {
        writeMagpieTokenizerFiles(folder / "tokenizer", language);
    }
    parakeet::addFolderToRepository(served, folder);
    served.publish();
    return served;
}

}  // namespace tessaro::testing::tts
