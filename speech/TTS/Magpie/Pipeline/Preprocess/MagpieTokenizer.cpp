/*
 * Produces the text encoder's fixed-size id window. Each language's tokenizer is created on first
 * use and cached under a mutex. When inline IPA is allowed, the text is split into plain and IPA
 * segments and their ids are joined. padIds then appends the end id, checks the total against the
 * window, and pads the ids with zeros alongside a matching mask.
 */
#include "speech/TTS/Magpie/Pipeline/Preprocess/MagpieTokenizer.h"

#include <algorithm>
#include <utility>

#include "speech/TTS/Magpie/MagpieError.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/MagpieIpaOverride.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieCharTokenizer.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieMandarinTokenizer.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpiePhonemeTokenizer.h"

namespace tessaro {

namespace {

std::shared_ptr<const MagpieLanguageTokenizer> makeLanguageTokenizer(MagpieLanguage language,
                                                                     const std::filesystem::path& folder) {
    // French and Hindi share the character tokenizer, Mandarin has its own, and every other
    // language gets the phoneme tokenizer.
    switch (language) {
        case MagpieLanguage::french:
        case MagpieLanguage::hindi: return std::make_shared<const MagpieCharTokenizer>(language, folder);
        case MagpieLanguage::mandarin: return std::make_shared<const MagpieMandarinTokenizer>(folder);
        default: return std::make_shared<const MagpiePhonemeTokenizer>(language, folder);
    }
}

}  // namespace

MagpieTokenizer::MagpieTokenizer(std::filesystem::path tokenizerDir, int32_t eosId)
    : logger_("MagpieTokenizer"), tokenizerDir_(std::move(tokenizerDir)), eosId_(eosId) {}

std::shared_ptr<const MagpieLanguageTokenizer> MagpieTokenizer::tokenizer(MagpieLanguage language) {
    // Held while the files are read: concurrent first calls for a language must read them once.
    std::lock_guard lock(mutex_);
    if (const auto it = cache_.find(language); it != cache_.end()) return it->second;
    // The tokenizer is stored only after its constructor returns, so a constructor that throws
    // leaves the cache unchanged.
    auto created = makeLanguageTokenizer(language, tokenizerDir_);
    cache_.emplace(language, created);
    return created;
}

MagpieTokenizedText MagpieTokenizer::tokenize(std::string_view text, MagpieLanguage language,
                                              const MagpieSynthesisOptions& options) {
    const auto languageTokenizer = tokenizer(language);
    if (!options.allowIpaOverride) return padIds(languageTokenizer->encode(text));
    std::vector<int32_t> ids;
    // Segments are encoded in order and joined with nothing between them. For phoneme languages,
    // each IPA segment brings its own leading space id.
    for (const auto& segment : MagpieIpaOverride::segment(text)) {
        const auto part = std::holds_alternative<MagpieIpaOverride::Text>(segment)
                              ? languageTokenizer->encode(std::get<MagpieIpaOverride::Text>(segment).text)
                              : languageTokenizer->encodeIpaTokens(std::get<MagpieIpaOverride::Ipa>(segment).tokens);
        ids.insert(ids.end(), part.begin(), part.end());
    }
    return padIds(std::move(ids));
}

MagpieTokenizedText MagpieTokenizer::pad(const MagpiePhonemeTokens& phonemes) const {
    return padIds(phonemes.tokenIds);
}

MagpieTokenizedText MagpieTokenizer::padIds(std::vector<int32_t> ids) const {
    // The end id is appended only when it is missing, so a list that already ends with it does not
    // get a second one.
    if (ids.empty() || ids.back() != eosId_) ids.push_back(eosId_);
    // The window is fixed by the text encoder, whatever the loaded configuration says.
    constexpr size_t window = MagpieConstants::maxTextLength;
    // The check runs after the end id is added, so the end id counts toward the window. With a 256
    // window, 255 text ids fit exactly, but 256 text ids make 257 and throw.
    if (ids.size() > window) {
        throw MagpieError::textTooLong(static_cast<int64_t>(ids.size()), static_cast<int64_t>(window));
    }
    MagpieTokenizedText result;
    result.realLength = static_cast<int>(ids.size());
    // For example, 3 ids give realLength 3, a mask of 1, 1, 1 followed by zeros, and the ids
    // padded with zeros to the window length.
    result.mask.assign(window, 0.0f);
    std::fill_n(result.mask.begin(), ids.size(), 1.0f);
    ids.resize(window, 0);
    result.paddedIds = std::move(ids);
    return result;
}

}  // namespace tessaro
