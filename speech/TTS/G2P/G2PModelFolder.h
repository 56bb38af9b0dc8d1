#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "platform/concurrency/TaskLocal.h"

namespace tessaro {

// The folder the grapheme-to-phoneme models read their files from. A Kokoro synthesis binds the
// Kokoro folder of its models directory for its extent (seen by every task-group child it starts);
// unbound, it is the synthesis cache's Kokoro folder (TtsModels::kokoroDirectory()).
class G2PModelFolder {
public:
    G2PModelFolder() = delete;

    // Runs the operation with the folder bound; none binds the default folder.
    template <class Operation>
    static decltype(auto) withFolder(std::optional<std::filesystem::path> folder, Operation&& operation) {
        return bound().withValue(std::move(folder), std::forward<Operation>(operation));
    }
    // The bound folder, else the default one; throws the cache root's error for the default.
    static std::filesystem::path current();

private:
    static const platform::concurrency::TaskLocal<std::optional<std::filesystem::path>>& bound();
};

}  // namespace tessaro
