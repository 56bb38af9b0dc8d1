/*
 * Builds the addresses of model and dataset files on the repository service, and reads download
 * proxies from the environment. Every address starts with baseURL(), which prefers an address set
 * in code (read under a mutex), then two environment variables, then the built-in value. Each join
 * except resolveDatasetBase is then checked and rejected with ModelRegistry::Error. Proxy
 * variables are parsed one at a time, and each outcome is logged.
 */
#include "speech/ModelRegistry.h"

#include <mutex>

#include "platform/net/Url.h"
#include "platform/system/Environment.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

namespace {

using platform::system::environmentValue;

// Built on first use as a function-local static, so it exists before any logging call needs it.
const AppLogger& registryLogger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

// Set by the embedding program, possibly while downloads read it.
std::mutex customBaseURLMutex;
// Empty means nothing was set in code. It is read or written only while customBaseURLMutex is
// held.
std::optional<std::string> customBaseURL;

// Takes the text by value so it can be moved into the thrown error, which keeps the rejected text
// for text().
std::string checkedAddress(std::string joined) {
    if (!platform::net::isWellFormedUrlReference(joined)) throw ModelRegistry::Error::invalidURL(std::move(joined));
    return joined;
}

// A usable proxy needs a parsed URL with a non-empty host and an explicit port. The type is only a
// label for the log messages.
std::optional<platform::net::ProxyEndpoint> parseProxyURL(const std::string& text, const std::string& type) {
    const auto parts = platform::net::parseUrl(text);
    if (!parts || parts->host.empty() || !parts->port) {
        // A proxy address may carry a user name and password; they never reach the log.
        registryLogger().warning("Invalid " + type + " proxy URL: " + platform::net::removingUserInfo(text));
        return std::nullopt;
    }
    // Only host and port are logged, so any user info in the text stays out of this message too.
    registryLogger().info("Configured " + type + " proxy: " + parts->host + ":" + std::to_string(*parts->port));
    return platform::net::ProxyEndpoint{parts->host, *parts->port};
}

}  // namespace

const char* const ModelRegistry::defaultBaseURL = "https://models.tessarlab.example";

ModelRegistry::Error::Error(std::string text)
    : tessaro::Error("Invalid URL construction: " + text), text_(std::move(text)) {}

ModelRegistry::Error ModelRegistry::Error::invalidURL(std::string text) { return Error(std::move(text)); }

// The inner scope releases the lock before the environment lookups, so the lock covers only
// copying the stored address.
std::string ModelRegistry::baseURL() {
    {
        std::lock_guard lock(customBaseURLMutex);
        if (customBaseURL) return *customBaseURL;
    }
    if (auto value = environmentValue("REGISTRY_URL")) return *value;
    if (auto value = environmentValue("MODEL_REGISTRY_URL")) return *value;
    return defaultBaseURL;
}

void ModelRegistry::setBaseURL(std::string url) {
    std::lock_guard lock(customBaseURLMutex);
    customBaseURL = std::move(url);
}

void ModelRegistry::resetBaseURLForTesting() {
    std::lock_guard lock(customBaseURLMutex);
    customBaseURL.reset();
}

std::string ModelRegistry::resolveModel(const std::string& repo, const std::string& path) {
    // With baseURL "B", repo "o/n" and path "f.bin", the result is "B/o/n/resolve/main/f.bin",
    // provided it passes the check.
    return checkedAddress(baseURL() + "/" + repo + "/resolve/main/" + path);
}

std::string ModelRegistry::apiModels(const std::string& repo, const std::string& path) {
    return checkedAddress(baseURL() + "/api/models/" + repo + "/" + path);
}

std::string ModelRegistry::resolveDataset(const std::string& repo, const std::string& path) {
    return checkedAddress(baseURL() + "/datasets/" + repo + "/resolve/main/" + path);
}

std::string ModelRegistry::apiDatasets(const std::string& repo, const std::string& path) {
    return checkedAddress(baseURL() + "/api/datasets/" + repo + "/" + path);
}

std::string ModelRegistry::resolveDatasetBase(const std::string& repo) {
    // No well-formedness check is made here, so a bad base address only shows up once callers
    // build a full address from this text.
    return baseURL() + "/datasets/" + repo + "/resolve/main";
}

std::optional<platform::net::ProxySettings> ModelRegistry::configureProxySettings() {
    platform::net::ProxySettings settings;
    // Each variable is handled on its own, so an invalid HTTPS proxy leaves that field unset while
    // a valid HTTP proxy is still kept.
    if (auto value = environmentValue("https_proxy")) settings.https = parseProxyURL(*value, "HTTPS");
    if (auto value = environmentValue("http_proxy")) settings.http = parseProxyURL(*value, "HTTP");
    // This also covers the case where both variables are set but neither parses.
    if (!settings.https && !settings.http) return std::nullopt;
    return settings;
}

}  // namespace tessaro
