// The recovery of a logged commit killed at each forcing of the disk, killed
// in turn at every file call: whatever evidence the killed recovery removed
// and whatever it left, the next open (writable or not) finishes the
// recovery or sees it finished, and gives the table exactly as the commit
// found it (or, had the commit become whole, as it left it), with the log
// settled and no file of the commit left.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commit_support.h"
#include "driver_rows.h"
#include "xqinit.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"
#include "xqtransaction.h"

namespace fs = std::filesystem;

namespace {

using committest::CopyFiles;
using committest::LeftOvers;
using committest::NewestState;
using driverrows::Driver;

// Every record's display texts, in the table's order.
std::vector<std::string> Records(XqFile& file) {
  std::vector<std::string> records;
  std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
  for (uint32_t i = 1; i <= file.GetNumRecords(); ++i) {
    file.GotoRecord(i, r.get());
    std::string s;
    for (uint16_t f = 0; f < file.GetNumFields(); ++f) {
      char sText[128];
      s += std::string(r->GetField(f, sText, sizeof sText, true)) + "|";
    }
    records.push_back(s);
  }
  return records;
}

// Appends, a change and a delete: every kind of inverse.
void Commit(XqFile& file, const Driver& d) {
  XqTransactionNew* pTransaction = file.StartTransaction(1, "several records");
  std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
  for (int i = 0; i < 3; ++i) {
    d.fill(*pRecord, i);
    file.AppendRecord(pTransaction, pRecord.get());
  }
  d.fill(*pRecord, 9);
  file.SaveRecord(pTransaction, 15, pRecord.get());
  XqDeleteAction remove(2);
  pTransaction->AddAction(file, remove);
  pTransaction->Commit();
  file.EndTransaction(pTransaction);
}

int g_iSyncs = 0;
int g_iKillAtSync = 0;
bool KillAtSync(xqport::IoCall call, int, const char*) {
  if (call == xqport::IoCall::kSync && ++g_iSyncs == g_iKillAtSync) kill(getpid(), SIGKILL);
  return true;
}

struct Case {
  const Driver* pDriver;
  bool bReadOnly;  // the killed recovery is the one a read-only open makes
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.pDriver->sName << (c.bReadOnly ? "_read_only" : ""); }

class RecoveryKillTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { XqInitialize(); }
  void TearDown() override { XqShutdown(); }
};

TEST_P(RecoveryKillTest, ARecoveryKilledAnywhereIsFinishedByTheNextOpen) {
  const Driver& d = *GetParam().pDriver;
  const int32_t lRecoveryFlags = GetParam().bReadOnly ? 1 : 3;
  xqtest::TempDir tmp("velmora_recovery_any_kill_");
  const fs::path work = tmp.path() / "work";
  const fs::path clean = tmp.path() / "clean";
  fs::create_directories(work);
  const std::string sPath = d.make(work, 40);
  CopyFiles(work, clean);
  std::vector<std::string> before, after;
  {
    auto pFile = d.open(sPath, 3);
    before = Records(*pFile);
    Commit(*pFile, d);
    after = Records(*pFile);
  }
  ASSERT_NE(before, after);

  // The commit killed at its iSync-th forcing, on the clean table. (The files
  // are made anew each time rather than copied: a copy is another file to
  // the journal the kill left.)
  auto killCommit = [&](int iSync) {
    CopyFiles(clean, work);
    return xqtest::EndOf(xqtest::InChild([&] {
      auto pFile = d.open(sPath, 3);
      g_iSyncs = 0;
      g_iKillAtSync = iSync;
      xqport::SetIoHook(&KillAtSync);
      Commit(*pFile, d);
      xqport::SetIoHook(nullptr);
      return 0;
    }));
  };
  int iCommitKills = 0;
  for (int iSync = 1;; ++iSync) {
    SCOPED_TRACE("commit killed at its forcing " + std::to_string(iSync));
    ASSERT_LT(iSync, 50);
    const xqtest::ChildEnd end = killCommit(iSync);
    ASSERT_NE(end, xqtest::ChildEnd::kFailed);
    if (end == xqtest::ChildEnd::kFinished) break;
    ++iCommitKills;
    bool bFinished = false;
    for (int iKillAt = 1; !bFinished; ++iKillAt) {
      SCOPED_TRACE("recovery killed at its call " + std::to_string(iKillAt));
      ASSERT_LT(iKillAt, 2000);
      ASSERT_EQ(killCommit(iSync), xqtest::ChildEnd::kKilled);
      const xqtest::ChildEnd recovery = xqtest::EndOf(xqtest::InChild([&] {
        xqtest::KillAtFileCall(iKillAt);
        d.open(sPath, lRecoveryFlags);
        xqtest::StopKilling();
        return 0;
      }));
      ASSERT_NE(recovery, xqtest::ChildEnd::kFailed);
      bFinished = recovery == xqtest::ChildEnd::kFinished;
      std::vector<std::string> now;
      const std::string sMessage = xqtest::MessageOf([&] { now = Records(*d.open(sPath, 1)); });
      ASSERT_EQ(sMessage, xqtest::kNoException);
      auto pReopened = d.open(sPath, 3);
      const char cState = NewestState(*pReopened);
      // Undone: failed where the log still said committing, rolled back
      // where the commit was killed after its record, before it was whole.
      EXPECT_TRUE(cState == 'C' || cState == 'F' || cState == 'R') << cState;
      EXPECT_EQ(now, cState == 'C' ? after : before);
      pReopened.reset();
      EXPECT_EQ(LeftOvers(work), "");
    }
  }
  EXPECT_GE(iCommitKills, 3);
}

INSTANTIATE_TEST_SUITE_P(Drivers, RecoveryKillTest,
                         ::testing::Values(Case{&driverrows::kCsv, false}, Case{&driverrows::kCbf, false},
                                           Case{&driverrows::kClustered, false},
                                           Case{&driverrows::kClustered, true}),
                         [](const auto& info) {
                           return std::string(info.param.pDriver->sName) + (info.param.bReadOnly ? "_read_only" : "");
                         });

}  // namespace
