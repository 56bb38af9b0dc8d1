#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/foundation/FileContents.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Utf8.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPAError.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

namespace {

const AppLogger& arpaLogger() {
    static const AppLogger instance("ARPALanguageModel");
    return instance;
}

void warnMalformedArpaLine(std::string_view shownLine) {
    arpaLogger().warning("Skipping malformed ARPA line: " + std::string(shownLine));
}

// Reads a regular file line by line in pieces of 65536 bytes, so a file of any size is read in
// bounded memory. Lines that are not valid UTF-8, or longer than the bound, are skipped with a
// warning and reading goes on.
class ARPALineReader {
public:
    explicit ARPALineReader(const std::filesystem::path& path) : file_(openArpaFile(path)) {}

    // The next line, trimmed of white space and line breaks at both ends; nothing at the end.
    std::optional<std::string> readLine() {
        for (;;) {
            const size_t lineFeed = buffer_.find('\n', scanned_);
            if (lineFeed != std::string::npos) {
                sawLineFeed_ = true;
                const std::string_view bytes(buffer_.data() + start_, lineFeed - start_);
                start_ = scanned_ = lineFeed + 1;
                if (std::exchange(discarding_, false)) continue;  // the end of an overlong line
                // The bound holds for every line, wherever the reads happened to cut the file.
                if (bytes.size() > maxLineBytes) {
                    warnOverlongLine(bytes);
                    continue;
                }
                if (auto line = decoded(bytes)) return line;
                continue;
            }
            scanned_ = buffer_.size();
            if (!discarding_ && buffer_.size() - start_ > maxLineBytes) {
                warnOverlongLine(std::string_view(buffer_).substr(start_));
                discarding_ = true;
            }
            if (discarding_) start_ = buffer_.size();
            buffer_.erase(0, start_);
            scanned_ -= start_;
            start_ = 0;
            if (eof_) {
                if (!sawLineFeed_ && sawCarriageReturn_) warnNoLineFeed();
                if (buffer_.empty() || discarding_) return std::nullopt;
                const std::string rest = std::move(buffer_);
                buffer_.clear();
                scanned_ = 0;
                if (rest.size() > maxLineBytes) {
                    warnOverlongLine(rest);
                    return std::nullopt;
                }
                return decoded(rest);
            }
            readChunk();
        }
    }

private:
    static constexpr size_t chunkSize = 65536;
    // ARPA lines hold a few numbers and two words; anything this long is not one.
    static constexpr size_t maxLineBytes = 65536;
    static constexpr size_t shownBytesOfOverlongLine = 64;

    static platform::foundation::RegularFile openArpaFile(const std::filesystem::path& path) {
        try {
            return platform::foundation::RegularFile::open(path);
        } catch (const platform::foundation::NotRegularFileException& error) {
            throw ARPAError::notRegularFile(path.string(), error.kind());
        } catch (const platform::foundation::PlatformException&) {
            throw ARPAError::cannotOpen(path.string());
        }
    }

    void readChunk() {
        const size_t before = buffer_.size();
        buffer_.resize(before + chunkSize);
        size_t got = 0;
        try {
            got = file_.read(buffer_.data() + before, chunkSize);
        } catch (const platform::foundation::PlatformException&) {
            got = 0;  // a failing read ends the file, as the end of its bytes would
        }
        buffer_.resize(before + got);
        if (got == 0) eof_ = true;
        if (!sawLineFeed_ && std::string_view(buffer_).substr(before).find('\r') != std::string_view::npos) {
            sawCarriageReturn_ = true;
        }
    }

    // A file cut only by carriage returns is one long line: saying so beats calling it malformed.
    void warnOverlongLine(std::string_view bytes) {
        if (!sawLineFeed_ && sawCarriageReturn_) {
            warnNoLineFeed();
        } else {
            warnMalformedArpaLine(overlongLineHead(bytes));
        }
    }

    void warnNoLineFeed() {
        if (std::exchange(warnedNoLineFeed_, true)) return;
        arpaLogger().warning("No line feed found in ARPA file: " + file_.path().string() +
                             " (lines that end in a carriage return alone are not read)");
    }

    static std::optional<std::string> decoded(std::string_view bytes) {
        using platform::text::ScalarSet;
        if (!platform::text::isValidUtf8(bytes)) {
            const std::string repaired = platform::text::repairUtf8(bytes);
            warnMalformedArpaLine(platform::text::trimmed(repaired, ScalarSet::whitespacesAndNewlines));
            return std::nullopt;
        }
        return std::string(platform::text::trimmed(bytes, ScalarSet::whitespacesAndNewlines));
    }

    // The start of an overlong line, cut before a character that would not fit whole.
    static std::string overlongLineHead(std::string_view bytes) {
        size_t length = std::min(bytes.size(), shownBytesOfOverlongLine);
        while (length > 0 && length < bytes.size() && (static_cast<unsigned char>(bytes[length]) & 0xC0) == 0x80) {
            --length;
        }
        return platform::text::repairUtf8(bytes.substr(0, length)) + "\xE2\x80\xA6";
    }

    platform::foundation::RegularFile file_;
    std::string buffer_;  // bytes read and not yet handed out as lines, from start_
    size_t start_ = 0;    // first byte of the next line
    size_t scanned_ = 0;  // no line feed lies between start_ and here
    bool eof_ = false;
    bool discarding_ = false;  // inside a line that exceeded maxLineBytes
    bool sawLineFeed_ = false;
    bool sawCarriageReturn_ = false;  // before the first line feed
    bool warnedNoLineFeed_ = false;
};

// A number field read as a whole, without regard to the locale: an optional sign, then the plain
// decimal or exponent form. Spellings of infinity and not-a-number, hexadecimal forms and values
// beyond the range of a 32-bit float do not read.
std::optional<float> readArpaNumber(std::string_view field) {
    bool negative = false;
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    if (field.empty() || !(std::isdigit(static_cast<unsigned char>(field.front())) || field.front() == '.')) {
        return std::nullopt;
    }
    float value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return negative ? -value : value;
}

std::vector<std::string_view> splitAtTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

// The field's backoff as a natural log, 0 when the field is missing or does not read.
float backoffField(const std::vector<std::string_view>& fields, size_t index) {
    if (index >= fields.size()) return 0;
    const auto value = readArpaNumber(fields[index]);
    return value ? *value * ARPALanguageModel::log10ToNat : 0;
}

}  // namespace

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& path) {
    ARPALineReader reader(path);
    ARPALanguageModel model;
    std::string section;
    while (const auto line = reader.readLine()) {
        const std::string_view text = *line;
        if (text.empty() || text.starts_with("\\data\\")) continue;
        if (text == "\\end\\") break;
        if (text.starts_with('\\')) {
            section = text;
            continue;
        }
        if (text.starts_with("ngram ")) continue;  // the header's counts are neither kept nor checked

        const auto fields = splitAtTabs(text);
        const auto logProb10 = readArpaNumber(fields[0]);
        if (!logProb10) {
            warnMalformedArpaLine(text);
            continue;
        }
        const float logProb = *logProb10 * log10ToNat;
        if (section == "\\1-grams:" && fields.size() >= 2) {
            model.unigrams.insert_or_assign(std::string(fields[1]), Entry{logProb, backoffField(fields, 2)});
        } else if (section == "\\2-grams:" && fields.size() >= 3) {
            model.bigrams[std::string(fields[1])].insert_or_assign(std::string(fields[2]),
                                                                   Entry{logProb, backoffField(fields, 3)});
        }
        // Higher orders, the time before the first section and short lines add nothing.
    }
    return model;
}

float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> prev) const {
    float backoff = 0;
    if (prev) {
        if (const auto context = bigrams.find(*prev); context != bigrams.end()) {
            if (const auto entry = context->second.find(word); entry != context->second.end()) {
                return entry->second.logProb;
            }
        }
        if (const auto previous = unigrams.find(*prev); previous != unigrams.end()) backoff = previous->second.backoff;
    }
    const auto unigram = unigrams.find(word);
    return backoff + (unigram != unigrams.end() ? unigram->second.logProb : unkLogProb);
}

}  // namespace tessaro
