/*
 * Cleans input text, checks that its words are covered by the pronunciation lexicon, and reaches
 * the shared lexicon cache and the task-bound model cache and lexicon assets. It also sums folder
 * sizes and turns phonemes into model input ids. The lexicon cache is one process-wide instance.
 * The model cache, lexicon assets and custom lexicon are task-local slots that stay empty unless a
 * caller binds them, and the accessors here throw when a required slot is unbound. Phoneme ids are
 * always framed by a boundary id 0 on each side.
 */
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>

#include "platform/system/Environment.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/RegularExpression.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/Error.h"
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/Kokoro/KokoroModelCache.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+LexiconCache.h"
#include "speech/TTS/Kokoro/KokoroVocabulary.h"
#include "speech/TTS/Kokoro/LexiconAssetManager.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/Kokoro/TtsConstants.h"
#include "speech/TTS/Kokoro/TtsCustomLexicon.h"
#include "speech/TTS/Kokoro/TtsModels.h"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

// The scan stops once this many missing keys are collected, and duplicates count toward the limit,
// so the final sample may name fewer distinct words.
constexpr size_t coverageMissingWordLimit = 8;
// At most this many of the sorted, de-duplicated missing keys are named in the warning or error
// text.
constexpr size_t coverageSampleSize = 5;

// Letters (with marks), decimal digits and the apostrophe.
bool isCoverageCharacter(char32_t scalar) {
    // The apostrophe is kept so that contractions keep the form the lexicon keys them by.
    if (scalar == U'\'') return true;
    const platform::text::GeneralCategory category = platform::text::generalCategory(scalar);
    return platform::text::isLetter(category) || platform::text::isMark(category) ||
           category == platform::text::GeneralCategory::decimalNumber;
}

// The piece as the lexicon keys it: lower case, curly apostrophes made straight, only the
// characters above kept.
std::string coverageKey(std::string_view piece) {
    const std::string lower = platform::text::lowercased(piece);
    std::string key;
    for (size_t i = 0; i < lower.size();) {
        char32_t scalar = platform::text::nextScalar(lower, i);
        // Curly quotes become straight ones before filtering; otherwise they would be dropped as
        // non-letters, and "don’t" would become "dont" instead of "don't".
        if (scalar == U'\u2019' || scalar == U'\u2018') scalar = U'\'';
        if (isCoverageCharacter(scalar)) platform::text::appendUtf8(key, scalar);
    }
    return key;
}

// Splits on any white-space scalar, and runs of white space give no empty pieces, so " a  b" gives
// ["a", "b"]. The views point into textValue, which must outlive them.
std::vector<std::string_view> whiteSpaceSeparatedPieces(std::string_view textValue) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t i = 0; i < textValue.size();) {
        const size_t at = i;
        // nextScalar moves i past the scalar, so at marks where the scalar starts and i marks
        // where it ends.
        if (platform::text::isWhiteSpace(platform::text::nextScalar(textValue, i))) {
            if (at > start) pieces.push_back(textValue.substr(start, at - start));
            start = i;
        }
    }
    // Keeps a final piece that has no white space after it.
    if (start < textValue.size()) pieces.push_back(textValue.substr(start));
    return pieces;
}

const std::string missingModelCacheMessage =
    "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or withModelCache(_:operation:).";

}  // namespace

// A function-local static, so every caller shares one cache, built on first use and kept for the
// life of the process.
KokoroSynthesizer::LexiconCache& KokoroSynthesizer::lexiconCache() {
    static LexiconCache instance;
    return instance;
}

// The slot is empty unless a caller has bound a cache for the current task; requireModelCache
// turns that empty case into an error.
const platform::concurrency::TaskLocal<std::shared_ptr<KokoroModelCache>>& KokoroSynthesizer::Context::modelCache() {
    static const platform::concurrency::TaskLocal<std::shared_ptr<KokoroModelCache>> value;
    return value;
}

const platform::concurrency::TaskLocal<std::shared_ptr<LexiconAssetManager>>&
KokoroSynthesizer::Context::lexiconAssets() {
    static const platform::concurrency::TaskLocal<std::shared_ptr<LexiconAssetManager>> value;
    return value;
}

const platform::concurrency::TaskLocal<std::shared_ptr<const TtsCustomLexicon>>&
KokoroSynthesizer::Context::customLexicon() {
    static const platform::concurrency::TaskLocal<std::shared_ptr<const TtsCustomLexicon>> value;
    return value;
}

std::string KokoroSynthesizer::sanitizeInput(const std::string& input) {
    const std::string_view trimmed = platform::text::trimmed(input, platform::text::ScalarSet::whitespacesAndNewlines);
    // The first check rejects input that is only white space.
    if (trimmed.empty()) throw TTSError::processingFailed("Input text is empty");
    const std::string collapsed =
        TtsConstants::whitespacePattern().replacingMatches(removeDelimiterCharacters(std::string(trimmed)), " ");
    const std::string_view result =
        platform::text::trimmed(collapsed, platform::text::ScalarSet::whitespacesAndNewlines);
    // The second check catches input that held nothing but delimiter characters and white space.
    if (result.empty()) throw TTSError::processingFailed("Input text is empty after stripping parentheses");
    return std::string(result);
}

std::string KokoroSynthesizer::removeDelimiterCharacters(const std::string& input) {
    const std::set<char32_t>& delimiters = TtsConstants::delimiterCharacters();
    std::string kept;
    kept.reserve(input.size());
    for (size_t i = 0; i < input.size();) {
        const size_t start = i;
        const char32_t scalar = platform::text::nextScalar(input, i);
        // Copies the original UTF-8 bytes of each kept scalar, so the text that is kept stays
        // byte-for-byte unchanged.
        if (!delimiters.contains(scalar)) kept.append(input, start, i - start);
    }
    return kept;
}

void KokoroSynthesizer::validateTextHasDictionaryCoverage(const std::string& input) {
    // If no word map is loaded, words is null and every non-empty key counts as missing.
    const std::shared_ptr<const LexiconCache::WordMap> words = lexiconCache().lexicons().word;
    const std::string lower = platform::text::lowercased(input);
    std::vector<std::string> missing;
    for (const std::string_view piece : whiteSpaceSeparatedPieces(lower)) {
        std::string key = coverageKey(piece);
        // Pieces that are only punctuation reduce to an empty key and are skipped.
        if (key.empty() || (words && words->contains(key))) continue;
        missing.push_back(std::move(key));
        if (missing.size() >= coverageMissingWordLimit) break;
    }
    // When every word is covered, the G2P models are not needed and are never checked.
    if (missing.empty()) return;

    // Sorting and removing duplicates makes the sample distinct and alphabetical.
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    std::string sample;
    for (size_t i = 0; i < std::min(missing.size(), coverageSampleSize); ++i) sample += (i ? ", " : "") + missing[i];
    try {
        // Any word missing from the lexicon needs the G2P models, and a throw here means they are
        // unavailable.
        G2PModel::shared().ensureModelsAvailable();
    } catch (const std::exception& error) {
        // When the CI variable is set, this only prints a warning and returns normally, so
        // synthesis goes on without the G2P models.
        if (platform::system::environmentValue("CI")) {
            const std::string line = "Warning: G2P models unavailable in CI environment. OOV words (" + sample +
                                     ") will be skipped or incorrect.\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
            return;
        }
        throw TTSError::processingFailed("G2P models unavailable but required for OOV words (" + sample +
                                         "): " + describeError(error));
    }
}

void KokoroSynthesizer::loadSimplePhonemeDictionary() {
    const fs::path kokoroFolder = TtsModels::kokoroDirectory();
    std::set<std::string> allowedTokens;
    // The vocabulary keys are the phoneme tokens the model accepts, and the lexicon is loaded with
    // them as its allowed set.
    for (const auto& entry : KokoroVocabulary::shared().getVocabulary()) allowedTokens.insert(entry.first);
    lexiconCache().ensureLoaded(kokoroFolder, allowedTokens);
}

void KokoroSynthesizer::ensureRequiredFiles() {
    const std::shared_ptr<LexiconAssetManager> assets = Context::lexiconAssets().get();
    if (!assets) {
        throw TTSError::processingFailed(
            "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
            "withLexiconAssets(_:operation:).");
    }
    // Reached only when a lexicon asset manager is bound to the task; otherwise the method throws
    // above.
    assets->ensureCoreAssets();
}

std::shared_ptr<KokoroModelCache> KokoroSynthesizer::requireModelCache() {
    std::shared_ptr<KokoroModelCache> cache = Context::modelCache().get();
    if (!cache) throw TTSError::processingFailed(missingModelCacheMessage);
    return cache;
}

void KokoroSynthesizer::loadModel(std::optional<ModelNames::TTS::Variant> variant) {
    const std::shared_ptr<KokoroModelCache> cache = requireModelCache();
    // A given variant loads only that model, while nullopt is passed through and leaves the choice
    // to the cache.
    if (variant) {
        cache->loadModelsIfNeeded(std::set<ModelNames::TTS::Variant>{*variant});
    } else {
        cache->loadModelsIfNeeded(std::nullopt);
    }
}

platform::ml::Model KokoroSynthesizer::model(ModelNames::TTS::Variant variant) {
    return requireModelCache()->model(variant);
}

int KokoroSynthesizer::tokenLength(ModelNames::TTS::Variant variant) {
    return requireModelCache()->tokenLength(variant);
}

// Best effort: returns 0 if the folder can't be opened and stops early with a partial total on an
// iteration error. Directories, entries whose type can't be read and files whose size fails are
// skipped.
int64_t KokoroSynthesizer::directorySize(const fs::path& folder) {
    std::error_code error;
    fs::recursive_directory_iterator entries(folder, fs::directory_options::skip_permission_denied, error);
    if (error) return 0;
    int64_t total = 0;
    for (const fs::recursive_directory_iterator end; entries != end; entries.increment(error)) {
        if (error) break;
        std::error_code entryError;
        if (entries->is_directory(entryError) || entryError) continue;
        const uintmax_t size = entries->file_size(entryError);
        if (!entryError) total += static_cast<int64_t>(size);
    }
    return total;
}

// Phonemes missing from the vocabulary are logged and dropped, so the result holds the known
// phonemes plus two. For example, ["a", "?", "b"] with "?" unknown gives [0, id(a), id(b), 0].
std::vector<int32_t> KokoroSynthesizer::phonemesToInputIds(const std::vector<std::string>& phonemes,
                                                           const std::map<std::string, int32_t>& vocabulary) {
    std::vector<int32_t> ids;
    // Two extra slots are reserved for the boundary ids.
    ids.reserve(phonemes.size() + 2);
    ids.push_back(0);
    for (const std::string& phoneme : phonemes) {
        const auto found = vocabulary.find(phoneme);
        if (found == vocabulary.end()) {
            logger().warning("Missing phoneme in vocab: '" + phoneme + "'");
            continue;
        }
        ids.push_back(found->second);
    }
    ids.push_back(0);
    return ids;
}

std::vector<int32_t> KokoroSynthesizer::phonemesToInputIds(const std::vector<std::string>& phonemes) {
    return phonemesToInputIds(phonemes, KokoroVocabulary::shared().getVocabulary());
}

}  // namespace tessaro
