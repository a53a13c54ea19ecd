// Transactions, the transaction listeners and the committer.
#include "xqtransaction.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <typeinfo>

#include "port/xqport.h"
#include "xqjournal.h"

#include "xqblob.h"
#include "xqfile.h"
#include "xqfilename.h"
#include "xqfilerecord.h"
#include "xqinit.h"
#include "xqinversefile.h"
#include "xqbytes.h"
#include "xqrecordaction.h"

namespace {

// Serialises into a string that grows geometrically: an action is written
// field by field, and a buffer grown to the exact size at each write costs
// an allocation and a copy per field.
class StringSink : public XqOutputStreamInterface {
 public:
  explicit StringSink(std::string& s) : m_s(s) {}
  void GetFileName(XqString& sName) override { sName = ""; }
  void Write(const void* pBuffer, uint32_t ulCount) override {
    m_s.append(static_cast<const char*>(pBuffer), ulCount);
  }

 private:
  std::string& m_s;
};

constexpr const char* kCommitter = "XqFileTransactionCommitter";
constexpr const char* kSuspect =
    " and a rollback could not be performed.\n\nYou should consider the data in table \"%s\" suspect and should "
    "probably restore from a backup.";

std::string TableName(const XqFile& table) { return table.GetShortFileName().GetCString(); }

}  // namespace

void XqGenerateCommissionCanceled(const char* sFormat, const char* sClassName, ...) {
  va_list args;
  va_start(args, sClassName);
  XqCommissionCanceled e(args, sFormat, sClassName, XqCommissionCanceled::kLevel);
  va_end(args);
  throw e;
}

// ---- Listeners ---------------------------------------------------------------------------

XqMultiTransactionListener::~XqMultiTransactionListener() {
  m_deferred.clear();
  m_listeners.clear();
}

template <class F>
void XqMultiTransactionListener::Notify(const char* sLabel, F call) {
  try {
    EnterListener();
    for (auto& entry : m_listeners) call(*entry.second);
    ExitListener();
  } catch (XqException& e) {
    e.AddCallpath(sLabel, "XqMultiTransactionListener");
    throw;
  }
}

void XqMultiTransactionListener::TLTransactionBegun(XqTransaction& t) {
  Notify("TLTransactionBegun()", [&](XqTransactionListener& l) { l.TLTransactionBegun(t); });
}
void XqMultiTransactionListener::TLFileEntered(XqTransaction& t, XqFile& f) {
  Notify("TLFileEntered()", [&](XqTransactionListener& l) { l.TLFileEntered(t, f); });
}
void XqMultiTransactionListener::TLFileLeft(XqTransaction& t, XqFile& f, bool bCommitted) {
  Notify("TLFileLeft()", [&](XqTransactionListener& l) { l.TLFileLeft(t, f, bCommitted); });
}
void XqMultiTransactionListener::TLTransactionEnded(XqTransaction& t) {
  Notify("TLTransactionEnded()", [&](XqTransactionListener& l) { l.TLTransactionEnded(t); });
}

void XqMultiTransactionListener::Apply(int32_t lKey, XqTransactionListener* pListener, bool bAdd) {
  for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it)
    if (it->second == pListener) {
      m_listeners.erase(it);
      break;
    }
  if (bAdd) m_listeners.emplace(lKey, pListener);
}

void XqMultiTransactionListener::AddListener(int32_t lKey, XqTransactionListener* pListener) {
  if (m_bBusy)
    m_deferred.push_back({lKey, pListener, true});
  else
    Apply(lKey, pListener, true);
}

void XqMultiTransactionListener::RemoveListener(XqTransactionListener* pListener) {
  if (m_bBusy)
    m_deferred.push_back({0, pListener, false});
  else
    Apply(0, pListener, false);
}

void XqMultiTransactionListener::ExitListener() try {
  m_bBusy = false;
  std::vector<Deferred> deferred;
  deferred.swap(m_deferred);
  for (const Deferred& d : deferred) Apply(d.lKey, d.pListener, d.bAdd);
}
XQ_CATCH("ExitListener()", "XqMultiTransactionListener")

XqMultiTransactionListener& XqGlobalTransactionListener() {
  // Never destroyed: a transaction that a table object owned in a static
  // (or never destroyed) still holds ends at the program's exit, after the
  // library's own static objects, and tells it here. Held by a static
  // pointer, it stays reachable to a leak checker.
  static XqMultiTransactionListener* const pGlobal = new XqMultiTransactionListener;
  return *pGlobal;
}

// ---- The base ------------------------------------------------------------------------------

XqTransaction::~XqTransaction() = default;

void XqTransaction::Commit(XqProgressInterface& progress) try {
  progress.SetRange(0, 1);
  progress.SetSubrange(0, 1);
  progress.Reserved34(true);  // subrange mode
  progress.SetPosition(0);
  Commit();
  progress.SetPosition(1);
}
XQ_CATCH("Commit()", "XqTransaction")

// ---- Old-style transactions -------------------------------------------------------------------

XqTransactionOld::XqTransactionOld(XqFile& table) : m_pTable(&table) {
  XqGlobalTransactionListener().TLTransactionBegun(*this);
  XqGlobalTransactionListener().TLFileEntered(*this, table);
}

XqTransactionOld::~XqTransactionOld() {
  try {
    XqGlobalTransactionListener().TLFileLeft(*this, *m_pTable, true);
    XqGlobalTransactionListener().TLTransactionEnded(*this);
  } catch (...) {
  }
}

void XqTransactionOld::AddAction(XqFile& table, XqRecordAction& action) try {
  if (&table != m_pTable)
    XqGenerateException("This transaction was created for \"%s\", but was used on \"%s\"", "XqTransactionOld",
                        TableName(*m_pTable).c_str(), TableName(table).c_str());
  action.PermanentCommit(table);
}
XQ_CATCH("AddAction()", "XqTransactionOld")

void XqTransactionOld::Rollback() try {
  XqGenerateNotImplementedError("Old-style transactions cannot be rolled back", "XqTransactionOld");
}
XQ_CATCH("Rollback()", "XqTransactionOld")

void XqDatabaseTransactionOld::AddAction(XqFile& table, XqRecordAction& action) try { action.PermanentCommit(table); }
XQ_CATCH("AddAction()", "XqDatabaseTransactionOld")

void XqDatabaseTransactionOld::Rollback() try {
  XqGenerateNotImplementedError("Old-style transactions cannot be rolled back", "XqDatabaseTransactionOld");
}
XQ_CATCH("Rollback()", "XqDatabaseTransactionOld")

// ---- Logged transactions ----------------------------------------------------------------------

XqTransactionNew::XqTransactionNew(XqFile& table, uint32_t ulNumber, const char* sText) try : m_pTable(&table) {
  m_id = table.GetTransactionLog()->CreateTransaction(ulNumber, sText);
  XqGlobalTransactionListener().TLTransactionBegun(*this);
  XqGlobalTransactionListener().TLFileEntered(*this, table);
}
XQ_CATCH("XqTransactionNew()", "XqTransactionNew")

XqTransactionNew::~XqTransactionNew() {
  try {
    // A committed transaction's record already says so; only what was never
    // committed is marked rolled back (a failed one stays failed, one whose
    // undo waits for the next open stays as it is for that open).
    if (!m_bCommitted && !m_bLeftToRecovery && !m_bLogSettled) {
      try {
        WritePending();
      } catch (...) {
      }
      m_pTable->GetTransactionLog()->UncommittedRollback(m_id);
    }
    XqGlobalTransactionListener().TLFileLeft(*this, *m_pTable, m_bCommitted);
    XqGlobalTransactionListener().TLTransactionEnded(*this);
  } catch (...) {
  }
}

namespace {
// Actions kept in memory are added to the log once they reach this size.
constexpr size_t kPendingActionBytes = 1 << 20;
}  // namespace

template <class Write>
void XqTransactionNew::Pend(Write write) {
  try {
    StringSink sink(m_pending.GetBytes());
    write(sink);
  } catch (...) {
    m_pending.Abandon();
    throw;
  }
  Keep();
}

void XqTransactionNew::AddAction(XqFile&, XqRecordAction& action) try {
  Pend([&](StringSink& sink) { XqRecordActionListWrapper::WriteStored(sink, action); });
  // A delete, an insert and a modify name their record by its number.
  const char cType = action.GetType();
  if (cType == 'D' || cType == 'I' || cType == 'M') m_bNoNumbers = false;
}
XQ_CATCH("AddAction()", "XqTransactionNew")

// An append is stored from its record, with the bytes and the call path of
// an append action.
void XqTransactionNew::AddAppend(XqFile&, const XqFileRecord& record) try {
  Pend([&](StringSink& sink) { XqRecordActionListWrapper::WriteStoredAppend(sink, record); });
}
XQ_CATCH("AddAction()", "XqTransactionNew")

void XqTransactionNew::Keep() {
  m_pending.Close();
  ++m_lActionCount;
  if (m_bSettled || m_pending.GetByteCount() >= kPendingActionBytes) {
    try {
      WritePending();
    } catch (...) {
      if (m_bSettled) --m_lActionCount;
      throw;
    }
  }
}

bool XqTransactionNew::WritePending(bool bSettle) {
  if (m_pending.empty()) return false;
  XqPackedObjects pending;
  pending.swap(m_pending);
  XqFileTransactionLog& log = *m_pTable->GetTransactionLog();
  try {
    {
      std::unique_ptr<XqFileTransactionInserter> pInserter = log.BeginInsertion(m_id);
      pInserter->StartAfter(m_uLastNode);
      pInserter->AddSerialized(pending);
      m_uLastNode = pInserter->GetLastNode();
    }
    if (bSettle) log.Stabilize(m_id);
  } catch (...) {
    // Actions were lost: what the log holds is not the whole transaction.
    m_bLostActions = true;
    throw;
  }
  return true;
}

void XqTransactionNew::CommitWith(XqProgressInterface& progress, bool bSetRange) {
  XqFileTransactionLog& log = *m_pTable->GetTransactionLog();
  // The committer, and with it the inverse file, outlives the settling of
  // the log record, so that a kill in between still finds what it needs.
  std::unique_ptr<XqActionCommitter> pCommitter;
  try {
    if (m_bLostActions)
      XqGenerateCommitFailure("The commit failed because actions of the transaction could not be stored in its log",
                              "XqTransactionNew", "");
    // The last actions' insertion settles in the walk that begins the commit.
    const bool bInserted = WritePending(false);
    m_bSettled = true;
    if (bSetRange) progress.SetRange(0, m_lActionCount);
    pCommitter = log.BeginCommission(m_id, bInserted);
    auto* pFileCommitter = dynamic_cast<XqFileTransactionCommitter*>(pCommitter.get());
    if (pFileCommitter != nullptr) pFileCommitter->SetNoNumbers(m_bNoNumbers);
    pCommitter->Commit(progress);
    // Under the outermost write lock the committer wrote the record itself,
    // before the lock went. Under a caller's lock the record settles once
    // the caller's unlock has made the edits whole (or undone them).
    if (pFileCommitter != nullptr && pFileCommitter->AwaitsBatch())
      log.AwaitBatch(std::move(pCommitter));
    else if (pFileCommitter == nullptr || !pFileCommitter->IsWhole())
      log.Stabilize(m_id);
    m_bCommitted = true;
    m_lActionCount = 0;
  } catch (XqRollbackFailure&) {
    // Part of the transaction stays in the table: the record says failed,
    // never rolled back.
    m_lActionCount = 0;
    try {
      log.MarkFailed(m_id);
    } catch (XqException&) {
      // The files stay for the next writable open, which settles it.
      if (auto* pFileCommitter = dynamic_cast<XqFileTransactionCommitter*>(pCommitter.get())) {
        pFileCommitter->LeaveToNextOpen();
        m_bLeftToRecovery = true;
      }
    }
    throw;
  } catch (...) {
    auto* pFileCommitter = dynamic_cast<XqFileTransactionCommitter*>(pCommitter.get());
    // Made whole, with a failure after that (its lock not given back): the
    // commit stands, and the log says so.
    if (pFileCommitter != nullptr && pFileCommitter->IsWhole()) {
      m_bCommitted = true;
      m_bSettled = true;
      m_lActionCount = 0;
      throw;
    }
    if (pFileCommitter != nullptr) m_bLeftToRecovery = pFileCommitter->IsLeftToRecovery();
    // The failed commit says rolled back while its files are there; where
    // the log cannot be written now, they stay for the next writable open,
    // which settles it.
    if (pFileCommitter != nullptr && !m_bLeftToRecovery) {
      try {
        log.UncommittedRollback(m_id);
        m_bLogSettled = true;
      } catch (XqException&) {
        pFileCommitter->LeaveToNextOpen();
        m_bLeftToRecovery = true;
      }
    }
    // An insertion that no commit began settles as it would have alone.
    if (!pCommitter) {
      try {
        if (log.GetStatus(m_id).GetStatus() == '.') log.Stabilize(m_id);
      } catch (...) {
      }
    }
    m_bSettled = true;
    m_pending.clear();
    m_lActionCount = 0;
    throw;
  }
}

void XqTransactionNew::Commit(XqProgressInterface& progress) try { CommitWith(progress, true); }
XQ_CATCH("Commit()", "XqTransactionNew")

void XqTransactionNew::Commit() try { CommitWith(gXqNullProgress, false); }
XQ_CATCH("Commit()", "XqTransactionNew")

void XqTransactionNew::Rollback() try {
  // The log keeps the actions of a rolled-back transaction too.
  try {
    WritePending();
  } catch (XqException&) {
    m_pending.clear();
  }
  m_bSettled = true;
  m_lActionCount = 0;
  m_pTable->GetTransactionLog()->Rollback(m_id);
}
XQ_CATCH("Rollback()", "XqTransactionNew")

// ---- The committer ------------------------------------------------------------------------------

namespace {

bool Exists(const std::string& s) { return xqport::PathExists(s.c_str()); }

void RemoveQuietly(const std::string& s) noexcept {
  if (!s.empty()) xqport::RemoveFile(s.c_str());
}

using Descriptor = xqport::ScopedFile;

// Reads one inverse record from in and applies it to the table; a failure is
// kept under the record's count n, which moves on either way, and the
// progress steps back one.
void UndoOne(XqFile& table, XqIOInterface& in, XqProgressInterface* pProgress, int32_t& n,
             std::map<int32_t, std::string>& failures) {
  try {
    XqRecordActionListWrapper wrapper(table);
    wrapper.Read(in);
    wrapper.GetAction().PermanentCommit(table);
  } catch (XqException& e) {
    failures[n] = e.GetErrorMessage();
  } catch (...) {
    failures[n] = "(unknown reason)";
  }
  ++n;
  if (pProgress != nullptr) {
    try {
      pProgress->StepBy(-1);
    } catch (...) {
    }
  }
}

// Applies the inverse file's records at the given places, newest first. False
// when a record could not be read back (the older ones are then left alone).
bool UndoFromFile(XqFile& table, int iFile, const std::vector<uint64_t>& offsets,
                  const std::vector<uint32_t>& lengths, XqProgressInterface* pProgress, int32_t& n,
                  std::map<int32_t, std::string>& failures) {
  std::string sBytes;
  for (size_t i = offsets.size(); i-- > 0;) {
    sBytes.resize(lengths[i]);
    if (xqport::ReadFileAt(iFile, offsets[i], sBytes.data(), lengths[i]) != static_cast<int64_t>(lengths[i]))
      return false;
    XqBlob record(sBytes.data(), lengths[i]);
    UndoOne(table, record, pProgress, n, failures);
  }
  return true;
}

xqinverse::TableState StateOf(const char* sDataFile) {
  xqport::FileStatus status;
  if (!xqport::StatPath(sDataFile, status))
    XqGenerateOSException("Could not read the status of \"%s\" -- ", false, kCommitter, sDataFile);
  xqinverse::TableState state;
  state.ullDevice = status.ullDevice;
  state.ullInode = status.ullInode;
  state.ullLength = status.ullSize;
  return state;
}

// Finds the records of an inverse file of the earlier form (no header, each
// element followed by the offset of its start) as its writer's recovery did:
// element after element from the start, each followed by its own offset.
// Such a file was written whole before its commit's journal was concluded,
// so one whose records do not run whole to its end is not what its writer
// left.
void ReadEarlierForm(XqFile& table, int iFile, xqinverse::Contents& c) {
  if (c.ullSize > UINT32_MAX) {
    c.sDamage = "it is too long for an inverse file of its form";
    return;
  }
  std::string sBytes(static_cast<size_t>(c.ullSize), '\0');
  if (!sBytes.empty() && xqport::ReadFileAt(iFile, 0, sBytes.data(), sBytes.size()) !=
                             static_cast<int64_t>(sBytes.size())) {
    c.sDamage = "it cannot be read";
    return;
  }
  XqBlob in(sBytes.data(), static_cast<uint32_t>(sBytes.size()));
  uint64_t uEnd = 0;
  try {
    while (uEnd < c.ullSize) {
      in.Seek64Absolute(uEnd);
      XqRecordActionListWrapper element(table);
      element.Read(in);
      const uint64_t uRecordEnd = in.Tell64();
      if (uRecordEnd + 8 > c.ullSize || xqbytes::GetU64(sBytes.data() + uRecordEnd) != uEnd) break;
      c.offsets.push_back(uEnd);
      c.lengths.push_back(static_cast<uint32_t>(uRecordEnd - uEnd));
      uEnd = uRecordEnd + 8;
    }
  } catch (XqException&) {
  }
  c.ullEnd = uEnd;
  c.bComplete = uEnd == c.ullSize && uEnd > 0;
  if (uEnd != c.ullSize)
    c.sDamage = "its records (of the form before headers) do not run whole to its end: the bytes from offset " +
                std::to_string(uEnd) + " of " + std::to_string(c.ullSize) + " are no record";
}

// The files of the list that exist, quoted and joined, for a message.
std::string ExistingOf(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& sName : names)
    if (Exists(sName)) s += (s.empty() ? "\"" : ", \"") + sName + "\"";
  return s;
}

}  // namespace

std::string XqFileTransactionCommitter::InverseFileName(const XqFile& table, const XqTimestamp& id) {
  return xqinverse::For(table.GetFileName(), std::string(id.GetCString(), 17)).sInverse;
}

XqFileTransactionCommitter::XqFileTransactionCommitter(XqFile& table, XqTransactionList::iterator& walk) try
    : m_pTable(&table),
      m_list(walk.GetList().GetFile(), walk.GetValueBlock(), XqRecordActionListWrapper(table)),
      m_id((*walk).GetCreationTime()) {
  // The inverse file exists before the log says committing (the log writes
  // the state once the committer is made), so that a kill after that always
  // leaves the recovery a file to find.
  OpenInverseFile();
}
XQ_CATCH("XqFileTransactionCommitter()", kCommitter)

XqFileTransactionCommitter::~XqFileTransactionCommitter() { RemoveFiles(); }

void XqFileTransactionCommitter::RemoveFiles() noexcept {
  // Still waiting for the caller's unlock (the log went first): the next
  // writable open settles the commit by its files.
  if (m_bAwaitsBatch) KeepFiles();
  try {
    if (m_iInverse < 0) return;
    RestoreEvidence();
    // The journal's marker goes first: while it is there, ".c" or its
    // absence tells whether the edits are in the table. One that stays
    // keeps the rest for the next writable open. A ".c" that later commits
    // of the batch still need (their files kept) stays for their settling.
    RemoveQuietly(m_names.sMadeFirst);
    if (!Exists(m_names.sMadeFirst)) {
      if (!m_bKeepConcluded) RemoveQuietly(m_names.sConcluded);
      // Removed while still locked: no open elsewhere takes it for the file
      // of an interrupted commit. Files left by a kill are cleaned up by the
      // next writable open.
      RemoveQuietly(m_names.sInverse);
    }
    xqport::CloseFile(m_iInverse);
    m_iInverse = -1;
  } catch (...) {
  }
}

void XqFileTransactionCommitter::OpenInverseFile() try {
  if (m_bCommitStarted || m_iInverse >= 0)
    XqGenerateCommitFailure("The commit failed because the transaction has already been committed.", kCommitter, "");
  m_names = xqinverse::For(m_pTable->GetFileName(), std::string(m_id.GetCString(), 17));
  const std::string& sName = m_names.sInverse;
  // Made exclusively (with the table's permission bits) under a name of its own and locked before it
  // takes its name: an open of the table elsewhere never finds the inverse
  // file of a running commit unlocked and takes it for an interrupted one.
  // Such an open may come upon the file in the moment between its making and
  // its lock, take it for one a kill left and remove it; the file is then
  // made again. Only a file locked here while its name still leads to it
  // takes the inverse file's name.
  int iMade = -1;
  int iError = 0;
  const xqport::LockResult made = xqport::WaitForLock(XqLockWait::GetTimeout(), [&] {
    const int iFile = xqport::CreateNewFile(m_names.sMaking.c_str(), m_pTable->GetFileName());
    if (iFile < 0) {
      iError = xqport::LastError();
      // A file at the name (EEXIST) may be gone by now, removed by the open
      // that took it: that is tried again, never taken for a failure.
      if (iError != EEXIST && !Exists(m_names.sMaking)) return xqport::LockResult::kFailed;
      // An earlier try's file, held by the open that removes it, or a
      // leftover of a kill that nobody holds: that one goes here.
      Descriptor earlier;
      earlier.Reset(xqport::OpenFile(m_names.sMaking.c_str(),
                                     xqport::kOpenRead | xqport::kOpenWrite | xqport::kOpenNoFollow, false));
      if (earlier.Get() >= 0 && xqport::TryLockRange(earlier.Get(), true, 0, 0) == xqport::LockResult::kGranted)
        RemoveQuietly(m_names.sMaking);
      return xqport::LockResult::kBusy;
    }
    const xqport::LockResult lock = xqport::TryLockRange(iFile, true, 0, 0);
    if (lock == xqport::LockResult::kGranted && xqport::IsUnderName(iFile, m_names.sMaking.c_str())) {
      iMade = iFile;
      return xqport::LockResult::kGranted;
    }
    iError = lock == xqport::LockResult::kFailed ? xqport::LastError() : EBUSY;
    xqport::CloseFile(iFile);
    return lock == xqport::LockResult::kFailed ? xqport::LockResult::kFailed : xqport::LockResult::kBusy;
  });
  if (made != xqport::LockResult::kGranted) {
    xqport::SetLastError(iError);
    XqGenerateOSException("Could not create the inverse file \"%s\" -- ", false, kCommitter, sName.c_str());
  }
  if (!xqport::RenameFileNoReplace(m_names.sMaking.c_str(), sName.c_str())) {
    iError = xqport::LastError();
    xqport::RemoveFile(m_names.sMaking.c_str());
    xqport::CloseFile(iMade);
    xqport::SetLastError(iError);
    XqGenerateOSException("Could not create the inverse file \"%s\" -- ", false, kCommitter, sName.c_str());
  }
  m_iInverse = iMade;
  m_sInverseName = sName.c_str();
}
XQ_CATCH("OpenInverseFile()", kCommitter)

namespace {
// The records kept in memory are written once they reach this size.
constexpr size_t kPendingBlock = 1 << 20;
}  // namespace

void XqFileTransactionCommitter::AddInverse(const XqRecordActionListWrapper& wrapper) {
  try {
    // The journal's evidence is made with the journal, at the batch's first
    // edit; from then on every edit of the commit is covered by it.
    if (!m_bJournalled) m_bJournalled = XqRollbackJournal::BatchHasJournal(m_pTable->GetFileName());
    const size_t uStart = m_sPending.size();
    try {
      // The record's frame (length and checksum) is filled in once its
      // bytes are written after it.
      m_sPending.append(8, '\0');
      StringSink sink(m_sPending);
      wrapper.Write(sink);
      xqinverse::FrameRecord(m_sPending, uStart);
      m_pendingStarts.push_back(uStart);
    } catch (...) {
      m_sPending.resize(uStart);
      throw;
    }
    if (!m_bJournalled || m_sPending.size() >= kPendingBlock) {
      try {
        FlushInverses();
      } catch (...) {
        // Nothing was taken from memory: this record is dropped, the caller
        // undoes its action itself.
        m_sPending.resize(uStart);
        m_pendingStarts.pop_back();
        throw;
      }
    }
  } catch (XqException& e) {
    e.AddCallpath("AddInverse()", kCommitter);
    throw;
  } catch (...) {
    XqGenerateException("An unkown error occurred while adding an inverse action to the rollback file", kCommitter);
  }
}

void XqFileTransactionCommitter::FlushInverses() try {
  if (m_sPending.empty()) return;
  // What a failed write left beyond the records written stays there; the
  // records are still in memory.
  if (xqport::WriteFileAt(m_iInverse, m_uWritten, m_sPending.data(), m_sPending.size()) !=
      static_cast<int64_t>(m_sPending.size()))
    XqGenerateOSException("Could not write the inverse file \"%s\" -- ", false, kCommitter, m_names.sInverse.c_str());
  for (size_t uStart : m_pendingStarts) {
    m_offsets.push_back(m_uWritten + uStart + 8);
    m_lengths.push_back(xqbytes::GetU32(m_sPending.data() + uStart));
  }
  m_uWritten += m_sPending.size();
  m_sPending.clear();
  m_pendingStarts.clear();
}
XQ_CATCH("FlushInverses()", kCommitter)

void XqFileTransactionCommitter::FinishInverses() try {
  // The trailer says the file undoes the whole commit, before the commit's
  // edits can become durable.
  const uint64_t ullCount = m_offsets.size() + m_pendingStarts.size();
  const size_t uTrailer = m_sPending.size();
  xqinverse::PutTrailer(m_sPending, ullCount, m_uWritten + uTrailer);
  if (!m_sBatchOf.empty()) xqinverse::PutBatchNote(m_sPending, m_sBatchOf);
  try {
    FlushInverses();
  } catch (...) {
    m_sPending.resize(uTrailer);
    throw;
  }
}
XQ_CATCH("FinishInverses()", kCommitter)

void XqFileTransactionCommitter::WalkBackPending(int32_t& n, std::map<int32_t, std::string>& failures,
                                                 XqProgressInterface* pProgress) {
  for (size_t i = m_pendingStarts.size(); i-- > 0;) {
    const size_t uStart = m_pendingStarts[i];
    const uint32_t ulLength = xqbytes::GetU32(m_sPending.data() + uStart);
    XqBlob record(m_sPending.data() + uStart + 8, ulLength);
    UndoOne(*m_pTable, record, pProgress, n, failures);
  }
  m_sPending.clear();
  m_pendingStarts.clear();
}

bool XqFileTransactionCommitter::GiveUpCallersBatch(const std::string& sReason) noexcept {
  if (m_bLogFirst) return false;
  try {
    if (!XqRollbackJournal::BatchHasJournal(m_pTable->GetFileName())) return false;
    XqRollbackJournal::AbandonBatch(m_pTable->GetFileName(), ("a commit to it failed because " + sReason).c_str());
    return true;
  } catch (...) {
    return false;
  }
}

bool XqFileTransactionCommitter::JournalPutsBack() const {
  // Under the commit's own write lock the batch is abandoned: its journal
  // puts back whatever the inverses could not, now or at the next open.
  return m_bLogFirst && XqRollbackJournal::BatchHasJournal(m_pTable->GetFileName());
}

void XqFileTransactionCommitter::Fail(const char* sWhy, const XqException* pCause, bool bUndone) {
  bUndone = bUndone || JournalPutsBack();
  const std::string sTable = TableName(*m_pTable);
  const char* sCallpath = pCause != nullptr ? pCause->GetCallpath() : "";
  std::string sFormat;
  // Under the caller's write lock, edits the inverses could not take back
  // would be made whole by the caller's unlock although the commit failed:
  // the caller's batch is given up instead, and its journal takes back
  // every edit made under that lock when it goes (or at the next open).
  if (!bUndone) {
    const std::string sReason =
        std::string(sWhy) + (pCause != nullptr ? pCause->GetErrorMessage() : "of an unknown failure");
    if (GiveUpCallersBatch(sReason))
      XqGenerateCommitFailure(
          "The commit failed because %s, and its edits could not be taken back alone: every edit made under the "
          "write lock of table \"%s\" is undone when that lock goes",
          kCommitter, sCallpath, sReason.c_str(), sTable.c_str());
  }
  if (pCause != nullptr) {
    sFormat = std::string("The commit failed because ") + sWhy + "\"%s\"";
    if (bUndone) XqGenerateCommitFailure(sFormat.c_str(), kCommitter, sCallpath, pCause->GetErrorMessage());
    sFormat += kSuspect;
    XqGenerateRollbackFailure(sFormat.c_str(), kCommitter, sCallpath, pCause->GetErrorMessage(), sTable.c_str());
  }
  if (bUndone) XqGenerateCommitFailure("The commit failed for an unknown reason", kCommitter, "");
  sFormat = std::string("The commit failed for an unknown reason") + kSuspect;
  XqGenerateRollbackFailure(sFormat.c_str(), kCommitter, "", sTable.c_str());
}

void XqFileTransactionCommitter::Commit(XqProgressInterface& progress) {
  try {
    if (m_bCommitStarted)
      XqGenerateCommitFailure("The commit failed because the transaction has already been committed.", kCommitter,
                              "");
    m_bCommitStarted = true;
    if (m_iInverse < 0) OpenInverseFile();
    // One write lock over the whole commit: the table's edits, and the undo
    // of a failed commit, share one journal and one forcing of the disk.
    // Holding the outermost one, the commit also writes the log's record
    // under it, before the journal concludes (xqinversefile.h).
    const bool bOutermost = m_pTable->GetExclusiveLockCount() == 0;
    m_bLogFirst = bOutermost;
    m_pTable->Lock(XqFile::kLockWrite);
    try {
      // The table as the commit finds it under the lock; the header goes to
      // the file with the first records.
      m_before = StateOf(m_pTable->GetFileName());
      m_sPending.clear();
      m_pendingStarts.clear();
      m_offsets.clear();
      m_lengths.clear();
      m_uWritten = 0;
      CountAgain();
      CommitLocked(progress);
      if (m_bLogFirst) WriteCommitPoint();
    } catch (...) {
      // Refused before its commit point, the commit leaves the table byte
      // for byte as it found it: the batch's journal puts back whatever the
      // undo by inverses laid out otherwise. (Under a write lock of the
      // caller's, the batch holds the caller's edits too.)
      if (bOutermost) {
        try {
          XqRollbackJournal::AbandonBatch(m_pTable->GetFileName());
        } catch (XqException&) {
        }
      }
      const JournalMark journal = MarkJournal();
      try {
        m_pTable->Unlock(XqFile::kLockWrite);
      } catch (XqException&) {
      }
      // Once the log says committed, whatever the journal did must be
      // settled in the log, or left with the files for the next open.
      if (m_bCommitPoint) {
        try {
          throw;
        } catch (XqException& e) {
          SettleAfterCommitPoint(e, journal, false);
        }
      }
      if (bOutermost) {
        try {
          throw;
        } catch (XqException& e) {
          LeaveToJournal(e, journal, false, false);
          // The journal has put the table back: a failure that the undo by
          // inverses did not say yet is the commit's, its edits undone.
          if (!m_bRolledBack) Fail("", &e, true);
        }
      } else {
        try {
          throw;
        } catch (XqException& e) {
          UndoInCallersBatch(progress, e);
        }
      }
      throw;
    }
    // The journal renamed to ".c" makes the edits whole (a commit under a
    // caller's write lock is made whole by the caller's unlock). A
    // conclusion that fails has put the table back, or left its journal to
    // do so at the next open.
    const JournalMark journal = MarkJournal();
    try {
      m_pTable->Unlock(XqFile::kLockWrite);
    } catch (XqException& e) {
      // Concluded, the edits stand: the failure came after that.
      m_bWhole = m_bCommitPoint && Exists(m_names.sConcluded);
      if (m_bCommitPoint && !m_bWhole) SettleAfterCommitPoint(e, journal, true);
      if (m_bWhole) ReportStanding(e);
      // Under the caller's lock nothing is whole before the caller's
      // unlock: the edits go back, as for any failure before that.
      if (!bOutermost) UndoInCallersBatch(progress, e);
      throw;
    }
    m_bWhole = m_bCommitPoint;
    m_bAwaitsBatch = !bOutermost;
  } catch (XqException& e) {
    try {
      m_pTable->PerformExternalUpdates();
    } catch (...) {
    }
    e.AddCallpath("Commit()", kCommitter);
    throw;
  }
  try {
    m_pTable->PerformExternalUpdates();
  } catch (XqException& e) {
    // A commit made whole stays made: what its listeners say changes
    // nothing of it.
    if (m_bWhole) return;
    e.AddCallpath("Commit()", kCommitter);
    throw;
  }
}

void XqFileTransactionCommitter::ReportStanding(const XqException& cause) {
  // Said already by whoever failed (a lock kept after the edits).
  if (std::string(cause.GetErrorMessage()).find("are made and stand") != std::string::npos) return;
  XqGenerateException("The commit to table \"%s\" is made and its edits stand, but \"%s\"", kCommitter,
                      TableName(*m_pTable).c_str(), cause.GetErrorMessage());
}

void XqFileTransactionCommitter::UndoInCallersBatch(XqProgressInterface& progress, const XqException& cause) {
  // A failure that already went through the undo of the inverses said so.
  if (m_bRolledBack || m_bCommitPoint) return;
  // The commit's edits are in the caller's batch, which would make them
  // whole at the caller's unlock although the commit failed: they are
  // undone by the inverses now, under the caller's lock.
  Fail("", &cause, (m_offsets.empty() && m_pendingStarts.empty()) || Rollback(progress));
}

void XqFileTransactionCommitter::CountAgain() {
  // Another object or process may have changed the table since this object
  // counted it. Actions that name no record by its number (appends, and
  // adds, removes, updates and replaces by key) go ahead on the table
  // counted again under the commit's lock, so that none adds to a stale
  // count and their undo goes by the numbers they were given. Actions by
  // number name records as the transaction's maker counted them: over a
  // table changed since, the table refuses them.
  if (!m_bNoNumbers) return;
  if (m_pTable->ChangedSinceCount() ||
      static_cast<uint32_t>(m_pTable->GetRecordSet().GetSize()) != m_pTable->GetNumRecords())
    m_pTable->Refresh();
}

void XqFileTransactionCommitter::WriteCommitPoint() {
  XqFileTransactionLog& log = *m_pTable->GetTransactionLog();
  // The record is counted as written as soon as the log may hold it:
  // a write that failed part-way may have left it so.
  m_bCommitPoint = true;
  log.Stabilize(m_id);
  log.Force();
}

XqFileTransactionCommitter::JournalMark XqFileTransactionCommitter::MarkJournal() const {
  JournalMark mark;
  mark.sName = XqRollbackJournal::JournalName(m_pTable->GetFileName());
  mark.bKnown = xqport::StatPath(mark.sName.c_str(), mark.identity);
  return mark;
}

void XqFileTransactionCommitter::LeaveToNextOpen() noexcept {
  // The batch of a caller's lock concludes without this commit's mark.
  RestoreEvidence();
  KeepFiles();
}

void XqFileTransactionCommitter::KeepFiles() noexcept {
  if (m_iInverse >= 0) xqport::CloseFile(m_iInverse);
  m_iInverse = -1;
}

void XqFileTransactionCommitter::SettleAfterCommitPoint(const XqException& cause, const JournalMark& journal,
                                                        bool bConcluding) {
  const std::string sTable = TableName(*m_pTable);
  m_bWhole = false;
  try {
    m_pTable->PerformExternalUpdates();
  } catch (...) {
  }
  // The journal under its name once the lock went: this commit's, which
  // could not put the table back now (a journal another edit made since
  // is a file of its own; one the conclusion made, as a driver that writes
  // its edits when the lock goes does, is this commit's too). The next open
  // applies it; the log and the commit's files stay as they are for that
  // open to settle.
  LeaveToJournal(cause, journal, true, bConcluding);
  // The table is as the commit found it. The log, which may say committed,
  // says rolled back; where it cannot now, the files stay for the next
  // writable open, which settles it.
  try {
    m_pTable->GetTransactionLog()->UncommittedRollback(m_id);
  } catch (XqException&) {
    KeepFiles();
  }
  XqGenerateCommitFailure("The commit to table \"%s\" failed because \"%s\"; its edits were undone", kCommitter,
                          cause.GetCallpath(), sTable.c_str(), cause.GetErrorMessage());
}

void XqFileTransactionCommitter::LeaveToJournal(const XqException& cause, const JournalMark& journal,
                                                bool bAfterCommitPoint, bool bConcluding) {
  xqport::FileIdentity now;
  if (!xqport::StatPath(journal.sName.c_str(), now) ||
      !(journal.bKnown ? now.SameFileAs(journal.identity) : bConcluding))
    return;
  m_bLeftToRecovery = true;
  KeepFiles();
  if (bAfterCommitPoint)
    XqGenerateCommitFailure(
        "The commit to table \"%s\" failed because \"%s\"; its edits could not be undone now and stay until the "
        "next writable open of the table undoes them with the rollback journal \"%s\"",
        kCommitter, cause.GetCallpath(), TableName(*m_pTable).c_str(), cause.GetErrorMessage(),
        journal.sName.c_str());
  // The commit's own failure, said as it was, and what becomes of its edits.
  XqGenerateCommitFailure(
      "%s; its edits could not be undone now and stay until the next writable open of the table undoes them with "
      "the rollback journal \"%s\"",
      kCommitter, cause.GetCallpath(), cause.GetErrorMessage(), journal.sName.c_str());
}

void XqFileTransactionCommitter::SetEvidence() {
  const char* sData = m_pTable->GetFileName();
  XqRollbackJournal::GetBatchEvidence(sData, m_sPrevMadeFirst, m_sPrevConcluded);
  m_bEvidenceSet = true;
  // A commit under the caller's lock after an earlier one of the same batch
  // (waiting for the caller's unlock, its evidence still set) keeps the
  // batch concluding as the earlier one's ".c", and notes that in its own
  // file: the one rename then says for every commit of the batch whether
  // its edits stand, and no later commit's failure takes it from the
  // earlier ones.
  m_sBatchConcluded = m_names.sConcluded;
  m_sBatchOf.clear();
  if (!m_bLogFirst && !m_sPrevConcluded.empty()) {
    const std::string sLeaf = std::filesystem::path(m_sPrevConcluded).filename().string();
    if (sLeaf.size() > 19 && sLeaf.ends_with(".c")) {
      const std::string sDigits = sLeaf.substr(sLeaf.size() - 19, 17);
      if (xqinverse::For(sData, sDigits).sConcluded == m_sPrevConcluded) {
        m_sBatchConcluded = m_sPrevConcluded;
        m_sBatchOf = sDigits;
      }
    }
  }
  XqRollbackJournal::SetBatchEvidence(sData, m_names.sMadeFirst, m_sBatchConcluded);
}

void XqFileTransactionCommitter::RestoreEvidence() noexcept {
  if (!m_bEvidenceSet) return;
  m_bEvidenceSet = false;
  // The batch concludes as it would have without this commit: under the
  // earlier commit's name where one waits for the caller's unlock.
  try {
    XqRollbackJournal::SetBatchEvidence(m_pTable->GetFileName(), m_sPrevMadeFirst, m_sPrevConcluded);
  } catch (...) {
  }
}

void XqFileTransactionCommitter::CommitLocked(XqProgressInterface& progress) {
  {
    std::unique_ptr<XqActionList::iterator> pIt = m_list.begin();
    // The walk holds the list's first node to the end, so no other walk
    // passes it, and the log takes no actions into a committing
    // transaction: the elements are read ahead in blocks, without a lock
    // and a read per element.
    XqIOListBase::read_ahead walk(m_list, pIt->GetPosition());
    XqRecordActionListWrapper element(m_list.GetPrototype());
    XqRecordActionListWrapper working(*m_pTable);
    SetEvidence();
    // Either way the edits are whole exactly when the journal concludes as
    // ".c": under the caller's lock, at the caller's unlock. The header says
    // whether a batch note follows the trailer, and checks the first commit
    // it names: a note that then does not read is found as damage.
    xqinverse::PutHeader(m_sPending, std::string(m_id.GetCString(), 17), m_before, true, m_sBatchOf);
    progress.SetPosition(0);
    m_pTable->DelayExternalUpdates();
    bool bCancelled = false;
    // One blob carries each element's bytes in turn.
    XqBlob bytes;
    while (!walk.AtEnd() && !bCancelled) {
      // Apply the element.
      uint64_t uObject = 0;
      uint32_t ulCapacity = 0;
      bool bRead = false;
      try {
        walk.Load(bytes, uObject, ulCapacity);
        // The element's action from the step before is spent: its inverse
        // is in working, and the next read may take its record over.
        element.ReadNext(bytes);
        bRead = true;
        working.Reset(element.GetAction().Commit(*m_pTable));
      } catch (XqException& e) {
        // An action whose own undo failed (XqRollbackFailure) has left part
        // of itself in the table, whatever the inverses undo.
        const bool bPartly = dynamic_cast<XqRollbackFailure*>(&e) != nullptr;
        // The element that failed says so in the list; one that cannot be
        // read stays as it is.
        if (bRead) {
          try {
            element.SetState('F');
            element.SetText(e.GetErrorMessage());
            XqBlob failed;
            element.Write(failed);
            m_list.RewriteLinkedObject(walk.GetPosition(), uObject, ulCapacity, failed.GetData(), failed.GetSize());
          } catch (XqException&) {
          }
        }
        try {
          pIt->End();
        } catch (XqException&) {
        }
        const bool bRest = Rollback(progress);
        Fail("", &e, bRest && !bPartly);
      } catch (...) {
        pIt->Release();
        Fail("", nullptr, Rollback(progress));
      }
      // Its inverse reaches the file before the next action is applied.
      try {
        AddInverse(working);
      } catch (XqException& e) {
        bool bUndone = true;
        try {
          working.GetAction().PermanentCommit(*m_pTable);
        } catch (...) {
          bUndone = false;
        }
        pIt->Release();
        const bool bRest = Rollback(progress);
        Fail("", &e, bUndone && bRest);
      }
      try {
        progress.StepIt();
        bCancelled = progress.CancelRequested();
      } catch (XqException& e) {
        pIt->Release();
        Fail("the progress threw ", &e, Rollback(progress));
      } catch (...) {
        pIt->Release();
        Fail("", nullptr, Rollback(progress));
      }
      try {
        walk.Next();
      } catch (XqException& e) {
        pIt->Release();
        Fail("", &e, Rollback(progress));
      }
    }
    pIt->End();
    // The inverse file is whole before the batch can conclude.
    if (!bCancelled) {
      try {
        FinishInverses();
      } catch (XqException& e) {
        Fail("", &e, Rollback(progress));
      }
    }
    if (bCancelled) {
      const std::string sTable = TableName(*m_pTable);
      if (Rollback(progress) || JournalPutsBack())
        XqGenerateCommissionCanceled("The commit to table \"%s\" was canceled by the user", kCommitter, sTable.c_str());
      if (GiveUpCallersBatch("the user canceled it"))
        XqGenerateCommissionCanceled(
            "The commit to table \"%s\" was canceled by the user, and its edits could not be taken back alone: every "
            "edit made under its write lock is undone when that lock goes",
            kCommitter, sTable.c_str());
      const std::string sFormat = std::string("The commit to table \"%s\" was cancelled by the user") + kSuspect;
      XqGenerateRollbackFailure(sFormat.c_str(), kCommitter, "", sTable.c_str(), sTable.c_str());
    }
  }
}

bool XqFileTransactionCommitter::Rollback(XqProgressInterface& progress) {
  m_bRolledBack = true;
  int32_t n = 0;
  std::map<int32_t, std::string> failures;
  bool bWalked = false;
  bool bLocked = false;
  try {
    m_pTable->Lock(XqFile::kLockWrite);
    bLocked = true;
    // The newest records may still be in memory.
    WalkBackPending(n, failures, &progress);
    bWalked = m_iInverse < 0 || UndoFromFile(*m_pTable, m_iInverse, m_offsets, m_lengths, &progress, n, failures);
    // Every record reached has been applied: none may be applied again by
    // the recovery of a later open. The file becomes a whole one that
    // undoes nothing (one that nothing was written to undoes nothing as it
    // is).
    if (bWalked && m_iInverse >= 0 && m_uWritten > 0) {
      std::string sEmpty;
      xqinverse::PutHeader(sEmpty, std::string(m_id.GetCString(), 17), m_before, true);
      xqinverse::PutTrailer(sEmpty, 0, xqinverse::kHeaderSize);
      if (xqport::WriteFileAt(m_iInverse, 0, sEmpty.data(), sEmpty.size()) != static_cast<int64_t>(sEmpty.size()))
        bWalked = false;
      m_offsets.clear();
      m_lengths.clear();
      m_uWritten = sEmpty.size();
    }
  } catch (...) {
    bWalked = false;
  }
  if (bLocked) {
    try {
      m_pTable->Unlock(XqFile::kLockWrite);
    } catch (...) {
      bWalked = false;
    }
  }
  RecordOutcome(n, failures);
  return bWalked && failures.empty();
}

namespace {

// Refuses the open of a table whose interrupted commit cannot be undone
// whole: nothing is undone and every file stays for whoever repairs it.
[[noreturn]] void RefuseRecovery(XqFile& table, const xqinverse::Names& names, const std::string& sWhy) {
  std::vector<std::string> files = names.All();
  files.push_back(table.GetTransactionLog()->GetFile().GetFileName());
  XqGenerateException(
      "A commit to table \"%s\" was interrupted and cannot be undone whole: %s. Nothing was undone, and the table "
      "and the files %s are kept as they are; restore the table from a backup",
      kCommitter, TableName(table).c_str(), sWhy.c_str(), ExistingOf(files).c_str());
}

// The state letter of the transaction in the log; 0 when the log does not
// hold it.
char StateInLog(XqFileTransactionLog& log, const XqTimestamp& id) {
  std::unique_ptr<XqTransactionList::iterator> pWalk = log.GetTransactions().begin();
  log.FindTransaction(id, *pWalk);
  if (pWalk->AtEnd()) return 0;
  const char c = (**pWalk).GetStatus();
  pWalk->End();
  return c;
}

// Refuses the open of a table beside which a later commit of a batch has an
// inverse file whose note, naming the batch's first commit, does not read:
// nothing else tells whether its edits stand, so it is neither recorded
// committed nor failed, and every file stays for the open after a repair.
[[noreturn]] void RefuseDamagedNote(XqFile& table, const xqinverse::Names& names, const xqinverse::Contents& c) {
  RefuseRecovery(table, names,
                 "its inverse file \"" + names.sInverse + "\" is damaged: " + c.sDamage +
                     ", so whether its edits stand cannot be told");
}

// Whether the ".c" of a commit other than sDigits lies beside the table: of
// the batch's first commit that the header names where it names one.
bool OtherConcluded(const XqFile& table, const std::string& sDigits, const std::set<std::string>& ids,
                    const xqinverse::Contents& contents) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& sOther) {
    return sOther != sDigits && (!contents.bBatchNote || xqinverse::HeaderNamesFirst(contents, sOther)) &&
           Exists(xqinverse::For(table.GetFileName(), sOther).sConcluded);
  });
}

// An inverse file that no running commit holds and that does not read whole
// (header, records, trailer, and the note where the header says one
// follows) is refused here, before any commit of the table is settled and
// any ".c" removed, wherever it may be what settles its commit:
// - the log says committed: the file was whole before that record was
//   written, and its header alone tells whether the journal still had the
//   edits when the commit was killed;
// - the log says committing (or does not hold the transaction), and the
//   header does not read as this commit's, or the file is empty or of the
//   form before headers beside the journal's marker while another commit's
//   ".c" is there: it may be a later commit of a batch that ".c" made whole;
// - the log says committing, and the header says a note naming the batch's
//   first commit follows, whose ".c" is there: only the note could say that
//   this commit's edits are among those it made whole.
// A file only cut short while the log says committing, with no such ".c",
// is what a kill while it was written leaves (the batch never concluded,
// the journal put the table back): it is settled as such. A log that says
// failed or rolled back settles the commit without the file.
void RefuseNotWhole(XqFile& table, const std::string& sDigits, const std::set<std::string>& ids, int iFile,
                    xqinverse::Contents& contents) {
  if (contents.bEarlierForm) ReadEarlierForm(table, iFile, contents);
  if (contents.Whole()) return;
  const xqinverse::Names names = xqinverse::For(table.GetFileName(), sDigits);
  XqTimestamp id;
  id.SetDigits(0, sDigits.c_str(), 17);
  const char cState = StateInLog(*table.GetTransactionLog(), id);
  const std::string sWhat = "its inverse file \"" + names.sInverse + "\" is damaged: " + contents.WhyNotWhole();
  if (cState == 'C')
    RefuseRecovery(table, names, sWhat + ", so whether the edits its log says committed stand cannot be told");
  if ((cState != '?' && cState != 0) || Exists(names.sRecovered)) return;
  if (contents.bBatchNote && OtherConcluded(table, sDigits, ids, contents))
    RefuseRecovery(table, names, sWhat + " before its batch note, so whether its edits stand cannot be told");
  if (!contents.bEarlierForm && !contents.sDamage.empty() && (!contents.bHeader || contents.sId != sDigits))
    RefuseRecovery(table, names, sWhat);
  if ((contents.ullSize == 0 || contents.bEarlierForm) && Exists(names.sMadeFirst) &&
      OtherConcluded(table, sDigits, ids, contents))
    RefuseRecovery(table, names,
                   sWhat + ", beside the journal's marker and another commit's \".c\", so whether its edits are "
                           "among those that \".c\" made whole cannot be told");
}

// The batch's first commit that the inverse file of a later commit of the
// same batch names (empty when none does, or the file cannot be read). A
// note that does not read, or a file that does not read where it may settle
// its commit (above), in a file that no running commit holds, refuses the
// open here, before any commit of the table is settled: the first commit's
// ".c" that may say that the commit's edits stand is still there for the
// open after the repair.
std::string BatchOf(XqFile& table, const std::string& sDigits, const std::set<std::string>& ids) {
  const xqinverse::Names names = xqinverse::For(table.GetFileName(), sDigits);
  Descriptor inverse;
  inverse.Reset(xqport::OpenFile(names.sInverse.c_str(), xqport::kOpenRead, false));
  if (inverse.Get() < 0) return std::string();
  // A running commit holds its file locked while it writes it: what is read
  // of it then may be half written, and that commit is not settled here.
  const bool bHeld = xqport::TryLockRange(inverse.Get(), false, 0, 0) != xqport::LockResult::kGranted;
  xqinverse::Contents contents = xqinverse::Read(inverse.Get(), sDigits);
  if (!bHeld) {
    if (contents.bNoteDamaged) RefuseDamagedNote(table, names, contents);
    RefuseNotWhole(table, sDigits, ids, inverse.Get(), contents);
  }
  return contents.bLogFirst ? contents.sBatchOf : std::string();
}

// bKeepConcluded: a later commit of the batch, whose files are still there,
// needs this commit's ".c".
void RecoverOne(XqFile& table, XqFileTransactionLog& log, const std::string& sDigits, bool bKeepConcluded) {
  const std::string sData = table.GetFileName();
  const xqinverse::Names names = xqinverse::For(sData, sDigits);
  // A file still being made is locked by its live commit; one that nobody
  // holds is what a kill left (or a commit's try that has not locked it yet:
  // that commit sees its file gone and makes another). No inverse file of
  // the transaction was made yet, nor anything else that this open could
  // act on: the transaction is left alone.
  if (Exists(names.sMaking)) {
    Descriptor making;
    making.Reset(
        xqport::OpenFile(names.sMaking.c_str(), xqport::kOpenRead | xqport::kOpenWrite | xqport::kOpenNoFollow, true));
    if (making.Get() >= 0) {
      if (xqport::TryLockRange(making.Get(), true, 0, 0) == xqport::LockResult::kGranted)
        RemoveQuietly(names.sMaking);
      return;
    }
  }
  Descriptor inverse;
  if (Exists(names.sInverse)) {
    inverse.Reset(
        xqport::OpenFile(names.sInverse.c_str(), xqport::kOpenRead | xqport::kOpenWrite | xqport::kOpenNoFollow, true));
    if (inverse.Get() < 0 && xqport::ClassifyError(xqport::LastError()) != xqport::ErrorKind::kNoSuchFile)
      XqGenerateOSException("Could not open the inverse file \"%s\" -- ", false, kCommitter, names.sInverse.c_str());
    // A commit under way holds its inverse file locked from its making to
    // its removal: it is left alone, and nothing here waits for it.
    if (inverse.Get() >= 0) {
      const xqport::LockResult lock = xqport::TryLockRange(inverse.Get(), true, 0, 0);
      if (lock == xqport::LockResult::kBusy) return;
      if (lock == xqport::LockResult::kFailed)
        XqGenerateOSException("Could not lock the inverse file \"%s\" -- ", false, kCommitter,
                              names.sInverse.c_str());
    }
  }
  // Nothing of the commit is here any more: what the listing found, another
  // open took meanwhile (the file a running commit was making, say, in the
  // moment before its lock). Its record may still say committing because
  // the commit is running: it is left alone, to its own end or to the open
  // that took its file.
  const std::vector<std::string> files = names.All();
  if (inverse.Get() < 0 && std::none_of(files.begin(), files.end(), Exists)) return;
  XqTimestamp id;
  id.SetDigits(0, sDigits.c_str(), 17);
  char cState = StateInLog(log, id);
  bool bConcluded = Exists(names.sConcluded);
  const bool bMadeFirst = Exists(names.sMadeFirst);
  xqinverse::Contents contents;
  if (inverse.Get() >= 0) {
    contents = xqinverse::Read(inverse.Get(), sDigits);
    if (contents.bEarlierForm) ReadEarlierForm(table, inverse.Get(), contents);
    if (contents.bNoteDamaged) RefuseDamagedNote(table, names, contents);
  }

  // Whether the commit's edits are in the table: the commit point (the
  // journal renamed), or the inverse file's mark made after it, says so; a
  // journal that never got there has put the table back by itself, to the
  // length the commit found. When both are lost, a table of another length
  // still tells. An inverse file alone is what a recovery of an earlier
  // release left that was killed after it removed the journal's marker (the
  // inverse file goes first here), or what edits that no journal covered
  // left: a file of the earlier form was never the latter. A
  // damaged inverse file is refused unless the journal's marker beside it
  // and the table's length say the journal put the table back (for a file
  // of the earlier form, the marker alone said so).
  // A commit that wrote the log's record under its lock before its journal
  // concluded has its edits in the table exactly when ".c" exists: without
  // it the journal has put the table back (this open applied it), or the
  // commit wrote nothing, whatever the log says and whatever another edit
  // did to the table since. Its inverse file is not needed then.
  // A later commit of a batch under the caller's lock has its edits in the
  // table exactly when the batch concluded as its first commit's ".c".
  if (contents.bLogFirst && !contents.sBatchOf.empty())
    bConcluded = bConcluded || Exists(xqinverse::For(sData, contents.sBatchOf).sConcluded);
  const bool bJournalHadIt = contents.bLogFirst && !bConcluded;
  // Such a commit whose batch concluded, its record still committing (a
  // commit under the caller's lock, whose record settles after the
  // caller's unlock): its edits stand, and the log says so. They are never
  // undone by the inverses, which could land on edits made since.
  const bool bStands = contents.bLogFirst && bConcluded;
  if (bStands && cState == '?') {
    try {
      log.Stabilize(id);
      log.Force();
    } catch (XqException&) {
      return;
    }
    cState = 'C';
  }
  bool bEdited = false;
  // A file of such a commit that is only cut short is what a kill while it
  // was written leaves; one damaged otherwise is refused as any other
  // damaged file is, unless the table shows the journal put it back.
  if ((cState == '?' || cState == 0) && !Exists(names.sRecovered) && bJournalHadIt && !contents.sDamage.empty()) {
    const bool bPutBack = bMadeFirst && StateOf(sData.c_str()).ullLength == contents.before.ullLength;
    if (!bPutBack)
      RefuseRecovery(table, names, "its inverse file \"" + names.sInverse + "\" is damaged: " + contents.sDamage);
  }
  if ((cState == '?' || cState == 0) && !Exists(names.sRecovered) && !bJournalHadIt && !bStands) {
    const uint64_t ullLength = StateOf(sData.c_str()).ullLength;
    const bool bPutBack = bMadeFirst && (contents.bEarlierForm ||
                                         (contents.bHeader && ullLength == contents.before.ullLength));
    if (bConcluded || contents.bDurable)
      bEdited = true;
    else if (inverse.Get() >= 0 && !contents.sDamage.empty() && !bPutBack)
      RefuseRecovery(table, names, "its inverse file \"" + names.sInverse + "\" is damaged: " + contents.sDamage);
    else if (!contents.bEarlierForm)
      bEdited = contents.bHeader && (bMadeFirst || !contents.offsets.empty()) &&
                ullLength != contents.before.ullLength;
  }
  if (bEdited) {
    if (cState == 0)
      RefuseRecovery(table, names,
                     "its transaction log \"" + std::string(log.GetFile().GetFileName()) +
                         "\" does not hold the transaction " + sDigits);
    if (inverse.Get() < 0) RefuseRecovery(table, names, "its inverse file \"" + names.sInverse + "\" is missing");
    if (!contents.sDamage.empty())
      RefuseRecovery(table, names, "its inverse file \"" + names.sInverse + "\" is damaged: " + contents.sDamage);
    // Without its trailer the file may lack the inverses of the last edits.
    if (!contents.bComplete)
      RefuseRecovery(table, names, "its inverse file \"" + names.sInverse + "\" is cut short");
    // One write lock: the undo is one batch, which a kill in turn leaves
    // undone whole, to be done again. An undo that fails part-way is undone
    // in turn from the same journal, so that the inverse file, kept, applies
    // again whole at a later open.
    int32_t n = 0;
    std::map<int32_t, std::string> failures;
    bool bWhole = false;
    table.Lock(XqFile::kLockWrite);
    try {
      XqRollbackJournal::SetBatchEvidence(table.GetFileName(), std::string(), names.sRecovered);
      bWhole = UndoFromFile(table, inverse.Get(), contents.offsets, contents.lengths, nullptr, n, failures) &&
               failures.empty();
      if (!bWhole) XqRollbackJournal::AbandonBatch(table.GetFileName());
    } catch (...) {
      try {
        XqRollbackJournal::AbandonBatch(table.GetFileName());
        table.Unlock(XqFile::kLockWrite);
      } catch (...) {
      }
      throw;
    }
    try {
      table.Unlock(XqFile::kLockWrite);
    } catch (XqException&) {
      // An undo given up says so below: its batch was undone with it.
      if (bWhole) throw;
    }
    if (!bWhole) {
      const std::string sWhy = failures.empty() ? std::string("the inverse file could not be read back to its start")
                                                : failures.begin()->second;
      XqGenerateException(
          "A commit to table \"%s\" was interrupted, and its undo failed: %s. The table is left as the "
          "interrupted commit left it and the inverse file \"%s\" is kept; the next writable open tries "
          "again",
          kCommitter, TableName(table).c_str(), sWhy.c_str(), names.sInverse.c_str());
    }
  }
  // The log's "committed" of such a commit, killed (or failed) before its
  // journal concluded, says rolled back before any file goes; where it
  // cannot now, every file stays for a later open.
  if (cState == 'C' && bJournalHadIt && bMadeFirst) {
    try {
      log.UncommittedRollback(id);
    } catch (XqException&) {
      return;
    }
  }
  // The table is whole now. The undo's journal, concluded, says so; where it
  // made none (no undo was needed, or it wrote nothing), the same evidence is
  // made, so that until the log is settled every later open finds it and
  // only finishes this work: it goes last. The inverse file goes first,
  // while this open still holds it locked.
  if (cState == '?' && !Exists(names.sRecovered)) XqRollbackJournal::MakeBatchEvidence(names.sRecovered);
  RemoveQuietly(names.sInverse);
  inverse.Close();
  if (!bKeepConcluded) RemoveQuietly(names.sConcluded);
  RemoveQuietly(names.sMadeFirst);
  if (cState == '?') {
    try {
      log.MarkFailed(id);
    } catch (XqException&) {
      // The table is whole either way; the record stays committing, and the
      // evidence stays for a later open to settle it.
      return;
    }
  }
  RemoveQuietly(names.sRecovered);
  xqport::SyncDirectoryOf(names.sInverse.c_str());
}

}  // namespace

void XqFileTransactionCommitter::RecoverInterrupted(XqFile& table) try {
  const std::set<std::string> ids = xqinverse::FindTransactions(table.GetFileName());
  XqRollbackJournal::RemoveLeftoverCopies(table.GetFileName());
  if (ids.empty()) return;
  XqFileTransactionLog& log = *table.GetTransactionLog();
  // The later commits of a batch go first: the first commit's ".c" that
  // says whether their edits stand goes once none of them needs it.
  const std::string sData = table.GetFileName();
  std::map<std::string, std::string> batchOf;
  for (const std::string& sDigits : ids) {
    const std::string sFirst = BatchOf(table, sDigits, ids);
    if (!sFirst.empty() && sFirst != sDigits) batchOf[sDigits] = sFirst;
  }
  const auto needed = [&](const std::string& sDigits) {
    for (const auto& [sLater, sFirst] : batchOf) {
      const xqinverse::Names later = xqinverse::For(sData, sLater);
      if (sFirst == sDigits && (Exists(later.sInverse) || Exists(later.sMadeFirst))) return true;
    }
    return false;
  };
  for (const auto& entry : batchOf) RecoverOne(table, log, entry.first, false);
  for (const std::string& sDigits : ids)
    if (batchOf.count(sDigits) == 0) RecoverOne(table, log, sDigits, needed(sDigits));
}
XQ_CATCH("RecoverInterrupted(XqFile &table)", kCommitter)

bool XqFileTransactionCommitter::HasUnfinishedCommit(const char* sDataFile) {
  for (const std::string& sDigits : xqinverse::FindTransactions(sDataFile)) {
    const xqinverse::Names names = xqinverse::For(sDataFile, sDigits);
    // A running commit holds its inverse file (or the file it is made under)
    // locked: a reader meets its lock on the table instead.
    bool bRunning = false;
    for (const std::string* pName : {&names.sInverse, &names.sMaking}) {
      Descriptor file;
      file.Reset(xqport::OpenFile(pName->c_str(), xqport::kOpenRead, false));
      bRunning = bRunning ||
                 (file.Get() >= 0 && xqport::TryLockRange(file.Get(), false, 0, 0) == xqport::LockResult::kBusy);
    }
    // Edits were made once the journal's evidence was (or, without a
    // journal, once an inverse was written). Once an undo's evidence is
    // there, the table is whole again: what is left is a writable open's
    // tidying.
    if (!bRunning && !Exists(names.sRecovered) && (Exists(names.sMadeFirst) || Exists(names.sConcluded) || xqport::PathFileSize(names.sInverse.c_str()) > 0))
      return true;
  }
  return false;
}

bool XqFileTransactionCommitter::CheckBeforeReading(XqFile& table) try {
  const std::string sData = table.GetFileName();
  if (!HasUnfinishedCommit(sData.c_str())) return false;
  // The undo writes the table and its log, and removes the commit's files.
  std::filesystem::path folder = std::filesystem::path(sData).parent_path();
  if (folder.empty()) folder = ".";
  XqFileName logName(sData.c_str());
  logName.SetExtension(".xlg");
  const std::string sLog = logName.GetFullPath();
  if (xqport::MayWrite(sData.c_str()) && xqport::MayWrite(folder.string().c_str()) &&
      (!Exists(sLog) || xqport::MayWrite(sLog.c_str())))
    return true;
  std::vector<std::string> files;
  for (const std::string& sDigits : xqinverse::FindTransactions(sData))
    for (const std::string& sName : xqinverse::For(sData, sDigits).All()) files.push_back(sName);
  files.push_back(sLog);
  XqGenerateException(
      "A commit to table \"%s\" was interrupted and is not undone yet, and this process may not write the table "
      "and the files that undo it (%s), so the table is not read; open it once where they can be written",
      kCommitter, sData.c_str(), ExistingOf(files).c_str());
}
XQ_CATCH("CheckBeforeReading()", kCommitter)

void XqFileTransactionCommitter::RecordOutcome(int32_t lCount, const std::map<int32_t, std::string>& failures) noexcept {
  try {
    std::unique_ptr<XqActionList::iterator> pIt = m_list.begin();
    int32_t n = lCount;
    while (n > 0 && !pIt->AtEnd()) {
      --n;
      try {
        XqRecordActionListWrapper& element = pIt->Modify();
        const auto found = failures.find(n);
        if (found != failures.end()) {
          element.SetState('F');
          element.SetText(found->second.c_str());
        } else {
          element.SetState('R');
        }
      } catch (XqException&) {
      }
      ++*pIt;
    }
    pIt->End();
  } catch (...) {
  }
}

void XqFileTransactionCommitter::SettleBatch(XqFile& table, XqFileTransactionLog& log) {
  std::vector<std::unique_ptr<XqActionCommitter>> awaiting = log.TakeAwaiting();
  if (awaiting.empty()) return;
  // Each commit settles by its own evidence: the ".c" its batch concluded
  // as (the batch's first commit's, for every commit of the batch) says its
  // edits stand; without it, a journal still under its name is left to the
  // next open, and otherwise the batch was undone (or the commit wrote
  // nothing, its ".j" never made).
  const bool bJournal = Exists(XqRollbackJournal::JournalName(table.GetFileName()));
  std::exception_ptr failure;
  for (auto& p : awaiting) {
    auto* c = dynamic_cast<XqFileTransactionCommitter*>(p.get());
    if (c == nullptr) continue;
    c->m_bAwaitsBatch = false;
    const std::string& sConcluded = c->m_sBatchConcluded.empty() ? c->m_names.sConcluded : c->m_sBatchConcluded;
    const bool bStands = Exists(sConcluded);
    if (bStands || !Exists(c->m_names.sMadeFirst)) {
      try {
        log.Stabilize(c->m_id);
        log.Force();
      } catch (XqException& e) {
        // A write that failed part-way may have left the record written.
        char cNow = 0;
        try {
          cNow = StateInLog(log, c->m_id);
        } catch (XqException&) {
        }
        if (cNow == 'C') continue;
        // The edits stand and the log still says committing: the files stay
        // for the next writable open, which records it committed.
        c->KeepFiles();
        if (!failure) {
          try {
            XqGenerateException(
                "The commit to table \"%s\" is made and its edits stand, but its record in the transaction log "
                "could not be written: \"%s\"; the next writable open of the table records it committed (the "
                "inverse file \"%s\" is kept for it)",
                kCommitter, TableName(table).c_str(), e.GetErrorMessage(), c->m_names.sInverse.c_str());
          } catch (XqException&) {
            failure = std::current_exception();
          }
        }
      }
    } else if (bJournal) {
      c->KeepFiles();
    } else {
      try {
        log.UncommittedRollback(c->m_id);
      } catch (XqException&) {
        c->KeepFiles();
      }
    }
  }
  // The files go, the latest commit's first: a ".c" that the batch's later
  // commits name stays while any of their files does.
  bool bLaterKept = false;
  for (size_t i = awaiting.size(); i-- > 0;) {
    auto* c = dynamic_cast<XqFileTransactionCommitter*>(awaiting[i].get());
    if (c == nullptr) continue;
    c->m_bKeepConcluded = bLaterKept;
    const bool bLater = !c->m_sBatchOf.empty();
    const xqinverse::Names names = c->m_names;
    awaiting[i].reset();
    if (bLater) bLaterKept = bLaterKept || Exists(names.sInverse) || Exists(names.sMadeFirst);
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- Hooks -------------------------------------------------------------------------------------

namespace {

XqTransaction* NewOld(XqFile& file) { return new XqTransactionOld(file); }
XqTransactionNew* NewNew(XqFile& file, uint32_t ulNumber, const char* sText) {
  return new XqTransactionNew(file, ulNumber, sText);
}
XqTransactionKind KindOf(const XqTransaction* p) {
  if (dynamic_cast<const XqTransactionOld*>(p) != nullptr) return XqTransactionKind::kOld;
  if (dynamic_cast<const XqDatabaseTransactionOld*>(p) != nullptr) return XqTransactionKind::kDatabaseOld;
  if (dynamic_cast<const XqTransactionNew*>(p) != nullptr) return XqTransactionKind::kNew;
  return XqTransactionKind::kOther;
}
void DeleteTransaction(XqTransaction* p) { delete p; }
void AddAppend(XqTransaction& t, XqFile& file, const XqFileRecord& record) {
  // A logged transaction only stores the action: it needs no copy of the record.
  // (The exact type is told apart first, without the walk of a dynamic_cast.)
  auto* pLogged = typeid(t) == typeid(XqTransactionNew) ? static_cast<XqTransactionNew*>(&t)
                                                          : dynamic_cast<XqTransactionNew*>(&t);
  if (pLogged != nullptr) {
    pLogged->AddAppend(file, record);
    return;
  }
  XqAppendAction action(record);
  t.AddAction(file, action);
}
void AddModify(XqTransaction& t, XqFile& file, int32_t lRecNum, const XqFileRecord& record) {
  XqModifyAction action(lRecNum, record);
  t.AddAction(file, action);
}
XqFileTransactionLog* OpenLog(XqFile& file) { return new XqFileTransactionLog(file); }
void RecoverTransactions(XqFile& file) { XqFileTransactionCommitter::RecoverInterrupted(file); }
// The inverse files and markers a commit keeps beside its table.
bool HasCommitFiles(const char* sDataFile, std::string& sFound) {
  for (const std::string& sDigits : xqinverse::FindTransactions(sDataFile))
    for (const std::string& sName : xqinverse::For(sDataFile, sDigits).All())
      if (Exists(sName)) {
        sFound = sName;
        return true;
      }
  return false;
}
void ListCommitFiles(const char* sDataFile, std::vector<std::string>& files) {
  for (const std::string& sDigits : xqinverse::FindTransactions(sDataFile))
    for (const std::string& sName : xqinverse::For(sDataFile, sDigits).All())
      if (Exists(sName)) files.push_back(sName);
}
bool CheckBeforeReading(XqFile& file) { return XqFileTransactionCommitter::CheckBeforeReading(file); }
void BatchEnded(XqFile& file, XqFileTransactionLog& log) { XqFileTransactionCommitter::SettleBatch(file, log); }
void DeleteLog(XqFileTransactionLog* pLog) noexcept { delete pLog; }

}  // namespace

void XqInstallTransactionHooks() {
  XqTransactionHooks hooks{};
  hooks.pNewTransactionOld = &NewOld;
  hooks.pHasCommitFiles = &HasCommitFiles;
  hooks.pListCommitFiles = &ListCommitFiles;
  hooks.pNewTransactionNew = &NewNew;
  hooks.pGetKind = &KindOf;
  hooks.pDeleteTransaction = &DeleteTransaction;
  hooks.pAddAppendAction = &AddAppend;
  hooks.pAddModifyAction = &AddModify;
  hooks.pOpenLog = &OpenLog;
  hooks.pDeleteLog = &DeleteLog;
  hooks.pRecoverTransactions = &RecoverTransactions;
  hooks.pCheckBeforeReading = &CheckBeforeReading;
  hooks.pBatchEnded = &BatchEnded;
  XqSetTransactionHooks(&hooks);
}
