// Transactions, the transaction listeners and the committer.
#include "xqtransaction.h"

#include <cstdarg>
#include <string>

#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqinit.h"
#include "xqrecordaction.h"

namespace {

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
    if (!m_bCommitted) m_pTable->GetTransactionLog()->UncommittedRollback(m_id);
    XqGlobalTransactionListener().TLFileLeft(*this, *m_pTable, m_bCommitted);
    XqGlobalTransactionListener().TLTransactionEnded(*this);
  } catch (...) {
  }
}

void XqTransactionNew::AddAction(XqFile&, XqRecordAction& action) try {
  XqFileTransactionLog& log = *m_pTable->GetTransactionLog();
  {
    std::unique_ptr<XqFileTransactionInserter> pInserter = log.BeginInsertion(m_id);
    pInserter->Add(action);
  }
  log.Stabilize(m_id);
  ++m_lActionCount;
}
XQ_CATCH("AddAction()", "XqTransactionNew")

void XqTransactionNew::CommitWith(XqProgressInterface& progress, bool bSetRange) {
  XqFileTransactionLog& log = *m_pTable->GetTransactionLog();
  try {
    if (bSetRange) progress.SetRange(0, m_lActionCount);
    {
      std::unique_ptr<XqActionCommitter> pCommitter = log.BeginCommission(m_id);
      pCommitter->Commit(progress);
    }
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
  m_lActionCount = 0;
  m_pTable->GetTransactionLog()->Rollback(m_id);
}
XQ_CATCH("Rollback()", "XqTransactionNew")

// ---- The committer ------------------------------------------------------------------------------

XqFileTransactionCommitter::XqFileTransactionCommitter(XqFile& table, XqTransactionList::iterator& walk) try
    : m_pTable(&table), m_list(walk.GetList().GetFile(), walk.GetValueBlock(), XqRecordActionListWrapper(table)) {}
XQ_CATCH("XqFileTransactionCommitter()", kCommitter)

XqFileTransactionCommitter::~XqFileTransactionCommitter() {
  try {
    if (m_inverse.IsOpen()) {
      m_inverse.Close();
      XqIOInterface::Delete(m_sInverseName.GetCString());
    }
  } catch (...) {
  }
}

void XqFileTransactionCommitter::OpenInverseFile() try {
  if (m_inverse.IsOpen())
    XqGenerateCommitFailure("The commit failed because the transaction has already been committed.", kCommitter, "");
  // Made exclusively with mode 0600 in the temporary directory; removed with
  // the committer.
  XqIOInterface::GetTempFileName(m_sInverseName, nullptr, "Yv_");
  try {
    m_inverse.Open(m_sInverseName.GetCString(), 0x1b);
  } catch (XqException&) {
    XqIOInterface::Delete(m_sInverseName.GetCString());
    m_sInverseName.Clear();
    throw;
  }
}
XQ_CATCH("OpenInverseFile()", kCommitter)

void XqFileTransactionCommitter::AddInverse(const XqRecordActionListWrapper& wrapper) {
  const uint64_t p = m_inverse.Tell64();
  try {
    wrapper.Write(m_inverse);
    m_inverse.WriteUnsignedNative(p);
  } catch (XqException& e) {
    try {
      m_inverse.Seek64Absolute(p);
    } catch (XqException&) {
    }
    e.AddCallpath("AddInverse()", kCommitter);
    throw;
  } catch (...) {
    try {
      m_inverse.Seek64Absolute(p);
    } catch (XqException&) {
    }
    XqGenerateException("An unkown error occurred while adding an inverse action to the rollback file", kCommitter);
  }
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
    std::unique_ptr<XqActionList::iterator> pIt = m_list.begin();
    XqRecordActionListWrapper working(*m_pTable);
    OpenInverseFile();
    progress.SetPosition(0);
    m_pTable->DelayExternalUpdates();
    bool bCancelled = false;
    while (!pIt->AtEnd() && !bCancelled) {
      // Apply the element.
      try {
        XqRecordActionListWrapper& element = **pIt;
        working.Reset(element.GetAction().Commit(*m_pTable));
      } catch (XqException& e) {
        try {
          XqRecordActionListWrapper& element = pIt->Modify();
          element.SetState('F');
          element.SetText(e.GetErrorMessage());
        } catch (XqException&) {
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
        ++*pIt;
      } catch (XqException& e) {
        pIt->Release();
        Fail("", &e, Rollback(progress));
      }
    }
    pIt->End();
    if (bCancelled) {
      const std::string sTable = TableName(*m_pTable);
      if (Rollback(progress))
        XqGenerateCommissionCanceled("The commit to table \"%s\" was canceled by the user", kCommitter, sTable.c_str());
      const std::string sFormat = std::string("The commit to table \"%s\" was cancelled by the user") + kSuspect;
      XqGenerateRollbackFailure(sFormat.c_str(), kCommitter, "", sTable.c_str(), sTable.c_str());
    }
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

bool XqFileTransactionCommitter::Rollback(XqProgressInterface& progress) {
  int32_t n = 0;
  std::map<int32_t, std::string> failures;
  bool bWalked = true;
  try {
    const uint64_t uPosition = m_inverse.Tell64();
    // A record cut off part-way goes before the walk back.
    try {
      const uint64_t uSize = m_inverse.GetFileSize64();
      if (uSize > uPosition) m_inverse.Truncate64(uSize - uPosition);
      m_inverse.Seek64Absolute(uPosition);
    } catch (XqException&) {
    }
    uint64_t uAt = uPosition;
    while (uAt != 0) {
      if (uAt < 8) XqGenerateException("The inverse file is damaged", kCommitter);
      m_inverse.Seek64Absolute(uAt - 8);
      const uint64_t s = m_inverse.ReadUnsignedNative();
      if (s >= uAt - 8) XqGenerateException("The inverse file is damaged", kCommitter);
      m_inverse.Seek64Absolute(s);
      try {
        XqRecordActionListWrapper wrapper(*m_pTable);
        wrapper.Read(m_inverse);
        wrapper.GetAction().PermanentCommit(*m_pTable);
      } catch (XqException& e) {
        failures[n] = e.GetErrorMessage();
      } catch (...) {
        failures[n] = "(unknown reason)";
      }
      ++n;
      try {
        progress.StepBy(-1);
      } catch (...) {
      }
      m_inverse.Seek64Absolute(s);
      uAt = s;
    }
  } catch (...) {
    bWalked = false;
  }
  RecordOutcome(n, failures);
  return bWalked && failures.empty();
}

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
  XqAppendAction action(record);
  t.AddAction(file, action);
}
void AddModify(XqTransaction& t, XqFile& file, int32_t lRecNum, const XqFileRecord& record) {
  XqModifyAction action(lRecNum, record);
  t.AddAction(file, action);
}
XqFileTransactionLog* OpenLog(XqFile& file) { return new XqFileTransactionLog(file); }
void DeleteLog(XqFileTransactionLog* pLog) noexcept { delete pLog; }

}  // namespace

void XqInstallTransactionHooks() {
  XqTransactionHooks hooks{};
  hooks.pNewTransactionOld = &NewOld;
  hooks.pNewTransactionNew = &NewNew;
  hooks.pGetKind = &KindOf;
  hooks.pDeleteTransaction = &DeleteTransaction;
  hooks.pAddAppendAction = &AddAppend;
  hooks.pAddModifyAction = &AddModify;
  hooks.pOpenLog = &OpenLog;
  hooks.pDeleteLog = &DeleteLog;
  XqSetTransactionHooks(&hooks);
}
