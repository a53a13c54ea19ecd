// The per-table transaction log: a list file "<data file>.xlg" beside the
// table, whose one list holds a node per logged transaction, newest first
// (identifiers, the creation times' 17-digit texts, in descending order). Each
// transaction's value block points to its status record and heads the list of
// its record actions.
//
// Every operation finds its transaction with a walk that holds WRITE locks
// hand over hand, moves the status record through one transition and writes
// it back; several table objects, in one process or several, may share a log.
//
// The clock is injectable (SetClock) so that tests can make transactions in
// one millisecond or with a clock that runs backwards.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "xqdatetime.h"
#include "xqiolist.h"
#include "xqiounbuffered.h"
#include "xqrecordaction.h"
#include "xqstring.h"
#include "xqtransactionstatus.h"

class XqFile;
class XqFileRecord;
class XqProgressInterface;

// One element of a transaction's action list: an action (never null), a
// state letter ("K" stored, "R" undone by a rollback, "F" failed) and a text.
// Serialised as the letter, the action (code and data) and the text with NUL.
class XqRecordActionListWrapper {
 public:
  explicit XqRecordActionListWrapper(XqFile& table);
  XqRecordActionListWrapper(XqFile& table, const XqRecordAction& action);
  XqRecordActionListWrapper(const XqRecordActionListWrapper& other);
  XqRecordActionListWrapper& operator=(const XqRecordActionListWrapper& other);
  ~XqRecordActionListWrapper();

  void Reset(XqRecordAction* pAction);
  void Read(XqInputStreamInterface& in);
  // Read, for a walk that reads element after element into this wrapper and
  // is done with each action before the next (see
  // XqRecordAction::ReadReusing). A failure leaves the wrapper a null action.
  void ReadNext(XqInputStreamInterface& in);
  void Write(XqOutputStreamInterface& out) const;
  // Writes what a new wrapper of the action writes (state "K", no text),
  // without the copy of the action that the wrapper would take.
  static void WriteStored(XqOutputStreamInterface& out, const XqRecordAction& action);
  // What WriteStored writes for an append action of the record, without the
  // copy of the record that the action would take.
  static void WriteStoredAppend(XqOutputStreamInterface& out, const XqFileRecord& record);

  XqRecordAction& GetAction() const { return *m_pAction; }
  char GetState() const { return m_cState; }
  void SetState(char cState) { m_cState = cState; }
  const char* GetText() const { return m_sText.GetCString(); }
  void SetText(const char* sText) { m_sText = sText != nullptr ? sText : ""; }
  XqFile& GetTable() const { return *m_pTable; }

 private:
  XqFile* m_pTable;
  std::unique_ptr<XqRecordAction> m_pAction;
  char m_cState = 'K';
  XqString m_sText;
};

using XqActionList = XqIOList<XqRecordActionListWrapper>;
using XqTransactionList = XqIOListOfLists<XqFileTransactionStatus, XqActionList>;

class XqActionInserter {
 public:
  virtual ~XqActionInserter() = default;
  virtual void Add(XqRecordAction& action) = 0;
};

class XqActionCommitter {
 public:
  virtual ~XqActionCommitter() = default;
  virtual bool Rollback(XqProgressInterface& progress) = 0;
  virtual void Commit(XqProgressInterface& progress) = 0;
};

// Appends actions to one transaction's action list. Given the position of
// the list's last node (StartAfter), it walks on from there rather than from
// the start, so that adding n actions one by one costs n steps, not n²/2.
class XqFileTransactionInserter : public XqActionInserter {
 public:
  XqFileTransactionInserter(XqFile& table, XqTransactionList::iterator& walk);
  void Add(XqRecordAction& action) override;
  // Appends serialised action-list elements in order, linked by one write.
  void AddSerialized(const XqPackedObjects& elements);
  // A node of this action list that the walk to its end may start after.
  void StartAfter(uint64_t uNode) { m_uStartAfter = uNode; }
  // The node the last Add appended; 0 before any.
  uint64_t GetLastNode() const { return m_uLastNode; }

 private:
  void ToEnd();

  XqFile* m_pTable;
  XqActionList m_list;
  std::unique_ptr<XqActionList::iterator> m_pEnd;
  uint64_t m_uStartAfter = 0;
  uint64_t m_uLastNode = 0;
};

class XqFileTransactionLog {
 public:
  using Clock = XqTimestamp (*)();

  // Opens or creates "<data file>.xlg"; an empty file becomes an empty log,
  // anything else must be a list file of this version.
  explicit XqFileTransactionLog(XqFile& table);
  XqFileTransactionLog(const XqFileTransactionLog&) = delete;
  XqFileTransactionLog& operator=(const XqFileTransactionLog&) = delete;
  ~XqFileTransactionLog();

  static XqTimestamp GetCurrentTimestamp(bool bDropMilliseconds);
  // Null restores the system clock; returns the previous clock.
  static Clock SetClock(Clock pClock);

  // Moves the walk on to the transaction with that identifier, or the end.
  void FindTransaction(const XqTimestamp& id, XqTransactionList::iterator& walk);
  XqTimestamp CreateTransaction(uint32_t ulNumber, const char* sText);
  std::unique_ptr<XqFileTransactionInserter> BeginInsertion(const XqTimestamp& id);
  // bSettleInsertion: the caller's insertion of actions has just ended, and
  // the transaction settles from "." in the same walk (one walk less than
  // Stabilize first).
  std::unique_ptr<XqActionCommitter> BeginCommission(const XqTimestamp& id, bool bSettleInsertion = false);
  void Rollback(const XqTimestamp& id);
  void UncommittedRollback(const XqTimestamp& id);
  void Stabilize(const XqTimestamp& id);
  // Forces the log's file to disk, so that a record written before it stays
  // whatever happens after (a commit's record, before its journal goes).
  void Force();
  // Marks a committing transaction failed (its commit could not be undone).
  void MarkFailed(const XqTimestamp& id);

  // The status record of a transaction (a copy); "Transaction not found".
  XqFileTransactionStatus GetStatus(const XqTimestamp& id);
  // Commits made under a write lock of the caller's, waiting for the unlock
  // that ends its batch (xqtransaction.h). Dropped with the log, they keep
  // their files for the next writable open.
  void AwaitBatch(std::unique_ptr<XqActionCommitter> pCommitter) { m_awaiting.push_back(std::move(pCommitter)); }
  std::vector<std::unique_ptr<XqActionCommitter>> TakeAwaiting() { return std::exchange(m_awaiting, {}); }
  XqIOInterface& GetFile() { return m_file; }
  XqTransactionList& GetTransactions() { return *m_pTransactions; }
  XqFile& GetTable() const { return *m_pTable; }

 private:
  // Finds the transaction or fails; the walk stands on it.
  std::unique_ptr<XqTransactionList::iterator> Walk(const XqTimestamp& id);
  template <class F>
  void Transition(const XqTimestamp& id, F apply);
  template <class T>
  std::unique_ptr<T> BeginWith(const XqTimestamp& id, void (XqFileTransactionStatus::*pStep)(),
                               bool bSettleFirst = false);

  XqFile* m_pTable;
  XqIOUnbuffered m_file;
  std::unique_ptr<XqTransactionList> m_pTransactions;
  // Last: they go before the list file they walk.
  std::vector<std::unique_ptr<XqActionCommitter>> m_awaiting;
};
