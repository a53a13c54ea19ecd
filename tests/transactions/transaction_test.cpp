// Transactions: old-style and logged, the committer's failure table, cancel,
// the truth of the log, listeners, and a real comma-separated file edited
// through a transaction.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include "cbffile.h"
#include "csvfile.h"
#include "port/xqport.h"
#include "keyed_test_file.h"
#include "xqinit.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"
#include "xqtransaction.h"

namespace fs = std::filesystem;

namespace {

using velmora_test::KeyedTestFile;
using velmora_test::TestRecord;
using xqtest::MessageOf;

// Counts steps, keeps the position and cancels after a number of steps.
class StepProgress : public XqNullProgress {
 public:
  // -1 disables cancelling; otherwise CancelRequested turns true once the position reaches this
  // count, e.g. 2 after the second step.
  int iCancelAfter = -1;
  int iPosition = 0;
  // Holds the maximum given to SetRange, or -1 if it was never called, so a test can read how many
  // steps a commit announced.
  int iMaximum = -1;
  void SetRange(int, int iMax) override { iMaximum = iMax; }
  void SetPosition(int i) override { iPosition = i; }
  void StepIt() override { ++iPosition; }
  void StepBy(int32_t l) override { iPosition += l; }
  bool CancelRequested() override { return iCancelAfter >= 0 && iPosition >= iCancelAfter; }
};

// Fails the chosen write to an inverse file ("Yv_" in its name), as a full
// disk would.
int g_iInverseWrites = 0;
int g_iFailInverseWrite = 0;
// Whether the failing write leaves a few bytes behind, as one cut short does.
bool g_bLeavePart = false;
// Returning true lets the call proceed. Only writes to valid descriptors whose path contains
// "/Yv_" are counted, and only the write whose number equals g_iFailInverseWrite fails; at 0 the
// counter, at least 1 after the increment, never matches, so writes are merely counted.
bool FailInverseWrite(xqport::IoCall call, int iFile, const char*) {
  if (call != xqport::IoCall::kWrite || iFile < 0) return true;
  if (xqtest::PathOfDescriptor(iFile).find("/Yv_") == std::string::npos) return true;
  if (++g_iInverseWrites != g_iFailInverseWrite) return true;
  struct stat st {};
  // When asked, appends three bytes at the current end of file before failing, leaving a partial
  // tail as a write cut short would.
  if (g_bLeavePart && fstat(iFile, &st) == 0) {
    const char part[3] = {'.', 'A', '\0'};
    EXPECT_EQ(pwrite(iFile, part, sizeof part, st.st_size), static_cast<ssize_t>(sizeof part));
  }
  // Fails as a full disk does: errno set to ENOSPC and false returned.
  errno = ENOSPC;
  return false;
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    XqInitialize();
    // Every test starts from a fresh table of three rows, ann, bob and cid.
    m_pTable->OpenWith(m_tmp.Path("T.tst"), {"ann|1", "bob|2", "cid|3"});
  }
  void TearDown() override {
    m_pTable->Close();
    m_pTable.reset();
    XqShutdown();
  }
  KeyedTestFile& Table() { return *m_pTable; }
  // Builds a new record of the table's own record type with the given name and age.
  std::unique_ptr<XqFileRecord> Row(const std::string& sName, int age) {
    std::unique_ptr<XqFileRecord> p(Table().GetNewRecord());
    static_cast<TestRecord&>(*p).SetValues({sName, std::to_string(age)});
    return p;
  }
  // The states of a logged transaction's actions, with the text of each F.
  std::vector<std::string> States(const XqTimestamp& id) {
    // Finds the transaction in the log and reads its stored actions in order; an 'F' entry gets
    // ":" and its failure text appended, e.g. "F:The deletion of a record failed...".
    XqFileTransactionLog& log = *Table().GetTransactionLog();
    auto pWalk = log.GetTransactions().begin();
    log.FindTransaction(id, *pWalk);
    XqActionList actions(&log.GetFile(), pWalk->GetValueBlock(), XqRecordActionListWrapper(Table()));
    pWalk->End();
    std::vector<std::string> out;
    for (auto it = actions.begin(); !it->AtEnd(); ++*it) {
      const XqRecordActionListWrapper& w = **it;
      out.push_back(std::string(1, w.GetState()) + (w.GetState() == 'F' ? std::string(":") + w.GetText() : ""));
    }
    return out;
  }
  char LogState(const XqTimestamp& id) { return Table().GetTransactionLog()->GetStatus(id).GetStatus(); }

  xqtest::TempDir m_tmp{"velmora_tx_"};
  std::unique_ptr<KeyedTestFile> m_pTable = std::make_unique<KeyedTestFile>();
};

TEST_F(TransactionTest, OldStyleAppliesAtOnce) {
  // An old-style transaction takes the exclusive lock at once and applies each action immediately.
  XqTransaction* pTransaction = Table().BeginTransaction(true);
  EXPECT_EQ(Table().GetExclusiveLockCount(), 1);
  Table().AppendRecord(pTransaction, Row("dan", 4).get());
  EXPECT_EQ(Table().Keys().back(), "dan");  // in the table already
  EXPECT_EQ(MessageOf([&] { pTransaction->Rollback(); }), "Old-style transactions cannot be rolled back");
  auto pOther = std::make_unique<KeyedTestFile>();
  pOther->OpenWith(m_tmp.Path("B.tst"), {"x|1"});
  XqAppendAction append(*Row("eve", 5));
  // A transaction belongs to the table it began on; use on another table is refused, naming both
  // short names.
  EXPECT_EQ(MessageOf([&] { pTransaction->AddAction(*pOther, append); }),
            "This transaction was created for \"T\", but was used on \"B\"");
  StepProgress progress;
  pTransaction->Commit(progress);
  // One action was applied, so the commit steps the position once.
  EXPECT_EQ(progress.iPosition, 1);
  // Only one transaction at a time, whichever way it comes.
  EXPECT_EQ(MessageOf([&] { Table().RegisterTransaction(reinterpret_cast<XqTransaction*>(&progress)); }),
            "Transaction already in process.  Only one transaction allowed at a time.");
  // Ending the transaction releases the exclusive lock.
  Table().EndTransaction(pTransaction);
  EXPECT_EQ(Table().GetExclusiveLockCount(), 0);
  pOther->Close();
}

TEST_F(TransactionTest, LoggedCommitAppliesStoredActionsAndSaysCommitted) {
  // A logged transaction only stores its actions; the table stays unchanged until Commit.
  XqTransactionNew* pTransaction = Table().StartTransaction(7, "three edits");
  const XqTimestamp id = pTransaction->GetIdentifier();
  Table().AppendRecord(pTransaction, Row("dan", 4).get());
  Table().SaveRecord(pTransaction, 1, Row("ann", 10).get());
  XqDeleteAction remove(2);
  pTransaction->AddAction(Table(), remove);
  EXPECT_EQ(Table().Keys(), (std::vector<std::string>{"ann", "bob", "cid"}));  // nothing applied yet
  StepProgress progress;
  pTransaction->Commit(progress);
  // The commit announces three steps, one per stored action, and empties the action list once they
  // are applied.
  EXPECT_EQ(progress.iMaximum, 3);
  EXPECT_EQ(pTransaction->GetActionCount(), 0);
  // Record 1 was saved as ann 10, record 2 (bob) deleted and dan appended, leaving ann, cid, dan.
  EXPECT_EQ(Table().Records(),
            (std::vector<std::vector<std::string>>{{"ann", "10"}, {"cid", "3"}, {"dan", "4"}}));
  EXPECT_EQ(LogState(id), 'C');
  // A second commit is refused and the record still says committed.
  EXPECT_EQ(MessageOf([&] { pTransaction->Commit(); }), "Cannot begin committing when in \"Committed\" state");
  EXPECT_EQ(LogState(id), 'C');
  // EndTransaction after a successful commit leaves the status at 'C'.
  Table().EndTransaction(pTransaction);
  EXPECT_EQ(LogState(id), 'C');
}

TEST_F(TransactionTest, SecondActionFailsAndTheFirstIsUndone) {
  XqTransactionNew* pTransaction = Table().StartTransaction(0, nullptr);
  const XqTimestamp id = pTransaction->GetIdentifier();
  Table().AppendRecord(pTransaction, Row("dan", 4).get());
  // Deleting record 99 of a three-row table fails at commit, after the append of dan has already
  // been applied.
  XqDeleteAction missing(99);
  pTransaction->AddAction(Table(), missing);
  Table().AppendRecord(pTransaction, Row("eve", 5).get());
  const auto before = Table().Records();
  const std::string sCause = "The deletion of a record failed with message \"record 99 out of range\"";
  try {
    pTransaction->Commit();
    FAIL() << "no failure";
  } catch (XqCommitFailure& e) {
    // The failing action's message is quoted inside the commit failure, and the call path names
    // the committer's Commit.
    EXPECT_EQ(std::string(e.GetErrorMessage()), "The commit failed because \"" + sCause + "\"");
    EXPECT_NE(std::string(e.GetCallpath()).find("Commit() of XqFileTransactionCommitter"), std::string::npos);
  }
  EXPECT_EQ(Table().Records(), before);
  // The first action was undone ('R'), the second failed with its cause, and the third never ran
  // ('K'); the table equals its state before Commit.
  EXPECT_EQ(States(id), (std::vector<std::string>{"R", "F:" + sCause, "K"}));
  Table().EndTransaction(pTransaction);
  // Because every applied action was undone, ending the transaction leaves it marked rolled back.
  EXPECT_EQ(LogState(id), 'R');  // everything was undone
}

TEST_F(TransactionTest, AFailedUndoLeavesTheTransactionFailed) {
  XqTransactionNew* pTransaction = Table().StartTransaction(0, nullptr);
  const XqTimestamp id = pTransaction->GetIdentifier();
  Table().AppendRecord(pTransaction, Row("dan", 4).get());
  XqDeleteAction missing(99);
  pTransaction->AddAction(Table(), missing);
  Table().AppendRecord(pTransaction, Row("eve", 5).get());
  // failDelete makes deletes fail; undoing an append is a delete, so the undo of the first action
  // fails too, raising XqRollbackFailure rather than XqCommitFailure.
  Table().failDelete = true;  // the second action fails, and so does the undo of the first
  try {
    pTransaction->Commit();
    FAIL() << "no failure";
  } catch (XqRollbackFailure& e) {
    EXPECT_EQ(std::string(e.GetErrorMessage()),
              "The commit failed because \"The deletion of a record failed with message \"delete refused\"\" and a "
              "rollback could not be performed.\n\nYou should consider the data in table \"T\" suspect and should "
              "probably restore from a backup.");
  }
  // Both the failed second action and the failed undo of the first are marked 'F'; the third stays
  // 'K'.
  const std::vector<std::string> states = States(id);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].substr(0, 2), "F:");
  EXPECT_EQ(states[1].substr(0, 2), "F:");
  EXPECT_EQ(states[2], "K");
  Table().failDelete = false;
  Table().EndTransaction(pTransaction);
  // With the undo incomplete, the log keeps the transaction at 'F'.
  EXPECT_EQ(LogState(id), 'F');  // never marked rolled back
}

TEST_F(TransactionTest, CancelAfterTheSecondOfThreeUndoesBoth) {
  XqTransactionNew* pTransaction = Table().StartTransaction(0, nullptr);
  const XqTimestamp id = pTransaction->GetIdentifier();
  for (const char* s : {"dan", "eve", "fay"}) Table().AppendRecord(pTransaction, Row(s, 9).get());
  const auto before = Table().Records();
  StepProgress progress;
  // Cancellation is requested once two appends have stepped the position to 2; both are undone and
  // the third never runs.
  progress.iCancelAfter = 2;
  EXPECT_EQ(MessageOf([&] { pTransaction->Commit(progress); }), "The commit to table \"T\" was canceled by the user");
  // The position ends at 0 after the undo, though two steps had been counted.
  EXPECT_EQ(progress.iPosition, 0);
  EXPECT_EQ(Table().Records(), before);
  EXPECT_EQ(States(id), (std::vector<std::string>{"R", "R", "K"}));
  Table().EndTransaction(pTransaction);
}

TEST_F(TransactionTest, AnInverseCutOffPartWayIsUndoneAtOnceAndDropped) {
  XqTransactionNew* pTransaction = Table().StartTransaction(0, nullptr);
  const XqTimestamp id = pTransaction->GetIdentifier();
  for (const char* s : {"dan", "eve", "fay"}) Table().AppendRecord(pTransaction, Row(s, 9).get());
  const auto before = Table().Records();
  // Fail the first write of the second inverse record, leaving a part of it
  // behind the first.
  g_iInverseWrites = 0;
  g_iFailInverseWrite = 0;
  // The hook stays installed for the probes, so their inverse writes are counted too; with the
  // failure number at 0 nothing fails yet.
  xqport::SetIoHook(&FailInverseWrite);
  // Count the writes of one inverse record on throw-away transactions of one
  // record and of two (a commit also writes what closes the file).
  auto writesOf = [&](const char* sName, int iRecords) {
    g_iInverseWrites = 0;
    auto pProbe = std::make_unique<KeyedTestFile>();
    pProbe->OpenWith(m_tmp.Path(sName), {"x|1"});
    XqTransactionNew* pProbeTransaction = pProbe->StartTransaction(0, nullptr);
    for (int i = 0; i < iRecords; ++i) pProbe->AppendRecord(pProbeTransaction, Row("y", 2 + i).get());
    pProbeTransaction->Commit();
    pProbe->EndTransaction(pProbeTransaction);
    pProbe->Close();
    return g_iInverseWrites;
  };
  // Subtracting the one-record probe from the two-record probe cancels the fixed writes every
  // commit makes, leaving the writes of one record; e.g. 5 and 3 give 2.
  const int iWritesPerRecord = writesOf("Q.tst", 2) - writesOf("P.tst", 1);
  ASSERT_GE(iWritesPerRecord, 1);
  g_iInverseWrites = 0;
  // Targets the first write of the second inverse record: with 2 writes per record, write 3.
  g_iFailInverseWrite = iWritesPerRecord + 1;
  // The failing write also leaves three bytes behind the first record's inverse.
  g_bLeavePart = true;
  const std::string sMessage = MessageOf([&] { pTransaction->Commit(); });
  g_bLeavePart = false;
  xqport::SetIoHook(nullptr);
  // rfind from position 0 tests for a prefix: the message must begin with the commit failure
  // wrapping a write error.
  EXPECT_EQ(sMessage.rfind("The commit failed because \"Could not write", 0), 0u) << sMessage;
  EXPECT_EQ(Table().Records(), before);
  // The second action was undone at once (its inverse never reached the file);
  // the first through the file, whose broken tail was cut off first.
  EXPECT_EQ(States(id), (std::vector<std::string>{"R", "K", "K"}));
  Table().EndTransaction(pTransaction);
}

TEST_F(TransactionTest, RollbackBeforeCommitTouchesNothing) {
  XqTransactionNew* pTransaction = Table().StartTransaction(0, nullptr);
  const XqTimestamp id = pTransaction->GetIdentifier();
  Table().AppendRecord(pTransaction, Row("dan", 4).get());
  const auto before = Table().Records();
  // Rolling back before any commit applies nothing; afterwards a commit is refused by the "Rolled
  // Back" state.
  pTransaction->Rollback();
  EXPECT_EQ(Table().Records(), before);
  EXPECT_EQ(MessageOf([&] { pTransaction->Commit(); }), "Cannot begin committing when in \"Rolled Back\" state");
  Table().EndTransaction(pTransaction);
  EXPECT_EQ(LogState(id), 'R');
  // A transaction that is simply dropped is marked rolled back too.
  XqTransactionNew* pDropped = Table().StartTransaction(0, nullptr);
  const XqTimestamp dropped = pDropped->GetIdentifier();
  Table().EndTransaction(pDropped);
  EXPECT_EQ(LogState(dropped), 'R');
}

TEST_F(TransactionTest, InverseFilesAreAsPrivateAsTheTableAndRemoved) {
  // Sets the table to owner read-write plus group read; the inverse file must carry exactly these
  // bits.
  fs::permissions(Table().GetFileName(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  XqTransactionNew* pTransaction = Table().StartTransaction(0, nullptr);
  Table().AppendRecord(pTransaction, Row("dan", 4).get());
  // Drives the committer directly instead of through the transaction, so its inverse file can be
  // inspected while the committer is alive.
  std::unique_ptr<XqActionCommitter> pCommitter =
      Table().GetTransactionLog()->BeginCommission(pTransaction->GetIdentifier());
  auto& committer = static_cast<XqFileTransactionCommitter&>(*pCommitter);
  committer.Commit(gXqNullProgress);
  const std::string sInverse = committer.GetInverseFileName();
  ASSERT_TRUE(fs::exists(sInverse));
  EXPECT_EQ(fs::status(sInverse).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(MessageOf([&] { committer.Commit(gXqNullProgress); }),
            "The commit failed because the transaction has already been committed.");
  // Undoing after a commit that succeeded undoes the whole transaction.
  EXPECT_TRUE(committer.Rollback(gXqNullProgress));
  EXPECT_EQ(Table().Keys(), (std::vector<std::string>{"ann", "bob", "cid"}));
  // Destroying the committer deletes its inverse file.
  pCommitter.reset();
  EXPECT_FALSE(fs::exists(sInverse));
  Table().EndTransaction(pTransaction);
}

TEST(TransactionListenerTest, DeferredAdditionsMoveAListenerToItsNewKey) {
  struct Counting : XqTransactionListener {
    int iBegun = 0;
    void TLTransactionBegun(XqTransaction&) override { ++iBegun; }
  } a, b;
  XqMultiTransactionListener multi;
  // Added while no notification runs, so a is registered at once under key 9.
  multi.AddListener(9, &a);
  // Inside a notification additions are deferred: the count stays 1 until ExitListener applies
  // them, and a then sits under key 5 alone, so it is still counted once.
  multi.EnterListener();
  multi.AddListener(5, &a);
  multi.AddListener(1, &b);
  EXPECT_EQ(multi.GetNumListeners(), 1u);
  multi.ExitListener();
  EXPECT_EQ(multi.GetNumListeners(), 2u);
  XqDatabaseTransactionOld t;
  // a and b each hear the begun notice once, showing a was moved, not duplicated.
  multi.TLTransactionBegun(t);
  EXPECT_EQ(a.iBegun + b.iBegun, 2);
}

// Progress that throws at a chosen step, a library failure or another kind.
class ThrowingProgress : public StepProgress {
 public:
  int iThrowAt = 0;
  bool bUnknown = false;
  // Steps first, then throws if the new position equals iThrowAt; the position is at least 1 here,
  // so an iThrowAt of 0 never throws.
  void StepIt() override {
    StepProgress::StepIt();
    if (iPosition != iThrowAt) return;
    if (bUnknown) throw std::runtime_error("disk on fire");
    // bUnknown chooses a standard exception, which the commit reports as an unknown reason,
    // instead of a library exception whose message is quoted.
    XqGenerateException("progress broke", "Test");
  }
};

// Every way a commit fails, with the undo succeeding or failing too.
TEST_F(TransactionTest, EveryFailedCommitSaysWhetherTheTableWasPutBack) {
  // The tail added to a commit failure message when the undo fails as well.
  const std::string sSuspect =
      " and a rollback could not be performed.\n\nYou should consider the data in table \"T\" suspect and should "
      "probably restore from a backup.";
  struct Case {
    const char* sName;
    int iThrowAt;
    bool bUnknown;
    int iCancelAfter;
    bool bUndoFails;
    std::string sMessage;
    bool bRollbackFailure;
  };
  // Each case picks the failure (a throw at step 2, library or unknown, or a cancel after step 2)
  // and whether the undo fails, with the expected message and exception type.
  const Case cases[] = {
      {"progress", 2, false, -1, false, "The commit failed because the progress threw \"progress broke\"", false},
      {"progress, undo fails", 2, false, -1, true,
       "The commit failed because the progress threw \"progress broke\"" + sSuspect, true},
      {"progress unknown", 2, true, -1, false, "The commit failed for an unknown reason", false},
      {"progress unknown, undo fails", 2, true, -1, true, "The commit failed for an unknown reason" + sSuspect, true},
      {"cancel, undo fails", 0, false, 2, true,
       "The commit to table \"T\" was cancelled by the user" + sSuspect, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    // Reopens the same table with the three original rows for each case, discarding what the
    // previous case left.
    Table().OpenWith(m_tmp.Path("T.tst"), {"ann|1", "bob|2", "cid|3"});
    XqTransactionNew* pTransaction = Table().StartTransaction(0, nullptr);
    const XqTimestamp id = pTransaction->GetIdentifier();
    for (const char* sName : {"dan", "eve", "fay"}) Table().AppendRecord(pTransaction, Row(sName, 9).get());
    const auto before = Table().Records();
    ThrowingProgress progress;
    progress.iThrowAt = c.iThrowAt;
    progress.bUnknown = c.bUnknown;
    progress.iCancelAfter = c.iCancelAfter;
    // Undoing an append is a delete, so failDelete makes the undo fail while the commit's own
    // appends still succeed.
    Table().failDelete = c.bUndoFails;
    try {
      pTransaction->Commit(progress);
      ADD_FAILURE() << "no failure";
    } catch (XqException& e) {
      EXPECT_EQ(std::string(e.GetErrorMessage()), c.sMessage);
      // Exactly one failure type is thrown: XqRollbackFailure when the undo failed,
      // XqCommitFailure otherwise.
      EXPECT_EQ(dynamic_cast<XqRollbackFailure*>(&e) != nullptr, c.bRollbackFailure);
      EXPECT_EQ(dynamic_cast<XqCommitFailure*>(&e) != nullptr, !c.bRollbackFailure);
    }
    Table().failDelete = false;
    // A failed undo leaves the table changed, the log at 'F' and the first action failed;
    // otherwise two appends were applied and undone and the third never ran.
    if (c.bUndoFails) {
      EXPECT_NE(Table().Records(), before);
      EXPECT_EQ(LogState(id), 'F');
      EXPECT_EQ(States(id)[0].substr(0, 2), "F:");
    } else {
      EXPECT_EQ(Table().Records(), before);
      EXPECT_EQ(States(id), (std::vector<std::string>{"R", "R", "K"}));
    }
    Table().EndTransaction(pTransaction);
  }
}

// An inverse that cannot be written is undone at once; when that undo fails,
// the table is suspect.
TEST_F(TransactionTest, AnInverseThatCannotBeWrittenNorUndone) {
  XqTransactionNew* pTransaction = Table().StartTransaction(0, nullptr);
  Table().AppendRecord(pTransaction, Row("dan", 4).get());
  g_iInverseWrites = 0;
  // Fails the very first inverse write, so the append's inverse never reaches the file and must be
  // undone directly, which failDelete then makes fail.
  g_iFailInverseWrite = 1;
  xqport::SetIoHook(&FailInverseWrite);
  Table().failDelete = true;
  std::string sMessage;
  try {
    pTransaction->Commit();
  } catch (XqRollbackFailure& e) {
    sMessage = e.GetErrorMessage();
  }
  xqport::SetIoHook(nullptr);
  Table().failDelete = false;
  EXPECT_EQ(sMessage.rfind("The commit failed because \"Could not write", 0), 0u) << sMessage;
  EXPECT_NE(sMessage.find("suspect"), std::string::npos) << sMessage;
  Table().EndTransaction(pTransaction);
}

TEST_F(TransactionTest, DatabaseTransactionsApplyAtOnceOnAnyTableAndNeverRollBack) {
  auto pOther = std::make_unique<KeyedTestFile>();
  pOther->OpenWith(m_tmp.Path("B.tst"), {"x|1"});
  // An old-style database transaction is tied to no table: each AddAction applies its action at
  // once, here the same append to two tables.
  XqDatabaseTransactionOld transaction;
  XqAppendAction append(*Row("dan", 4));
  transaction.AddAction(Table(), append);
  transaction.AddAction(*pOther, append);
  EXPECT_EQ(Table().Keys().back(), "dan");
  EXPECT_EQ(pOther->Keys(), (std::vector<std::string>{"x", "dan"}));
  // Commit succeeds with everything already applied, while Rollback throws XqNotImplementedError
  // naming this class.
  transaction.Commit();
  try {
    transaction.Rollback();
    FAIL() << "no failure";
  } catch (XqNotImplementedError& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "Old-style transactions cannot be rolled back");
    EXPECT_STREQ(e.GetClassName(), "XqDatabaseTransactionOld");
  }
  // A failing action reaches the caller with its line, and the table stays.
  const auto before = Table().Records();
  XqDeleteAction missing(99);
  try {
    // The failing delete is thrown from AddAction itself as a commit failure whose call path names
    // that method, and the table is left as it was.
    transaction.AddAction(Table(), missing);
    FAIL() << "no failure";
  } catch (XqCommitFailure& e) {
    EXPECT_NE(std::string(e.GetCallpath()).find("AddAction() of XqDatabaseTransactionOld"), std::string::npos)
        << e.GetCallpath();
  }
  EXPECT_EQ(Table().Records(), before);
  // The table ends it as its open transaction without deleting it.
  Table().RegisterTransaction(&transaction);
  // Registering a transaction the caller owns lets the table end it; a second EndTransaction then
  // finds none in process.
  EXPECT_TRUE(Table().GetTransactionInProcess());
  Table().EndTransaction(&transaction);
  EXPECT_FALSE(Table().GetTransactionInProcess());
  EXPECT_EQ(MessageOf([&] { Table().EndTransaction(&transaction); }), "No transaction in process.");
  pOther->Close();
}

// Records every notification it hears, tagged with its name.
struct Recorder : XqTransactionListener {
  // Keeps a reference to the shared vector, which must outlive the recorder; each note is prefixed
  // with the recorder's name.
  Recorder(std::vector<std::string>& log, std::string sName) : m_log(log), m_sName(std::move(sName)) {}
  void TLTransactionBegun(XqTransaction&) override { Note("begun"); }
  void TLFileEntered(XqTransaction&, XqFile& f) override { Note("entered " + std::string(f.GetShortFileName().GetCString())); }
  void TLFileLeft(XqTransaction&, XqFile&, bool bCommitted) override {
    Note(bCommitted ? "left committed" : "left");
    // Throws after noting, so the failing listener's note is still recorded.
    if (bThrow) XqGenerateException("listener failed", "Test");
  }
  void TLTransactionEnded(XqTransaction&) override { Note("ended"); }
  void Note(const std::string& s) { m_log.push_back(m_sName + ":" + s); }
  std::vector<std::string>& m_log;
  std::string m_sName;
  bool bThrow = false;
};

TEST_F(TransactionTest, ListenersHearEveryTransactionHighestKeyFirst) {
  std::vector<std::string> log;
  Recorder a(log, "a"), b(log, "b"), c(log, "c");
  XqMultiTransactionListener& global = XqGlobalTransactionListener();
  // Listeners are called highest key first, so b (key 5) precedes a and c (key 1).
  global.AddListener(1, &a);
  global.AddListener(5, &b);
  global.AddListener(1, &c);  // after a: equal keys in the order added
  XqTransactionNew* pTransaction = Table().StartTransaction(0, nullptr);
  Table().AppendRecord(pTransaction, Row("dan", 4).get());
  pTransaction->Commit();
  Table().EndTransaction(pTransaction);
  EXPECT_EQ(log, (std::vector<std::string>{"b:begun", "a:begun", "c:begun", "b:entered T", "a:entered T", "c:entered T",
                                           "b:left committed", "a:left committed", "c:left committed", "b:ended",
                                           "a:ended", "c:ended"}));
  // A listener that fails stops the walk; the transaction's end drops it.
  log.clear();
  b.bThrow = true;
  // An old-style transaction with no actions still notifies; b's throw on "left" stops the walk,
  // so a and c never hear "left" and no one hears "ended".
  XqTransaction* pOld = Table().BeginTransaction(false);
  Table().EndTransaction(pOld);
  EXPECT_EQ(log, (std::vector<std::string>{"b:begun", "a:begun", "c:begun", "b:entered T", "a:entered T", "c:entered T",
                                           "b:left committed"}));
  XqDatabaseTransactionOld t;
  try {
    // Calling the global listener directly now throws, the call path naming its TLFileLeft.
    global.TLFileLeft(t, Table(), false);
    FAIL() << "no failure";
  } catch (XqException& e) {
    EXPECT_NE(std::string(e.GetCallpath()).find("TLFileLeft() of XqMultiTransactionListener"), std::string::npos);
  }
  // Still busy: a removal waits for the next notification to end.
  global.RemoveListener(&b);
  EXPECT_EQ(global.GetNumListeners(), 3u);
  b.bThrow = false;
  // Finishing a notification applies the deferred removal, taking the count from 3 to 2.
  global.TLTransactionEnded(t);
  EXPECT_EQ(global.GetNumListeners(), 2u);
  global.RemoveListener(&a);
  global.RemoveListener(&c);
  EXPECT_EQ(global.GetNumListeners(), 0u);
}

TEST(CBFTransactionTest, ACompressedBinaryTableCommitsAndPutsBackAFailedCommit) {
  XqInitialize();
  xqtest::TempDir tmp("velmora_cbftx_");
  const std::string sPath = tmp.Path("cohort.cbf");
  {
    // This object only defines the layout: the fields are allocated here, packed, and then written
    // by Create to the new file.
    CBFFile maker(nullptr, 1, nullptr, nullptr, 0);
    vecXqFieldVector fields;
    // Two fields: id of type 'I' with no length set, and name of type 'A' with length 6, room
    // enough for "twenty".
    for (auto [sName, cType, sLength] : {std::tuple{"id", 'I', 0}, std::tuple{"name", 'A', 6}}) {
      auto* p = new CBFField();
      p->SetName(sName);
      p->SetType(cType);
      if (sLength > 0) p->SetLength(static_cast<int16_t>(sLength));
      fields.push_back(p);
    }
    maker.PackFields(fields);
    maker.Create(sPath.c_str(), fields, 0, false);
  }
  {
    CBFFile file;
    file.Open(sPath.c_str(), 3, nullptr, nullptr, nullptr);
    std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
    // Four records with ids 1 to 4 are appended in one committed transaction; the file's bytes
    // afterwards are the reference for the failed commit.
    XqTransactionNew* pFirst = file.StartTransaction(0, nullptr);
    for (int32_t i = 1; i <= 4; ++i) {
      pRecord->PutLong(0, i);
      pRecord->PutAlpha(1, ("n" + std::to_string(i)).c_str());
      file.AppendRecord(pFirst, pRecord.get());
    }
    pFirst->Commit();
    file.EndTransaction(pFirst);
    const std::string sBefore = xqtest::ReadFile(sPath);
    ASSERT_EQ(file.GetNumRecords(), 4u);

    // A change, a delete and an append are applied, then a failing delete
    // undoes them through the records' copies (modify keeps the old image,
    // delete the deleted one).
    XqTransactionNew* pFailing = file.StartTransaction(0, nullptr);
    pRecord->PutLong(0, 20);
    pRecord->PutAlpha(1, "twenty");
    file.SaveRecord(pFailing, 2, pRecord.get());
    XqDeleteAction first(1);
    pFailing->AddAction(file, first);
    file.AppendRecord(pFailing, pRecord.get());
    // Record 40 does not exist, so this fourth action fails after the first three were applied.
    XqDeleteAction missing(40);
    pFailing->AddAction(file, missing);
    EXPECT_THROW(pFailing->Commit(), XqCommitFailure);
    file.EndTransaction(pFailing);
    // The undo restores the file byte for byte, and each record n again holds id n.
    EXPECT_EQ(xqtest::ReadFile(sPath), sBefore);
    ASSERT_EQ(file.GetNumRecords(), 4u);
    for (uint32_t n = 1; n <= 4; ++n) {
      file.GotoRecord(n, nullptr);
      EXPECT_EQ(file.GetCurrentRecord()->GetLong(0), static_cast<int32_t>(n));
    }
  }
  XqShutdown();
}

TEST(CSVTransactionTest, ARealFileEditedCommittedAndRolledBack) {
  XqInitialize();
  xqtest::TempDir tmp("velmora_csvtx_");
  const std::string sPath = tmp.Path("registry.csv");
  // Rows end in CRLF, and the expected texts below keep that form after every edit.
  xqtest::WriteFile(sPath, "site,year,cases\r\n10,2000,5\r\n10,2001,0\r\n20,2000,7\r\n");
  {
    CSVFile file;
    file.GuessOpen(sPath.c_str(), 3, true);
    std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
    // The new row is 30,2002,11; the same record is then reused to overwrite record 2 with
    // 10,2001,3.
    pRecord->PutField(0, "30", 0);
    pRecord->PutField(1, "2002", 0);
    pRecord->PutField(2, "11", 0);
    XqTransactionNew* pTransaction = file.StartTransaction(1, "add one, change one");
    file.AppendRecord(pTransaction, pRecord.get());
    pRecord->PutField(0, "10", 0);
    pRecord->PutField(1, "2001", 0);
    pRecord->PutField(2, "3", 0);
    file.SaveRecord(pTransaction, 2, pRecord.get());
    // Before Commit the file on disk still holds its original text.
    EXPECT_EQ(xqtest::ReadFile(sPath), "site,year,cases\r\n10,2000,5\r\n10,2001,0\r\n20,2000,7\r\n");
    pTransaction->Commit();
    file.EndTransaction(pTransaction);
    EXPECT_EQ(file.GetNumRecords(), 4u);

    // A commit that fails part-way leaves the file as it was before it.
    const std::string sBefore = xqtest::ReadFile(sPath);
    // This append succeeds and the delete of record 40 then fails, so the whole commit is undone.
    XqTransactionNew* pFailing = file.StartTransaction(2, nullptr);
    file.AppendRecord(pFailing, pRecord.get());
    XqDeleteAction missing(40);
    pFailing->AddAction(file, missing);
    EXPECT_THROW(pFailing->Commit(), XqCommitFailure);
    file.EndTransaction(pFailing);
    EXPECT_EQ(xqtest::ReadFile(sPath), sBefore);
  }
  // Once the file is closed its text holds the committed change to record 2 and the appended row,
  // with no trace of the failed commit's append.
  EXPECT_EQ(xqtest::ReadFile(sPath),
            "site,year,cases\r\n10,2000,5\r\n10,2001,3\r\n20,2000,7\r\n30,2002,11\r\n");
  XqShutdown();
}


// The commit reads each appended record into the record of the append before
// it: every value, blanks included, is the record's own, also across other
// actions in between.
TEST(CSVTransactionTest, AppendsInARowKeepEachRecordsOwnValuesAndBlanks) {
  XqInitialize();
  xqtest::TempDir tmp("velmora_csvtx_");
  const std::string sPath = tmp.Path("registry.csv");
  xqtest::WriteFile(sPath, "site,year,cases\r\n10,2000,5\r\n");
  {
    CSVFile file;
    file.GuessOpen(sPath.c_str(), 3, true);
    std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
    XqTransactionNew* pTransaction = file.StartTransaction(1, "appends");
    // Each append overwrites all three fields of the one shared record before adding it, so a
    // value kept from the previous row would show in the result.
    const auto append = [&](const char* a, const char* b, const char* c) {
      pRecord->PutField(0, a, 0);
      pRecord->PutField(1, b, 0);
      pRecord->PutField(2, c, 0);
      file.AppendRecord(pTransaction, pRecord.get());
    };
    append("1", "2001", "0.25");
    append("2", "", "-3");
    // An all-blank row must come back as ",," with nothing carried over from the row before.
    append("", "", "");
    pRecord->PutField(0, "9", 0);
    pRecord->PutField(1, "", 0);
    pRecord->PutField(2, "1e3", 0);
    // A save between the appends: record 1 becomes 9, blank, 1e3, and ends up as 9,,1000 ahead of
    // the appended rows.
    file.SaveRecord(pTransaction, 1, pRecord.get());
    append("4", "2004", "");
    append("12345678901234567", "-0", "7");
    pTransaction->Commit();
    file.EndTransaction(pTransaction);
  }
  // Appended rows follow the originals in order; the expected text shows 1e3 as 1000 and the
  // 17-digit site as 12345678901234568, while "-0" and blanks are kept as given.
  EXPECT_EQ(xqtest::ReadFile(sPath),
            "site,year,cases\r\n9,,1000\r\n1,2001,0.25\r\n2,,-3\r\n,,\r\n4,2004,\r\n12345678901234568,-0,7\r\n");
  XqShutdown();
}

}  // namespace
