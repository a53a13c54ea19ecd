// Transactions: groups of record actions on one table.
//
// An old-style transaction (XqTransactionOld) applies every action at once
// and cannot be rolled back. A logged transaction (XqTransactionNew) stores
// its actions in the table's transaction log; they reach the table only in
// Commit, which applies them one by one with an inverse for each in a private
// inverse file, so that a failed or cancelled commit is undone, newest first.
//
// The log tells the truth about the outcome: a commit that succeeded ends
// "Committed", one whose undo failed ends "Failed" (the table holds part of
// the transaction), one fully undone or never committed ends "Rolled Back".
//
// Every transaction but XqDatabaseTransactionOld reports its life to the one
// global transaction listener, which forwards to the listeners added to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "xqdatetime.h"
#include "xqexcept.h"
#include "xqinversefile.h"
#include "port/xqport.h"
#include "xqiounbuffered.h"
#include "xqprogress.h"
#include "xqtransactionlog.h"

class XqFile;
class XqFileRecord;
class XqRecordAction;
class XqTransaction;

[[noreturn]] void XqGenerateCommissionCanceled(const char* sFormat, const char* sClassName, ...) XQ_PRINTF(1, 3);

class XqTransactionListener {
 public:
  virtual ~XqTransactionListener() = default;
  virtual void TLTransactionBegun(XqTransaction&) {}
  virtual void TLFileEntered(XqTransaction&, XqFile&) {}
  virtual void TLFileLeft(XqTransaction&, XqFile&, bool) {}
  virtual void TLTransactionEnded(XqTransaction&) {}
};

// Forwards every notification to its listeners, highest order key first and
// equal keys in the order they were added. Additions and removals asked for
// while a notification runs wait until it ends. Listeners are not owned.
class XqMultiTransactionListener : public virtual XqTransactionListener {
 public:
  XqMultiTransactionListener() = default;
  ~XqMultiTransactionListener() override;

  void TLTransactionBegun(XqTransaction& t) override;
  void TLFileEntered(XqTransaction& t, XqFile& f) override;
  void TLFileLeft(XqTransaction& t, XqFile& f, bool bCommitted) override;
  void TLTransactionEnded(XqTransaction& t) override;

  // A listener already in the map moves to the new key.
  void AddListener(int32_t lKey, XqTransactionListener* pListener);
  void RemoveListener(XqTransactionListener* pListener);
  void EnterListener() { m_bBusy = true; }
  void ExitListener();
  size_t GetNumListeners() const { return m_listeners.size(); }

 private:
  template <class F>
  void Notify(const char* sLabel, F call);
  void Apply(int32_t lKey, XqTransactionListener* pListener, bool bAdd);

  std::multimap<int32_t, XqTransactionListener*, std::greater<int32_t>> m_listeners;
  struct Deferred {
    int32_t lKey;
    XqTransactionListener* pListener;
    bool bAdd;
  };
  std::vector<Deferred> m_deferred;
  bool m_bBusy = false;
};

// The one global listener, built on first use and kept to process exit.
XqMultiTransactionListener& XqGlobalTransactionListener();

class XqTransaction {
 public:
  XqTransaction() = default;
  XqTransaction(const XqTransaction&) = delete;
  XqTransaction& operator=(const XqTransaction&) = delete;
  virtual ~XqTransaction();
  // Takes a copy of the action, or applies it; the caller keeps the action.
  virtual void AddAction(XqFile& table, XqRecordAction& action) = 0;
  virtual void Commit() = 0;
  virtual void Commit(XqProgressInterface& progress);
  virtual void Rollback() = 0;
};

class XqTransactionOld : public XqTransaction {
 public:
  explicit XqTransactionOld(XqFile& table);
  ~XqTransactionOld() override;
  void AddAction(XqFile& table, XqRecordAction& action) override;
  void Commit() override {}
  using XqTransaction::Commit;
  void Rollback() override;
  XqFile& GetTable() const { return *m_pTable; }

 private:
  XqFile* m_pTable;
};

class XqDatabaseTransactionOld : public XqTransaction {
 public:
  void AddAction(XqFile& table, XqRecordAction& action) override;
  void Commit() override {}
  using XqTransaction::Commit;
  void Rollback() override;
};

class XqTransactionNew : public XqTransaction {
 public:
  XqTransactionNew(XqFile& table, uint32_t ulNumber, const char* sText);
  ~XqTransactionNew() override;
  // Stores the action for the bound table, whatever table is given. The
  // actions reach the log's action list in blocks, the last before the
  // commit or rollback: an action not yet there has touched nothing, and a
  // kill ends the transaction uncommitted either way.
  void AddAction(XqFile& table, XqRecordAction& action) override;
  // Stores an append of the record, as AddAction of an append action does.
  void AddAppend(XqFile& table, const XqFileRecord& record);
  void Commit() override;
  void Commit(XqProgressInterface& progress) override;
  // Marks the transaction rolled back; the table is untouched (nothing was
  // applied before Commit).
  void Rollback() override;

  const XqTimestamp& GetIdentifier() const { return m_id; }
  bool IsCommitted() const { return m_bCommitted; }
  int32_t GetActionCount() const { return m_lActionCount; }

 private:
  void CommitWith(XqProgressInterface& progress, bool bSetRange);
  // Serialises an action straight into the pending bytes with write(sink);
  // what a failure left half written goes again.
  template <class Write>
  void Pend(Write write);
  // Keeps the action just serialised at the end of m_pending.
  void Keep();
  // Adds the actions kept in memory to the log, in one insertion, settled
  // unless bSettle is false; whether there were any.
  bool WritePending(bool bSettle = true);

  XqFile* m_pTable;
  XqTimestamp m_id;
  bool m_bCommitted = false;
  // Set once a commit or rollback was tried: later actions go to the log at
  // once, which refuses them.
  bool m_bSettled = false;
  // Set when actions could not be added to the log: it never commits.
  bool m_bLostActions = false;
  // Set when a failed commit's undo was left to the next writable open: the
  // log stays as the commit left it, for that open to settle.
  bool m_bLeftToRecovery = false;
  // Set when a failed commit's record was marked rolled back already.
  bool m_bLogSettled = false;
  // Whether no action names a record by its number.
  bool m_bNoNumbers = true;
  // Serialised action-list elements not yet in the log.
  XqPackedObjects m_pending;
  int32_t m_lActionCount = 0;
  // The last node this object added to its action list, where the next
  // addition starts its walk to the end.
  uint64_t m_uLastNode = 0;
};

// Applies a logged transaction's actions with inverses in a private file.
//
// The inverse file lies beside the table (its name and those of the files
// below: xqinversefile.h), mode 0600, locked from its making to its removal,
// so that the next writable open of the table can undo a commit that a kill
// interrupted, and never takes a running commit for one. Each record in it
// carries a checksum, and a trailer written before the edits can become
// durable says that the file undoes the whole commit.
// The commit runs under the table's write lock, so that all of its edits
// share one rollback journal and one forcing of the disk. A file
// "<inverse>.j" made before the journal says the edits were journalled.
// Holding the outermost write lock, the commit writes the log's record
// "committed" and forces it to disk while the lock is still held and the
// journal still holds the old bytes: no other edit comes between the
// commit's edits and that record. The journal renamed to "<inverse>.c"
// right after, still under the lock, makes the edits whole. A failed write
// of the record gives the edits back to the journal under the same lock;
// where the journal cannot put the table back now, it stays, with the log
// and the files as they are, for the next writable open. So after a kill:
// without ".c" the journal has put the table back (or the commit wrote
// nothing), whatever the log says, and the log is settled (failed where it
// says committing, rolled back where it says committed); with ".c" the log
// says committed and only the files are tidied. Under a write lock of the
// caller's, the caller's unlock concludes the journal: the commit keeps its
// files, the log's record stays committing until that unlock has made the
// edits whole and is then settled committed; where the batch was undone it
// says rolled back, and where a kill or a journal left for the next open
// comes first, that open settles it by the batch's ".c" (committed with it,
// as the table holds the edits; as above without it). Every commit of one
// batch goes by the same ".c", the batch's first commit's, which a later
// commit's inverse file names: a later commit that fails never takes the
// earlier ones' evidence with it. Files of earlier commits,
// which wrote the log's record after the lock went, are recovered as their
// writer meant: with ".c" and the log still committing, the inverses are
// applied. An undo that the files cannot make whole (the inverse file
// missing, damaged or cut short, the log without the transaction) refuses
// the open and keeps them.
class XqFileTransactionCommitter : public XqActionCommitter {
 public:
  XqFileTransactionCommitter(XqFile& table, XqTransactionList::iterator& walk);
  ~XqFileTransactionCommitter() override;

  // The inverse file of a transaction of the table.
  static std::string InverseFileName(const XqFile& table, const XqTimestamp& id);
  // The recovery of the next writable open (see above); a commit under way,
  // whose inverse file is locked, is left alone.
  static void RecoverInterrupted(XqFile& table);
  // Whether files of a commit that no process runs lie beside the data file.
  static bool HasUnfinishedCommit(const char* sDataFile);
  // For an open for reading only, while such a commit has left edits to
  // undo: true when this process may write the table, its log and folder
  // (the open undoes the commit first through a writable open); otherwise
  // refused with a message naming the table and the files.
  static bool CheckBeforeReading(XqFile& table);

  void Commit(XqProgressInterface& progress) override;
  // Undoes every action whose inverse the file holds, newest first; true when
  // every undo succeeded. The outcome is recorded in the action list.
  bool Rollback(XqProgressInterface& progress) override;
  // Adds an inverse record. Once the commit's first edit has made the batch
  // journal (and its ".j" evidence), records are kept in memory, written in
  // large blocks, the last before the table's write lock is let go: a kill
  // before the journal concludes leaves the table to the journal, and the
  // file is whole when it concludes. Before that, each record is written at
  // once, ahead of the next edit.
  void AddInverse(const XqRecordActionListWrapper& wrapper);
  void OpenInverseFile();
  // No action names a record by its number: a table changed since it was
  // counted is counted again under the commit's lock rather than refused.
  void SetNoNumbers(bool bNoNumbers) { m_bNoNumbers = bNoNumbers; }
  // The inverse file's name, empty while none is open.
  const char* GetInverseFileName() const { return m_sInverseName.GetCString(); }
  // Whether Commit wrote the log's record itself (under the outermost write
  // lock) and made the edits whole after it.
  bool IsWhole() const { return m_bWhole; }
  // Whether the commit's undo was left to the next writable open: the log
  // must stay as it is.
  bool IsLeftToRecovery() const { return m_bLeftToRecovery; }
  // Whether the commit ran under a write lock of the caller's, whose unlock
  // makes its edits whole: the committer, its files kept, waits in the log
  // for that unlock (SettleBatch).
  bool AwaitsBatch() const { return m_bAwaitsBatch; }
  // A failed commit whose record the log could not take: its files stay for
  // the next writable open, which settles the record.
  void LeaveToNextOpen() noexcept;
  // After the batch of the table's last write lock ended: the commits that
  // waited for it settle in the log as what the table holds (committed when
  // the batch was made whole, rolled back when it was undone), or keep their
  // files for the next writable open where the journal was left to it. A
  // record that cannot be written is said, and left to that open.
  static void SettleBatch(XqFile& table, XqFileTransactionLog& log);

 private:
  void RecordOutcome(int32_t lCount, const std::map<int32_t, std::string>& failures) noexcept;
  [[noreturn]] void Fail(const char* sWhy, const XqException* pCause, bool bUndone);
  // Whether the table's journal undoes the commit's edits that the inverses
  // could not: the commit holds the outermost write lock and its batch has
  // a journal.
  bool JournalPutsBack() const;
  // Under the caller's write lock, after the inverses could not take the
  // commit's edits back: the caller's batch is given up (its journal takes
  // back every edit made under that lock when it goes). False where the
  // batch has no journal, or the commit holds the outermost lock.
  bool GiveUpCallersBatch(const std::string& sReason) noexcept;
  void CommitLocked(XqProgressInterface& progress);
  // Counts the table again under the commit's lock where no action names
  // a record by its number.
  void CountAgain();
  // The log's record "committed", forced to disk.
  void WriteCommitPoint();
  // The journal's identity before the lock goes, to tell it afterwards from
  // a journal another edit made.
  struct JournalMark {
    std::string sName;
    bool bKnown = false;
    xqport::FileIdentity identity;
  };
  JournalMark MarkJournal() const;
  // After the log's record was written and the journal then took the edits
  // back (or kept them for the next open): settles the log and fails.
  // bConcluding: the failure was the conclusion's, which may have made the
  // journal itself.
  [[noreturn]] void SettleAfterCommitPoint(const XqException& cause, const JournalMark& journal, bool bConcluding);
  // A failed commit whose journal is still under its name once the lock
  // went (see SettleAfterCommitPoint): the journal and the commit's files
  // stay for the next writable open, and the commit fails saying so.
  // Returns when the journal has done its work now.
  void LeaveToJournal(const XqException& cause, const JournalMark& journal, bool bAfterCommitPoint, bool bConcluding);
  // A failure after the edits were made whole: said as that, never as the
  // commit's failure (returns where the cause says so already).
  void ReportStanding(const XqException& cause);
  // A commit under the caller's write lock that failed once its edits were
  // made and its inverses not applied: applies them and fails saying so.
  void UndoInCallersBatch(XqProgressInterface& progress, const XqException& cause);
  // The commit's files stay for the next writable open (their lock goes).
  void KeepFiles() noexcept;
  void RemoveFiles() noexcept;
  // Sets the batch's evidence for this commit (the earlier evidence kept to
  // be set again when this commit fails or goes).
  void SetEvidence();
  void RestoreEvidence() noexcept;
  // Writes the records kept in memory to the inverse file.
  void FlushInverses();
  // Writes the last records and the trailer.
  void FinishInverses();
  // Applies the records kept in memory, newest first, and drops them.
  void WalkBackPending(int32_t& n, std::map<int32_t, std::string>& failures, XqProgressInterface* pProgress);

  XqFile* m_pTable;
  XqActionList m_list;
  int m_iInverse = -1;
  xqinverse::Names m_names;
  XqString m_sInverseName;
  XqTimestamp m_id;
  // The table as the commit found it.
  xqinverse::TableState m_before;
  bool m_bCommitStarted = false;
  bool m_bNoNumbers = false;
  // The commit writes the log's record under its lock before the journal
  // concludes (it holds the outermost write lock); the record may be
  // written; the edits are whole after it.
  bool m_bLogFirst = false;
  bool m_bCommitPoint = false;
  bool m_bWhole = false;
  // Whether the table's edits are under the batch journal (see AddInverse).
  bool m_bJournalled = false;
  bool m_bLeftToRecovery = false;
  bool m_bAwaitsBatch = false;
  // The batch's evidence as this commit found it, and whether this commit
  // set its own since.
  std::string m_sPrevMadeFirst;
  std::string m_sPrevConcluded;
  bool m_bEvidenceSet = false;
  // The name the batch's journal concludes as (this commit's ".c", or that
  // of the batch's first commit, whose digits m_sBatchOf then holds).
  std::string m_sBatchConcluded;
  std::string m_sBatchOf;
  // A later commit of the batch still needs this one's ".c".
  bool m_bKeepConcluded = false;
  // Whether the inverses were applied already (they are never applied twice).
  bool m_bRolledBack = false;
  // The header (until it is written) and the records not yet written, with
  // where each record's frame starts in it.
  std::string m_sPending;
  std::vector<size_t> m_pendingStarts;
  // Where the records written lie in the file, and their lengths.
  std::vector<uint64_t> m_offsets;
  std::vector<uint32_t> m_lengths;
  // The file's length written so far.
  uint64_t m_uWritten = 0;
};

// Installs the transaction classes and the transaction log into the data
// files' hooks.
void XqInstallTransactionHooks();
