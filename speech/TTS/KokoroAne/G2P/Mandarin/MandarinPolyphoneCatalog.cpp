/*
 * Builds the polyphonic-character catalog from lines of "<hanzi><sep><label>". The constructor
 * keeps characters in order of first appearance, sorts the distinct labels, and gives each
 * character the sorted indices of its labels in file order, with repeats dropped. Lookups compose
 * their argument first so that they match the composed keys. bopomofoDigitForm chains bopomofo and
 * toneDigitForm.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "platform/text/TextFile.h"

namespace tessaro {

namespace {

// Only tab and space split the columns, while trimming removes every whitespace.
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
    // One pass over the lines, keeping each distinct label once and each line as a pair of small
    // numbers; the candidates are then gathered in one more pass, so the work is linear in the
    // file however many readings a character has.
    std::unordered_map<std::string, size_t> labelIds;  // label text to its order of first appearance
    std::vector<std::pair<size_t, size_t>> lines;        // (index in chars_, label id), file order
    size_t start = 0;
    // The test uses <= so that a last line with no final newline is still read. In "\r\n" the '\n'
    // starts an empty line, which is skipped.
    while (start <= text.size()) {
        const size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        const std::string_view line = trimmedPolyphoneField(text.substr(start, end - start));
        start = end + 1;
        // Trimming comes first, so an indented '#' line is a comment too.
        if (line.empty() || line.front() == '#') continue;

        const auto separator = std::find_if(line.begin(), line.end(), isPolyphoneSeparator);
        const auto rest = std::find_if_not(separator, line.end(), isPolyphoneSeparator);
        // A line with no separator, such as a lone hanzi, is rejected.
        if (separator == line.end() || rest == line.end()) {
            throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + std::string(line) + "'");
        }
        const std::string_view column1 = line.substr(0, static_cast<size_t>(separator - line.begin()));
        if (platform::text::graphemeCount(column1) != 1) {
            throw LoadError::malformed("expected single hanzi in column 1, got '" + std::string(column1) + "'");
        }
        const std::string_view column2 = trimmedPolyphoneField(line.substr(static_cast<size_t>(rest - line.begin())));
        if (column2.empty()) throw LoadError::malformed("empty bopomofo for '" + std::string(column1) + "'");

        // try_emplace keeps the index given at first appearance. Only a new character is appended
        // to chars_, in its composed form.
        const auto [character, isNewCharacter] =
            charIndex_.try_emplace(platform::text::nfc(column1), static_cast<int64_t>(chars_.size()));
        if (isNewCharacter) chars_.push_back(character->first);
        // The id is the map size before insertion, so ids count labels in order of first
        // appearance.
        const auto label = labelIds.try_emplace(platform::text::nfc(column2), labelIds.size()).first;
        lines.emplace_back(static_cast<size_t>(character->second), label->second);
    }

    // std::string compares bytes unsigned, which for UTF-8 is code point order.
    labels_.reserve(labelIds.size());
    // Labels are sorted afterwards, so their indices follow code point order, not file order.
    // labelIndexOfId maps each first-appearance id to its sorted position: labels "b" then "a"
    // give [1, 0].
    for (const auto& [label, id] : labelIds) labels_.push_back(label);
    std::sort(labels_.begin(), labels_.end());
    std::vector<int64_t> labelIndexOfId(labelIds.size());
    for (size_t i = 0; i < labels_.size(); ++i) labelIndexOfId[labelIds.at(labels_[i])] = static_cast<int64_t>(i);

    // The lines grouped by character, in file order within a group.
    std::vector<size_t> groupStart(chars_.size() + 1, 0);
    // A counting sort. For lines (0,x), (1,y), (0,z) the counts [0,2,1] become the starts [0,2,3],
    // and the grouped ids are [x, z, y].
    for (const auto& line : lines) ++groupStart[line.first + 1];
    for (size_t i = 0; i < chars_.size(); ++i) groupStart[i + 1] += groupStart[i];
    std::vector<size_t> groupedLabelIds(lines.size());
    std::vector<size_t> next(groupStart.begin(), groupStart.end() - 1);
    for (const auto& [character, labelId] : lines) groupedLabelIds[next[character]++] = labelId;
    // The pairs are no longer needed, and assigning {} releases their memory.
    lines = {};

    std::vector<std::vector<int64_t>> candidates(chars_.size());
    // The character that last took each label, so a repeated pair adds nothing.
    std::vector<size_t> lastCharacterOfLabel(labels_.size(), chars_.size());
    for (size_t character = 0; character < chars_.size(); ++character) {
        for (size_t k = groupStart[character]; k < groupStart[character + 1]; ++k) {
            const int64_t index = labelIndexOfId[groupedLabelIds[k]];
            auto& last = lastCharacterOfLabel[static_cast<size_t>(index)];
            // Characters are handled in order, so a label last taken by the current character was
            // a repeat within its own lines.
            if (last == character) continue;
            last = character;
            candidates[character].push_back(index);
        }
    }
    for (size_t i = 0; i < chars_.size(); ++i) candidatesByChar_.emplace(chars_[i], std::move(candidates[i]));
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& fileURL) {
    return MandarinPolyphoneCatalog(platform::text::readUtf8File(fileURL));
}

// The pointer stays valid while the catalog lives.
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

// Only one trailing mark is turned into a digit. A label with none is taken as tone 1 and gets
// "1".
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
