#pragma once

#include <optional>
#include <string>
#include <string_view>

// Address texts: checking, taking apart and encoding, without any network access.
namespace platform::net {

struct UrlParts {
    std::string scheme;         // lower case
    std::string host;           // without brackets for IPv6
    std::optional<int> port;    // present only when written in the text
};

// Whether the text is a well-formed URI reference (absolute, or a relative reference such as a
// path): only characters allowed in addresses, "%" only before two hex digits, and an absolute
// address must have a readable authority.
bool isWellFormedUrlReference(std::string_view text);

// Scheme, host and explicit port of an absolute address ("scheme://host[:port]..."); nothing when
// the text has no scheme or cannot be read. Any scheme is accepted.
std::optional<UrlParts> parseUrl(std::string_view text);

// "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

// Percent-encodes every byte outside the characters allowed in an address path
// (letters, digits, "-._~!$&'()*+,;=:@/").
std::string percentEncodePath(std::string_view path);

// The text with any "user:password@" of its authority removed, for log lines.
std::string removingUserInfo(std::string_view text);

}  // namespace platform::net
