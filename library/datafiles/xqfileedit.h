// The data file as others write it too: one mechanism for every driver that
// edits its file in place.
//
// XqDataFileGuard keeps what a driver counted its records from (the file's
// identity by name and the size its file object found) and runs the file's
// whole-file locks and its edits:
//
//   - Lock, TryLock, Unlock: the file object's byte-range lock from byte 0
//     to the end however the file grows, counted by the data-file base.
//     Lock waits by the library's one wait policy (XqLockWait) and refuses
//     when it ends. What another object did before the lock was held shows
//     once it is: the guard is marked changed until the driver counts again.
//   - A read (ReadHold): an object that holds no lock of its own reads the
//     file's bytes under the read lock, one take per buffer it loads or
//     record it reads, so that no edit runs under a read in progress and
//     no read sees a record half written.
//   - One edit (HoldForEdit, then Edit): under the object's own write lock,
//     or one taken for this edit alone and given back after it, so that no
//     edit runs while another object holds a read or write lock; the file
//     checked unchanged since the count once the lock is held; the bytes
//     about to change journaled before the first is written; the write; the
//     commit; and the file noted anew as the driver now counts it.
//
// Record numbers and byte offsets hold only for the file as it was counted:
// an edit by record number over a file that another object or program
// wrote or replaced meanwhile is refused until a refresh.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "port/xqport.h"
#include "xqexcept.h"
#include "xqio.h"
#include "xqiointerface.h"
#include "xqjournal.h"

class XqFile;

class XqDataFileGuard {
 public:
  // ---- What the records were counted from ----

  // Notes the file under the name as it is now, with the size the driver
  // counted; the mark goes.
  void Note(const char* sName, uint64_t ullCountedSize);
  // The same with the size the file object finds, pending writes included.
  void Note(XqIOInterface& io);
  // Notes only the file's identity (for drivers that keep their size apart).
  void NoteIdentity(const char* sName) { Note(sName, m_ullCountedSize); }
  uint64_t CountedSize() const { return m_ullCountedSize; }
  // True when the file under the name is not the one noted, or its size is
  // not the size counted.
  bool Differs(const char* sName) const;
  bool Differs(const char* sName, uint64_t ullCountedSize) const;
  // The mark or the file itself says the count no longer holds.
  bool Changed(const char* sName) const { return m_bChanged || Differs(sName); }
  bool Changed(const char* sName, uint64_t ullCountedSize) const {
    return m_bChanged || Differs(sName, ullCountedSize);
  }
  // A lock found the file changed since the count.
  bool Marked() const { return m_bChanged; }
  // After a lock is taken: what another object did before shows now.
  void NoteAfterLock(const char* sName) { NoteAfterLock(sName, m_ullCountedSize); }
  void NoteAfterLock(const char* sName, uint64_t ullCountedSize) {
    if (Differs(sName, ullCountedSize)) m_bChanged = true;
  }
  // True when the name now leads to another file than the one noted (a new
  // file made under the name in its place included): what the driver's
  // descriptor writes would be lost with the old one.
  bool Replaced(const char* sName) const;
  // Refuses an edit by record number over a changed file.
  void CheckUnchanged(const char* sName, const char* sClass) const { CheckUnchanged(sName, m_ullCountedSize, sClass); }
  void CheckUnchanged(const char* sName, uint64_t ullCountedSize, const char* sClass) const;
  const xqport::FileIdentity& Identity() const { return m_identity; }

  // For a refresh: when another program has put a new file under the name,
  // the descriptor still reads the old one and its locks would guard
  // nothing, so the file under the name is opened in its place, with the
  // flags it had but never to create or empty it. Refused while the data
  // file holds locks. whileClosed runs between the close and the open.
  // Returns whether the file was opened again.
  template <class WhileClosed>
  bool ReopenIfReplaced(XqIOInterface& io, const XqFile& file, const char* sClass, WhileClosed&& whileClosed) const;
  bool ReopenIfReplaced(XqIOInterface& io, const XqFile& file, const char* sClass) const {
    return ReopenIfReplaced(io, file, sClass, [] {});
  }

  // ---- Locks ----

  // The whole-file lock, waited for by the one policy; refused with a
  // message naming the file when the wait ends. Counted by the base (only
  // counted while the file is closed). Once held, the file is checked
  // against the size the driver counted (the noted one unless given).
  // A read lock is a reader's look (below): reload, when given, loads again
  // what the driver derives from the file once a killed edit is put back,
  // where the file changed; the mark stays, so that edits by number wait
  // for a refresh.
  void Lock(XqFile& file, XqIOInterface& io, int32_t lLockType, const std::function<void()>& reload = {}) {
    Lock(file, io, lLockType, m_ullCountedSize, reload);
  }
  void Lock(XqFile& file, XqIOInterface& io, int32_t lLockType, uint64_t ullCountedSize,
            const std::function<void()>& reload = {});
  bool TryLock(XqFile& file, XqIOInterface& io, int32_t lLockType, const std::function<void()>& reload = {}) {
    return TryLock(file, io, lLockType, m_ullCountedSize, reload);
  }
  bool TryLock(XqFile& file, XqIOInterface& io, int32_t lLockType, uint64_t ullCountedSize,
               const std::function<void()>& reload = {});

  // ---- A reader's look at the file ----

  // Taking a read lock, Refresh and a read's own hold are one path: first
  // another process's killed edit is put back, as an open puts it back (the
  // journal's own lock keeps two at it apart and waits for an edit under
  // way), or the look is refused naming the journal where this process
  // cannot put it back; then the driver loads again what it derives from
  // the file (its count, its buffers, its blob table) where the file
  // changed. Within the object's own batch nothing is put back: no other
  // edit runs then. Answers whether the file was put back.
  static bool SettleKilledEdit(XqIOInterface& io);
  // Both counts must end together.
  bool Unlock(XqFile& file, XqIOInterface& io, int32_t lLockType, const char* sClass);
  // The same for a driver that concludes its own edits: the base's count
  // goes (ending its batch), then afterBase runs; the byte-range lock goes
  // with the count that held it, also when either fails (onFailure runs
  // first). Once the last write lock went, the file is noted anew
  // (noteFile) unless a lock found it changed by another.
  template <class AfterBase, class OnFailure, class NoteFile>
  bool UnlockConcluding(XqFile& file, XqIOInterface& io, int32_t lLockType, AfterBase&& afterBase,
                        OnFailure&& onFailure, NoteFile&& noteFile);

  // ---- One edit ----

  // The write lock one edit runs under: the object's own write lock when it
  // holds one, else one taken here (waited for by the one policy) and given
  // back when the hold ends. An object that holds only a read lock may not
  // write. Once held, the file must be the one counted.
  class EditHold {
   public:
    EditHold(XqDataFileGuard& guard, XqFile& file, XqIOInterface& io, const char* sClass, bool bCheck = true);
    EditHold(const EditHold&) = delete;
    EditHold& operator=(const EditHold&) = delete;
    ~EditHold();

   private:
    XqIOInterface* m_pIO = nullptr;  // set while a lock of this hold is held
  };
  [[nodiscard]] EditHold HoldForEdit(XqFile& file, XqIOInterface& io, const char* sClass, bool bCheck = true) {
    return EditHold(*this, file, io, sClass, bCheck);
  }
  // The edits of the object's records so far: one for every hold let
  // through (a driver that brackets its edits itself counts them with
  // CountEdit). The field indexes tell by it whether they followed every
  // edit of their object.
  uint64_t EditCount() const { return m_ullEdits; }
  void CountEdit() { ++m_ullEdits; }

  // The read lock one read of the file's bytes runs under, waited for by
  // the one policy and refused when the wait ends. Takes nothing while the
  // object holds a whole-file lock of either type (its own Lock, an edit's
  // hold, an outer read), which covers the read already. Without bWait it
  // only tries: a read that must not wait (a count at open, which another
  // object's run of edits would otherwise keep out) goes on without the lock
  // when it is busy, as a read by an object that holds none always did.
  // Under the lock a read holds no edit runs: a journal beside the file is
  // then a killed edit's, put back before the read (SettleKilledEdit).
  class ReadHold {
   public:
    ReadHold(XqIOInterfaceWithLocking& io, const char* sClass, bool bWait = true);
    // Waits unless the file is opening: an open's look at its first record
    // goes on while another object keeps the file locked between its edits.
    ReadHold(const XqDataFileGuard& guard, XqIOInterfaceWithLocking& io, const char* sClass)
        : ReadHold(io, sClass, !guard.m_bOpening) {}
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;
    ~ReadHold();

   private:
    XqIOInterfaceWithLocking* m_pIO = nullptr;  // set while this hold's lock is held
  };

  // One record of ulLength bytes at ullOffset, read (by read) through the
  // file object's buffer: straight from the buffer when the guard loaded it
  // under the read lock and it holds the record whole, or when the object
  // holds a whole-file lock; else under a ReadHold from a buffer loaded
  // anew from the record on. So a reader in order takes one lock per
  // buffer, and no record it reads is part one state of the file and part
  // another.
  template <class Read>
  void ReadRecordAt(XqIO& io, uint64_t ullOffset, uint32_t ulLength, const char* sClass, Read&& read);

  // While set, reads do not wait for the read lock (see ReadHold).
  void SetOpening(bool bOpening) { m_bOpening = bOpening; }
  bool Opening() const { return m_bOpening; }

  // Runs an edit under the rollback journal of the given ranges, then notes
  // the file as the driver now counts it (noteFile). An edit put back leaves
  // the file as counted but its times moved on, so it is noted then too; a
  // journal that could not begin touched nothing. ullLongest: how long the
  // edit can make the file (XqRollbackJournal::kKeepsLength for one that
  // only overwrites bytes inside it; unknown for one that may cut it).
  template <class Edit, class NoteFile>
  static void Journaled(XqIOInterface& io, const std::vector<XqRollbackJournal::Range>& ranges, Edit&& edit,
                        NoteFile&& noteFile, uint64_t ullLongest = XqRollbackJournal::kUnknownLength);
  // The same for a driver that follows a written edit itself: only an edit
  // that failed once begun runs afterFailure (whose own failure is
  // dropped). ullLength is the length an append's journal restores (the
  // length as counted, within the object's own batch).
  template <class Edit, class AfterFailure>
  static void JournaledEdit(XqIOInterface& io, const std::vector<XqRollbackJournal::Range>& ranges, Edit&& edit,
                            AfterFailure&& afterFailure, uint64_t ullLength = XqRollbackJournal::kUnknownLength,
                            uint64_t ullLongest = XqRollbackJournal::kUnknownLength);

  // The edits of write locks an object still holds when it goes are made
  // durable here, through its data file: the base destructor, which would
  // do it otherwise, runs once the driver's file object is gone. The first
  // failure is returned, for the destructor to pass on.
  static std::exception_ptr EndHeldBatches(const XqFile& file) noexcept;
  // For a driver's destructor: the edits of write locks still held are made
  // durable (a batch that cannot be is undone by its journal, now or at the
  // next open, as after a kill), then the driver's own files are closed
  // (closeFiles). Never throws: what fails here was reported already, or
  // is reported by Close, which a caller who must know calls.
  static void EndAtDestruction(const XqFile& file, const std::function<void()>& closeFiles) noexcept;

  // The refusal of a lock or an edit while another object holds the file.
  [[noreturn]] static void RefuseBusy(const char* sName, const char* sClass);
  // The refusal of an edit by an object that holds only a read lock, the
  // same in every driver.
  [[noreturn]] static void RefuseReadLocked(const char* sName, const char* sClass);
  // Refuses the edit when the object holds a read lock and no write lock.
  static void CheckMayWrite(const XqFile& file, const char* sClass);
  // The failure of the byte-range unlock after the last write lock's batch
  // was made whole: the edits stand, and the message says so.
  [[noreturn]] static void ReportLockKept(const XqFile& file, const XqException& cause);

 private:
  static int HeldLocks(const XqFile& file);
  static uint16_t ExclusiveCount(const XqFile& file);
  static uint16_t SharedCount(const XqFile& file);
  static bool BaseUnlock(XqFile& file, int32_t lLockType);
  // What another object did before the lock was held shows now; within this
  // object's own batch the file changes under its own edits only.
  // A read lock that is the object's first is a reader's look (see Lock).
  void NoteLocked(XqFile& file, XqIOInterface& io, int32_t lLockType, uint64_t ullCountedSize,
                  const std::function<void()>& reload);
  static const char* NameOf(const XqFile& file);

  xqport::FileIdentity m_identity;
  uint64_t m_ullLockedFill = UINT64_MAX;  // the buffer load ReadRecordAt made under the read lock
  bool m_bOpening = false;
  uint64_t m_ullCountedSize = 0;
  bool m_bChanged = false;
  uint64_t m_ullEdits = 0;
};

template <class WhileClosed>
bool XqDataFileGuard::ReopenIfReplaced(XqIOInterface& io, const XqFile& file, const char* sClass,
                                       WhileClosed&& whileClosed) const {
  if (!Replaced(io.GetFileName())) return false;
  if (HeldLocks(file) != 0)
    XqGenerateFileException("\"%s\" has been replaced; unlock it and refresh it again", sClass, NameOf(file),
                            NameOf(file));
  const int32_t lFlags = io.GetFlags() & ~(XqIOInterface::kCreate | XqIOInterface::kTruncate);
  io.Close();
  whileClosed();
  io.Open(NameOf(file), lFlags);
  return true;
}

template <class AfterBase, class OnFailure, class NoteFile>
bool XqDataFileGuard::UnlockConcluding(XqFile& file, XqIOInterface& io, int32_t lLockType, AfterBase&& afterBase,
                                       OnFailure&& onFailure, NoteFile&& noteFile) {
  const uint16_t usExclusive = ExclusiveCount(file);
  const uint16_t usShared = SharedCount(file);
  auto releaseRange = [&] {
    if (io.IsOpen() && (usExclusive != ExclusiveCount(file) || usShared != SharedCount(file)))
      io.UnLock(lLockType, 0, 0);
  };
  bool bLast = false;
  try {
    bLast = BaseUnlock(file, lLockType);
    afterBase();
  } catch (XqException&) {
    onFailure();
    try {
      releaseRange();
    } catch (XqException&) {
    }
    throw;
  }
  // Under the write lock the file was the object's alone and its stamp was
  // not kept up; the batch is on disk now, as this object counted it.
  if (usExclusive > 0 && ExclusiveCount(file) == 0 && io.IsOpen() && !m_bChanged) noteFile();
  try {
    releaseRange();
  } catch (XqException& e) {
    if (usExclusive > 0 && ExclusiveCount(file) == 0) ReportLockKept(file, e);
    throw;
  }
  return bLast;
}

template <class Edit, class NoteFile>
void XqDataFileGuard::Journaled(XqIOInterface& io, const std::vector<XqRollbackJournal::Range>& ranges, Edit&& edit,
                                NoteFile&& noteFile, uint64_t ullLongest) {
  JournaledEdit(io, ranges, edit, noteFile, XqRollbackJournal::kUnknownLength, ullLongest);
  noteFile();
}

template <class Edit, class AfterFailure>
void XqDataFileGuard::JournaledEdit(XqIOInterface& io, const std::vector<XqRollbackJournal::Range>& ranges,
                                    Edit&& edit, AfterFailure&& afterFailure, uint64_t ullLength,
                                    uint64_t ullLongest) {
  bool bBegun = false;
  try {
    XqRollbackJournal::Run(
        io, ranges,
        [&] {
          bBegun = true;
          edit();
          // The edit's bytes leave the buffer while its journal can still put
          // them back: a write-back that failed later would be reported by the
          // next call, and the buffer kept for it written after all.
          io.Flush();
        },
        ullLength, ullLongest);
  } catch (XqException&) {
    if (bBegun) {
      try {
        afterFailure();
      } catch (XqException&) {
      }
    }
    throw;
  }
}

template <class Read>
void XqDataFileGuard::ReadRecordAt(XqIO& io, uint64_t ullOffset, uint32_t ulLength, const char* sClass, Read&& read) {
  // Under a whole-file lock of the object's own, the buffer is read as it
  // stands: no one else writes meanwhile.
  if ((io.GetFillCount() == m_ullLockedFill && io.Buffers(ullOffset, ulLength)) || io.HoldsWholeFile()) {
    // Reading in order needs no positioning (which would empty the buffer).
    if (io.Tell64() != ullOffset) io.Seek64Absolute(ullOffset);
    read();
    return;
  }
  const ReadHold hold(*this, io, sClass);
  io.FillFrom(ullOffset);
  read();
  if (!m_bOpening) m_ullLockedFill = io.GetFillCount();
}
