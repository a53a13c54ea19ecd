// A clustered file shared with other objects and processes: its locks, the
// check that the file is still the one this object counted, and the runs of
// edits that are journaled and written as a whole.
//
// Locks: open-file-description locks on two bytes far beyond any data, on a
// descriptor of the data file that the object owns. The edit byte is held
// alone by the one writer, for one edit or for a run under Lock(write); the
// commit byte is shared by readers for each read and taken alone by the
// writer only while it writes the files, so readers never see half of a run.
//
// A run: while it lasts, the provider and the index change copies of their
// pages in memory (padoverlay.h) and the files stay as they were. Writing it
// journals the old content of every changed page of the data file and of the
// index file in one journal (with the blob store's, for a single edit of a
// file with blobs), writes the pages and removes the journal, which makes the
// run whole: a kill before leaves the journal, which puts every file back.
// A logged transaction's run past the budget is written in parts under one
// journal kept to its commit. Journals of an older version, one per file,
// are still put back: the data file's together with the index file's; an
// index file's alone belongs to a run that was whole, and is removed.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "padfile.h"
#include "xqblobfile.h"
#include "xqiounbuffered.h"
#include "xqjournal.h"
#include "xqprogress.h"

namespace {

constexpr const char* kClass = "PADFileClustered";
constexpr uint64_t kEditByte = PADFileClustered::kEditLockByte;
constexpr uint64_t kCommitByte = PADFileClustered::kCommitLockByte;

// The pages of one file that a run changed, and their places.
struct Plan {
  std::vector<XqRollbackJournal::Range> ranges;  // old bytes to journal
  std::vector<std::pair<uint64_t, const char*>> writes;
  uint64_t ullOldLength = 0;
  uint64_t ullNewLength = 0;
  uint32_t ulPage = 0;
  bool Changed() const { return !writes.empty() || ullOldLength != ullNewLength; }
};

// What differs from the file's own bytes (a page the run only read is
// not written), compared in memory; and what a shorter file cuts off.
template <class SameAsFile>
Plan MakePlan(const PADPageOverlay& overlay, SameAsFile&& sameAsFile) {
  Plan plan;
  plan.ulPage = overlay.GetPageLength();
  plan.ullOldLength = overlay.GetFileLength();
  plan.ullNewLength = overlay.GetLength();
  overlay.ForEachDirtyPage([&](uint64_t ullPage, const char* pBytes) {
    const uint64_t ullOffset = ullPage * plan.ulPage;
    if (ullOffset >= plan.ullNewLength) return;
    if (ullOffset + plan.ulPage <= plan.ullOldLength) {
      if (sameAsFile(ullPage, pBytes)) return;
      // Neighbouring pages are one range: the journal's cost goes by ranges.
      if (!plan.ranges.empty() && plan.ranges.back().ullOffset + plan.ranges.back().ullLength == ullOffset)
        plan.ranges.back().ullLength += plan.ulPage;
      else
        plan.ranges.push_back({ullOffset, plan.ulPage});
    }
    plan.writes.emplace_back(ullOffset, pBytes);
  });
  if (plan.ullNewLength < plan.ullOldLength)
    plan.ranges.push_back({plan.ullNewLength, plan.ullOldLength - plan.ullNewLength});
  return plan;
}

// How long a run written whole under one journal can make the file: its
// new length and its pages, where it cuts nothing off.
uint64_t Longest(XqIOInterface& io, const Plan& plan) {
  io.Flush();
  if (plan.ullNewLength < std::max(plan.ullOldLength, io.GetFileSize64())) return XqRollbackJournal::kUnknownLength;
  uint64_t ull = plan.ullNewLength;
  for (const auto& write : plan.writes) ull = std::max<uint64_t>(ull, write.first + plan.ulPage);
  return ull;
}

void Apply(XqIOInterface& io, const Plan& plan) {
  // Neighbouring pages go out in one write, through a buffer of a few of them.
  constexpr uint64_t kGather = 256u << 10;
  std::vector<char> gather;
  uint64_t ullStart = 0;
  auto flush = [&] {
    if (!gather.empty()) io.WriteTo(ullStart, gather.data(), static_cast<uint32_t>(gather.size()));
    gather.clear();
  };
  for (size_t i = 0; i < plan.writes.size(); ++i) {
    const auto& [ullOffset, pBytes] = plan.writes[i];
    const bool bJoinsNext = i + 1 < plan.writes.size() && plan.writes[i + 1].first == ullOffset + plan.ulPage;
    if (gather.empty() && !bJoinsNext) {
      io.WriteTo(ullOffset, pBytes, plan.ulPage);  // a page alone: no copy
      continue;
    }
    if (gather.empty()) ullStart = ullOffset;
    gather.insert(gather.end(), pBytes, pBytes + plan.ulPage);
    if (!bJoinsNext || gather.size() + plan.ulPage > kGather) flush();
  }
  const uint64_t ullSize = io.GetFileSize64();
  if (ullSize > plan.ullNewLength) {
    io.Truncate64(ullSize - plan.ullNewLength);
  } else if (ullSize < plan.ullNewLength) {
    const char cZero = 0;
    io.WriteTo(plan.ullNewLength - 1, &cZero, 1);
  }
  io.Flush();
}

// A logged transaction committing to the file (or a recovery undoing one)
// must tell, after a kill, whether its run was written: its first evidence
// file is made before the run holds any of its edits, so before any of its
// inverse records reaches the disk, and the data file's journal, whose
// conclusion makes the run whole, is renamed to the second instead of
// removed. Answers that second name (empty without a transaction); sMade is
// the first file made already in this run of locks.
std::string MakeRunEvidence(const char* sDataFile, std::string& sMade) {
  std::string sMadeFirst, sConcludedAs;
  if (!XqRollbackJournal::GetBatchEvidence(sDataFile, sMadeFirst, sConcludedAs)) return std::string();
  if (!sMadeFirst.empty() && sMadeFirst != sMade) {
    XqRollbackJournal::MakeBatchEvidence(sMadeFirst);
    sMade = sMadeFirst;
  }
  return sConcludedAs;
}

// The message of the failure being handled, if any (an edit's end, called
// from its handler).
std::string CurrentFailure() {
  if (!std::current_exception()) return std::string();
  try {
    throw;
  } catch (XqException& e) {
    return e.GetErrorMessage();
  } catch (...) {
  }
  return std::string();
}

}  // namespace

uint64_t PADFileClustered::s_ullRunBudget = kDefaultRunBudget;

bool PADFileClustered::RunWantsWriting() const {
  // Pages past the files' ends (records added in key order, mostly) cost no
  // journal to write: a run of them is written an eighth of the budget at a
  // time, so that adding many records holds little memory. A run that
  // changes pages already in the files waits for the whole budget.
  const uint64_t ullHeld = m_pProvider->GetOverlay().GetBytesHeld() + m_pIndex->GetOverlay().GetBytesHeld();
  if (ullHeld > s_ullRunBudget) return true;
  const uint64_t ullDirty = m_pProvider->GetOverlay().GetBytesDirty() + m_pIndex->GetOverlay().GetBytesDirty();
  if (ullDirty <= s_ullRunBudget / 8) return false;
  const uint64_t ullBeyond =
      m_pProvider->GetOverlay().GetBytesBeyondFile() + m_pIndex->GetOverlay().GetBytesBeyondFile();
  return ullBeyond >= ullDirty / 10 * 9;
}

bool PADFileClustered::RunChangesMostlyInPlace() const {
  const uint64_t ullDirty = m_pProvider->GetOverlay().GetBytesDirty() + m_pIndex->GetOverlay().GetBytesDirty();
  const uint64_t ullBeyond =
      m_pProvider->GetOverlay().GetBytesBeyondFile() + m_pIndex->GetOverlay().GetBytesBeyondFile();
  return ullDirty - std::min(ullDirty, ullBeyond) >= ullDirty / 2;
}

void PADFileClustered::SetLockTimeout(int iMilliseconds) { m_iLockTimeout = iMilliseconds < 0 ? 0 : iMilliseconds; }
int PADFileClustered::GetLockTimeout() const { return m_iLockTimeout >= 0 ? m_iLockTimeout : XqLockWait::GetTimeout(); }

// ---- The descriptor and its locks ----------------------------------------------------------------

int PADFileClustered::OpenDescriptor(const char* sFileName, bool bWritable) {
  const int iFile = xqport::OpenFile(sFileName, bWritable ? xqport::kOpenWrite : xqport::kOpenRead, false);
  if (iFile < 0) XqGenerateOSException("Could not open \"%s\" -- ", false, kClass, sFileName);
  return iFile;
}

void PADFileClustered::OpenShare(const char* sFileName, bool bWritable) {
  CloseShare();
  m_iShare = OpenDescriptor(sFileName, bWritable);
  m_sIndexName = GetCompanionName(sFileName, ".xqx");
}

void PADFileClustered::CloseShare() noexcept {
  // A run never written whole goes back with its journal, before its files close.
  m_pSession.reset();
  m_pRunSession.reset();
  m_bCommitHeldForRun = m_bCommitHeldForStore = m_bRunLost = m_bRunSpilled = m_bPartsKept = false;
  m_sRunLostWhy.clear();
  if (m_iShare >= 0) xqport::CloseFile(m_iShare);  // releases every lock it held
  m_iShare = -1;
  m_pDataIO.reset();
  m_pIndexIO.reset();
  m_bEditLockedHere = m_bReadLockedHere = m_bBatch = false;
  m_iEditDepth = m_iReadDepth = m_iWriteLocks = m_iReadLocks = 0;
}

void PADFileClustered::AbandonOpen() noexcept {
  if (m_iOpening >= 0) xqport::CloseFile(m_iOpening);  // and its locks
  m_iOpening = -1;
  m_bOpeningEditLocked = false;
}

bool PADFileClustered::TakeLock(uint64_t ullByte, bool bExclusive, bool bWait, int iTimeout) {
  return TakeLockOn(m_iShare, GetFileName(), ullByte, bExclusive, bWait, iTimeout);
}

bool PADFileClustered::TakeLockOn(int iFile, const char* sFileName, uint64_t ullByte, bool bExclusive, bool bWait,
                                  int iTimeout) {
  const xqport::LockResult result = xqport::WaitForLock(
      bWait ? iTimeout : 0, [&] { return xqport::TryLockRange(iFile, bExclusive, ullByte, 1); });
  if (result == xqport::LockResult::kFailed)
    XqGenerateOSException("Could not lock \"%s\" -- ", false, kClass, sFileName);
  return result == xqport::LockResult::kGranted;
}

void PADFileClustered::DropLock(uint64_t ullByte) noexcept { xqport::UnlockRange(m_iShare, ullByte, 1); }

void PADFileClustered::TakeEditLock(bool bWait) {
  if (!TakeLock(kEditByte, true, bWait, GetLockTimeout()))
    XqGenerateFileException("\"%s\" is being edited by another user; try again later", kClass, GetFileName(),
                            GetFileName());
}

void PADFileClustered::EndEditLockAfterOpen() noexcept { DropLock(kEditByte); }

// ---- The file's state ----------------------------------------------------------------------------

void PADFileClustered::TakeStamp() {
  Guard().NoteIdentity(GetFileName());
  // The size the records were counted in, as this object's descriptor finds it.
  const int64_t llSize = m_iShare >= 0 ? xqport::FileSize(m_iShare) : -1;
  m_ullCountedSize = llSize < 0 ? 0 : static_cast<uint64_t>(llSize);
}

bool PADFileClustered::ChangedOnDisk(bool& bReplaced) const {
  bReplaced = false;
  if (!Guard().Differs(GetFileName(), m_ullCountedSize)) return false;
  bReplaced = Guard().Replaced(GetFileName());
  return true;
}

void PADFileClustered::ThrowChanged() const {
  XqGenerateException("\"%s\" has changed since its records were counted; refresh it before editing", kClass,
                      GetFileName());
}

bool PADFileClustered::HasLeftovers(const char* sFileName) {
  return XqRollbackJournal::HasLeftover(sFileName) ||
         XqRollbackJournal::HasLeftover(GetCompanionName(sFileName, ".xqx").GetCString());
}

void PADFileClustered::RecoverLeftovers(int iFile, const char* sFileName, bool bHoldsEditLock) {
  if (!HasLeftovers(sFileName)) return;
  // An editor alive now puts them back itself before it goes on.
  if (!bHoldsEditLock && !TakeLockOn(iFile, sFileName, kEditByte, true, false, 0)) return;
  auto release = [&] {
    if (iFile == m_iShare && m_iReadLocks > 0)
      TakeLockOn(iFile, sFileName, kCommitByte, false, true, GetLockTimeout());
    else
      xqport::UnlockRange(iFile, kCommitByte, 1);
    if (!bHoldsEditLock) xqport::UnlockRange(iFile, kEditByte, 1);
  };
  // No reader may see the files while they are put back.
  if (!TakeLockOn(iFile, sFileName, kCommitByte, true, true, GetLockTimeout())) {
    if (!bHoldsEditLock) xqport::UnlockRange(iFile, kEditByte, 1);
    XqGenerateFileException("\"%s\" is being read by another user; try again later", kClass, sFileName, sFileName);
  }
  try {
    const XqString sIndex = GetCompanionName(sFileName, ".xqx");
    const std::string sDataJournal = XqRollbackJournal::JournalName(sFileName);
    const std::string sIndexJournal = XqRollbackJournal::JournalName(sIndex.GetCString());
    // A journal of either file set aside: every open refused, one naming both.
    std::string sSetAside;
    for (const char* s : {sIndex.GetCString(), sFileName}) {
      if (XqRollbackJournal::SetAsideJournal(s).empty()) continue;
      try {
        XqRollbackJournal::Recover(s);
      } catch (XqException& e) {
        sSetAside += (sSetAside.empty() ? "" : "; ") + std::string(e.GetErrorMessage());
      }
    }
    if (!sSetAside.empty()) XqGenerateFileException("%s", kClass, sFileName, sSetAside.c_str());
    if (xqport::PathExists(sDataJournal.c_str())) {
      // A run that was never whole: both files go back, the index file
      // first, so that a kill in between still finds the data file's journal.
      // An index journal set aside as another file's leaves the data file's
      // to look at in the same open, so that one refusal names both; one
      // kept as damaged stops there (the data file's journal is what says
      // the run was never whole).
      std::string sRefusal;
      try {
        XqRollbackJournal::Recover(sIndex.GetCString());
      } catch (XqException& e) {
        if (xqport::PathExists(sIndexJournal.c_str())) throw;
        sRefusal = e.GetErrorMessage();
      }
      try {
        XqRollbackJournal::Recover(sFileName);
      } catch (XqException& e) {
        if (sRefusal.empty()) throw;
        sRefusal += std::string("; ") + e.GetErrorMessage();
      }
      if (!sRefusal.empty()) XqGenerateFileException("%s", kClass, sFileName, sRefusal.c_str());
    } else if (xqport::PathExists(sIndexJournal.c_str())) {
      // The run was whole; the index file was written before it became so.
      if (!xqport::RemoveFile(sIndexJournal.c_str()))
        XqGenerateOSException("Could not remove the rollback journal \"%s\" -- ", false, kClass,
                              sIndexJournal.c_str());
      xqport::SyncDirectoryOf(sIndexJournal.c_str());
    }
  } catch (XqException&) {
    release();
    throw;
  }
  release();
}

void PADFileClustered::RecoverWithOwnDescriptor(const char* sFileName) {
  if (!HasLeftovers(sFileName)) return;
  const int iFile = xqport::OpenFile(sFileName, xqport::kOpenWrite, false);
  if (iFile < 0) {
    // Without write access nothing can be put back; the journal's own
    // recovery says so when the data file was left half-edited.
    XqRollbackJournal::Recover(sFileName);
    return;
  }
  try {
    RecoverLeftovers(iFile, sFileName, false);
  } catch (XqException&) {
    xqport::CloseFile(iFile);
    throw;
  }
  xqport::CloseFile(iFile);
}

// ---- A hold for whole-file operations -------------------------------------------------------------

PADFileClustered::WholeFileHold::WholeFileHold(PADFileClustered& file, const char* sFileName)
    : m_file(file), m_sFileName(sFileName != nullptr ? sFileName : "") {
  const char* sName = m_sFileName.c_str();
  m_iFile = XqFile::FileHold::HoldByName(sName, XqFile::FileHold::OpenAs::kWrite, m_file.GetLockTimeout(),
                                         [&](int iFile, bool, int iTimeoutMs) {
                                           if (!m_file.TakeLockOn(iFile, sName, kEditByte, true, true, iTimeoutMs))
                                             XqGenerateFileException(
                                                 "\"%s\" is being edited by another user; try again later", kClass,
                                                 sName, sName);
                                         });
  try {
    m_file.RecoverLeftovers(m_iFile, sName, true);
  } catch (XqException&) {
    Release();
    throw;
  }
}

void PADFileClustered::WholeFileHold::HoldCommit() {
  if (!m_file.TakeLockOn(m_iFile, m_sFileName.c_str(), kCommitByte, true, true, m_file.GetLockTimeout()))
    XqGenerateFileException("\"%s\" is being read by another user; try again later", kClass, m_sFileName.c_str(),
                            m_sFileName.c_str());
}

void PADFileClustered::WholeFileHold::Release() noexcept {
  if (m_iFile >= 0) xqport::CloseFile(m_iFile);  // and both locks
  m_iFile = -1;
}

void PADFileClustered::RecoverKilledEdit(const char* sDataFile) {
  if (m_iOpening < 0) XqFile::RecoverKilledEdit(sDataFile);
}

void PADFileClustered::HoldWholeForOpen(int iFile, const char* sFileName, bool bWritable, bool& bEditLocked,
                                        int iTimeoutMs) {
  const std::string sDataJournal = XqRollbackJournal::JournalName(sFileName);
  const xqport::LockResult result = xqport::WaitForLock(iTimeoutMs, [&] {
    if (bWritable && !bEditLocked) bEditLocked = TakeLockOn(iFile, sFileName, kEditByte, true, false, 0);
    if (bEditLocked)
      RecoverLeftovers(iFile, sFileName, true);
    else
      RecoverWithOwnDescriptor(sFileName);
    // No run of another object is written while the files are read.
    if (!TakeLockOn(iFile, sFileName, kCommitByte, false, true, iTimeoutMs))
      XqGenerateFileException("\"%s\" is being written by another user; try again later", kClass, sFileName,
                              sFileName);
    // Under the shared commit lock no writer is at work: a data file's
    // journal now is a killed edit's, which the editor holding the edit lock
    // has yet to put back. Its files are not read before it has.
    if (!xqport::PathExists(sDataJournal.c_str())) return xqport::LockResult::kGranted;
    xqport::UnlockRange(iFile, kCommitByte, 1);
    return xqport::LockResult::kBusy;
  });
  if (result != xqport::LockResult::kGranted)
    XqGenerateFileException("\"%s\" is being edited by another user; try again later", kClass, sFileName,
                            sFileName);
}

void PADFileClustered::PrepareOpen(const char* sFileName, int32_t lOpenFlags) try {
  if (std::exchange(m_bOpeningHandedOver, false)) {
    // A whole-file operation's hold, with its edit lock: the files it holds
    // are opened, while the name still leads to them; what a failed
    // operation left is put back first, and the files are read under the
    // commit lock, shared.
    try {
      if (!xqport::IsUnderName(m_iOpening, sFileName))
        XqGenerateFileException("\"%s\" was moved or replaced by another program; open it again", kClass, sFileName,
                                sFileName);
      RecoverLeftovers(m_iOpening, sFileName, true);
      if (!TakeLockOn(m_iOpening, sFileName, kCommitByte, false, true, GetLockTimeout()))
        XqGenerateFileException("\"%s\" is being written by another user; try again later", kClass, sFileName,
                                sFileName);
    } catch (XqException&) {
      AbandonOpen();
      throw;
    }
    return;
  }
  AbandonOpen();
  // A run this object still holds is written first: the hold below would
  // keep its writing from the commit lock.
  if (m_bBatch && m_pIndex && (lOpenFlags & 8) == 0 && xqport::PathExists(sFileName)) WriteBatchPart(false);
  // A delete or a rename a kill stopped is settled before this object holds
  // the files (the settling holds them alone), also before a new file is made.
  FinishInterruptedDelete(sFileName);
  FinishInterruptedRename(sFileName);
  if ((lOpenFlags & 8) != 0 || !xqport::PathExists(sFileName)) return;
  // The opening that follows puts back a data file's journal alone, without
  // the index file's: from here to DerivedOpen the files are held whole, so
  // that both always go back together and no run is written meanwhile.
  const bool bWritable = (lOpenFlags & XqFile::kOpenWrite) != 0;
  try {
    m_iOpening = XqFile::FileHold::HoldByName(
        sFileName, bWritable ? XqFile::FileHold::OpenAs::kWrite : XqFile::FileHold::OpenAs::kRead, GetLockTimeout(),
        [&](int iFile, bool, int iTimeoutMs) {
          m_bOpeningEditLocked = false;
          HoldWholeForOpen(iFile, sFileName, bWritable, m_bOpeningEditLocked, iTimeoutMs);
        });
  } catch (XqException&) {
    AbandonOpen();
    throw;
  }
}
XQ_CATCH("PrepareOpen()", kClass)

namespace {

// The descriptor a whole-file operation holds the clustered file's locks on;
// they go with it.
class ClusteredHold : public XqFile::FileHold {
 public:
  ClusteredHold(int iFile, const char* sDataFile) : m_iFile(iFile) {
    if (!xqport::StatFile(iFile, m_identity)) {
      xqport::CloseFile(iFile);
      XqGenerateOSException("Could not read \"%s\" -- ", false, kClass, sDataFile);
    }
  }
  ~ClusteredHold() override { xqport::CloseFile(m_iFile); }

 private:
  int m_iFile;
};

// The hold of an object's own opening, which it keeps.
class OpeningHold : public XqFile::FileHold {
 public:
  explicit OpeningHold(int iFile) { xqport::StatFile(iFile, m_identity); }
};

// A rename's hold: the pack's, with the commit lock taken at once.
class ClusteredWriteHold : public XqFile::FileHold {
 public:
  ClusteredWriteHold(PADFileClustered& file, const char* sDataFile) : m_hold(file, sDataFile) {
    m_hold.HoldCommit();
    if (!xqport::StatPath(sDataFile, m_identity))
      XqGenerateOSException("Could not read \"%s\" -- ", false, kClass, sDataFile);
  }

 private:
  PADFileClustered::WholeFileHold m_hold;
};

}  // namespace

std::unique_ptr<XqFile::FileHold> PADFileClustered::HoldFile(const char* sDataFile, bool bWrite) try {
  if (sDataFile == nullptr) XqGenerateException("Invalid parameter (null) in HoldFile", kClass);
  // This object's own locks would keep the hold waiting for itself.
  if (m_iShare >= 0 && (m_bBatch || m_iWriteLocks > 0 || (bWrite && m_iReadLocks > 0)) &&
      xqport::SameFile(GetFileName(), sDataFile))
    XqGenerateFileException("\"%s\" is locked by this object; unlock it first", kClass, sDataFile, sDataFile);
  // This object's opening holds the file already (the rename it settles):
  // waiting for another hold would wait for itself.
  if (m_iOpening >= 0 && xqport::IsUnderName(m_iOpening, sDataFile))
    return std::make_unique<OpeningHold>(m_iOpening);
  if (bWrite && xqport::MayWrite(sDataFile)) return std::make_unique<ClusteredWriteHold>(*this, sDataFile);
  // Otherwise what an opening holds; without the edit lock (no write
  // access), the commit lock, shared, keeps every writer out.
  const int iFile = FileHold::HoldByName(sDataFile, FileHold::OpenAs::kWriteElseRead, GetLockTimeout(),
                                         [&](int iHeld, bool bWritable, int iTimeoutMs) {
                                           bool bEditLocked = false;
                                           HoldWholeForOpen(iHeld, sDataFile, bWritable, bEditLocked, iTimeoutMs);
                                           // Edits may go on in memory meanwhile; their
                                           // writing waits for the commit lock.
                                           if (bEditLocked) xqport::UnlockRange(iHeld, kEditByte, 1);
                                         });
  return std::make_unique<ClusteredHold>(iFile, sDataFile);
}
XQ_CATCH("HoldFile()", kClass)

void PADFileClustered::Reload() {
  m_pProvider->EndRun();
  m_pIndex->EndRun();
  m_pProvider->Remap();
  if (!m_sTemporaryIndex.IsEmpty()) {
    // The index built for a read-only object follows the data file.
    m_pProvider->MakeReady();
    m_pIndex->Rebuild(gXqNullProgress);
  } else {
    m_pIndex->Reload();
  }
  SetRecordLength(m_pProvider->GetRecordLength());
  TakeStamp();
}

void PADFileClustered::Freshen(bool bByNumber) {
  RecoverLeftovers(m_iShare, GetFileName(), true);
  bool bReplaced = false;
  if (ChangedOnDisk(bReplaced)) {
    if (bReplaced)
      XqGenerateFileException("\"%s\" was replaced by another file; open it again", kClass, GetFileName(),
                              GetFileName());
    m_bChanged = true;
    if (bByNumber) ThrowChanged();
    Reload();
  }
  if (bByNumber && m_bChanged) ThrowChanged();
}

void PADFileClustered::Refresh() try {
  if (!m_pIndex) XqGenerateException("Cannot refresh \"%s\"; it is not open", kClass, GetFileName());
  if (m_iEditDepth == 0 && !m_bBatch && m_iShare >= 0) {
    BeginRead();
    try {
      // BeginRead leaves that to a read lock already held.
      LoadAgainWhereChanged();
    } catch (XqException&) {
      EndRead();
      throw;
    }
    EndRead();
  }
  m_bChanged = false;
  XqFile::Refresh();
}
XQ_CATCH("Refresh()", kClass)

// ---- Runs --------------------------------------------------------------------------------------------

void PADFileClustered::StartRun() {
  m_pProvider->BeginRun();
  try {
    m_pIndex->BeginRun();
  } catch (XqException&) {
    m_pProvider->EndRun();
    throw;
  }
}

void PADFileClustered::DiscardRun() noexcept {
  try {
    Reload();
  } catch (XqException&) {
    m_pProvider->EndRun();
    m_pIndex->EndRun();
  }
}

void PADFileClustered::ReleaseCommitLock() noexcept {
  m_bCommitHeldForRun = false;
  if (m_bCommitHeldForStore) return;  // the edit lets it go at its end
  // A read lock of this object's own stays, shared again.
  try {
    if (m_iReadLocks > 0) {
      TakeLock(kCommitByte, false, true, GetLockTimeout());
      return;
    }
  } catch (XqException&) {
  }
  DropLock(kCommitByte);
}

void PADFileClustered::AbandonSpilledRun() noexcept {
  if (!m_pRunSession) return;
  // What the journal holds goes back: parts of a logged transaction's run
  // written before (none of the run stays), the blob store's writes since
  // the last part. Readers wait meanwhile: the store's table moves back.
  bool bTaken = false;
  try {
    if (!m_bCommitHeldForRun && !m_bCommitHeldForStore) bTaken = TakeLock(kCommitByte, true, true, GetLockTimeout());
    m_pRunSession->Rollback();
  } catch (XqException&) {
  }
  if (bTaken) ReleaseCommitLock();
  m_pRunSession.reset();
  if (m_bRunSpilled) m_bRunLost = true;
  m_bRunSpilled = false;
  try {
    RefreshBlobs(true);
  } catch (XqException&) {
  }
}

void PADFileClustered::WriteRun() { WriteRunPart(false); }

void PADFileClustered::SpillRun() { WriteRunPart(true); }

void PADFileClustered::WriteBatchPart(bool bSpill, bool bGoesOn) {
  try {
    WriteRunPart(bSpill);
  } catch (XqException& e) {
    // Written whole, the part stands whatever failed after.
    if (m_bPartMade)
      XqGenerateException("The edits of \"%s\" are made and stand, but %s", kClass, GetFileName(),
                          e.GetErrorMessage());
    // The edits since the last part written whole went with it; they were
    // told made, so the run takes no more and its end says so.
    GiveRunUp(e.GetErrorMessage());
    ThrowRunLost();
  }
  if (m_bPartMade) m_bPartsKept = true;
  if (!bSpill && bGoesOn) StartRun();
}

void PADFileClustered::GiveRunUp(const std::string& sWhy) noexcept {
  if (!m_bRunLost || m_sRunLostWhy.empty()) m_sRunLostWhy = sWhy;
  m_bRunLost = true;
}

void PADFileClustered::ThrowRunLost() const {
  const std::string sWhy = m_sRunLostWhy.empty() ? std::string() : " -- " + m_sRunLostWhy;
  if (m_bPartsKept)
    XqGenerateException("A part of the run of edits of \"%s\" could not be written; its edits since the last part "
                        "written whole were undone (the parts written before are kept)%s",
                        kClass, GetFileName(), sWhy.c_str());
  XqGenerateException("A part of the run of edits of \"%s\" could not be written; the run was undone%s", kClass,
                      GetFileName(), sWhy.c_str());
}

void PADFileClustered::WriteRunPart(bool bSpill) {
  m_bPartMade = false;
  Plan dataPlan, indexPlan;
  try {
    OpenRunFiles();
    dataPlan = MakePlan(m_pProvider->GetOverlay(),
                        [&](uint64_t ullPage, const char* pBytes) { return m_pProvider->IsAsInFile(ullPage, pBytes); });
    const uint32_t ulBlock = m_pIndex->GetOverlay().GetPageLength();
    indexPlan = MakePlan(m_pIndex->GetOverlay(), [&](uint64_t ullPage, const char* pBytes) {
      return std::memcmp(m_pIndex->GetFileBlock(static_cast<uint32_t>(ullPage)), pBytes, ulBlock) == 0;
    });
  } catch (XqException&) {
    AbandonSpilledRun();
    if (m_bCommitHeldForRun) ReleaseCommitLock();
    DiscardRun();
    throw;
  }
  if (!dataPlan.Changed() && !indexPlan.Changed()) {
    if (bSpill) return;  // nothing to write yet; the run goes on
    m_pProvider->EndRun();
    m_pIndex->EndRun();
    if (m_pRunSession) {
      // The parts written before are the whole run: it becomes whole now.
      try {
        m_pRunSession->CommitAs(m_sRunConcludedAs);
      } catch (XqException&) {
        AbandonSpilledRun();
        ReleaseCommitLock();
        DiscardRun();
        throw;
      }
      m_bPartMade = true;
      m_pRunSession.reset();
      m_bRunSpilled = false;
      if (m_bCommitHeldForRun) ReleaseCommitLock();
      Reload();
    }
    return;
  }
  XqIOInterface& data = *m_pDataIO;
  XqIOInterface& index = *m_pIndexIO;
  // Readers finish first and wait while the files change (a run written in
  // parts holds them off from its first part to its end).
  if (!m_bCommitHeldForRun && !m_bCommitHeldForStore && !TakeLock(kCommitByte, true, true, GetLockTimeout())) {
    AbandonSpilledRun();
    DiscardRun();
    XqGenerateFileException("\"%s\" is being read by another user; the edit was not written", kClass,
                            GetFileName(), GetFileName());
  }
  // Both files under one journal (with the blob store's, when a single
  // edit of a file with blobs opened one; kept from a logged transaction's
  // first part to its end, when its run is written in parts): a kill leaves
  // every file as it was or every file written, and the journal's removal
  // is the moment the run is whole. A page's old bytes are journaled once.
  XqJournalSession* pOuter = m_pSession && !m_pSession->IsDone() ? m_pSession.get() : m_pRunSession.get();
  try {
    const std::string sConcludedAs = MakeRunEvidence(GetFileName(), m_sEvidenceMade);
    if (pOuter == nullptr && bSpill) {
      m_pRunSession = std::make_unique<XqJournalSession>(
          std::vector<XqJournalSession::File>{{&data, dataPlan.ranges}, {&index, indexPlan.ranges}});
      pOuter = m_pRunSession.get();
    } else if (pOuter != nullptr) {
      pOuter->Add(data, dataPlan.ranges);
      pOuter->Add(index, indexPlan.ranges);
    }
    if (pOuter != nullptr) {
      Apply(data, dataPlan);
      Apply(index, indexPlan);
      pOuter->NoteWritten(data);
      pOuter->NoteWritten(index);
      if (pOuter == m_pSession.get()) {
        m_sSessionConcludedAs = sConcludedAs;
      } else {
        m_sRunConcludedAs = sConcludedAs;
        if (!bSpill) {
          m_pRunSession->CommitAs(sConcludedAs);
          m_bPartMade = true;
          m_pRunSession.reset();
          m_bRunSpilled = false;
        }
      }
    } else {
      XqJournalSession run(
          {{&data, dataPlan.ranges, Longest(data, dataPlan)}, {&index, indexPlan.ranges, Longest(index, indexPlan)}});
      Apply(data, dataPlan);
      Apply(index, indexPlan);
      run.NoteWritten(data);
      run.NoteWritten(index);
      run.CommitAs(sConcludedAs);
      m_bPartMade = true;
    }
  } catch (XqException&) {
    if (pOuter != nullptr && pOuter == m_pSession.get()) {
      // Every file of the edit goes back, the blob store's too.
      try {
        pOuter->Rollback();
      } catch (XqException&) {
      }
      m_bBlobsUndone = true;
    }
    AbandonSpilledRun();
    ReleaseCommitLock();
    DiscardRun();
    throw;
  }
  if (bSpill) {
    // The pages are in the files; the run goes on, holding them as the
    // files' own until it needs the room, and the commit lock stays until
    // its end.
    m_bCommitHeldForRun = true;
    m_bRunSpilled = true;
    try {
      m_pProvider->SettleRun();
      m_pIndex->SettleRun();
      TakeStamp();
    } catch (XqException&) {
      AbandonSpilledRun();
      ReleaseCommitLock();
      DiscardRun();
      throw;
    }
    return;
  }
  try {
    Reload();
  } catch (XqException&) {
    ReleaseCommitLock();
    throw;
  }
  ReleaseCommitLock();
}

// ---- Edits and reads -------------------------------------------------------------------------------

void PADFileClustered::BeginEdit(bool bByNumber) {
  if (m_iEditDepth++ > 0) return;
  try {
    if (!m_pIndex || m_iShare < 0) XqGenerateException("The clustered file is not open", kClass);
    // An object that holds only its read lock may not write, as in every driver.
    XqDataFileGuard::CheckMayWrite(*this, kClass);
    // The field indexes learn from the count whether they followed it.
    Guard().CountEdit();
    if (m_bBatch) {
      if (m_bRunLost) ThrowRunLost();
      if (bByNumber && m_bChanged) ThrowChanged();
      const std::string sConcludedAs = MakeRunEvidence(GetFileName(), m_sEvidenceMade);
      // A part of the run whose writing failed was thrown away with its run:
      // what follows is held in a new one, never written in place.
      StartRun();
      // An edit that fails is taken back alone; the run goes on.
      m_pProvider->MarkRun();
      m_pIndex->MarkRun();
      HoldCommitForStore();
      RefreshBlobs();
      SettleBlobCounts();
      OpenRunBlobSession(sConcludedAs);
      if (GetBlobFile() != nullptr) m_ullStoreChangesAtStep = GetBlobFile()->GetChangeCount();
      return;
    }
    TakeEditLock(true);
    m_bEditLockedHere = true;
    Freshen(bByNumber);
    HoldCommitForStore();
    RefreshBlobs();
    SettleBlobCounts();
    OpenBlobSession();
    StartRun();
  } catch (XqException&) {
    m_pSession.reset();  // nothing was written yet
    EndCommitHoldForStore();
    EndEditLock();
    m_iEditDepth = 0;
    throw;
  }
}

bool PADFileClustered::RunIsACommit() const {
  std::string sMadeFirst, sConcludedAs;
  XqRollbackJournal::GetBatchEvidence(GetFileName(), sMadeFirst, sConcludedAs);
  return !sConcludedAs.empty();
}

// Blobs are placed, and the store's table moved, as the edit goes; its
// journal is concluded (or put back) at the end: readers, who take the
// table under the shared commit lock, wait for the whole edit.
void PADFileClustered::HoldCommitForStore() {
  XqBlobFile* pStore = GetBlobFile();
  if (pStore == nullptr || !IsWritable() || !pStore->IsWritable() || m_bCommitHeldForRun || m_bCommitHeldForStore)
    return;
  if (!TakeLock(kCommitByte, true, true, GetLockTimeout()))
    XqGenerateFileException("\"%s\" is being read by another user; try again later", kClass, GetFileName(),
                            GetFileName());
  m_bCommitHeldForStore = true;
}

void PADFileClustered::EndCommitHoldForStore() noexcept {
  if (!m_bCommitHeldForStore) return;
  m_bCommitHeldForStore = false;
  if (!m_bCommitHeldForRun) ReleaseCommitLock();
}

void PADFileClustered::EndEditLock() noexcept {
  if (m_bEditLockedHere) DropLock(kEditByte);
  m_bEditLockedHere = false;
}

void PADFileClustered::RefreshBlobs(bool bDropOwnChanges) {
  if (GetBlobFile() != nullptr) GetBlobFile()->Refresh(bDropOwnChanges);
}

void PADFileClustered::SettleBlobCounts() {
  if (GetBlobFile() != nullptr && IsWritable()) GetBlobFile()->SettleCounts();
}

void PADFileClustered::OpenRunFiles() {
  // Opened once, at the object's first run: the files its mappings read.
  if (!m_pDataIO)
    m_pDataIO = std::make_unique<XqIOUnbuffered>(GetFileName(), XqIOInterface::kRead | XqIOInterface::kWrite);
  if (!m_pIndexIO)
    m_pIndexIO =
        std::make_unique<XqIOUnbuffered>(m_sIndexName.GetCString(), XqIOInterface::kRead | XqIOInterface::kWrite);
}

std::unique_ptr<XqJournalSession> PADFileClustered::NewBlobSession(XqBlobFile& store) {
  OpenRunFiles();
  XqIOInterface& io = store.GetFileIO();
  io.Flush();
  // The word that points to the store's valid table is the one range its
  // publish always overwrites; the rest is journaled as it is written.
  const uint64_t ullHeader = std::min<uint64_t>(io.GetFileSize64(), 4);
  std::vector<XqRollbackJournal::Range> header;
  if (ullHeader > 0) header.push_back({0, ullHeader});
  return std::make_unique<XqJournalSession>(
      std::vector<XqJournalSession::File>{{m_pDataIO.get(), {}}, {m_pIndexIO.get(), {}}, {&io, header}});
}

void PADFileClustered::OpenBlobSession() {
  XqBlobFile* pStore = GetBlobFile();
  if (pStore == nullptr || !IsWritable() || !pStore->IsWritable()) return;
  m_sSessionConcludedAs.clear();
  m_bBlobsUndone = false;
  m_pSession = NewBlobSession(*pStore);
}

void PADFileClustered::OpenRunBlobSession(const std::string& sConcludedAs) {
  XqBlobFile* pStore = GetBlobFile();
  if (m_pRunSession || pStore == nullptr || !IsWritable() || !pStore->IsWritable()) return;
  // The store's writes of the run's edits go under the journal its next
  // part is written under, with the data and index files.
  m_sRunConcludedAs = sConcludedAs;
  m_bRunSpilled = false;
  m_pRunSession = NewBlobSession(*pStore);
}

void PADFileClustered::FinishBlobSession(bool bWritten) {
  if (!m_pSession) return;
  if (m_bBlobsUndone || m_pSession->IsSpoiled()) {
    m_pSession.reset();  // puts every file back, or leaves the journal for the next open
    m_bBlobsUndone = false;
    try {
      RefreshBlobs(true);
    } catch (XqException&) {
    }
    return;
  }
  // The store's table goes to its file inside the journal, before the one
  // commit point: a failure of either undoes every file of the edit.
  try {
    if (GetBlobFile() != nullptr && IsWritable()) GetBlobFile()->Publish();
    m_pSession->CommitAs(m_sSessionConcludedAs);
  } catch (XqException&) {
    m_pSession.reset();
    DiscardRun();
    try {
      RefreshBlobs(true);
    } catch (XqException&) {
    }
    if (bWritten) throw;
    return;
  }
  m_pSession.reset();
}

void PADFileClustered::PublishBlobs() noexcept {
  // Only where no journal of an edit holds the store (it cannot be written
  // then): every edit that writes it publishes inside its journal.
  try {
    if (GetBlobFile() != nullptr && IsWritable()) GetBlobFile()->Publish();
  } catch (XqException&) {
  }
}

void PADFileClustered::EndEdit(bool bSucceeded) {
  if (m_iEditDepth == 0 || --m_iEditDepth > 0) return;
  struct StoreHoldEnd {
    PADFileClustered& file;
    ~StoreHoldEnd() { file.EndCommitHoldForStore(); }
  } storeHoldEnd{*this};
  if (m_bBatch) {
    // An edit that failed after it changed the store's counts or wrote the
    // store cannot be taken back alone (the counts have no mark to return
    // to): the run is undone whole, as when a part cannot be written.
    if (!bSucceeded && GetBlobFile() != nullptr && IsWritable() &&
        GetBlobFile()->GetChangeCount() != m_ullStoreChangesAtStep) {
      AbandonSpilledRun();
      GiveRunUp(CurrentFailure());
      DiscardRun();
      return;
    }
    // The store's writes go under the run's journal; one that fails loses
    // the run, as a part that cannot be written does.
    try {
      if (GetBlobFile() != nullptr && IsWritable()) GetBlobFile()->Publish();
    } catch (XqException& e) {
      AbandonSpilledRun();
      GiveRunUp(e.GetErrorMessage());
      DiscardRun();
      if (bSucceeded) ThrowRunLost();
      return;
    }
    if (!bSucceeded) {
      m_pProvider->RestoreRunMark();
      m_pIndex->RestoreRunMark();
      return;
    }
    m_pProvider->DropRunMark();
    m_pIndex->DropRunMark();
    // A long run is written in parts under the same lock. Past the budget
    // the leaves held as the files' own go first. Changes that still pass
    // it and lie mostly in the files' own pages (random edits) are written
    // under one journal kept to the run's end, which holds each page's old
    // bytes once: parts written whole would journal most pages anew in
    // every part. A part mostly past the files' ends is written whole. A
    // logged transaction's run becomes whole only at its one moment of
    // commit, so its parts always go under the kept journal.
    // (Whether the run is a commit is asked only then: the question costs.)
    const uint64_t ullIndex = m_pIndex->GetOverlay().GetBytesHeld();
    if (m_pProvider->GetOverlay().GetBytesHeld() + ullIndex > s_ullRunBudget)
      m_pProvider->GetOverlay().EvictClean(s_ullRunBudget / 16 * 15 - std::min(s_ullRunBudget / 16 * 15, ullIndex));
    if (RunWantsWriting()) {
      const bool bOver = m_pProvider->GetOverlay().GetBytesHeld() + ullIndex > s_ullRunBudget;
      if (bOver && RunChangesMostlyInPlace()) {
        WriteBatchPart(true);
      } else if (!RunIsACommit()) {
        WriteBatchPart(false);
      } else if (bOver) {
        WriteBatchPart(true);
      }
    }
    return;
  }
  // The blob store's changes go to disk while the edit lock is held, and
  // the journal of the files goes with them.
  if (!bSucceeded) {
    DiscardRun();
    if (m_pSession) {
      // The failed edit may have changed the store's counts part-way (a
      // modify releases the old blob before it places the new one): every
      // file goes back, and the store reads its table again.
      m_bBlobsUndone = true;
      FinishBlobSession(false);
    } else {
      PublishBlobs();
    }
    EndEditLock();
    return;
  }
  try {
    WriteRun();
    if (m_pSession) {
      FinishBlobSession(true);
    } else {
      PublishBlobs();
    }
  } catch (XqException&) {
    if (m_pSession) {
      // The run was not written whole: every file of the edit goes back.
      m_bBlobsUndone = true;
      FinishBlobSession(false);
    } else {
      PublishBlobs();
    }
    EndEditLock();
    throw;
  }
  EndEditLock();
}

// ---- A reader's look ----------------------------------------------------------------------------------
//
// Taking a read lock and a read of the object's own (and Refresh, through
// it) are one path: the commit lock shared over files that no edit is
// writing and no killed edit left half written -- what a kill left is put
// back first, as an open puts it back, or the look refused naming its
// journal -- and then the index and the blob table read again where the
// files changed.

bool PADFileClustered::PutBackKilledEdit() {
  if (!IsWritable()) {
    // Through a descriptor of its own that may write, or refused naming the
    // journal where none may; skipped while an editor holds the edit lock.
    RecoverWithOwnDescriptor(GetFileName());
    return true;
  }
  // An editor alive puts them back itself before it writes (or its run
  // written in parts under one journal is under way): it is waited for.
  if (!TakeLock(kEditByte, true, false, 0)) return false;
  try {
    RecoverLeftovers(m_iShare, GetFileName(), true);
  } catch (XqException&) {
    DropLock(kEditByte);
    throw;
  }
  DropLock(kEditByte);
  return true;
}

bool PADFileClustered::HoldFilesForReading(bool bWait) {
  const std::string sJournal = XqRollbackJournal::JournalName(GetFileName());
  const xqport::LockResult result = xqport::WaitForLock(bWait ? GetLockTimeout() : 0, [&] {
    for (int iLook = 0; iLook < 2; ++iLook) {
      if (!TakeLock(kCommitByte, false, false, 0)) return xqport::LockResult::kBusy;
      // Under the shared commit lock no writer is at work: a journal beside
      // the data file now is a killed edit's, or a run's written in parts.
      if (!xqport::PathExists(sJournal.c_str()) && XqRollbackJournal::SetAsideJournal(GetFileName()).empty())
        return xqport::LockResult::kGranted;
      DropLock(kCommitByte);
      if (!PutBackKilledEdit()) break;
    }
    return xqport::LockResult::kBusy;
  });
  if (result == xqport::LockResult::kGranted) return true;
  if (!bWait) return false;
  XqGenerateFileException("\"%s\" is being written by another user; try again later", kClass, GetFileName(),
                          GetFileName());
}

void PADFileClustered::LoadAgainWhereChanged() {
  bool bReplaced = false;
  if (ChangedOnDisk(bReplaced)) {
    if (bReplaced)
      XqGenerateFileException("\"%s\" was replaced by another file; open it again", kClass, GetFileName(),
                              GetFileName());
    // What another object wrote is read; record numbers may have moved.
    Reload();
    m_bChanged = true;
  }
  // Blob numbers mean what its store wrote (the store reads its table
  // again where it changed).
  RefreshBlobs();
}

void PADFileClustered::BeginRead() {
  if (m_iReadDepth++ > 0) return;
  if (m_iShare < 0 || !m_pIndex || m_iEditDepth > 0 || m_bBatch || m_iReadLocks > 0) return;
  try {
    HoldFilesForReading(true);
    m_bReadLockedHere = true;
    LoadAgainWhereChanged();
  } catch (XqException&) {
    EndRead();
    throw;
  }
}

void PADFileClustered::EndRead() {
  if (m_iReadDepth == 0 || --m_iReadDepth > 0) return;
  if (m_bReadLockedHere) DropLock(kCommitByte);
  m_bReadLockedHere = false;
}

// ---- Lock, TryLock, Unlock ---------------------------------------------------------------------------
//
// As every driver's lock: the file's own lock first (the edit lock and a run
// for writing, the commit lock shared for reading), then the data-file base
// counts it and tells the listeners. Unlock writes the run and lets the
// file's lock go before the base counts down, so that the listeners' refresh
// reads what was written.

bool PADFileClustered::HoldLock(int32_t lLockType, bool bWait) {
  if (m_iShare < 0 || !m_pIndex) XqGenerateException("The clustered file is not open", kClass);
  if ((lLockType & XqFile::kLockWrite) != 0) {
    // A read-only object edits nothing: its write lock is only counted.
    if (m_iWriteLocks == 0 && IsWritable()) {
      if (bWait)
        TakeEditLock(true);
      else if (!TakeLock(kEditByte, true, false, 0))
        return false;
      try {
        Freshen(false);
        StartRun();
        m_sEvidenceMade.clear();
        m_bRunLost = m_bPartsKept = false;
        m_sRunLostWhy.clear();
      } catch (XqException&) {
        DropLock(kEditByte);
        throw;
      }
      m_bBatch = true;
    }
    ++m_iWriteLocks;
    return true;
  }
  if (m_iReadLocks == 0) {
    // A reader's look (above); within the object's own run or read the
    // files are held already, and only what changed is read again.
    const bool bHeld = m_bBatch || m_bReadLockedHere;
    if (bHeld) {
      if (!TakeLock(kCommitByte, false, bWait, bWait ? GetLockTimeout() : 0)) {
        if (!bWait) return false;
        XqGenerateFileException("\"%s\" is being written by another user; try again later", kClass, GetFileName(),
                                GetFileName());
      }
    } else if (!HoldFilesForReading(bWait)) {
      return false;
    }
    try {
      bool bReplaced = false;
      if (bHeld) {
        if (ChangedOnDisk(bReplaced) && !bReplaced) {
          Reload();
          m_bChanged = true;
        }
      } else if (ChangedOnDisk(bReplaced), !bReplaced) {
        // A file put under the name in its place is read after a refresh.
        LoadAgainWhereChanged();
      }
    } catch (XqException&) {
      if (!m_bReadLockedHere) DropLock(kCommitByte);
      throw;
    }
  }
  ++m_iReadLocks;
  return true;
}

std::exception_ptr PADFileClustered::WriteHeldRun() noexcept {
  if (!m_bBatch || !m_pIndex) return nullptr;
  try {
    struct LostEnds {
      PADFileClustered& file;
      ~LostEnds() {
        file.m_bRunLost = file.m_bPartsKept = false;
        file.m_sRunLostWhy.clear();
      }
    } lostEnds{*this};
    if (m_bRunLost) ThrowRunLost();
    WriteBatchPart(false, false);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void PADFileClustered::DropHeldRun() noexcept {
  if (!m_pIndex) return;
  AbandonSpilledRun();
  m_bRunLost = m_bPartsKept = false;
  m_sRunLostWhy.clear();
  if (m_bCommitHeldForRun) ReleaseCommitLock();
  DiscardRun();
  try {
    RefreshBlobs(true);
  } catch (XqException&) {
  }
}

std::exception_ptr PADFileClustered::ReleaseLock(bool bWrite) noexcept {
  if (!bWrite) {
    // A read of this object's own under way keeps its share.
    if (m_iShare >= 0 && !m_bReadLockedHere) DropLock(kCommitByte);
    return nullptr;
  }
  // The run is written before others may edit; an abandoned one is not.
  std::exception_ptr failure;
  if (m_bBatch && XqRollbackJournal::BatchAbandoned(GetFileName()))
    DropHeldRun();
  else
    failure = WriteHeldRun();
  const bool bHeld = m_bBatch;
  m_bBatch = false;
  if (m_iShare >= 0 && bHeld) DropLock(kEditByte);
  return failure;
}

void PADFileClustered::CountLock(int32_t lLockType) {
  const bool bWrite = (lLockType & XqFile::kLockWrite) != 0;
  const uint16_t usBefore = bWrite ? GetExclusiveLockCount() : GetSharedLockCount();
  try {
    XqFile::Lock(lLockType);
  } catch (XqException&) {
    // Not counted (or a listener refused it): the lock goes again, so that
    // this object's count and the base's stay one.
    if ((bWrite ? GetExclusiveLockCount() : GetSharedLockCount()) != usBefore) {
      try {
        XqFile::Unlock(lLockType);
      } catch (XqException&) {
      }
    }
    int& iCount = bWrite ? m_iWriteLocks : m_iReadLocks;
    if (iCount > 0 && --iCount == 0) ReleaseLock(bWrite);
    throw;
  }
}

void PADFileClustered::Lock(int32_t lLockType) try {
  HoldLock(lLockType, true);
  CountLock(lLockType);
}
XQ_CATCH("Lock()", kClass)

bool PADFileClustered::TryLock(int32_t lLockType) try {
  if (!HoldLock(lLockType, false)) return false;
  CountLock(lLockType);
  return true;
}
XQ_CATCH("TryLock()", kClass)

bool PADFileClustered::Unlock(int32_t lLockType) try {
  // As the base and the byte-range locks do, a write unlock while no write
  // lock is held lets a read lock go.
  const bool bWrite = (lLockType & XqFile::kLockWrite) != 0 && m_iWriteLocks > 0;
  int& iCount = bWrite ? m_iWriteLocks : m_iReadLocks;
  if (iCount == 0) return true;
  std::exception_ptr failure;
  if (--iCount == 0) failure = ReleaseLock(bWrite);
  bool bLast = false;
  try {
    bLast = XqFile::Unlock(lLockType);
  } catch (XqException&) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  if (bLast != (iCount == 0)) XqGenerateException("PADFileClustered and XqFile lock counts do not match", kClass);
  return bLast;
}
XQ_CATCH("Unlock()", kClass)
