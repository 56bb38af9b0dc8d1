#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {
class SpellOutFormatter;
}

namespace tessaro {

// The one English number-to-words formatter of the synthesis front end ("en_US_POSIX" spell-out,
// integers): shared by the say-as readings, the text normalizer and the chunker. Any thread.
const platform::text::SpellOutFormatter& spellOutFormatter();

// The words a speaker says for the content of a say-as element. Pure; any thread.
struct SayAsInterpreter {
    SayAsInterpreter() = delete;

    // The kind is interpretAs lower-cased and trimmed of blanks and tabs: "characters" or
    // "spell-out", "cardinal" or "number", "ordinal", "digits", "date" (with the format, "mdy"
    // by default), "time", "telephone", "fraction". A value that does not fit its kind comes back
    // trimmed; an unknown kind gives the content unchanged.
    static std::string interpret(std::string_view content, std::string_view interpretAs,
                                 std::optional<std::string_view> format = std::nullopt);

    // Every character that is one of the digits 0 to 9 as its word, joined with blanks; other
    // characters are skipped ("a1b2" gives "one two").
    static std::string digitWords(std::string_view value);

    // "first" to "nineteenth" from a table; otherwise the spelled-out words with an ordinal
    // ending ("twentieth", "one hundred twelfth", "zeroth").
    static std::string ordinalWord(int64_t n);
};

}  // namespace tessaro
