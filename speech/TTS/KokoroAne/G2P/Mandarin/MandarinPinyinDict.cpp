#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"

#include <algorithm>

#include "platform/foundation/FileContents.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "platform/text/Utf8.h"

namespace tessaro {

namespace {

// Far above any real dictionary; a bigger file is refused before it is read.
constexpr size_t maxPinyinDictFileBytes = size_t{512} << 20;

uint8_t pinyinByteAt(std::string_view data, size_t at) { return static_cast<uint8_t>(data[at]); }

// N reading fields from q on; q ends past the last. The names are the texts of the three failures.
std::vector<std::string> parsePinyinReadings(std::string_view data, size_t& q, size_t count, const std::string& place) {
    std::vector<std::string> readings;
    // Each reading takes at least its length byte, so the bytes left bound the room to reserve.
    readings.reserve(std::min(count, data.size() - std::min(q, data.size())));
    for (size_t i = 0; i < count; ++i) {
        if (q >= data.size()) throw MandarinPinyinDict::LoadError::truncated(place + " pinyin");
        const size_t length = pinyinByteAt(data, q);
        if (q + 1 + length > data.size()) throw MandarinPinyinDict::LoadError::truncated(place + " pinyin payload");
        const std::string_view text = data.substr(q + 1, length);
        if (!platform::text::isValidUtf8(text)) throw MandarinPinyinDict::LoadError::truncated(place + " pinyin utf8");
        readings.emplace_back(text);
        q += 1 + length;
    }
    return readings;
}

}  // namespace

MandarinPinyinDict::LoadError::LoadError(std::string text)
    : Error("Mandarin G2P dict " + text + " is truncated"), text_(std::move(text)) {}

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::truncated(std::string text) {
    return LoadError(std::move(text));
}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles) : singles_(std::move(singles)) {
    phrases_.reserve(phrases.size());
    for (auto& [key, readings] : phrases) {
        maxPhraseCharCount_ = std::max(maxPhraseCharCount_, static_cast<int64_t>(platform::text::graphemeCount(key)));
        phrases_.insert_or_assign(platform::text::nfc(key), std::move(readings));
    }
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
    Singles singles = parseSingles(platform::foundation::readFileContents(singlesURL, maxPinyinDictFileBytes));
    Phrases phrases = parsePhrases(platform::foundation::readFileContents(phrasesURL, maxPinyinDictFileBytes));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view data) {
    Singles singles;
    size_t p = 0;
    while (p < data.size()) {
        if (data.size() - p < 5) throw LoadError::truncated("singles");
        const uint32_t codePoint = uint32_t{pinyinByteAt(data, p)} | uint32_t{pinyinByteAt(data, p + 1)} << 8 |
                                   uint32_t{pinyinByteAt(data, p + 2)} << 16 | uint32_t{pinyinByteAt(data, p + 3)} << 24;
        size_t q = p + 5;
        singles.insert_or_assign(codePoint, parsePinyinReadings(data, q, pinyinByteAt(data, p + 4), "singles"));
        p = q;
    }
    return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view data) {
    Phrases phrases;
    size_t p = 0;
    while (p < data.size()) {
        if (data.size() - p < 3) throw LoadError::truncated("phrases");
        const size_t length = size_t{pinyinByteAt(data, p)} | size_t{pinyinByteAt(data, p + 1)} << 8;
        if (p + 3 + length > data.size()) throw LoadError::truncated("phrases payload");
        const std::string_view text = data.substr(p + 2, length);
        if (!platform::text::isValidUtf8(text)) throw LoadError::truncated("phrases utf8");
        size_t q = p + 3 + length;
        phrases.insert_or_assign(std::string(text),
                                 parsePinyinReadings(data, q, pinyinByteAt(data, p + 2 + length), "phrases"));
        p = q;
    }
    return phrases;
}

const std::vector<std::string>* MandarinPinyinDict::phraseReadings(std::string_view text) const {
    const auto found = phrases_.find(platform::text::nfc(text));
    return found == phrases_.end() ? nullptr : &found->second;
}

}  // namespace tessaro
