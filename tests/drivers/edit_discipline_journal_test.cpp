// The journal's own failures and a journal beside another program's file,
// the same cases for every driver: a failure (I/O error, full disk)
// injected at every call on the journal itself, the other files' calls
// going through, leaves the old files or the new after a plain edit, a
// logged commit (with blobs where the driver keeps them) and every step of
// a run under one write lock that goes on past a failed step, whether the
// run is then killed or ends its lock; a journal beside a file that another
// program put in its place or wrote over in place, differing from the
// file the journal was made for only past its first 64 KiB, is set aside
// and the file left as it is; another program's append after a killed
// edit stays, or the journal is set aside where the edit could grow the
// file; blob adds refused by a failed write leave the blob store no larger
// than the first one did.
#include <gtest/gtest.h>

#include "edit_discipline.h"

namespace {

using namespace editdiscipline;

// ---- Failures of the journal's own calls ----

// A journal under its name, a copy of one being written, or a journal
// being written that has no name yet.
bool IsJournalFile(const std::string& sFile) {
  const std::string sLeaf = fs::path(sFile).filename().string();
  return sLeaf.find("-journal") != std::string::npos || sLeaf.rfind('#', 0) == 0;
}

// FailAtCall over the journal's calls alone: the other files' calls go
// through and are not counted.
bool FailAtJournalCall(xqport::IoCall call, int iFile, const char* sPath) {
  const std::string sFile = iFile >= 0 ? xqtest::PathOfDescriptor(iFile) : std::string(sPath ? sPath : "");
  if (!IsJournalFile(sFile)) return true;
  return FailAtCall(call, iFile, sPath);
}

// The edit with the journal's calls failing (FailAtEveryFileCall installs
// the hook of every call; this one takes its place for the edit).
std::function<void(XqFile&)> WithJournalFailing(const std::function<void(XqFile&)>& edit) {
  return [edit](XqFile& f) {
    xqport::SetIoHook(&FailAtJournalCall);
    edit(f);
  };
}

class JournalFailureTest : public InjectedFailureTest {};

// Plain edits and a logged commit: refused with the reason and the old
// files back (once the next open has put back what the failure left), or
// made with the new files; a run's steps that returned kept in order, or
// none of them.
TEST_P(JournalFailureTest, AFailureAtEveryCallOfTheJournalLeavesTheOldFilesOrTheNew) {
  ExpectOldOrNewAtEveryFailure(WithJournalFailing, true);
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, JournalFailureTest, ::testing::ValuesIn(DriversAndEdits()), RowName);

// A logged transaction that gives record 2 a new blob, adds two records
// with blobs and deletes the first record.
void LoggedBlobCommit(const BlobDriver& d, XqFile& f) {
  CommitLogged(f, "a new blob, adds with blobs and a delete", [&](XqTransactionNew& t) {
    XqModifyAction modify(2, *BlobRecord(f, d, 2, BlobText("TWO")));
    t.AddAction(f, modify);
    f.AppendRecord(&t, BlobRecord(f, d, 3, BlobText("three")).get());
    f.AppendRecord(&t, BlobRecord(f, d, 4, BlobText("four")).get());
    XqDeleteAction remove(1);
    t.AddAction(f, remove);
  });
}

// The records and the blob store agree as ExpectStoreAgrees says, except
// that a blob whose last reference went at the end of a transaction may
// still be in use with no reference: the store's next write frees it.
void ExpectStoreHoldsOnlyTheRecordsBlobs(const BlobDriver& d, XqFile& f) {
  std::map<int32_t, int32_t> named;
  for (const BlobRow& row : BlobRows(d, f))
    if (row.lBlob > 0) ++named[row.lBlob];
  XqBlobFile& store = *f.GetBlobFile();
  for (int32_t lId = 1; lId <= store.GetNumberOfDescriptors(); ++lId) {
    const auto it = named.find(lId);
    const int32_t lCount = store.IsInUse(lId) ? store.GetDescriptor(lId).GetReferenceCount() : -1;
    if (it == named.end()) {
      EXPECT_LT(lCount, 1) << "BLOB " << lId << " is in use without its record";
    } else {
      EXPECT_EQ(lCount, it->second) << "BLOB " << lId << " of a record";
    }
  }
  for (const auto& [lId, iCount] : named) EXPECT_LE(lId, store.GetNumberOfDescriptors()) << "BLOB " << lId;
}

// The records' ids and blobs, whatever numbers the blobs go by.
std::vector<std::pair<int32_t, std::string>> IdsAndBlobs(const std::vector<BlobRow>& rows) {
  std::vector<std::pair<int32_t, std::string>> out;
  for (const BlobRow& r : rows) out.emplace_back(r.id, r.sBlob);
  return out;
}

class JournalFailureBlobTest : public InjectedFailureTest {};

// The same for a logged commit with blobs: the records as before or after,
// each with its blob, and the store using no blob that no record names.
// (Plain edits with blobs fail at the journal's calls among every file call
// of the suite's blob edits.)
TEST_P(JournalFailureBlobTest, AFailureAtEveryCallOfTheJournalLeavesTheOldRecordsAndBlobsOrTheNew) {
  const BlobDriver& d = TheBlobDriver();
  auto commit = [&](XqFile& f) {
    LoggedBlobCommit(d, f);
    ++g_iSteps;
  };
  std::vector<BlobRow> before, after;
  {
    const std::string sPath = FreshBlobs(d);
    before = BlobRows(d, sPath);
    commit(*d.open(sPath, 3));
    after = BlobRows(d, sPath);
    ASSERT_NE(before, after);
  }
  FailAtEveryFileCall(
      OutcomeFile(), [&] { return FreshBlobs(d); }, [&](const std::string& sPath) { return d.open(sPath, 3); },
      WithJournalFailing(commit),
      [&](const std::string& sPath, const Outcome& o) {
        ExpectTheReason(o, sPath);
        Case([&] {
          d.open(sPath, 3).reset();
          std::unique_ptr<XqFile> f = d.open(sPath, 1);
          const std::vector<BlobRow> now = BlobRows(d, *f);
          ExpectStoreHoldsOnlyTheRecordsBlobs(d, *f);
          EXPECT_EQ(now, o.bMade ? after : before) << o;
        });
      },
      true);
}

std::vector<DriverAndEdit> BlobDriversAndLoggedCommits() {
  std::vector<DriverAndEdit> rows;
  for (const BlobDriver& d : BlobDrivers()) rows.emplace_back(d.sName, "a logged commit with blobs");
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryBlobDriver, JournalFailureBlobTest, ::testing::ValuesIn(BlobDriversAndLoggedCommits()),
                         RowName);

// ---- A run that goes on past a failed step ----

// What a run under one write lock did whose steps were each tried in turn
// with one call of the journal failing: which steps returned ('1') and
// which were refused ('0'), and what ending its lock said (unless killed).
struct RunOutcome {
  bool bCrashed = false;
  int iStatus = 0;
  bool bKilled = false;
  bool bFired = false;
  std::string sSteps;
  bool bUnlocked = false;
  std::string sCall;
  std::string sMessage;  // the unlock's refusal
};
std::ostream& operator<<(std::ostream& out, const RunOutcome& o) {
  if (o.bCrashed) return out << "crashed, wait status " << o.iStatus;
  out << "steps " << o.sSteps;
  if (o.bFired) out << " with the " << o.sCall << " failed";
  if (o.bKilled) return out << ", killed";
  return out << (o.bUnlocked ? ", unlocked" : ", unlock refused: " + o.sMessage);
}

// The run in a child, opened before the failure is set. bKilled: the child
// dies once the steps are tried, its lock still held; else it ends the
// lock and the object goes as a program's would.
RunOutcome RunGoingOnFailingAt(const std::string& sOutcome, int iCall, const Failure& failure,
                               const std::function<std::unique_ptr<XqFile>()>& open,
                               const std::vector<std::function<void(XqFile&)>>& steps, bool bKilled) {
  fs::remove(sOutcome);
  const int iStatus = xqtest::InChild([&] {
    XqFile* f = open().release();
    f->Lock(XqFile::kLockWrite);
    g_inject = Injection{iCall, 0, failure, false, ""};
    xqport::SetIoHook(&FailAtJournalCall);
    std::string sSteps;
    for (const auto& step : steps) {
      try {
        step(*f);
        sSteps += '1';
      } catch (XqException&) {
        sSteps += '0';
      }
    }
    bool bUnlocked = false;
    std::string sMessage;
    if (!bKilled) {
      try {
        f->Unlock(XqFile::kLockWrite);
        bUnlocked = true;
      } catch (XqException& e) {
        sMessage = e.GetErrorMessage();
      }
      try {
        delete f;
      } catch (XqException&) {
      }
    }
    xqport::SetIoHook(nullptr);
    {
      std::ofstream out(sOutcome, std::ios::binary);
      out << sSteps << ' ' << (bUnlocked ? 1 : 0) << ' ' << (g_inject.bFired ? 1 : 0) << '\n'
          << g_inject.sCall << '\n'
          << sMessage;
    }
    if (bKilled) _exit(0);  // as a kill: nothing ends, nothing is put back
    return 0;
  });
  RunOutcome o;
  o.iStatus = iStatus;
  o.bKilled = bKilled;
  if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0 || !fs::exists(sOutcome)) {
    o.bCrashed = true;
    return o;
  }
  std::ifstream in(sOutcome, std::ios::binary);
  int iUnlocked = 0, iFired = 0;
  in >> o.sSteps >> iUnlocked >> iFired;
  in.ignore(1);
  std::getline(in, o.sCall);
  o.sMessage.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  o.bUnlocked = iUnlocked != 0;
  o.bFired = iFired != 0;
  return o;
}

// Fails each call of the journal in turn until the run makes no more,
// each time on a fresh set; the calls take the two kinds of failure and the
// two ends of the run (killed, or ending its lock) in turn, every pair of
// them once in four calls. check sees each set with the outcome.
void FailEveryJournalCallOfARunThatGoesOn(const std::string& sOutcome, const std::function<std::string()>& fresh,
                                          const std::function<std::unique_ptr<XqFile>(const std::string&)>& open,
                                          const std::vector<std::function<void(XqFile&)>>& steps,
                                          const std::function<void(const std::string&, const RunOutcome&, bool)>& check) {
  bool bPast = false;
  for (int iCall = 1; !bPast && iCall < 1000; ++iCall) {
    const Failure& failure = kFailures[static_cast<size_t>(iCall - 1) % std::size(kFailures)];
    const bool bKilled = (iCall - 1) / 2 % 2 == 0;
    SCOPED_TRACE("call " + std::to_string(iCall) + ", " + failure.sName + (bKilled ? ", killed" : ", unlocked"));
    const std::string sPath = fresh();
    const RunOutcome o = RunGoingOnFailingAt(
        sOutcome, iCall, failure, [&] { return open(sPath); }, steps, bKilled);
    if (o.bCrashed) {
      ADD_FAILURE() << o;
      continue;
    }
    // A run that ends its lock makes the most calls: past its last, done.
    bPast = !bKilled && !o.bFired;
    check(sPath, o, bKilled);
  }
  EXPECT_TRUE(bPast);
}

// A run killed after a step refused for a failed write of the journal: the
// next open puts back every file as before the run, refusing nothing; a run
// that ends its lock keeps exactly the steps that returned, or reports that
// it was undone and keeps none.
class RunGoingOnTest : public InjectedFailureTest {};

TEST_P(RunGoingOnTest, ARunThatGoesOnPastAFailedJournalWriteKeepsItsStepsOrNone) {
  const Driver& d = TheDriver();
  std::vector<Edit> run;
  for (const InjectedEdit& e : InjectedEdits(d))
    if (e.bUnderLock) run = e.steps;
  ASSERT_FALSE(run.empty());
  std::vector<std::function<void(XqFile&)>> steps;
  for (const Edit& step : run) steps.push_back([&d, step](XqFile& f) { step.run(d, f); });
  auto fresh = [&] { return FreshOpened(d); };
  Snapshot oldFiles;
  {
    const std::string sPath = fresh();
    oldFiles = SnapshotOf(sPath);
  }
  FailEveryJournalCallOfARunThatGoesOn(
      OutcomeFile(), fresh, [&](const std::string& sPath) { return d.open(sPath, 3); }, steps,
      [&](const std::string& sPath, const RunOutcome& o, bool bKilled) {
        Case([&] {
          d.open(sPath, 3).reset();
          const Ids now = Read(d, sPath);
          const Snapshot files = SnapshotOf(sPath);
          Ids kept = OneToN(3);
          for (size_t i = 0; i < run.size(); ++i)
            if (o.sSteps[i] == '1') kept = Expected(d, run[i], kept);
          if (bKilled || !o.bUnlocked) {
            EXPECT_EQ(now, OneToN(3)) << o;
            EXPECT_TRUE(files == oldFiles) << o << "; " << Differences(oldFiles, files);
          } else {
            EXPECT_EQ(now, kept) << o;
          }
        });
      });
}

std::vector<DriverAndEdit> DriversAndRuns() {
  std::vector<DriverAndEdit> rows;
  for (const Driver& d : Drivers()) rows.emplace_back(d.sName, "run");
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, RunGoingOnTest, ::testing::ValuesIn(DriversAndRuns()), RowName);

// The same with blobs: the records as before the run, or as the steps
// that returned leave them, each with its blob, and the store using no
// blob that no record names.
class RunWithBlobsGoingOnTest : public InjectedFailureTest {};

TEST_P(RunWithBlobsGoingOnTest, ARunWithBlobsThatGoesOnPastAFailedJournalWriteKeepsItsStepsOrNone) {
  const BlobEdit& run = TheBlobEdit();
  ASSERT_TRUE(run.bUnderLock);
  const BlobDriver& d = TheBlobDriver();
  auto fresh = [&] { return FreshBlobs(d); };
  std::vector<std::function<void(XqFile&)>> steps;
  for (const auto& step : run.steps) steps.push_back([&d, step](XqFile& f) { step(d, f); });
  // The records after the steps a mask says returned, made without failures.
  std::map<std::string, std::vector<BlobRow>> states;
  auto after = [&](const std::string& sMask) {
    auto it = states.find(sMask);
    if (it != states.end()) return it->second;
    const std::string sPath = fresh();
    {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      f->Lock(XqFile::kLockWrite);
      for (size_t i = 0; i < steps.size(); ++i)
        if (sMask[i] == '1') steps[i](*f);
      f->Unlock(XqFile::kLockWrite);
    }
    return states[sMask] = BlobRows(d, sPath);
  };
  const std::vector<BlobRow> before = after(std::string(steps.size(), '0'));
  FailEveryJournalCallOfARunThatGoesOn(
      OutcomeFile(), fresh, [&](const std::string& sPath) { return d.open(sPath, 3); }, steps,
      [&](const std::string& sPath, const RunOutcome& o, bool bKilled) {
        Case([&] {
          d.open(sPath, 3).reset();
          std::unique_ptr<XqFile> f = d.open(sPath, 1);
          const std::vector<BlobRow> now = BlobRows(d, *f);
          ExpectStoreHoldsOnlyTheRecordsBlobs(d, *f);
          // A blob of a refused step may have kept the number it was
          // given: the later ones go by others.
          if (bKilled || !o.bUnlocked) {
            EXPECT_EQ(IdsAndBlobs(now), IdsAndBlobs(before)) << o;
          } else {
            EXPECT_EQ(IdsAndBlobs(now), IdsAndBlobs(after(o.sSteps))) << o;
          }
        });
      });
}

std::vector<DriverAndEdit> BlobDriversAndRuns() {
  std::vector<DriverAndEdit> rows;
  for (const BlobDriver& d : BlobDrivers()) rows.emplace_back(d.sName, "a run of edits with blobs under one write lock");
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryBlobDriver, RunWithBlobsGoingOnTest, ::testing::ValuesIn(BlobDriversAndRuns()), RowName);

// ---- A journal beside another program's file ----

// The ids 1..3 of a fresh data set grown to 4..n in one run of appends,
// so that the file holds more than 160 KiB (and no more than a journal
// samples whole); answers n.
int MakeLarge(const Driver& d, const std::string& sPath) {
  const std::string sName = d.sName;
  const int n = sName == "comma-separated"     ? 20000
                : sName == "fixed-width"       ? 24000
                : sName == "compressed-binary" ? 48000
                : sName == "gzip"              ? 24000
                                               : 2700;
  std::unique_ptr<XqFile> f = d.open(sPath, 3);
  f->Lock(XqFile::kLockWrite);
  std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
  for (int id = 4; id <= n; ++id) {
    d.put(*r, id);
    AddRecord(*f, *r);
  }
  f->Unlock(XqFile::kLockWrite);
  return n;
}

// Another program's version of a large table, differing from the one a
// killed edit's journal was made for by one byte half-way through (past
// its first and before its last 64 KiB, where the edit never wrote), put
// in place of the file (moved in: a new inode) or written over it (the
// same inode): the journal is set aside, the other file left as it is, and
// every open refused while the journal set aside lies there.
TEST_F(EditDisciplineTest, AJournalBesideAFileThatDiffersOnlyPastItsFirst64KiBIsSetAside) {
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sPath = Fresh(d, 3);
    const int n = MakeLarge(d, sPath);
    const std::string sOld = xqtest::ReadFile(sPath);
    ASSERT_GT(sOld.size(), 160u * 1024) << "too small to tell samples at the ends from samples over it all";
    ASSERT_LE(sOld.size(), 256u * 1024) << "too large for the samples to reach every byte";
    // Killed while an edit of the last record (an append where the driver
    // only appends) is written: the journal is whole, the file written.
    const std::string sJournal = XqRollbackJournal::JournalName(sPath.c_str());
    bool bLeft = false;
    for (int iCall = 1; !bLeft && iCall < 100; ++iCall) {
      const int iStatus = xqtest::InChild([&] {
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
        xqtest::KillAtFileCall(iCall);
        if (d.bEditsByNumber) {
          f->GotoRecord(static_cast<uint32_t>(n), r.get());
          if (std::string(d.sName) == "clustered")
            r->PutAlpha(1, "changed");
          else
            d.put(*r, 77);
          f->DataModify(static_cast<uint32_t>(n), r.get(), nullptr);
        } else {
          d.put(*r, 90);
          AddRecord(*f, *r);
        }
        return 0;
      });
      bLeft = xqtest::EndOf(iStatus) == xqtest::ChildEnd::kKilled && fs::exists(sJournal) &&
              xqtest::ReadFile(sPath) != sOld;
      if (!bLeft && fs::exists(sJournal)) XqRollbackJournal::Recover(sPath.c_str());
    }
    ASSERT_TRUE(bLeft) << "no kill leaves a journal beside the file written";
    std::string sOther = sOld;
    const size_t uAt = sOther.size() / 2;
    sOther[uAt] = std::isdigit(static_cast<unsigned char>(sOther[uAt])) ? (sOther[uAt] == '9' ? '8' : '9')
                                                                         : static_cast<char>(sOther[uAt] ^ 1);
    // The set as the kill left it, copied for the other case first.
    const std::string sCopyDir = m_tmp.Path(std::string("copy") + std::to_string(++m_iSet));
    fs::copy(fs::path(sPath).parent_path(), sCopyDir);
    for (const bool bMovedIn : {false, true}) {
      SCOPED_TRACE(bMovedIn ? "moved in" : "written over in place");
      const std::string sData = bMovedIn ? (fs::path(sCopyDir) / fs::path(sPath).filename()).string() : sPath;
      const std::string sThere = XqRollbackJournal::JournalName(sData.c_str());
      Case([&] {
        if (bMovedIn) {
          xqtest::WriteFile(sData + ".other", sOther);
          fs::rename(sData + ".other", sData);
        } else {
          xqtest::WriteFile(sData, sOther);
        }
        const std::string sMessage = MessageOf([&] { d.open(sData, 3); });
        EXPECT_NE(sMessage.find("made for another file"), std::string::npos) << sMessage;
        EXPECT_EQ(xqtest::ReadFile(sData), sOther) << "the other program's file is left as it is";
        EXPECT_FALSE(fs::exists(sThere));
        EXPECT_TRUE(fs::exists(sThere + "-unapplied"));
        for (int32_t lFlags : {1, 3}) {
          const std::string sAgain = MessageOf([&] { d.open(sData, lFlags); });
          EXPECT_NE(sAgain.find("set aside as \"" + sThere + "-unapplied\""), std::string::npos) << sAgain;
        }
        EXPECT_EQ(xqtest::ReadFile(sData), sOther);
      });
    }
  }
}

// ---- Another program's bytes after a killed edit ----

// A child killed in an edit of the 40 records of a fresh set, its journal
// left beside the file it wrote; then another program appends to the file.
// After an edit that kept the file's length, the next open (for reading,
// then for writing) puts the old record back and keeps the appended one.
// After one that could grow the file, appended bytes past its growth cannot
// be told from its half-written ones: the journal is set aside, the file
// left as it is and every open refused. (The clustered file's pages take
// no record another program appends.)
TEST_F(EditDisciplineTest, AnotherProgramsAppendAfterAKilledEditStaysOrTheJournalIsSetAside) {
  auto modify = [](int32_t lRecord, int32_t id) {
    return [=](const Driver& d, XqFile& f) {
      std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
      f.GotoRecord(static_cast<uint32_t>(lRecord), r.get());
      d.put(*r, id);
      f.DataModify(static_cast<uint32_t>(lRecord), r.get(), nullptr);
    };
  };
  auto append = [](const Driver& d, XqFile& f) {
    std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
    d.put(*r, 90);
    f.DataAppend(r.get());
  };
  const struct {
    const char* sName;
    std::function<void(const Driver&, XqFile&)> edit;
    bool bKeepsLength;
    std::function<bool(const Driver&)> applies;
  } cases[] = {
      {"a record modified at its own length", modify(20, 77), true, [](const Driver& d) { return d.cutFirst != nullptr; }},
      {"an append", append, false, [](const Driver& d) { return std::string(d.sName) != "clustered"; }},
      {"a record made longer", modify(2, 7777), false,
       [](const Driver& d) { return std::string(d.sName) == "comma-separated"; }},
  };
  for (const Driver& d : Drivers()) {
    // The bytes of a record of id 99 as the driver appends it.
    const std::string sModel = Fresh(d, 40);
    // A copy of the model set, as fresh.
    auto fresh = [&] {
      const std::string sDir = m_tmp.Path(std::string("copy") + std::to_string(++m_iSet));
      fs::copy(fs::path(sModel).parent_path(), sDir);
      return (fs::path(sDir) / fs::path(sModel).filename()).string();
    };
    std::string sRecord;
    {
      const std::string sPath = fresh();
      const std::string sOld = xqtest::ReadFile(sPath);
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
      d.put(*r, 99);
      AddRecord(*f, *r);
      f.reset();
      sRecord = xqtest::ReadFile(sPath).substr(sOld.size());
    }
    for (const auto& c : cases) {
      if (!c.applies(d)) continue;
      SCOPED_TRACE(std::string(d.sName) + ", " + c.sName);
      std::string sPath, sOld, sJournal;
      bool bLeft = false;
      for (int iCall = 1; !bLeft && iCall < 100; ++iCall) {
        sPath = fresh();
        sOld = xqtest::ReadFile(sPath);
        sJournal = XqRollbackJournal::JournalName(sPath.c_str());
        const int iStatus = xqtest::InChild([&] {
          std::unique_ptr<XqFile> f = d.open(sPath, 3);
          xqtest::KillAtFileCall(iCall);
          c.edit(d, *f);
          return 0;
        });
        bLeft = xqtest::EndOf(iStatus) == xqtest::ChildEnd::kKilled && fs::exists(sJournal) &&
                xqtest::ReadFile(sPath) != sOld;
      }
      ASSERT_TRUE(bLeft) << "no kill leaves a journal beside the file written";
      const std::string sAppended = c.bKeepsLength ? sRecord : sRecord + sRecord;
      xqtest::WriteFile(sPath, xqtest::ReadFile(sPath) + sAppended);
      Case([&] {
        if (c.bKeepsLength) {
          Ids ids = OneToN(40);
          ids.push_back(99);
          EXPECT_EQ(Read(d, sPath), ids) << "the first open, for reading";
          EXPECT_EQ(xqtest::ReadFile(sPath), sOld + sRecord);
          EXPECT_FALSE(XqRollbackJournal::HasLeftover(sPath.c_str()));
          std::unique_ptr<XqFile> f = d.open(sPath, 3);
          EXPECT_EQ(f->GetNumRecords(), 41u);
          return;
        }
        const std::string sLeft = xqtest::ReadFile(sPath);
        const std::string sMessage = MessageOf([&] { d.open(sPath, 1); });
        EXPECT_NE(sMessage.find("longer than its edit could make it"), std::string::npos) << sMessage;
        EXPECT_EQ(xqtest::ReadFile(sPath), sLeft) << "left as it is";
        for (int32_t lFlags : {1, 3}) {
          const std::string sAgain = MessageOf([&] { d.open(sPath, lFlags); });
          EXPECT_NE(sAgain.find("set aside as \"" + sJournal + "-unapplied\""), std::string::npos) << sAgain;
        }
        EXPECT_EQ(xqtest::ReadFile(sPath), sLeft);
      });
    }
  }
}

// ---- Room of the blob store ----

std::string g_sFailing;
// Every write of the named file fails, as on a full disk.
bool FailWritesOf(xqport::IoCall call, int iFile, const char* sPath) {
  if (call != xqport::IoCall::kWrite && call != xqport::IoCall::kSetLength) return true;
  const std::string sFile = iFile >= 0 ? xqtest::PathOfDescriptor(iFile) : std::string(sPath ? sPath : "");
  if (sFile != g_sFailing) return true;
  errno = ENOSPC;
  return false;
}

// Adds of records with blobs refused because the data file cannot be
// written leave the store as large as the first one did: the room a refused
// add took is taken again by the next. And adds that are made leave it no
// larger than its blobs and three copies of its table (the one in use, and
// the room an edit needs to spare it): the room of a table left behind is
// taken again too.
TEST_F(EditDisciplineTest, RefusedBlobAddsLeaveTheStoreAsLargeAsTheFirstDid) {
  for (const BlobDriver& d : BlobDrivers()) {
    SCOPED_TRACE(d.sName);
    Case([&] {
      const std::string sDir = m_tmp.Path(std::string("blobs") + std::to_string(++m_iSet));
      fs::create_directories(sDir);
      const std::string sPath = d.make(sDir + "/t");
      const std::string sStore = fs::path(sPath).replace_extension(".xqb").string();
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      AddRecord(*f, *BlobRecord(*f, d, 1, BlobText("one")));
      g_sFailing = fs::canonical(sPath).string();
      uintmax_t ullAfterFirst = 0;
      for (int i = 0; i < 40; ++i) {
        xqport::SetIoHook(&FailWritesOf);
        const std::string sMessage = MessageOf([&] { AddRecord(*f, *BlobRecord(*f, d, 2, BlobText("two"))); });
        xqport::SetIoHook(nullptr);
        ASSERT_NE(sMessage.find("No space left on device"), std::string::npos) << sMessage;
        f->Refresh();
        if (i == 0) ullAfterFirst = fs::file_size(sStore);
        ASSERT_EQ(fs::file_size(sStore), ullAfterFirst) << "after " << i + 1 << " refused adds";
      }
      for (int id = 2; id <= 60; ++id) AddRecord(*f, *BlobRecord(*f, d, id, BlobText(std::to_string(id))));
      XqBlobFile& store = *f->GetBlobFile();
      const uintmax_t ullTable = 12 + 16 * static_cast<uintmax_t>(store.GetNumberOfDescriptors());
      EXPECT_LE(fs::file_size(sStore), static_cast<uintmax_t>(store.GetTableOffset()) + 3 * ullTable);
      f.reset();
      EXPECT_EQ(BlobRows(d, sPath).size(), 60u);
    });
  }
}

}  // namespace
