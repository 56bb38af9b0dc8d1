#pragma once

namespace platform::system {

// Address of a routine exported anywhere in the running process (the executable's exports and
// every loaded library), or nullptr. No library is loaded by name.
void* lookupProcessSymbol(const char* name);

}  // namespace platform::system
