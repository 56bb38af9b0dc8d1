#pragma once

#include <optional>
#include <string>

#include "platform/net/HttpSession.h"
#include "speech/Shared/Error.h"

namespace tessaro {

// Where the model repository service is and how its addresses are spelled. Repository arguments
// are ids of the form owner "/" name (Repo::remotePath()). Any thread may call.
class ModelRegistry {
public:
    class Error : public tessaro::Error {
    public:
        enum class Case { invalidURL };
        static Error invalidURL(std::string text);
        Case kind() const noexcept { return Case::invalidURL; }
        // The joined text that could not be read as an address.
        const std::string& text() const noexcept { return text_; }

    private:
        explicit Error(std::string text);
        std::string text_;
    };

    // The address set in code, else $REGISTRY_URL, else $MODEL_REGISTRY_URL (a present variable
    // wins even when empty), else the built-in address. Used exactly as given.
    static std::string baseURL();
    // From now on this address wins over the environment.
    static void setBaseURL(std::string url);
    // Forgets the address set in code; for tests.
    static void resetBaseURLForTesting();

    // baseURL "/" repo "/resolve/main/" path. Pieces are joined as they are; throws
    // ModelRegistry::Error when the result is not a well-formed address.
    static std::string resolveModel(const std::string& repo, const std::string& path);
    // baseURL "/api/models/" repo "/" path.
    static std::string apiModels(const std::string& repo, const std::string& path);
    // baseURL "/datasets/" repo "/resolve/main/" path.
    static std::string resolveDataset(const std::string& repo, const std::string& path);
    // baseURL "/api/datasets/" repo "/" path.
    static std::string apiDatasets(const std::string& repo, const std::string& path);
    // baseURL "/datasets/" repo "/resolve/main", a text callers extend with "/" and a path.
    static std::string resolveDatasetBase(const std::string& repo);

    // The download session's proxies from $https_proxy and $http_proxy (lower case only); each
    // needs a host and an explicit port, else a warning is logged and it stays unset. Nothing
    // when neither is usable.
    static std::optional<platform::net::ProxySettings> configureProxySettings();

    // The built-in base address.
    static const char* const defaultBaseURL;
};

}  // namespace tessaro
