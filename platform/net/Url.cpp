/*
 * Parses and checks address texts with libcurl's URL routines and adds small text helpers that
 * need no parser. parseUrl first requires a scheme prefix, then lets libcurl split the text, and
 * returns a lower-case scheme, the host without IPv6 brackets, and any explicit port.
 * isWellFormedUrlReference checks the characters and percent escapes itself and calls parseUrl
 * only for texts that have a scheme.
 */
#include "platform/net/Url.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "platform/net/CurlLibrary.h"

namespace platform::net {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const noexcept { curlLibrary().urlCleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

struct CurlTextDeleter {
    void operator()(char* text) const noexcept { curlLibrary().free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isAllowedInReference(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    // strchr also matches the terminating NUL, so the explicit check is what rejects a NUL byte.
    // isAllowedInPath relies on the same check.
    return std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr && c != '\0';
}

bool isAllowedInPath(unsigned char c) {
    if (std::isalnum(c)) return true;
    return c != '\0' && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

// Length of a leading "scheme:" (without the colon), or 0.
size_t schemeLength(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

// libcurl allocates the returned text, and wrapping it at once means curl_free runs on every path.
// An absent part, such as a port that was not written, makes urlGet fail, and the result is
// nothing.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* raw = nullptr;
    if (curlLibrary().urlGet(handle, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    CurlText text(raw);
    return std::string(text.get());
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view text) {
    // Texts without a scheme are rejected before libcurl is loaded or called.
    if (schemeLength(text) == 0) return std::nullopt;
    const CurlLibrary& curl = curlLibrary();
    UrlHandle handle(curl.url());
    if (!handle) return std::nullopt;
    const std::string owned(text);
    // A NUL would end the C string early, and libcurl would then read only a prefix of the text.
    if (owned.find('\0') != std::string::npos) return std::nullopt;
    // This flag lets schemes that libcurl cannot fetch still parse. perform rejects anything other
    // than http and https later.
    if (curl.urlSet(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    UrlParts parts;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;
    parts.scheme = *scheme;
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    parts.host = *host;
    // libcurl returns IPv6 hosts in brackets: "[::1]" becomes "::1".
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    if (auto port = part(handle.get(), CURLUPART_PORT)) parts.port = std::stoi(*port);
    return parts;
}

bool isWellFormedUrlReference(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!isAllowedInReference(c)) return false;
        // A '%' needs two hex digits after it: "a%2Fb" passes, while "a%2" and "a%zz" fail.
        if (c == '%' && (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) return false;
    }
    // Texts without a scheme, such as "docs/page?x=1", are accepted on the character checks alone.
    if (schemeLength(text) > 0) return parseUrl(text).has_value();
    return true;
}

bool isLoopbackHost(std::string_view host) {
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost" || lower == "::1") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (lower.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : lower) {
        if (c == '.') {
            ++dots;
        } else if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return dots == 3;
}

// Every other byte becomes '%' and two upper-case hex digits, including each byte of a multibyte
// UTF-8 character. A space gives "%20", and "é" (C3 A9) gives "%C3%A9". '%' itself is encoded too,
// so an already encoded path is encoded again.
std::string percentEncodePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (isAllowedInPath(byte)) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

std::string removingUserInfo(std::string_view text) {
    const size_t schemeEnd = text.find("://");
    const size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = text.size();
    const std::string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, authorityStart)) + std::string(text.substr(authorityStart + at + 1));
}

}  // namespace platform::net
