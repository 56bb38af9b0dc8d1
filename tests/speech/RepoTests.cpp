/*
 * Checks the model repository enumeration against a literal catalogue table. For each case the
 * test compares the raw id, name, folder name, optional sub-path and remote path, the order
 * returned by allCases, and an exact round trip through fromRawValue. A second test feeds
 * near-miss strings to show that parsing matches whole ids only. A third checks where model
 * directories land under a temporary home, and that computing them does not create them. The table
 * is the only source of expected values, so a new Repo case needs a row at the same position.
 */
#include "speech/Repo.h"

#include <set>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "speech/Shared/MLModelConfigurationUtils.h"
#include "tests/support/TemporaryHome.h"

namespace tessaro {
namespace {

// One expected catalogue entry. The pointers refer to string literals. In most rows with a
// sub-path, rawValue is remotePath plus "/" plus subPath, but the nemotron rows show that subPath
// can differ from the raw id's last segment.
struct RepoRow {
    Repo repo;
    const char* rawValue;
    const char* name;
    const char* folderName;
    const char* subPath;  // nullptr: none
    const char* remotePath;
};

// The catalogue as published, one row per case in declaration order.
const RepoRow catalogue[] = {
    {Repo::vad, "Tessarlab/silero-vad-coreml", "silero-vad-coreml", "silero-vad", nullptr, "Tessarlab/silero-vad-coreml"},
    {Repo::parakeetV3, "Tessarlab/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3",
     nullptr, "Tessarlab/parakeet-tdt-0.6b-v3-coreml"},
    {Repo::parakeetV2, "Tessarlab/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2",
     nullptr, "Tessarlab/parakeet-tdt-0.6b-v2-coreml"},
    {Repo::parakeetCtc110m, "Tessarlab/parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml",
     "parakeet-ctc-110m-coreml", nullptr, "Tessarlab/parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "Tessarlab/parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml",
     "parakeet-ctc-0.6b-coreml", nullptr, "Tessarlab/parakeet-ctc-0.6b-coreml"},
    {Repo::parakeetCtcZhCn, "Tessarlab/parakeet-ctc-0.6b-zh-cn-coreml", "parakeet-ctc-0.6b-zh-cn-coreml",
     "parakeet-ctc-zh-cn", nullptr, "Tessarlab/parakeet-ctc-0.6b-zh-cn-coreml"},
    {Repo::parakeetJa, "Tessarlab/parakeet-0.6b-ja-coreml", "parakeet-0.6b-ja-coreml", "parakeet-ja", nullptr,
     "Tessarlab/parakeet-0.6b-ja-coreml"},
    {Repo::parakeetEou160, "Tessarlab/parakeet-realtime-eou-120m-coreml/160ms",
     "parakeet-realtime-eou-120m-coreml/160ms", "parakeet-eou-streaming/160ms", "160ms",
     "Tessarlab/parakeet-realtime-eou-120m-coreml"},
    {Repo::parakeetEou320, "Tessarlab/parakeet-realtime-eou-120m-coreml/320ms",
     "parakeet-realtime-eou-120m-coreml/320ms", "parakeet-eou-streaming/320ms", "320ms",
     "Tessarlab/parakeet-realtime-eou-120m-coreml"},
    {Repo::parakeetEou1280, "Tessarlab/parakeet-realtime-eou-120m-coreml/1280ms",
     "parakeet-realtime-eou-120m-coreml/1280ms", "parakeet-eou-streaming/1280ms", "1280ms",
     "Tessarlab/parakeet-realtime-eou-120m-coreml"},
    {Repo::nemotronStreaming1120, "Tessarlab/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron-streaming/1120ms", "nemotron_coreml_1120ms",
     "Tessarlab/nemotron-speech-streaming-en-0.6b-coreml"},
    {Repo::nemotronStreaming560, "Tessarlab/nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron-streaming/560ms", "nemotron_coreml_560ms",
     "Tessarlab/nemotron-speech-streaming-en-0.6b-coreml"},
    {Repo::nemotronStreaming160, "Tessarlab/nemotron-speech-streaming-en-0.6b-coreml/160ms",
     "nemotron-speech-streaming-en-0.6b-coreml/160ms", "nemotron-streaming/160ms", "nemotron_coreml_160ms",
     "Tessarlab/nemotron-speech-streaming-en-0.6b-coreml"},
    {Repo::nemotronStreaming80, "Tessarlab/nemotron-speech-streaming-en-0.6b-coreml/80ms",
     "nemotron-speech-streaming-en-0.6b-coreml/80ms", "nemotron-streaming/80ms", "nemotron_coreml_80ms",
     "Tessarlab/nemotron-speech-streaming-en-0.6b-coreml"},
    {Repo::diarizer, "Tessarlab/speaker-diarization-coreml", "speaker-diarization-coreml", "speaker-diarization",
     nullptr, "Tessarlab/speaker-diarization-coreml"},
    {Repo::kokoro, "Tessarlab/kokoro-82m-coreml", "kokoro-82m-coreml", "kokoro", nullptr,
     "Tessarlab/kokoro-82m-coreml"},
    {Repo::kokoroAne, "Tessarlab/kokoro-82m-coreml/ANE", "kokoro-82m-coreml/ANE", "kokoro-82m-coreml/ANE", "ANE",
     "Tessarlab/kokoro-82m-coreml"},
    {Repo::kokoroAneZh, "Tessarlab/kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml/ANE-zh",
     "ANE-zh", "Tessarlab/kokoro-82m-coreml"},
    {Repo::sortformer, "Tessarlab/diar-streaming-sortformer-coreml", "diar-streaming-sortformer-coreml", "sortformer",
     nullptr, "Tessarlab/diar-streaming-sortformer-coreml"},
    {Repo::lseendAmi, "Tessarlab/ls-eend-coreml/optimized/ami", "ls-eend-coreml/optimized/ami", "ls-eend/ami",
     "optimized/ami", "Tessarlab/ls-eend-coreml"},
    {Repo::lseendCallHome, "Tessarlab/ls-eend-coreml/optimized/ch", "ls-eend-coreml/optimized/ch", "ls-eend/ch",
     "optimized/ch", "Tessarlab/ls-eend-coreml"},
    {Repo::lseendDihard2, "Tessarlab/ls-eend-coreml/optimized/dih2", "ls-eend-coreml/optimized/dih2", "ls-eend/dih2",
     "optimized/dih2", "Tessarlab/ls-eend-coreml"},
    {Repo::lseendDihard3, "Tessarlab/ls-eend-coreml/optimized/dih3", "ls-eend-coreml/optimized/dih3", "ls-eend/dih3",
     "optimized/dih3", "Tessarlab/ls-eend-coreml"},
    {Repo::pocketTts, "Tessarlab/pocket-tts-coreml", "pocket-tts-coreml", "pocket-tts", nullptr,
     "Tessarlab/pocket-tts-coreml"},
    {Repo::qwen3Asr, "Tessarlab/qwen3-asr-0.6b-coreml/f32", "qwen3-asr-0.6b-coreml/f32", "qwen3-asr-0.6b/f32", "f32",
     "Tessarlab/qwen3-asr-0.6b-coreml"},
    {Repo::qwen3AsrInt8, "Tessarlab/qwen3-asr-0.6b-coreml/int8", "qwen3-asr-0.6b-coreml/int8", "qwen3-asr-0.6b/int8",
     "int8", "Tessarlab/qwen3-asr-0.6b-coreml"},
    {Repo::multilingualG2p, "Tessarlab/charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5", nullptr,
     "Tessarlab/charsiu-g2p-byt5-coreml"},
    {Repo::parakeetTdtCtc110m, "Tessarlab/parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m-coreml",
     "parakeet-tdt-ctc-110m", nullptr, "Tessarlab/parakeet-tdt-ctc-110m-coreml"},
    {Repo::cosyvoice3, "Tessarlab/CosyVoice3-0.5B-coreml", "CosyVoice3-0.5B-coreml", "cosyvoice3", nullptr,
     "Tessarlab/CosyVoice3-0.5B-coreml"},
    {Repo::cohereTranscribeCoreml, "Tessarlab/cohere-transcribe-03-2026-coreml/q8", "cohere-transcribe-03-2026-coreml/q8",
     "cohere-transcribe/q8", "q8", "Tessarlab/cohere-transcribe-03-2026-coreml"},
    {Repo::magpieTts, "Tessarlab/magpie-tts-multilingual-357m-coreml", "magpie-tts-multilingual-357m-coreml",
     "magpie-tts", nullptr, "Tessarlab/magpie-tts-multilingual-357m-coreml"},
    {Repo::styletts2, "Tessarlab/StyleTTS-2-coreml/iteration_3/compiled", "StyleTTS-2-coreml/iteration_3/compiled",
     "styletts2", "iteration_3/compiled", "Tessarlab/StyleTTS-2-coreml"},
};

// Indexing allCases and the table in step makes a reordered enumeration fail at the first moved
// row. SCOPED_TRACE labels every failure with the row's raw id.
TEST(Repo, EveryCaseMatchesTheCatalogueAndRoundTripsThroughItsRawValue) {
    const auto all = Repo::allCases();
    // ASSERT rather than EXPECT: if the counts differ, catalogue[i] would be read past its end, so
    // the test stops here.
    ASSERT_EQ(all.size(), std::size(catalogue));
    for (size_t i = 0; i < all.size(); ++i) {
        const RepoRow& row = catalogue[i];
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(all[i], row.repo);
        EXPECT_EQ(row.repo.rawValue(), row.rawValue);
        EXPECT_EQ(row.repo.name(), row.name);
        EXPECT_EQ(row.repo.folderName(), row.folderName);
        // subPath returns std::optional<std::string>. A null row pointer becomes nullopt, so both
        // sides compare as optionals.
        EXPECT_EQ(row.repo.subPath(), row.subPath ? std::optional<std::string>(row.subPath) : std::nullopt);
        EXPECT_EQ(row.repo.remotePath(), row.remotePath);
        // fromRawValue must return the same case for its own raw value. Together with the rawValue
        // check, this proves the mapping is a bijection over the listed cases.
        EXPECT_EQ(Repo::fromRawValue(row.rawValue), row.repo);
    }
    // The per-row checks cannot catch two cases that compare equal. Collapsing into a set, which
    // needs std::hash<Repo>, catches them.
    const std::unordered_set<Repo> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), all.size());
}

// fromRawValue accepts only a full raw id. A remote path that happens to equal another case's id
// resolves to that case, while one that matches no id fails. Wrong letter case, a missing owner
// prefix, a trailing slash and the empty string all give nullopt.
TEST(Repo, ConstructionFromRawValueIsExact) {
    // Expectations are optional so that successful and failing parses go through the same
    // comparison.
    const std::pair<const char*, std::optional<Repo>> cases[] = {
        {"Tessarlab/kokoro-82m-coreml/ANE", Repo::kokoroAne},
        {"Tessarlab/kokoro-82m-coreml", Repo::kokoro},  // kokoroAne's remote path is kokoro's id
        {"Tessarlab/ls-eend-coreml", std::nullopt},     // lseendAmi's remote path is no id
        {"kokoro-82m-coreml", std::nullopt},
        {"tessarlab/kokoro-82m-coreml", std::nullopt},
        {"Tessarlab/kokoro-82m-coreml/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Repo::fromRawValue(text), expected) << text;
    }
}

// The models root sits at a fixed relative path below the temporary home. Asking for a repo
// appends its folderName, and a slash in that name yields nested directories, as ls-eend/ami
// shows.
TEST(MLModelConfigurationUtilsRepo, DefaultModelsDirectoryLiesUnderApplicationSupport) {
    testing::TemporaryHome home;
    // The expected root is built from the same temporary directory the helper exposes, so the test
    // does not depend on the real home.
    const auto root = home.home() / ".local/share/Tessaro/Models";
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), root);
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV2), root / "parakeet-tdt-0.6b-v2");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::lseendAmi), root / "ls-eend" / "ami");
    // Computing these paths must have no side effect: the directory is still absent afterwards.
    EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace tessaro
