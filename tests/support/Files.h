#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tessaro::testing {

// Writes the bytes as the whole file, creating missing folders; throws when it cannot.
void writeFileContents(const std::filesystem::path& path, std::string_view contents);
// The whole file's bytes; throws when it cannot be read.
std::string readFileContents(const std::filesystem::path& path);

// Makes a named pipe (FIFO) at the path, creating missing folders; throws when it cannot.
void makeNamedPipe(const std::filesystem::path& path);
// Runs the call, which opens the named pipe at the path for reading. A reader that waits for a
// writer is let go at the deadline: the pipe is opened for writing and closed, so the reader
// sees an empty file. Returns whether the call had to be let go.
bool blocksOnNamedPipe(const std::filesystem::path& path, const std::function<void()>& call);

}  // namespace tessaro::testing
