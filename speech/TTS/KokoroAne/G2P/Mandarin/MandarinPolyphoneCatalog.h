#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "speech/Shared/Error.h"

namespace tessaro {

// The polyphonic characters and their candidate readings (bopomofo labels), read from
// "POLYPHONIC_CHARS.txt". The sorted label list fixes the order of the g2pW model's scores.
// An immutable value; safe to read from any thread. Characters and labels are kept composed, so
// canonically equivalent texts are one key.
class MandarinPolyphoneCatalog {
public:
    class LoadError : public Error {
    public:
        static LoadError malformed(std::string text);
        const std::string& text() const noexcept { return text_; }

    private:
        explicit LoadError(std::string text);
        std::string text_;
    };

    // Throws LoadError at the first bad line.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    // Throws the platform's error when the file cannot be read as UTF-8 text, else as above.
    static MandarinPolyphoneCatalog load(const std::filesystem::path& fileURL);

    // The label indices of a character's readings in file order; null when it is not listed.
    const std::vector<int64_t>* candidates(std::string_view character) const;
    std::optional<std::string> bopomofo(int64_t label) const;
    std::optional<std::string> bopomofoDigitForm(int64_t label) const;
    // A final tone mark as a digit (ˊ 2, ˇ 3, ˋ 4, ˙ 5), else "1" appended; empty stays empty.
    static std::string toneDigitForm(std::string_view label);

    const std::vector<std::string>& chars() const noexcept { return chars_; }
    const std::vector<std::string>& labels() const noexcept { return labels_; }
    const std::unordered_map<std::string, std::vector<int64_t>>& candidatesByChar() const noexcept {
        return candidatesByChar_;
    }
    const std::unordered_map<std::string, int64_t>& charIndex() const noexcept { return charIndex_; }

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    std::unordered_map<std::string, std::vector<int64_t>> candidatesByChar_;
    std::unordered_map<std::string, int64_t> charIndex_;
};

}  // namespace tessaro
