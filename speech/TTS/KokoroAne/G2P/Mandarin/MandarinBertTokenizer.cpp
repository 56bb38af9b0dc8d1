/*
 * Turns a one-token-per-line vocabulary file into a lookup keyed by composed Mandarin text and
 * encodes character lists into fixed-length BERT inputs. load gives each line its zero-based index
 * as id, the constructor composes the tokens and resolves the four special ids, and encode frames
 * the characters with [CLS] and [SEP] and pads every list to the requested length.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.h"

#include <algorithm>

#include "platform/text/TextFile.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinKeySearch.h"

namespace tessaro {

MandarinBertTokenizer::LoadError::LoadError(Kind kind, std::string description, std::string token,
                                            std::filesystem::path url)
    : Error(std::move(description)), kind_(kind), token_(std::move(token)), url_(std::move(url)) {}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(std::string token) {
    return LoadError(Kind::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'", token, {});
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(std::filesystem::path url) {
    // The description is built before url is moved into the error, since the move leaves url
    // unspecified.
    std::string description = "BERT vocab at " + url.string() + " is empty";
    return LoadError(Kind::emptyVocab, std::move(description), {}, std::move(url));
}

MandarinBertTokenizer::MandarinBertTokenizer(Vocab vocab) {
    // Tokens are kept composed, so a character matches its canonically equivalent token; of
    // equivalent tokens the later line (the larger id) wins, as for a repeated token.
    vocab_.reserve(vocab.size());
    for (auto& [token, id] : vocab) {
        // Two tokens that compose alike share one slot holding the larger id; ids 7 and 12 leave
        // 12.
        const auto [slot, isNew] = vocab_.try_emplace(composedMandarinText(token), id);
        if (!isNew) slot->second = std::max(slot->second, id);
    }
    // The special tokens are looked up after composition; being plain ASCII they compose to
    // themselves.
    const auto special = [this](const char* token) {
        const auto found = vocab_.find(token);
        if (found == vocab_.end()) throw LoadError::missingSpecialToken(token);
        return found->second;
    };
    clsId_ = special("[CLS]");
    sepId_ = special("[SEP]");
    padId_ = special("[PAD]");
    unkId_ = special("[UNK]");
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabURL) {
    const std::string text = platform::text::readUtf8File(vocabURL);
    // A file with no bytes throws here; one holding only a newline gives an empty token at id 0
    // and then fails on the special tokens.
    if (text.empty()) throw LoadError::emptyVocab(vocabURL);
    // The room reserved is the number of lines really in the text; the read's size cap keeps
    // every line number within 32 bits.
    const size_t pieces = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    Vocab vocab;
    vocab.reserve(pieces);
    size_t start = 0;
    for (size_t i = 0; i < pieces; ++i) {
        // find returns npos on the last line, which min turns into the text's end.
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string_view piece(text.data() + start, end - start);
        start = end + 1;
        // Strips the carriage return of CRLF line endings.
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        // Only a final empty piece, left by a trailing newline, is skipped; blank lines elsewhere
        // still take their id so later ids stay equal to line numbers. A repeated token keeps its
        // last line's id.
        if (!piece.empty() || i + 1 < pieces) vocab.insert_or_assign(std::string(piece), static_cast<int32_t>(i));
    }
    return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars,
                                                             int64_t maxLength) const {
    // A maxLength below 2 is raised to 2, leaving room only for [CLS] and [SEP].
    const auto length = static_cast<size_t>(std::max<int64_t>(maxLength, 2));
    // Example: maxLength 5 and four characters keep three, giving [CLS], c0, c1, c2, [SEP] with
    // positions 1, 2, 3.
    const size_t kept = std::min(chars.size(), length - 2);
    Encoded encoded;
    encoded.inputIds.reserve(length);
    encoded.tokenPositionForChar.reserve(kept);
    encoded.inputIds.push_back(clsId_);
    for (size_t i = 0; i < kept; ++i) {
        encoded.tokenPositionForChar.push_back(static_cast<int64_t>(encoded.inputIds.size()));
        const auto found = vocab_.find(composedMandarinText(chars[i]));
        encoded.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
    }
    encoded.inputIds.push_back(sepId_);
    // The mask is 1 over the real tokens and 0 over padding: one character at maxLength 5 gives 1,
    // 1, 1, 0, 0.
    encoded.attentionMask.assign(encoded.inputIds.size(), 1);
    encoded.inputIds.resize(length, padId_);
    encoded.attentionMask.resize(length, 0);
    // Every token is in segment 0.
    encoded.tokenTypeIds.assign(length, 0);
    return encoded;
}

}  // namespace tessaro
