#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tessaro {

// Byte-pair merging over `count` symbols, lowest rank first. `rankOf(left, right)` gives the rank
// of the pair formed by the symbols now at those positions (none when no rule joins them);
// `merge(left, right)` joins the right symbol into the left one. Every pair of one rank is merged
// from the left before any pair a merge makes is considered, which gives the symbols of rebuilding
// the whole sequence once per rank, at a cost that grows with the merges made rather than with the
// length times the merges. Returns the positions of the symbols left, in order.
std::vector<size_t> mergeBytePairs(size_t count,
                                   const std::function<std::optional<int64_t>(size_t left, size_t right)>& rankOf,
                                   const std::function<void(size_t left, size_t right)>& merge);

}  // namespace tessaro
