#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "platform/text/TextFile.h"

namespace tessaro {

namespace {

bool isPolyphoneSeparator(char c) { return c == '\t' || c == ' '; }

std::string_view trimmedPolyphoneField(std::string_view text) {
    return platform::text::trimmed(text, platform::text::ScalarSet::whitespaces);
}

}  // namespace

MandarinPolyphoneCatalog::LoadError::LoadError(std::string text)
    : Error("POLYPHONIC_CHARS.txt parse error: " + text), text_(std::move(text)) {}

MandarinPolyphoneCatalog::LoadError MandarinPolyphoneCatalog::LoadError::malformed(std::string text) {
    return LoadError(std::move(text));
}

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    std::set<std::string> labelSet;
    std::unordered_map<std::string, std::vector<std::string>> labelTexts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        const std::string_view line = trimmedPolyphoneField(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;

        const auto separator = std::find_if(line.begin(), line.end(), isPolyphoneSeparator);
        const auto rest = std::find_if_not(separator, line.end(), isPolyphoneSeparator);
        if (separator == line.end() || rest == line.end()) {
            throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + std::string(line) + "'");
        }
        const std::string_view column1 = line.substr(0, static_cast<size_t>(separator - line.begin()));
        if (platform::text::graphemeCount(column1) != 1) {
            throw LoadError::malformed("expected single hanzi in column 1, got '" + std::string(column1) + "'");
        }
        const std::string_view column2 = trimmedPolyphoneField(line.substr(static_cast<size_t>(rest - line.begin())));
        if (column2.empty()) throw LoadError::malformed("empty bopomofo for '" + std::string(column1) + "'");

        std::string character = platform::text::nfc(column1);
        std::string label = platform::text::nfc(column2);
        const auto [entry, added] = labelTexts.try_emplace(character);
        if (added) chars_.push_back(character);
        labelSet.insert(label);
        entry->second.push_back(std::move(label));
    }

    // std::string compares bytes unsigned, which for UTF-8 is code point order.
    labels_.assign(labelSet.begin(), labelSet.end());
    std::unordered_map<std::string, int64_t> labelIndex;
    for (size_t i = 0; i < labels_.size(); ++i) labelIndex.emplace(labels_[i], static_cast<int64_t>(i));
    for (size_t i = 0; i < chars_.size(); ++i) {
        std::vector<int64_t> indices;
        for (const std::string& label : labelTexts.at(chars_[i])) {
            const int64_t index = labelIndex.at(label);
            if (std::find(indices.begin(), indices.end(), index) == indices.end()) indices.push_back(index);
        }
        candidatesByChar_.emplace(chars_[i], std::move(indices));
        charIndex_.emplace(chars_[i], static_cast<int64_t>(i));
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& fileURL) {
    return MandarinPolyphoneCatalog(platform::text::readUtf8File(fileURL));
}

const std::vector<int64_t>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto found = candidatesByChar_.find(platform::text::nfc(character));
    return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(int64_t label) const {
    if (label < 0 || label >= static_cast<int64_t>(labels_.size())) return std::nullopt;
    return labels_[static_cast<size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(int64_t label) const {
    const auto text = bopomofo(label);
    if (!text) return std::nullopt;
    return toneDigitForm(*text);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
    if (label.empty()) return {};
    static constexpr std::pair<std::string_view, char> marks[] = {
        {"\u02CA", '2'}, {"\u02C7", '3'}, {"\u02CB", '4'}, {"\u02D9", '5'}};
    for (const auto& [mark, digit] : marks) {
        if (label.ends_with(mark)) return std::string(label.substr(0, label.size() - mark.size())) + digit;
    }
    return std::string(label) + '1';
}

}  // namespace tessaro
