/*
 * Builds the Mandarin fixture for the Kokoro Neural Engine repository and publishes it next to the
 * English folder. The default symbol table, front-end assets and g2pW model cover only 你 and 好.
 * publishKokoroAneZhRepository writes both "ANE" and "ANE-zh" into one fake repository and gives
 * "vocab.json" the same index + 1 numbering that ids() and phonemes() use. Tests can then turn the
 * ids read back by lastKokoroAneInputIds, which come from the synthetic backend's albert call log,
 * into phoneme text.
 */
#include "tests/support/tts/KokoroAneZhRepository.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/foundation/Json.h"
#include "platform/ml/MultiArray.h"
#include "platform/text/Graphemes.h"
#include "speech/Repo.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::tts {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t niCodePoint = 0x4F60;   // 你
constexpr uint32_t haoCodePoint = 0x597D;  // 好

// Small log probabilities that cut 你好 into one word; any finite values would load.
MandarinJiebaHmmTables zhHmmTables() {
    using Row = MandarinJiebaHmmTables::Row;
    // Each row holds four log probabilities; the -20.0 entries are so far below the -0.5 to -1.0
    // ones that only the paths using the larger values compete.
    const Row start{-0.7, -20.0, -20.0, -0.7};
    const std::array<Row, 4> trans{Row{-20.0, -1.0, -0.5, -20.0}, Row{-20.0, -1.0, -0.5, -20.0},
                                   Row{-0.7, -20.0, -20.0, -0.7}, Row{-0.7, -20.0, -20.0, -0.7}};
    // Only 你 and 好 get emission rows.
    MandarinJiebaHmmTables::Emissions emit{{"你", Row{-1.0, -3.0, -3.0, -2.0}}, {"好", Row{-3.0, -3.0, -1.0, -2.0}}};
    return MandarinJiebaHmmTables(start, trans, std::move(emit));
}

}  // namespace

std::vector<std::string> KokoroAneZhRepositoryContents::defaultSymbols() {
    return {"ㄋ", "ㄧ", "ㄏ", "ㄠ", "1", "2", "3", "4", "5", " ", ",", "."};
}

std::map<std::string, std::string> KokoroAneZhRepositoryContents::defaultAssets() {
    // Encoded once per call; its three strings become the three HMM asset files below.
    const MandarinJiebaHmmTables::Encoded hmm = zhHmmTables().encoded();
    // Giving 好 two single readings makes it polyphonic, while the phrase entry pins 你好 to nǐ hǎo.
    return {
        {"assets/pinyin_single.bin",
         pinyinSinglesBytes({{niCodePoint, {"nǐ"}}, {haoCodePoint, {"hǎo", "hào"}}})},
        {"assets/pinyin_phrases.bin", pinyinPhrasesBytes({{"你好", {"nǐ", "hǎo"}}})},
        {"assets/jieba_hmm_start.bin", hmm.start},
        {"assets/jieba_hmm_trans.bin", hmm.trans},
        {"assets/jieba_hmm_emit.bin", hmm.emit},
        {"g2pw/vocab.txt", bertVocabText({"[PAD]", "[UNK]", "[CLS]", "[SEP]", "你", "好"})},
        {"g2pw/POLYPHONIC_CHARS.txt", polyphonicCharsText({{"好", "ㄏㄠˇ"}, {"好", "ㄏㄠˋ"}})},
    };
}

G2pwModelOptions KokoroAneZhRepositoryContents::defaultG2pwModel() {
    // Scores follow the sorted labels ㄏㄠˇ, ㄏㄠˋ; token 5 is 好.
    G2pwModelOptions options;
    // The vocab list numbers [PAD] 0 through 好 5, so 好 scores the second label, ㄏㄠˋ, while every
    // other token takes the default and picks ㄏㄠˇ.
    options.scoresByToken = {{5, {0.0, 1.0}}};
    options.defaultScores = {1.0, 0.0};
    return options;
}

// Erasing a path that is already gone does nothing, and returning *this lets the call chain onto a
// freshly built contents.
KokoroAneZhRepositoryContents& KokoroAneZhRepositoryContents::withoutOptionalAssets() {
    for (const char* path : {"assets/jieba_hmm_start.bin", "assets/jieba_hmm_trans.bin", "assets/jieba_hmm_emit.bin",
                             "g2pw/vocab.txt", "g2pw/POLYPHONIC_CHARS.txt"}) {
        assets.erase(path);
    }
    return *this;
}

std::vector<int32_t> KokoroAneZhRepositoryContents::ids(const std::string& text) const {
    // The leading 0, with the trailing one below, frames the ids as the chain expects.
    std::vector<int32_t> result{0};
    // Grapheme clusters let multi-byte symbols such as ㄋ match as one element; clusters missing
    // from symbols are skipped, so "ㄋx" gives {0, 1, 0}.
    for (const std::string_view character : platform::text::graphemeClusters(text)) {
        const auto found = std::find(symbols.begin(), symbols.end(), character);
        // With the default symbols, "ㄏㄠ3" gives {0, 3, 4, 7, 0}.
        if (found != symbols.end()) result.push_back(static_cast<int32_t>(found - symbols.begin()) + 1);
    }
    result.push_back(0);
    return result;
}

std::string KokoroAneZhRepositoryContents::phonemes(const std::vector<int32_t>& framedIds) const {
    std::string text;
    // Skips the first and last framing ids, so a list of fewer than three ids gives the empty
    // string.
    for (size_t i = 1; i + 1 < framedIds.size(); ++i) {
        const int32_t id = framedIds[i];
        // Id 0 and ids past the table both read as "?".
        text += id >= 1 && static_cast<size_t>(id) <= symbols.size() ? symbols[static_cast<size_t>(id) - 1] : "?";
    }
    return text;
}

FakeRepository& publishKokoroAneZhRepository(FakeRepositoryService& service, const fs::path& staging,
                                             const KokoroAneZhRepositoryContents& contents) {
    // Both folders are added to the same repository under the kokoroAne remote path.
    FakeRepository& repository = service.repository(Repo(Repo::kokoroAne).remotePath());

    // Only the models come from the contents; the English folder keeps the default vocabulary,
    // voices and G2P.
    KokoroAneRepositoryContents english;
    english.models = contents.models;
    const fs::path englishFolder = staging / "kokoro-ane-zh-repository" / "ANE";
    // Clears files from an earlier call that used the same staging folder, so none of them get
    // published.
    fs::remove_all(englishFolder);
    writeKokoroAneRepositoryFolder(englishFolder, false, english);
    parakeet::addFolderToRepository(repository, englishFolder, "ANE");

    platform::foundation::Json vocabulary = platform::foundation::Json::object();
    // Maps each symbol to its index + 1, the same ids that ids() produces.
    for (size_t i = 0; i < contents.symbols.size(); ++i) vocabulary[contents.symbols[i]] = i + 1;
    KokoroAneRepositoryContents mandarin;
    mandarin.models = contents.models;
    mandarin.vocabulary = vocabulary.dump();
    mandarin.mandarinVoices = {{"zf_001", contents.voice}};
    // Replaces the default Mandarin files wholesale, so paths taken out by withoutOptionalAssets
    // are never written.
    mandarin.mandarinFiles = contents.assets;
    const fs::path mandarinFolder = staging / "kokoro-ane-zh-repository" / "ANE-zh";
    fs::remove_all(mandarinFolder);
    writeKokoroAneRepositoryFolder(mandarinFolder, true, mandarin);
    // Writes the contents' g2pW model into the g2pw subfolder once the rest of the folder exists.
    writeG2pwModel(mandarinFolder / "g2pw", contents.g2pwModel);
    parakeet::addFolderToRepository(repository, mandarinFolder, "ANE-zh");

    // Publishes only after both folders are added.
    repository.publish();
    return repository;
}

std::vector<int32_t> lastKokoroAneInputIds() {
    // Reads the calls the backend recorded under "KokoroAlbert" and uses only the last one.
    const auto calls = SyntheticBackend::install().recordedCalls("KokoroAlbert");
    if (calls.empty()) return {};
    const auto ids = *calls.back().inputs.multiArray("input_ids");
    std::vector<int32_t> result;
    // Copies the ids in element order, converting each value to int32.
    for (int64_t i = 0; i < ids.count(); ++i) result.push_back(static_cast<int32_t>(ids.value(i)));
    return result;
}

}  // namespace tessaro::testing::tts
