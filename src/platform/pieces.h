// Walking a byte range in pieces small enough for a system call's count type. Internal to
// platform.
#pragma once

#include <algorithm>
#include <cstddef>

namespace vantor {

// Calls `step(offset, count)` for consecutive pieces of at most `limit` bytes that together
// cover `total` bytes, and stops at the first step that returns false. Returns true when every
// step succeeded (and for a total of 0).
template <class Step>
bool forEachPiece(std::size_t total, std::size_t limit, Step step) {
  for (std::size_t done = 0; done < total;) {
    const std::size_t count = std::min(total - done, limit);
    if (!step(done, count)) return false;
    done += count;
  }
  return true;
}

}  // namespace vantor
