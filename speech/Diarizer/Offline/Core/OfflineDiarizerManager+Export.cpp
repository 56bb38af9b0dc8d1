/*
 * Writes embeddings and their cluster assignments to a JSON file. Each TimedEmbedding becomes one
 * record with its chunk, speaker, frames, times, both vectors and its cluster. All records are
 * serialised in memory first, and only then is the file opened and written through raw POSIX
 * calls. Because serialisation comes before the open, a value JSON cannot represent leaves an
 * existing file untouched.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"

#include <cerrno>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "platform/foundation/Json.h"
#include "platform/foundation/PlatformError.h"

namespace tessaro {

namespace {

using platform::foundation::PlatformError;
using platform::foundation::PlatformException;

// One plain write that creates or truncates the file (no atomic replace).
void writeExportFile(const std::filesystem::path& path, const std::string& bytes) {
    // O_TRUNC empties an existing file at open, so a later write failure leaves a partial file;
    // mode 0644 applies only when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw PlatformException(PlatformError::posix("open", errno, path));
    size_t written = 0;
    while (written < bytes.size()) {
        // write may accept fewer bytes than asked, so the loop resumes from the written offset
        // until every byte is out; on EINTR it retries the same slice.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            const int error = errno;
            ::close(fd);
            throw PlatformException(PlatformError::posix("write", error, path));
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw PlatformException(PlatformError::posix("close", errno, path));
}

}  // namespace

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<int64_t>& assignments, const std::string& path) const {
    // Each record's keys in the order of its fields.
    using platform::foundation::OrderedJson;
    OrderedJson records = OrderedJson::array();
    for (size_t i = 0; i < embeddings.size(); ++i) {
        const auto& embedding = embeddings[i];
        std::vector<double> raw;
        raw.reserve(embedding.embedding256.size());
        for (const float value : embedding.embedding256) raw.push_back(platform::foundation::jsonNumber(value));
        // An embedding with no matching entry in assignments gets cluster -1 instead of causing a
        // failure.
        records.push_back(OrderedJson{{"chunkIndex", embedding.chunkIndex},
                               {"speakerIndex", embedding.speakerIndex},
                               {"startFrame", embedding.startFrame},
                               {"endFrame", embedding.endFrame},
                               {"startTime", embedding.startTime},
                               {"endTime", embedding.endTime},
                               {"embedding256", std::move(raw)},
                               {"rho128", embedding.rho128},
                               {"cluster", i < assignments.size() ? assignments[i] : int64_t{-1}}});
    }
    // Throws for a NaN or an infinity before anything is written.
    const std::string text = platform::foundation::writeJson(records);
    writeExportFile(std::filesystem::absolute(path), text);
    logger_.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace tessaro
