// A logged transaction is all or nothing across a kill: a child killed at
// every call that changes a file during the commit of several records
// leaves, once the table is opened for writing again, the table as it was
// before the transaction or as it is after it, with the log saying which,
// and no inverse file or journal behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "csvfile.h"
#include "driver_rows.h"
#include "txdfile.h"
#include "xqinit.h"
#include "xqjournal.h"
#include "commit_support.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"
#include "xqtransaction.h"

namespace fs = std::filesystem;

namespace {

using committest::CopyFiles;
using committest::LeftOvers;
using committest::NewestState;
using committest::OpenCsv;

struct Driver {
  const char* sName;
  std::string (*make)(const fs::path& dir);  // writes the table, returns its data file
  std::unique_ptr<XqFile> (*open)(const std::string& sPath);
  void (*fill)(XqFileRecord& record, int i);
};

std::string MakeCsv(const fs::path& dir) { return committest::MakeRegistryCsv(dir, 300); }
void FillCsv(XqFileRecord& r, int i) {
  r.PutField(0, std::to_string(100 + i).c_str(), 0);
  r.PutField(1, "2024", 0);
  r.PutField(2, std::to_string(i * 11).c_str(), 0);
}

std::string MakeTxd(const fs::path& dir) { return driverrows::MakeTxd(dir, 300); }
std::unique_ptr<XqFile> OpenTxd(const std::string& sPath) { return std::make_unique<TXDFile>(sPath.c_str(), 3); }
void FillTxd(XqFileRecord& r, int i) { r.PutField(0, ("new " + std::to_string(i)).c_str(), 0); }

// Three appends, a change in the middle and a delete near the start: the
// journal of the commit grows past its first edit.
void Commit(XqFile& file, const Driver& d) {
  XqTransactionNew* pTransaction = file.StartTransaction(1, "several records");
  std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
  for (int i = 0; i < 3; ++i) {
    d.fill(*pRecord, i);
    file.AppendRecord(pTransaction, pRecord.get());
  }
  d.fill(*pRecord, 9);
  file.SaveRecord(pTransaction, 150, pRecord.get());
  XqDeleteAction remove(2);
  pTransaction->AddAction(file, remove);
  pTransaction->Commit();
  file.EndTransaction(pTransaction);
}

void PrintTo(const Driver& d, std::ostream* os) { *os << d.sName; }

class CommitKillTest : public ::testing::TestWithParam<Driver> {};

TEST_P(CommitKillTest, AKillAtAnyCallLeavesTheWholeTransactionOrNone) {
  XqInitialize();
  const Driver& d = GetParam();
  xqtest::TempDir tmp("velmora_commit_kill_");
  const std::string sPath = d.make(tmp.path());
  const std::string sBefore = xqtest::ReadFile(sPath);
  {
    auto pFile = d.open(sPath);
    Commit(*pFile, d);
  }
  const std::string sAfter = xqtest::ReadFile(sPath);
  ASSERT_NE(sAfter, sBefore);

  bool bFinished = false;
  int iKills = 0;
  for (int iKillAt = 1; !bFinished; ++iKillAt) {
    SCOPED_TRACE(iKillAt);
    ASSERT_LT(iKillAt, 2000);
    xqtest::WriteFile(sPath, sBefore);
    fs::remove(fs::path(sPath).replace_extension(".xlg"));
    const int iStatus = xqtest::InChild([&] {
      auto pFile = d.open(sPath);
      xqtest::KillAtFileCall(iKillAt);
      Commit(*pFile, d);
      xqtest::StopKilling();
      return 0;
    });
    const xqtest::ChildEnd end = xqtest::EndOf(iStatus);
    ASSERT_NE(end, xqtest::ChildEnd::kFailed) << "wait status " << iStatus;
    bFinished = end == xqtest::ChildEnd::kFinished;
    if (!bFinished) ++iKills;
    auto pReopened = d.open(sPath);
    const std::string sNow = xqtest::ReadFile(sPath);
    ASSERT_TRUE(sNow == sBefore || sNow == sAfter) << "a part of the transaction is in the table";
    const char cState = NewestState(*pReopened);
    EXPECT_EQ(sNow == sAfter, cState == 'C') << cState;
    EXPECT_NE(cState, '?');
    pReopened.reset();
    EXPECT_EQ(LeftOvers(tmp.path()), "");
  }
  EXPECT_GT(iKills, 20);
  XqShutdown();
}


// The recovery of a commit killed before it was whole, killed in turn at
// every call, still ends with the table as it was before: a commit killed
// once its record "committed" was forced, its journal still holding the
// table (the log then says rolled back), and the files an earlier release
// left when its commit was killed once its edits were durable and its log
// still said committing (the inverses are applied; the log says failed).
TEST_P(CommitKillTest, AKilledRecoveryIsDoneOnceByTheNextOpen) {
  XqInitialize();
  const Driver& d = GetParam();
  const struct {
    const char* sName;
    bool bEarlier;
    char cSettled;
  } cases[] = {{"killed after its record", false, 'R'}, {"an earlier release's, killed once durable", true, 'F'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sName);
    xqtest::TempDir tmp("velmora_recovery_kill_");
    const fs::path work = tmp.path() / "work";
    const fs::path saved = tmp.path() / "saved";
    fs::create_directories(work);
    const std::string sPath = d.make(work);
    const std::string sBefore = xqtest::ReadFile(sPath);
    auto commit = [&] {
      auto pFile = d.open(sPath);
      Commit(*pFile, d);
    };
    if (c.bEarlier)
      ASSERT_NO_FATAL_FAILURE(committest::LeaveEarlierConcludedCommit(sPath, commit));
    else
      ASSERT_NO_FATAL_FAILURE(committest::KillCommitAfterItsRecord(commit));
    ASSERT_NE(xqtest::ReadFile(sPath), sBefore);
    CopyFiles(work, saved);
    committest::KillEveryCallOfRecovery(
        saved, work, [&] { auto pFile = d.open(sPath); },
        [&] {
          auto pReopened = d.open(sPath);
          EXPECT_EQ(xqtest::ReadFile(sPath), sBefore);
          EXPECT_EQ(NewestState(*pReopened), c.cSettled);
          pReopened.reset();
          EXPECT_EQ(LeftOvers(work), "");
        });
  }
  XqShutdown();
}

int g_iSyncs = 0;
bool CountSyncs(xqport::IoCall call, int, const char*) {
  g_iSyncs += call == xqport::IoCall::kSync;
  return true;
}

// Forcing the disk is what an edit costs; a transaction, or a run of edits
// under one write lock, forces it as often for many records as for a few.
TEST_P(CommitKillTest, ManyRecordsForceTheDiskNoMoreOftenThanAFew) {
  XqInitialize();
  const Driver& d = GetParam();
  xqtest::TempDir tmp("velmora_commit_sync_");
  const std::string sPath = d.make(tmp.path());
  auto syncs = [&](int n, bool bLogged) {
    auto pFile = d.open(sPath);
    std::unique_ptr<XqFileRecord> pRecord(pFile->GetNewRecord());
    g_iSyncs = 0;
    xqport::SetIoHook(&CountSyncs);
    XqTransaction* pTransaction =
        bLogged ? static_cast<XqTransaction*>(pFile->StartTransaction(0, nullptr)) : pFile->BeginTransaction(true);
    for (int i = 0; i < n; ++i) {
      d.fill(*pRecord, i);
      pFile->AppendRecord(pTransaction, pRecord.get());
      pFile->SaveRecord(pTransaction, 10 + i, pRecord.get());
    }
    pTransaction->Commit();
    pFile->EndTransaction(pTransaction);
    xqport::SetIoHook(nullptr);
    return g_iSyncs;
  };
  for (bool bLogged : {true, false}) {
    SCOPED_TRACE(bLogged ? "logged" : "under one lock");
    const int iFew = syncs(3, bLogged);
    EXPECT_GT(iFew, 0);
    EXPECT_EQ(syncs(40, bLogged), iFew);
  }
  XqShutdown();
}

int g_iDataSyncs = 0;
// Fails the first forcing of the data file (through a descriptor of its
// own); the journal's and the directory's pass, and so does the rollback's.
bool FailDataSync(xqport::IoCall call, int iFile, const char* sPath) {
  if (call != xqport::IoCall::kSync || iFile < 0 || sPath != nullptr) return true;
  const std::string sTarget = xqtest::PathOfDescriptor(iFile);
  if (sTarget.find("registry.csv-") != std::string::npos || sTarget.find("registry.csv") == std::string::npos)
    return true;
  return ++g_iDataSyncs > 1;
}

// A run under one lock that cannot be forced to disk at its end is rolled
// back whole, the failure is told, and the object refuses to edit the file
// it no longer matches until it is refreshed.
TEST(BatchTest, ARunThatCannotBeMadeDurableIsRolledBackWhole) {
  XqInitialize();
  xqtest::TempDir tmp("velmora_batch_fail_");
  const std::string sPath = MakeCsv(tmp.path());
  const std::string sBefore = xqtest::ReadFile(sPath);
  {
    auto pFile = OpenCsv(sPath);
    std::unique_ptr<XqFileRecord> pRecord(pFile->GetNewRecord());
    pFile->Lock(XqFile::kLockWrite);
    for (int i = 0; i < 5; ++i) {
      FillCsv(*pRecord, i);
      pFile->DataAppend(pRecord.get());
    }
    pFile->DataModify(3, pRecord.get(), nullptr);
    g_iDataSyncs = 0;
    xqport::SetIoHook(&FailDataSync);
    std::string sMessage;
    try {
      pFile->Unlock(XqFile::kLockWrite);
    } catch (XqException& e) {
      sMessage = e.GetErrorMessage();
    }
    xqport::SetIoHook(nullptr);
    EXPECT_NE(sMessage.find("Could not force"), std::string::npos) << sMessage;
    EXPECT_EQ(xqtest::ReadFile(sPath), sBefore);
    EXPECT_EQ(pFile->GetExclusiveLockCount(), 0);
    EXPECT_NE(xqtest::MessageOf([&] { pFile->DataModify(3, pRecord.get(), nullptr); }).find("refresh it before editing"),
              std::string::npos);
    pFile->Refresh();
    EXPECT_EQ(pFile->GetNumRecords(), 300u);
  }
  EXPECT_EQ(LeftOvers(tmp.path()), "");
  XqShutdown();
}

INSTANTIATE_TEST_SUITE_P(Drivers, CommitKillTest,
                         ::testing::Values(Driver{"csv", &MakeCsv, &OpenCsv, &FillCsv},
                                           Driver{"txd", &MakeTxd, &OpenTxd, &FillTxd}),
                         [](const auto& info) { return std::string(info.param.sName); });

}  // namespace
