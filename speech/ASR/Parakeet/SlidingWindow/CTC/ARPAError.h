#pragma once

#include <filesystem>
#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// Errors of reading an ARPA language model.
class ARPAError : public Error {
public:
    enum class Case { cannotOpen, notRegularFile };

    static ARPAError cannotOpen(std::string path);
    // A folder, named pipe, device or socket: nothing a reader could finish. kind names it ("a
    // named pipe (FIFO)").
    static ARPAError notRegularFile(std::string path, const std::string& kind);

    Case kind() const noexcept { return kind_; }
    // The path of the file that could not be opened or read.
    const std::string& path() const noexcept { return path_; }

private:
    ARPAError(Case kind, std::string description, std::string path)
        : Error(std::move(description)), kind_(kind), path_(std::move(path)) {}

    Case kind_;
    std::string path_;
};

}  // namespace tessaro
