#include "speech/ModelNames.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "speech/Diarizer/Sortformer/SortformerConfig.h"

namespace tessaro {
namespace {

using NameSet = ModelNames::NameSet;
using std::nullopt;

const NameSet parakeetV3Int8{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                             "JointDecisionv3.mlmodelc"};
const NameSet parakeetV3Int4{"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc",
                             "JointDecisionv3.mlmodelc"};
const NameSet g2pNames{"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"};
const NameSet styleStandard{"text_encoder_fp16.mlmodelc",           "bert_fp16.mlmodelc",
                            "ref_encoder_fp16.mlmodelc",            "fused_diffusion_sampler_fp16.mlmodelc",
                            "duration_predictor_fp16.mlmodelc",     "fused_f0n_har_source.mlmodelc",
                            "decoder_pre_fp16.mlmodelc",            "decoder_upsample_fp16.mlmodelc"};

NameSet lseendAll() {
    NameSet names;
    for (const char* variant : {"ami", "ch", "dih2", "dih3"}) {
        for (const char* step : {"100ms", "200ms", "300ms", "400ms", "500ms"}) {
            names.insert(std::string(step) + "/ls_eend_" + variant + "_" + step + ".mlmodelc");
        }
    }
    return names;
}

struct RequiredCase {
    Repo repo;
    std::optional<std::string> variant;
    NameSet expected;
};

// Every row of the required-names table, written out from the published file names.
const RequiredCase requiredCases[] = {
    {Repo::vad, nullopt, {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
    {Repo::vad, "offline", {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
    {Repo::parakeetV3, "int4", parakeetV3Int4},
    {Repo::parakeetV3, "int8", parakeetV3Int8},
    {Repo::parakeetV3, nullopt, parakeetV3Int8},
    {Repo::parakeetV3, "INT4", parakeetV3Int8},
    {Repo::parakeetV3, "", parakeetV3Int8},
    {Repo::parakeetV2, "int4", {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
    {Repo::parakeetCtc110m, nullopt, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
    {Repo::parakeetCtc06b, "x", {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
    {Repo::parakeetCtcZhCn,
     nullopt,
     {"Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc", "Encoder-v1-fp32.mlmodelc", "Decoder.mlmodelc"}},
    {Repo::parakeetJa,
     nullopt,
     {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
    {Repo::parakeetEou160,
     nullopt,
     {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
    {Repo::parakeetEou320,
     nullopt,
     {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
    {Repo::parakeetEou1280,
     nullopt,
     {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
    {Repo::nemotronStreaming1120,
     nullopt,
     {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "tokenizer.json",
      "metadata.json"}},
    {Repo::nemotronStreaming80,
     nullopt,
     {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "tokenizer.json",
      "metadata.json"}},
    {Repo::diarizer,
     "offline",
     {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
    {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
    {Repo::diarizer, nullopt, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
    {Repo::kokoro,
     nullopt,
     {"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json",
      "MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
    {Repo::kokoro, "g2p-only", g2pNames},
    {Repo::kokoro,
     "kokoro_21_5s.mlmodelc",
     {"kokoro_21_5s.mlmodelc", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json",
      "MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
    {Repo::kokoroAne,
     nullopt,
     {"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc",
      "KokoroNoise.mlmodelc", "KokoroVocoder.mlmodelc", "KokoroTail.mlmodelc", "vocab.json", "af_heart.bin"}},
    {Repo::kokoroAneZh,
     "g2p-only",
     {"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc",
      "KokoroNoise.mlmodelc", "KokoroVocoder.mlmodelc", "KokoroTail.mlmodelc", "vocab.json", "voices/zf_001.bin",
      "g2pw/g2pw.mlmodelc"}},
    {Repo::sortformer,
     nullopt,
     {"Sortformer_v2.mlmodelc", "Sortformer_v2.1.mlmodelc", "SortformerNvidiaLow_v2.mlmodelc",
      "SortformerNvidiaLow_v2.1.mlmodelc", "SortformerNvidiaHigh_v2.mlmodelc", "SortformerNvidiaHigh_v2.1.mlmodelc"}},
    {Repo::sortformer, "Sortformer_v2.mlmodelc", {"Sortformer_v2.mlmodelc"}},
    {Repo::lseendAmi, nullopt, lseendAll()},
    {Repo::lseendDihard3, nullopt, lseendAll()},
    {Repo::lseendAmi, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
    {Repo::lseendCallHome, "x", {"x.mlmodelc"}},
    {Repo::pocketTts,
     "int8",
     {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}},
    {Repo::qwen3Asr,
     nullopt,
     {"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc", "qwen3_asr_embeddings.bin"}},
    {Repo::qwen3AsrInt8,
     nullopt,
     {"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc", "qwen3_asr_embeddings.bin"}},
    {Repo::multilingualG2p, nullopt, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
    {Repo::parakeetTdtCtc110m, nullopt, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
    {Repo::cosyvoice3,
     nullopt,
     {"LLM-Prefill-T256-M768-fp16.mlmodelc", "LLM-Decode-M768-fp16.mlmodelc", "Flow-N250-fp16.mlmodelc",
      "HiFT-T500-fp16.mlmodelc"}},
    {Repo::cohereTranscribeCoreml,
     nullopt,
     {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
    {Repo::magpieTts,
     nullopt,
     {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder_v3.mlmodelc", "constants"}},
    {Repo::styletts2, nullopt, styleStandard},
    {Repo::styletts2, "t512", styleStandard},
    {Repo::styletts2, "t64", {"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}},
    {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
    {Repo::styletts2, "t256", {"bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}},
};

TEST(ModelNames, RequiredNamesOfEveryRepositoryAndVariant) {
    for (const auto& c : requiredCases) {
        SCOPED_TRACE(c.repo.rawValue() + " / " + c.variant.value_or("(none)"));
        EXPECT_EQ(ModelNames::getRequiredModelNames(c.repo, c.variant), c.expected);
    }
    // "all" is the standard eight and the six token-count buckets.
    const NameSet all = ModelNames::getRequiredModelNames(Repo::styletts2, "all");
    EXPECT_EQ(all.size(), 14u);
    for (const auto& name : styleStandard) EXPECT_TRUE(all.count(name)) << name;
    for (int64_t t : {64, 128, 256}) {
        for (const auto& name : ModelNames::StyleTTS2::bucketModels(t)) EXPECT_TRUE(all.count(name)) << name;
    }
}

TEST(ModelNames, EveryRepositoryHasANonEmptyDefaultSet) {
    for (Repo repo : Repo::allCases()) {
        EXPECT_FALSE(ModelNames::getRequiredModelNames(repo, nullopt).empty()) << repo.rawValue();
    }
}

TEST(ModelNames, PrecisionsAndTheirFiles) {
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("int4"), ParakeetEncoderPrecision::int4);
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("int8"), ParakeetEncoderPrecision::int8);
    EXPECT_FALSE(ParakeetEncoderPrecision::fromRawValue("Int8"));
    EXPECT_EQ(ParakeetEncoderPrecision(ParakeetEncoderPrecision::int4).encoderFileName(), "EncoderInt4.mlmodelc");
    EXPECT_EQ(ParakeetEncoderPrecision(ParakeetEncoderPrecision::int8).rawValue(), "int8");
    EXPECT_EQ(ModelNames::PocketTTS::flowlmStepFileFor(PocketTtsPrecision::int8), "flowlm_stepv2.mlmodelc");
    EXPECT_EQ(ModelNames::PocketTTS::requiredModelsFor(PocketTtsPrecision::int8),
              (NameSet{"cond_step.mlmodelc", "flowlm_stepv2.mlmodelc", "flow_decoder.mlmodelc",
                       "mimi_decoder.mlmodelc", "constants_bin"}));
    EXPECT_EQ(ModelNames::PocketTTS::requiredModelsFor(PocketTtsPrecision::fp16), ModelNames::PocketTTS::requiredModels);
    EXPECT_TRUE(ModelNames::StyleTTS2::bucketModels(512).empty());
    EXPECT_EQ(ModelNames::TTS::bundle(ModelNames::TTS::Variant::fiveSecond), "kokoro_21_5s.mlmodelc");
    EXPECT_EQ(ModelNames::TTS::Variant(ModelNames::TTS::defaultVariant).maxDurationSeconds(), 15);
}

TEST(ModelNames, LseendStepSizesAndFileNames) {
    using ModelNames::LSEEND::StepSize;
    using ModelNames::LSEEND::Variant;
    for (int raw = 0; raw <= 6; ++raw) {
        const auto step = StepSize::fromRawValue(raw);
        EXPECT_EQ(step.has_value(), raw >= 1 && raw <= 5) << raw;
        if (step) {
            EXPECT_EQ(step->rawValue(), raw);
            EXPECT_EQ(step->description(), std::to_string(raw * 100) + "ms");
        }
    }
    EXPECT_EQ(StepSize::fromRawValue(3), StepSize::step300ms);

    const std::tuple<Variant, const char*, Repo> variants[] = {
        {Variant::ami, "ls_eend_ami", Repo::lseendAmi},
        {Variant::callhome, "ls_eend_ch", Repo::lseendCallHome},
        {Variant::dihard2, "ls_eend_dih2", Repo::lseendDihard2},
        {Variant::dihard3, "ls_eend_dih3", Repo::lseendDihard3},
    };
    ASSERT_EQ(Variant::allCases().size(), std::size(variants));
    for (const auto& [variant, name, repo] : variants) {
        EXPECT_EQ(variant.name(), name);
        EXPECT_EQ(variant.description(), name);
        EXPECT_EQ(variant.repo(), repo);
        EXPECT_EQ(variant.name(StepSize::step500ms), std::string(name) + "_500ms");
        EXPECT_EQ(variant.fileName(StepSize::step200ms), std::string("200ms/") + name + "_200ms.mlmodelc");
    }
    EXPECT_EQ(ModelNames::LSEEND::defaultBundle, std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    EXPECT_EQ(ModelNames::LSEEND::bundle(Variant::ami, StepSize::step100ms),
              std::vector<std::string>{"100ms/ls_eend_ami_100ms.mlmodelc"});
    EXPECT_EQ(ModelNames::LSEEND::requiredModels.size(), 20u);
}

TEST(SortformerVariants, DefaultConfigurationsOfEveryVariant) {
    using ModelNames::Sortformer::Variant;
    struct Row {
        Variant variant;
        const char* fileName;
        int64_t chunkLen, chunkLeftContext, chunkRightContext, fifoLen, spkcacheLen, spkcacheUpdatePeriod;
    };
    const Row rows[] = {
        {Variant::fastV2, "Sortformer_v2.mlmodelc", 6, 1, 7, 40, 188, 31},
        {Variant::fastV2_1, "Sortformer_v2.1.mlmodelc", 6, 1, 7, 40, 188, 31},
        {Variant::balancedV2, "SortformerNvidiaLow_v2.mlmodelc", 6, 1, 7, 188, 188, 144},
        {Variant::balancedV2_1, "SortformerNvidiaLow_v2.1.mlmodelc", 6, 1, 7, 188, 188, 144},
        {Variant::highContextV2, "SortformerNvidiaHigh_v2.mlmodelc", 340, 1, 40, 40, 188, 340},
        {Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1.mlmodelc", 340, 1, 40, 40, 188, 340},
    };
    ASSERT_EQ(Variant::allCases().size(), std::size(rows));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fileName);
        EXPECT_EQ(row.variant.fileName(), row.fileName);
        EXPECT_EQ(ModelNames::Sortformer::bundle(row.variant), row.fileName);
        const SortformerConfig c = row.variant.defaultConfiguration();
        EXPECT_EQ(c.modelVariant, row.variant);
        EXPECT_EQ(ModelNames::Sortformer::bundle(c), row.fileName);
        EXPECT_EQ(c.chunkLen, row.chunkLen);
        EXPECT_EQ(c.chunkLeftContext, row.chunkLeftContext);
        EXPECT_EQ(c.chunkRightContext, row.chunkRightContext);
        EXPECT_EQ(c.fifoLen, row.fifoLen);
        EXPECT_EQ(c.spkcacheLen, row.spkcacheLen);
        EXPECT_EQ(c.spkcacheUpdatePeriod, row.spkcacheUpdatePeriod);
        EXPECT_EQ(c.numSpeakers, 4);
        EXPECT_EQ(c.preEncoderDims, 512);
        EXPECT_EQ(c.subsamplingFactor, 8);
        EXPECT_EQ(c.spkcacheSilFramesPerSpk, 3);
        EXPECT_FALSE(c.debugMode);
        EXPECT_EQ(c.sampleRate, 16000);
        EXPECT_EQ(c.melWindow, 400);
        EXPECT_EQ(c.melStride, 160);
        EXPECT_EQ(c.melFeatures, 128);
        EXPECT_FLOAT_EQ(c.silenceThreshold, 0.2f);
        EXPECT_FLOAT_EQ(c.predScoreThreshold, 0.25f);
        EXPECT_FLOAT_EQ(c.scoresBoostLatest, 0.05f);
        EXPECT_FLOAT_EQ(c.strongBoostRate, 0.75f);
        EXPECT_FLOAT_EQ(c.weakBoostRate, 1.5f);
        EXPECT_FLOAT_EQ(c.minPosScoresRate, 0.5f);
        EXPECT_EQ(c.maxIndex, 99999);
        EXPECT_TRUE(row.variant.isCompatible(c));
    }
    EXPECT_EQ(ModelNames::Sortformer::defaultVariant, Variant::fastV2_1);
    EXPECT_EQ(std::string(ModelNames::Sortformer::defaultBundle), "Sortformer_v2.1.mlmodelc");
    EXPECT_FALSE(ModelNames::Sortformer::bundle(SortformerConfig{}));
}

TEST(SortformerVariants, Compatibility) {
    using ModelNames::Sortformer::Variant;
    const Variant fast = Variant::fastV2;
    const Variant high = Variant::highContextV2_1;
    EXPECT_FALSE(high.isCompatible(Variant(Variant::fastV2_1).defaultConfiguration()));
    EXPECT_FALSE(fast.isCompatible(Variant(Variant::balancedV2).defaultConfiguration()));  // fifoLen 188

    SortformerConfig other = fast.defaultConfiguration();
    other.chunkLen = 13;  // (13 + 0 + 1) × 8 = 112, the fast bundle's figure
    other.chunkLeftContext = 0;
    other.chunkRightContext = 1;
    EXPECT_TRUE(fast.isCompatible(other));
    other.spkcacheLen = 187;
    EXPECT_FALSE(fast.isCompatible(other));

    constexpr int64_t huge = std::numeric_limits<int64_t>::max();
    const std::tuple<int64_t, int64_t, int64_t> overflowing[] = {
        {huge, 1, 0}, {huge / 2, huge / 2, huge / 2}, {huge / 4, 0, 0}, {-huge, -huge, 0}};
    for (const auto& [len, left, right] : overflowing) {
        SortformerConfig c = fast.defaultConfiguration();
        c.chunkLen = len;
        c.chunkLeftContext = left;
        c.chunkRightContext = right;
        EXPECT_FALSE(fast.isCompatible(c));
    }
}

}  // namespace
}  // namespace tessaro
