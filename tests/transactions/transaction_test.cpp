// Transactions: old-style and logged, the committer's failure table, cancel,
// the truth of the log, listeners, and a real comma-separated file edited
// through a transaction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "csvfile.h"
#include "port/xqport.h"
#include "keyed_test_file.h"
#include "xqinit.h"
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
  int iCancelAfter = -1;
  int iPosition = 0;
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
bool FailInverseWrite(xqport::IoCall call, int iFile, const char*) {
  if (call != xqport::IoCall::kWrite || iFile < 0) return true;
  char sLink[64];
  char sPath[4096];
  std::snprintf(sLink, sizeof sLink, "/proc/self/fd/%d", iFile);
  const ssize_t n = readlink(sLink, sPath, sizeof sPath - 1);
  if (n <= 0) return true;
  sPath[n] = '\0';
  if (std::strstr(sPath, "/Yv_") == nullptr) return true;
  if (++g_iInverseWrites != g_iFailInverseWrite) return true;
  errno = ENOSPC;
  return false;
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    XqInitialize();
    m_pTable->OpenWith(m_tmp.Path("T.tst"), {"ann|1", "bob|2", "cid|3"});
  }
  void TearDown() override {
    m_pTable->Close();
    m_pTable.reset();
    XqShutdown();
  }
  KeyedTestFile& Table() { return *m_pTable; }
  std::unique_ptr<XqFileRecord> Row(const std::string& sName, int age) {
    std::unique_ptr<XqFileRecord> p(Table().GetNewRecord());
    static_cast<TestRecord&>(*p).SetValues({sName, std::to_string(age)});
    return p;
  }
  // The states of a logged transaction's actions, with the text of each F.
  std::vector<std::string> States(const XqTimestamp& id) {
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
  XqTransaction* pTransaction = Table().BeginTransaction(true);
  EXPECT_EQ(Table().GetExclusiveLockCount(), 1);
  Table().AppendRecord(pTransaction, Row("dan", 4).get());
  EXPECT_EQ(Table().Keys().back(), "dan");  // in the table already
  EXPECT_EQ(MessageOf([&] { pTransaction->Rollback(); }), "Old-style transactions cannot be rolled back");
  auto pOther = std::make_unique<KeyedTestFile>();
  pOther->OpenWith(m_tmp.Path("B.tst"), {"x|1"});
  XqAppendAction append(*Row("eve", 5));
  EXPECT_EQ(MessageOf([&] { pTransaction->AddAction(*pOther, append); }),
            "This transaction was created for \"T\", but was used on \"B\"");
  StepProgress progress;
  pTransaction->Commit(progress);
  EXPECT_EQ(progress.iPosition, 1);
  // Only one transaction at a time, whichever way it comes.
  EXPECT_EQ(MessageOf([&] { Table().RegisterTransaction(reinterpret_cast<XqTransaction*>(&progress)); }),
            "Transaction already in process.  Only one transaction allowed at a time.");
  Table().EndTransaction(pTransaction);
  EXPECT_EQ(Table().GetExclusiveLockCount(), 0);
  pOther->Close();
}

TEST_F(TransactionTest, LoggedCommitAppliesStoredActionsAndSaysCommitted) {
  XqTransactionNew* pTransaction = Table().StartTransaction(7, "three edits");
  const XqTimestamp id = pTransaction->GetIdentifier();
  Table().AppendRecord(pTransaction, Row("dan", 4).get());
  Table().SaveRecord(pTransaction, 1, Row("ann", 10).get());
  XqDeleteAction remove(2);
  pTransaction->AddAction(Table(), remove);
  EXPECT_EQ(Table().Keys(), (std::vector<std::string>{"ann", "bob", "cid"}));  // nothing applied yet
  StepProgress progress;
  pTransaction->Commit(progress);
  EXPECT_EQ(progress.iMaximum, 3);
  EXPECT_EQ(pTransaction->GetActionCount(), 0);
  EXPECT_EQ(Table().Records(),
            (std::vector<std::vector<std::string>>{{"ann", "10"}, {"cid", "3"}, {"dan", "4"}}));
  EXPECT_EQ(LogState(id), 'C');
  // A second commit is refused and the record still says committed.
  EXPECT_EQ(MessageOf([&] { pTransaction->Commit(); }), "Cannot begin committing when in \"Committed\" state");
  EXPECT_EQ(LogState(id), 'C');
  Table().EndTransaction(pTransaction);
  EXPECT_EQ(LogState(id), 'C');
}

TEST_F(TransactionTest, SecondActionFailsAndTheFirstIsUndone) {
  XqTransactionNew* pTransaction = Table().StartTransaction(0, nullptr);
  const XqTimestamp id = pTransaction->GetIdentifier();
  Table().AppendRecord(pTransaction, Row("dan", 4).get());
  XqDeleteAction missing(99);
  pTransaction->AddAction(Table(), missing);
  Table().AppendRecord(pTransaction, Row("eve", 5).get());
  const auto before = Table().Records();
  const std::string sCause = "The deletion of a record failed with message \"record 99 out of range\"";
  try {
    pTransaction->Commit();
    FAIL() << "no failure";
  } catch (XqCommitFailure& e) {
    EXPECT_EQ(std::string(e.GetErrorMessage()), "The commit failed because \"" + sCause + "\"");
    EXPECT_NE(std::string(e.GetCallpath()).find("Commit() of XqFileTransactionCommitter"), std::string::npos);
  }
  EXPECT_EQ(Table().Records(), before);
  EXPECT_EQ(States(id), (std::vector<std::string>{"R", "F:" + sCause, "K"}));
  Table().EndTransaction(pTransaction);
  EXPECT_EQ(LogState(id), 'R');  // everything was undone
}

TEST_F(TransactionTest, AFailedUndoLeavesTheTransactionFailed) {
  XqTransactionNew* pTransaction = Table().StartTransaction(0, nullptr);
  const XqTimestamp id = pTransaction->GetIdentifier();
  Table().AppendRecord(pTransaction, Row("dan", 4).get());
  XqDeleteAction missing(99);
  pTransaction->AddAction(Table(), missing);
  Table().AppendRecord(pTransaction, Row("eve", 5).get());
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
  const std::vector<std::string> states = States(id);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].substr(0, 2), "F:");
  EXPECT_EQ(states[1].substr(0, 2), "F:");
  EXPECT_EQ(states[2], "K");
  Table().failDelete = false;
  Table().EndTransaction(pTransaction);
  EXPECT_EQ(LogState(id), 'F');  // never marked rolled back
}

TEST_F(TransactionTest, CancelAfterTheSecondOfThreeUndoesBoth) {
  XqTransactionNew* pTransaction = Table().StartTransaction(0, nullptr);
  const XqTimestamp id = pTransaction->GetIdentifier();
  for (const char* s : {"dan", "eve", "fay"}) Table().AppendRecord(pTransaction, Row(s, 9).get());
  const auto before = Table().Records();
  StepProgress progress;
  progress.iCancelAfter = 2;
  EXPECT_EQ(MessageOf([&] { pTransaction->Commit(progress); }), "The commit to table \"T\" was canceled by the user");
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
  // The first inverse record takes some writes; fail the second one's second
  // write, so a part of a record is left behind the first.
  g_iInverseWrites = 0;
  g_iFailInverseWrite = 0;
  xqport::SetIoHook(&FailInverseWrite);
  int iWritesPerRecord = 0;
  {
    // Count the writes of one inverse record on a throw-away transaction.
    auto pProbe = std::make_unique<KeyedTestFile>();
    pProbe->OpenWith(m_tmp.Path("P.tst"), {"x|1"});
    XqTransactionNew* pOne = pProbe->StartTransaction(0, nullptr);
    pProbe->AppendRecord(pOne, Row("y", 2).get());
    pOne->Commit();
    pProbe->EndTransaction(pOne);
    pProbe->Close();
    iWritesPerRecord = g_iInverseWrites;
  }
  ASSERT_GT(iWritesPerRecord, 1);
  g_iInverseWrites = 0;
  g_iFailInverseWrite = iWritesPerRecord + 2;
  const std::string sMessage = MessageOf([&] { pTransaction->Commit(); });
  xqport::SetIoHook(nullptr);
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

TEST_F(TransactionTest, InverseFilesArePrivateAndRemoved) {
  XqTransactionNew* pTransaction = Table().StartTransaction(0, nullptr);
  Table().AppendRecord(pTransaction, Row("dan", 4).get());
  std::unique_ptr<XqActionCommitter> pCommitter =
      Table().GetTransactionLog()->BeginCommission(pTransaction->GetIdentifier());
  auto& committer = static_cast<XqFileTransactionCommitter&>(*pCommitter);
  committer.Commit(gXqNullProgress);
  const std::string sInverse = committer.GetInverseFileName();
  ASSERT_TRUE(fs::exists(sInverse));
  EXPECT_EQ(fs::status(sInverse).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(MessageOf([&] { committer.Commit(gXqNullProgress); }),
            "The commit failed because the transaction has already been committed.");
  // Undoing after a commit that succeeded undoes the whole transaction.
  EXPECT_TRUE(committer.Rollback(gXqNullProgress));
  EXPECT_EQ(Table().Keys(), (std::vector<std::string>{"ann", "bob", "cid"}));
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
  multi.AddListener(9, &a);
  multi.EnterListener();
  multi.AddListener(5, &a);
  multi.AddListener(1, &b);
  EXPECT_EQ(multi.GetNumListeners(), 1u);
  multi.ExitListener();
  EXPECT_EQ(multi.GetNumListeners(), 2u);
  XqDatabaseTransactionOld t;
  multi.TLTransactionBegun(t);
  EXPECT_EQ(a.iBegun + b.iBegun, 2);
}

TEST(CSVTransactionTest, ARealFileEditedCommittedAndRolledBack) {
  XqInitialize();
  xqtest::TempDir tmp("velmora_csvtx_");
  const std::string sPath = tmp.Path("registry.csv");
  xqtest::WriteFile(sPath, "site,year,cases\r\n10,2000,5\r\n10,2001,0\r\n20,2000,7\r\n");
  {
    CSVFile file;
    file.GuessOpen(sPath.c_str(), 3, true);
    std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
    pRecord->PutField(0, "30", 0);
    pRecord->PutField(1, "2002", 0);
    pRecord->PutField(2, "11", 0);
    XqTransactionNew* pTransaction = file.StartTransaction(1, "add one, change one");
    file.AppendRecord(pTransaction, pRecord.get());
    pRecord->PutField(0, "10", 0);
    pRecord->PutField(1, "2001", 0);
    pRecord->PutField(2, "3", 0);
    file.SaveRecord(pTransaction, 2, pRecord.get());
    EXPECT_EQ(xqtest::ReadFile(sPath), "site,year,cases\r\n10,2000,5\r\n10,2001,0\r\n20,2000,7\r\n");
    pTransaction->Commit();
    file.EndTransaction(pTransaction);
    EXPECT_EQ(file.GetNumRecords(), 4u);

    // A commit that fails part-way leaves the file as it was before it.
    const std::string sBefore = xqtest::ReadFile(sPath);
    XqTransactionNew* pFailing = file.StartTransaction(2, nullptr);
    file.AppendRecord(pFailing, pRecord.get());
    XqDeleteAction missing(40);
    pFailing->AddAction(file, missing);
    EXPECT_THROW(pFailing->Commit(), XqCommitFailure);
    file.EndTransaction(pFailing);
    EXPECT_EQ(xqtest::ReadFile(sPath), sBefore);
  }
  EXPECT_EQ(xqtest::ReadFile(sPath),
            "site,year,cases\r\n10,2000,5\r\n10,2001,3\r\n20,2000,7\r\n30,2002,11\r\n");
  XqShutdown();
}

}  // namespace
