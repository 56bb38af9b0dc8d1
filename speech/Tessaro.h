#pragma once

namespace tessaro {

// Marks the package; it has no members.
struct Tessaro {};

}  // namespace tessaro
