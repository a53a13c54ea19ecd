// Logged transactions on a table that several processes use: committers
// side by side never wait without end and lose no record, a commit caught
// part-way is never taken for an interrupted one by another process's open,
// and the files that recover a killed commit, when damaged, make the open
// refuse rather than undo part of the commit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver_rows.h"
#include "xqinversefile.h"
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

class SharedTableTest : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override { XqInitialize(); }
  void TearDown() override { XqShutdown(); }
};

// One transaction of iAppends records numbered from iFirst; beforeCommit
// runs once the actions are stored.
template <class BeforeCommit>
void CommitAppends(XqFile& file, const Driver& d, int iFirst, int iAppends, BeforeCommit beforeCommit) {
  XqTransactionNew* pTransaction = file.StartTransaction(1, "appends");
  std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
  try {
    for (int k = 0; k < iAppends; ++k) {
      d.fill(*pRecord, iFirst + k);
      file.AppendRecord(pTransaction, pRecord.get());
    }
    beforeCommit();
    pTransaction->Commit();
  } catch (...) {
    file.EndTransaction(pTransaction);
    throw;
  }
  file.EndTransaction(pTransaction);
}
void CommitAppends(XqFile& file, const Driver& d, int iFirst, int iAppends) {
  CommitAppends(file, d, iFirst, iAppends, [] {});
}

uint32_t RecordCount(const Driver& d, const std::string& sPath) { return d.open(sPath, 3)->GetNumRecords(); }

// A record's fields as texts, joined: what tells one record from another.
std::string TextOf(const XqFileRecord& record) {
  std::string s;
  char sBuffer[256];
  for (uint16_t i = 0; i < record.GetFieldCount(); ++i) {
    record.GetField(i, sBuffer, sizeof sBuffer, true);
    s += std::string(sBuffer) + "|";
  }
  return s;
}

// Every record of the table, as texts.
std::multiset<std::string> RecordTexts(const Driver& d, const std::string& sPath) {
  std::unique_ptr<XqFile> pFile = d.open(sPath, 3);
  std::unique_ptr<XqFileRecord> pRecord(pFile->GetNewRecord());
  std::multiset<std::string> texts;
  for (uint32_t n = 1; n <= pFile->GetNumRecords(); ++n) {
    pFile->GotoRecord(n, pRecord.get());
    texts.insert(TextOf(*pRecord));
  }
  return texts;
}

// The texts of the records that a transaction of iAppends from iFirst adds.
std::multiset<std::string> TextsOfAppends(const Driver& d, const std::string& sPath, int iFirst, int iAppends) {
  std::unique_ptr<XqFile> pFile = d.open(sPath, 1);
  std::unique_ptr<XqFileRecord> pRecord(pFile->GetNewRecord());
  std::multiset<std::string> texts;
  for (int k = 0; k < iAppends; ++k) {
    d.fill(*pRecord, iFirst + k);
    texts.insert(TextOf(*pRecord));
  }
  return texts;
}

// The records in one and not the other, for a failure message.
std::string Difference(const std::multiset<std::string>& expected, const std::multiset<std::string>& found) {
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(), std::back_inserter(missing));
  std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  std::string s = "missing:";
  for (const std::string& t : missing) s += " " + t;
  s += "\nnot expected:";
  for (const std::string& t : extra) s += " " + t;
  return s;
}

TEST_P(SharedTableTest, ThreeCommittersEndEveryTransactionAndLoseNoRecord) {
  const Driver& d = GetParam();
  xqtest::TempDir tmp("velmora_shared_commit_");
  const std::string sPath = d.make(tmp.path(), 10);
  std::multiset<std::string> expected;
  ASSERT_EQ(xqtest::MessageOf([&] { expected = RecordTexts(d, sPath); }), xqtest::kNoException);
  constexpr int kProcesses = 3;
  constexpr int kTransactions = 15;
  constexpr int kAppends = 4;
  const std::vector<int> statuses =
      xqtest::InChildrenTogether(kProcesses, [&](int p, const std::function<void()>& start) {
        start();
        // Each transaction opens the table anew; its outcome goes to a file of
        // this child's: "ok", or the message that refused it.
        std::ofstream out((tmp.path() / ("outcomes." + std::to_string(p))).string());
        for (int t = 0; t < kTransactions; ++t) {
          try {
            std::unique_ptr<XqFile> pFile = d.open(sPath, 3);
            CommitAppends(*pFile, d, p * 1000 + t * 10, kAppends);
            out << "ok\n";
          } catch (XqException& e) {
            std::string s = e.GetErrorMessage();
            for (char& c : s)
              if (c == '\n' || c == '\r') c = ' ';
            out << "refused " << s << "\n";
          } catch (...) {
            // Anything but the library's own exception is a fault.
            out << "unexpected " << abi::__cxa_current_exception_type()->name() << "\n";
          }
          out.flush();
        }
        return 0;
      });
  for (int iStatus : statuses)
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "wait status " << iStatus;
  int iCommitted = 0;
  int iEnded = 0;
  std::string sRefusals;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in((tmp.path() / ("outcomes." + std::to_string(p))).string());
    int iTransaction = 0;
    for (std::string sLine; std::getline(in, sLine); ++iTransaction) {
      ++iEnded;
      if (sLine == "ok") {
        ++iCommitted;
        EXPECT_EQ(xqtest::MessageOf([&] {
                    expected.merge(TextsOfAppends(d, sPath, p * 1000 + iTransaction * 10, kAppends));
                  }),
                  xqtest::kNoException);
        continue;
      }
      EXPECT_EQ(sLine.rfind("unexpected", 0), std::string::npos) << sLine;
      // A refusal says what refused the commit.
      EXPECT_GT(sLine.size(), std::string("refused ").size() + 10) << sLine;
      sRefusals += sLine + "\n";
    }
  }
  EXPECT_EQ(iEnded, kProcesses * kTransactions);
  EXPECT_GT(iCommitted, 0);
  uint32_t ulCount = 0;
  EXPECT_EQ(xqtest::MessageOf([&] { ulCount = RecordCount(d, sPath); }), xqtest::kNoException);
  EXPECT_EQ(ulCount, 10u + kAppends * static_cast<uint32_t>(iCommitted)) << sRefusals;
  // The records of every committed transaction, once each, and nothing of
  // a refused one.
  std::multiset<std::string> found;
  EXPECT_EQ(xqtest::MessageOf([&] { found = RecordTexts(d, sPath); }), xqtest::kNoException);
  EXPECT_TRUE(found == expected) << Difference(expected, found) << "\n" << sRefusals;
  EXPECT_EQ(LeftOvers(tmp.path()), "");
}

TEST_P(SharedTableTest, AfterAnotherProcessCommitsAppendsGoAheadAndEditsByNumberAreRefused) {
  const Driver& d = GetParam();
  xqtest::TempDir tmp("velmora_shared_after_");
  const std::string sPath = d.make(tmp.path(), 10);
  auto otherCommits = [&](int iFirst) {
    const int iStatus = xqtest::InChild([&] {
      std::unique_ptr<XqFile> pFile = d.open(sPath, 3);
      CommitAppends(*pFile, d, iFirst, 3);
      return 0;
    });
    ASSERT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFinished);
  };
  std::unique_ptr<XqFile> pFile = d.open(sPath, 3);
  EXPECT_EQ(xqtest::MessageOf([&] { CommitAppends(*pFile, d, 100, 4, [&] { otherCommits(200); }); }),
            xqtest::kNoException);
  EXPECT_EQ(pFile->GetNumRecords(), 17u);
  EXPECT_EQ(NewestState(*pFile), 'C');

  // A change by record number over a table another process changed since.
  XqTransactionNew* pTransaction = pFile->StartTransaction(1, "change");
  std::unique_ptr<XqFileRecord> pRecord(pFile->GetNewRecord());
  d.fill(*pRecord, 300);
  pFile->SaveRecord(pTransaction, 5, pRecord.get());
  otherCommits(400);
  const std::string sMessage = xqtest::MessageOf([&] { pTransaction->Commit(); });
  EXPECT_NE(sMessage.find("has changed since its records were counted"), std::string::npos) << sMessage;
  pFile->EndTransaction(pTransaction);
  pFile.reset();
  EXPECT_EQ(RecordCount(d, sPath), 20u);
  EXPECT_EQ(LeftOvers(tmp.path()), "");
}

// The pause of a committing child: at the chosen call on its inverse file
// (or the file it is made under) while the commit begins, until the parent
// answers. The first call on the table, its journal or the journal's
// evidence ends the pauses: the table's edits begin there. (Calls on the
// log are passed by: the log's own short-held locks are not in question.)
int g_iPauseAt = 0;
int g_iCalls = 0;
bool g_bArmed = false;

bool PauseAtCall(xqport::IoCall, int iFile, const char* sPath) {
  if (!g_bArmed) return true;
  const std::string sName =
      fs::path(sPath != nullptr ? std::string(sPath) : xqtest::PathOfDescriptor(iFile)).filename().string();
  auto endsWith = [&](const char* s) {
    const std::string sEnd(s);
    return sName.size() >= sEnd.size() && sName.compare(sName.size() - sEnd.size(), sEnd.size(), sEnd) == 0;
  };
  const bool bOwn = sName.rfind("Yv_", 0) == 0 && !endsWith(".j") && !endsWith(".c");
  if (sName.size() > 4 && sName.compare(sName.size() - 4, 4, ".xlg") == 0) return true;
  if (!bOwn) {
    g_bArmed = false;
    return true;
  }
  if (++g_iCalls == g_iPauseAt) xqtest::PausingChild::PauseHere();
  return true;
}

TEST_P(SharedTableTest, ACommitCaughtBeforeItsEditsIsLeftAloneByAnotherOpen) {
  const Driver& d = GetParam();
  xqtest::TempDir tmp("velmora_shared_pause_");
  const std::string sPath = d.make(tmp.path(), 10);
  uint32_t ulExpected = 10;
  bool bEnded = false;
  for (int iPauseAt = 1; !bEnded; ++iPauseAt) {
    SCOPED_TRACE(iPauseAt);
    ASSERT_LT(iPauseAt, 200);
    xqtest::PausingChild child([&] {
      std::unique_ptr<XqFile> pFile = d.open(sPath, 3);
      CommitAppends(*pFile, d, iPauseAt * 10, 4, [&] {
        g_iPauseAt = iPauseAt;
        g_iCalls = 0;
        g_bArmed = true;
        xqport::SetIoHook(&PauseAtCall);
      });
      xqport::SetIoHook(nullptr);
      return 0;
    });
    ASSERT_TRUE(child.Started());
    if (child.Paused()) {
      // Opening the table for writing while the commit waits: the open
      // neither waits for it nor undoes it.
      EXPECT_NO_THROW(d.open(sPath, 3));
      EXPECT_TRUE(child.Resume());
    } else {
      bEnded = true;
    }
    const int iStatus = child.Wait();
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "wait status " << iStatus;
    ulExpected += 4;
    std::unique_ptr<XqFile> pFile = d.open(sPath, 3);
    EXPECT_EQ(pFile->GetNumRecords(), ulExpected);
    EXPECT_EQ(NewestState(*pFile), 'C');
    pFile.reset();
    EXPECT_EQ(LeftOvers(tmp.path()), "");
  }
  EXPECT_GT(ulExpected, 10u + 4 * 2);
}

// The names of the commit's files in dir (the drivers' own journals of
// their indexes are recovered by the open before it looks at the commit).
std::set<std::string> CommitFilesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("Yv_", 0) == 0) names.insert(e.path().filename().string());
  return names;
}

// The inverse file in dir (not its markers).
std::string InverseFileIn(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string s = e.path().filename().string();
    const size_t uDot = s.rfind('.');
    if (s.rfind("Yv_", 0) == 0 && uDot != std::string::npos && s.size() - uDot - 1 == 17) return e.path().string();
  }
  return std::string();
}

// A child commits five appends to the table in dir and is killed once the
// edits are durable, its log still committing, as an earlier release left
// it.
void KillCommitLate(const Driver& d, const std::string& sPath, const fs::path&) {
  committest::LeaveEarlierConcludedCommit(sPath, [&] {
    std::unique_ptr<XqFile> pFile = d.open(sPath, 3);
    CommitAppends(*pFile, d, 500, 5);
  });
}

// A reader never sees the records of a commit that did not happen: an open
// for reading only undoes the commit first when this process may write the
// table and its files, as a database reader rolls back a hot journal; a
// process that may not is refused, and the files stay for one that may.
TEST_P(SharedTableTest, AReaderUndoesAKilledCommitFirstOrIsRefused) {
  const Driver& d = GetParam();
  xqtest::TempDir tmp("velmora_shared_reader_");
  const std::string sPath = d.make(tmp.path(), 10);
  const std::string sBefore = xqtest::ReadFile(sPath);
  ASSERT_NO_FATAL_FAILURE(KillCommitLate(d, sPath, tmp.path()));
  const std::string sKilled = xqtest::ReadFile(sPath);
  ASSERT_NE(sKilled, sBefore);
  const std::string sLeft = LeftOvers(tmp.path());

  // A process that may not write the folder and the files: as another user
  // when this one may write anything, else with the folder made read-only.
  const int iStatus = committest::InChildThatMayNotWrite(tmp.path(), [&] {
    for (int iOpen = 0; iOpen < 2; ++iOpen) {
      const std::string sMessage = xqtest::MessageOf([&] { d.open(sPath, 1); });
      if (sMessage.find("was interrupted and is not undone yet") == std::string::npos ||
          sMessage.find(fs::path(sPath).filename().string()) == std::string::npos ||
          sMessage.find(".xlg") == std::string::npos)
        return 8;
    }
    return 0;
  });
  EXPECT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFinished) << "wait status " << iStatus;
  EXPECT_EQ(xqtest::ReadFile(sPath), sKilled);
  EXPECT_EQ(LeftOvers(tmp.path()), sLeft);

  // This process may: the open for reading undoes the commit and reads the
  // table as it was.
  {
    std::unique_ptr<XqFile> pReader;
    ASSERT_EQ(xqtest::MessageOf([&] { pReader = d.open(sPath, 1); }), xqtest::kNoException);
    EXPECT_EQ(pReader->GetNumRecords(), 10u);
  }
  EXPECT_EQ(xqtest::ReadFile(sPath), sBefore);
  EXPECT_EQ(LeftOvers(tmp.path()), "");
  EXPECT_EQ(NewestState(*d.open(sPath, 3)), 'F');
}

TEST_P(SharedTableTest, DamagedRecoveryFilesRefuseTheOpenAndKeepEverything) {
  const Driver& d = GetParam();
  xqtest::TempDir tmp("velmora_shared_damage_");
  const fs::path work = tmp.path() / "work";
  const fs::path saved = tmp.path() / "saved";
  fs::create_directories(work);
  const std::string sPath = d.make(work, 40);
  const std::string sBefore = xqtest::ReadFile(sPath);
  // A commit of five appends killed late: its edits durable, its log about
  // to say committed.
  ASSERT_NO_FATAL_FAILURE(KillCommitLate(d, sPath, work));
  const std::string sKilled = xqtest::ReadFile(sPath);
  ASSERT_NE(sKilled, sBefore);
  ASSERT_NE(InverseFileIn(work), "");
  CopyFiles(work, saved);
  const std::string sLog = fs::path(sPath).replace_extension(".xlg").string();

  struct Case {
    const char* sName;
    void (*damage)(const std::string& sInverse, const std::string& sLog, const fs::path& dir);
    bool bUndone;  // the commit is still undone whole; otherwise the open refuses
  };
  const Case cases[] = {
      {"inverse file cut to half",
       [](const std::string& s, const std::string&, const fs::path&) { fs::resize_file(s, fs::file_size(s) / 2); },
       false},
      // The mark that the edits are durable, torn: the trailer still says
      // the file undoes the whole commit.
      {"inverse file one byte short",
       [](const std::string& s, const std::string&, const fs::path&) { fs::resize_file(s, fs::file_size(s) - 1); },
       true},
      {"inverse file's trailer torn",
       [](const std::string& s, const std::string&, const fs::path&) {
         fs::resize_file(s, fs::file_size(s) - xqinverse::kDurableSize - 1);
       },
       false},
      {"inverse file's last record torn",
       [](const std::string& s, const std::string&, const fs::path&) {
         fs::resize_file(s, fs::file_size(s) - xqinverse::kDurableSize - xqinverse::kTrailerSize - 3);
       },
       false},
      {"a byte of the inverse file changed",
       [](const std::string& s, const std::string&, const fs::path&) {
         std::string sBytes = xqtest::ReadFile(s);
         sBytes[sBytes.size() / 2] ^= 0x20;
         xqtest::WriteFile(s, sBytes);
       },
       false},
      {"inverse file removed", [](const std::string& s, const std::string&, const fs::path&) { fs::remove(s); },
       false},
      {"log emptied", [](const std::string&, const std::string& l, const fs::path&) { fs::resize_file(l, 0); },
       false},
      {"log removed", [](const std::string&, const std::string& l, const fs::path&) { fs::remove(l); }, false},
      {"commit point removed",
       [](const std::string& s, const std::string&, const fs::path&) { fs::remove(s + ".c"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    CopyFiles(saved, work);
    c.damage(InverseFileIn(work), sLog, work);
    const std::string sInverse = InverseFileIn(work);
    if (c.bUndone) {
      {
        std::unique_ptr<XqFile> pFile = d.open(sPath, 3);
        EXPECT_EQ(pFile->GetNumRecords(), 40u);
        EXPECT_EQ(NewestState(*pFile), 'F');
      }
      EXPECT_EQ(xqtest::ReadFile(sPath), sBefore);
      EXPECT_EQ(LeftOvers(work), "");
      continue;
    }
    // Refused, again and again, with the table and every file as they were.
    for (int iOpen = 0; iOpen < 2; ++iOpen) {
      const std::set<std::string> before = CommitFilesIn(work);
      const std::string sMessage = xqtest::MessageOf([&] { d.open(sPath, 3); });
      EXPECT_NE(sMessage.find("cannot be undone"), std::string::npos) << sMessage;
      EXPECT_NE(sMessage.find(fs::path(sPath).filename().string()), std::string::npos) << sMessage;
      if (!sInverse.empty()) {
        EXPECT_NE(sMessage.find(sInverse), std::string::npos) << sMessage;
      }
      EXPECT_EQ(xqtest::ReadFile(sPath), sKilled);
      EXPECT_EQ(CommitFilesIn(work), before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, SharedTableTest,
                         ::testing::Values(driverrows::kCsv, driverrows::kTxd, driverrows::kCbf,
                                           driverrows::kClustered),
                         [](const auto& info) { return std::string(info.param.sName); });

}  // namespace
