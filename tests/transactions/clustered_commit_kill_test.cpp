// A logged transaction on a clustered table is all or nothing across a kill.
// The clustered file holds a run of edits in memory and writes it with its
// own journals when the write lock goes, so what the commit left must be
// told from that run's journals: a child killed at every call that changes
// a file during the commit (adds, a modify, a delete) leaves, once the table
// is opened for writing again, exactly the old records or exactly the new
// ones, with the log saying failed or committed accordingly, and no inverse
// file or journal behind; a recovery killed in turn is done once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "driver_rows.h"
#include "padfile.h"
#include "xqinit.h"
#include "commit_support.h"
#include "xqclusteredtable.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"
#include "xqtransaction.h"

namespace fs = std::filesystem;

namespace {

using committest::CopyFiles;
using committest::LeftOvers;
using committest::NewestState;

using Records = std::map<int32_t, std::string>;

std::string Make(const fs::path& dir) { return driverrows::MakeClustered(dir, 300); }

void Fill(XqFileRecord& r, int i) {
  r.PutLong(0, 5001 + 10 * i);
  r.PutAlpha(1, ("new " + std::to_string(i)).c_str());
}

// Three adds, a change of the middle record (its key moves it to the end)
// and a delete near the start.
void Commit(XqFile& file) {
  XqTransactionNew* pTransaction = file.StartTransaction(1, "several records");
  std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
  for (int i = 0; i < 3; ++i) {
    Fill(*pRecord, i);
    file.AppendRecord(pTransaction, pRecord.get());
  }
  Fill(*pRecord, 9);
  file.SaveRecord(pTransaction, 150, pRecord.get());
  XqDeleteAction remove(2);
  pTransaction->AddAction(file, remove);
  pTransaction->Commit();
  file.EndTransaction(pTransaction);
}

Records Read(XqFile& file) { return xqtest::KeyTexts(file); }


struct Budget {
  const char* sName;
  uint64_t ullBytes;  // the run budget: a tiny one would write a long run in parts
};

void PrintTo(const Budget& b, std::ostream* os) { *os << b.sName; }

class ClusteredCommitKillTest : public ::testing::TestWithParam<Budget> {
 protected:
  void SetUp() override {
    XqInitialize();
    m_ullSaved = PADFileClustered::GetRunBudget();
    PADFileClustered::SetRunBudget(GetParam().ullBytes);
  }
  void TearDown() override {
    PADFileClustered::SetRunBudget(m_ullSaved);
    XqShutdown();
  }
  uint64_t m_ullSaved = 0;
};

TEST_P(ClusteredCommitKillTest, AKillAtAnyCallLeavesTheWholeTransactionOrNone) {
  xqtest::TempDir tmp("velmora_clustered_commit_kill_");
  const fs::path work = tmp.path() / "work";
  const fs::path saved = tmp.path() / "saved";
  fs::create_directories(work);
  const std::string sPath = Make(work);
  CopyFiles(work, saved);
  Records before, after;
  {
    PADFileClustered file(sPath.c_str(), 3);
    before = Read(file);
    Commit(file);
    after = Read(file);
  }
  ASSERT_EQ(after.size(), before.size() + 2);

  bool bFinished = false;
  int iKills = 0;
  for (int iKillAt = 1; !bFinished; ++iKillAt) {
    SCOPED_TRACE(iKillAt);
    ASSERT_LT(iKillAt, 2000);
    CopyFiles(saved, work);
    const int iStatus = xqtest::InChild([&] {
      PADFileClustered file(sPath.c_str(), 3);
      xqtest::KillAtFileCall(iKillAt);
      Commit(file);
      xqtest::StopKilling();
      return 0;
    });
    const xqtest::ChildEnd end = xqtest::EndOf(iStatus);
    ASSERT_NE(end, xqtest::ChildEnd::kFailed) << "wait status " << iStatus;
    bFinished = end == xqtest::ChildEnd::kFinished;
    if (!bFinished) ++iKills;
    auto pReopened = std::make_unique<PADFileClustered>(sPath.c_str(), 3);
    const Records now = Read(*pReopened);
    ASSERT_TRUE(now == before || now == after) << "a part of the transaction is in the table, or more";
    const char cState = NewestState(*pReopened);
    EXPECT_EQ(now == after, cState == 'C') << cState;
    EXPECT_NE(cState, '?');
    pReopened.reset();
    EXPECT_EQ(LeftOvers(work), "");
  }
  EXPECT_GT(iKills, 20);
}

// The recovery of a commit killed before it was whole, killed in turn at
// every call, still ends with the old records, undone once: a commit killed
// once its record "committed" was forced, before its run was written whole
// (the log then says rolled back), and the files an earlier release left
// when its commit was killed once its run was whole and its log still said
// committing (the inverses are applied; the log says failed).
TEST_P(ClusteredCommitKillTest, AKilledRecoveryIsDoneOnceByTheNextOpen) {
  const struct {
    const char* sName;
    bool bEarlier;
    char cSettled;
  } cases[] = {{"killed after its record", false, 'R'}, {"an earlier release's, killed once whole", true, 'F'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sName);
    xqtest::TempDir tmp("velmora_clustered_recovery_kill_");
    const fs::path work = tmp.path() / "work";
    const fs::path saved = tmp.path() / "saved";
    fs::create_directories(work);
    const std::string sPath = Make(work);
    Records before;
    {
      PADFileClustered file(sPath.c_str(), 3);
      before = Read(file);
    }
    auto commit = [&] {
      PADFileClustered file(sPath.c_str(), 3);
      Commit(file);
    };
    if (c.bEarlier)
      ASSERT_NO_FATAL_FAILURE(committest::LeaveEarlierConcludedCommit(sPath, commit));
    else
      ASSERT_NO_FATAL_FAILURE(committest::KillCommitAfterItsRecord(commit));
    CopyFiles(work, saved);
    committest::KillEveryCallOfRecovery(
        saved, work, [&] { PADFileClustered file(sPath.c_str(), 3); },
        [&] {
          auto pReopened = std::make_unique<PADFileClustered>(sPath.c_str(), 3);
          EXPECT_EQ(Read(*pReopened), before);
          EXPECT_EQ(NewestState(*pReopened), c.cSettled);
          pReopened.reset();
          EXPECT_EQ(LeftOvers(work), "");
        });
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, ClusteredCommitKillTest,
                         ::testing::Values(Budget{"whole", 64ull << 20}, Budget{"tiny_budget", 1}),
                         [](const auto& info) { return std::string(info.param.sName); });

}  // namespace
