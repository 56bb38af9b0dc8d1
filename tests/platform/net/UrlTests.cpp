#include "platform/net/Url.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

TEST(Url, WellFormedReferences) {
    const std::pair<const char*, bool> cases[] = {
        {"https://h.example/a/b.json", true},
        {"/api/models/o/r/tree/main", true},
        {"http://127.0.0.1:8080/o/r/resolve/main/a%20b", true},
        {"https://h.example//double", true},
        {"", true},
        {"https://h.example/a b", false},
        {"https://h.example/a%2", false},
        {"https://h.example/a%zz", false},
        {"https://h.example/\xC3\xA9", false},
        {"https://h.example/a\nb", false},
        {"https://[bad/x", false},
        {"https://h.example/a\"b", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(isWellFormedUrlReference(text), expected) << text;
}

TEST(Url, PartsOfAbsoluteAddresses) {
    struct Case {
        const char* text;
        bool parses;
        const char* scheme;
        const char* host;
        std::optional<int> port;
    };
    const Case cases[] = {
        {"http://proxy.example:3128", true, "http", "proxy.example", 3128},
        {"HTTPS://Host.Example/x", true, "https", "Host.Example", std::nullopt},
        {"socks5://user:pw@10.0.0.1:1080/p?q", true, "socks5", "10.0.0.1", 1080},
        {"http://[::1]:8080/", true, "http", "::1", 8080},
        {"proxy.example:3128", false, "", "", std::nullopt},
        {"127.0.0.1:3128", false, "", "", std::nullopt},
        {"/relative/path", false, "", "", std::nullopt},
        {"http://", false, "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parts = parseUrl(c.text);
        ASSERT_EQ(parts.has_value(), c.parses);
        if (!parts) continue;
        EXPECT_EQ(parts->scheme, c.scheme);
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
    }
}

TEST(Url, LoopbackHosts) {
    for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(isLoopbackHost(host)) << host;
    for (const char* host : {"127.0.0.1.example", "128.0.0.1", "localhost.example", "", "10.0.0.1", "127.0.0"}) {
        EXPECT_FALSE(isLoopbackHost(host)) << host;
    }
}

TEST(Url, PathEncodingAndUserInfoRemoval) {
    EXPECT_EQ(percentEncodePath("q8/encoder.mlmodelc/weights/weight.bin"), "q8/encoder.mlmodelc/weights/weight.bin");
    EXPECT_EQ(percentEncodePath("a b/c%d?e#f\xC3\xA9~!$&'()*+,;=:@"), "a%20b/c%25d%3Fe%23f%C3%A9~!$&'()*+,;=:@");

    const std::pair<const char*, const char*> cases[] = {
        {"http://user:secret@proxy.example:8080/p", "http://proxy.example:8080/p"},
        {"http://secret@proxy.example", "http://proxy.example"},
        {"user:secret@proxy.example:1", "proxy.example:1"},
        {"http://proxy.example/a@b", "http://proxy.example/a@b"},
        {"http://proxy.example", "http://proxy.example"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(removingUserInfo(text), expected) << text;
}

}  // namespace
}  // namespace platform::net
