#include "xqfileedit.h"

#include "xqfile.h"

namespace {
constexpr const char* kClass = "XqDataFileGuard";
}  // namespace

int XqDataFileGuard::HeldLocks(const XqFile& file) { return file.GetExclusiveLockCount() + file.GetSharedLockCount(); }

const char* XqDataFileGuard::NameOf(const XqFile& file) { return file.GetFileName(); }
uint16_t XqDataFileGuard::ExclusiveCount(const XqFile& file) { return file.GetExclusiveLockCount(); }
uint16_t XqDataFileGuard::SharedCount(const XqFile& file) { return file.GetSharedLockCount(); }
bool XqDataFileGuard::BaseUnlock(XqFile& file, int32_t lLockType) { return file.XqFile::Unlock(lLockType); }

void XqDataFileGuard::Note(const char* sName, uint64_t ullCountedSize) {
  m_bChanged = false;
  m_ullCountedSize = ullCountedSize;
  // By name: a file replaced under the name is a change too, though the
  // driver's descriptor still reads the old one.
  if (!xqport::StatPath(sName, m_identity)) m_identity = xqport::FileIdentity{};
}

void XqDataFileGuard::Note(XqIOInterface& io) {
  io.Flush();
  Note(io.GetFileName(), io.GetFileSize64());
}

bool XqDataFileGuard::Differs(const char* sName) const { return Differs(sName, m_ullCountedSize); }

bool XqDataFileGuard::Differs(const char* sName, uint64_t ullCountedSize) const {
  xqport::FileIdentity now;
  if (!xqport::StatPath(sName, now)) return true;
  return !(now == m_identity) || now.ullSize != ullCountedSize;
}

bool XqDataFileGuard::Replaced(const char* sName) const {
  xqport::FileIdentity now;
  if (!xqport::StatPath(sName, now)) return true;
  return !now.SameFileAs(m_identity);
}

void XqDataFileGuard::CheckUnchanged(const char* sName, uint64_t ullCountedSize, const char* sClass) const {
  if (Changed(sName, ullCountedSize))
    XqGenerateException("\"%s\" has changed since its records were counted; refresh it before editing", sClass, sName);
}

void XqDataFileGuard::RefuseBusy(const char* sName, const char* sClass) {
  XqGenerateFileException("\"%s\" is in use by another user; try again later", sClass, sName, sName);
}

void XqDataFileGuard::RefuseReadLocked(const char* sName, const char* sClass) {
  XqGenerateFileException("\"%s\" is under a shared lock; no writes are allowed", sClass, sName, sName);
}

void XqDataFileGuard::ReportLockKept(const XqFile& file, const XqException& cause) {
  XqGenerateFileException("The edits of \"%s\" are made and stand, but its lock could not be given back: %s", kClass,
                          NameOf(file), NameOf(file), cause.GetErrorMessage());
}

void XqDataFileGuard::CheckMayWrite(const XqFile& file, const char* sClass) {
  if (file.GetExclusiveLockCount() == 0 && file.GetSharedLockCount() != 0) RefuseReadLocked(NameOf(file), sClass);
}

void XqDataFileGuard::NoteLocked(XqFile& file, XqIOInterface& io, int32_t lLockType, uint64_t ullCountedSize,
                                 const std::function<void()>& reload) {
  if (XqRollbackJournal::HoldsBatchJournal(io)) return;
  // The object's first whole-file lock, a read lock: a reader's look. A
  // lock held before kept every edit out since.
  if (reload && (lLockType & XqIOInterface::kLockWrite) == 0 && HeldLocks(file) == 0) {
    try {
      const bool bPutBack = SettleKilledEdit(io);
      // A file put in the name's place is read only after a refresh (which
      // opens it): this object's lock holds the old one.
      if ((bPutBack || Differs(io.GetFileName(), ullCountedSize)) && !Replaced(io.GetFileName())) {
        reload();
        // Record numbers may have moved: edits by number wait for a refresh.
        m_bChanged = true;
        return;
      }
    } catch (XqException&) {
      try {
        io.UnLock(lLockType, 0, 0);
      } catch (XqException&) {
      }
      throw;
    }
  }
  NoteAfterLock(io.GetFileName(), ullCountedSize);
}

bool XqDataFileGuard::SettleKilledEdit(XqIOInterface& io) {
  if (!io.IsOpen() || XqRollbackJournal::HoldsBatchJournal(io)) return false;
  const char* sName = io.GetFileName();
  if (!XqRollbackJournal::HasLeftover(sName)) return false;
  return XqRollbackJournal::Recover(sName);
}

void XqDataFileGuard::Lock(XqFile& file, XqIOInterface& io, int32_t lLockType, uint64_t ullCountedSize,
                           const std::function<void()>& reload) {
  if (io.IsOpen()) {
    if (!io.WaitLock(lLockType, 0, 0)) RefuseBusy(file.GetFileName(), kClass);
    NoteLocked(file, io, lLockType, ullCountedSize, reload);
  }
  file.XqFile::Lock(lLockType);
}

bool XqDataFileGuard::TryLock(XqFile& file, XqIOInterface& io, int32_t lLockType, uint64_t ullCountedSize,
                              const std::function<void()>& reload) {
  if (io.IsOpen()) {
    if (!io.TryLock(lLockType, 0, 0)) {
      // A refused try leaves its range, never held, in the table, where it
      // would stand in the way of a lock of the other type.
      io.UnLock(lLockType, 0, 0);
      return false;
    }
    NoteLocked(file, io, lLockType, ullCountedSize, reload);
  }
  file.XqFile::Lock(lLockType);
  return true;
}

bool XqDataFileGuard::Unlock(XqFile& file, XqIOInterface& io, int32_t lLockType, const char* sClass) {
  // The batch of edits ends (made durable, its journal concluded, or undone
  // whole) while the lock still keeps others out: let go first, the edit of
  // another process that takes the lock would find the journal still in use
  // and be refused. The lock goes either way.
  bool b = false;
  try {
    b = file.XqFile::Unlock(lLockType);
  } catch (XqException&) {
    // The batch's own failure (or its commits' settling) says what became
    // of the edits; a lock that cannot be given back after it says less.
    try {
      io.UnLock(lLockType, 0, 0);
    } catch (XqException&) {
    }
    throw;
  }
  bool a = false;
  try {
    a = io.UnLock(lLockType, 0, 0);
  } catch (XqException& e) {
    if ((lLockType & XqIOInterface::kLockWrite) != 0 && b) ReportLockKept(file, e);
    throw;
  }
  if (a != b) XqGenerateException("XqIO and XqFile lock counts do not match", sClass);
  return a;
}

XqDataFileGuard::EditHold::EditHold(XqDataFileGuard& guard, XqFile& file, XqIOInterface& io, const char* sClass,
                                    bool bCheck) {
  if (file.GetExclusiveLockCount() == 0) {
    CheckMayWrite(file, sClass);
    // No edit runs while another object reads or edits the file under its
    // lock: waited for, then refused.
    if (!io.WaitLock(XqIOInterface::kLockWrite, 0, 0)) RefuseBusy(file.GetFileName(), sClass);
    m_pIO = &io;
  }
  // What another object wrote before the lock was held shows now.
  if (bCheck) {
    try {
      guard.CheckUnchanged(io.GetFileName(), sClass);
    } catch (XqException&) {
      if (m_pIO) m_pIO->UnLock(XqIOInterface::kLockWrite, 0, 0);
      m_pIO = nullptr;
      throw;
    }
  }
  guard.CountEdit();
}

namespace {
// A hold's whole-file lock given back where no failure may pass.
void GiveBack(XqIOInterface* pIO, int32_t lLockType) noexcept {
  if (!pIO) return;
  try {
    pIO->UnLock(lLockType, 0, 0);
  } catch (XqException&) {
    // The lock goes with the descriptor at the latest.
  }
}
}  // namespace

XqDataFileGuard::EditHold::~EditHold() { GiveBack(m_pIO, XqIOInterface::kLockWrite); }

XqDataFileGuard::ReadHold::ReadHold(XqIOInterfaceWithLocking& io, const char* sClass, bool bWait) {
  if (!io.IsOpen() || io.HoldsWholeFile()) return;
  if (!bWait) {
    if (io.TryLock(XqIOInterface::kLockRead, 0, 0)) {
      m_pIO = &io;
    } else {
      io.UnLock(XqIOInterface::kLockRead, 0, 0);  // the refused range stays out of the table
      return;
    }
  } else {
    if (!io.WaitLock(XqIOInterface::kLockRead, 0, 0)) RefuseBusy(io.GetFileName(), sClass);
    m_pIO = &io;
  }
  try {
    SettleKilledEdit(io);
  } catch (XqException&) {
    GiveBack(m_pIO, XqIOInterface::kLockRead);
    m_pIO = nullptr;
    throw;
  }
}

XqDataFileGuard::ReadHold::~ReadHold() { GiveBack(m_pIO, XqIOInterface::kLockRead); }

std::exception_ptr XqDataFileGuard::EndHeldBatches(const XqFile& file) noexcept {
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

void XqDataFileGuard::EndAtDestruction(const XqFile& file, const std::function<void()>& closeFiles) noexcept {
  (void)EndHeldBatches(file);
  try {
    closeFiles();
  } catch (...) {
  }
}
