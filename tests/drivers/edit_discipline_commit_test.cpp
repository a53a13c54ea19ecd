// Logged commits among files that others write too, the same cases for every
// driver that takes logged transactions: a second process edits in the
// moment before a commit's commit point, where the commit is then killed or
// its write of the log's record fails (the second process's edit is kept,
// the commit is whole or undone, and one reported failed leaves nothing of
// itself); and processes committing transactions of records with blobs side
// by side keep every committed transaction whole and nothing of a failed
// one, as does a batch of such commits under the caller's own write lock
// failing at every call.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>
#include <type_traits>

#include "edit_discipline.h"
#include "xqinversefile.h"

namespace {

using namespace editdiscipline;

// A destructor never throws: one that did would end the program under
// std::unique_ptr and every standard container.
static_assert(std::is_nothrow_destructible_v<XqFile> && std::is_nothrow_destructible_v<CSVFile> &&
              std::is_nothrow_destructible_v<TXDFile> && std::is_nothrow_destructible_v<CBFFile> &&
              std::is_nothrow_destructible_v<GZipFile> && std::is_nothrow_destructible_v<PADFileClustered> &&
              std::is_nothrow_destructible_v<XqBlobFile> && std::is_nothrow_destructible_v<XqFileListener> &&
              std::is_nothrow_destructible_v<XqPIndexLock> && std::is_nothrow_destructible_v<XqSubProgress>);

// The drivers whose logged commit appends and deletes (the gzip driver
// only appends).
std::vector<std::string> CommittingDrivers() {
  std::vector<std::string> rows;
  for (const Driver& d : Drivers())
    if (d.bEditsByNumber) rows.push_back(d.sName);
  return rows;
}

// The state of the newest transaction in the table's log (0 when none).
char NewestState(XqFile& f) {
  XqFileTransactionLog& log = *f.GetTransactionLog();
  auto pWalk = log.GetTransactions().begin();
  if (pWalk->AtEnd()) return 0;
  const char c = (**pWalk).GetStatus();
  pWalk->End();
  return c;
}

// A commit's files and journals left beside the table.
std::string LeftOvers(const std::string& sPath) {
  std::string s;
  for (const auto& e : fs::directory_iterator(fs::path(sPath).parent_path())) {
    const std::string sName = e.path().filename().string();
    if (sName.rfind("Yv_", 0) == 0 || sName.find("-journal") != std::string::npos) s += sName + " ";
  }
  return s;
}

// ---- A second process in the moment before the commit point ----

// What the committing child does once it has paused at its commit point.
enum class AtCommitPoint { kKilled, kWriteFailsOnce, kFullDisk, kTableFailsToo };

AtCommitPoint g_then = AtCommitPoint::kKilled;
bool g_bEditsMade = false;     // the commit's journal marker was made
bool g_bFailing = false;       // every call fails from here on (a full disk)
bool g_bTableFailing = false;  // every write of the table fails from here on
std::string g_sTable;          // the table's file name
std::string g_sIndex;          // and its clustered index's

std::string NameOf(int iFile, const char* sPath) {
  return fs::path(sPath != nullptr ? std::string(sPath) : xqtest::PathOfDescriptor(iFile)).filename().string();
}

// The moment before the commit point: the first write of the log once the
// commit's edits have begun (its journal's marker made). The child pauses
// there; let go, it is killed at that call or the call fails.
bool AtTheCommitPoint(xqport::IoCall call, int iFile, const char* sPath) {
  if (g_bFailing) {
    errno = ENOSPC;
    return false;
  }
  const std::string sName = NameOf(iFile, sPath);
  if (g_bTableFailing && (sName == g_sTable || sName == g_sIndex) && call != xqport::IoCall::kOpenForWriting) {
    errno = EIO;
    return false;
  }
  if (call == xqport::IoCall::kCreate && sName.rfind("Yv_", 0) == 0 && sName.ends_with(".j")) g_bEditsMade = true;
  if (!g_bEditsMade || call != xqport::IoCall::kWrite || !sName.ends_with(".xlg")) return true;
  g_bEditsMade = false;
  xqtest::PausingChild::PauseHere();
  switch (g_then) {
    case AtCommitPoint::kKilled:
      kill(getpid(), SIGKILL);
      return true;
    case AtCommitPoint::kWriteFailsOnce:
      errno = EIO;
      return false;
    case AtCommitPoint::kFullDisk:
      g_bFailing = true;
      errno = ENOSPC;
      return false;
    case AtCommitPoint::kTableFailsToo:
      g_bTableFailing = true;
      errno = EIO;
      return false;
  }
  return true;
}

// The record numbered by its id in the object's view, 0 when none.
uint32_t NumberOf(const Driver& d, XqFile& f, int32_t id) {
  std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
  for (uint32_t n = 1; n <= f.GetNumRecords(); ++n) {
    f.GotoRecord(n, r.get());
    if (d.get(*r) == id) return n;
  }
  return 0;
}

// The second process's edit: the record of id 3 deleted, by its number in
// the object's view.
void DeleteThree(const Driver& d, XqFile& f) {
  const uint32_t n = NumberOf(d, f, 3);
  if (n == 0) XqGenerateException("No record of id 3 in \"%s\"", "test", f.GetFileName());
  f.DataDelete(static_cast<int32_t>(n), nullptr);
}

struct Told {
  bool bMade = false;
  std::string sMessage;
};

void WriteOutcome(const std::string& sFile, const std::vector<std::string>& lines) {
  std::ofstream out(sFile, std::ios::binary);
  for (const std::string& s : lines) {
    std::string t = s;
    std::replace(t.begin(), t.end(), '\n', ' ');
    out << t << '\n';
  }
}

std::vector<std::string> ReadOutcome(const std::string& sFile) {
  std::vector<std::string> lines;
  std::ifstream in(sFile, std::ios::binary);
  for (std::string s; std::getline(in, s);) lines.push_back(s);
  return lines;
}

class CommitPointTest : public EditDisciplineTest, public ::testing::WithParamInterface<std::string> {
 protected:
  const Driver& TheDriver() {
    for (const Driver& d : m_drivers)
      if (GetParam() == d.sName) return d;
    throw std::logic_error("no driver " + GetParam());
  }
  // A data set of the ids 1..3, opened and closed once.
  std::string FreshOpened(const Driver& d) {
    const std::string sPath = Fresh(d, 3);
    d.open(sPath, 3).reset();
    return sPath;
  }
  std::vector<Driver> m_drivers = Drivers();
};

// The commit (of an append of 90 and a delete of record 1) pauses just
// before its commit point. Meanwhile a second process opens the table and
// deletes the record of id 3, waiting a moment only; then the commit is
// killed there, or its write of the log's record fails once, or fails with
// every call after it, or fails with every write of the table after it
// (the undo fails, the log can still be written); then the second process, if refused, edits again,
// from the object it has or a new one. The next open finds the second
// process's edit as it was told, the commit whole (the log saying committed)
// or undone, and nothing else changed; a commit reported failed left
// nothing of itself, and one whose undo it left to that open says so and
// leaves the log as it was.
TEST_P(CommitPointTest, ASecondProcessInTheMomentBeforeTheCommitPointKeepsItsEdit) {
  const Driver& d = TheDriver();
  const struct {
    const char* sName;
    AtCommitPoint then;
  } cases[] = {{"killed", AtCommitPoint::kKilled},
               {"its log write failing once", AtCommitPoint::kWriteFailsOnce},
               {"every call failing from its log write on", AtCommitPoint::kFullDisk},
               {"its log write failing, and the table's writes after it", AtCommitPoint::kTableFailsToo}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sName);
    Case([&] {
      const std::string sPath = FreshOpened(d);
      const std::string sCommitter = m_tmp.Path("committer"), sSecond = m_tmp.Path("second");
      fs::remove(sCommitter);
      fs::remove(sSecond);
      g_then = c.then;
      g_sTable = fs::path(sPath).filename().string();
      g_sIndex = fs::path(sPath).replace_extension(".xqx").filename().string();
      xqtest::PausingChild committer([&] {
        // (The clustered driver holds a commit's run in memory to its end:
        // with a run budget of a byte, its parts go to the files under a
        // journal that the undo must write back.)
        if (c.then == AtCommitPoint::kTableFailsToo) PADFileClustered::SetRunBudget(1);
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        g_bEditsMade = false;
        g_bFailing = false;
        g_bTableFailing = false;
        xqport::SetIoHook(&AtTheCommitPoint);
        Told told;
        try {
          LoggedCommit(d, *f);
          told.bMade = true;
        } catch (XqException& e) {
          told.sMessage = e.GetErrorMessage();
        }
        xqport::SetIoHook(nullptr);
        g_bFailing = g_bTableFailing = false;
        // What the log says once the commit returned, before any other open.
        const char cState = NewestState(*f);
        WriteOutcome(sCommitter, {told.bMade ? "made" : "refused", std::string(1, cState), told.sMessage});
        return 0;
      });
      ASSERT_TRUE(committer.Started());
      ASSERT_TRUE(committer.Paused()) << "the commit did not come to its commit point";

      // The second process, in that moment: its edit waits a moment only.
      xqtest::PausingChild second([&] {
        XqLockWait::SetTimeout(300);
        std::unique_ptr<XqFile> f;
        Told first, then;
        first.sMessage = MessageOf([&] {
          f = d.open(sPath, 3);
          DeleteThree(d, *f);
        });
        first.bMade = first.sMessage == xqtest::kNoException;
        xqtest::PausingChild::PauseHere();
        XqLockWait::SetTimeout(10000);
        if (!first.bMade) {
          // Refused: as a program would, again on the object it has (counted
          // again when the table changed under it), else on a new one.
          then.sMessage = MessageOf([&] {
            if (!f) f = d.open(sPath, 3);
            try {
              DeleteThree(d, *f);
            } catch (XqException& e) {
              if (std::string(e.GetErrorMessage()).find("refresh it") == std::string::npos) throw;
              f->Refresh();
              DeleteThree(d, *f);
            }
          });
          then.bMade = then.sMessage == xqtest::kNoException;
        }
        f.reset();
        WriteOutcome(sSecond, {first.bMade ? "made" : "refused", first.sMessage, then.bMade ? "made" : "refused",
                               then.sMessage});
        return 0;
      });
      ASSERT_TRUE(second.Started());
      ASSERT_TRUE(second.Paused()) << "the second process ended before its second try";
      // The commit goes on: killed, or its log write failing.
      ASSERT_TRUE(committer.Resume());
      const int iCommitter = committer.Wait();
      if (c.then == AtCommitPoint::kKilled) {
        ASSERT_EQ(xqtest::EndOf(iCommitter), xqtest::ChildEnd::kKilled) << iCommitter;
      } else {
        ASSERT_EQ(xqtest::EndOf(iCommitter), xqtest::ChildEnd::kFinished) << iCommitter;
      }
      ASSERT_TRUE(second.Resume());
      ASSERT_EQ(xqtest::EndOf(second.Wait()), xqtest::ChildEnd::kFinished);

      const std::vector<std::string> secondSaid = ReadOutcome(sSecond);
      ASSERT_EQ(secondSaid.size(), 4u);
      const bool bSecondMade = secondSaid[0] == "made" || secondSaid[2] == "made";
      // Made at last, once the commit has ended.
      EXPECT_TRUE(bSecondMade) << secondSaid[1] << " / " << secondSaid[3];

      std::unique_ptr<XqFile> f;
      ASSERT_EQ(MessageOf([&] { f = d.open(sPath, 3); }), xqtest::kNoException);
      const char cState = NewestState(*f);
      f.reset();
      EXPECT_NE(cState, '?');
      const bool bWhole = cState == 'C';
      if (c.then != AtCommitPoint::kKilled) {
        const std::vector<std::string> said = ReadOutcome(sCommitter);
        ASSERT_GE(said.size(), 3u);
        // A failed log write is the commit's failure, said with its reason.
        EXPECT_EQ(said[0], "refused") << said[2];
        EXPECT_FALSE(bWhole) << said[2];
        EXPECT_TRUE(said[2].find("Input/output error") != std::string::npos ||
                    said[2].find("No space left on device") != std::string::npos)
            << said[2];
        // An undo left to the next open leaves the log as it was: not marked
        // rolled back (nor failed) before that open has undone it.
        if (said[2].find("until the next writable open") != std::string::npos) {
          EXPECT_TRUE(said[1] == "?" || said[1] == "C") << said[1] << ": " << said[2];
          EXPECT_EQ(cState, said[1] == "?" ? 'F' : 'R');
        } else {
          EXPECT_NE(said[2].find("its edits were undone"), std::string::npos) << said[2];
        }
      }
      Ids expected = OneToN(3);
      if (bWhole) expected = {2, 3, 90};
      if (bSecondMade) expected.erase(std::remove(expected.begin(), expected.end(), 3), expected.end());
      Ids now = Read(d, sPath);
      std::sort(now.begin(), now.end());
      EXPECT_EQ(now, expected) << "log " << cState << "; second: " << secondSaid[1] << " / " << secondSaid[3];
      EXPECT_EQ(LeftOvers(sPath), "");
    });
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCommittingDriver, CommitPointTest, ::testing::ValuesIn(CommittingDrivers()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return TestName(info.param); });

// ---- The edges of a commit: its lock's end, and its inverse file ----

// A commit's edits (an append of 90 and a delete of record 1) made three
// ways: a logged commit, one under the caller's own write lock (made whole
// by the caller's unlock), and a plain run under a write lock.
struct Way {
  const char* sName;
  bool bLogged;
  void (*run)(const Driver& d, XqFile& f);
};
// A step that fails leaves the lock to go all the same, as a program's
// scope would let it go.
void UnderWriteLock(XqFile& f, const std::function<void()>& edits) {
  f.Lock(XqFile::kLockWrite);
  try {
    edits();
  } catch (XqException&) {
    try {
      f.Unlock(XqFile::kLockWrite);
    } catch (XqException&) {
    }
    throw;
  }
  f.Unlock(XqFile::kLockWrite);
}
const Way kWays[] = {
    {"a logged commit", true, [](const Driver& d, XqFile& f) { LoggedCommit(d, f); }},
    {"a logged commit under the caller's write lock", true,
     [](const Driver& d, XqFile& f) { UnderWriteLock(f, [&] { LoggedCommit(d, f); }); }},
    {"a run under a write lock", false,
     [](const Driver& d, XqFile& f) {
       UnderWriteLock(f, [&] {
         std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
         d.put(*r, 90);
         AddRecord(f, *r);
         f.DataDelete(1, nullptr);
       });
     }},
};

const Ids kBefore{1, 2, 3};
const Ids kAfter{2, 3, 90};

// The ids now, in order, once an open has put back what was left.
Ids SortedIds(const Driver& d, const std::string& sPath) {
  Ids ids = Read(d, sPath);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The log's say after the next writable open (which settles what a kill or
// a failure left): committed exactly where the table holds the edits, and
// nothing left committing.
void ExpectTheLogAgrees(const Driver& d, const std::string& sPath, const Ids& now, const Ids& after = kAfter) {
  std::unique_ptr<XqFile> f = d.open(sPath, 3);
  const char cState = NewestState(*f);
  f.reset();
  EXPECT_NE(cState, '?');
  EXPECT_EQ(cState == 'C', now == after) << "log " << cState << "; " << ::testing::PrintToString(now);
}

// Fails the calls FailAtCall picks; of the unlocks, those of the table's
// byte ranges alone count (the log's walks take and give back many).
bool FailAtCallOrTableUnlock(xqport::IoCall call, int iFile, const char* sPath) {
  if (call == xqport::IoCall::kUnlock && NameOf(iFile, nullptr) != g_sTable) return true;
  return FailAtCall(call, iFile, sPath);
}

// Fails the unlocks of the log's byte ranges alone, the one FailAtCall picks.
bool FailAtLogUnlock(xqport::IoCall call, int iFile, const char* sPath) {
  if (call != xqport::IoCall::kUnlock || !NameOf(iFile, nullptr).ends_with(".xlg")) return true;
  return FailAtCall(call, iFile, sPath);
}

// Whether the table's data file was written since the hook was set: a
// failure of a commit after that says what became of its edits.
bool g_bTableWritten = false;
xqport::IoHook g_countingHook = &FailAtCallOrTableUnlock;
bool NotingTableWrites(xqport::IoCall call, int iFile, const char* sPath) {
  const bool bAllowed = g_countingHook(call, iFile, sPath);
  if (bAllowed && call == xqport::IoCall::kWrite && NameOf(iFile, sPath) == g_sTable) g_bTableWritten = true;
  if (!bAllowed && g_bTableWritten && g_inject.sCall.find("; once the table was written") == std::string::npos)
    g_inject.sCall += "; once the table was written";
  return bAllowed;
}

// A logged commit's own failure once its edits began says what became of
// them: they stand, they were undone (the commit's failure, or a rollback
// that could not be performed), or they stay for the next open to undo.
bool SaysWhatBecameOfTheEdits(const std::string& sMessage) {
  for (const char* s : {"stand", "undone", "stay until", "The commit failed", "canceled"})
    if (sMessage.find(s) != std::string::npos) return true;
  return false;
}

// What a failure injected into one of kWays left: the caller is told what
// stands (an edit reported made or standing is there, one reported undone
// is not), a logged commit's own failure once the table was written says
// which, and the log agrees with the table.
void ExpectToldWhatStands(const Driver& d, const Way& way, const std::string& sPath, const Outcome& o) {
  ExpectTheReason(o, sPath);
  Case([&] {
    const Ids now = SortedIds(d, sPath);
    const bool bRunPart = !way.bLogged && now == Ids{1, 2, 3, 90};
    EXPECT_TRUE(now == kBefore || now == kAfter || bRunPart) << o << "; " << ::testing::PrintToString(now);
    const bool bToldStands = o.bMade || o.sMessage.find("stand") != std::string::npos;
    const bool bToldUndone =
        o.sMessage.find("undone") != std::string::npos && o.sMessage.find("stay until") == std::string::npos;
    EXPECT_EQ(bToldStands, now == kAfter) << o;
    if (bToldUndone) {
      EXPECT_EQ(now, kBefore) << o;
    }
    if (way.bLogged) ExpectTheLogAgrees(d, sPath, now);
    // (The caller's unlock that ends a batch fails as undoing it.)
    if (&way == &kWays[0] && !o.bMade && o.sCall.find("once the table was written") != std::string::npos) {
      EXPECT_TRUE(SaysWhatBecameOfTheEdits(o.sMessage)) << o;
    }
    EXPECT_EQ(LeftOvers(sPath), "") << o;
  });
}

// Each way of committing (the logged ones alone where asked), a failure
// injected by the hook at every file call it counts: the caller is told
// what stands (an edit reported made or standing is there, one reported
// undone is not), and the log agrees with the table.
class CommitEdgeTest : public CommitPointTest {
 protected:
  void ExpectEveryWayToldWhatStands(xqport::IoHook hook, bool bLoggedOnly) {
    const Driver& d = TheDriver();
    for (const Way& way : kWays) {
      if (bLoggedOnly && !way.bLogged) continue;
      SCOPED_TRACE(way.sName);
      FailAtEveryFileCall(
          m_tmp.Path("outcome"),
          [&] {
            const std::string sPath = FreshOpened(d);
            g_sTable = fs::path(sPath).filename().string();
            return sPath;
          },
          [&](const std::string& sPath) { return d.open(sPath, 3); },
          [&](XqFile& f) {
            // A lock kept by a failed unlock is not waited for long.
            XqLockWait::SetTimeout(200);
            g_countingHook = hook;
            g_bTableWritten = false;
            way.run(d, f);
          },
          [&](const std::string& sPath, const Outcome& o) { ExpectToldWhatStands(d, way, sPath, o); }, false,
          &NotingTableWrites, true);
    }
  }
};

// The table's unlocks included (after its commit point, the last of them
// comes once the edits are whole).
TEST_P(CommitEdgeTest, AFailureAtEveryCallSaysWhatStandsAndTheLogAgrees) {
  ExpectEveryWayToldWhatStands(&FailAtCallOrTableUnlock, false);
}

// The unlocks of the log's byte ranges failing, each in turn (the walks of
// the commit, and of its settling after the caller's unlock).
TEST_P(CommitEdgeTest, TheLogsUnlocksFailingSayWhatStandsAndTheLogAgrees) {
  ExpectEveryWayToldWhatStands(&FailAtLogUnlock, true);
}

// The caller's own edit (an append of 80) under its write lock, then a
// logged commit under the same lock: one batch, whole or undone together.
void OwnEditThenLoggedCommit(const Driver& d, XqFile& f) {
  UnderWriteLock(f, [&] {
    std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
    d.put(*r, 80);
    AddRecord(f, *r);
    f.Refresh();  // the object counts the record it appended
    LoggedCommit(d, f);
  });
}

// The logged commits killed at every file call, the caller's unlock
// included: after the next open the log agrees with the table. Where the
// caller's own edits came first under its lock, a kill before the unlock
// leaves the batch's journal to put the table back to before them, and
// the commit's inverses are not applied over it.
TEST_P(CommitEdgeTest, KilledAtEveryCallTheLogAgreesAfterTheNextOpen) {
  const Driver& d = TheDriver();
  const Way ownFirst{"the caller's own edit, then a logged commit under its write lock", true,
                     &OwnEditThenLoggedCommit};
  std::vector<std::pair<const Way*, Ids>> ways;
  for (const Way& way : kWays)
    if (way.bLogged) ways.emplace_back(&way, kAfter);
  ways.emplace_back(&ownFirst, Ids{2, 3, 80, 90});
  for (const auto& [pWay, after] : ways) {
    const Way& way = *pWay;
    SCOPED_TRACE(way.sName);
    KillAtEveryFileCall(
        [&] { return FreshOpened(d); }, [&](const std::string& sPath) { return d.open(sPath, 3); },
        [&](XqFile& f) { way.run(d, f); },
        [&](const std::string& sPath, bool bFinished) {
          Case([&] {
            d.open(sPath, 3).reset();  // puts back what the kill left
            const Ids now = SortedIds(d, sPath);
            EXPECT_TRUE(now == kBefore || now == after) << ::testing::PrintToString(now);
            if (bFinished) {
              EXPECT_EQ(now, after);
            }
            ExpectTheLogAgrees(d, sPath, now, after);
            EXPECT_EQ(LeftOvers(sPath), "");
          });
        });
  }
}

// From the inverse file's first write on, every write fails as on a full
// disk (names are still made and removed).
bool g_bDiskFull = false;
bool FullFromTheInverseFile(xqport::IoCall call, int iFile, const char* sPath) {
  const bool bWrite = call == xqport::IoCall::kWrite || call == xqport::IoCall::kSetLength;
  if (bWrite && NameOf(iFile, sPath).rfind("Yv_", 0) == 0) g_bDiskFull = true;
  if (!g_bDiskFull || !bWrite) return true;
  errno = ENOSPC;
  return false;
}

// A logged commit whose inverse file cannot be written from its first
// write on: the commit fails saying why, never that the table is suspect
// (its journal puts it back, now or at the next open), and once the table
// is put back the log says the commit was not made.
TEST_P(CommitEdgeTest, AnInverseFileFullFromItsFirstWriteFailsTheCommitAndTheLogSettles) {
  const Driver& d = TheDriver();
  Case([&] {
    const std::string sPath = FreshOpened(d);
    const std::string sOutcome = m_tmp.Path("outcome");
    const int iStatus = xqtest::InChild([&] {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      g_bDiskFull = false;
      xqport::SetIoHook(&FullFromTheInverseFile);
      const std::string sMessage = MessageOf([&] { LoggedCommit(d, *f); });
      const bool bFull = g_bDiskFull;
      try {
        f.reset();
      } catch (XqException&) {
      }
      xqport::SetIoHook(nullptr);
      WriteOutcome(sOutcome, {bFull ? "full" : "not full", sMessage});
      return 0;
    });
    ASSERT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFinished) << iStatus;
    const std::vector<std::string> said = ReadOutcome(sOutcome);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0], "full");
    EXPECT_NE(said[1].find("No space left on device"), std::string::npos) << said[1];
    EXPECT_EQ(said[1].find("backup"), std::string::npos) << said[1];
    EXPECT_EQ(said[1].find("suspect"), std::string::npos) << said[1];
    const Ids now = SortedIds(d, sPath);
    EXPECT_EQ(now, kBefore);
    ExpectTheLogAgrees(d, sPath, now);
    EXPECT_EQ(LeftOvers(sPath), "");
  });
}

// ---- Several logged commits under one write lock of the caller's ----

// Under one write lock, logged commits numbered 1, 2 (and 3): the first
// appends 90 and deletes record 1, the second appends 91, the third 92; the
// one that fails on its own also deletes a record that is not there.
struct Batch {
  const char* sName;
  int iCommits;
  int iFailing;  // the commit that fails on its own (0: none)
};
const Batch kBatches[] = {{"two commits, the second failing on its own", 2, 2},
                          {"three commits, the third failing on its own", 3, 3}};

std::string g_sSaid;  // where a batch writes what each step was told

// Runs the steps under one write lock as a program would: a failed step is
// ended and the next one goes on; the lock goes at the end. Each step's
// outcome and the unlock's are written to g_sSaid (the lock's refusal
// alone where it was refused).
void RunUnderOneLock(XqFile& f, const std::vector<std::function<void()>>& steps) {
  const std::string sLock = MessageOf([&] { f.Lock(XqFile::kLockWrite); });
  if (sLock != xqtest::kNoException) {
    WriteOutcome(g_sSaid, {"lock: " + sLock});
    return;
  }
  std::vector<std::string> said;
  for (const auto& step : steps) said.push_back(MessageOf(step));
  said.push_back(MessageOf([&] { f.Unlock(XqFile::kLockWrite); }));
  WriteOutcome(g_sSaid, said);
}

// The batch's commits under one lock, each ended, failed or not.
void RunBatch(const Driver& d, XqFile& f, const Batch& b) {
  std::vector<std::function<void()>> steps;
  for (int i = 1; i <= b.iCommits; ++i) {
    steps.push_back([&, i] {
      CommitLogged(
          f, "one of a batch",
          [&](XqTransactionNew& t) {
            std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
            d.put(*r, 89 + i);
            f.AppendRecord(&t, r.get());
            if (i == 1) {
              XqDeleteAction remove(1);
              t.AddAction(f, remove);
            }
            if (i == b.iFailing) {
              XqDeleteAction remove(99);
              t.AddAction(f, remove);
            }
          },
          static_cast<uint32_t>(i));
    });
  }
  RunUnderOneLock(f, steps);
}

// Whether a step of a batch was told it stands: it returned and so did the
// batch's end, or its message says it stands.
bool ToldStands(const std::string& sStep, const std::string& sEnd) {
  const bool bEndStands = sEnd == xqtest::kNoException || sEnd.find("stand") != std::string::npos;
  return (sStep == xqtest::kNoException && bEndStands) || sStep.find("stand") != std::string::npos;
}

// Whether commit i's edits are in the table, by the id it appended.
bool Stands(const Ids& now, int i) { return std::find(now.begin(), now.end(), 89 + i) != now.end(); }

// The table as the commits that stand leave it.
Ids IdsWith(const std::vector<bool>& stands) {
  Ids ids = kBefore;
  if (stands[1]) ids.erase(ids.begin());
  for (size_t i = 1; i < stands.size(); ++i)
    if (stands[i]) ids.push_back(static_cast<int32_t>(89 + i));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// After the next writable open: each commit's record says committed exactly
// where its edits stand, and none is left committing; the table holds each
// commit whole or not at all, the one failing on its own never, and the
// commit's files are gone. Returns which stand (from 1), by the id each
// appended.
std::vector<bool> ExpectEachCommitAgrees(const Driver& d, const std::string& sPath, const Batch& b) {
  std::map<uint32_t, char> states;
  {
    std::unique_ptr<XqFile> f = d.open(sPath, 3);
    XqFileTransactionLog& log = *f->GetTransactionLog();
    for (auto it = log.GetTransactions().begin(); !it->AtEnd(); ++*it) states[(**it).GetNumber()] = (**it).GetStatus();
  }
  const Ids now = SortedIds(d, sPath);
  std::vector<bool> stands(static_cast<size_t>(b.iCommits) + 1, false);
  for (int i = 1; i <= b.iCommits; ++i) stands[static_cast<size_t>(i)] = Stands(now, i);
  EXPECT_EQ(now, IdsWith(stands));
  if (b.iFailing != 0) {
    EXPECT_FALSE(stands[static_cast<size_t>(b.iFailing)]);
  }
  for (int i = 1; i <= b.iCommits; ++i) {
    SCOPED_TRACE("commit " + std::to_string(i));
    const auto found = states.find(static_cast<uint32_t>(i));
    if (found == states.end()) {
      EXPECT_FALSE(stands[static_cast<size_t>(i)]);
      continue;
    }
    EXPECT_NE(found->second, '?');
    EXPECT_EQ(found->second == 'C', stands[static_cast<size_t>(i)]) << "log " << found->second;
  }
  EXPECT_EQ(LeftOvers(sPath), "");
  return stands;
}

// What each commit of a batch run under a failure was told, against what
// the table holds: its caller was told it stands (its commit returned and
// the unlock did, or a message says it stands) exactly where it stands, and
// the log agrees with the table for every commit. A later commit that fails
// never takes an earlier one with it.
void FailTheBatchAtEveryCall(const Driver& d, const Batch& b, const std::string& sOutcome,
                             const std::function<std::string()>& fresh, xqport::IoHook hook) {
  SCOPED_TRACE(b.sName);
  FailAtEveryFileCall(
      sOutcome,
      [&] {
        fs::remove(g_sSaid);
        const std::string sPath = fresh();
        g_sTable = fs::path(sPath).filename().string();
        return sPath;
      },
      [&](const std::string& sPath) { return d.open(sPath, 3); },
      [&](XqFile& f) {
        XqLockWait::SetTimeout(200);
        RunBatch(d, f, b);
      },
      [&](const std::string& sPath, const Outcome& o) {
        Case([&] {
          const std::vector<std::string> said = ReadOutcome(g_sSaid);
          SCOPED_TRACE(::testing::PrintToString(said));
          const std::vector<bool> stands = ExpectEachCommitAgrees(d, sPath, b);
          ASSERT_FALSE(said.empty()) << o;
          if (said[0].rfind("lock: ", 0) == 0) return;
          ASSERT_EQ(said.size(), static_cast<size_t>(b.iCommits) + 1);
          for (int i = 1; i <= b.iCommits; ++i) {
            EXPECT_EQ(ToldStands(said[static_cast<size_t>(i) - 1], said.back()), stands[static_cast<size_t>(i)])
                << "commit " << i;
          }
          if (!o.bFired) {
            for (int i = 1; i <= b.iCommits; ++i) {
              EXPECT_EQ(stands[static_cast<size_t>(i)], i != b.iFailing) << "commit " << i;
            }
          }
        });
      },
      true, hook, true);
}

// A failure injected at every file call of a batch of three commits, the
// third failing on its own (the unlocks of the table's ranges counted too).
TEST_P(CommitEdgeTest, CommitsOfOneBatchFailingAtEveryCallEachToldWhatStands) {
  const Driver& d = TheDriver();
  g_sSaid = m_tmp.Path("said");
  FailTheBatchAtEveryCall(d, kBatches[1], m_tmp.Path("outcome"), [&] { return FreshOpened(d); },
                          &FailAtCallOrTableUnlock);
}

// The unlocks of the log's ranges failing in turn (the commits' walks, and
// the settling's after the caller's unlock).
TEST_P(CommitEdgeTest, CommitsOfOneBatchWhoseLogUnlocksFailEachToldWhatStands) {
  const Driver& d = TheDriver();
  g_sSaid = m_tmp.Path("said");
  for (const Batch& b : kBatches)
    FailTheBatchAtEveryCall(d, b, m_tmp.Path("outcome"), [&] { return FreshOpened(d); }, &FailAtLogUnlock);
}

// Every file beside the table with its bytes, to show that a refusal
// changed nothing.
std::set<std::string> FilesBeside(const std::string& sPath) {
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(fs::path(sPath).parent_path()))
    files.insert(e.path().filename().string() + "=" + xqtest::ReadFile(e.path()));
  return files;
}

// The notes of a batch's later commits that a kill left beside the table
// once the batch concluded (its first commit's ".c" there), each of which
// alone says its commit's edits stand, damaged in turn: a byte flipped (a
// sample: the mark, the checksum, the first commit's digits and the zero
// bytes), the note cut short, a whole note of another batch. The next
// writable open refuses naming the inverse file and changes no file; the
// note is put back after each. Every second note (counted in iNotes) is then
// left in the form of earlier commits (its header not saying a note
// follows), which the open that follows must still settle as its writer
// meant.
void DamageEachNoteThenPutItBack(const Driver& d, const std::string& sPath, int& iNotes) {
  for (const std::string& sDigits : xqinverse::FindTransactions(sPath)) {
    const std::string sInverse = xqinverse::For(sPath, sDigits).sInverse;
    const int iFile = xqport::OpenFile(sInverse.c_str(), xqport::kOpenRead, false);
    if (iFile < 0) continue;
    const xqinverse::Contents c = xqinverse::Read(iFile, sDigits);
    xqport::CloseFile(iFile);
    if (c.sBatchOf.empty() || !fs::exists(xqinverse::For(sPath, c.sBatchOf).sConcluded)) continue;
    SCOPED_TRACE("the note of " + sDigits);
    const std::string sBytes = xqtest::ReadFile(sInverse);
    ASSERT_GE(sBytes.size(), c.ullEnd + xqinverse::kBatchNoteSize);
    std::vector<std::pair<std::string, std::string>> damaged;
    for (const uint64_t u : {0, 3, 4, 7, 8, 20, 24, 25, 31}) {
      std::string s = sBytes;
      s[c.ullEnd + u] = static_cast<char>(s[c.ullEnd + u] ^ 1);
      damaged.emplace_back("byte " + std::to_string(u) + " flipped", s);
    }
    for (const uint64_t u : {0, 8, 31})
      damaged.emplace_back("cut to " + std::to_string(u), sBytes.substr(0, c.ullEnd + u));
    std::string sOther = c.sBatchOf;
    sOther.back() = sOther.back() == '9' ? '0' : static_cast<char>(sOther.back() + 1);
    std::string sNote;
    xqinverse::PutBatchNote(sNote, sOther);
    damaged.emplace_back("a note of another batch", sBytes.substr(0, c.ullEnd) + sNote);
    for (const auto& [sHow, sDamaged] : damaged) {
      SCOPED_TRACE(sHow);
      xqtest::WriteFile(sInverse, sDamaged);
      const std::set<std::string> before = FilesBeside(sPath);
      const std::string sMessage = MessageOf([&] { d.open(sPath, 3).reset(); });
      EXPECT_NE(sMessage.find("\"" + sInverse + "\""), std::string::npos) << sMessage;
      EXPECT_NE(sMessage.find("batch note"), std::string::npos) << sMessage;
      // An open that went on has settled the commit by the damaged note.
      if (sMessage == xqtest::kNoException) return;
      EXPECT_EQ(FilesBeside(sPath), before);
      xqtest::WriteFile(sInverse, sBytes);
    }
    if (++iNotes % 2 == 0) {
      std::string sHeader;
      xqinverse::PutHeader(sHeader, c.sId, c.before, true);
      xqtest::WriteFile(sInverse, sHeader + sBytes.substr(sHeader.size()));
    }
  }
}

// The batches killed at every file call, the caller's unlock and the
// settling of the log after it included: after the next open every
// commit's record agrees with the table. Where the kill left a later
// commit's note as the only word on whether its edits stand, that note
// damaged first refuses the open until it is put back.
TEST_P(CommitEdgeTest, CommitsOfOneBatchKilledAtEveryCallTheLogAgreesAfterTheNextOpen) {
  const Driver& d = TheDriver();
  g_sSaid = m_tmp.Path("said");
  for (const Batch& b : kBatches) {
    SCOPED_TRACE(b.sName);
    int iNotes = 0;
    KillAtEveryFileCall(
        [&] { return FreshOpened(d); }, [&](const std::string& sPath) { return d.open(sPath, 3); },
        [&](XqFile& f) { RunBatch(d, f, b); },
        [&](const std::string& sPath, bool bFinished) {
          Case([&] {
            DamageEachNoteThenPutItBack(d, sPath, iNotes);
            d.open(sPath, 3).reset();  // puts back what the kill left
            const std::vector<bool> stands = ExpectEachCommitAgrees(d, sPath, b);
            if (bFinished) {
              for (int i = 1; i <= b.iCommits; ++i) {
                EXPECT_EQ(stands[static_cast<size_t>(i)], i != b.iFailing) << "commit " << i;
              }
            }
          });
        });
  }
}

// From the hook's setting on, the first write (or the first and every
// call after it, as on a full disk) fails.
Failure g_fromNow{};
bool g_bFromNowFired = false;
bool FailFromNow(xqport::IoCall call, int, const char*) {
  const bool bWrite = call == xqport::IoCall::kWrite || call == xqport::IoCall::kSetLength;
  if (!(g_bFromNowFired ? g_fromNow.bOnward : bWrite)) return true;
  g_bFromNowFired = true;
  errno = g_fromNow.iErrno;
  return false;
}

// Under one write lock of the caller's: a logged commit (1: append 90,
// delete record 1), the caller's own append of 80 failing (once, or the
// disk full from it on; a driver that holds appends until the lock goes
// fails later), a second logged commit (2: append 91); then the
// batch ends by Unlock, by Close, or by the object's going alone, under
// std::unique_ptr or by plain delete. The process never ends abnormally;
// what Unlock or Close says of the batch (nothing, or that it stands,
// against undone) is what the table holds, and so is each commit's word;
// after the next open the log agrees with the table for each commit.
TEST_P(CommitEdgeTest, ABatchWithAFailedEditEndsByEveryWayWithoutEndingTheProcessAndSaysWhatStands) {
  const Driver& d = TheDriver();
  enum class End { kUnlock, kClose, kReset, kDelete };
  const struct {
    const char* sName;
    End end;
  } ends[] = {{"Unlock, then the owner's reset", End::kUnlock},
              {"Close, then the owner's reset", End::kClose},
              {"the owner's reset alone", End::kReset},
              {"a plain delete alone", End::kDelete}};
  const std::string sSaid = m_tmp.Path("said");
  for (const Failure& failure : kFailures) {
    for (const auto& end : ends) {
      SCOPED_TRACE(std::string(failure.sName) + "; " + end.sName);
      const std::string sPath = FreshOpened(d);
      fs::remove(sSaid);
      const int iStatus = xqtest::InChild([&] {
        std::vector<std::string> said;
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        XqLockWait::SetTimeout(200);
        f->Lock(XqFile::kLockWrite);
        const auto commit = [&](int i) {
          return MessageOf([&] {
            XqTransactionNew* t = f->StartTransaction(static_cast<uint32_t>(i), "one of a batch");
            try {
              std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
              d.put(*r, 89 + i);
              f->AppendRecord(t, r.get());
              if (i == 1) {
                XqDeleteAction remove(1);
                t->AddAction(*f, remove);
              }
              t->Commit();
            } catch (XqException&) {
              try {
                f->EndTransaction(t);
              } catch (XqException&) {
              }
              throw;
            }
            f->EndTransaction(t);
          });
        };
        said.push_back(commit(1));
        g_fromNow = failure;
        g_bFromNowFired = false;
        xqport::SetIoHook(&FailFromNow);
        said.push_back(MessageOf([&] {
          std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
          d.put(*r, 80);
          AddRecord(*f, *r);
          f->Refresh();
        }));
        if (!failure.bOnward) xqport::SetIoHook(nullptr);
        said.push_back(commit(2));
        switch (end.end) {
          case End::kUnlock:
            said.push_back(MessageOf([&] { f->Unlock(XqFile::kLockWrite); }));
            f.reset();
            break;
          case End::kClose:
            said.push_back(MessageOf([&] { f->Close(); }));
            f.reset();
            break;
          case End::kReset:
            f.reset();
            break;
          case End::kDelete:
            delete f.release();
            break;
        }
        xqport::SetIoHook(nullptr);
        WriteOutcome(sSaid, said);
        return 0;
      });
      ASSERT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFinished) << iStatus;
      const std::vector<std::string> said = ReadOutcome(sSaid);
      SCOPED_TRACE(::testing::PrintToString(said));
      Case([&] {
        std::map<uint32_t, char> states;
        {
          std::unique_ptr<XqFile> f = d.open(sPath, 3);
          XqFileTransactionLog& log = *f->GetTransactionLog();
          for (auto it = log.GetTransactions().begin(); !it->AtEnd(); ++*it)
            states[(**it).GetNumber()] = (**it).GetStatus();
        }
        const Ids now = SortedIds(d, sPath);
        const bool bOwn = std::find(now.begin(), now.end(), 80) != now.end();
        std::vector<bool> stands{false, Stands(now, 1), Stands(now, 2)};
        Ids expected = IdsWith(stands);
        if (bOwn) expected.push_back(80);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(now, expected);
        for (int i = 1; i <= 2; ++i) {
          SCOPED_TRACE("commit " + std::to_string(i));
          const auto found = states.find(static_cast<uint32_t>(i));
          const char cState = found == states.end() ? 0 : found->second;
          EXPECT_NE(cState, '?');
          EXPECT_EQ(cState == 'C', stands[static_cast<size_t>(i)]) << "log " << cState;
        }
        ASSERT_GE(said.size(), 3u);
        if (said.size() == 4) {
          const std::string& sEnd = said[3];
          const bool bEndStands = sEnd == xqtest::kNoException || sEnd.find("stand") != std::string::npos;
          for (int i = 1; i <= 2; ++i) {
            const std::string& sCommit = said[static_cast<size_t>(i == 1 ? 0 : 2)];
            const bool bTold =
                (sCommit == xqtest::kNoException && bEndStands) || sCommit.find("stand") != std::string::npos;
            EXPECT_EQ(bTold, stands[static_cast<size_t>(i)]) << "commit " << i;
          }
        }
        EXPECT_EQ(LeftOvers(sPath), "");
      });
    }
  }
}

// ---- An edit whose own put-back fails, under the caller's write lock ----

// A logged commit whose first action moves the file's tail where the
// format lets it: record 5 of 12 made longer and a record appended, or
// record 10 made shorter and the first deleted. (The clustered driver
// keeps a modify's key: its text changes instead.)
struct TailCommit {
  const char* sName;
  uint32_t ulRecord;
  int32_t lId;
  const char* sText;
  bool bAppend;
};
const TailCommit kTailCommits[] = {{"a lengthening modify and an append", 5, 5000, "a longer text", true},
                                   {"a shortening modify and a delete", 10, 7, "y", false}};

Ids IdsAfterTail(const Driver& d, const TailCommit& c) {
  Ids ids = OneToN(12);
  if (std::string(d.sName) != "clustered") ids[c.ulRecord - 1] = c.lId;
  if (c.bAppend) ids.push_back(90);
  else ids.erase(ids.begin());
  std::sort(ids.begin(), ids.end());
  return ids;
}

void CommitTail(const Driver& d, XqFile& f, const TailCommit& c) {
  CommitLogged(f, c.sName, [&](XqTransactionNew& t) {
    std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
    f.GotoRecord(c.ulRecord, r.get());
    if (dynamic_cast<PADFileClustered*>(&f) != nullptr)
      r->PutAlpha(1, c.sText);
    else
      d.put(*r, c.lId);
    XqModifyAction modify(static_cast<int32_t>(c.ulRecord), *r);
    t.AddAction(f, modify);
    if (c.bAppend) {
      std::unique_ptr<XqFileRecord> added(f.GetNewRecord());
      d.put(*added, 90);
      f.AppendRecord(&t, added.get());
    } else {
      XqDeleteAction remove(1);
      t.AddAction(f, remove);
    }
  });
}

// From the table's iFrom-th data write on, every write fails: with EIO on
// writes alone (a bad region of the disk), or with ENOSPC on writes and
// creates (a full disk). The edit's put-back from memory fails too.
struct FailingOn {
  const char* sName;
  int iErrno;
  bool bCreates;
};
const FailingOn kFailingOn[] = {{"writes alone failing with EIO", EIO, false},
                                {"a full disk", ENOSPC, true}};
FailingOn g_failingOn{};
int g_iFromDataWrite = 0;
int g_iDataWrites = 0;
bool g_bWritesFail = false;
bool FailFromADataWrite(xqport::IoCall call, int iFile, const char* sPath) {
  if (!g_bWritesFail && call == xqport::IoCall::kWrite && NameOf(iFile, sPath) == g_sTable &&
      ++g_iDataWrites >= g_iFromDataWrite)
    g_bWritesFail = true;
  if (!g_bWritesFail) return true;
  const bool bFails = call == xqport::IoCall::kWrite ||
                      (g_failingOn.bCreates && (call == xqport::IoCall::kSetLength || call == xqport::IoCall::kCreate));
  if (!bFails) return true;
  errno = g_failingOn.iErrno;
  return false;
}

// The commit under the caller's write lock, every write failing from each
// of the table's data writes in turn: where the edit's own put-back fails,
// the batch is given up, and its end (Unlock or Close) says the edits were
// undone, never that they stand; the next open gives the table as before
// the commit, whole, or as after it where both the commit and the end said
// so, with the log agreeing and nothing left beside it.
TEST_P(CommitEdgeTest, AnEditWhosePutBackFailsGivesTheCallersBatchUpAndItsEndSaysUndone) {
  const Driver& d = TheDriver();
  const std::string sSaid = m_tmp.Path("said");
  for (const TailCommit& c : kTailCommits) {
    for (const FailingOn& failing : kFailingOn) {
      for (const bool bClose : {false, true}) {
        bool bPast = false;
        for (int iFrom = 1; !bPast && iFrom < 100; ++iFrom) {
          SCOPED_TRACE(std::string(c.sName) + "; " + failing.sName + "; from data write " + std::to_string(iFrom) +
                       (bClose ? "; Close" : "; Unlock"));
          const std::string sPath = Fresh(d, 12);
          d.open(sPath, 3).reset();
          g_sTable = fs::path(sPath).filename().string();
          fs::remove(sSaid);
          const int iStatus = xqtest::InChild([&] {
            std::unique_ptr<XqFile> f = d.open(sPath, 3);
            XqLockWait::SetTimeout(200);
            f->Lock(XqFile::kLockWrite);
            g_failingOn = failing;
            g_iFromDataWrite = iFrom;
            g_iDataWrites = 0;
            g_bWritesFail = false;
            xqport::SetIoHook(&FailFromADataWrite);
            std::vector<std::string> said;
            said.push_back(MessageOf([&] { CommitTail(d, *f, c); }));
            if (bClose)
              said.push_back(MessageOf([&] { f->Close(); }));
            else
              said.push_back(MessageOf([&] { f->Unlock(XqFile::kLockWrite); }));
            f.reset();
            xqport::SetIoHook(nullptr);
            said.push_back(g_bWritesFail ? "fired" : "not fired");
            WriteOutcome(sSaid, said);
            return 0;
          });
          ASSERT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFinished) << iStatus;
          const std::vector<std::string> said = ReadOutcome(sSaid);
          SCOPED_TRACE(::testing::PrintToString(said));
          ASSERT_EQ(said.size(), 3u);
          bPast = said[2] == "not fired";
          Case([&] {
            Ids now;
            try {
              now = SortedIds(d, sPath);
            } catch (std::exception& e) {
              ADD_FAILURE() << "the table does not read: " << e.what();
              return;
            }
            const Ids after = IdsAfterTail(d, c);
            EXPECT_TRUE(now == OneToN(12) || now == after) << ::testing::PrintToString(now);
            const bool bToldMade = said[0] == xqtest::kNoException && said[1] == xqtest::kNoException;
            EXPECT_EQ(bToldMade, now == after);
            if (said[0] != xqtest::kNoException && said[1] != xqtest::kNoException) {
              EXPECT_TRUE(said[1].find("undone") != std::string::npos || said[1].find("given up") != std::string::npos);
            }
            if (bPast) {
              EXPECT_TRUE(bToldMade);
            }
            ExpectTheLogAgrees(d, sPath, now, after);
            EXPECT_EQ(LeftOvers(sPath), "");
          });
        }
        EXPECT_TRUE(bPast);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCommittingDriver, CommitEdgeTest, ::testing::ValuesIn(CommittingDrivers()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return TestName(info.param); });

// ---- A clustered run written in parts ----

// A clustered table of the keys 1000, 1010, ... 1190 with texts of 1500
// bytes: a leaf holds a few, so that a few dozen edits under a small run
// budget are written in parts.
std::string WideClustered(const std::string& sDir) {
  fs::create_directories(sDir);
  const std::string sPath = sDir + "/t.xqf";
  xqtest::CreateKeyTextClustered(sPath, 1500);
  PADFileClustered file(sPath.c_str(), 3);
  std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
  for (int32_t k = 1000; k < 1200; k += 10) {
    r->PutLong(0, k);
    r->PutAlpha(1, "old");
    file.DataAdd(r.get());
  }
  return sPath;
}

std::map<int32_t, std::string> WideContents(const std::string& sPath) {
  PADFileClustered file(sPath.c_str(), 1);
  return xqtest::KeyTexts(file);
}

// A run under Lock(write): each step puts one key's text, by an add of a
// new key or a change of one that is there; the run ends by Unlock or by
// Close.
struct PartsRun {
  const char* sName;
  uint64_t ullBudget;
  std::vector<std::pair<int32_t, bool>> steps;  // key, and whether it is added
};

std::vector<PartsRun> PartsRuns() {
  PartsRun adds{"adds past the end, each part written whole", 64 * 1024, {}};
  for (int32_t k = 2000; k < 2030; ++k) adds.steps.emplace_back(k, true);
  PartsRun changes{"changes in place, the parts under one journal kept to the end", 16 * 1024, {}};
  for (int32_t k : {1070, 1000, 1150, 1030, 1190, 1110, 1040, 1160, 1080, 1120, 1010, 1180, 1060, 1130})
    changes.steps.emplace_back(k, false);
  return {adds, changes};
}

std::string PartsText(int32_t k) { return "run " + std::to_string(k); }

class ClusteredRunInPartsTest : public EditDisciplineTest,
                                public ::testing::WithParamInterface<std::tuple<std::string, bool>> {};

// A failure injected at every file call of the run (every part's writing,
// and its end's): an edit told made is in the reopened table wherever the
// run's end said nothing; wherever one is missing, the end said the run was
// undone. An edit told failed left nothing (unless it says it stands).
TEST_P(ClusteredRunInPartsTest, AFailureAtEveryCallLosesNoEditToldMadeUnlessTheEndSaysSo) {
  PartsRun run;
  for (const PartsRun& r : PartsRuns())
    if (r.sName == std::get<0>(GetParam())) run = r;
  const bool bClose = std::get<1>(GetParam());
  const std::string sSaid = m_tmp.Path("said");
  const std::string sBase = WideClustered(m_tmp.Path("base"));
  FailAtEveryFileCall(
      m_tmp.Path("outcome"),
      [&] {
        fs::remove(sSaid);
        const std::string sDir = m_tmp.Path("set" + std::to_string(++m_iSet));
        fs::create_directories(sDir);
        for (const char* ext : {".xqf", ".xqx", ".xqs"})
          fs::copy_file(fs::path(sBase).replace_extension(ext), fs::path(sDir + "/t").replace_extension(ext));
        return sDir + "/t.xqf";
      },
      [&](const std::string& sPath) -> std::unique_ptr<XqFile> {
        return std::make_unique<PADFileClustered>(sPath.c_str(), 3);
      },
      [&](XqFile& f) {
        PADFileClustered::SetRunBudget(run.ullBudget);
        XqLockWait::SetTimeout(200);
        std::vector<std::string> said;
        const std::string sLock = MessageOf([&] { f.Lock(XqFile::kLockWrite); });
        if (sLock != xqtest::kNoException) {
          WriteOutcome(sSaid, {"lock: " + sLock});
          return;
        }
        for (const auto& [k, bAdd] : run.steps) {
          said.push_back(MessageOf([&, k = k, bAdd = bAdd] {
            std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
            r->PutLong(0, k);
            r->PutAlpha(1, PartsText(k).c_str());
            if (bAdd)
              f.DataAdd(r.get());
            else
              f.DataUpdate(r.get(), nullptr);
          }));
          ++g_iSteps;
        }
        said.push_back(MessageOf([&] {
          if (bClose)
            f.Close();
          else
            f.Unlock(XqFile::kLockWrite);
        }));
        WriteOutcome(sSaid, said);
      },
      [&](const std::string& sPath, const Outcome& o) {
        Case([&] {
          const std::vector<std::string> said = ReadOutcome(sSaid);
          SCOPED_TRACE(::testing::PrintToString(said));
          PADFileClustered(sPath.c_str(), 3).Close();  // puts back what the failure left
          const std::map<int32_t, std::string> now = WideContents(sPath);
          ASSERT_FALSE(said.empty()) << o;
          if (said[0].rfind("lock: ", 0) == 0) {
            EXPECT_EQ(now, WideContents(sBase));
            return;
          }
          ASSERT_EQ(said.size(), run.steps.size() + 1) << o;
          const std::string& sEnd = said.back();
          bool bMissing = false;
          for (size_t i = 0; i < run.steps.size(); ++i) {
            const int32_t k = run.steps[i].first;
            const auto found = now.find(k);
            const bool bThere = found != now.end() && found->second == PartsText(k);
            SCOPED_TRACE("key " + std::to_string(k));
            if (said[i] == xqtest::kNoException) {
              bMissing = bMissing || !bThere;
              if (sEnd == xqtest::kNoException) {
                EXPECT_TRUE(bThere);
              }
            } else if (said[i].find("stand") == std::string::npos) {
              EXPECT_FALSE(bThere) << said[i];
            }
            // The record that was there before stays, changed or not.
            if (!run.steps[i].second) {
              EXPECT_TRUE(found != now.end());
            }
          }
          if (bMissing) {
            EXPECT_NE(sEnd.find("undone"), std::string::npos);
          }
          for (int32_t k = 1000; k < 1200; k += 10) EXPECT_EQ(now.count(k), 1u) << k;
          EXPECT_EQ(LeftOvers(sPath), "");
        });
      });
}

INSTANTIATE_TEST_SUITE_P(
    Clustered, ClusteredRunInPartsTest,
    ::testing::Combine(::testing::Values(std::string(PartsRuns()[0].sName), std::string(PartsRuns()[1].sName)),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<std::string, bool>>& info) {
      const std::string& sRun = std::get<0>(info.param);
      return TestName(sRun.substr(0, sRun.find(',')) + (std::get<1>(info.param) ? "_ended_by_Close" : "_ended_by_Unlock"));
    });

// ---- Committers with blobs side by side ----

class BlobCommittersTest : public BlobDriverTest {};

// The records a transaction adds: three, keyed by process and transaction.
int32_t IdOf(int p, int t, int k) { return (p + 1) * 1000 + t * 10 + k; }

// Three processes, each on one object of its own, commit transactions of
// three records with a blob each (adds by key on the clustered driver,
// appends elsewhere) while the others commit theirs: every transaction is
// committed whole, with every blob its own, and nothing else is in the table
// or its store.
TEST_P(BlobCommittersTest, ThreeProcessesCommittingTransactionsWithBlobsKeepEachWhole) {
  const BlobDriver& d = TheDriver();
  constexpr int kProcesses = 3;
  constexpr int kTransactions = 5;
  const std::string sDir = m_tmp.Path("committers");
  fs::create_directories(sDir);
  const std::string sPath = d.make(sDir + "/t");
  d.open(sPath, 3).reset();
  const bool bKeyed = std::string(d.sName) == "clustered";
  const std::vector<int> statuses =
      xqtest::InChildrenTogether(kProcesses, [&](int p, const std::function<void()>& start) {
        std::vector<std::string> outcomes;
        const std::string sMessage = MessageOf([&] {
          std::unique_ptr<XqFile> f = d.open(sPath, 3);
          start();
          for (int t = 0; t < kTransactions; ++t) {
            outcomes.push_back(MessageOf([&] {
              CommitLogged(*f, "three with blobs", [&](XqTransactionNew& transaction) {
                for (int k = 0; k < 3; ++k) {
                  const int32_t id = IdOf(p, t, k);
                  std::unique_ptr<XqFileRecord> r = BlobRecord(*f, d, id, BlobText(std::to_string(id)));
                  if (bKeyed) {
                    XqAddAction add(*r);
                    transaction.AddAction(*f, add);
                  } else {
                    f->AppendRecord(&transaction, r.get());
                  }
                }
              });
            }));
          }
        });
        if (sMessage != xqtest::kNoException) outcomes.push_back("the object: " + sMessage);
        WriteOutcome(sDir + "/outcome." + std::to_string(p), outcomes);
        return 0;
      });
  for (int iStatus : statuses) EXPECT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFinished) << iStatus;
  std::set<int32_t> expected;
  for (int p = 0; p < kProcesses; ++p) {
    const std::vector<std::string> outcomes = ReadOutcome(sDir + "/outcome." + std::to_string(p));
    EXPECT_EQ(outcomes.size(), static_cast<size_t>(kTransactions));
    for (size_t t = 0; t < outcomes.size(); ++t) {
      EXPECT_EQ(outcomes[t], xqtest::kNoException) << "process " << p << ", transaction " << t;
      if (outcomes[t] == xqtest::kNoException)
        for (int k = 0; k < 3; ++k) expected.insert(IdOf(p, static_cast<int>(t), k));
    }
  }
  Case([&] {
    std::unique_ptr<XqFile> f = d.open(sPath, 1);
    std::set<int32_t> found;
    for (const BlobRow& row : BlobRows(d, *f)) {
      EXPECT_TRUE(found.insert(row.id).second) << row;
      EXPECT_EQ(row.sBlob, BlobText(std::to_string(row.id))) << row;
    }
    EXPECT_EQ(found, expected);
    ExpectStoreAgrees(d, *f);
  });
  EXPECT_EQ(LeftOvers(sPath), "");
}

// A logged commit of records with blobs under the caller's own write lock
// (a record added, one saved over with a new blob, a record added and one
// deleted), made whole by the caller's unlock; then the object goes by
// Close or by its destructor alone. Neither says a word, the process lives
// on, the table holds every record with its own blob, the store agrees and
// the log says committed.
TEST_P(BlobCommittersTest, ACommitWithBlobsUnderTheCallersLockThenTheObjectGoesQuietly) {
  const BlobDriver& d = TheDriver();
  const bool bKeyed = std::string(d.sName) == "clustered";
  const struct {
    const char* sName;
    bool bSave;    // record 1 saved over with a new blob, else record 3 added
    bool bDelete;  // and record 1 deleted
  } edits[] = {{"a record added", false, false},
               {"a record saved over", true, false},
               {"a record added and one deleted", false, true}};
  const struct {
    const char* sName;
    bool bClose;
  } ends[] = {{"Close, then the destructor", true}, {"the destructor alone", false}};
  int iCase = 0;
  for (const auto& edit : edits) {
    for (const auto& end : ends) {
      SCOPED_TRACE(std::string(edit.sName) + "; " + end.sName);
      const std::string sDir = m_tmp.Path("underlock" + std::to_string(++iCase));
      fs::create_directories(sDir);
      const std::string sPath = d.make(sDir + "/t");
      {
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        for (int32_t id = 1; id <= 2; ++id) AddRecord(*f, *BlobRecord(*f, d, id, BlobText(std::to_string(id))));
      }
      const std::string sOutcome = sDir + "/outcome";
      const int iStatus = xqtest::InChild([&] {
        std::vector<std::string> said;
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        said.push_back(MessageOf([&] {
          f->Lock(XqFile::kLockWrite);
          CommitLogged(*f, "a blob under the caller's lock", [&](XqTransactionNew& transaction) {
            if (edit.bSave) {
              std::unique_ptr<XqFileRecord> r = BlobRecord(*f, d, 1, BlobText("1 saved"));
              f->SaveRecord(&transaction, 1, r.get());
            } else {
              std::unique_ptr<XqFileRecord> r = BlobRecord(*f, d, 3, BlobText("3"));
              if (bKeyed) {
                XqAddAction add(*r);
                transaction.AddAction(*f, add);
              } else {
                f->AppendRecord(&transaction, r.get());
              }
            }
            if (edit.bDelete) {
              XqDeleteAction remove(1);
              transaction.AddAction(*f, remove);
            }
          });
          f->Unlock(XqFile::kLockWrite);
        }));
        said.push_back(MessageOf([&] {
          if (end.bClose) f->Close();
        }));
        said.push_back(MessageOf([&] { f.reset(); }));
        WriteOutcome(sOutcome, said);
        return 0;
      });
      ASSERT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFinished) << iStatus;
      const std::vector<std::string> said = ReadOutcome(sOutcome);
      ASSERT_EQ(said.size(), 3u);
      EXPECT_EQ(said[0], xqtest::kNoException) << "the commit";
      EXPECT_EQ(said[1], xqtest::kNoException) << "Close";
      EXPECT_EQ(said[2], xqtest::kNoException) << "the destructor";
      Case([&] {
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        std::map<int32_t, std::string> rows;
        for (const BlobRow& row : BlobRows(d, *f)) rows[row.id] = row.sBlob;
        std::map<int32_t, std::string> expected{{1, BlobText("1")}, {2, BlobText("2")}};
        if (edit.bSave) expected[1] = BlobText("1 saved");
        if (!edit.bSave) expected[3] = BlobText("3");
        if (edit.bDelete) expected.erase(1);
        EXPECT_EQ(rows, expected);
        // The store counts each record's blob once; the blob saved over or
        // deleted is freed, or left at count 0 for the next edit's publish
        // to free.
        std::map<int32_t, int32_t> named;
        for (const BlobRow& row : BlobRows(d, *f)) ++named[row.lBlob];
        XqBlobFile& store = *f->GetBlobFile();
        for (int32_t lId = 1; lId <= store.GetNumberOfDescriptors(); ++lId) {
          if (!store.IsInUse(lId)) continue;
          EXPECT_EQ(store.GetDescriptor(lId).GetReferenceCount(), named.count(lId) != 0 ? named[lId] : 0)
              << "BLOB " << lId;
        }
        for (const auto& [lId, iCount] : named) EXPECT_TRUE(store.IsInUse(lId)) << "BLOB " << lId;
        EXPECT_EQ(NewestState(*f), 'C');
      });
      EXPECT_EQ(LeftOvers(sPath), "");
    }
  }
}

// The number of the record of the id in the object's view, 0 when none.
int32_t NumberOfId(const BlobDriver& d, XqFile& f, int32_t id) {
  const std::vector<BlobRow> rows = BlobRows(d, f);
  for (size_t n = 0; n < rows.size(); ++n)
    if (rows[n].id == id) return static_cast<int32_t>(n) + 1;
  return 0;
}

// Under one write lock of the caller's, on records 1, 2, 3 with a blob each:
// the caller's own add of 10, a logged commit (1: adds 20, deletes record
// 1), the caller's own save of 2 with a new blob, a logged commit (2: adds
// 30, saves 3 with a new blob, then deletes a record that is not there,
// failing on its own, so that its undo meets the failure too), each with a
// blob of its own; a failure injected at every file call, the table's
// unlocks included, EIO once and ENOSPC onward in turn. After the next open
// every caller's word (each step's, the unlock's) agrees with the table: a
// step told it stands is there whole, with its blobs, one told failed,
// whatever its rollback said, has none of its edits; the store counts
// exactly the records' blobs, and the log says committed exactly for the
// commits that stand.
TEST_P(BlobCommittersTest, ABatchOfCommitsAndOwnEditsWithBlobsFailingAtEveryCallEachToldWhatStands) {
  const BlobDriver& d = TheDriver();
  const bool bKeyed = std::string(d.sName) == "clustered";
  g_sSaid = m_tmp.Path("said");
  const auto add = [&](XqFile& f, XqTransactionNew& t, int32_t id) {
    std::unique_ptr<XqFileRecord> r = BlobRecord(f, d, id, BlobText(std::to_string(id)));
    if (bKeyed) {
      XqAddAction action(*r);
      t.AddAction(f, action);
    } else {
      f.AppendRecord(&t, r.get());
    }
  };
  const std::vector<std::function<void(XqFile&)>> steps{
      [&](XqFile& f) {
        AddRecord(f, *BlobRecord(f, d, 10, BlobText("10")));
        f.Refresh();  // the object counts the record it appended
      },
      [&](XqFile& f) {
        CommitLogged(
            f, "one of a batch with blobs",
            [&](XqTransactionNew& t) {
              add(f, t, 20);
              XqDeleteAction remove(NumberOfId(d, f, 1));
              t.AddAction(f, remove);
            },
            1);
      },
      [&](XqFile& f) { f.DataModify(NumberOfId(d, f, 2), BlobRecord(f, d, 2, BlobText("2 saved")).get(), nullptr); },
      [&](XqFile& f) {
        CommitLogged(
            f, "one of a batch with blobs",
            [&](XqTransactionNew& t) {
              add(f, t, 30);
              f.SaveRecord(&t, NumberOfId(d, f, 3), BlobRecord(f, d, 3, BlobText("3 saved")).get());
              XqDeleteAction remove(99);
              t.AddAction(f, remove);
            },
            2);
      }};
  FailAtEveryFileCall(
      m_tmp.Path("outcome"),
      [&] {
        fs::remove(g_sSaid);
        const std::string sDir = m_tmp.Path("set" + std::to_string(++m_iSet));
        fs::create_directories(sDir);
        const std::string sPath = d.make(sDir + "/t");
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        for (int32_t id = 1; id <= 3; ++id) AddRecord(*f, *BlobRecord(*f, d, id, BlobText(std::to_string(id))));
        g_sTable = fs::path(sPath).filename().string();
        return sPath;
      },
      [&](const std::string& sPath) { return d.open(sPath, 3); },
      [&](XqFile& f) {
        XqLockWait::SetTimeout(200);  // a lock kept by a failed unlock is not waited for long
        std::vector<std::function<void()>> run;
        for (const auto& step : steps) run.push_back([&] { step(f); });
        RunUnderOneLock(f, run);
      },
      [&](const std::string& sPath, const Outcome& o) {
        const std::vector<std::string> said = ReadOutcome(g_sSaid);
        SCOPED_TRACE(::testing::PrintToString(said));
        Case([&] {
          std::unique_ptr<XqFile> f = d.open(sPath, 3);
          std::map<uint32_t, char> states;
          XqFileTransactionLog& log = *f->GetTransactionLog();
          for (auto it = log.GetTransactions().begin(); !it->AtEnd(); ++*it)
            states[(**it).GetNumber()] = (**it).GetStatus();
          std::map<int32_t, std::string> rows;
          for (const BlobRow& row : BlobRows(d, *f)) rows[row.id] = row.sBlob;
          ExpectStoreAgrees(d, *f, true);
          // Which steps stand, each by a mark of its own; the table must
          // then hold each of them whole.
          const std::vector<bool> stands{rows.count(10) != 0, rows.count(20) != 0,
                                         rows.count(2) != 0 && rows[2] == BlobText("2 saved"), rows.count(30) != 0};
          std::map<int32_t, std::string> expected;
          for (int32_t id = 1; id <= 3; ++id) expected[id] = BlobText(std::to_string(id));
          if (stands[0]) expected[10] = BlobText("10");
          if (stands[1]) {
            expected[20] = BlobText("20");
            expected.erase(1);
          }
          if (stands[2]) expected[2] = BlobText("2 saved");
          if (stands[3]) {
            expected[30] = BlobText("30");
            expected[3] = BlobText("3 saved");
          }
          EXPECT_EQ(rows, expected);
          for (uint32_t i = 1; i <= 2; ++i) {
            const auto found = states.find(i);
            const char cState = found == states.end() ? 0 : found->second;
            EXPECT_NE(cState, '?') << "commit " << i;
            EXPECT_EQ(cState == 'C', stands[2 * i - 1]) << "commit " << i << ", log " << cState;
          }
          EXPECT_EQ(LeftOvers(sPath), "");
          ASSERT_FALSE(said.empty()) << o;
          if (said[0].rfind("lock: ", 0) == 0) {
            EXPECT_EQ(stands, std::vector<bool>(4, false));
            return;
          }
          ASSERT_EQ(said.size(), steps.size() + 1);
          for (size_t k = 0; k < steps.size(); ++k) {
            EXPECT_EQ(ToldStands(said[k], said.back()), stands[k]) << "step " << k + 1;
          }
          if (!o.bFired) {
            EXPECT_EQ(stands, (std::vector<bool>{true, true, true, false}));
          }
        });
      },
      true, &FailAtCallOrTableUnlock, true);
}

INSTANTIATE_TEST_SUITE_P(EveryBlobDriver, BlobCommittersTest, ::testing::ValuesIn(BlobDriverNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return TestName(info.param); });

// ---- The program's exit with a table object alive ----

// A table object the program owns in a static, or has leaked: its
// destructor runs after the library's own static objects were built, so
// among the last at the exit.
std::unique_ptr<XqFile> g_pOwned;
XqFile* g_pLeaked = nullptr;

// How the program ends once its batch is made, with the object still
// holding the write lock.
enum class ProgramEnd { kExit, kReturnFromMain, kLeaked };
struct ExitWay {
  const char* sName;
  ProgramEnd end;
};
const ExitWay kExitWays[] = {{"std::exit with the object in a static owner", ProgramEnd::kExit},
                             {"a return from main with the object in a static owner", ProgramEnd::kReturnFromMain},
                             {"the object leaked, then std::exit", ProgramEnd::kLeaked}};

// The rows: every driver, and every driver with blobs.
std::vector<std::string> ExitRows() {
  std::vector<std::string> rows;
  for (const Driver& d : Drivers()) rows.push_back(d.sName);
  for (const BlobDriver& d : BlobDrivers()) rows.push_back(std::string(d.sName) + " with blobs");
  return rows;
}

// A failure at one call (and every later one, as on a full disk) for a
// child that ends by the exit: its state is plain words, which the exit
// leaves whole (the test's own strings are destroyed before the table
// object's destructor runs at the exit). The first failure makes the file
// sFiredAt: the parent's word that the batch had a call past it.
struct ExitFailure {
  int iAt = 0;
  int iCalls = 0;
  int iErrno = 0;
  bool bOnward = false;
  bool bFired = false;
  char sFiredAt[4096] = {};
};
ExitFailure g_exitFailure;
bool FailAtCallThroughTheExit(xqport::IoCall, int, const char*) {
  ExitFailure& x = g_exitFailure;
  ++x.iCalls;
  if (x.iCalls < x.iAt || (x.iCalls > x.iAt && !x.bOnward)) return true;
  if (!x.bFired) {
    x.bFired = true;
    if (FILE* pFired = std::fopen(x.sFiredAt, "w")) std::fclose(pFired);
  }
  errno = x.iErrno;
  return false;
}

class ProgramExitTest : public EditDisciplineTest, public ::testing::WithParamInterface<std::string> {
 protected:
  bool Blobs() const { return GetParam().ends_with(" with blobs"); }
  std::string DriverName() const { return Blobs() ? GetParam().substr(0, GetParam().size() - 11) : GetParam(); }
  const Driver& Plain() {
    for (const Driver& d : m_drivers)
      if (DriverName() == d.sName) return d;
    throw std::logic_error("no driver " + GetParam());
  }
  const BlobDriver& WithBlobs() {
    for (const BlobDriver& d : m_blobDrivers)
      if (DriverName() == d.sName) return d;
    throw std::logic_error("no driver " + GetParam());
  }
  // A fresh table (ids 1..3, or empty with blobs), opened and closed once.
  std::string FreshTable() {
    std::string sPath;
    if (Blobs()) {
      const std::string sDir = m_tmp.Path(std::string("set") + std::to_string(++m_iSet));
      fs::create_directories(sDir);
      sPath = WithBlobs().make(sDir + "/t");
    } else {
      sPath = Fresh(Plain(), 3);
    }
    Open(sPath, 3).reset();
    return sPath;
  }
  std::unique_ptr<XqFile> Open(const std::string& sPath, int32_t lFlags) {
    return Blobs() ? WithBlobs().open(sPath, lFlags) : Plain().open(sPath, lFlags);
  }
  // A record of the id (with its blob).
  std::unique_ptr<XqFileRecord> Record(XqFile& f, int32_t id) {
    if (Blobs()) return BlobRecord(f, WithBlobs(), id, BlobText(std::to_string(id)));
    std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
    Plain().put(*r, id);
    return r;
  }
  bool Commits() { return Blobs() || Plain().bEditsByNumber; }
  // The batch under the object's write lock, kept: the caller's own append
  // of 80, then (where the driver commits) a logged commit appending 90
  // (and deleting the first record where there is one). Each step may
  // fail where a failure is injected.
  void Batch(XqFile& f) {
    MessageOf([&] { f.Lock(XqFile::kLockWrite); });
    MessageOf([&] {
      std::unique_ptr<XqFileRecord> r = Record(f, 80);
      AddRecord(f, *r);
      f.Refresh();
    });
    if (!Commits()) return;
    MessageOf([&] {
      CommitLogged(f, "before the exit", [&](XqTransactionNew& t) {
        std::unique_ptr<XqFileRecord> r = Record(f, 90);
        f.AppendRecord(&t, r.get());
        if (!Blobs()) {
          XqDeleteAction remove(1);
          t.AddAction(f, remove);
        }
      });
    });
  }
  // The ids the table holds, sorted (and the store agreeing with blobs).
  Ids IdsNow(const std::string& sPath) {
    Ids ids;
    if (Blobs()) {
      std::unique_ptr<XqFile> f = Open(sPath, 1);
      for (const BlobRow& row : BlobRows(WithBlobs(), *f)) {
        EXPECT_EQ(row.sBlob, BlobText(std::to_string(row.id)));
        ids.push_back(row.id);
      }
    } else {
      ids = Read(Plain(), sPath);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Runs the batch in a child that then ends as way says, with the hook
  // (if any) failing calls from the batch's start; the child works in
  // sWork, where nothing may appear. Answers its wait status.
  int RunAndEnd(const std::string& sPath, const std::string& sWork, const ExitWay& way, xqport::IoHook hook) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(sWork.c_str()) != 0) _exit(4);
      const auto actingMain = [&]() -> int {
        std::unique_ptr<XqFile> f = Open(sPath, 3);
        XqLockWait::SetTimeout(200);
        if (hook != nullptr) xqport::SetIoHook(hook);
        Batch(*f);
        if (way.end == ProgramEnd::kLeaked)
          g_pLeaked = f.release();
        else
          g_pOwned = std::move(f);
        if (way.end != ProgramEnd::kReturnFromMain) std::exit(0);
        return 0;
      };
      int iCode = 3;
      try {
        iCode = actingMain();
      } catch (...) {
        iCode = 2;
      }
      std::exit(iCode);  // as the C runtime does with what main returns
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    return iStatus;
  }
  // What the exit left: the child ended with status 0; no file appeared
  // in its working folder, and none beside the table but the table's own;
  // the next open finds the table whole (before the batch, or after it
  // where the object's end made it whole; before it where the object was
  // never destroyed and nothing failed), without a NUL byte in a text
  // file, the log agreeing, and nothing left of the batch.
  void ExpectTheExitLeftTheTableWhole(const std::string& sPath, const std::string& sWork, const ExitWay& way,
                                      int iStatus, bool bFailures) {
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "wait status " << iStatus;
    for (const auto& e : fs::directory_iterator(sWork)) ADD_FAILURE() << "made in the working folder: " << e.path();
    const auto expectOwnNames = [&] {
      for (const auto& e : fs::directory_iterator(fs::path(sPath).parent_path())) {
        const std::string sName = e.path().filename().string();
        const bool bPrintable = std::all_of(sName.begin(), sName.end(), [](char c) { return c > ' ' && c < 127; });
        EXPECT_TRUE(bPrintable && (sName.rfind("t.", 0) == 0 || sName.rfind("t-", 0) == 0 ||
                                   sName.rfind("Yv_", 0) == 0 || sName.rfind(".t.", 0) == 0))
            << "a file nobody named: " << ::testing::PrintToString(sName);
      }
    };
    expectOwnNames();
    if (DriverName() == "comma-separated") {
      const std::string sBytes = xqtest::ReadFile(sPath);
      EXPECT_EQ(sBytes.find('\0'), std::string::npos) << "a NUL byte in " << sPath;
    }
    Case([&] {
      char cState = 0;
      {
        std::unique_ptr<XqFile> f = Open(sPath, 3);  // settles what the exit left
        if (Commits()) cState = NewestState(*f);
      }
      const Ids now = IdsNow(sPath);
      Ids before = Blobs() ? Ids{} : OneToN(3);
      Ids after = before;
      after.push_back(80);
      if (Commits()) {
        after.push_back(90);
        if (!Blobs()) after.erase(after.begin());
      }
      std::sort(after.begin(), after.end());
      const bool b80 = std::find(now.begin(), now.end(), 80) != now.end();
      const bool b90 = std::find(now.begin(), now.end(), 90) != now.end();
      if (!bFailures) {
        EXPECT_TRUE(now == before || now == after) << ::testing::PrintToString(now);
        if (way.end == ProgramEnd::kLeaked) {
          EXPECT_EQ(now, before);
        }
      } else {
        // Whatever failed, each step whole or not at all.
        Ids expected = before;
        if (b90) {
          expected.push_back(90);
          if (!Blobs()) expected.erase(expected.begin());
        }
        if (b80) expected.push_back(80);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(now, expected);
      }
      if (Commits()) {
        EXPECT_NE(cState, '?');
        EXPECT_EQ(cState == 'C', b90) << "log " << cState << "; " << ::testing::PrintToString(now);
      }
      EXPECT_EQ(LeftOvers(sPath), "");
      expectOwnNames();
    });
  }
  std::vector<Driver> m_drivers = Drivers();
  std::vector<BlobDriver> m_blobDrivers = BlobDrivers();
};

// With no failure: each way of ending the program, the object holding its
// write lock after a batch.
TEST_P(ProgramExitTest, AnExitWithATableObjectAliveLeavesTheTableWholeAndTheLogAgreeing) {
  for (const ExitWay& way : kExitWays) {
    SCOPED_TRACE(way.sName);
    const std::string sPath = FreshTable();
    const std::string sWork = m_tmp.Path(std::string("work") + std::to_string(++m_iSet));
    fs::create_directories(sWork);
    const int iStatus = RunAndEnd(sPath, sWork, way, nullptr);
    ExpectTheExitLeftTheTableWhole(sPath, sWork, way, iStatus, false);
  }
}

// A failure injected at every other file call of the batch (the two kinds
// in turn, the ways of ending the program in turn; sampled, since each
// call's child runs the whole batch and its exit), then the exit.
TEST_P(ProgramExitTest, AnExitAfterAFailureAtEveryCallLeavesTheTableWholeAndTheLogAgreeing) {
  bool bPast = false;
  for (int iCall = 1; !bPast && iCall < 1000; iCall += 2) {
    const size_t uSample = static_cast<size_t>(iCall - 1) / 2;
    const Failure& failure = kFailures[uSample % std::size(kFailures)];
    const ExitWay& way = kExitWays[uSample / std::size(kFailures) % std::size(kExitWays)];
    SCOPED_TRACE("call " + std::to_string(iCall) + ", " + failure.sName + "; " + way.sName);
    const std::string sPath = FreshTable();
    const std::string sWork = m_tmp.Path(std::string("work") + std::to_string(++m_iSet));
    fs::create_directories(sWork);
    const std::string sFired = m_tmp.Path("fired");
    fs::remove(sFired);
    g_exitFailure = ExitFailure{iCall, 0, failure.iErrno, failure.bOnward, false, {}};
    std::snprintf(g_exitFailure.sFiredAt, sizeof g_exitFailure.sFiredAt, "%s", sFired.c_str());
    const int iStatus = RunAndEnd(sPath, sWork, way, &FailAtCallThroughTheExit);
    ExpectTheExitLeftTheTableWhole(sPath, sWork, way, iStatus, true);
    bPast = !fs::exists(sFired);
  }
  EXPECT_TRUE(bPast);
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, ProgramExitTest, ::testing::ValuesIn(ExitRows()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return TestName(info.param); });

}  // namespace
