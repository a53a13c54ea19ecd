// The rollback journal's promises about the disk, seen through the port's
// calls: the journal is on disk before the data file's first byte changes,
// and the data file before the journal goes; an edit leaves a later
// modification time even within one tick of the clock; and a recovery
// gives the file back its exact old length, also when it has to grow it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "port/xqport.h"
#include "xqio.h"
#include "xqjournal.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

// One changing call: what, and on which file (a descriptor resolved to its
// name; a directory sync names the file whose entry it forces).
struct Call {
  xqport::IoCall call;
  std::string sFile;
  bool bByDescriptor;
  int iFile;
  // The file itself where it is there: a file made without a name keeps
  // that path in /proc after it is named.
  xqport::FileIdentity identity{};
  bool bIdentified = false;
};
std::vector<Call> g_calls;

bool RecordCall(xqport::IoCall call, int iFile, const char* sPath) {
  std::string sFile;
  Call made{call, "", iFile >= 0, iFile};
  if (iFile >= 0) {
    sFile = xqtest::PathOfDescriptor(iFile);
    made.bIdentified = xqport::StatFile(iFile, made.identity);
  } else if (sPath != nullptr) {
    sFile = sPath;
    made.bIdentified = xqport::StatPath(sPath, made.identity);
  }
  made.sFile = sFile;
  g_calls.push_back(made);
  return true;
}

// The position of the first recorded call that matches, or -1.
template <class Match>
long First(Match&& match) {
  for (size_t i = 0; i < g_calls.size(); ++i)
    if (match(g_calls[i])) return static_cast<long>(i);
  return -1;
}

int64_t ModifiedNs(const std::string& sPath) {
  xqport::FileStatus status;
  EXPECT_TRUE(xqport::StatPath(sPath.c_str(), status));
  return status.llModifiedNs;
}

class JournalOrderTest : public ::testing::Test {
 protected:
  // The descriptor of the journal named at call lNamed: the one forced to
  // disk last before it.
  static int JournalDescriptor(long lNamed) {
    for (long l = lNamed - 1; l >= 0; --l) {
      const Call& c = g_calls[static_cast<size_t>(l)];
      if (c.call == xqport::IoCall::kSync && c.bByDescriptor) return c.iFile;
    }
    return -1;
  }
  xqtest::TempDir m_tmp{"velmora_journal_order_"};
  const std::string m_sData = fs::canonical(m_tmp.path()).string() + "/data.bin";
  const std::string m_sJournal = XqRollbackJournal::JournalName(m_sData.c_str());
};

}  // namespace

TEST_F(JournalOrderTest, TheJournalIsOnDiskBeforeTheFileChangesAndGoesOnlyAfterIt) {
  using C = xqport::IoCall;
  for (const bool bRollback : {false, true}) {
    SCOPED_TRACE(bRollback ? "rolled back" : "committed");
    xqtest::WriteFile(m_sData, "0123456789");
    XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    g_calls.clear();
    xqport::SetIoHook(&RecordCall);
    {
      XqRollbackJournal journal(io, {{2, 8}});
      io.WriteTo(2, "abcdefghijkl", 12);  // past the old end
      io.Flush();
      if (bRollback)
        journal.Rollback();
      else
        journal.Commit();
    }
    xqport::SetIoHook(nullptr);
    io.Close();
    EXPECT_EQ(xqtest::ReadFile(m_sData), bRollback ? "0123456789" : "01abcdefghijkl");
    EXPECT_FALSE(fs::exists(m_sJournal));

    // The journal is written and forced to disk before it takes its name.
    const long lCreated = First([&](const Call& c) { return c.call == C::kCreate && c.sFile == m_sJournal; });
    const long lNamed = First([&](const Call& c) { return c.call == C::kRename && c.sFile == m_sJournal; });
    ASSERT_GE(lNamed, 1);
    const int iJournal = JournalDescriptor(lNamed);
    const long lJournalWritten =
        First([&](const Call& c) { return c.call == C::kWrite && c.bByDescriptor && c.iFile == iJournal; });
    const long lJournalSynced =
        First([&](const Call& c) { return c.call == C::kSync && c.bByDescriptor && c.iFile == iJournal; });
    EXPECT_LT(lJournalSynced, lNamed);
    const long lEntrySynced =
        First([&](const Call& c) { return c.call == C::kSync && !c.bByDescriptor && c.sFile == m_sJournal; });
    // The first change of the data file: a write or a new length.
    const long lDataWritten = First(
        [&](const Call& c) { return c.sFile == m_sData && (c.call == C::kWrite || c.call == C::kSetLength); });
    const long lDataSynced =
        First([&](const Call& c) { return c.call == C::kSync && c.bByDescriptor && c.sFile == m_sData; });
    const long lRemoved = First([&](const Call& c) { return c.call == C::kRemove && c.sFile == m_sJournal; });
    ASSERT_GE(lCreated, 0);
    ASSERT_GE(lDataWritten, 0);
    ASSERT_GE(lRemoved, 0);
    EXPECT_LT(lCreated, lJournalWritten);
    EXPECT_LT(lJournalWritten, lJournalSynced);
    // Both the journal's bytes and its name are durable before the first
    // byte of the data file is overwritten.
    EXPECT_GE(lJournalSynced, 0);
    EXPECT_GE(lEntrySynced, 0);
    EXPECT_LT(lJournalSynced, lDataWritten);
    EXPECT_LT(lEntrySynced, lDataWritten);
    EXPECT_LT(lNamed, lEntrySynced);
    // The data file is durable before the journal that could undo it goes.
    EXPECT_GE(lDataSynced, 0);
    EXPECT_LT(lDataSynced, lRemoved);
  }
}

// The file's time is set into the future (or the edit falls within one tick
// of a coarse clock): the edit still leaves a later time than it found, so
// another object that compares times notices the change.
TEST_F(JournalOrderTest, AnEditLeavesALaterModificationTime) {
  struct Case {
    const char* sName;
    bool bWrites;
    bool bRollback;
  } cases[] = {
      {"a committed write", true, false},
      {"a commit that wrote nothing", false, false},
      {"a rollback", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    xqtest::WriteFile(m_sData, "0123456789");
    fs::last_write_time(m_sData, fs::file_time_type::clock::now() + std::chrono::hours(1));
    const int64_t llBefore = ModifiedNs(m_sData);
    XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    {
      XqRollbackJournal journal(io, {{0, 4}});
      if (c.bWrites) io.WriteTo(0, "ABCD", 4);
      if (c.bRollback)
        journal.Rollback();
      else
        journal.Commit();
    }
    io.Close();
    EXPECT_GT(ModifiedNs(m_sData), llBefore);
  }
}

// A killed edit that shortened the file: the recovery writes back the
// journalled bytes and gives the file exactly its old length, zeros where the
// journal kept nothing, whether the cut left the journalled ranges in the
// file, cut into them or cut beneath them.
TEST_F(JournalOrderTest, RecoveryGivesTheFileItsExactOldLength) {
  const std::string sOld = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMN";  // 50 bytes
  // Each journal holds only part of the file: the bytes the edit overwrites
  // (5 to 9) and the tail it cuts off, as an edit that shortens the file
  // journals them.
  struct Case {
    const char* sName;
    std::vector<XqRollbackJournal::Range> ranges;
    uint64_t ullCutTo;
  } cases[] = {
      {"two ranges, the file cut between them", {{5, 5}, {30, 20}}, 30},
      {"one range from the overwrite to the old end", {{5, 45}}, 30},
      {"the cut below the second range's start", {{5, 5}, {20, 30}}, 20},
      {"the file cut to nothing", {{0, 50}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    xqtest::WriteFile(m_sData, sOld);
    const pid_t pid = fork();
    if (pid == 0) {
      XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      auto* pJournal = new XqRollbackJournal(io, c.ranges);
      io.WriteTo(5, "XXXXX", 5);
      io.Flush();
      io.Truncate64(io.GetFileSize64() - c.ullCutTo);
      io.Flush();
      (void)pJournal;
      _exit(0);  // no destructor, no commit: as a kill
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    ASSERT_EQ(fs::file_size(m_sData), c.ullCutTo);
    ASSERT_TRUE(fs::exists(m_sJournal));
    EXPECT_TRUE(XqRollbackJournal::Recover(m_sData.c_str()));
    EXPECT_FALSE(fs::exists(m_sJournal));
    const std::string sExpected = sOld;
    const std::string sNow = xqtest::ReadFile(m_sData);
    EXPECT_EQ(sNow.size(), sOld.size());
    EXPECT_EQ(sNow, sExpected);
  }
}

// A batch's journal that must hold more bytes is written whole to a copy,
// which is on disk before it replaces the journal: a kill after the rename
// must find a whole journal.
TEST_F(JournalOrderTest, AGrownBatchJournalIsOnDiskBeforeItReplacesTheOld) {
  using C = xqport::IoCall;
  xqtest::WriteFile(m_sData, std::string(300000, 'a'));
  XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
  XqRollbackJournal::BeginBatch(m_sData.c_str());
  XqRollbackJournal::Run(io, {{0, 10}}, [&] { io.WriteTo(0, "bbbbbbbbbb", 10); });
  g_calls.clear();
  xqport::SetIoHook(&RecordCall);
  // Far past what the journal holds: it grows.
  XqRollbackJournal::Run(io, {{250000, 10}}, [&] { io.WriteTo(250000, "cccccccccc", 10); });
  xqport::SetIoHook(nullptr);
  const long lRenamed = First([&](const Call& c) { return c.call == C::kRename; });
  ASSERT_GE(lRenamed, 0);
  const Call& copy = g_calls[static_cast<size_t>(lRenamed)];
  EXPECT_NE(copy.sFile, m_sJournal);
  ASSERT_TRUE(copy.bIdentified);
  const long lCopySynced = First([&](const Call& c) {
    return c.call == C::kSync && c.bByDescriptor && c.bIdentified && c.identity.SameFileAs(copy.identity);
  });
  EXPECT_GE(lCopySynced, 0);
  EXPECT_LT(lCopySynced, lRenamed);
  XqRollbackJournal::EndBatch(m_sData.c_str());
  io.Close();
  EXPECT_FALSE(fs::exists(m_sJournal));
}

static bool g_bFailDataWrites = false;
static std::string g_sFailing;
static bool FailDataWrites(xqport::IoCall call, int iFile, const char*) {
  if (g_bFailDataWrites && call == xqport::IoCall::kWrite && iFile >= 0 && xqtest::PathOfDescriptor(iFile) == g_sFailing) {
    errno = ENOSPC;
    return false;
  }
  return true;
}

// An append that fails (not a kill) inside a batch is taken back alone: the
// file keeps no byte of it, and the batch goes on.
TEST_F(JournalOrderTest, AFailedAppendInsideABatchLeavesNoBytes) {
  xqtest::WriteFile(m_sData, "0123456789");
  XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
  io.SetBufferSize(4);  // the append reaches the file in parts
  XqRollbackJournal::BeginBatch(m_sData.c_str());
  XqRollbackJournal::Run(io, {{0, 2}}, [&] { io.WriteTo(0, "ab", 2); });
  io.Flush();
  g_sFailing = m_sData;
  int iWrites = 0;
  // The first part of the append is written; a later part fails.
  EXPECT_THROW(XqRollbackJournal::Run(io, {}, [&] {
                 io.WriteTo(10, "0123", 4);
                 io.Flush();
                 ++iWrites;
                 g_bFailDataWrites = true;
                 xqport::SetIoHook(&FailDataWrites);
                 io.WriteTo(14, "4567", 4);
                 io.Flush();
               }),
               XqException);
  xqport::SetIoHook(nullptr);
  g_bFailDataWrites = false;
  EXPECT_EQ(iWrites, 1);
  io.Flush();
  EXPECT_EQ(xqtest::ReadFile(m_sData), "ab23456789");
  XqRollbackJournal::Run(io, {}, [&] { io.WriteTo(10, "!", 1); });
  XqRollbackJournal::EndBatch(m_sData.c_str());
  io.Close();
  EXPECT_EQ(xqtest::ReadFile(m_sData), "ab23456789!");
}

// One edit of several files: every record the journal gains is on disk
// before any byte of a file is written after it, whichever file it holds
// and whoever adds it (a writer's BeforeWrite, an edit joining the session).
TEST_F(JournalOrderTest, EveryRecordOfSeveralFilesIsOnDiskBeforeTheFilesAreWrittenAgain) {
  using C = xqport::IoCall;
  const std::string sStore = fs::canonical(m_tmp.path()).string() + "/data.xqb";
  xqtest::WriteFile(m_sData, "0123456789");
  xqtest::WriteFile(sStore, "ABCDEFGHIJKLMNOPQRST");
  XqIO data(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
  XqIO store(sStore.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
  g_calls.clear();
  xqport::SetIoHook(&RecordCall);
  {
    XqJournalSession session({{&data, {{0, 2}}}, {&store, {}}});
    data.WriteTo(0, "ab", 2);
    data.Flush();
    for (uint64_t ull : {4u, 12u, 2u}) {
      XqJournalSession::BeforeWrite(store, ull, 3);
      store.WriteTo(ull, "xyz", 3);
      store.Flush();
    }
    store.WriteTo(20, "appended", 8);
    store.Flush();
    XqRollbackJournal::Run(data, {{6, 3}}, [&] {
      data.WriteTo(6, "!!!", 3);
      data.Flush();
    });
    session.Commit();
  }
  xqport::SetIoHook(nullptr);
  EXPECT_EQ(xqtest::ReadFile(sStore), "ABxyzyzHIJKLxyzPQRSTappended");
  EXPECT_EQ(xqtest::ReadFile(m_sData), "ab2345!!!9");
  const long lNamed = First([&](const Call& c) { return c.call == C::kRename && c.sFile == m_sJournal; });
  ASSERT_GE(lNamed, 1);
  const int iJournal = JournalDescriptor(lNamed);
  long lLastJournalWrite = -1, lLastJournalSync = -1;
  int iFileWrites = 0;
  for (size_t i = 0; i < g_calls.size(); ++i) {
    const Call& c = g_calls[i];
    const long l = static_cast<long>(i);
    if (c.bByDescriptor && c.iFile == iJournal && c.call == C::kWrite) lLastJournalWrite = l;
    if (c.bByDescriptor && c.iFile == iJournal && c.call == C::kSync) lLastJournalSync = l;
    if ((c.sFile == m_sData || c.sFile == sStore) && (c.call == C::kWrite || c.call == C::kSetLength)) {
      ++iFileWrites;
      SCOPED_TRACE(i);
      EXPECT_GE(lLastJournalWrite, 0);
      EXPECT_GT(lLastJournalSync, lLastJournalWrite) << "a record not on disk before the files are written again";
      EXPECT_GT(l, lNamed);
    }
  }
  EXPECT_GE(iFileWrites, 6);
}
