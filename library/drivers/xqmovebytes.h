// Moving bytes within a data file, for the drivers that edit their files in
// place: read and written again in blocks of 1 MiB.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "xqiointerface.h"

namespace xqdriver {

inline constexpr uint32_t kMoveBlock = 1u << 20;

// Moves ullCount bytes from ullSource to ullDestination within the file;
// from their end when they move up, so that no byte is overwritten before
// it is read.
inline void MoveBytes(XqIOInterface& io, uint64_t ullDestination, uint64_t ullSource, uint64_t ullCount) {
  if (ullCount == 0 || ullDestination == ullSource) return;
  std::vector<char> block(static_cast<size_t>(std::min<uint64_t>(kMoveBlock, ullCount)));
  auto move = [&](uint64_t ullDone, uint32_t n) {
    io.ReadFrom(ullSource + ullDone, block.data(), n, true);
    io.WriteTo(ullDestination + ullDone, block.data(), n);
  };
  if (ullDestination > ullSource) {
    for (uint64_t ull = ullCount; ull > 0;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block.size(), ull));
      ull -= n;
      move(ull, n);
    }
  } else {
    for (uint64_t ull = 0; ull < ullCount;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block.size(), ullCount - ull));
      move(ull, n);
      ull += n;
    }
  }
}

}  // namespace xqdriver
