/*
 * Normalizes UTF-8 text through ICU's shared NFC, NFD and NFKC instances. The text goes to UTF-16,
 * is normalized and comes back as UTF-8. The NFD instance also answers per-scalar questions:
 * combining class and decomposition. A failure to get an instance or to normalize throws
 * runtime_error.
 */
#include "platform/text/Normalization.h"

#include <stdexcept>

#include <unicode/normalizer2.h>

#include "platform/text/IcuString.h"

namespace platform::text {
namespace {

enum class Form { nfc, nfd, nfkc };

// ICU owns these instances; the returned reference is never freed here.
const icu::Normalizer2& normalizer(Form form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = nullptr;
    switch (form) {
        case Form::nfc: instance = icu::Normalizer2::getNFCInstance(status); break;
        case Form::nfd: instance = icu::Normalizer2::getNFDInstance(status); break;
        case Form::nfkc: instance = icu::Normalizer2::getNFKCInstance(status); break;
    }
    if (U_FAILURE(status) || !instance)
        throw std::runtime_error(std::string("Unicode normalizer: ") + u_errorName(status));
    return *instance;
}

icu::UnicodeString normalizedUnicode(std::string_view text, Form form) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString result = normalizer(form).normalize(icu_glue::toUnicode(text), status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("Unicode normalization: ") + u_errorName(status));
    return result;
}

}  // namespace

std::string nfc(std::string_view text) { return icu_glue::toUtf8(normalizedUnicode(text, Form::nfc)); }
std::string nfd(std::string_view text) { return icu_glue::toUtf8(normalizedUnicode(text, Form::nfd)); }
std::string nfkc(std::string_view text) { return icu_glue::toUtf8(normalizedUnicode(text, Form::nfkc)); }

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Byte-equal texts skip normalization; otherwise the NFD forms are compared, so precomposed
    // "é" equals "e" with U+0301.
    if (a == b) return true;
    return normalizedUnicode(a, Form::nfd) == normalizedUnicode(b, Form::nfd);
}

uint8_t canonicalCombiningClass(char32_t scalar) {
    return normalizer(Form::nfd).getCombiningClass(static_cast<UChar32>(scalar));
}

void appendCanonicalDecomposition(std::u32string& out, char32_t scalar) {
    icu::UnicodeString decomposition;
    // A scalar without a decomposition mapping is appended as it is: "a" stays "a".
    if (!normalizer(Form::nfd).getDecomposition(static_cast<UChar32>(scalar), decomposition)) {
        out.push_back(scalar);
        return;
    }
    // moveIndex32 steps over surrogate pairs, so each scalar is pushed once, not as two halves.
    for (int32_t i = 0; i < decomposition.length(); i = decomposition.moveIndex32(i, 1)) {
        out.push_back(static_cast<char32_t>(decomposition.char32At(i)));
    }
}

}  // namespace platform::text
