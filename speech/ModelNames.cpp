/*
 * Builds the required-name sets declared in ModelNames.h and the string forms of the variant
 * classes, then maps a repository and an optional variant text to the set that repository needs.
 * Namespace-scope sets are initialized in definition order within this translation unit, so the
 * sets built from other sets (the KokoroAne and StyleTTS2 unions) come after their parts. allCases
 * for enums numbered from zero comes from casesOf, while the LSEEND step sizes, numbered from one,
 * list their cases by hand. getRequiredModelNames reads the variant text only for the repositories
 * whose switch cases test it; every other repository gets a fixed set.
 */
#include "speech/ModelNames.h"

#include <array>
#include <utility>

#include "speech/Diarizer/Sortformer/SortformerConfig.h"

namespace tessaro {

namespace {

// Builds an array of N values of T, one for each Case from 0 to N − 1. This holds only for enums
// whose cases are numbered 0, 1, … without gaps; a gap or a start at 1 would produce values that
// are not valid cases.
template <typename T, size_t N>
constexpr std::array<T, N> casesOf() {
    // An immediately invoked template lambda expands the index pack, so the array is a constant
    // expression with no loop.
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return std::array<T, N>{T(static_cast<typename T::Case>(I))...};
    }(std::make_index_sequence<N>{});
}

// The union of the given sets; a name present in several sets appears once.
ModelNames::NameSet united(std::initializer_list<ModelNames::NameSet> sets) {
    ModelNames::NameSet out;
    for (const auto& set : sets) out.insert(set.begin(), set.end());
    return out;
}

}  // namespace

// MARK: ParakeetEncoderPrecision

std::optional<ParakeetEncoderPrecision> ParakeetEncoderPrecision::fromRawValue(std::string_view rawValue) {
    // Exact, case-sensitive match: "INT8" and " int8" both give nothing.
    if (rawValue == "int8") return ParakeetEncoderPrecision(int8);
    if (rawValue == "int4") return ParakeetEncoderPrecision(int4);
    return std::nullopt;
}

std::span<const ParakeetEncoderPrecision> ParakeetEncoderPrecision::allCases() {
    // The array has static storage, so the returned span stays valid for the whole program; its
    // order is int8, then int4.
    static constexpr auto cases = casesOf<ParakeetEncoderPrecision, 2>();
    return cases;
}

// With two cases, anything other than int8 is int4.
std::string ParakeetEncoderPrecision::rawValue() const { return case_ == Case::int8 ? "int8" : "int4"; }

std::string ParakeetEncoderPrecision::encoderFileName() const {
    // The int8 precision uses the plain encoder bundle name, and int4 uses the separately named
    // one.
    return case_ == Case::int8 ? ModelNames::ASR::encoderFile : ModelNames::ASR::encoderInt4File;
}

namespace ModelNames {

// MARK: Recognizers

namespace ASR {
// The four bundles of the v2 model, with the plain encoder and joint files.
const NameSet requiredModels{preprocessorFile, encoderFile, decoderFile, jointFile};
// The fused model has no encoder bundle of its own.
const NameSet requiredModelsFused{preprocessorFile, decoderFile, jointFile};
// Unlike the v2 set, the encoder file follows the precision and the joint bundle is the v3 one.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
    return {preprocessorFile, precision.encoderFileName(), decoderFile, jointV3File};
}
// The repository is ignored; every caller gets the same vocabulary file.
std::string vocabulary(Repo) { return vocabularyFile; }
}  // namespace ASR

namespace CTC {
const NameSet requiredModels{melSpectrogramPath, audioEncoderPath};
}

namespace CTCZhCn {
// Both the int8 and the fp32 encoder bundles must be present.
const NameSet requiredModels{preprocessorFile, encoderFile, encoderFp32File, decoderFile};
}

namespace TDTJa {
const NameSet requiredModels{preprocessorFile, encoderFile, decoderFile, jointFile};
}

namespace ParakeetEOU {
const NameSet requiredModels{encoderFile, decoderFile, jointFile, vocab};
}

namespace NemotronStreaming {
// The encoder entry has a folder part, and the plain encoder.mlmodelc name is not required.
const NameSet requiredModels{preprocessorFile, encoderInt8File, decoderFile, jointFile, tokenizer, metadata};
}

// MARK: Diarizers and voice activity

namespace Diarizer {
const NameSet requiredModels{segmentationFile, embeddingFile};
}

namespace OfflineDiarizer {
// Four bundles plus one plain JSON file.
const NameSet requiredModels{segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters};
}

namespace VAD {
const NameSet requiredModels{sileroVadFile};
}

namespace Sortformer {

namespace {
// Bundle names in variant order; the chunk geometry of each variant is its SortformerConfig preset.
constexpr std::array<const char*, 6> variantNames{
    "Sortformer_v2",          "Sortformer_v2.1",         "SortformerNvidiaLow_v2",
    "SortformerNvidiaLow_v2.1", "SortformerNvidiaHigh_v2", "SortformerNvidiaHigh_v2.1",
};
}  // namespace

// Relies on the Case order of Variant matching the order of variantNames.
std::span<const Variant> Variant::allCases() {
    static constexpr auto cases = casesOf<Variant, 6>();
    return cases;
}

// The case's underlying value indexes variantNames, so the two orders must agree: balancedV2_1 has
// value 3 and takes the fourth entry.
std::string Variant::name() const { return variantNames[static_cast<size_t>(case_)]; }

std::string Variant::fileName() const { return name() + ".mlmodelc"; }

// Delegates to the preset that SortformerConfig keeps for this variant.
SortformerConfig Variant::defaultConfiguration() const { return SortformerConfig::preset(*this); }

// Compatibility is whatever SortformerConfig::isCompatible decides between this variant's preset
// and the given configuration.
bool Variant::isCompatible(const SortformerConfig& config) const { return defaultConfiguration().isCompatible(config); }

std::string bundle(Variant variant) { return variant.fileName(); }

// Nothing when the configuration names no variant.
std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return config.modelVariant->fileName();
}

// An immediately invoked lambda that collects the file names of all six variants at static
// initialization.
const NameSet requiredModels = [] {
    NameSet names;
    for (Variant variant : Variant::allCases()) names.insert(variant.fileName());
    return names;
}();

}  // namespace Sortformer

namespace LSEEND {

std::optional<StepSize> StepSize::fromRawValue(int rawValue) {
    // Only 1 to 5 are cases; since the raw values equal the enum values, a valid raw value
    // converts directly.
    if (rawValue < 1 || rawValue > 5) return std::nullopt;
    return StepSize(static_cast<Case>(rawValue));
}

std::span<const StepSize> StepSize::allCases() {
    // Listed by hand because the enum starts at 1; casesOf would begin at Case(0), which is not a
    // step.
    static constexpr std::array<StepSize, 5> cases{step100ms, step200ms, step300ms, step400ms, step500ms};
    return cases;
}

// The raw value counts hundreds of milliseconds: step300ms has raw value 3, giving "300ms".
std::string StepSize::description() const { return std::to_string(rawValue() * 100) + "ms"; }

std::span<const Variant> Variant::allCases() {
    static constexpr auto cases = casesOf<Variant, 4>();
    return cases;
}

std::string Variant::name() const {
    switch (case_) {
        case Case::ami: return "ls_eend_ami";
        case Case::callhome: return "ls_eend_ch";
        case Case::dihard2: return "ls_eend_dih2";
        case Case::dihard3: return "ls_eend_dih3";
    }
    // Reached only by a value outside the four cases, and yields an empty name.
    return {};
}

// Each variant has its own repository; a value outside the cases falls back to the DIHARD3 one.
Repo Variant::repo() const {
    switch (case_) {
        case Case::ami: return Repo::lseendAmi;
        case Case::callhome: return Repo::lseendCallHome;
        case Case::dihard2: return Repo::lseendDihard2;
        case Case::dihard3: return Repo::lseendDihard3;
    }
    return Repo::lseendDihard3;
}

// For example callhome at step200ms gives "ls_eend_ch_200ms".
std::string Variant::name(StepSize step) const { return name() + "_" + step.description(); }

// Each bundle sits in a folder named after its step: callhome at step200ms gives
// "200ms/ls_eend_ch_200ms.mlmodelc".
std::string Variant::fileName(StepSize step) const { return step.description() + "/" + name(step) + ".mlmodelc"; }

std::vector<std::string> bundle(Variant variant, StepSize step) { return {variant.fileName(step)}; }

// Built at static initialization from the constexpr defaults: "100ms/ls_eend_dih3_100ms.mlmodelc".
const std::vector<std::string> defaultBundle = bundle(defaultVariant, defaultStep);

// Four variants times five steps gives 20 bundle paths.
const NameSet requiredModels = [] {
    NameSet names;
    for (Variant variant : Variant::allCases()) {
        for (StepSize step : StepSize::allCases()) names.insert(variant.fileName(step));
    }
    return names;
}();

}  // namespace LSEEND

// MARK: Synthesis

namespace TTS {

std::span<const Variant> Variant::allCases() {
    static constexpr auto cases = casesOf<Variant, 2>();
    return cases;
}

std::string Variant::fileName() const {
    // With two cases, anything other than fiveSecond is the 15-second bundle.
    return case_ == Case::fiveSecond ? "kokoro_21_5s.mlmodelc" : "kokoro_21_15s.mlmodelc";
}

int Variant::maxDurationSeconds() const { return case_ == Case::fiveSecond ? 5 : 15; }

std::string bundle(Variant variant) { return variant.fileName(); }

// These literals must stay equal to what Variant::fileName returns for the two cases.
const NameSet requiredModels{"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"};

}  // namespace TTS

namespace KokoroAne {
const NameSet requiredCoreMLModels{albert, postAlbert, alignment, prosody, noise, vocoder, tail};
// The seven bundles plus the vocabulary and the default voice file.
const NameSet requiredModels = united({requiredCoreMLModels, NameSet{vocab, defaultVoiceFile}});
// The Chinese set swaps in a voice file and a g2pw bundle, both inside subfolders.
const NameSet requiredModelsZh =
    united({requiredCoreMLModels, NameSet{vocab, defaultVoiceFileZh, g2pwModelZh}});
}  // namespace KokoroAne

namespace PocketTTS {
std::string flowlmStepFileFor(PocketTtsPrecision precision) {
    // Only fp16 selects the original flowlm step bundle; any other precision gets the v2 one.
    return precision == PocketTtsPrecision::fp16 ? flowlmStepFile : flowlmStepV2File;
}
NameSet requiredModelsFor(PocketTtsPrecision precision) {
    // Four bundles and the constants_bin side folder.
    return {condStepFile, flowlmStepFileFor(precision), flowDecoderFile, mimiDecoderFile, constantsBinDir};
}
// The default set is the fp16 one.
const NameSet requiredModels = requiredModelsFor(PocketTtsPrecision::fp16);
}  // namespace PocketTTS

namespace Magpie {
const NameSet requiredModels{textEncoderFile, decoderStepFile, nanocodecDecoderV3File, constantsDir};
}

namespace CosyVoice3 {
const NameSet requiredModels{llmPrefillFile, llmDecodeFile, flowFile, hiftFile};
}

namespace Qwen3ASR {
const NameSet requiredModels{audioEncoderFile, embeddingFile, decoderStatefulFile};
const NameSet requiredModelsFull{audioEncoderFile, decoderStatefulFile, embeddingsFile};
}  // namespace Qwen3ASR

namespace CohereTranscribe {
const NameSet requiredModels{encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab};
const NameSet requiredModelsLegacy{encoderCompiledFile, decoderCacheExternalCompiledFile, vocab};
}  // namespace CohereTranscribe

namespace G2P {
const NameSet requiredModels{encoderFile, decoderFile, vocabularyFile};
}

namespace MultilingualG2P {
const NameSet requiredModels{encoderFile, decoderFile};
}

namespace StyleTTS2 {
const NameSet requiredModels{textEncoderFile,           bertFile,           refEncoderFile, fusedDiffusionSamplerFile,
                             durationPredictorFile,     fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile};
const NameSet allModels = united({requiredModels, NameSet{bertT64File, bertT128File, bertT256File,
                                                                     fusedDiffusionSamplerT64File,
                                                                     fusedDiffusionSamplerT128File,
                                                                     fusedDiffusionSamplerT256File}});
// Only 64, 128 and 256 have bucket bundles; any other count, such as 100, gives an empty set.
NameSet bucketModels(int64_t tokenCount) {
    switch (tokenCount) {
        case 64: return {bertT64File, fusedDiffusionSamplerT64File};
        case 128: return {bertT128File, fusedDiffusionSamplerT128File};
        case 256: return {bertT256File, fusedDiffusionSamplerT256File};
        default: return {};
    }
}
}  // namespace StyleTTS2

// MARK: Required names per repository

NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    // False whenever no variant text is given, so each test falls through to its default.
    const auto is = [&](const char* text) { return variant && *variant == text; };
    switch (repo.kind()) {
        case Repo::vad: return VAD::requiredModels;
        case Repo::parakeetV3: {
            // A missing or unrecognized variant falls back to int8; only the exact text "int4"
            // selects the int4 encoder.
            const auto precision = ParakeetEncoderPrecision::fromRawValue(variant.value_or(""));
            return ASR::requiredModelsV3(precision == ParakeetEncoderPrecision::int4 ? ParakeetEncoderPrecision::int4
                                                                                     : ParakeetEncoderPrecision::int8);
        }
        case Repo::parakeetV2: return ASR::requiredModels;
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b: return CTC::requiredModels;
        case Repo::parakeetCtcZhCn: return CTCZhCn::requiredModels;
        case Repo::parakeetJa: return TDTJa::requiredModels;
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280: return ParakeetEOU::requiredModels;
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560:
        case Repo::nemotronStreaming160:
        case Repo::nemotronStreaming80: return NemotronStreaming::requiredModels;
        // Only the exact text "offline" selects the offline set; any other text, or none, gives
        // the two-bundle set.
        case Repo::diarizer: return is("offline") ? OfflineDiarizer::requiredModels : Diarizer::requiredModels;
        case Repo::kokoro: {
            // With no variant, both TTS bundles and both G2P sets are required.
            if (!variant) return united({TTS::requiredModels, G2P::requiredModels, MultilingualG2P::requiredModels});
            // Requires only the G2P set, without the multilingual G2P bundles.
            if (is("g2p-only")) return G2P::requiredModels;
            // Any other variant text is taken as a bundle name as it stands, for example
            // "kokoro_21_5s.mlmodelc", and is joined with both G2P sets.
            return united({NameSet{*variant}, G2P::requiredModels, MultilingualG2P::requiredModels});
        }
        case Repo::kokoroAne: return KokoroAne::requiredModels;
        case Repo::kokoroAneZh: return KokoroAne::requiredModelsZh;
        // The variant text is used as the name verbatim, with no suffix added, so it must already
        // end in ".mlmodelc".
        case Repo::sortformer: return variant ? NameSet{*variant} : Sortformer::requiredModels;
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        // Unlike Sortformer, ".mlmodelc" is appended: "100ms/ls_eend_ami_100ms" becomes
        // "100ms/ls_eend_ami_100ms.mlmodelc".
        case Repo::lseendDihard3: return variant ? NameSet{*variant + ".mlmodelc"} : LSEEND::requiredModels;
        // Always the fp16 set; the variant text is not read.
        case Repo::pocketTts: return PocketTTS::requiredModels;
        case Repo::qwen3Asr:
        // Both repositories need the set with the plain embeddings file.
        case Repo::qwen3AsrInt8: return Qwen3ASR::requiredModelsFull;
        case Repo::multilingualG2p: return MultilingualG2P::requiredModels;
        case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused;
        case Repo::cosyvoice3: return CosyVoice3::requiredModels;
        // The set with the v2 decoder, not the legacy one.
        case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels;
        case Repo::magpieTts: return Magpie::requiredModels;
        case Repo::styletts2:
            // "all", "t64", "t128" and "t256" each select their set; any other text, or none,
            // gives the eight base bundles.
            if (is("all")) return StyleTTS2::allModels;
            if (is("t64")) return StyleTTS2::bucketModels(64);
            if (is("t128")) return StyleTTS2::bucketModels(128);
            if (is("t256")) return StyleTTS2::bucketModels(256);
            return StyleTTS2::requiredModels;
    }
    // Reached only by a kind outside the switch, and requires nothing.
    return {};
}

}  // namespace ModelNames

}  // namespace tessaro
