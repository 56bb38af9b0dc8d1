/*
 * Tests the multilingual grapheme-to-phoneme model and its language type. The language checks
 * cover codes, prompt prefixes, and parsing from codes and from Kokoro voice names. The model
 * checks write synthetic byte-level encoder and decoder bundles into a temporary Kokoro cache
 * folder and phonemize a word. They then read back the encoder's input ids, the number of decoder
 * steps, the tokens, logs and errors. The fixture clears the backend's recorded calls and unsets
 * CI, so missing bundles throw.
 */
#include "speech/TTS/G2P/MultilingualG2PModel.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/G2PModels.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::tts::G2PEnding;
using testing::tts::MultilingualG2PModelOptions;
using G2PLanguage = MultilingualG2PLanguage;
using ByteG2PTokens = std::vector<std::string>;

TEST(MultilingualG2PLanguage, CodesPrefixesAndVoices) {
    const struct {
        G2PLanguage language;
        std::string code;
    } codes[] = {
        {G2PLanguage::americanEnglish, "eng-us"}, {G2PLanguage::britishEnglish, "eng-uk"}, {G2PLanguage::spanish, "spa"},
        {G2PLanguage::french, "fra"},             {G2PLanguage::hindi, "hin"},             {G2PLanguage::italian, "ita"},
        {G2PLanguage::japanese, "jpn"},           {G2PLanguage::brazilianPortuguese, "por-bz"},
        {G2PLanguage::mandarinChinese, "cmn"},
    };
    // The table is listed in allCases order, so the index loop also checks that order.
    ASSERT_EQ(G2PLanguage::allCases().size(), std::size(codes));
    for (size_t i = 0; i < std::size(codes); ++i) {
        const auto& c = codes[i];
        EXPECT_EQ(G2PLanguage::allCases()[i], c.language);
        EXPECT_EQ(c.language.rawValue(), c.code);
        EXPECT_EQ(c.language.charsiuCode(), c.code);
        // Each prefix wraps the code in angle brackets and ends with a colon and a blank, as the
        // French encoder ids below show.
        EXPECT_EQ(c.language.prefix(), "<" + c.code + ">: ");
        EXPECT_EQ(G2PLanguage::fromRawValue(c.code), c.language);
    }
    // Parsing is exact: an upper-case code and a two-letter code are both rejected.
    EXPECT_EQ(G2PLanguage::fromRawValue("ENG-US"), std::nullopt);
    EXPECT_EQ(G2PLanguage::fromRawValue("fr"), std::nullopt);

    const struct {
        std::string voice;
        std::optional<G2PLanguage> language;
    } voices[] = {
        {"ef_dora", G2PLanguage::spanish},       {"zm_yunxi", G2PLanguage::mandarinChinese},
        {"af_heart", G2PLanguage::americanEnglish}, {"am_adam", G2PLanguage::americanEnglish},
        {"bm_george", G2PLanguage::britishEnglish}, {"ff_siwis", G2PLanguage::french},
        {"hm_psi", G2PLanguage::hindi},          {"im_nicola", G2PLanguage::italian},
        {"jf_alpha", G2PLanguage::japanese},     {"pm_alex", G2PLanguage::brazilianPortuguese},
        {"ef", G2PLanguage::spanish},            {"e", std::nullopt},
        {"", std::nullopt},                   {"Ef_dora", std::nullopt},
        {"xx_voice", std::nullopt},           {"e\u0301f_x", std::nullopt},  // "é" is one character
    };
    // The first character picks the language, and at least two characters are needed: "ef" alone
    // works but "e" does not. An upper-case or unknown first letter gives nullopt, and "e"
    // followed by a combining accent counts as one character that matches nothing.
    for (const auto& v : voices) EXPECT_EQ(G2PLanguage::fromKokoroVoice(v.voice), v.language) << v.voice;
}

class MultilingualG2PModelTest : public ::testing::Test {
protected:
    // Recorded calls are cleared because the backend is reached through a static install call
    // shared with earlier tests.
    MultilingualG2PModelTest() { backend().clearRecordedCalls(); }

    fs::path folder() const { return testing::tts::kokoroCacheFolder(home_); }
    void write(MultilingualG2PModelOptions options = {}) {
        options.bundleParameters["MultilingualG2PEncoder.mlmodelc"]["record"] = true;
        options.bundleParameters["MultilingualG2PDecoder.mlmodelc"]["record"] = true;
        testing::tts::writeMultilingualG2PModels(folder(), options);
    }
    static testing::SyntheticBackend& backend() { return testing::SyntheticBackend::install(); }

    testing::TemporaryHome home_;
    testing::ScopedEnvironment noCI_{"CI", std::nullopt};
    // Loaded on first use; the log check below finds a single load across three phonemize calls.
    MultilingualG2PModel model_;
};

TEST_F(MultilingualG2PModelTest, WordBytesFollowTheTagAndComeBackAsCharacters) {
    write();
    testing::LogCapture capture;
    // Two accented letters of two bytes each and one ASCII letter.
    EXPECT_EQ(model_.phonemize("\u00E9t\u00E9", G2PLanguage::french), (ByteG2PTokens{"\u00E9", "t", "\u00E9"}));
    const auto encoder = backend().recordedCalls("MultilingualG2PEncoder");
    ASSERT_EQ(encoder.size(), 1u);
    const auto ids = *encoder[0].inputs.multiArray("input_ids");
    std::vector<int32_t> values;
    for (int64_t i = 0; i < ids.count(); ++i) values.push_back(static_cast<int32_t>(ids.value(i)));
    // The encoder reads the prefix "<fra>: " and then the word's UTF-8 bytes, every byte shifted
    // up by 3; "été" contributes C3 A9, t, C3 A9.
    EXPECT_EQ(values, (std::vector<int32_t>{'<' + 3, 'f' + 3, 'r' + 3, 'a' + 3, '>' + 3, ':' + 3, ' ' + 3, 0xC3 + 3,
                                            0xA9 + 3, 't' + 3, 0xC3 + 3, 0xA9 + 3}));
    // The five decoded bytes regroup into three character tokens.
    EXPECT_EQ(backend().recordedCalls("MultilingualG2PDecoder").size(), 6u);  // 5 bytes, then the end

    // A blank between two letters is dropped; a text of blanks only gives no tokens at all.
    EXPECT_EQ(model_.phonemize("a b", G2PLanguage::spanish), (ByteG2PTokens{"a", "b"}));
    // Blanks only give an empty list, unlike the empty word below, which gives nullopt.
    EXPECT_EQ(model_.phonemize(" \t", G2PLanguage::spanish), ByteG2PTokens{});
    // Three phonemize calls produce one load, logged under the TTS subsystem with the model's own
    // category.
    const auto loaded = capture.entriesContaining("Loaded multilingual G2P CoreML models from " + folder().string());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].subsystem, "com.tessaro.tts");
    EXPECT_EQ(loaded[0].category, "MultilingualG2PModel");
}

TEST_F(MultilingualG2PModelTest, OutputsThatAreNoTextGiveNone) {
    const struct {
        std::string label;
        G2PEnding ending;
        std::optional<std::vector<uint8_t>> outputBytes;
        std::string word;
    } cases[] = {
        {"bytes that are not UTF-8", G2PEnding::afterWord, std::vector<uint8_t>{'a', 0xC3, '('}, "word"},
        {"the end token first", G2PEnding::first, std::nullopt, "word"},
        {"an empty word", G2PEnding::afterWord, std::nullopt, ""},
    };
    // Each case writes fresh bundles and uses a new model. Decoded bytes that do not form UTF-8
    // text yield nullopt rather than an error, as do an end token first and an empty word.
    for (const auto& c : cases) {
        MultilingualG2PModelOptions options;
        options.ending = c.ending;
        options.outputBytes = c.outputBytes;
        write(options);
        MultilingualG2PModel model;
        EXPECT_EQ(model.phonemize(c.word, G2PLanguage::italian), std::nullopt) << c.label;
    }
}

TEST_F(MultilingualG2PModelTest, DecodingStopsAfter128Steps) {
    MultilingualG2PModelOptions options;
    options.ending = G2PEnding::never;
    // The decoder never emits the end token and keeps producing 'z' after the word's bytes.
    options.fillerByte = 'z';
    write(options);
    const auto tokens = model_.phonemize("ab", G2PLanguage::japanese);
    ASSERT_TRUE(tokens);
    ByteG2PTokens expected{"a", "b"};
    // Decoding caps at 128 bytes, one decoder call each: 2 from "ab" and then 126 fillers.
    expected.resize(128, "z");
    EXPECT_EQ(*tokens, expected);
    EXPECT_EQ(backend().recordedCalls("MultilingualG2PDecoder").size(), 128u);
}

TEST_F(MultilingualG2PModelTest, FailuresOfLoadingAndPrediction) {
    {
        // With CI set, the missing bundles give nullopt and a log line naming the word.
        testing::ScopedEnvironment ci("CI", "");
        testing::LogCapture capture;
        EXPECT_EQ(model_.phonemize("hola", G2PLanguage::spanish), std::nullopt);
        EXPECT_EQ(capture.entriesContaining("Multilingual G2P unavailable in CI, returning nil for word: hola").size(), 1u);
    }
    // With CI unset again, the first phonemize throws, naming the encoder bundle's full path.
    EXPECT_THAT([&] { model_.phonemize("hola", G2PLanguage::spanish); },
                testing::failsWith("Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                                   (folder() / "MultilingualG2PEncoder.mlmodelc").string()));

    using Case = MultilingualG2PError::Case;
    const struct {
        std::string bundle;
        platform::foundation::Json parameters;
        Case kind;
        std::string description;
    } failures[] = {
        {"MultilingualG2PEncoder.mlmodelc", {{"failPrediction", "boom"}}, Case::encoderPredictionFailed,
         "Multilingual G2P encoder prediction failed."},
        {"MultilingualG2PEncoder.mlmodelc", {{"retypeOutputs", {"last_hidden_state"}}}, Case::encoderPredictionFailed,
         "Multilingual G2P encoder prediction failed."},
        {"MultilingualG2PDecoder.mlmodelc", {{"failPrediction", "boom"}}, Case::decoderPredictionFailed,
         "Multilingual G2P decoder prediction failed."},
        {"MultilingualG2PDecoder.mlmodelc", {{"dropOutputs", {"logits"}}}, Case::decoderPredictionFailed,
         "Multilingual G2P decoder prediction failed."},
    };
    // Each failure writes otherwise working bundles with one fault and uses a new model. A retyped
    // or dropped output is reported the same way as a failed prediction.
    for (const auto& f : failures) {
        MultilingualG2PModelOptions options;
        options.bundleParameters[f.bundle] = f.parameters;
        testing::tts::writeMultilingualG2PModels(folder(), options);
        MultilingualG2PModel model;
        const auto error = testing::errorThrownBy<MultilingualG2PError>([&] { model.phonemize("hola", G2PLanguage::spanish); });
        EXPECT_EQ(error.kind(), f.kind) << f.bundle;
        // The error's what() text is its description.
        EXPECT_STREQ(error.what(), f.description.c_str());
    }
    // shared() returns the same instance on every call.
    EXPECT_EQ(&MultilingualG2PModel::shared(), &MultilingualG2PModel::shared());
}

}  // namespace
}  // namespace tessaro
