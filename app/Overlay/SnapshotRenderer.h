#pragma once

#include <string>

// Renders overlay states off screen into "learned-chip.png", "family.png" and
// "learned-words.png", for review without dictating. Main thread only.
namespace morvane::SnapshotRenderer {

// Renders the three files into the folder (a leading "~" is the home folder; missing folders are
// made) and writes "snapshots written to <folder>" to standard error. Never fails: only a view
// that gives no image is reported ("render failed: <file>").
void renderAll(const std::string& toDir);

}  // namespace morvane::SnapshotRenderer
