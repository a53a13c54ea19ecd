// The transaction log, its action-list elements and the inserter.
#include "xqtransactionlog.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "port/xqport.h"
#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqfilename.h"
#include "xqinit.h"
#include "xqstream.h"
#include "xqtransaction.h"

namespace {

constexpr const char* kLog = "XqFileTransactionLog";
constexpr int32_t kLogFlags = 0x30b;  // read, write, create, share read and write
// A log is a list file of one list, the transactions; its binding is told so,
// and checks every list the file has.
constexpr int32_t kLogLists = 1;

XqFileTransactionLog::Clock& ClockSlot() {
  static XqFileTransactionLog::Clock pClock = nullptr;
  return pClock;
}

// Identifiers are the 17 digits of the creation time, compared byte by byte.
int CompareIdentifiers(const XqTimestamp& a, const XqTimestamp& b) {
  return std::memcmp(a.GetCString(), b.GetCString(), 17);
}

bool SameIdentifier(const XqTimestamp& a, const XqTimestamp& b) { return CompareIdentifiers(a, b) == 0; }

}  // namespace

// ---- Action-list elements ----------------------------------------------------------------

XqRecordActionListWrapper::XqRecordActionListWrapper(XqFile& table)
    : m_pTable(&table), m_pAction(new XqNullAction()) {}

XqRecordActionListWrapper::XqRecordActionListWrapper(XqFile& table, const XqRecordAction& action)
    : m_pTable(&table), m_pAction(action.Clone()) {}

XqRecordActionListWrapper::XqRecordActionListWrapper(const XqRecordActionListWrapper& other)
    : m_pTable(other.m_pTable), m_pAction(other.m_pAction->Clone()), m_cState(other.m_cState), m_sText(other.m_sText) {}

XqRecordActionListWrapper& XqRecordActionListWrapper::operator=(const XqRecordActionListWrapper& other) {
  if (this != &other) {
    m_pAction.reset(other.m_pAction->Clone());
    m_pTable = other.m_pTable;
    m_cState = other.m_cState;
    m_sText = other.m_sText;
  }
  return *this;
}

XqRecordActionListWrapper::~XqRecordActionListWrapper() = default;

void XqRecordActionListWrapper::Reset(XqRecordAction* pAction) {
  m_pAction.reset(pAction != nullptr ? pAction : new XqNullAction());
}

void XqRecordActionListWrapper::Read(XqInputStreamInterface& in) try {
  char cState = 0;
  in.Read(&cState, 1, true);
  std::unique_ptr<XqRecordAction> pAction(XqRecordAction::Read(*m_pTable, in));
  // The text, most often empty, is gathered in a string that needs no
  // allocation for a short text.
  std::string sText;
  char c = 0;
  while (in.Read(&c, 1, true), c != '\0') sText.push_back(c);
  m_cState = cState;
  m_pAction = std::move(pAction);
  m_sText = sText.c_str();
}
XQ_CATCH("Read()", "XqRecordActionListWrapper")

void XqRecordActionListWrapper::ReadNext(XqInputStreamInterface& in) try {
  try {
    char cState = 0;
    in.Read(&cState, 1, true);
    std::unique_ptr<XqRecordAction> pAction(XqRecordAction::ReadReusing(*m_pTable, in, m_pAction));
    std::string sText;
    char c = 0;
    while (in.Read(&c, 1, true), c != '\0') sText.push_back(c);
    m_cState = cState;
    m_pAction = std::move(pAction);
    // (Most texts are empty, and most were empty before.)
    if (!sText.empty() || !m_sText.IsEmpty()) m_sText = sText.c_str();
  } catch (...) {
    // The action may have been taken, or half read.
    m_pAction.reset(new XqNullAction());
    throw;
  }
}
XQ_CATCH("Read()", "XqRecordActionListWrapper")

void XqRecordActionListWrapper::Write(XqOutputStreamInterface& out) const try {
  out.Write(&m_cState, 1);
  m_pAction->Write(out);
  out.WriteString(m_sText.GetCString(), true);
}
XQ_CATCH("Write()", "XqRecordActionListWrapper")

void XqRecordActionListWrapper::WriteStored(XqOutputStreamInterface& out, const XqRecordAction& action) try {
  const char cState = 'K';
  out.Write(&cState, 1);
  action.Write(out);
  out.WriteString("", true);
}
XQ_CATCH("Write()", "XqRecordActionListWrapper")

void XqRecordActionListWrapper::WriteStoredAppend(XqOutputStreamInterface& out, const XqFileRecord& record) try {
  const char code[2] = {'K', 'P'};  // the state, then the append action's code
  out.Write(code, 2);
  record.RawSerialWrite(out);
  out.WriteString("", true);
}
XQ_CATCH("Write()", "XqRecordActionListWrapper")

// ---- The inserter --------------------------------------------------------------------------

XqFileTransactionInserter::XqFileTransactionInserter(XqFile& table, XqTransactionList::iterator& walk) try
    : m_pTable(&table),
      m_list(walk.GetList().GetFile(), walk.GetValueBlock(), XqRecordActionListWrapper(table)) {}
XQ_CATCH("XqFileTransactionInserter()", "XqFileTransactionInserter")

// The walk to the end starts at the first Add, from the node given, if any.
void XqFileTransactionInserter::ToEnd() {
  if (m_pEnd) return;
  m_pEnd = m_uStartAfter != 0 ? m_list.after(m_uStartAfter) : m_list.begin();
  while (!m_pEnd->AtEnd()) ++*m_pEnd;
}

void XqFileTransactionInserter::Add(XqRecordAction& action) try {
  ToEnd();
  m_list.insert(*m_pEnd, XqRecordActionListWrapper(*m_pTable, action));
  // The end's link is now the new node's second word.
  m_uLastNode = m_pEnd->GetLinkPosition() - 8;
}
XQ_CATCH("Add()", "XqFileTransactionInserter")

void XqFileTransactionInserter::AddSerialized(const XqPackedObjects& elements) try {
  if (elements.empty()) return;
  ToEnd();
  m_list.insert(*m_pEnd, elements);
  m_uLastNode = m_pEnd->GetLinkPosition() - 8;
}
XQ_CATCH("AddSerialized()", "XqFileTransactionInserter")

// ---- The log -------------------------------------------------------------------------------

XqFileTransactionLog::XqFileTransactionLog(XqFile& table) try : m_pTable(&table) {
  XqFileName name(table.GetFileName());
  name.SetExtension(".xlg");
  // Made only where none was a moment ago, and kept only while the table's
  // data file is still under its name: one made after a rename moved the
  // table away is no table's log.
  // It takes the table's permission bits (and, made by root, its owner and
  // group) from its making: it holds every committed record in full. Never
  // made through a link; one at the name is followed only where the
  // table's own people put it.
  const char* sLog = name.GetFullPath();
  bool bMake = false;
  if (!xqport::NameTaken(sLog)) {
    xqport::ScopedFile made(xqport::CreateCompanionFile(sLog, table.GetFileName()));
    if (made.Get() < 0 && xqport::LastError() != EEXIST) XqIOInterface::ThrowOpenError(sLog, "creating");
    bMake = made.Get() >= 0;
  }
  m_file.Open(sLog, (kLogFlags & ~XqIOInterface::kCreate) |
                        (xqport::MayFollowLinkAt(sLog, table.GetFileName()) ? 0 : XqIOInterface::kNoFollow));
  if (bMake) {
    if (*table.GetFileName() != '\0' && !xqport::PathExists(table.GetFileName())) {
      const bool bEmpty = m_file.GetFileSize64() == 0;
      m_file.Close();
      if (bEmpty) xqport::RemoveFile(name.GetFullPath());
      XqGenerateFileException("\"%s\" is being renamed by another user; try again later", kLog,
                              table.GetFileName(), table.GetFileName());
    }
  }
  if (m_file.GetFileSize64() == 0) {
    // Two processes may open a new log at once: only the one that still finds
    // it empty under the lock writes the header, which empties the file.
    if (!m_file.WaitLock(XqIOInterface::kLockWrite, 0, 16))
      XqGenerateException("The transaction log \"%s\" is held by another process; try again later", kLog,
                          m_file.GetFileName());
    try {
      if (m_file.GetFileSize64() == 0) XqIOListBase::PrepareFile(m_file, kLogLists);
    } catch (XqException&) {
      m_file.UnLock(XqIOInterface::kLockWrite, 0, 16);
      throw;
    }
    m_file.UnLock(XqIOInterface::kLockWrite, 0, 16);
  }
  XqFileTransactionStatus prototype(0, nullptr, GetCurrentTimestamp(false));
  m_pTransactions = std::make_unique<XqTransactionList>(&m_file, XqIOListBase::ListBlock(0), prototype, kLogLists);
}
XQ_CATCH("XqFileTransactionLog()", kLog)

XqFileTransactionLog::~XqFileTransactionLog() {
  m_awaiting.clear();
  m_pTransactions.reset();
  try {
    m_file.Close();
  } catch (XqException&) {
  }
}

XqTimestamp XqFileTransactionLog::GetCurrentTimestamp(bool bDropMilliseconds) try {
  XqTimestamp t;
  if (ClockSlot() != nullptr) {
    t = ClockSlot()();
    if (bDropMilliseconds) t.SetMilliseconds(0);
  } else {
    t.Now(bDropMilliseconds);
  }
  return t;
}
XQ_CATCH("GetCurrentTimestamp()", kLog)

XqFileTransactionLog::Clock XqFileTransactionLog::SetClock(Clock pClock) {
  Clock pOld = ClockSlot();
  ClockSlot() = pClock;
  return pOld;
}

void XqFileTransactionLog::FindTransaction(const XqTimestamp& id, XqTransactionList::iterator& walk) try {
  while (!walk.AtEnd()) {
    if (SameIdentifier((*walk).GetCreationTime(), id)) return;
    ++walk;
  }
}
XQ_CATCH("FindTransaction()", kLog)

XqTimestamp XqFileTransactionLog::CreateTransaction(uint32_t ulNumber, const char* sText) try {
  XqTimestamp id = GetCurrentTimestamp(false);
  XqFileTransactionStatus record(ulNumber, sText, id);
  for (;;) {
    std::unique_ptr<XqTransactionList::iterator> pWalk = m_pTransactions->begin();
    while (!pWalk->AtEnd() && CompareIdentifiers((**pWalk).GetCreationTime(), id) > 0) ++*pWalk;
    if (!pWalk->AtEnd() && SameIdentifier((**pWalk).GetCreationTime(), id)) {
      // Identifiers are unique: one millisecond later, and look again.
      pWalk->End();
      id.AddMilliseconds(1);
      record.SetCreationTime(id);
      continue;
    }
    m_pTransactions->insert(*pWalk, record);
    pWalk->End();
    return id;
  }
}
XQ_CATCH("CreateTransaction()", kLog)

std::unique_ptr<XqTransactionList::iterator> XqFileTransactionLog::Walk(const XqTimestamp& id) {
  std::unique_ptr<XqTransactionList::iterator> pWalk = m_pTransactions->begin();
  FindTransaction(id, *pWalk);
  if (pWalk->AtEnd()) XqGenerateException("Transaction not found", kLog);
  return pWalk;
}

template <class F>
void XqFileTransactionLog::Transition(const XqTimestamp& id, F apply) {
  std::unique_ptr<XqTransactionList::iterator> pWalk = Walk(id);
  XqFileTransactionStatus changed = **pWalk;
  apply(changed);
  pWalk->Modify() = changed;
  pWalk->End();
}

// One transition, and the object that works on the transaction made while
// the walk stands on it; the new state reaches the file whether or not the
// object can be made.
template <class T>
std::unique_ptr<T> XqFileTransactionLog::BeginWith(const XqTimestamp& id, void (XqFileTransactionStatus::*pStep)(),
                                                   bool bSettleFirst) {
  std::unique_ptr<XqTransactionList::iterator> pWalk = Walk(id);
  XqFileTransactionStatus changed = **pWalk;
  if (bSettleFirst && changed.GetStatus() == '.') changed.Stabilize(GetCurrentTimestamp(false));
  (changed.*pStep)();
  pWalk->Modify() = changed;
  std::unique_ptr<T> pMade;
  try {
    pMade = std::make_unique<T>(*m_pTable, *pWalk);
  } catch (XqException&) {
    pWalk->End();
    throw;
  }
  pWalk->End();
  return pMade;
}

std::unique_ptr<XqFileTransactionInserter> XqFileTransactionLog::BeginInsertion(const XqTimestamp& id) try {
  return BeginWith<XqFileTransactionInserter>(id, &XqFileTransactionStatus::Building);
}
XQ_CATCH("BeginInsertion()", kLog)

std::unique_ptr<XqActionCommitter> XqFileTransactionLog::BeginCommission(const XqTimestamp& id,
                                                                          bool bSettleInsertion) try {
  try {
    return BeginWith<XqFileTransactionCommitter>(id, &XqFileTransactionStatus::Committing, bSettleInsertion);
  } catch (XqException&) {
    // A transaction left committing is marked failed (MarkFailed refuses any
    // other state); a failure here is dropped so the caller sees the first one.
    try {
      MarkFailed(id);
    } catch (XqException&) {
    }
    throw;
  }
}
XQ_CATCH("BeginCommission()", kLog)

void XqFileTransactionLog::Rollback(const XqTimestamp& id) try {
  const XqTimestamp now = GetCurrentTimestamp(false);
  Transition(id, [&](XqFileTransactionStatus& s) { s.Rolledback(now, false); });
}
XQ_CATCH("Rollback()", kLog)

void XqFileTransactionLog::UncommittedRollback(const XqTimestamp& id) try {
  const XqTimestamp now = GetCurrentTimestamp(false);
  Transition(id, [&](XqFileTransactionStatus& s) { s.Rolledback(now, true); });
}
XQ_CATCH("UncommittedRollback()", kLog)

void XqFileTransactionLog::Stabilize(const XqTimestamp& id) try {
  const XqTimestamp now = GetCurrentTimestamp(false);
  Transition(id, [&](XqFileTransactionStatus& s) { s.Stabilize(now); });
}
XQ_CATCH("Stabilize()", kLog)

void XqFileTransactionLog::Force() try {
  if (!xqport::SyncPath(m_file.GetFileName()))
    XqGenerateOSException("Could not force the transaction log \"%s\" to disk -- ", false, kLog, m_file.GetFileName());
}
XQ_CATCH("Force()", kLog)

void XqFileTransactionLog::MarkFailed(const XqTimestamp& id) try {
  const XqTimestamp now = GetCurrentTimestamp(false);
  Transition(id, [&](XqFileTransactionStatus& s) { s.Failing(now); });
}
XQ_CATCH("MarkFailed()", kLog)

XqFileTransactionStatus XqFileTransactionLog::GetStatus(const XqTimestamp& id) try {
  std::unique_ptr<XqTransactionList::iterator> pWalk = Walk(id);
  XqFileTransactionStatus status = **pWalk;
  pWalk->End();
  return status;
}
XQ_CATCH("GetStatus()", kLog)
