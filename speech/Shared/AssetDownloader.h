#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/HttpSession.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Error.h"

namespace tessaro {

// Fetches one file (a lexicon, a voice, a tokenizer…) to a local destination unless it is
// already there. Keeps no state; several descriptors may be ensured at once from any threads.
class AssetDownloader {
public:
    // Receives the body and the destination; may throw. Called on the ensuring thread.
    using DataWriter = std::function<void(const std::vector<uint8_t>& body, const std::filesystem::path& destination)>;
    // Receives the downloaded temporary file (in the destination's folder) and the destination;
    // may throw. A temporary file the mover leaves in place is removed afterwards.
    using FileMover =
        std::function<void(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination)>;

    // How the body reaches the destination: from memory, or moved from a downloaded file.
    struct TransferMode {
        enum class Case { data, file };
        Case kind = Case::data;
        DataWriter writer;  // data
        FileMover mover;    // file

        static TransferMode data(DataWriter writer) { return {Case::data, std::move(writer), {}}; }
        static TransferMode file(FileMover mover) { return {Case::file, {}, std::move(mover)}; }
    };

    struct Descriptor {
        std::string description;  // names the file in log lines and errors
        std::string remoteURL;
        std::filesystem::path destinationURL;
        bool skipIfExists = true;
        TransferMode transferMode;
    };

    class Error : public tessaro::Error {
    public:
        enum class Case { invalidResponse };
        // statusCode is -1 when there was no HTTP status.
        static Error invalidResponse(std::string description, int statusCode);
        Case kind() const noexcept { return Case::invalidResponse; }
        const std::string& assetDescription() const noexcept { return assetDescription_; }
        int statusCode() const noexcept { return statusCode_; }

    private:
        Error(std::string description, int statusCode);
        std::string assetDescription_;
        int statusCode_;
    };

    // Writes the bytes atomically: a temporary file renamed over the destination.
    static void defaultDataWriter(const std::vector<uint8_t>& body, const std::filesystem::path& destination);
    // Renames the temporary file over the destination in one step; a failed move keeps what was
    // there.
    static void defaultFileMover(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination);

    // The destination, fetched first unless skipIfExists and something is there already.
    static std::filesystem::path ensure(const Descriptor& descriptor, const platform::net::HttpSession& session,
                                        const AppLogger& logger);
};

}  // namespace tessaro
