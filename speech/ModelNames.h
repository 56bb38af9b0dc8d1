/*
 * Names every file a speech model family reads from its repository folder and declares the
 * per-repository sets that ModelNames.cpp builds. Each family pairs a bare model name with a file
 * name that adds ".mlmodelc"; the sets hold the file names, and some of them also hold plain files
 * or paths with a folder part. Variant choices are small value classes around a scoped enum: a
 * case converts implicitly into the class, static aliases name each case, allCases lists the cases
 * in enum order, and equality compares only the case. The std::hash specializations at the end
 * hash that case, so the classes can also key unordered containers.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/Repo.h"
#include "speech/TTS/PocketTTS/PocketTtsPrecision.h"

namespace tessaro {

// A forward declaration is enough because the declarations here only mention the type;
// ModelNames.cpp includes its full definition.
struct SortformerConfig;

// The encoder bundle of the Parakeet TDT v3 model.
class ParakeetEncoderPrecision {
public:
    // The cases are numbered from 0 without gaps, which casesOf in ModelNames.cpp relies on to
    // build allCases.
    enum class Case : uint8_t { int8, int4 };
    // Aliases that let callers write ParakeetEncoderPrecision::int8, which the implicit
    // constructor then turns into a value.
    static constexpr Case int8 = Case::int8;
    static constexpr Case int4 = Case::int4;

    // Implicit, so a bare case compares directly with a value, as in the int4 test inside
    // getRequiredModelNames.
    constexpr ParakeetEncoderPrecision(Case value) : case_(value) {}  // NOLINT: a case is a value

    // "int8" or "int4" exactly, else nothing.
    static std::optional<ParakeetEncoderPrecision> fromRawValue(std::string_view rawValue);
    // Both precisions in enum order, int8 first.
    static std::span<const ParakeetEncoderPrecision> allCases();

    constexpr Case kind() const noexcept { return case_; }
    // Gives back the same text that fromRawValue accepts, so the two round-trip.
    std::string rawValue() const;
    // "Encoder.mlmodelc" for int8 and "EncoderInt4.mlmodelc" for int4.
    std::string encoderFileName() const;

    // Compares only the case, which matches the hash specialization at the end of the header.
    friend constexpr bool operator==(ParakeetEncoderPrecision a, ParakeetEncoderPrecision b) noexcept {
        return a.case_ == b.case_;
    }

private:
    // The only state, so copies are cheap and two values are equal exactly when their cases are.
    Case case_;
};

// File names inside the model repositories, per model family, and the set of names each
// repository needs before its family can load. Every element of a set is a path relative to the
// repository folder: a bundle folder, a plain file or a side folder.
namespace ModelNames {

using NameSet = std::set<std::string>;

// The names that must be present for a repository; a variant text selects among its bundles.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

namespace ASR {
// The bare names carry no extension; each has a matching entry below that ends in ".mlmodelc".
inline constexpr const char* preprocessor = "Preprocessor";
inline constexpr const char* encoder = "Encoder";
inline constexpr const char* decoder = "Decoder";
inline constexpr const char* joint = "JointDecision";
inline constexpr const char* ctcHead = "CtcHead";
inline constexpr const char* preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr const char* encoderFile = "Encoder.mlmodelc";
inline constexpr const char* decoderFile = "Decoder.mlmodelc";
inline constexpr const char* jointFile = "JointDecision.mlmodelc";
// Used by the v3 set in place of jointFile.
inline constexpr const char* jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr const char* encoderInt4File = "EncoderInt4.mlmodelc";
// Not in any of the ASR sets, so getRequiredModelNames never requires it.
inline constexpr const char* ctcHeadFile = "CtcHead.mlmodelc";
// vocabulary() returns this name for every repository.
inline constexpr const char* vocabularyFile = "parakeet_vocab.json";
// The four v2 bundles: preprocessor, plain encoder, decoder and joint.
extern const NameSet requiredModels;
// Chosen for the fused repository.
extern const NameSet requiredModelsFused;  // no separate encoder bundle
// Built on each call from the precision's encoder file and the v3 joint bundle.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
std::string vocabulary(Repo repo);
}  // namespace ASR

namespace CTC {
inline constexpr const char* melSpectrogram = "MelSpectrogram";
inline constexpr const char* audioEncoder = "AudioEncoder";
// Despite the Path suffix, these are bundle names at the repository root, like the File names of
// other families.
inline constexpr const char* melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr const char* audioEncoderPath = "AudioEncoder.mlmodelc";
// The vocabulary is not part of the required set.
inline constexpr const char* vocabularyPath = "vocab.json";
extern const NameSet requiredModels;
}  // namespace CTC

namespace CTCZhCn {
inline constexpr const char* preprocessor = "Preprocessor";
// This bare name already carries the int8 tag; the fp32 encoder below is required as well.
inline constexpr const char* encoder = "Encoder-v2-int8";
inline constexpr const char* encoderFp32 = "Encoder-v1-fp32";
inline constexpr const char* decoder = "Decoder";
inline constexpr const char* preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr const char* encoderFile = "Encoder-v2-int8.mlmodelc";
inline constexpr const char* encoderFp32File = "Encoder-v1-fp32.mlmodelc";
inline constexpr const char* decoderFile = "Decoder.mlmodelc";
inline constexpr const char* vocabularyFile = "vocab.json";
extern const NameSet requiredModels;
}  // namespace CTCZhCn

namespace TDTJa {
inline constexpr const char* preprocessor = "Preprocessor";
inline constexpr const char* encoder = "Encoder";
// The decoder and joint names differ from the ASR family's, so the two families cannot share
// bundle names.
inline constexpr const char* decoder = "Decoderv2";
inline constexpr const char* joint = "Jointerv2";
inline constexpr const char* preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr const char* encoderFile = "Encoder.mlmodelc";
inline constexpr const char* decoderFile = "Decoderv2.mlmodelc";
inline constexpr const char* jointFile = "Jointerv2.mlmodelc";
// As with CTC, the vocabulary is not in the required set.
inline constexpr const char* vocabularyFile = "vocab.json";
extern const NameSet requiredModels;
}  // namespace TDTJa

namespace ParakeetEOU {
inline constexpr const char* encoder = "streaming_encoder";
inline constexpr const char* decoder = "decoder";
inline constexpr const char* joint = "joint_decision";
// Unlike the TDT families, this vocabulary is part of the required set.
inline constexpr const char* vocab = "vocab.json";
inline constexpr const char* encoderFile = "streaming_encoder.mlmodelc";
inline constexpr const char* decoderFile = "decoder.mlmodelc";
inline constexpr const char* jointFile = "joint_decision.mlmodelc";
extern const NameSet requiredModels;
}  // namespace ParakeetEOU

namespace NemotronStreaming {
inline constexpr const char* preprocessor = "preprocessor";
inline constexpr const char* encoder = "encoder";
inline constexpr const char* decoder = "decoder";
inline constexpr const char* joint = "joint";
inline constexpr const char* tokenizer = "tokenizer.json";
inline constexpr const char* metadata = "metadata.json";
inline constexpr const char* preprocessorFile = "preprocessor.mlmodelc";
inline constexpr const char* encoderFile = "encoder.mlmodelc";
// A path with a folder part, relative to the repository folder like every set element.
inline constexpr const char* encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr const char* decoderFile = "decoder.mlmodelc";
inline constexpr const char* jointFile = "joint.mlmodelc";
// Names the int8 encoder inside the folder "encoder", not encoderFile.
extern const NameSet requiredModels;
}  // namespace NemotronStreaming

namespace Diarizer {
// The two bundles of the online diarizer; the offline family below uses different names.
inline constexpr const char* segmentation = "pyannote_segmentation";
inline constexpr const char* embedding = "wespeaker_v2";
inline constexpr const char* segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr const char* embeddingFile = "wespeaker_v2.mlmodelc";
extern const NameSet requiredModels;
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr const char* segmentation = "Segmentation";
inline constexpr const char* fbank = "FBank";
inline constexpr const char* embedding = "Embedding";
inline constexpr const char* pldaRho = "PldaRho";
// A plain JSON file that sits in the offline required set next to the bundles.
inline constexpr const char* pldaParameters = "plda-parameters.json";
inline constexpr const char* segmentationFile = "Segmentation.mlmodelc";
// Each Path alias is the same constant as its File name.
inline constexpr const char* segmentationPath = segmentationFile;
inline constexpr const char* fbankFile = "FBank.mlmodelc";
inline constexpr const char* fbankPath = fbankFile;
inline constexpr const char* embeddingFile = "Embedding.mlmodelc";
inline constexpr const char* embeddingPath = embeddingFile;
inline constexpr const char* pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr const char* pldaRhoPath = pldaRhoFile;
extern const NameSet requiredModels;
}  // namespace OfflineDiarizer

namespace VAD {
inline constexpr const char* sileroVad = "silero-vad-unified-256ms-v6.0.0";
// The only VAD name; the required set holds just this bundle.
inline constexpr const char* sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
extern const NameSet requiredModels;
}  // namespace VAD

namespace Sortformer {
// One bundle per model variant of the streaming Sortformer diarizer.
class Variant {
public:
    // This order must match the variantNames array in ModelNames.cpp, which is indexed by the case
    // value, and casesOf, which counts cases from 0.
    enum class Case : uint8_t { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1 };
    static constexpr Case fastV2 = Case::fastV2;
    static constexpr Case fastV2_1 = Case::fastV2_1;
    static constexpr Case balancedV2 = Case::balancedV2;
    static constexpr Case balancedV2_1 = Case::balancedV2_1;
    static constexpr Case highContextV2 = Case::highContextV2;
    static constexpr Case highContextV2_1 = Case::highContextV2_1;

    // Implicit, so a bare case can be passed wherever a Variant is expected.
    constexpr Variant(Case value) : case_(value) {}  // NOLINT: a case is a value
    // All six variants in enum order, fastV2 first.
    static std::span<const Variant> allCases();

    constexpr Case kind() const noexcept { return case_; }
    std::string name() const;
    std::string fileName() const;  // name and ".mlmodelc"
    // The complete configuration that goes with this variant's bundle.
    SortformerConfig defaultConfiguration() const;
    // Whether the bundle runs with the configuration's chunk geometry, FIFO and cache lengths.
    bool isCompatible(const SortformerConfig& config) const;

    friend constexpr bool operator==(Variant a, Variant b) noexcept { return a.case_ == b.case_; }

private:
    Case case_;
};

// fastV2_1 has value 1, so its fileName() is the second name in the table plus ".mlmodelc".
inline constexpr Variant defaultVariant = Variant::fastV2_1;
// A literal that must stay equal to defaultVariant's fileName(), "Sortformer_v2.1.mlmodelc".
inline constexpr const char* defaultBundle = "Sortformer_v2.1.mlmodelc";
// The same name as the variant's fileName().
std::string bundle(Variant variant);
// The bundle of the configuration's variant, or nothing when it names none.
std::optional<std::string> bundle(const SortformerConfig& config);
// getRequiredModelNames returns this set when the Sortformer repository gets no variant text.
extern const NameSet requiredModels;  // all six bundles
}  // namespace Sortformer

namespace LSEEND {
class StepSize {
public:
    // The raw value counts hundreds of milliseconds and starts at 1, so allCases is listed by hand
    // rather than counted from 0.
    enum class Case : int { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
    static constexpr Case step100ms = Case::step100ms;
    static constexpr Case step200ms = Case::step200ms;
    static constexpr Case step300ms = Case::step300ms;
    static constexpr Case step400ms = Case::step400ms;
    static constexpr Case step500ms = Case::step500ms;

    // Implicit like the other variant classes.
    constexpr StepSize(Case value) : case_(value) {}  // NOLINT: a case is a value
    // 1 to 5, else nothing.
    static std::optional<StepSize> fromRawValue(int rawValue);
    // The five steps in ascending order.
    static std::span<const StepSize> allCases();

    constexpr Case kind() const noexcept { return case_; }
    // The underlying value, 1 to 5.
    constexpr int rawValue() const noexcept { return static_cast<int>(case_); }
    std::string description() const;  // "100ms" … "500ms"

    friend constexpr bool operator==(StepSize a, StepSize b) noexcept { return a.case_ == b.case_; }

private:
    Case case_;
};

class Variant {
public:
    // Each case maps to its own repository through repo() and to its own short name through
    // name().
    enum class Case : uint8_t { ami, callhome, dihard2, dihard3 };
    static constexpr Case ami = Case::ami;
    static constexpr Case callhome = Case::callhome;
    static constexpr Case dihard2 = Case::dihard2;
    static constexpr Case dihard3 = Case::dihard3;

    constexpr Variant(Case value) : case_(value) {}  // NOLINT: a case is a value
    static std::span<const Variant> allCases();

    constexpr Case kind() const noexcept { return case_; }
    std::string name() const;
    // The same text as name().
    std::string description() const { return name(); }
    // The repository that holds this variant's bundles.
    Repo repo() const;
    std::string name(StepSize step) const;      // "ls_eend_ami_100ms"
    std::string fileName(StepSize step) const;  // "100ms/ls_eend_ami_100ms.mlmodelc"

    friend constexpr bool operator==(Variant a, Variant b) noexcept { return a.case_ == b.case_; }

private:
    Case case_;
};

// A one-element list holding the variant's file name at that step.
std::vector<std::string> bundle(Variant variant, StepSize step);
inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
// Built at static initialization in ModelNames.cpp from the two defaults above.
extern const std::vector<std::string> defaultBundle;
// Returned when an LSEEND repository gets no variant text.
extern const NameSet requiredModels;  // every variant at every step
}  // namespace LSEEND

namespace TTS {
class Variant {
public:
    // Declaration order is what operator< below compares.
    enum class Case : uint8_t { fiveSecond, fifteenSecond };
    static constexpr Case fiveSecond = Case::fiveSecond;
    static constexpr Case fifteenSecond = Case::fifteenSecond;

    constexpr Variant(Case value) : case_(value) {}  // NOLINT: a case is a value
    static std::span<const Variant> allCases();

    constexpr Case kind() const noexcept { return case_; }
    std::string fileName() const;
    // 5 for fiveSecond and 15 for fifteenSecond.
    int maxDurationSeconds() const;

    friend constexpr bool operator==(Variant a, Variant b) noexcept { return a.case_ == b.case_; }
    // Declaration order (fiveSecond first), so variants can key ordered maps and sets.
    friend constexpr bool operator<(Variant a, Variant b) noexcept { return a.case_ < b.case_; }

private:
    Case case_;
};

std::string bundle(Variant variant);
// fifteenSecond, whose file name matches defaultBundle below.
inline constexpr Variant defaultVariant = Variant::fifteenSecond;
// A literal that must stay equal to defaultVariant's fileName().
inline constexpr const char* defaultBundle = "kokoro_21_15s.mlmodelc";
// Both bundles; getRequiredModelNames adds both G2P sets when the Kokoro repository gets no
// variant.
extern const NameSet requiredModels;
}  // namespace TTS

namespace KokoroAne {
inline constexpr const char* albert = "KokoroAlbert.mlmodelc";
inline constexpr const char* postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr const char* alignment = "KokoroAlignment.mlmodelc";
inline constexpr const char* prosody = "KokoroProsody.mlmodelc";
inline constexpr const char* noise = "KokoroNoise.mlmodelc";
inline constexpr const char* vocoder = "KokoroVocoder.mlmodelc";
inline constexpr const char* tail = "KokoroTail.mlmodelc";
inline constexpr const char* vocab = "vocab.json";
inline constexpr const char* defaultVoiceFile = "af_heart.bin";
// The Chinese voice and g2pw entries include folder parts.
inline constexpr const char* defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr const char* g2pwModelZh = "g2pw/g2pw.mlmodelc";
// The seven bundles that both the English and the Chinese sets contain.
extern const NameSet requiredCoreMLModels;
extern const NameSet requiredModels;
extern const NameSet requiredModelsZh;
}  // namespace KokoroAne

namespace PocketTTS {
inline constexpr const char* condStep = "cond_step";
inline constexpr const char* flowlmStep = "flowlm_step";
inline constexpr const char* flowlmStepV2 = "flowlm_stepv2";
inline constexpr const char* flowDecoder = "flow_decoder";
inline constexpr const char* mimiDecoder = "mimi_decoder";
// The encoder bundle is not in the set that requiredModelsFor builds.
inline constexpr const char* mimiEncoder = "mimi_encoder";
inline constexpr const char* condStepFile = "cond_step.mlmodelc";
inline constexpr const char* flowlmStepFile = "flowlm_step.mlmodelc";
inline constexpr const char* flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr const char* flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr const char* mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr const char* mimiEncoderFile = "mimi_encoder.mlmodelc";
// A side folder rather than a bundle.
inline constexpr const char* constantsBinDir = "constants_bin";
// fp16 selects flowlm_step.mlmodelc; any other precision selects the v2 file.
std::string flowlmStepFileFor(PocketTtsPrecision precision);
// Four bundles and the constants_bin folder.
NameSet requiredModelsFor(PocketTtsPrecision precision);
extern const NameSet requiredModels;  // the fp16 set
}  // namespace PocketTTS

namespace Magpie {
inline constexpr const char* textEncoder = "text_encoder";
inline constexpr const char* decoderPrefill = "decoder_prefill";
inline constexpr const char* decoderStep = "decoder_step";
inline constexpr const char* nanocodecDecoder = "nanocodec_decoder";
// Of the four decoder generations, only V3 is in the required set.
inline constexpr const char* nanocodecDecoderV2 = "nanocodec_decoder_v2";
inline constexpr const char* nanocodecDecoderV3 = "nanocodec_decoder_v3";
inline constexpr const char* nanocodecDecoderV4 = "nanocodec_decoder_v4";
inline constexpr const char* textEncoderFile = "text_encoder.mlmodelc";
inline constexpr const char* decoderPrefillFile = "decoder_prefill.mlmodelc";
inline constexpr const char* decoderStepFile = "decoder_step.mlmodelc";
inline constexpr const char* nanocodecDecoderFile = "nanocodec_decoder.mlmodelc";
inline constexpr const char* nanocodecDecoderV2File = "nanocodec_decoder_v2.mlmodelc";
inline constexpr const char* nanocodecDecoderV3File = "nanocodec_decoder_v3.mlmodelc";
inline constexpr const char* nanocodecDecoderV4File = "nanocodec_decoder_v4.mlmodelc";
// The constants folder is required; the tokenizer folder is not.
inline constexpr const char* constantsDir = "constants";
inline constexpr const char* tokenizerDir = "tokenizer";
extern const NameSet requiredModels;
}  // namespace Magpie

namespace CosyVoice3 {
// Bare names without the ".mlmodelc" that the File names below add.
inline constexpr const char* llmPrefill = "LLM-Prefill-T256-M768-fp16";
inline constexpr const char* llmDecode = "LLM-Decode-M768-fp16";
inline constexpr const char* flow = "Flow-N250-fp16";
inline constexpr const char* hift = "HiFT-T500-fp16";
// The same text as Sidecar::speechEmbeddings, and not part of the required set.
inline constexpr const char* speechEmbeddings = "speech_embedding-fp16.safetensors";
inline constexpr const char* llmPrefillFile = "LLM-Prefill-T256-M768-fp16.mlmodelc";
inline constexpr const char* llmDecodeFile = "LLM-Decode-M768-fp16.mlmodelc";
inline constexpr const char* flowFile = "Flow-N250-fp16.mlmodelc";
inline constexpr const char* hiftFile = "HiFT-T500-fp16.mlmodelc";
extern const NameSet requiredModels;

namespace Sidecar {
// None of the Sidecar folders or files appear in requiredModels.
inline constexpr const char* embeddingsDir = "embeddings";
inline constexpr const char* tokenizerDir = "tokenizer";
inline constexpr const char* voicesDir = "voices";
inline constexpr const char* speechEmbeddings = "speech_embedding-fp16.safetensors";
inline constexpr const char* runtimeEmbeddings = "embeddings-runtime-fp32.safetensors";
inline constexpr const char* specialTokens = "special_tokens.json";
inline constexpr const char* vocab = "vocab.json";
inline constexpr const char* merges = "merges.txt";
inline constexpr const char* tokenizerConfig = "tokenizer_config.json";
inline constexpr const char* defaultVoiceId = "cosyvoice3-default-zh";
}  // namespace Sidecar
}  // namespace CosyVoice3

namespace Qwen3ASR {
inline constexpr const char* audioEncoderFile = "qwen3_asr_audio_encoder_v2.mlmodelc";
// embeddingFile is a bundle, while embeddingsFile is a plain .bin file; the two sets differ in
// which one they hold.
inline constexpr const char* embeddingFile = "qwen3_asr_embedding.mlmodelc";
inline constexpr const char* embeddingsFile = "qwen3_asr_embeddings.bin";
inline constexpr const char* decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
// The full, prefill and stack decoders and the LM head are in neither set.
inline constexpr const char* decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
inline constexpr const char* decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
inline constexpr const char* decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
inline constexpr const char* lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
extern const NameSet requiredModels;
// The set getRequiredModelNames returns for both Qwen3 repositories: the plain embeddings file
// replaces the embedding bundle.
extern const NameSet requiredModelsFull;
}  // namespace Qwen3ASR

namespace CohereTranscribe {
inline constexpr const char* encoder = "cohere_encoder";
inline constexpr const char* decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr const char* decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr const char* vocab = "vocab.json";
inline constexpr const char* encoderCompiledFile = "cohere_encoder.mlmodelc";
// Only requiredModelsLegacy names this decoder; requiredModels uses the v2 one.
inline constexpr const char* decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr const char* decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
extern const NameSet requiredModels;
extern const NameSet requiredModelsLegacy;
}  // namespace CohereTranscribe

namespace G2P {
inline constexpr const char* encoder = "G2PEncoder";
inline constexpr const char* decoder = "G2PDecoder";
inline constexpr const char* vocabulary = "g2p_vocab";
inline constexpr const char* encoderFile = "G2PEncoder.mlmodelc";
inline constexpr const char* decoderFile = "G2PDecoder.mlmodelc";
// The G2P set includes this vocabulary, and the multilingual G2P set has none.
inline constexpr const char* vocabularyFile = "g2p_vocab.json";
extern const NameSet requiredModels;
}  // namespace G2P

namespace MultilingualG2P {
inline constexpr const char* encoder = "MultilingualG2PEncoder";
inline constexpr const char* decoder = "MultilingualG2PDecoder";
inline constexpr const char* encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr const char* decoderFile = "MultilingualG2PDecoder.mlmodelc";
extern const NameSet requiredModels;
}  // namespace MultilingualG2P

namespace StyleTTS2 {
inline constexpr const char* textEncoder = "text_encoder_fp16";
inline constexpr const char* bert = "bert_fp16";
inline constexpr const char* refEncoder = "ref_encoder_fp16";
inline constexpr const char* fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr const char* durationPredictor = "duration_predictor_fp16";
// The only StyleTTS2 name without the fp16 suffix.
inline constexpr const char* fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr const char* decoderPre = "decoder_pre_fp16";
inline constexpr const char* decoderUpsample = "decoder_upsample_fp16";
inline constexpr const char* textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr const char* bertFile = "bert_fp16.mlmodelc";
// Bucket bundles for fixed token counts, selected by bucketModels and required only by the "t…"
// and "all" variants.
inline constexpr const char* bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr const char* bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr const char* bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr const char* refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr const char* fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr const char* fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr const char* fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr const char* fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
inline constexpr const char* durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr const char* fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr const char* decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr const char* decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
extern const NameSet requiredModels;  // the eight bundles without a token-count suffix
extern const NameSet allModels;       // and the six token-count buckets
// The two bucket bundles of 64, 128 or 256 tokens; empty for any other count.
NameSet bucketModels(int64_t tokenCount);
}  // namespace StyleTTS2

}  // namespace ModelNames

}  // namespace tessaro

// Hashes the case value, so distinct precisions hash distinctly and the hash agrees with
// operator==.
template <>
struct std::hash<tessaro::ParakeetEncoderPrecision> {
    size_t operator()(tessaro::ParakeetEncoderPrecision v) const noexcept { return static_cast<size_t>(v.kind()); }
};
// Same scheme for the Sortformer variant: the hash is the case value.
template <>
struct std::hash<tessaro::ModelNames::Sortformer::Variant> {
    size_t operator()(tessaro::ModelNames::Sortformer::Variant v) const noexcept {
        return static_cast<size_t>(v.kind());
    }
};
// Same scheme for the LSEEND variant.
template <>
struct std::hash<tessaro::ModelNames::LSEEND::Variant> {
    size_t operator()(tessaro::ModelNames::LSEEND::Variant v) const noexcept { return static_cast<size_t>(v.kind()); }
};
// The hash of a step size is its raw value, 1 to 5.
template <>
struct std::hash<tessaro::ModelNames::LSEEND::StepSize> {
    size_t operator()(tessaro::ModelNames::LSEEND::StepSize v) const noexcept {
        return static_cast<size_t>(v.kind());
    }
};
// The TTS variant can key unordered containers through this hash and ordered ones through its
// operator<.
template <>
struct std::hash<tessaro::ModelNames::TTS::Variant> {
    size_t operator()(tessaro::ModelNames::TTS::Variant v) const noexcept { return static_cast<size_t>(v.kind()); }
};
