// The changed-file guard of the drivers that edit their data file in place.
//
// Record numbers and byte offsets hold only for the file as it was counted.
// The stamp notes that file by name (size, modification time in nanoseconds,
// inode, change time); an edit by record number over a file that differs,
// because another object or program wrote or replaced it, is refused until
// the driver counts again. A lock that finds the file changed marks the stamp
// for good, so that the refusal holds until that count.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "port/xqport.h"
#include "xqexcept.h"
#include "xqfile.h"
#include "xqjournal.h"
#include "xqwholefilelock.h"

namespace xqdriver {

class FileStamp {
 public:
  // Notes the file under the name as it is now; the mark goes.
  void Take(const char* sName) {
    m_bChanged = false;
    // By name: a file replaced under the name is a change too, though the
    // driver's descriptor still reads the old one.
    if (!xqport::StatPath(sName, m_status)) m_status = xqport::FileStatus{};
  }
  // True when the file under the name is not the one noted, or its size is
  // not the size the driver counted.
  bool Differs(const char* sName, uint64_t ullCountedSize) const {
    xqport::FileStatus now;
    if (!xqport::StatPath(sName, now)) return true;
    return !(now == m_status) || now.ullSize != ullCountedSize;
  }
  // The mark or the file itself says the count no longer holds.
  bool Changed(const char* sName, uint64_t ullCountedSize) const {
    return m_bChanged || Differs(sName, ullCountedSize);
  }
  // A lock found the file changed since the count.
  bool Marked() const { return m_bChanged; }
  // After a lock is taken: what another object did before shows now.
  void NoteAfterLock(const char* sName, uint64_t ullCountedSize) {
    if (Differs(sName, ullCountedSize)) m_bChanged = true;
  }
  // True when the name now leads to another file than the one noted: an
  // append through the driver's descriptor would be lost with the old file.
  bool Replaced(const char* sName) const {
    xqport::FileStatus now;
    if (!xqport::StatPath(sName, now)) return true;
    return now.ullDevice != m_status.ullDevice || now.ullInode != m_status.ullInode;
  }
  // Refuses an edit by record number over a changed file.
  void CheckUnchanged(const char* sName, uint64_t ullCountedSize, const char* sClass) const {
    if (Changed(sName, ullCountedSize))
      XqGenerateException("\"%s\" has changed since its records were counted; refresh it before editing", sClass,
                          sName);
  }
  // For a refresh: when another program has put a new file under the name,
  // the descriptor still reads the old one and its locks would guard
  // nothing, so the file under the name is opened in its place, with the
  // flags it had but never to create or empty it. Refused while the data
  // file holds locks. whileClosed runs between the close and the open.
  // Returns whether the file was opened again.
  template <class WhileClosed>
  bool ReopenIfReplaced(XqIOInterface& io, const XqFile& file, const char* sClass, WhileClosed&& whileClosed) const {
    if (!Replaced(io.GetFileName())) return false;
    if (file.GetExclusiveLockCount() != 0 || file.GetSharedLockCount() != 0)
      XqGenerateFileException("\"%s\" has been replaced; unlock it and refresh it again", sClass,
                              file.GetFileName(), file.GetFileName());
    const int32_t lFlags = io.GetFlags() & ~(XqIOInterface::kCreate | XqIOInterface::kTruncate);
    io.Close();
    whileClosed();
    io.Open(file.GetFileName(), lFlags);
    return true;
  }
  bool ReopenIfReplaced(XqIOInterface& io, const XqFile& file, const char* sClass) const {
    return ReopenIfReplaced(io, file, sClass, [] {});
  }

 private:
  xqport::FileStatus m_status;
  bool m_bChanged = false;
};

// The stamp of a driver that counts its records from the file's size, with
// that size, and its whole-file locks that look at the stamp once held.
class CountedStamp {
 public:
  // Notes the file and its size as they are now, pending writes included.
  void Take(XqIOInterface& io) {
    io.Flush();
    m_ullCountedSize = io.GetFileSize64();
    m_stamp.Take(io.GetFileName());
  }
  void CheckUnchanged(XqIOInterface& io, const char* sClass) const {
    m_stamp.CheckUnchanged(io.GetFileName(), m_ullCountedSize, sClass);
  }
  // What another object did before the lock was held shows now.
  void Lock(XqFile& file, XqIOInterface& io, int32_t lLockType) {
    LockWholeFile(file, io, lLockType);
    m_stamp.NoteAfterLock(io.GetFileName(), m_ullCountedSize);
  }
  bool TryLock(XqFile& file, XqIOInterface& io, int32_t lLockType) {
    if (!TryLockWholeFile(file, io, lLockType)) return false;
    m_stamp.NoteAfterLock(io.GetFileName(), m_ullCountedSize);
    return true;
  }
  const FileStamp& Stamp() const { return m_stamp; }

 private:
  FileStamp m_stamp;
  uint64_t m_ullCountedSize = 0;
};

// Runs an edit under the rollback journal of the given ranges, then notes the
// file as the driver now counts it (noteFile). An edit put back leaves the
// file as counted but its times moved on, so it is noted then too; a journal
// that could not begin touched nothing.
template <class Edit, class Note>
void JournaledEdit(XqIOInterface& io, const std::vector<XqRollbackJournal::Range>& ranges, Edit&& edit,
                   Note&& noteFile) {
  bool bBegun = false;
  try {
    XqRollbackJournal::Run(io, ranges, [&] {
      bBegun = true;
      edit();
    });
  } catch (XqException&) {
    if (bBegun) {
      try {
        noteFile();
      } catch (XqException&) {
      }
    }
    throw;
  }
  noteFile();
}

// The edits of write locks an object still holds when it goes are made
// durable here, through its data file: the base destructor, which would do
// it otherwise, runs once the driver's file object is gone. The first
// failure is returned, for the destructor to pass on.
inline std::exception_ptr EndHeldBatches(const XqFile& file) noexcept {
  std::exception_ptr failure;
  for (uint16_t us = file.GetExclusiveLockCount(); us > 0; --us) {
    try {
      XqRollbackJournal::EndBatch(file.GetFileName());
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  return failure;
}

}  // namespace xqdriver
