// Transactions, the transaction listeners and the committer.
#include "xqtransaction.h"

#include <cstdarg>
#include <filesystem>
#include <set>
#include <string>
#include <typeinfo>

#include "port/xqport.h"
#include "xqjournal.h"

#include "xqblob.h"
#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqinit.h"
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
  static XqMultiTransactionListener global;
  return global;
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
    // committed is marked rolled back (a failed one stays failed).
    if (!m_bCommitted) {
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

void XqTransactionNew::WritePending() {
  if (m_pending.empty()) return;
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
    log.Stabilize(m_id);
  } catch (...) {
    // Actions were lost: what the log holds is not the whole transaction.
    m_bLostActions = true;
    throw;
  }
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
    WritePending();
    m_bSettled = true;
    if (bSetRange) progress.SetRange(0, m_lActionCount);
    pCommitter = log.BeginCommission(m_id);
    pCommitter->Commit(progress);
    m_bCommitted = true;
    m_lActionCount = 0;
  } catch (XqRollbackFailure&) {
    // Part of the transaction stays in the table: the record says failed,
    // never rolled back.
    m_lActionCount = 0;
    try {
      log.MarkFailed(m_id);
    } catch (XqException&) {
    }
    throw;
  } catch (...) {
    m_bSettled = true;
    m_pending.clear();
    m_lActionCount = 0;
    throw;
  }
  // The commit is whole: the record settles from committing to committed.
  log.Stabilize(m_id);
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

constexpr const char* kMadeFirst = ".j";
constexpr const char* kConcluded = ".c";
// The journal of the recovery's own undo, renamed when that undo is durable.
constexpr const char* kRecovered = ".u";

bool Exists(const std::string& s) { return xqport::PathExists(s.c_str()); }

void RemoveQuietly(const std::string& s) noexcept {
  if (!s.empty()) xqport::RemoveFile(s.c_str());
}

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

// Walks the inverse file back from uFrom (the end of its last whole record),
// applying each inverse to the table; n counts the records reached and the
// map collects the failures by that count. False when the walk could not go
// on to the start of the file.
bool WalkBack(XqFile& table, XqIOInterface& inverse, uint64_t uFrom, XqProgressInterface* pProgress, int32_t& n,
              std::map<int32_t, std::string>& failures) {
  try {
    uint64_t uAt = uFrom;
    while (uAt != 0) {
      if (uAt < 8) XqGenerateException("The inverse file is damaged", kCommitter);
      inverse.Seek64Absolute(uAt - 8);
      const uint64_t s = inverse.ReadUnsignedNative();
      if (s >= uAt - 8) XqGenerateException("The inverse file is damaged", kCommitter);
      inverse.Seek64Absolute(s);
      UndoOne(table, inverse, pProgress, n, failures);
      inverse.Seek64Absolute(s);
      uAt = s;
    }
  } catch (...) {
    return false;
  }
  return true;
}

// The end of the last whole record of an inverse file that a kill may have
// cut off part-way through its last record.
uint64_t EndOfWholeRecords(XqFile& table, XqIOInterface& inverse) {
  const uint64_t uSize = inverse.GetFileSize64();
  uint64_t uEnd = 0;
  try {
    while (uEnd < uSize) {
      inverse.Seek64Absolute(uEnd);
      XqRecordActionListWrapper wrapper(table);
      wrapper.Read(inverse);
      if (inverse.Tell64() + 8 > uSize) break;
      if (inverse.ReadUnsignedNative() != uEnd) break;
      uEnd = inverse.Tell64();
    }
  } catch (XqException&) {
  }
  return uEnd;
}

}  // namespace

std::string XqFileTransactionCommitter::InverseFileName(const XqFile& table, const XqTimestamp& id) {
  const std::filesystem::path data(table.GetFileName());
  std::string sName = "Yv_" + data.filename().string() + "." + std::string(id.GetCString(), 17);
  return (data.parent_path() / sName).string();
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
  try {
    if (m_sInverseName.IsEmpty()) return;
    const std::string sInverse = m_sInverseName.GetCString();
    XqRollbackJournal::SetBatchEvidence(m_pTable->GetFileName(), std::string(), std::string());
    // The evidence goes first: an inverse file without it is only ever
    // applied to a transaction the log still calls committing.
    RemoveQuietly(sInverse + kConcluded);
    RemoveQuietly(sInverse + kMadeFirst);
    if (m_inverse.IsOpen()) m_inverse.Close();
    // Files left by a kill are cleaned up by the next writable open.
    XqIOInterface::Delete(sInverse.c_str());
  } catch (...) {
  }
}

void XqFileTransactionCommitter::OpenInverseFile() try {
  if (m_bCommitStarted || m_inverse.IsOpen())
    XqGenerateCommitFailure("The commit failed because the transaction has already been committed.", kCommitter, "");
  // Made exclusively, mode 0600, beside the table; locked while the commit
  // runs, so that an open of the table elsewhere leaves it alone.
  const std::string sName = InverseFileName(*m_pTable, m_id);
  const int iMade = xqport::CreateNewFile(sName.c_str());
  if (iMade < 0)
    XqGenerateOSException("Could not create the inverse file \"%s\" -- ", false, kCommitter, sName.c_str());
  xqport::CloseFile(iMade);
  m_sInverseName = sName.c_str();
  try {
    m_inverse.Open(sName.c_str(), 0x1b);
    // A kill keeps what was written; its name reaches the disk with the
    // journal of the commit's first edit, made beside it.
    m_inverse.Lock(XqIOInterface::kLockWrite, 0, 0);
  } catch (XqException&) {
    try {
      if (m_inverse.IsOpen()) m_inverse.Close();
    } catch (XqException&) {
    }
    XqIOInterface::Delete(sName.c_str());
    m_sInverseName.Clear();
    throw;
  }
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
    const uint64_t p = m_uWritten + m_sPending.size();
    const size_t uStart = m_sPending.size();
    try {
      StringSink sink(m_sPending);
      wrapper.Write(sink);
      sink.WriteUnsignedNative(p);
      m_pendingStarts.push_back(static_cast<uint32_t>(uStart));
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
  try {
    m_inverse.Seek64Absolute(m_uWritten);
    m_inverse.Write(m_sPending.data(), static_cast<uint32_t>(m_sPending.size()));
  } catch (...) {
    // What reached the file stays beyond the whole records; the records are
    // still in memory.
    try {
      m_inverse.Seek64Absolute(m_uWritten);
    } catch (XqException&) {
    }
    throw;
  }
  m_uWritten += m_sPending.size();
  m_sPending.clear();
  m_pendingStarts.clear();
}
XQ_CATCH("FlushInverses()", kCommitter)

void XqFileTransactionCommitter::WalkBackPending(int32_t& n, std::map<int32_t, std::string>& failures,
                                                 XqProgressInterface* pProgress) {
  for (size_t i = m_pendingStarts.size(); i-- > 0;) {
    const size_t uStart = m_pendingStarts[i];
    const size_t uEnd = i + 1 < m_pendingStarts.size() ? m_pendingStarts[i + 1] : m_sPending.size();
    XqBlob record(m_sPending.data() + uStart, static_cast<uint32_t>(uEnd - uStart));
    UndoOne(*m_pTable, record, pProgress, n, failures);
  }
  m_sPending.clear();
  m_pendingStarts.clear();
}

void XqFileTransactionCommitter::Fail(const char* sWhy, const XqException* pCause, bool bUndone) {
  const std::string sTable = TableName(*m_pTable);
  const char* sCallpath = pCause != nullptr ? pCause->GetCallpath() : "";
  std::string sFormat;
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
    if (!m_inverse.IsOpen()) OpenInverseFile();
    // One write lock over the whole commit: the table's edits, and the undo
    // of a failed commit, share one journal and one forcing of the disk.
    m_pTable->Lock(XqFile::kLockWrite);
    try {
      CommitLocked(progress);
    } catch (...) {
      try {
        m_pTable->Unlock(XqFile::kLockWrite);
      } catch (XqException&) {
      }
      throw;
    }
    m_pTable->Unlock(XqFile::kLockWrite);
    m_pTable->PerformExternalUpdates();
  } catch (XqException& e) {
    try {
      m_pTable->PerformExternalUpdates();
    } catch (...) {
    }
    e.AddCallpath("Commit()", kCommitter);
    throw;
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
    const std::string sInverse = m_sInverseName.GetCString();
    XqRollbackJournal::SetBatchEvidence(m_pTable->GetFileName(), sInverse + kMadeFirst, sInverse + kConcluded);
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
        Fail("", &e, Rollback(progress));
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
        FlushInverses();
      } catch (XqException& e) {
        Fail("", &e, Rollback(progress));
      }
    }
    if (bCancelled) {
      const std::string sTable = TableName(*m_pTable);
      if (Rollback(progress))
        XqGenerateCommissionCanceled("The commit to table \"%s\" was canceled by the user", kCommitter, sTable.c_str());
      const std::string sFormat = std::string("The commit to table \"%s\" was cancelled by the user") + kSuspect;
      XqGenerateRollbackFailure(sFormat.c_str(), kCommitter, "", sTable.c_str(), sTable.c_str());
    }
  }
}

bool XqFileTransactionCommitter::Rollback(XqProgressInterface& progress) {
  int32_t n = 0;
  std::map<int32_t, std::string> failures;
  bool bWalked = false;
  bool bLocked = false;
  try {
    m_pTable->Lock(XqFile::kLockWrite);
    bLocked = true;
    // The newest records may still be in memory.
    WalkBackPending(n, failures, &progress);
    const uint64_t uPosition = m_uWritten;
    // A record cut off part-way goes before the walk back.
    try {
      const uint64_t uSize = m_inverse.GetFileSize64();
      if (uSize > uPosition) m_inverse.Truncate64(uSize - uPosition);
      m_inverse.Seek64Absolute(uPosition);
    } catch (XqException&) {
    }
    bWalked = WalkBack(*m_pTable, m_inverse, uPosition, &progress, n, failures);
    // Every record reached has been applied: none may be applied again by
    // the recovery of a later open.
    if (bWalked) {
      m_inverse.Seek64Absolute(0);
      m_inverse.Truncate64();
      m_uWritten = 0;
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

void XqFileTransactionCommitter::RecoverInterrupted(XqFile& table) try {
  const std::filesystem::path data(table.GetFileName());
  const std::string sPrefix = "Yv_" + data.filename().string() + ".";
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data.parent_path(), ec)) {
    const std::string sName = entry.path().filename().string();
    if (sName.size() < sPrefix.size() + 17 || sName.compare(0, sPrefix.size(), sPrefix) != 0) continue;
    const std::string sDigits = sName.substr(sPrefix.size(), 17);
    const std::string sRest = sName.substr(sPrefix.size() + 17);
    if (sDigits.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!sRest.empty() && sRest != kMadeFirst && sRest != kConcluded && sRest != kRecovered) continue;
    ids.insert(sDigits);
  }
  XqRollbackJournal::RemoveLeftoverCopies(table.GetFileName());
  XqFileTransactionLog& log = *table.GetTransactionLog();
  for (const std::string& sDigits : ids) {
    XqTimestamp id;
    id.SetDigits(0, sDigits.c_str(), 17);
    const std::string sInverse = InverseFileName(table, id);
    XqIOUnbuffered inverse;
    if (Exists(sInverse)) {
      inverse.Open(sInverse.c_str(), 0x03);
      // A commit under way holds its inverse file locked.
      if (!inverse.TryLock(XqIOInterface::kLockWrite, 0, 0)) continue;
    }
    char cState = 0;
    try {
      cState = log.GetStatus(id).GetStatus();
    } catch (XqException&) {
      // Not in the log: nothing says the files belong to this table's edits.
    }
    if (cState == '?') {
      const bool bUndoneByJournal = Exists(sInverse + kMadeFirst) && !Exists(sInverse + kConcluded);
      // An earlier open that undid the commit and was killed before it
      // cleaned up left its journal renamed: the undo is not made twice.
      const bool bUndoneBefore = Exists(sInverse + kRecovered);
      if (!bUndoneByJournal && !bUndoneBefore && inverse.IsOpen()) {
        // One write lock: the undo is one batch, which a kill in turn leaves
        // undone whole, to be done again. An undo that fails part-way is
        // undone in turn from the same journal, so that the inverse file,
        // kept, applies again whole at a later open.
        int32_t n = 0;
        std::map<int32_t, std::string> failures;
        bool bWhole = false;
        table.Lock(XqFile::kLockWrite);
        try {
          XqRollbackJournal::SetBatchEvidence(table.GetFileName(), std::string(), sInverse + kRecovered);
          bWhole = WalkBack(table, inverse, EndOfWholeRecords(table, inverse), nullptr, n, failures) &&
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
        table.Unlock(XqFile::kLockWrite);
        if (!bWhole) {
          const std::string sWhy =
              failures.empty() ? std::string("the inverse file could not be read back to its start")
                               : failures.begin()->second;
          XqGenerateException(
              "A commit to table \"%s\" was interrupted, and its undo failed: %s. The table is left as the "
              "interrupted commit left it and the inverse file \"%s\" is kept; the next writable open tries "
              "again",
              kCommitter, TableName(table).c_str(), sWhy.c_str(), sInverse.c_str());
        }
      }
    }
    // The files go before the log is settled: a kill in between leaves a
    // record that says committing and nothing to apply again.
    RemoveQuietly(sInverse + kConcluded);
    RemoveQuietly(sInverse + kMadeFirst);
    if (inverse.IsOpen()) inverse.Close();
    RemoveQuietly(sInverse);
    if (cState == '?') {
      try {
        log.MarkFailed(id);
      } catch (XqException&) {
        // The table is whole either way; only the record stays committing.
      }
    }
    RemoveQuietly(sInverse + kRecovered);
    xqport::SyncDirectoryOf(sInverse.c_str());
  }
}
XQ_CATCH("RecoverInterrupted(XqFile &table)", kCommitter)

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
  const std::filesystem::path data(sDataFile);
  const std::string sPrefix = "Yv_" + data.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data.parent_path(), ec)) {
    const std::string sName = entry.path().filename().string();
    if (sName.size() < sPrefix.size() + 17 || sName.compare(0, sPrefix.size(), sPrefix) != 0) continue;
    if (sName.substr(sPrefix.size(), 17).find_first_not_of("0123456789") != std::string::npos) continue;
    sFound = entry.path().string();
    return true;
  }
  return false;
}
void DeleteLog(XqFileTransactionLog* pLog) noexcept { delete pLog; }

}  // namespace

void XqInstallTransactionHooks() {
  XqTransactionHooks hooks{};
  hooks.pNewTransactionOld = &NewOld;
  hooks.pHasCommitFiles = &HasCommitFiles;
  hooks.pNewTransactionNew = &NewNew;
  hooks.pGetKind = &KindOf;
  hooks.pDeleteTransaction = &DeleteTransaction;
  hooks.pAddAppendAction = &AddAppend;
  hooks.pAddModifyAction = &AddModify;
  hooks.pOpenLog = &OpenLog;
  hooks.pDeleteLog = &DeleteLog;
  hooks.pRecoverTransactions = &RecoverTransactions;
  XqSetTransactionHooks(&hooks);
}
