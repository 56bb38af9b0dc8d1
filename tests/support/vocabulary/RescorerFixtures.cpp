/*
 * Builds character-level fixtures for vocabulary rescoring tests. A BPE tokenizer with no merges
 * makes every letter, apostrophe, hyphen and digit its own token, and characterId,
 * characterTokenIds and that tokenizer share one id scheme. ScriptedCtcMatrix is a log-probability
 * matrix in which "saying" text gives each token's frame saidLogProb. rescoreScript turns a
 * RescoreScript into a transcript, per-word timings and that matrix, then calls ctcTokenRescore;
 * characterRescorer wires the tokenizer and the synthetic spotter into a VocabularyRescorer.
 */
#include "tests/support/vocabulary/RescorerFixtures.h"

#include <memory>

#include "platform/foundation/Json.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTokenizer.h"
#include "tests/support/Files.h"
#include "tests/support/vocabulary/CtcSpotterModels.h"

namespace tessaro::testing::vocabulary {

namespace {

constexpr std::string_view rescorerFixtureMark = "\xE2\x96\x81";

// The id scheme is: letters a to z map to 2 to 27 (upper case folded), apostrophe to 28, hyphen to
// 29, digits to 30 to 39, and anything else to the unknown id. Example: 'C' gives 4.
int characterId(char c) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') return 2 + (c - 'a');
    if (c == '\'') return 28;
    if (c == '-') return 29;
    if (c >= '0' && c <= '9') return 30 + (c - '0');
    return characterUnknownId;
}

}  // namespace

std::filesystem::path writeCharacterTokenizer(const std::filesystem::path& folder) {
    platform::foundation::Json vocab = platform::foundation::Json::object();
    vocab["<unk>"] = characterUnknownId;
    vocab[std::string(rescorerFixtureMark)] = characterWordMarkId;
    // The vocabulary ids come from characterId, so the tokenizer and characterTokenIds agree for
    // every listed character.
    for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = characterId(c);
    for (char c : std::string("'-0123456789")) vocab[std::string(1, c)] = characterId(c);
    const platform::foundation::Json tokenizer = {
        {"version", "1.0"},
        {"normalizer", {{"type", "Lowercase"}}},
        {"model",
         {{"type", "BPE"}, {"vocab", vocab}, {"merges", platform::foundation::Json::array()}, {"unk_token", "<unk>"}}}};
    // The folder may not exist yet when the file is written.
    std::filesystem::create_directories(folder);
    writeFileContents(folder / "tokenizer.json", tokenizer.dump());
    return folder;
}

std::vector<int> characterTokenIds(std::string_view text) {
    // Ids start with a word mark, and each space becomes another. Example: "a b" gives mark, 2,
    // mark, 3.
    std::vector<int> ids{characterWordMarkId};
    for (char c : text) ids.push_back(c == ' ' ? characterWordMarkId : characterId(c));
    return ids;
}

ScriptedCtcMatrix::ScriptedCtcMatrix(int frames) {
    logProbs_.assign(static_cast<size_t>(frames), std::vector<float>(characterClassCount, otherLogProb));
    // Every frame starts out saying the blank, so unscripted frames read as silence.
    for (int frame = 0; frame < frames; ++frame) sayToken(frame, characterBlankId);
}

ScriptedCtcMatrix& ScriptedCtcMatrix::say(int firstFrame, std::string_view text) {
    int frame = firstFrame;
    // One frame per token, starting with the word mark at firstFrame. Example: "cat" said at frame
    // 10 fills frames 10 to 13.
    for (int id : characterTokenIds(text)) sayToken(frame++, id);
    return *this;
}

ScriptedCtcMatrix& ScriptedCtcMatrix::set(int frame, int token, float logProb) {
    // at() throws on an out-of-range frame or token, whereas say silently skips frames past the
    // end.
    logProbs_.at(static_cast<size_t>(frame)).at(static_cast<size_t>(token)) = logProb;
    return *this;
}

void ScriptedCtcMatrix::sayToken(int frame, int token) {
    // Tokens that fall outside the matrix are ignored, so scripted text may run past the last
    // frame.
    if (frame < 0 || static_cast<size_t>(frame) >= logProbs_.size()) return;
    auto& row = logProbs_[static_cast<size_t>(frame)];
    std::fill(row.begin(), row.end(), otherLogProb);
    row[static_cast<size_t>(token)] = saidLogProb;
}

std::vector<TokenTiming> wordTokenTimings(const std::vector<TimedWord>& words) {
    std::vector<TokenTiming> timings;
    for (const TimedWord& word : words) {
        // Each word becomes a single timing whose text is the word-mark-prefixed word, spanning
        // the word's start and end times.
        timings.push_back({std::string(rescorerFixtureMark) + word.word, 0, word.startTime, word.endTime, 1.0f});
    }
    return timings;
}

VocabularyRescorer::RescoreOutput rescoreScript(const VocabularyRescorer& rescorer, const RescoreScript& script,
                                                float minSimilarity, float cbw) {
    ScriptedCtcMatrix audio(script.frames);
    for (const auto& [frame, text] : script.said) audio.say(frame, text);
    std::string transcript;
    // The words are joined with single spaces and no leading space.
    for (const TimedWord& word : script.words) transcript += (transcript.empty() ? "" : " ") + word.word;
    return rescorer.ctcTokenRescore(transcript, wordTokenTimings(script.words), audio.logProbs(), scriptFrameSeconds, cbw,
                                    scriptMarginSeconds, minSimilarity);
}

CustomVocabularyTerm characterTerm(const std::string& text, std::optional<std::vector<std::string>> aliases) {
    // The term's token ids come from characterTokenIds, which matches the character tokenizer's
    // vocabulary.
    return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, characterTokenIds(text));
}

CtcKeywordSpotter syntheticSpotter(const std::filesystem::path& folder) {
    // The blank id passed here is the class the synthetic encoder uses for silence.
    return CtcKeywordSpotter(openCtcSpotModels(writeCtcSpotModelFolder(folder)), ctcSpotBlankId);
}

VocabularyRescorer characterRescorer(const std::filesystem::path& folder, CustomVocabularyContext vocabulary,
                                     bool useBKTree, VocabularyRescorer::Config config) {
    // Both writeCharacterTokenizer and writeCtcSpotModelFolder write "tokenizer.json". Separate
    // subfolders keep the spotter's tokenizer from replacing the character one.
    auto tokenizer = std::make_shared<const CtcTokenizer>(CtcTokenizer::load(writeCharacterTokenizer(folder / "tokenizer")));
    return VocabularyRescorer(syntheticSpotter(folder / "spotter"), std::move(vocabulary), std::move(tokenizer), config,
                              useBKTree);
}

}  // namespace tessaro::testing::vocabulary
