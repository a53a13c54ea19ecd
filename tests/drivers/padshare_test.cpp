// Clustered files that others write too: two processes adding at once lose
// nothing; an object whose file another object, process or program changed
// refuses an edit by number until refreshed, and follows the change for an
// edit by key; an add, a modify, a delete, a run of adds or a run that
// shortens the file killed at any file call, or at any moment of a loop of
// adds, reopens as the old file or the new one, never as a file that fails
// on reading.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "padfile.h"
#include "xqclusteredtable.h"
#include "port/xqport.h"
#include "xqinit.h"
#include "xqio.h"
#include "xqjournal.h"
#include "xqkilltest.h"
#include "xqlistener.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;
using Contents = std::map<int32_t, std::string>;

// Text of 1500 bytes: leaves hold 2 to 4 records, so a few dozen records
// make splits, borrows and merges at every other edit.
void Make(const std::string& path) { xqtest::CreateKeyTextClustered(path, 1500); }

std::string TextOf(int32_t k) { return "record " + std::to_string(k); }

void Add(PADFileClustered& file, int32_t k, const std::string& sText) {
  std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
  r->PutLong(0, k);
  r->PutAlpha(1, sText.c_str());
  file.DataAdd(r.get());
}

// Every record, read by number; each number must also be the one its key
// gives. A file that cannot be read through fails the test.
Contents Read(const std::string& path, int32_t lMode = 3) {
  PADFileClustered file(path.c_str(), lMode);
  Contents c;
  const uint32_t n = file.GetNumRecords();
  std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
  int32_t lLast = INT32_MIN;
  for (uint32_t i = 1; i <= n; ++i) {
    file.GotoRecord(i, r.get());
    const int32_t k = r->GetLong(0);
    EXPECT_GT(k, lLast) << "record " << i;
    lLast = k;
    char s[1600];
    c[k] = r->GetAlpha(1, s, sizeof s, false);
    EXPECT_EQ(file.GetRecordNumberByKey(r.get()), static_cast<int32_t>(i));
  }
  return c;
}

// A run budget for the scope (restored after).
struct RunBudget {
  explicit RunBudget(uint64_t ullBytes) : ullSaved(PADFileClustered::GetRunBudget()) {
    PADFileClustered::SetRunBudget(ullBytes);
  }
  ~RunBudget() { PADFileClustered::SetRunBudget(ullSaved); }
  RunBudget(const RunBudget&) = delete;
  RunBudget& operator=(const RunBudget&) = delete;
  uint64_t ullSaved;
};

// The records 1000, 1010, ... 1490 of the fixture in a shuffled order.
std::vector<int32_t> ShuffledKeys(unsigned uSeed) {
  std::vector<int32_t> keys;
  for (int32_t k = 1000; k < 1500; k += 10) keys.push_back(k);
  std::mt19937 rng(uSeed);
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

void Update(PADFileClustered& file, int32_t k, const std::string& sText) {
  std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
  r->PutLong(0, k);
  r->PutAlpha(1, sText.c_str());
  file.DataUpdate(r.get(), nullptr);
}

class PADShareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { XqInitialize(); }
  void SetUp() override {
    m_sPath = m_dir.Path("s.xqf");
    Make(m_sPath);
    PADFileClustered file(m_sPath.c_str(), 3);
    for (int32_t k = 0; k < 50; ++k) Add(file, 1000 + 10 * k, TextOf(1000 + 10 * k));
  }
  void TearDown() override { XqLockWait::SetTimeout(10000); }

  // The three files of the clustered file, copied aside or back.
  void Save(const std::string& sTo) {
    for (const char* ext : {".xqf", ".xqx", ".xqs"})
      fs::copy_file(fs::path(m_sPath).replace_extension(ext), m_dir.Path(sTo + ext), fs::copy_options::overwrite_existing);
  }
  void Restore(const std::string& sFrom) {
    for (const char* ext : {".xqf", ".xqx", ".xqs"})
      fs::copy_file(m_dir.Path(sFrom + ext), fs::path(m_sPath).replace_extension(ext), fs::copy_options::overwrite_existing);
  }

  xqtest::TempDir m_dir{"padshare"};
  std::string m_sPath;
};

TEST_F(PADShareTest, TwoProcessesAddingAtOnceLoseNothing) {
  // One child opens the file for every add, the other keeps one object
  // open: its view must follow every add of the other.
  auto adder = [&](int32_t lFirst, bool bOpenEach) {
    return [=, this] {
      std::unique_ptr<PADFileClustered> pKept;
      if (!bOpenEach) pKept = std::make_unique<PADFileClustered>(m_sPath.c_str(), 3);
      for (int32_t i = 0; i < 150; ++i) {
        const int32_t k = lFirst + 3 * i;
        if (bOpenEach) {
          PADFileClustered file(m_sPath.c_str(), 3);
          Add(file, k, TextOf(k));
        } else {
          Add(*pKept, k, TextOf(k));
        }
      }
      return 0;
    };
  };
  const pid_t a = fork();
  if (a == 0) {
    int iCode = 3;
    try {
      iCode = adder(1, true)();
    } catch (...) {
      iCode = 2;
    }
    _exit(iCode);
  }
  const int iB = xqtest::InChild(adder(2, false));
  int iA = 0;
  waitpid(a, &iA, 0);
  ASSERT_TRUE(WIFEXITED(iA) && WEXITSTATUS(iA) == 0) << iA;
  ASSERT_TRUE(WIFEXITED(iB) && WEXITSTATUS(iB) == 0) << iB;
  const Contents c = Read(m_sPath);
  EXPECT_EQ(c.size(), 350u);
  for (int32_t i = 0; i < 150; ++i) {
    EXPECT_EQ(c.count(1 + 3 * i), 1u) << 1 + 3 * i;
    EXPECT_EQ(c.count(2 + 3 * i), 1u) << 2 + 3 * i;
  }
  for (int32_t k = 0; k < 50; ++k) EXPECT_EQ(c.at(1000 + 10 * k), TextOf(1000 + 10 * k));
}

TEST_F(PADShareTest, AStaleObjectRefusesEditsByNumberUntilRefreshed) {
  // Each way of changing the file behind the object's back: another object,
  // another process, another program writing the bytes it holds.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"object", [&] {
         PADFileClustered other(m_sPath.c_str(), 3);
         Add(other, 5, "inserted before record 5");
       }},
      {"process", [&] {
         const int iStatus = xqtest::InChild([&] {
           PADFileClustered other(m_sPath.c_str(), 3);
           Add(other, 5, "inserted before record 5");
           return 0;
         });
         ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
       }},
      {"program", [&] {
         const std::string sBytes = xqtest::ReadFile(m_sPath);
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
         std::ofstream(m_sPath, std::ios::binary | std::ios::in | std::ios::out).write(sBytes.data(), 8);
       }},
  };
  Save("base");
  for (const auto& [sWho, change] : changes) {
    SCOPED_TRACE(sWho);
    Restore("base");
    PADFileClustered file(m_sPath.c_str(), 3);
    std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
    file.GotoRecord(5, r.get());
    ASSERT_EQ(r->GetLong(0), 1040);
    change();
    const Contents before = Read(m_sPath);
    r->PutAlpha(1, "changed");
    EXPECT_NE(MessageOf([&] { file.DataModify(5, r.get(), nullptr); }).find("has changed since its records were counted"),
              std::string::npos);
    EXPECT_NE(MessageOf([&] { file.DataDelete(5, nullptr); }).find("refresh it before editing"), std::string::npos);
    EXPECT_EQ(Read(m_sPath), before);
    // By key the object follows the change; by number once refreshed.
    Add(file, 7, "added by key");
    file.Refresh();
    file.GotoRecord(6, r.get());
    r->PutAlpha(1, "changed");
    file.DataModify(6, r.get(), nullptr);
    Contents expected = before;
    expected[7] = "added by key";
    const int32_t k6 = r->GetLong(0);
    expected[k6] = "changed";
    EXPECT_EQ(Read(m_sPath), expected);
  }
}

TEST_F(PADShareTest, AnotherEditorsLockMakesAnEditWaitAndThenGiveUp) {
  XqLockWait::SetTimeout(200);
  PADFileClustered holder(m_sPath.c_str(), 3);
  holder.Lock(XqFile::kLockWrite);
  Add(holder, 3, "held");
  PADFileClustered other(m_sPath.c_str(), 3);
  EXPECT_NE(MessageOf([&] { Add(other, 4, "waits"); }).find("is being edited by another user"), std::string::npos);
  // Nothing of the held run is on disk before the lock goes.
  EXPECT_EQ(Read(m_sPath).count(3), 0u);
  holder.Unlock(XqFile::kLockWrite);
  Add(other, 4, "after");
  const Contents c = Read(m_sPath);
  EXPECT_EQ(c.size(), 52u);
  EXPECT_EQ(c.at(3), "held");
  EXPECT_EQ(c.at(4), "after");
}

// Hears the lock notifications, in order.
class LockListener : public XqFileListener {
 public:
  std::vector<std::string> events;
  void FLLock(XqFile*, int32_t l) override { events.push_back("lock " + std::to_string(l)); }
  void FLUnlock(XqFile*, int32_t l) override { events.push_back("unlock " + std::to_string(l)); }
  void FLRefresh(XqFile*) override { events.push_back("refresh"); }
};

// Locks of the clustered file are counted by the data-file base and heard by
// its listeners as every driver's are, nested locks included, and still keep
// another process out.
TEST_F(PADShareTest, LocksAreCountedHeardAndKeepOtherProcessesOut) {
  XqLockWait::SetTimeout(100);
  LockListener listener;
  PADFileClustered file(m_sPath.c_str(), 3);
  XqFile& base = file;
  file.AddActionListener(&listener);
  // Another process, while this object holds the lock: 0 when it is kept
  // out as expected.
  auto other = [&](bool bWrite) {
    return xqtest::InChild([&] {
      XqLockWait::SetTimeout(100);
      PADFileClustered o(m_sPath.c_str(), 3);
      if (bWrite && static_cast<XqFile&>(o).TryLock(XqFile::kLockWrite)) return 1;
      const std::string sWhy = MessageOf([&] { Add(o, 4, "other"); });
      return sWhy.find(bWrite ? "is being edited by another user" : "is being read by another user") !=
                     std::string::npos
                 ? 0
                 : 4;
    });
  };
  auto exitCode = [](int iStatus) { return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1; };

  base.Lock(XqFile::kLockWrite);
  ASSERT_TRUE(base.TryLock(XqFile::kLockWrite));
  EXPECT_EQ(base.GetExclusiveLockCount(), 2);
  Add(file, 3, "held");
  EXPECT_EQ(exitCode(other(true)), 0);
  EXPECT_FALSE(base.Unlock(XqFile::kLockWrite));
  EXPECT_EQ(base.GetExclusiveLockCount(), 1);
  EXPECT_EQ(Read(m_sPath).count(3), 0u);
  EXPECT_TRUE(base.Unlock(XqFile::kLockWrite));
  EXPECT_EQ(base.GetExclusiveLockCount(), 0);
  EXPECT_EQ(Read(m_sPath).count(3), 1u);
  EXPECT_EQ(listener.events,
            (std::vector<std::string>{"lock 512", "lock 512", "unlock 512", "refresh", "unlock 512"}));

  listener.events.clear();
  ASSERT_TRUE(base.TryLock(XqFile::kLockRead));
  base.Lock(XqFile::kLockRead);
  EXPECT_EQ(base.GetSharedLockCount(), 2);
  EXPECT_EQ(exitCode(other(false)), 0);
  // The base knows the file is under a shared lock.
  EXPECT_NE(MessageOf([&] { file.BeginTransaction(true); }).find("under a shared lock"), std::string::npos);
  EXPECT_FALSE(base.Unlock(XqFile::kLockRead));
  // A write unlock without a write lock lets a read lock go, as the base's.
  EXPECT_TRUE(base.Unlock(XqFile::kLockWrite));
  EXPECT_EQ(base.GetSharedLockCount(), 0);
  EXPECT_TRUE(base.Unlock(XqFile::kLockRead));
  EXPECT_EQ(listener.events, (std::vector<std::string>{"lock 256", "lock 256", "unlock 256", "unlock 512"}));
  // Unlocked, the other process edits.
  EXPECT_EQ(exitCode(xqtest::InChild([&] {
              PADFileClustered o(m_sPath.c_str(), 3);
              Add(o, 4, "other");
              return 0;
            })),
            0);
  EXPECT_EQ(Read(m_sPath).at(4), "other");
}

int g_iSyncs = 0;
bool CountSyncs(xqport::IoCall call, int, const char*) {
  if (call == xqport::IoCall::kSync) ++g_iSyncs;
  return true;
}

// A run of edits under one lock, or one transaction, forces the disk as
// often as one edit does, and every edit alone reaches the disk.
TEST_F(PADShareTest, ARunOfEditsUnderOneLockForcesTheDiskOnce) {
  PADFileClustered file(m_sPath.c_str(), 3);
  xqport::SetIoHook(&CountSyncs);
  g_iSyncs = 0;
  Add(file, 1, "alone");
  const int iOne = g_iSyncs;
  g_iSyncs = 0;
  XqTransaction* t = file.BeginTransaction(true);
  for (int32_t k = 2; k < 200; ++k) Add(file, k, TextOf(k));
  file.EndTransaction(t);
  const int iTransaction = g_iSyncs;
  g_iSyncs = 0;
  XqFile& base = file;
  base.Lock(XqFile::kLockWrite);
  for (int32_t k = 200; k < 400; ++k) Add(file, k, TextOf(k));
  base.Unlock(XqFile::kLockWrite);
  const int iLocked = g_iSyncs;
  // A run beyond the budget of memory is written in parts.
  PADFileClustered::SetRunBudget(64 * 1024);
  g_iSyncs = 0;
  t = file.BeginTransaction(true);
  for (int32_t k = 400; k < 500; ++k) Add(file, k, TextOf(k));
  file.EndTransaction(t);
  const int iParts = g_iSyncs;
  PADFileClustered::SetRunBudget(PADFileClustered::kDefaultRunBudget);
  xqport::SetIoHook(nullptr);
  EXPECT_GT(iOne, 0);
  EXPECT_EQ(iTransaction, iOne);
  EXPECT_EQ(iLocked, iOne);
  EXPECT_GT(iParts, 3 * iOne);
  const Contents c = Read(m_sPath);
  EXPECT_EQ(c.size(), 549u);
  for (int32_t k = 2; k < 500; ++k) EXPECT_EQ(c.at(k), TextOf(k)) << k;
}

// A run that adds records past the file's end is written an eighth of the
// budget at a time, so that a long run of them holds little memory; a run
// that changes the file's own pages waits for the whole budget, as each part
// journals those pages anew.
TEST_F(PADShareTest, RecordsAddedPastTheEndAreWrittenInSmallPartsChangesInPlaceWait) {
  PADFileClustered::SetRunBudget(256 * 1024);  // 32 leaves; an eighth: 4
  {
    PADFileClustered file(m_sPath.c_str(), 3);
    const uintmax_t ullBefore = fs::file_size(m_sPath);
    XqTransaction* t = file.BeginTransaction(true);
    for (int32_t k = 2000; k < 2046; ++k) Add(file, k, TextOf(k));  // about 23 leaves
    EXPECT_GT(fs::file_size(m_sPath), ullBefore);  // parts written during the run
    for (int32_t k = 2046; k < 2060; ++k) Add(file, k, TextOf(k));
    file.EndTransaction(t);

    const std::string sBefore = xqtest::ReadFile(m_sPath);
    t = file.BeginTransaction(true);
    for (int32_t k = 0; k < 20; ++k) {
      std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
      r->PutLong(0, 1000 + 10 * k);
      r->PutAlpha(1, ("changed " + std::to_string(k)).c_str());
      file.DataUpdate(r.get(), nullptr);
    }
    EXPECT_EQ(xqtest::ReadFile(m_sPath), sBefore);  // nothing written yet
    file.EndTransaction(t);
  }
  PADFileClustered::SetRunBudget(PADFileClustered::kDefaultRunBudget);
  const Contents c = Read(m_sPath);
  ASSERT_EQ(c.size(), 110u);
  for (int32_t k = 0; k < 50; ++k)
    EXPECT_EQ(c.at(1000 + 10 * k), k < 20 ? "changed " + std::to_string(k) : TextOf(1000 + 10 * k));
  for (int32_t k = 2000; k < 2060; ++k) EXPECT_EQ(c.at(k), TextOf(k));
}

// A logged transaction's run is written only whole, at its commit: a Flush
// in the middle of it (which writes an ordinary run and goes on) leaves the
// files as they were, so that a kill then cannot leave part of the commit.
TEST_F(PADShareTest, AFlushInsideACommittingTransactionWritesNothing) {
  const std::string sData = xqtest::ReadFile(m_sPath);
  const std::string sIndex = xqtest::ReadFile(fs::path(m_sPath).replace_extension(".xqx").string());
  const std::string sMade = m_dir.Path("t.made"), sDone = m_dir.Path("t.done");
  {
    PADFileClustered file(m_sPath.c_str(), 3);
    XqFile& base = file;
    base.Lock(XqFile::kLockWrite);
    XqRollbackJournal::SetBatchEvidence(m_sPath.c_str(), sMade, sDone);
    for (int32_t k = 2; k < 40; ++k) Add(file, k, TextOf(k));
    file.Flush();
    EXPECT_EQ(xqtest::ReadFile(m_sPath), sData);
    EXPECT_EQ(xqtest::ReadFile(fs::path(m_sPath).replace_extension(".xqx").string()), sIndex);
    EXPECT_FALSE(fs::exists(sDone));
    base.Unlock(XqFile::kLockWrite);
    EXPECT_TRUE(fs::exists(sDone));
  }
  EXPECT_EQ(Read(m_sPath).size(), 88u);
}

// An edit that fails inside a run under Lock(write) leaves nothing of
// itself, not even the splits made on its way down, while the run's other
// edits are written at Unlock: the files come out byte for byte as the run
// without the failed edits makes them.
TEST_F(PADShareTest, AFailedEditInsideARunLeavesNothingOfItself) try {
  const std::vector<std::pair<const char*, std::function<void(PADFileClustered&)>>> failures = {
      {"adds of keys that are there",
       [](PADFileClustered& f) {
         for (int32_t k = 1000; k < 1500; k += 10)
           EXPECT_NE(MessageOf([&] { Add(f, k, "again"); }), xqtest::kNoException) << k;
       }},
      {"modifies onto another record's key",
       [](PADFileClustered& f) {
         std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
         for (uint32_t n = 2; n < 50; n += 3) {
           f.GotoRecord(n, r.get());
           r->PutLong(0, r->GetLong(0) + 10);
           r->PutAlpha(1, "moved onto the next key");
           EXPECT_NE(MessageOf([&] { f.DataModify(static_cast<int32_t>(n), r.get(), nullptr); }),
                     xqtest::kNoException)
               << n;
         }
       }},
  };
  auto run = [&](const std::function<void(PADFileClustered&)>& between) {
    PADFileClustered file(m_sPath.c_str(), 3);
    XqFile& base = file;
    base.Lock(XqFile::kLockWrite);
    Add(file, 1015, "A");
    between(file);
    Add(file, 99999, "B");
    base.Unlock(XqFile::kLockWrite);
  };
  const std::string sIndex = fs::path(m_sPath).replace_extension(".xqx").string();
  Save("base");
  Contents expected = Read(m_sPath);
  expected[1015] = "A";
  expected[99999] = "B";
  run([](PADFileClustered&) {});
  const std::string sData = xqtest::ReadFile(m_sPath);
  const std::string sIndexBytes = xqtest::ReadFile(sIndex);
  for (const auto& [sName, fail] : failures) {
    SCOPED_TRACE(sName);
    Restore("base");
    run(fail);
    EXPECT_TRUE(xqtest::ReadFile(m_sPath) == sData);
    EXPECT_TRUE(xqtest::ReadFile(sIndex) == sIndexBytes);
    EXPECT_EQ(Read(m_sPath), expected);
  }
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

// A run of edits too long for the budget makes the same files as the run
// held whole: leaves written in a part and held on as the file's own, let
// go to make room and read again, or changed once more, come out the same
// bytes. A run changing the file's own pages is written in parts under one
// journal kept to its end (present in the middle of the run), so that it
// becomes whole only at its end.
TEST_F(PADShareTest, ARunPastItsBudgetMakesTheFilesOfTheRunHeldWhole) try {
  struct Run {
    const char* name;
    std::function<void(PADFileClustered&)> edits;
    bool bInPlace;  // every page changed lies in the file
  };
  const std::vector<Run> runs = {
      {"random changes in place, twice",
       [](PADFileClustered& f) {
         for (int32_t k : ShuffledKeys(1)) Update(f, k, "first " + std::to_string(k));
         for (int32_t k : ShuffledKeys(2)) Update(f, k, std::string(1400, 'x') + std::to_string(k));
       },
       true},
      {"random adds between the keys",
       [](PADFileClustered& f) {
         for (int32_t k : ShuffledKeys(3)) Add(f, k + 5, TextOf(k + 5));
       },
       false},
      {"adds, changes and deletes mixed",
       [](PADFileClustered& f) {
         const std::vector<int32_t> keys = ShuffledKeys(4);
         for (size_t i = 0; i < keys.size(); ++i) {
           if (i % 3 == 0) Add(f, keys[i] + 7, "added");
           if (i % 3 == 1) Update(f, keys[i], "changed");
           if (i % 3 == 2) {
             std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
             r->PutLong(0, keys[i]);
             f.DataRemove(r.get(), nullptr);
           }
         }
       },
       false},
  };
  const std::string sIndex = fs::path(m_sPath).replace_extension(".xqx").string();
  const std::string sJournal = XqRollbackJournal::JournalName(m_sPath.c_str());
  Save("base");
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    auto edit = [&](bool bSmall) {
      Restore("base");
      RunBudget budget(bSmall ? 64 * 1024 : PADFileClustered::kDefaultRunBudget);
      PADFileClustered file(m_sPath.c_str(), 3);
      XqFile& base = file;
      base.Lock(XqFile::kLockWrite);
      run.edits(file);
      if (!bSmall || run.bInPlace) {
        EXPECT_EQ(fs::exists(sJournal), bSmall);
      }
      base.Unlock(XqFile::kLockWrite);
    };
    edit(false);
    const std::string sData = xqtest::ReadFile(m_sPath);
    const std::string sIndexBytes = xqtest::ReadFile(sIndex);
    const Contents whole = Read(m_sPath);
    edit(true);
    EXPECT_FALSE(fs::exists(sJournal));
    EXPECT_TRUE(xqtest::ReadFile(m_sPath) == sData);
    EXPECT_TRUE(xqtest::ReadFile(sIndex) == sIndexBytes);
    EXPECT_EQ(Read(m_sPath), whole);
  }
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

bool FailWrites(xqport::IoCall call, int, const char*) {
  if (call != xqport::IoCall::kWrite) return true;
  errno = EIO;
  return false;
}

// Fails the first write from when it is set; what follows (putting back
// what was written) goes through.
bool g_bWriteFailed = false;
bool FailOneWrite(xqport::IoCall call, int, const char*) {
  if (call != xqport::IoCall::kWrite || g_bWriteFailed) return true;
  g_bWriteFailed = true;
  errno = ENOSPC;
  return false;
}

// A part of a long run under Lock(write) whose writing fails gives the run
// up: its edits, told made, are undone with it and the edit that met the
// failure says so; every further edit is refused, saying so, and the lock's
// end says it once more with the failure. Then the object edits again.
TEST_F(PADShareTest, EditsAfterAPartOfARunFailedToBeWrittenAreRefusedUntilItsLockGoes) try {
  const Contents before = Read(m_sPath);
  const std::string sLost = "A part of the run of edits of \"" + m_sPath + "\" could not be written; the run was undone -- ";
  RunBudget budget(64 * 1024);
  PADFileClustered file(m_sPath.c_str(), 3);
  XqFile& base = file;
  base.Lock(XqFile::kLockWrite);
  xqport::SetIoHook(&FailWrites);
  std::string sWhy = xqtest::kNoException;
  int32_t k = 2000;
  for (; k < 2200 && sWhy == xqtest::kNoException; ++k) sWhy = MessageOf([&] { Add(file, k, TextOf(k)); });
  xqport::SetIoHook(nullptr);
  ASSERT_GT(k, 2002);  // adds told made went with the part
  EXPECT_EQ(sWhy.rfind(sLost, 0), 0u) << sWhy;
  EXPECT_NE(sWhy.find("Input/output error"), std::string::npos) << sWhy;
  EXPECT_EQ(MessageOf([&] { Add(file, 5, "after"); }), sWhy);
  EXPECT_EQ(MessageOf([&] { Update(file, 1000, "after"); }), sWhy);
  EXPECT_EQ(Read(m_sPath, 1), before);
  EXPECT_EQ(MessageOf([&] { base.Unlock(XqFile::kLockWrite); }), sWhy);
  EXPECT_EQ(Read(m_sPath), before);
  Add(file, 5, "after");
  Contents expected = before;
  expected[5] = "after";
  EXPECT_EQ(Read(m_sPath), expected);
} catch (XqException& e) {
  xqport::SetIoHook(nullptr);
  FAIL() << e.GetMessage();
}

// A run of changes in place written in parts under one journal, whose later
// part fails to be written, is undone whole: the part written before goes
// back too. Every further edit under the same lock is refused, saying so,
// until the lock goes; then the file holds what it held before the run and
// takes edits again.
TEST_F(PADShareTest, ARunWhosePartWasLostTakesNoMoreEditsUntilItsLockGoes) try {
  const Contents before = Read(m_sPath);
  const std::string sJournal = XqRollbackJournal::JournalName(m_sPath.c_str());
  const std::string sLost = "A part of the run of edits of \"" + m_sPath + "\" could not be written; the run was undone -- ";
  RunBudget budget(16 * 1024);
  PADFileClustered file(m_sPath.c_str(), 3);
  XqFile& base = file;
  base.Lock(XqFile::kLockWrite);
  // Changes in place until a first part is in the files under the kept
  // journal; then the writes fail.
  std::string sWhy = xqtest::kNoException;
  bool bArmed = false;
  for (int iRound = 0; iRound < 4 && sWhy == xqtest::kNoException; ++iRound)
    for (int32_t k : ShuffledKeys(10 + static_cast<unsigned>(iRound))) {
      sWhy = MessageOf([&] { Update(file, k, "changed " + std::to_string(iRound) + " " + std::to_string(k)); });
      if (sWhy != xqtest::kNoException) break;
      if (!bArmed && fs::exists(sJournal)) {
        bArmed = true;
        g_bWriteFailed = false;
        xqport::SetIoHook(&FailOneWrite);
      }
    }
  xqport::SetIoHook(nullptr);
  ASSERT_TRUE(bArmed);
  ASSERT_NE(sWhy, xqtest::kNoException);
  // The edit that met the failure says so, with it.
  EXPECT_EQ(sWhy.rfind(sLost, 0), 0u) << sWhy;
  EXPECT_NE(sWhy.find("No space left on device"), std::string::npos) << sWhy;
  // Neither by key nor by number, nor a delete, while the lock is held.
  EXPECT_EQ(MessageOf([&] { Add(file, 5, "after"); }), sWhy);
  EXPECT_EQ(MessageOf([&] { Update(file, 1000, "after"); }), sWhy);
  EXPECT_EQ(MessageOf([&] { file.DataDelete(1, nullptr); }), sWhy);
  EXPECT_EQ(Read(m_sPath, 1), before);
  // The lock's end says it once more; then the object edits again.
  EXPECT_EQ(MessageOf([&] { base.Unlock(XqFile::kLockWrite); }), sWhy);
  EXPECT_FALSE(fs::exists(sJournal));
  EXPECT_EQ(Read(m_sPath), before);
  file.Refresh();
  Add(file, 5, "after");
  Contents expected = before;
  expected[5] = "after";
  EXPECT_EQ(Read(m_sPath), expected);
} catch (XqException& e) {
  xqport::SetIoHook(nullptr);
  FAIL() << e.GetMessage();
}

// Kills a child at every file call of an edit in turn; each reopening holds
// the records of before the edit or of after it, and no journal is left.
TEST_F(PADShareTest, AnEditKilledAtAnyFileCallReopensOldOrNew) try {
  struct Case {
    const char* name;
    std::function<void(PADFileClustered&)> edit;
    bool bShortens = false;  // the run cuts the end of the data file off
  };
  const std::vector<Case> cases = {
      {"add splitting a leaf", [](PADFileClustered& f) { Add(f, 1015, "new"); }},
      {"add at the end", [](PADFileClustered& f) { Add(f, 99999, "last"); }},
      {"modify moving the key",
       [](PADFileClustered& f) {
         std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
         f.GotoRecord(3, r.get());
         r->PutLong(0, 1455);
         r->PutAlpha(1, "moved");
         f.DataModify(3, r.get(), nullptr);
       }},
      {"delete", [](PADFileClustered& f) { f.DataDelete(20, nullptr); }},
      {"delete by key merging leaves",
       [](PADFileClustered& f) {
         XqFile& file = f;
         file.Lock(XqFile::kLockWrite);
         for (int32_t k = 1100; k < 1300; k += 10) {
           std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
           r->PutLong(0, k);
           f.DataRemove(r.get(), nullptr);
         }
         file.Unlock(XqFile::kLockWrite);
       }},
      {"delete of the last keys, shortening the file",
       [](PADFileClustered& f) {
         XqFile& file = f;
         file.Lock(XqFile::kLockWrite);
         for (int32_t k = 1490; k >= 1200; k -= 10) {
           std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
           r->PutLong(0, k);
           f.DataRemove(r.get(), nullptr);
         }
         file.Unlock(XqFile::kLockWrite);
       },
       true},
      {"transaction of many adds",
       [](PADFileClustered& f) {
         XqFile& file = f;
         file.Lock(XqFile::kLockWrite);
         for (int32_t k = 0; k < 30; ++k) Add(f, 2000 + k, "batch");
         file.Unlock(XqFile::kLockWrite);
       }},
      {"run of random changes in place, written in parts under one journal",
       [](PADFileClustered& f) {
         RunBudget budget(64 * 1024);
         XqFile& file = f;
         file.Lock(XqFile::kLockWrite);
         for (int32_t k : ShuffledKeys(3)) Update(f, k, "changed " + std::to_string(k));
         Add(f, 1005, "between");
         file.Unlock(XqFile::kLockWrite);
       }},
  };
  Save("base");
  const Contents old = Read(m_sPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restore("base");
    {
      PADFileClustered file(m_sPath.c_str(), 3);
      c.edit(file);
    }
    const Contents now = Read(m_sPath);
    ASSERT_NE(now, old);
    // A run that shortens the file must journal what it cuts off.
    if (c.bShortens) {
      ASSERT_LT(fs::file_size(m_sPath), fs::file_size(m_dir.Path("base.xqf")));
    }
    bool bFinished = false;
    for (int iKillAt = 1; !bFinished; ++iKillAt) {
      SCOPED_TRACE(iKillAt);
      ASSERT_LT(iKillAt, 400);
      Restore("base");
      const int iStatus = xqtest::InChild([&] {
        PADFileClustered file(m_sPath.c_str(), 3);
        xqtest::KillAtFileCall(iKillAt);
        c.edit(file);
        xqtest::StopKilling();
        return 0;
      });
      const xqtest::ChildEnd end = xqtest::EndOf(iStatus);
      ASSERT_NE(end, xqtest::ChildEnd::kFailed) << "wait status " << iStatus;
      bFinished = end == xqtest::ChildEnd::kFinished;
      // Opened for reading or for writing, the file is put back first.
      const Contents after = Read(m_sPath, iKillAt % 2 ? 1 : 3);
      EXPECT_TRUE(after == old || after == now) << after.size();
      if (bFinished) {
        EXPECT_EQ(after, now);
      }
      EXPECT_FALSE(fs::exists(XqRollbackJournal::JournalName(m_sPath.c_str())));
      EXPECT_FALSE(fs::exists(XqRollbackJournal::JournalName(fs::path(m_sPath).replace_extension(".xqx").c_str())));
    }
  }
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

// An add with a split killed at every file call leaves what the killed edit
// wrote: no opening reads it before it is put back. While another object
// holds the edit lock (and has yet to put it back) an opening waits and then
// says so; alone, an opening for reading or for writing puts it back itself.
TEST_F(PADShareTest, AnOpeningAfterAKilledEditWaitsForItToBePutBack) try {
  const std::string sDataJournal = XqRollbackJournal::JournalName(m_sPath.c_str());
  const std::string sIndexJournal = XqRollbackJournal::JournalName(fs::path(m_sPath).replace_extension(".xqx").c_str());
  Save("base");
  const Contents old = Read(m_sPath);
  int iLeftHalf = 0;
  bool bFinished = false;
  for (int iKillAt = 1; !bFinished; ++iKillAt) {
    SCOPED_TRACE(iKillAt);
    ASSERT_LT(iKillAt, 400);
    Restore("base");
    const int iStatus = xqtest::InChild([&] {
      PADFileClustered file(m_sPath.c_str(), 3);
      xqtest::KillAtFileCall(iKillAt);
      Add(file, 1015, "new");
      xqtest::StopKilling();
      return 0;
    });
    bFinished = WIFEXITED(iStatus);
    if (!fs::exists(sDataJournal)) continue;
    ++iLeftHalf;
    Save("killed");
    const std::string sJournal = xqtest::ReadFile(sDataJournal);
    const bool bIndexJournal = fs::exists(sIndexJournal);
    const std::string sOtherJournal = bIndexJournal ? xqtest::ReadFile(sIndexJournal) : "";
    for (int32_t lMode : {1, 3}) {
      SCOPED_TRACE(lMode);
      Restore("killed");
      xqtest::WriteFile(sDataJournal, sJournal);
      if (bIndexJournal) xqtest::WriteFile(sIndexJournal, sOtherJournal);
      {
        const int iEditor = xqport::OpenFile(m_sPath.c_str(), xqport::kOpenWrite, false);
        ASSERT_GE(iEditor, 0);
        ASSERT_EQ(xqport::TryLockRange(iEditor, true, PADFileClustered::kEditLockByte, 1),
                  xqport::LockResult::kGranted);
        XqLockWait::SetTimeout(100);
        EXPECT_EQ(MessageOf([&] { PADFileClustered f(m_sPath.c_str(), lMode); }),
                  "\"" + m_sPath + "\" is being edited by another user; try again later");
        XqLockWait::SetTimeout(10000);
        xqport::CloseFile(iEditor);
      }
      EXPECT_EQ(Read(m_sPath, lMode), old);
      EXPECT_FALSE(fs::exists(sDataJournal));
    }
  }
  EXPECT_GT(iLeftHalf, 3);
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

// Journals that an older version left, one per file, from a run killed
// before it was whole (both journals: both files go back) or after (the
// index file's alone, whose file is whole: it is removed and nothing goes
// back), are dealt with by the next opening, for reading or for writing.
TEST_F(PADShareTest, JournalsOfAnOlderVersionOnePerFileAreStillPutBack) try {
  const std::string sIndex = fs::path(m_sPath).replace_extension(".xqx").string();
  const std::string sDataJournal = XqRollbackJournal::JournalName(m_sPath.c_str());
  const std::string sIndexJournal = XqRollbackJournal::JournalName(sIndex.c_str());
  const Contents old = Read(m_sPath);
  Save("base");
  for (bool bWhole : {false, true}) {
    for (int32_t lMode : {1, 3}) {
      SCOPED_TRACE(std::string(bWhole ? "the run was whole" : "the run was not whole") + ", mode " +
                   std::to_string(lMode));
      Restore("base");
      const std::string sData = xqtest::ReadFile(m_sPath);
      const int iStatus = xqtest::InChild([&] {
        XqIO data(m_sPath.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
        XqIO index(sIndex.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
        // The data file's journal, then the index file's, as that version
        // made them, and both files overwritten. A whole run left the index
        // file's journal alone, over an index file already written: here its
        // copy holds bytes the index file no longer has, which putting it
        // back would spoil.
        const std::string sGood = xqtest::ReadFile(sIndex);
        const std::string sJunk(sGood.size(), 'y');
        if (bWhole) {
          index.WriteTo(0, sJunk.data(), static_cast<uint32_t>(sJunk.size()));
          index.Flush();
          (void)new XqRollbackJournal(index, {{0, sJunk.size()}});
          index.WriteTo(0, sGood.data(), static_cast<uint32_t>(sGood.size()));
        } else {
          (void)new XqRollbackJournal(data, {{0, 8192}});
          (void)new XqRollbackJournal(index, {{0, sGood.size()}});
          data.WriteTo(0, std::string(8192, 'x').data(), 8192);
          index.WriteTo(0, sJunk.data(), static_cast<uint32_t>(sJunk.size()));
        }
        data.Flush();
        index.Flush();
        _exit(0);  // as a kill
        return 0;
      });
      ASSERT_TRUE(WIFEXITED(iStatus));
      ASSERT_TRUE(fs::exists(sIndexJournal));
      ASSERT_EQ(fs::exists(sDataJournal), !bWhole);
      EXPECT_EQ(Read(m_sPath, lMode), old);
      EXPECT_EQ(xqtest::ReadFile(m_sPath), sData);
      EXPECT_EQ(xqtest::ReadFile(sIndex), xqtest::ReadFile(m_dir.Path("base.xqx")));
      EXPECT_FALSE(fs::exists(sDataJournal));
      EXPECT_FALSE(fs::exists(sIndexJournal));
    }
  }
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

// A writer adding records (with splits) in a loop while this process opens
// the file again and again, for reading and for writing: every opening takes
// the index as whole and reads every record.
TEST_F(PADShareTest, OpeningsWhileAnotherProcessWritesAreNeverRefused) try {
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      PADFileClustered file(m_sPath.c_str(), 3);
      for (int32_t i = 0; i < 150; ++i) Add(file, 1001 + 2 * i, TextOf(1001 + 2 * i));
    } catch (...) {
      _exit(2);
    }
    _exit(0);
  }
  int iOpenings = 0;
  size_t last = 0;
  int iStatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &iStatus, WNOHANG) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    // Record numbers stay put under a read lock.
    PADFileClustered file(m_sPath.c_str(), iOpenings % 2 ? 1 : 3);
    static_cast<XqFile&>(file).Lock(XqFile::kLockRead);
    Contents c;
    std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
    for (uint32_t i = 1; i <= file.GetNumRecords(); ++i) {
      file.GotoRecord(i, r.get());
      char s[1600];
      c[r->GetLong(0)] = r->GetAlpha(1, s, sizeof s, false);
      ASSERT_EQ(c.size(), i);
    }
    static_cast<XqFile&>(file).Unlock(XqFile::kLockRead);
    for (const auto& [k, text] : c) ASSERT_EQ(text, TextOf(k)) << k;
    EXPECT_GE(c.size(), last);
    last = c.size();
    ++iOpenings;
  }
  ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
  EXPECT_EQ(Read(m_sPath).size(), 200u);
  EXPECT_GT(iOpenings, 5);
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

// A loop of adds and deletes killed at timed moments: every reopening reads
// through, and holds whole edits only.
TEST_F(PADShareTest, ALoopOfEditsKilledAtTimedMomentsReopensWhole) try {
  for (int iRound = 0; iRound < 6; ++iRound) {
    SCOPED_TRACE(iRound);
    const pid_t pid = fork();
    if (pid == 0) {
      try {
        for (int32_t i = 0;; ++i) {
          PADFileClustered file(m_sPath.c_str(), 3);
          const int32_t k = 100000 * (iRound + 1) + i;
          Add(file, k, TextOf(k));
          if (i % 3 == 2) file.DataDelete(1 + static_cast<uint32_t>(i % 17), nullptr);
        }
      } catch (...) {
        _exit(2);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60 + 37 * iRound));
    kill(pid, SIGKILL);
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    ASSERT_TRUE(WIFSIGNALED(iStatus)) << iStatus;
    const Contents c = Read(m_sPath);
    for (const auto& [k, s] : c) EXPECT_EQ(s, TextOf(k)) << k;
    // Further edits are accepted and read back.
    PADFileClustered file(m_sPath.c_str(), 3);
    Add(file, -1 - iRound, TextOf(-1 - iRound));
    EXPECT_EQ(file.GetNumRecords(), c.size() + 1);
  }
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

}  // namespace
