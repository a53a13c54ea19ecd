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
#include <vector>

#include "port/xqport.h"
#include "xqjournal.h"
#include "xqexcept.h"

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

 private:
  xqport::FileStatus m_status;
  bool m_bChanged = false;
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

}  // namespace xqdriver
