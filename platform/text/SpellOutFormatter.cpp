#include "platform/text/SpellOutFormatter.h"

#include <mutex>
#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/rbnf.h>

#include "platform/text/IcuString.h"

namespace platform::text {

struct SpellOutFormatter::Impl {
    // ICU documents formatters as safe only for one thread at a time.
    mutable std::mutex mutex;
    std::unique_ptr<icu::RuleBasedNumberFormat> format;
};

SpellOutFormatter::SpellOutFormatter(std::string_view localeIdentifier) : impl_(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    // A locale without rules of its own (en_US_POSIX) falls back to its language's, with a warning status.
    impl_->format = std::make_unique<icu::RuleBasedNumberFormat>(
        icu::URBNF_SPELLOUT, icu::Locale(std::string(localeIdentifier).c_str()), status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("spell-out rules: ") + u_errorName(status));
}

SpellOutFormatter::~SpellOutFormatter() = default;

std::optional<std::string> SpellOutFormatter::string(int64_t value) const {
    icu::UnicodeString words;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->format->format(value, words);
    }
    if (words.isEmpty()) return std::nullopt;
    return icu_glue::toUtf8(words);
}

}  // namespace platform::text
