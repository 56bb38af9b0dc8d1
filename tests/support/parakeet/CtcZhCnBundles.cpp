/*
 * Builds a synthetic Mandarin CTC model set on disk, then either opens it directly or serves it
 * from a fake repository. The three function kinds are registered with the synthetic backend
 * before any bundle is written or loaded. writeCtcZhCnModelSet writes a preprocessor, two encoders
 * with the same description, a decoder whose parameters carry the per-frame winner script, and
 * optionally the vocabulary file. openCtcZhCnModelSet loads those files with one shared
 * configuration, and publishCtcZhCnRepository writes a set to a staging folder, adds it to a
 * repository and publishes it.
 */
#include "tests/support/parakeet/CtcZhCnBundles.h"

#include <mutex>

#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/ModelNames.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::parakeet {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Listed ids score 0 and every other id scores -10, so under any maximum-based choice a listed id
// always beats an unlisted one.
constexpr float zhCnWinnerScore = 0.0f;
constexpr float zhCnOtherScore = -10.0f;

// Only the length travels on: audio_length 16000 gives a single-element mel holding 16000 and
// mel_length 16000. The samples themselves are not read.
DictionaryFeatureProvider zhCnPreprocess(const FeatureProvider& input, const Json&) {
    const MultiArray length = requireArrayInput(input, "audio_length");
    MultiArray mel({1, 1, 1}, MultiArrayDataType::float32);
    mel.setValue(0, length.value(0));
    MultiArray melLength({1}, MultiArrayDataType::int32);
    melLength.setValue(0, length.value(0));
    return {{"mel", mel}, {"mel_length", melLength}};
}

// "length" must be present but is not used; "audio_signal" is returned unchanged, which keeps the
// decoder independent of the audio.
DictionaryFeatureProvider zhCnEncode(const FeatureProvider& input, const Json&) {
    requireArrayInput(input, "length");
    return {{"encoder_output", requireArrayInput(input, "audio_signal")}};
}

// The encoder output is required but not read, so the frame count T comes only from the script.
// Width and data type come from the parameters, and the type travels as its name.
DictionaryFeatureProvider zhCnDecode(const FeatureProvider& input, const Json& parameters) {
    requireArrayInput(input, "encoder_output");
    const Json& frames = parameters.at("frameWinners");
    const auto frameCount = static_cast<int64_t>(frames.size());
    const int64_t width = parameters.at("logitWidth").get<int64_t>();
    const auto type = platform::ml::dataTypeFromName(parameters.at("logitType").get<std::string>()).value();
    MultiArray logits(parameters.at("rank2").get<bool>() ? std::vector<int64_t>{frameCount, width}
                                                         : std::vector<int64_t>{1, frameCount, width},
                      type);
    // Example: frameWinners [[1], [2, 3]] with width 7008 raises flat elements 1, 7010 and 7011 to
    // 0. Row-major indexing t * width + id lands on frame t's row in both the [T, V] and [1, T, V]
    // shapes.
    logits.fill(zhCnOtherScore);
    for (int64_t t = 0; t < frameCount; ++t) {
        for (const int id : frames[static_cast<size_t>(t)]) logits.setValue(t * width + id, zhCnWinnerScore);
    }
    return {{"ctc_logits", logits}};
}

void registerCtcZhCnKinds() {
    static std::once_flag once;
    // call_once makes the registration run at most once per process, even when tests on several
    // threads open sets at the same time.
    std::call_once(once, [] {
        auto& backend = SyntheticBackend::install();
        backend.registerFunctionKind("ctcZhCnPreprocessor", zhCnPreprocess);
        backend.registerFunctionKind("ctcZhCnEncoder", zhCnEncode);
        backend.registerFunctionKind("ctcZhCnDecoder", zhCnDecode);
    });
    SyntheticBackend::install();  // registered again after a registry reset
}

}  // namespace

const AsrModels::Vocabulary& zhCnTestVocabulary() {
    // Built on the first call and shared by every later call, so the reference stays valid for the
    // rest of the program.
    static const AsrModels::Vocabulary vocabulary = {
        {0, "\xE2\x96\x81\xE4\xBD\xA0"},              // ▁你
        {1, "\xE5\xA5\xBD"},                          // 好
        {2, "\xE4\xB8\x96"},                          // 世
        {3, "\xE7\x95\x8C"},                          // 界
        {4, "\xE2\x96\x81\xE6\x97\xA9\xE4\xB8\x8A"},  // ▁早上
        {5, "<|nospeech|>"},
    };
    return vocabulary;
}

fs::path writeCtcZhCnModelSet(const fs::path& folder, const CtcZhCnBundleOptions& options) {
    namespace names = ModelNames::CTCZhCn;
    // The kinds must be registered before bundles are written; entries of options.bundleParameters
    // keyed by a bundle's file name are merged into that bundle's parameters.
    registerCtcZhCnKinds();
    const auto i32 = MultiArrayDataType::int32;
    writeSyntheticBundle(folder, names::preprocessorFile,
                         {"ctcZhCnPreprocessor",
                          modelDescription({anyShapeArray("audio_signal"), anyShapeArray("audio_length", i32)},
                                           {anyShapeArray("mel"), anyShapeArray("mel_length", i32)}),
                          withBundleParameters(Json::object(), options.bundleParameters, names::preprocessorFile)});
    // Both encoder files get the same kind and description, so either one can be loaded by
    // openCtcZhCnModelSet.
    for (const char* encoder : {names::encoderFile, names::encoderFp32File}) {
        writeSyntheticBundle(folder, encoder,
                             {"ctcZhCnEncoder",
                              modelDescription({anyShapeArray("audio_signal"), anyShapeArray("length", i32)},
                                               {anyShapeArray("encoder_output")}),
                              withBundleParameters(Json::object(), options.bundleParameters, encoder)});
    }
    // The data type is stored by its name so that zhCnDecode can turn it back with
    // dataTypeFromName.
    const Json script = {{"frameWinners", options.frameWinners},
                         {"logitWidth", options.logitWidth},
                         {"logitType", platform::ml::dataTypeName(options.logitType)},
                         {"rank2", options.rank2Logits}};
    writeSyntheticBundle(
        folder, names::decoderFile,
        {"ctcZhCnDecoder",
         modelDescription({anyShapeArray("encoder_output")}, {anyShapeArray("ctc_logits", options.logitType)}),
         withBundleParameters(script, options.bundleParameters, names::decoderFile)});
    // With writeVocabulary false, the folder has no vocabulary file.
    if (options.writeVocabulary) {
        writeVocabularyFile(folder / names::vocabularyFile, zhCnTestVocabulary(), options.vocabularyLayout);
    }
    return folder;
}

CtcZhCnManager::Models openCtcZhCnModelSet(const fs::path& folder, bool useInt8Encoder) {
    namespace names = ModelNames::CTCZhCn;
    registerCtcZhCnKinds();
    const auto configuration = CtcZhCnManager::Models::defaultConfiguration();
    // Every bundle is loaded with the same default configuration, which is also stored in the
    // returned Models.
    const auto open = [&](const char* name) { return platform::ml::Model::load(folder / name, configuration); };
    // The int8 flag picks between the two encoder files. The vocabulary comes from
    // zhCnTestVocabulary rather than from the file on disk, and the blank id comes from
    // CtcZhCnConfig.
    return {open(names::preprocessorFile),
            open(useInt8Encoder ? names::encoderFile : names::encoderFp32File),
            open(names::decoderFile),
            std::nullopt,
            configuration,
            zhCnTestVocabulary(),
            CtcZhCnConfig::blankId};
}

FakeRepository& publishCtcZhCnRepository(FakeRepositoryService& service, const fs::path& staging,
                                         const CtcZhCnBundleOptions& options) {
    const Repo repo = Repo::parakeetCtcZhCn;
    // The set is written under staging joined with the repository's folder name, and that folder's
    // files are added before publish is called.
    const fs::path folder = writeCtcZhCnModelSet(staging / repo.folderName(), options);
    FakeRepository& repository = service.repository(repo.remotePath());
    addFolderToRepository(repository, folder);
    repository.publish();
    return repository;
}

}  // namespace tessaro::testing::parakeet
