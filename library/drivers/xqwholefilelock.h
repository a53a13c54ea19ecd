// The whole-file lock of drivers that lock their data file as one range:
// the file object's byte-range lock (offset 0, length 0: to the end however
// the file grows), counted by the data-file base class, and an unlock that
// checks both counts end together.
#pragma once

#include <cstdint>

#include "xqfile.h"
#include "xqiointerface.h"

namespace xqdriver {

inline void LockWholeFile(XqFile& file, XqIOInterface& io, int32_t lLockType) {
  io.Lock(lLockType, 0, 0);
  file.XqFile::Lock(lLockType);
}

inline bool TryLockWholeFile(XqFile& file, XqIOInterface& io, int32_t lLockType) {
  if (!io.TryLock(lLockType, 0, 0)) return false;
  file.XqFile::Lock(lLockType);
  return true;
}

inline bool UnlockWholeFile(XqFile& file, XqIOInterface& io, int32_t lLockType, const char* sClass) {
  const bool a = io.UnLock(lLockType, 0, 0);
  const bool b = file.XqFile::Unlock(lLockType);
  if (a != b) XqGenerateException("XqIO and XqFile lock counts do not match", sClass);
  return a;
}

}  // namespace xqdriver
