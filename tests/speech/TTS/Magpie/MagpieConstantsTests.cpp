/*
 * Pins the fixed Magpie constants and small value types: file-name builders, the special and
 * forbidden audio ids, error kinds and message texts, language and speaker conversion, duration
 * arithmetic, default synthesis options, and each language's tokenizer files. Each test compares
 * against literal expected values, so any change to a constant or a text fails here.
 */
#include "speech/TTS/Magpie/MagpieConstants.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/Magpie/Assets/MagpieTokenizerFiles.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "speech/TTS/Magpie/MagpieTypes.h"

namespace tessaro {
namespace {

TEST(MagpieConstantsTest, FileNameBuildersWritePlainDecimals) {
    using Files = MagpieConstants::Files;
    // Indices are written as plain decimals with no padding, so 12 gives "12".
    EXPECT_EQ(Files::speakerEmbedding(0), "speaker_0.npy");
    EXPECT_EQ(Files::speakerEmbedding(4), "speaker_4.npy");
    EXPECT_EQ(Files::audioEmbedding(7), "audio_embedding_7.npy");
    EXPECT_EQ(Files::audioEmbedding(12), "audio_embedding_12.npy");
    EXPECT_EQ(Files::LocalTransformer::outProjWeight(0), "out_proj_0_weight.npy");
    EXPECT_EQ(Files::LocalTransformer::outProjBias(3), "out_proj_3_bias.npy");
}

TEST(MagpieConstantsTest, ForbiddenIdsAreTheSpecialIdsButTheEndCode) {
    const auto& ids = MagpieConstants::forbiddenAudioIds;
    // The begin code 2016 is among the forbidden ids, while the end code 2017 is the only special
    // id left out.
    EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.end()),
              (std::vector<int32_t>{2016, 2018, 2019, 2020, 2021, 2022, 2023}));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), MagpieConstants::audioEosId), 0);
    EXPECT_EQ(MagpieConstants::audioBosId, 2016);
    EXPECT_EQ(MagpieConstants::audioEosId, 2017);
    // The model width must split evenly into the attention heads.
    EXPECT_EQ(MagpieConstants::numHeads * MagpieConstants::headDim, MagpieConstants::dModel);
}

TEST(MagpieErrorTest, DescriptionsFollowTheFixedTexts) {
    const struct {
        MagpieError error;
        MagpieError::Case kind;
        const char* text;
    } cases[] = {
        {MagpieError::modelFileNotFound("speaker_3.npy"), MagpieError::Case::modelFileNotFound,
         "Magpie model file not found: speaker_3.npy"},
        {MagpieError::corruptedModel("decoder_step", "x"), MagpieError::Case::corruptedModel,
         "Magpie model appears corrupted: decoder_step (x)"},
        {MagpieError::downloadFailed("offline"), MagpieError::Case::downloadFailed, "Magpie download failed: offline"},
        {MagpieError::invalidConstants("bad"), MagpieError::Case::invalidConstants, "Magpie constants invalid: bad"},
        {MagpieError::unsupportedLanguage("ja"), MagpieError::Case::unsupportedLanguage,
         "Magpie does not support language code: ja"},
        {MagpieError::tokenizerDataMissing("de", "german_phoneme_heteronyms.json"),
         MagpieError::Case::tokenizerDataMissing, "Tokenizer data missing for de: german_phoneme_heteronyms.json"},
        {MagpieError::textTooLong(300, 256), MagpieError::Case::textTooLong,
         "Text produced 300 tokens; Magpie accepts at most 256."},
        {MagpieError::invalidNpyFile("a.npy", "file too small"), MagpieError::Case::invalidNpyFile,
         "Invalid .npy file at a.npy: file too small"},
        {MagpieError::inferenceFailed("decoder", "boom"), MagpieError::Case::inferenceFailed,
         "Magpie decoder inference failed: boom"},
        {MagpieError::invalidSpeakerIndex(7), MagpieError::Case::invalidSpeakerIndex,
         "Invalid Magpie speaker index 7 (valid range: 0..<5)."},
        {MagpieError::invalidSpeakerIndex(-1), MagpieError::Case::invalidSpeakerIndex,
         "Invalid Magpie speaker index -1 (valid range: 0..<5)."},
        {MagpieError::notInitialized(), MagpieError::Case::notInitialized,
         "Magpie TTS manager has not been initialized. Call initialize() first."},
    };
    for (const auto& c : cases) {
        // Each factory must set both the kind and the exact what() text.
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_STREQ(c.error.what(), c.text);
    }
    const auto copy = MagpieError::corruptedModel("decoder_step", "x");
    // Both text arguments stay readable through the accessors after construction.
    EXPECT_EQ(copy.text(), "decoder_step");
    EXPECT_EQ(copy.secondText(), "x");
    // The limit is the second argument, so 256 here, not 300.
    EXPECT_EQ(MagpieError::textTooLong(300, 256).limit(), 256);
}

TEST(MagpieTypesTest, LanguagesConvertOnlyFromTheirExactCodes) {
    std::vector<std::string> codes;
    for (const auto language : MagpieLanguages::allCases()) codes.emplace_back(rawValue(language));
    // allCases lists the languages in this exact order.
    EXPECT_EQ(codes, (std::vector<std::string>{"en", "es", "de", "fr", "it", "vi", "zh", "hi"}));
    for (const auto language : MagpieLanguages::allCases()) {
        EXPECT_EQ(MagpieLanguages::fromRawValue(rawValue(language)), language);
    }
    EXPECT_EQ(MagpieLanguages::fromRawValue("zh"), MagpieLanguage::mandarin);
    // Matching is exact and case-sensitive: uppercase, wrong-case, three-letter, empty and padded
    // codes all give nullopt.
    for (const char* code : {"ZH", "En", "ja", "eng", "", "zh "}) {
        EXPECT_EQ(MagpieLanguages::fromRawValue(code), std::nullopt) << code;
    }
}

TEST(MagpieTypesTest, SpeakersConvertFromZeroToFour) {
    std::vector<std::string> names;
    for (const auto speaker : MagpieSpeakers::allCases()) {
        names.emplace_back(displayName(speaker));
        EXPECT_EQ(MagpieSpeakers::fromRawValue(rawValue(speaker)), speaker);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"John", "Sofia", "Aria", "Jason", "Leo"}));
    // Raw values run 0 to 4; 5 and −1 give nullopt.
    EXPECT_EQ(MagpieSpeakers::fromRawValue(4), MagpieSpeaker::leo);
    EXPECT_EQ(rawValue(MagpieSpeaker::john), 0);
    EXPECT_EQ(MagpieSpeakers::fromRawValue(5), std::nullopt);
    EXPECT_EQ(MagpieSpeakers::fromRawValue(-1), std::nullopt);
}

TEST(MagpieTypesTest, DurationsDivideBySampleRateAndAreZeroWithoutOne) {
    MagpieSynthesisResult result;
    result.samples.assign(44100, 0.0f);
    result.sampleRate = 22050;
    // Duration is samples divided by rate: 44100 / 22050 = 2.0 seconds.
    EXPECT_EQ(result.durationSeconds(), 2.0);
    result.sampleRate = 0;
    EXPECT_EQ(result.durationSeconds(), 0.0);
    // A zero or negative rate gives 0 rather than a division result.
    result.sampleRate = -22050;
    EXPECT_EQ(result.durationSeconds(), 0.0);
    EXPECT_EQ(MagpieSynthesisResult{}.durationSeconds(), 0.0);

    MagpieAudioChunk chunk;
    chunk.samples.assign(11025, 0.0f);
    // A chunk defaults to 22050 Hz, so 11025 samples last 0.5 seconds.
    EXPECT_EQ(chunk.sampleRate, 22050);
    EXPECT_EQ(chunk.durationSeconds(), 0.5);
    chunk.sampleRate = 0;
    EXPECT_EQ(chunk.durationSeconds(), 0.0);
}

TEST(MagpieTypesTest, DefaultOptionsTakeTheConstants) {
    const auto options = MagpieSynthesisOptions::defaultOptions();
    // These defaults match what the sampler tests rely on: temperature 0.6, top-k 80, and cfgScale
    // 1.0, which turns guidance off.
    EXPECT_EQ(options.temperature, 0.6f);
    EXPECT_EQ(options.topK, 80);
    EXPECT_EQ(options.maxSteps, 500);
    EXPECT_EQ(options.minFrames, 4);
    EXPECT_EQ(options.cfgScale, 1.0f);
    EXPECT_EQ(options.seed, std::nullopt);
    EXPECT_TRUE(options.peakNormalize);
    EXPECT_TRUE(options.allowIpaOverride);
}

TEST(MagpieTokenizerFilesTest, NamesAndFilesOfEveryLanguage) {
    using Files = std::vector<std::string>;
    const struct {
        MagpieLanguage language;
        const char* name;
        Files files;
    } cases[] = {
        {MagpieLanguage::english,
         "english_phoneme",
         {"english_phoneme_token2id.json", "english_phoneme_phoneme_dict.json"}},
        {MagpieLanguage::spanish,
         "spanish_phoneme",
         {"spanish_phoneme_token2id.json", "spanish_phoneme_phoneme_dict.json"}},
        {MagpieLanguage::german,
         "german_phoneme",
         {"german_phoneme_token2id.json", "german_phoneme_phoneme_dict.json", "german_phoneme_heteronyms.json"}},
        {MagpieLanguage::french, "french_chartokenizer", {"french_chartokenizer_token2id.json"}},
        {MagpieLanguage::italian,
         "italian_phoneme",
         {"italian_phoneme_token2id.json", "italian_phoneme_phoneme_dict.json"}},
        {MagpieLanguage::vietnamese,
         "vietnamese_phoneme",
         {"vietnamese_phoneme_token2id.json", "vietnamese_phoneme_phoneme_dict.json"}},
        {MagpieLanguage::mandarin,
         "mandarin_phoneme",
         {"mandarin_phoneme_token2id.json", "mandarin_phoneme_pinyin_dict.json", "mandarin_phoneme_tone_dict.json",
          "mandarin_phoneme_ascii_letter_dict.json", "mandarin_pypinyin_char_dict.json",
          "mandarin_pypinyin_phrase_dict.json", "mandarin_jieba_dict.json"}},
        {MagpieLanguage::hindi, "hindi_chartokenizer", {"hindi_chartokenizer_token2id.json"}},
    };
    // The file lists must match exactly and in order. The character tokenizers (French and Hindi)
    // need only their token map, German adds a heteronym file, and Mandarin needs seven files.
    for (const auto& c : cases) {
        EXPECT_EQ(MagpieTokenizerFiles::tokenizerName(c.language), c.name);
        EXPECT_EQ(MagpieTokenizerFiles::files(c.language), c.files) << c.name;
    }
}

}  // namespace
}  // namespace tessaro
