/*
 * Builds a fake remote model repository on a loopback HTTP server. Files are collected by path,
 * each with an optional listed size, and publish() turns them into a JSON listing per folder plus
 * one body route per file. The service creates one repository per remote path on demand, and all
 * of them share its server. fetchedFiles() filters the server's request log back down to this
 * repository's file routes. Files added after publish() get routes only from a later publish()
 * call.
 */
#include "tests/support/repo/FakeRepositoryService.h"

#include <atomic>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/net/Url.h"
#include "platform/system/UserFolders.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/repo/FolderContents.h"

namespace tessaro {

void PrintTo(const DownloadUtils::DownloadProgress& progress, std::ostream* out) {
    // The phase kind is cast to int so it prints as a number.
    const auto& phase = progress.phase;
    *out << "(" << progress.fractionCompleted << ", " << static_cast<int>(phase.kind) << " " << phase.completedFiles
         << "/" << phase.totalFiles << " \"" << phase.modelName << "\")";
}

}  // namespace tessaro

namespace tessaro::testing {

namespace {

std::string parentOf(const std::string& path) {
    // For example, "a/b/f" gives "a/b" and "f" gives "", which is the key of the root listing.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

FakeRepository::FakeRepository(LoopbackHttpServer& server, std::string remotePath)
    : server_(server), remotePath_(std::move(remotePath)) {}

FakeRepository& FakeRepository::addFile(const std::string& path, const std::string& contents) {
    // By default the listing reports the exact byte length of the contents.
    return addFile(path, contents, static_cast<int64_t>(contents.size()));
}

FakeRepository& FakeRepository::addFile(const std::string& path, const std::string& contents,
                                        std::optional<int64_t> listedSize) {
    // Adding a path again replaces both its contents and its listed size.
    files_[path] = {contents, listedSize};
    return *this;
}

FakeRepository& FakeRepository::addBundle(const std::string& path) {
    namespace fs = std::filesystem;
    // The counter gives each call its own scratch folder, even when calls run at the same time.
    static std::atomic<int> counter{0};
    const fs::path scratch = platform::system::temporaryDirectory() / ("fake-bundle-" + std::to_string(++counter));
    const fs::path bundle = writeSyntheticBundle(scratch, "model.mlmodelc", SyntheticModelDefinition{"scripted", {}});
    // Only regular files are copied, each under the bundle path plus its path relative to the
    // bundle.
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (!entry.is_regular_file()) continue;
        addFile(path + "/" + entry.path().lexically_relative(bundle).string(), readFileText(entry.path()));
    }
    fs::remove_all(scratch);
    // A marker that names its bundle, to tell served files apart.
    addFile(path + "/coremldata.bin", "coreml:" + path);
    addFile(path + "/weights/weight.bin", std::string(64, 'w'));
    return *this;
}

std::string FakeRepository::listingRoute(const std::string& folder) const {
    // With remote path "r", folder "" maps to "/api/models/r/tree/main" and folder "a" maps to
    // "/api/models/r/tree/main/a".
    return "/api/models/" + remotePath_ + (folder.empty() ? "/tree/main" : "/tree/main/" + folder);
}

std::string FakeRepository::fileRoute(const std::string& path) const {
    // fetchedFiles() recognises file requests by this same prefix.
    return "/" + remotePath_ + "/resolve/main/" + platform::net::percentEncodePath(path);
}

void FakeRepository::publish() {
    // Every folder on the way to a file, with its direct children.
    std::map<std::string, nlohmann::json> listings{{"", nlohmann::json::array()}};
    std::map<std::string, std::set<std::string>> childFolders;
    // For "a/b/f", the file entry goes into the "a/b" listing. The walk then records "a/b" as a
    // child of "a" and "a" as a child of "". It also creates the "a" and "" listings even when
    // they hold no files.
    for (const auto& [path, file] : files_) {
        nlohmann::json entry{{"path", path}, {"type", "file"}};
        if (file.listedSize) entry["size"] = *file.listedSize;
        listings[parentOf(path)].push_back(entry);
        for (std::string child = path; !child.empty();) {
            const std::string parent = parentOf(child);
            if (child != path) childFolders[parent].insert(child);
            listings.try_emplace(parent, nlohmann::json::array());
            child = parent;
        }
    }
    // Folder entries follow the file entries and are listed with size 0. Indexing childFolders
    // here gives an empty set for a folder with no subfolders.
    for (auto& [folder, entries] : listings) {
        for (const auto& child : childFolders[folder]) {
            entries.push_back({{"path", child}, {"type", "directory"}, {"size", 0}});
        }
        server_.route(listingRoute(folder), ScriptedResponse::json(entries.dump()));
    }
    for (const auto& [path, file] : files_) {
        server_.route(fileRoute(path), ScriptedResponse::text(200, file.contents, "application/octet-stream"));
    }
}

std::vector<std::string> FakeRepository::fetchedFiles() const {
    std::vector<std::string> fetched;
    const std::string prefix = "/" + remotePath_ + "/resolve/main/";
    for (const auto& request : server_.requests()) {
        // This is a starts-with test. Listing requests fall outside the prefix, and a request
        // counts even for a path that was never added.
        if (request.path.rfind(prefix, 0) == 0) fetched.push_back(request.path);
    }
    return fetched;
}

// Members are built in declaration order, so server_ exists before its base URL is read here.
FakeRepositoryService::FakeRepositoryService() : registryUrl_("REGISTRY_URL", server_.baseUrl()) {}

FakeRepository& FakeRepositoryService::repository(const std::string& remotePath) {
    // Later calls with the same remote path return the same repository, so files added through
    // either call accumulate.
    auto& slot = repositories_[remotePath];
    if (!slot) slot = std::make_unique<FakeRepository>(server_, remotePath);
    return *slot;
}

}  // namespace tessaro::testing
