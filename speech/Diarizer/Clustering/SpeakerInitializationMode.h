#pragma once

namespace tessaro {

// What seeding does with a known speaker whose id is already stored: reset clears the database
// first; merge folds the known speaker into the stored one; overwrite replaces it; skip keeps it.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace tessaro
