#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "speech/DownloadUtils.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/net/LoopbackHttpServer.h"

namespace tessaro {

// Readable progress values in test failures.
void PrintTo(const DownloadUtils::DownloadProgress& progress, std::ostream* out);

}  // namespace tessaro

namespace tessaro::testing {

// One remote repository as the model repository service would serve it: a listing per folder at
// "/api/models/<remote>/tree/main[/<folder>]" and each file's body at
// "/<remote>/resolve/main/<percent-encoded path>".
class FakeRepository {
public:
    FakeRepository(LoopbackHttpServer& server, std::string remotePath);

    // A file with its contents; the listing gives `listedSize` (none: no "size" key) or, by
    // default, the real length.
    FakeRepository& addFile(const std::string& path, const std::string& contents);
    FakeRepository& addFile(const std::string& path, const std::string& contents, std::optional<int64_t> listedSize);
    // A compiled bundle folder: "coremldata.bin", a small weight file and a synthetic model's
    // manifest, so that it loads.
    static constexpr size_t filesPerBundle = 3;
    FakeRepository& addBundle(const std::string& path);
    // Registers the listings and file routes for everything added so far.
    void publish();
    // The contents of a file added before.
    const std::string& contents(const std::string& path) const { return files_.at(path).contents; }

    std::string listingRoute(const std::string& folder) const;  // "" is the root
    std::string fileRoute(const std::string& path) const;
    // File routes requested so far, in order.
    std::vector<std::string> fetchedFiles() const;

private:
    struct File {
        std::string contents;
        std::optional<int64_t> listedSize;
    };
    LoopbackHttpServer& server_;
    std::string remotePath_;
    std::map<std::string, File> files_;
};

// The environment of a download test: temporary user folders, the service address pointed at a
// loopback server, and no token variables.
class FakeRepositoryService {
public:
    FakeRepositoryService();

    LoopbackHttpServer& server() { return server_; }
    const TemporaryHome& home() const { return home_; }
    std::filesystem::path modelsDirectory() const { return home_.root() / "models"; }
    FakeRepository& repository(const std::string& remotePath);

private:
    TemporaryHome home_;
    LoopbackHttpServer server_;
    ScopedEnvironment registryUrl_;
    ScopedEnvironment modelRegistryUrl_{"MODEL_REGISTRY_URL", std::nullopt};
    ScopedEnvironment token_{"HF_TOKEN", std::nullopt};
    ScopedEnvironment hubToken_{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    ScopedEnvironment apiToken_{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
    std::map<std::string, std::unique_ptr<FakeRepository>> repositories_;
};

}  // namespace tessaro::testing
