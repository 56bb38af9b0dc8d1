#pragma once

#include <filesystem>

// The file-system steps of the Kokoro chain's asset code.
namespace tessaro::kokoroAne {

// The plain existence test every file of the chain is checked with: something stands at the path
// (a link counts by what it points to). Never throws.
bool isPresent(const std::filesystem::path& path);

}  // namespace tessaro::kokoroAne
