// The undo that the next writable open makes of a commit a kill
// interrupted: when the undo itself fails, the open says so, the table stays
// as the kill left it (no part of the undo stays) and the inverse file is
// kept, so that a later open undoes the commit whole.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "csvfile.h"
#include "xqinit.h"
#include "commit_support.h"
#include "xqkilltest.h"
#include "xqjournal.h"
#include "xqtestsupport.h"
#include "xqtransaction.h"

namespace fs = std::filesystem;

namespace {

using committest::LeftOvers;
using committest::NewestState;


// Appends, a change and a delete: every kind of inverse.
void Commit(XqFile& file) {
  XqTransactionNew* pTransaction = file.StartTransaction(1, "several records");
  std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
  for (int i = 0; i < 3; ++i) {
    pRecord->PutField(0, std::to_string(100 + i).c_str(), 0);
    pRecord->PutField(1, "2024", 0);
    pRecord->PutField(2, std::to_string(i * 11).c_str(), 0);
    file.AppendRecord(pTransaction, pRecord.get());
  }
  file.SaveRecord(pTransaction, 150, pRecord.get());
  XqDeleteAction remove(2);
  pTransaction->AddAction(file, remove);
  pTransaction->Commit();
  file.EndTransaction(pTransaction);
}

bool HasInverseFile(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string s = e.path().filename().string();
    if (s.rfind("Yv_", 0) == 0 && s.find('.', 3 + std::string("registry.csv.").size()) == std::string::npos) return true;
  }
  return false;
}

// Which writes of the data file fail: from the iFailFrom-th on, iFailCount of them.
int g_iDataWrites = 0;
int g_iFailFrom = 0;
int g_iFailCount = 0;
bool FailDataWrites(xqport::IoCall call, int iFile, const char*) {
  if (call != xqport::IoCall::kWrite || iFile < 0) return true;
  const std::string s = xqtest::PathOfDescriptor(iFile);
  if (s.size() < 13 || s.compare(s.size() - 13, 13, "/registry.csv") != 0) return true;
  ++g_iDataWrites;
  return g_iDataWrites < g_iFailFrom || g_iDataWrites >= g_iFailFrom + g_iFailCount;
}

TEST(InterruptedCommitRecoveryTest, AFailedUndoIsReportedKeptAndDoneWholeByALaterOpen) {
  XqInitialize();
  xqtest::TempDir tmp("velmora_recovery_fail_");
  const std::string sPath = committest::MakeRegistryCsv(tmp.path(), 200);
  const std::string sBefore = xqtest::ReadFile(sPath);
  // A commit killed once its edits were durable (its journal concluded),
  // its log still committing, as an earlier release left it: the next open
  // must apply the inverses.
  ASSERT_NO_FATAL_FAILURE(committest::LeaveEarlierConcludedCommit(sPath, [&] {
    auto pFile = committest::OpenCsv(sPath);
    Commit(*pFile);
  }));
  const std::string sKilled = xqtest::ReadFile(sPath);
  ASSERT_NE(sKilled, sBefore);

  // Every write of the table failing, or one of them part-way through the
  // undo: the open fails, and the undo made so far is undone again.
  struct Case {
    const char* sName;
    int iFailFrom;
    int iFailCount;
  } cases[] = {{"every write", 1, 1 << 30}, {"the second write", 2, 1}, {"the fourth write", 4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    g_iDataWrites = 0;
    g_iFailFrom = c.iFailFrom;
    g_iFailCount = c.iFailCount;
    xqport::SetIoHook(&FailDataWrites);
    std::string sMessage;
    try {
      committest::OpenCsv(sPath);
    } catch (XqException& e) {
      sMessage = e.GetErrorMessage();
    }
    xqport::SetIoHook(nullptr);
    EXPECT_NE(sMessage.find("its undo failed"), std::string::npos) << sMessage;
    EXPECT_NE(sMessage.find("tries again"), std::string::npos) << sMessage;
    EXPECT_TRUE(HasInverseFile(tmp.path())) << LeftOvers(tmp.path());
    // A reader that may not write the files is refused: the failed undo is
    // not put back yet, nor the commit undone.
    const int iPeek = committest::InChildThatMayNotWrite(tmp.path(), [&] {
      const std::string sPeek = xqtest::MessageOf([&] {
        auto pPeek = std::make_unique<CSVFile>();
        pPeek->GuessOpen(sPath.c_str(), 1, true);
      });
      return sPeek.find("must not be read") != std::string::npos || sPeek.find("is not undone yet") != std::string::npos
                 ? 0
                 : 8;
    });
    EXPECT_EQ(xqtest::EndOf(iPeek), xqtest::ChildEnd::kFinished) << "wait status " << iPeek;
    // What a failed undo left in place is put back by the next open, before
    // anything else: the table as the killed commit left it.
    XqRollbackJournal::Recover(sPath.c_str());
    EXPECT_EQ(xqtest::ReadFile(sPath), sKilled);
  }

  // A clean open undoes the commit whole and settles the log.
  {
    auto pFile = committest::OpenCsv(sPath);
    EXPECT_EQ(xqtest::ReadFile(sPath), sBefore);
    EXPECT_EQ(NewestState(*pFile), 'F');
  }
  EXPECT_EQ(LeftOvers(tmp.path()), "");
  XqShutdown();
}

}  // namespace
