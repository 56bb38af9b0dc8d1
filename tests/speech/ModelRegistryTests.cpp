#include "speech/ModelRegistry.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"

namespace tessaro {
namespace {

using platform::net::ProxyEndpoint;
using platform::net::ProxySettings;
using testing::LogCapture;
using testing::ScopedEnvironment;

class ModelRegistryTest : public ::testing::Test {
protected:
    void TearDown() override { ModelRegistry::resetBaseURLForTesting(); }

    ScopedEnvironment registry_{"REGISTRY_URL", std::nullopt};
    ScopedEnvironment modelRegistry_{"MODEL_REGISTRY_URL", std::nullopt};
};

TEST_F(ModelRegistryTest, BaseAddressPrecedence) {
    struct Case {
        std::optional<std::string> registry;
        std::optional<std::string> modelRegistry;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, ModelRegistry::defaultBaseURL},
        {std::nullopt, "http://m.example", "http://m.example"},
        {"http://r.example", "http://m.example", "http://r.example"},
        {"", "http://m.example", ""},  // present but empty still wins
        {" http://r.example/ ", std::nullopt, " http://r.example/ "},
    };
    for (const auto& c : cases) {
        ScopedEnvironment registry("REGISTRY_URL", c.registry);
        ScopedEnvironment modelRegistry("MODEL_REGISTRY_URL", c.modelRegistry);
        EXPECT_EQ(ModelRegistry::baseURL(), c.expected);
    }
    EXPECT_EQ(std::string(ModelRegistry::defaultBaseURL).rfind("https://", 0), 0u);

    ScopedEnvironment registry("REGISTRY_URL", "http://r.example");
    ModelRegistry::setBaseURL("http://code.example");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://code.example");
}

TEST_F(ModelRegistryTest, AddressesAreJoinedAsPlainText) {
    const std::string repo = "Tessarlab/parakeet-tdt-0.6b-v2-coreml";
    struct Case {
        std::string base;
        std::string (*build)(const std::string&, const std::string&);
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"https://h.example", ModelRegistry::resolveModel, "parakeet_vocab.json",
         "https://h.example/Tessarlab/parakeet-tdt-0.6b-v2-coreml/resolve/main/parakeet_vocab.json"},
        {"https://h.example", ModelRegistry::apiModels, "tree/main",
         "https://h.example/api/models/Tessarlab/parakeet-tdt-0.6b-v2-coreml/tree/main"},
        {"https://h.example", ModelRegistry::resolveDataset, "a/b.json",
         "https://h.example/datasets/Tessarlab/parakeet-tdt-0.6b-v2-coreml/resolve/main/a/b.json"},
        {"https://h.example", ModelRegistry::apiDatasets, "tree/main/x",
         "https://h.example/api/datasets/Tessarlab/parakeet-tdt-0.6b-v2-coreml/tree/main/x"},
        {"https://h.example/", ModelRegistry::resolveModel, "v.json",
         "https://h.example//Tessarlab/parakeet-tdt-0.6b-v2-coreml/resolve/main/v.json"},
        {"", ModelRegistry::apiModels, "tree/main", "/api/models/Tessarlab/parakeet-tdt-0.6b-v2-coreml/tree/main"},
    };
    for (const auto& c : cases) {
        ModelRegistry::setBaseURL(c.base);
        EXPECT_EQ(c.build(repo, c.path), c.expected);
    }
    ModelRegistry::setBaseURL("https://h.example");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase(repo),
              "https://h.example/datasets/Tessarlab/parakeet-tdt-0.6b-v2-coreml/resolve/main");
}

TEST_F(ModelRegistryTest, UnreadableAddressFailsWithTheJoinedText) {
    ModelRegistry::setBaseURL("https://h.example");
    for (const std::string path : {"has space.json", "bad%zz", "line\nbreak"}) {
        SCOPED_TRACE(path);
        const auto error =
            testing::errorThrownBy<ModelRegistry::Error>([&] { ModelRegistry::resolveModel("o/r", path); });
        const std::string joined = "https://h.example/o/r/resolve/main/" + path;
        EXPECT_EQ(error.text(), joined);
        EXPECT_EQ(std::string(error.what()), "Invalid URL construction: " + joined);
    }
    ModelRegistry::setBaseURL("https://[bad");
    EXPECT_THROW(ModelRegistry::apiModels("o/r", "tree/main"), ModelRegistry::Error);
    // resolveDatasetBase only joins.
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("o/r"), "https://[bad/datasets/o/r/resolve/main");
}

TEST(ModelRegistryProxies, ParsingTable) {
    struct Case {
        std::optional<std::string> https;
        std::optional<std::string> http;
        std::optional<ProxySettings> expected;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, {}},
        {"http://proxy.example:3128", std::nullopt, ProxySettings{ProxyEndpoint{"proxy.example", 3128}, std::nullopt}, {}},
        {std::nullopt, "socks5://10.0.0.1:1080/x", ProxySettings{std::nullopt, ProxyEndpoint{"10.0.0.1", 1080}}, {}},
        {"http://a.example:1", "http://b.example:2",
         ProxySettings{ProxyEndpoint{"a.example", 1}, ProxyEndpoint{"b.example", 2}}, {}},
        {"http://proxy.example", std::nullopt, std::nullopt, {"Invalid HTTPS proxy URL: http://proxy.example"}},
        {"proxy.example:3128", "http://c.example:8080", ProxySettings{std::nullopt, ProxyEndpoint{"c.example", 8080}},
         {"Invalid HTTPS proxy URL: proxy.example:3128"}},
        {"", std::nullopt, std::nullopt, {"Invalid HTTPS proxy URL: "}},
        // Credentials never reach the log.
        {std::nullopt, "http://user:secret@proxy.example/", std::nullopt,
         {"Invalid HTTP proxy URL: http://proxy.example/"}},
        {"http://user:secret@proxy.example:8080", std::nullopt,
         ProxySettings{ProxyEndpoint{"proxy.example", 8080}, std::nullopt}, {}},
    };
    ScopedEnvironment upperHttps("HTTPS_PROXY", "http://upper.example:1");
    ScopedEnvironment upperHttp("HTTP_PROXY", "http://upper.example:2");
    for (const auto& c : cases) {
        ScopedEnvironment https("https_proxy", c.https);
        ScopedEnvironment http("http_proxy", c.http);
        LogCapture capture;
        EXPECT_EQ(ModelRegistry::configureProxySettings(), c.expected);
        std::vector<std::string> warnings;
        for (const auto& entry : capture.entries()) {
            if (entry.type == platform::system::LogType::error) warnings.push_back(entry.message);
            EXPECT_EQ(entry.message.find("secret"), std::string::npos);
            EXPECT_EQ(entry.category, "ModelRegistry");
        }
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(capture.standardErrorText().find("secret"), std::string::npos);
    }
}

TEST(ModelRegistryProxies, ConfiguredProxyIsLogged) {
    ScopedEnvironment https("https_proxy", "http://proxy.example:3128");
    ScopedEnvironment http("http_proxy", std::nullopt);
    LogCapture capture;
    ModelRegistry::configureProxySettings();
    ASSERT_EQ(capture.entriesContaining("Configured").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Configured")[0].message, "Configured HTTPS proxy: proxy.example:3128");
}

}  // namespace
}  // namespace tessaro
