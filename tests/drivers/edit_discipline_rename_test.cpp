// The whole-file operations that move or copy a table, the same cases for
// every driver: a rename or a copy that another object (another process)
// tries to edit meanwhile, in either order, keeps that edit out while it
// holds the files and never loses one that was reported made; after a
// rename, the object still open on the old name is refused until it opens
// the new one; an edit killed part-way before the operation is put back
// before the files move or are copied (a journal that cannot be applied
// refuses the operation, naming it); a copy killed at every file call
// leaves the source whole and no copy that opens half made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/stat.h>
#include <zlib.h>

#include "edit_discipline.h"
#include "xqprogress.h"

namespace {

using namespace editdiscipline;

// A rename to another name in the folder, or a copy to another folder.
struct Operation {
  const char* sName;
  bool bMoves;
};
constexpr Operation kOperations[] = {{"rename", true}, {"copy", false}};

std::string BaseOf(const std::string& sPath) {
  const fs::path p(sPath);
  return (p.parent_path() / p.stem()).string();
}

// Where the operation puts the table whose data file is sPath.
std::string TargetOf(const Operation& op, const std::string& sPath) {
  const fs::path p(sPath);
  if (op.bMoves) return (p.parent_path() / ("renamed" + p.extension().string())).string();
  const fs::path dir = p.parent_path().string() + "-copies";
  fs::create_directories(dir);
  return (dir / ("copy" + p.extension().string())).string();
}

// An object of the driver, closed again, as a program holds one to rename
// or copy tables with.
std::unique_ptr<XqFile> ClosedObject(const Driver& d, const std::string& sPath) {
  std::unique_ptr<XqFile> f = d.open(sPath, 1);
  f->Close();
  return f;
}

void RunOperation(XqFile& f, const Operation& op, const std::string& sPath, const std::string& sTarget) {
  if (op.bMoves)
    f.Rename(BaseOf(sTarget).c_str(), BaseOf(sPath).c_str(), nullptr);
  else
    f.Copy(BaseOf(sTarget).c_str(), BaseOf(sPath).c_str(), nullptr, fs::exists(BaseOf(sPath) + ".xqs"), true);
}

// The operation, through a closed object of the driver.
void RunOperation(const Driver& d, const Operation& op, const std::string& sPath, const std::string& sTarget) {
  RunOperation(*ClosedObject(d, sPath), op, sPath, sTarget);
}

// Pauses the operation of a child at its first call that changes a file
// (opening one for writing aside): it holds the table's files by then.
bool PauseAtFirstChange(xqport::IoCall call, int, const char*) {
  if (call != xqport::IoCall::kOpenForWriting) xqtest::PausingChild::PauseHere();
  return true;
}

bool Refused(const std::string& sMessage) { return sMessage != xqtest::kNoException; }

// A case for each driver and each operation, on a fresh table of the ids
// 1..3 (sPath) and the place the operation puts it (sTarget).
class RenameOrCopyTest : public EditDisciplineTest {
 protected:
  void ForEveryDriverAndOperation(
      const std::function<void(const Driver&, const Operation&, const std::string& sPath, const std::string& sTarget)>&
          check) {
    for (const Driver& d : Drivers()) {
      for (const Operation& op : kOperations) {
        SCOPED_TRACE(std::string(d.sName) + ", " + op.sName);
        Case([&] {
          const std::string sPath = Fresh(d, 3);
          check(d, op, sPath, TargetOf(op, sPath));
        });
      }
    }
  }
};

// The edits an object makes while another holds the table: an append,
// and where the driver has them, a modify and a delete.
// The variable-line driver, which only reads: its create makes the
// structure naming its own data file, whose lines are written by hand.
Driver VariableLine() {
  Driver d = Drivers()[1];  // the fixed-width driver's records
  d.sName = "variable-line";
  d.make = [](const std::string& sBase, int n) {
    vecXqFieldVector fields;
    fields.push_back(Field("id", 'I', 6));
    TXVFile().Create(sBase.c_str(), fields, 0, false);
    std::string s;
    for (int i = 1; i <= n; ++i) s += Padded(i, 6) + "\r\n";
    xqtest::WriteFile(sBase + ".txv", s);
    return sBase + ".txv";
  };
  d.open = [](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
    return std::make_unique<TXVFile>(sPath.c_str(), lFlags);
  };
  d.bEditsByNumber = false;
  d.bEmpty = false;
  d.cutFirst = nullptr;
  d.sevenInSecond = nullptr;
  return d;
}
bool ReadsOnly(const Driver& d) { return std::string(d.sName) == "variable-line"; }

// Every driver, and the variable-line one, for the sweeps of the whole-file
// operations it takes (copy, rename, delete).
std::vector<Driver> DriversForWholeFiles() {
  std::vector<Driver> drivers = Drivers();
  drivers.push_back(VariableLine());
  return drivers;
}

std::vector<Edit> EditsMeanwhile(const Driver& d) {
  std::vector<Edit> edits;
  for (const Edit& e : Edits())
    if (Applies(d, e) && !e.bEmpty) edits.push_back(e);
  return edits;
}

// The operation first: while it holds the files, another object's edits
// wait and are refused; after a rename, the object is refused until it
// opens the new name; after a copy, its edits are made in the source and
// the copy holds the table as it was.
TEST_F(RenameOrCopyTest, AnEditWhileARenameOrACopyHoldsTheFilesIsRefusedOrKept) {
  ForEveryDriverAndOperation([&](const Driver& d, const Operation& op, const std::string& sPath,
                                 const std::string& sTarget) {
    std::unique_ptr<XqFile> other = d.open(sPath, 3);
    xqtest::PausingChild child([&] {
      xqport::SetIoHook(&PauseAtFirstChange);
      RunOperation(d, op, sPath, sTarget);
      xqport::SetIoHook(nullptr);
      return 0;
    });
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.Paused());
    XqLockWait::SetTimeout(300);
    Ids ids = OneToN(3);
    for (const Edit& e : EditsMeanwhile(d)) {
      SCOPED_TRACE(e.sName);
      const std::string sMessage = MessageOf([&] { e.run(d, *other); });
      EXPECT_TRUE(Refused(sMessage)) << "made while the " << op.sName << " held the files";
      EXPECT_NE(sMessage.find("another user"), std::string::npos) << sMessage;
    }
    EXPECT_TRUE(child.Resume());
    const int iStatus = child.Wait();
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "wait status " << iStatus;
    EXPECT_EQ(Read(d, sTarget), ids);
    for (const Edit& e : EditsMeanwhile(d)) {
      SCOPED_TRACE(e.sName);
      const std::string sMessage = MessageOf([&] { e.run(d, *other); });
      if (op.bMoves) {
        // The name no longer leads to the object's file: refused, and
        // nothing of it shows under either name.
        EXPECT_TRUE(Refused(sMessage)) << "made after the rename";
      } else {
        EXPECT_FALSE(Refused(sMessage)) << sMessage;
        if (!Refused(sMessage)) ids = Expected(d, e, ids);
      }
    }
    other.reset();
    if (op.bMoves) {
      EXPECT_FALSE(fs::exists(sPath));
      EXPECT_EQ(Read(d, sTarget), OneToN(3));
      // Opened under the new name, the object edits again.
      other = d.open(sTarget, 3);
      const Edit e = EditsMeanwhile(d).front();
      e.run(d, *other);
      other.reset();
      EXPECT_EQ(Read(d, sTarget), Expected(d, e, OneToN(3)));
    } else {
      EXPECT_EQ(Read(d, sPath), ids);
      EXPECT_EQ(Read(d, sTarget), OneToN(3));
    }
  });
}

// The edit first: a child's run of edits holds the file's lock and has
// written its bytes, its journal not yet concluded. The operation waits
// for it and is refused, leaving the set as it is; the run then ends, and
// the operation made after it carries the run's edits along.
TEST_F(RenameOrCopyTest, ARenameOrACopyWaitsForAnEditUnderWayAndKeepsIt) {
  ForEveryDriverAndOperation([&](const Driver& d, const Operation& op, const std::string& sPath,
                                 const std::string& sTarget) {
    const Edit e = EditsMeanwhile(d).front();
    const std::unique_ptr<XqFile> tool = ClosedObject(d, sPath);
    xqtest::PausingChild child([&] {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      f->Lock(XqFile::kLockWrite);
      e.run(d, *f);
      xqport::SetIoHook(&PauseAtJournalEnd);
      f->Unlock(XqFile::kLockWrite);
      xqport::SetIoHook(nullptr);
      return 0;
    });
    ASSERT_TRUE(child.Started());
    if (child.Paused()) {
      XqLockWait::SetTimeout(300);
      const std::string sMessage = MessageOf([&] { RunOperation(*tool, op, sPath, sTarget); });
      EXPECT_NE(sMessage.find("another user"), std::string::npos) << sMessage;
      EXPECT_TRUE(fs::exists(sPath));
      EXPECT_FALSE(fs::exists(sTarget));
      EXPECT_TRUE(child.Resume());
    }
    const int iStatus = child.Wait();
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "wait status " << iStatus;
    RunOperation(d, op, sPath, sTarget);
    EXPECT_EQ(Read(d, sTarget), Expected(d, e, OneToN(3)));
    EXPECT_EQ(fs::exists(sPath), !op.bMoves);
  });
}

// The locks the table's writer takes while it writes its files, on a
// descriptor of the file the name leads to now: the whole file, or the
// clustered file's edit and commit bytes. They go with the descriptor.
class WriterLocks {
 public:
  WriterLocks(const Driver& d, const std::string& sPath)
      : m_bClustered(std::string(d.sName) == "clustered"),
        m_file(xqport::OpenFile(sPath.c_str(), xqport::kOpenWrite, false)) {}
  // Taken when free now; false when another holds any of them.
  bool Try() {
    bool bAll = true;
    for (uint64_t ullByte : {PadByte(PADFileClustered::kEditLockByte), PadByte(PADFileClustered::kCommitLockByte)})
      bAll = xqport::TryLockRange(m_file.Get(), true, ullByte, m_bClustered ? 1 : 0) ==
                 xqport::LockResult::kGranted &&
             bAll;
    return bAll;
  }

 private:
  uint64_t PadByte(uint64_t ullByte) const { return m_bClustered ? ullByte : 0; }
  bool m_bClustered;
  xqport::ScopedFile m_file;
};

// Another process puts a new file under the table's name (as a program of
// an earlier release replaced a file it packed) while a rename or a copy
// waits for the old file's locks, and then lets the old file go. The hold
// granted on the old file guards nothing: the operation looks again and
// holds the file under the name, so that no writer gets that file while
// the operation acts on it.
TEST_F(RenameOrCopyTest, AHoldThatWaitedLooksAgainAndNeverActsOnAFileReplacedMeanwhile) {
  ForEveryDriverAndOperation([&](const Driver& d, const Operation& op, const std::string& sPath,
                                 const std::string& sTarget) {
    const std::unique_ptr<XqFile> tool = ClosedObject(d, sPath);
    // Taken once the child is made: its copy of the descriptor would keep them.
    const std::string sLocked = m_tmp.Path("locked" + std::to_string(m_iSet));
    xqtest::PausingChild child([&] {
      while (!fs::exists(sLocked)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      xqport::SetIoHook(&PauseAtFirstChange);
      RunOperation(*tool, op, sPath, sTarget);
      xqport::SetIoHook(nullptr);
      return 0;
    });
    ASSERT_TRUE(child.Started());
    auto oldLocks = std::make_unique<WriterLocks>(d, sPath);
    ASSERT_TRUE(oldLocks->Try());
    xqtest::WriteFile(sLocked, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the child waits for the locks
    const std::string sNew = sPath + ".new";
    fs::copy_file(sPath, sNew);
    fs::rename(sNew, sPath);
    oldLocks.reset();
    ASSERT_TRUE(child.Paused());
    EXPECT_FALSE(WriterLocks(d, sPath).Try()) << "a writer got the file under the name while the " << op.sName
                                              << " held the file it replaced";
    EXPECT_TRUE(child.Resume());
    const int iStatus = child.Wait();
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "wait status " << iStatus;
    EXPECT_EQ(Read(d, sTarget), OneToN(3));
    EXPECT_EQ(fs::exists(sPath), !op.bMoves);
  });
}

// ---- Another process at every file call of a rename ----

// What a second process does to the table being renamed: an add (record
// 90), and where the driver has them, a new password and a pack.
struct SecondAct {
  const char* sName;
  const char* sDriver;    // the one driver that has it; null: every driver
  const char* sKeyAfter;  // the table's password once the act was made ("" none)
  bool bAdds;
  std::function<void(const Driver&, XqFile&)> run;
};

std::vector<SecondAct> SecondActs() {
  return {
      {"an add", nullptr, "", true,
       [](const Driver& d, XqFile& f) {
         std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
         d.put(*r, 90);
         AddRecord(f, *r);
       }},
      {"a new password", "fixed-width", "secret", false, [](const Driver&, XqFile& f) { f.Encrypt("secret"); }},
      {"a pack", "clustered", "", false, [](const Driver&, XqFile& f) { f.PackData(); }},
  };
}

bool ActApplies(const Driver& d, const SecondAct& act) {
  return act.sDriver == nullptr || std::string(act.sDriver) == d.sName;
}

std::vector<std::string> DriverAndActNames() {
  std::vector<std::string> names;
  for (const Driver& d : Drivers())
    for (const SecondAct& act : SecondActs())
      if (ActApplies(d, act)) names.push_back(std::string(d.sName) + " / " + act.sName);
  return names;
}

// The table opened under a password ("" none).
std::unique_ptr<XqFile> OpenUnder(const Driver& d, const std::string& sPath, int32_t lFlags, const std::string& sKey) {
  if (sKey.empty()) return d.open(sPath, lFlags);
  return std::make_unique<TXDFile>(sPath.c_str(), lFlags, sKey.c_str());
}

Ids ReadUnder(const Driver& d, const std::string& sPath, const std::string& sKey) {
  return IdsIn(d, *OpenUnder(d, sPath, 1, sKey));
}

class RenameMeanwhileTest : public EditDisciplineTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    EditDisciplineTest::SetUp();
    for (const Driver& d : m_drivers)
      for (const SecondAct& act : m_acts)
        if (ActApplies(d, act) && GetParam() == std::string(d.sName) + " / " + act.sName) {
          m_pDriver = &d;
          m_pAct = &act;
        }
    ASSERT_NE(m_pAct, nullptr) << GetParam();
  }
  std::vector<Driver> m_drivers = Drivers();
  std::vector<SecondAct> m_acts = SecondActs();
  const Driver* m_pDriver = nullptr;
  const SecondAct* m_pAct = nullptr;
};

// The rename in a child paused at each of its file calls in turn. A second
// process, its object opened before the rename began or opened at the
// pause, then acts on the table by the old name, waiting as the library
// waits, while the rename goes on. Its act is refused, naming the table, or
// kept: a fresh open of the table under whichever name it has counts every
// record (the second process's add too, when it was told "made"), under the
// new password when that was made; a later edit is made; and after it
// nothing but the table's own files is in the folder (no temporary, no
// rename record, no file under the old name).
TEST_P(RenameMeanwhileTest, AnotherProcessAtEveryFileCallOfTheRename) {
  const Driver& d = *m_pDriver;
  const SecondAct& act = *m_pAct;
  const Operation& rename = kOperations[0];
  const std::string sOutcome = m_tmp.Path("act");
  bool bPast = false;
  for (int iCall = 1; !bPast && iCall < 400; ++iCall) {
    for (bool bOpenedBefore : {true, false}) {
      SCOPED_TRACE("paused at call " + std::to_string(iCall) +
                   (bOpenedBefore ? ", an object opened before" : ", an object opened at the pause"));
      const std::string sPath = Fresh(d, 3);
      d.open(sPath, 3).reset();  // what an open makes beside it is there before
      const std::string sTarget = TargetOf(rename, sPath);
      fs::remove(sOutcome);
      xqtest::PausingChild second([&] {
        std::unique_ptr<XqFile> f;
        std::string sMessage = "made";
        try {
          if (bOpenedBefore) f = d.open(sPath, 3);
          xqtest::PausingChild::PauseHere();
          if (!f) f = d.open(sPath, 3);
          act.run(d, *f);
        } catch (XqException& e) {
          sMessage = e.GetErrorMessage();
        }
        Dispose(f);
        xqtest::WriteFile(sOutcome, sMessage);
        return 0;
      });
      ASSERT_TRUE(second.Started());
      ASSERT_TRUE(second.Paused());
      g_pause = PausePoint{iCall, 0, m_tmp.Path("never")};
      xqtest::PausingChild renamer([&] {
        std::unique_ptr<XqFile> f = ClosedObject(d, sPath);
        xqport::SetIoHook(&PauseAtCall);
        RunOperation(*f, rename, sPath, sTarget);
        xqport::SetIoHook(nullptr);
        return 0;
      });
      ASSERT_TRUE(renamer.Started());
      const bool bPaused = renamer.Paused();
      EXPECT_TRUE(second.Resume());
      if (bPaused) {
        // The second process reaches its wait for the files meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(renamer.Resume());
      }
      int iStatus = renamer.Wait();
      EXPECT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFinished) << "the rename's wait status " << iStatus;
      iStatus = second.Wait();
      ASSERT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFinished) << "the second process's wait status " << iStatus;
      bPast = !bPaused;
      Case([&] {
        const std::string sMessage = xqtest::ReadFile(sOutcome);
        const bool bMade = sMessage == "made";
        if (!bMade) {
          EXPECT_TRUE(sMessage.find(BaseOf(sPath) + ".") != std::string::npos ||
                      sMessage.find(BaseOf(sTarget) + ".") != std::string::npos)
              << sMessage;
        }
        EXPECT_FALSE(fs::exists(sPath));
        EXPECT_TRUE(fs::exists(sTarget));
        const std::string sTable = fs::exists(sTarget) ? sTarget : sPath;
        const std::string sKey = bMade ? act.sKeyAfter : "";
        Ids ids = OneToN(3);
        if (bMade && act.bAdds) ids.push_back(90);
        EXPECT_EQ(ReadUnder(d, sTable, sKey), ids) << "the second process's act: " << sMessage;
        {
          std::unique_ptr<XqFile> f = OpenUnder(d, sTable, 3, sKey);
          std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
          d.put(*r, 91);
          AddRecord(*f, *r);
        }
        ids.push_back(91);
        EXPECT_EQ(ReadUnder(d, sTable, sKey), ids);
        const std::string sStem = fs::path(sTable).stem().string();
        for (const auto& entry : fs::directory_iterator(fs::path(sTable).parent_path()))
          EXPECT_EQ(entry.path().stem().string(), sStem) << "left beside the table: " << entry.path().filename();
      });
    }
  }
  EXPECT_TRUE(bPast);
}

INSTANTIATE_TEST_SUITE_P(EveryDriverAndAct, RenameMeanwhileTest, ::testing::ValuesIn(DriverAndActNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return TestName(info.param); });

// An edit killed part-way left its journal beside a data file it had
// changed. A journal that cannot be applied (damaged) refuses the
// operation, naming it, and nothing moves or is copied; whole again, it is
// applied first, so that the table renamed or copied opens whole and no
// journal is left under a name where its file no longer is.
TEST_F(RenameOrCopyTest, ARenameOrACopyAppliesALeftoverJournalFirstOrRefusesNamingIt) {
  ForEveryDriverAndOperation([&](const Driver& d, const Operation& op, const std::string& sPath,
                                 const std::string& sTarget) {
    // Made before the kill: an open would put the journal back itself.
    const std::unique_ptr<XqFile> tool = ClosedObject(d, sPath);
    const std::string sJournal = LeaveAJournal(d, sPath);
    ASSERT_FALSE(sJournal.empty()) << "no kill left a journal";
    const std::string sWhole = xqtest::ReadFile(sJournal);
    xqtest::WriteFile(sJournal, sWhole.substr(0, sWhole.size() - 1));
    const Snapshot before = SnapshotOf(sPath);
    const std::string sMessage = MessageOf([&] { RunOperation(*tool, op, sPath, sTarget); });
    EXPECT_NE(sMessage.find(sJournal), std::string::npos) << sMessage;
    EXPECT_FALSE(fs::exists(sTarget));
    const Snapshot now = SnapshotOf(sPath);
    EXPECT_TRUE(now == before) << Differences(before, now);
    xqtest::WriteFile(sJournal, sWhole);
    RunOperation(*tool, op, sPath, sTarget);
    EXPECT_EQ(Read(d, sTarget), OneToN(3));
    EXPECT_FALSE(fs::exists(sJournal));
    EXPECT_FALSE(fs::exists(XqRollbackJournal::JournalName(sTarget.c_str())));
    if (!op.bMoves) {
      EXPECT_EQ(Read(d, sPath), OneToN(3));
    }
  });
}

// The hidden temporary files in a folder (a write's, before its rename).
std::vector<std::string> HiddenFiles(const std::string& sPath) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(sPath).parent_path()))
    if (entry.path().filename().string().front() == '.') names.push_back(entry.path().filename().string());
  return names;
}

// A rename killed at every file call, with another object open on the old
// name: the data file is under one of the two names, never both, and under
// the new one once the rename ended whole. The object's append is refused
// or kept: kept, it is in the table wherever the table is. The table opens
// with every record under that name; moved, old names a kill left keep the
// structure among them (so that no table is made anew under the old name
// over the renamed one's files). After an open no temporary file is left
// beside it; a copy of it holds every record; where it had not moved, the
// rename made again moves the whole set and leaves nothing under the old
// name.
TEST_F(EditDisciplineTest, ARenameKilledAtEveryFileCallLeavesTheTableWholeUnderOneNameAndNoTemporary) {
  const Operation& rename = kOperations[0];
  const Operation& copy = kOperations[1];
  for (const Driver& d : DriversForWholeFiles()) {
    SCOPED_TRACE(d.sName);
    std::unique_ptr<XqFile> other;
    std::string sPath;  // the set of the call the kill lands at
    KillAtEveryFileCall(
        [&] {
          sPath = Fresh(d, 3);
          d.open(sPath, 3).reset();  // what an open makes beside it is there before
          other = d.open(sPath, 3);
          return sPath;
        },
        [&](const std::string& sPath) { return ClosedObject(d, sPath); },
        [&](XqFile& f) { RunOperation(f, rename, sPath, TargetOf(rename, sPath)); },
        [&](const std::string&, bool bFinished) {
          const fs::path data(sPath);
          const std::string sTarget = TargetOf(rename, sPath);
          const bool bOld = fs::exists(sPath);
          const bool bMoved = fs::exists(sTarget);
          EXPECT_NE(bOld, bMoved);
          if (bFinished) {
            EXPECT_TRUE(bMoved);
          }
          Ids ids = OneToN(3);
          if (MessageOf([&] { Edits()[0].run(d, *other); }) == xqtest::kNoException) ids = Edits()[0].after(ids);
          other.reset();
          Case([&] {
            const std::string sTable = bMoved ? sTarget : sPath;
            EXPECT_EQ(Read(d, sTable), ids);
            if (bMoved) {
              bool bLeft = false;
              for (const auto& entry : fs::directory_iterator(data.parent_path()))
                bLeft = bLeft || entry.path().stem() == data.stem();
              if (bLeft && fs::exists(BaseOf(sTarget) + ".xqs")) {
                EXPECT_TRUE(fs::exists(BaseOf(sPath) + ".xqs"));
              }
            }
            d.open(sTable, 3).reset();
            EXPECT_EQ(HiddenFiles(sPath), std::vector<std::string>());
            EXPECT_EQ(Read(d, sTable), ids);
            const std::string sCopy = TargetOf(copy, sTable);
            RunOperation(d, copy, sTable, sCopy);
            EXPECT_EQ(Read(d, sCopy), ids);
            fs::remove_all(fs::path(sCopy).parent_path());
            if (!bMoved) {
              // What the killed rename made under the new name does not
              // stand in the way of the rename tried again.
              RunOperation(d, rename, sPath, sTarget);
              EXPECT_EQ(Read(d, sTarget), ids);
              for (const auto& entry : fs::directory_iterator(data.parent_path()))
                EXPECT_NE(entry.path().stem(), data.stem()) << entry.path();
            }
          });
        });
    other.reset();
  }
}

// A rename with a failure injected at every file call (one call, or every
// call from one on, as on a full disk): refused, naming the reason, with
// the old files under the old name, or made with the new files under the
// new one, once the next open has settled what the failure left.
TEST_F(EditDisciplineTest, ARenameWithAFailureAtEveryFileCallLeavesTheOldOrTheNewFiles) {
  const Operation& rename = kOperations[0];
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    std::string sPath;
    auto fresh = [&] {
      sPath = Fresh(d, 3);
      d.open(sPath, 3).reset();  // what an open makes beside it is there before
      return sPath;
    };
    Snapshot oldFiles, newFiles;
    fresh();
    oldFiles = SnapshotOf(sPath);
    RunOperation(d, rename, sPath, TargetOf(rename, sPath));
    d.open(TargetOf(rename, sPath), 3).reset();
    newFiles = SnapshotOf(sPath);
    FailAtEveryFileCall(
        m_tmp.Path("outcome"), fresh, [&](const std::string& sFresh) { return ClosedObject(d, sFresh); },
        [&](XqFile& f) { RunOperation(f, rename, sPath, TargetOf(rename, sPath)); },
        [&](const std::string& sFresh, const Outcome& o) {
          ExpectTheReason(o, sFresh);
          Case([&] {
            const std::string sTarget = TargetOf(rename, sFresh);
            const std::string sTable = fs::exists(sTarget) ? sTarget : sFresh;
            d.open(sTable, 3).reset();
            EXPECT_EQ(Read(d, sTable), OneToN(3)) << o;
            const Snapshot files = SnapshotOf(sFresh);
            if (o.bMade) {
              EXPECT_TRUE(files == newFiles) << o << "; " << Differences(newFiles, files);
            } else {
              EXPECT_TRUE(files == oldFiles) << o << "; " << Differences(oldFiles, files);
            }
          });
        });
  }
}

// A copy killed at every file call, with another object open on the
// source: the source's files stay as they were and take that object's
// edits; the copy's data file is not there or opens with every record;
// the copy made again is whole.
TEST_F(EditDisciplineTest, ACopyKilledAtEveryFileCallLeavesTheSourceWholeAndNoHalfCopy) {
  const Operation& copy = kOperations[1];
  for (const Driver& d : DriversForWholeFiles()) {
    SCOPED_TRACE(d.sName);
    std::unique_ptr<XqFile> other;
    Snapshot before;
    std::string sPath;  // the set of the call the kill lands at
    KillAtEveryFileCall(
        [&] {
          sPath = Fresh(d, 3);
          d.open(sPath, 3).reset();  // what an open makes beside it is there before
          before = SnapshotOf(sPath);
          other = d.open(sPath, 3);
          return sPath;
        },
        [&](const std::string& sPath) { return ClosedObject(d, sPath); },
        [&](XqFile& f) { RunOperation(f, copy, sPath, TargetOf(copy, sPath)); },
        [&](const std::string&, bool bFinished) {
          const std::string sTarget = TargetOf(copy, sPath);
          Case([&] {
            const Snapshot now = SnapshotOf(sPath);
            EXPECT_TRUE(now == before) << Differences(before, now);
            if (fs::exists(sTarget)) {
              EXPECT_EQ(Read(d, sTarget), OneToN(3));
            } else {
              EXPECT_FALSE(bFinished);
            }
            Ids ids = OneToN(3);
            if (!ReadsOnly(d)) {
              const Edit e = EditsMeanwhile(d).front();
              e.run(d, *other);
              ids = Expected(d, e, ids);
            }
            other.reset();
            EXPECT_EQ(Read(d, sPath), ids);
            RunOperation(d, copy, sPath, sTarget);
            EXPECT_EQ(Read(d, sTarget), ids);
          });
          other.reset();
        });
  }
}


// ---- A table's files, and only they ----

// The entries of a folder whose stem is sStem (every entry when empty).
std::vector<std::string> EntriesOf(const std::string& sFolder, const std::string& sStem = "") {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(sFolder))
    if (sStem.empty() || entry.path().stem().string() == sStem) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The field a driver's table can be indexed on: its last.
uint16_t IndexedField(const Driver& d) {
  const std::string s = d.sName;
  return s == "comma-separated" || s == "clustered" ? 1 : 0;
}

// Whether the driver builds field indexes (the gzip driver's build of one
// ends at the end of the compressed stream).
bool BuildsIndexes(const Driver& d) { return std::string(d.sName) != "gzip"; }

// Builds the index file of the table's last field, where the driver can.
void AddIndexFile(const Driver& d, const std::string& sPath) {
  std::unique_ptr<XqFile> f = d.open(sPath, 3);
  if (BuildsIndexes(d)) f->AddIndex(IndexedField(d), false, 0, 0, nullptr, XqFile::kIndexVersion, gXqNullProgress);
}

// A table with a structure file beside a comma-separated table of the same
// stem (an export of it, say): every operation on either touches its own
// files alone. The other's files stay byte for byte (its log stays), and it
// opens with its records.
TEST_F(EditDisciplineTest, AnotherTableUnderTheSameStemKeepsItsFilesThroughEveryOperation) {
  const std::vector<Driver> drivers = Drivers();
  const Driver& csv = drivers[0];
  ASSERT_STREQ(csv.sName, "comma-separated");
  for (const Driver& d : drivers) {
    if (&d == &csv) continue;
    // On the comma-separated table, or on the one with a structure file.
    for (bool bOnCsv : {true, false}) {
      std::vector<std::string> ops = {"rename", "delete", "copy"};
      if (!bOnCsv && std::string(d.sName) == "fixed-width") ops.push_back("new password");
      if (!bOnCsv && std::string(d.sName) == "clustered") ops.push_back("pack");
      for (const std::string& sOp : ops) {
        SCOPED_TRACE(std::string(d.sName) + (bOnCsv ? ", the comma-separated table's " : ", its ") + sOp);
        Case([&] {
          const std::string sTable = Fresh(d, 3);
          const std::string sFolder = fs::path(sTable).parent_path().string();
          const std::string sBase = sFolder + "/t";
          AddIndexFile(d, sTable);
          {
            XqBlobFile store(sTable.c_str(), 3);
            const std::string sBlob = BlobText("t");
            store.AddBlob(new XqBlob(sBlob.data(), static_cast<uint32_t>(sBlob.size())));
            store.Close();
          }
          ASSERT_TRUE(fs::exists(sBase + ".xlg"));
          ASSERT_TRUE(fs::exists(sBase + ".xqb"));
          ASSERT_EQ(fs::exists(sBase + ".00" + std::to_string(IndexedField(d))), BuildsIndexes(d));
          const std::string sCsv = csv.make(sBase, 2);
          const std::unique_ptr<XqFile> tool = ClosedObject(bOnCsv ? csv : d, bOnCsv ? sCsv : sTable);
          // The files of the table acted on go where the operation puts
          // them; every other file of the folder stays as it was.
          const std::string sActed = bOnCsv ? sCsv : sTable;
          Snapshot others;
          for (const auto& [sName, sBytes] : SnapshotOf(sTable))
            if (bOnCsv ? sName != "t.csv" : sName == "t.csv") others[sName] = sBytes;
          const std::string sExtension = fs::path(sActed).extension().string();
          if (sOp == "rename") tool->Rename((sFolder + "/u").c_str(), sBase.c_str(), nullptr);
          if (sOp == "delete") tool->DeleteFile(sBase.c_str(), nullptr, true, true);
          if (sOp == "copy") tool->Copy((sFolder + "/v").c_str(), sBase.c_str(), nullptr, !bOnCsv, true);
          if (sOp == "new password") TXDFile(sTable.c_str(), 3).Encrypt("secret");
          if (sOp == "pack") d.open(sTable, 3)->PackData();
          Snapshot now;
          for (const auto& [sName, sBytes] : SnapshotOf(sTable))
            if (others.count(sName) != 0) now[sName] = sBytes;
          EXPECT_TRUE(now == others) << Differences(others, now);
          if (bOnCsv) {
            EXPECT_TRUE(fs::exists(sBase + ".xlg"));
            EXPECT_EQ(Read(d, sTable), OneToN(3));
          } else {
            EXPECT_EQ(Read(csv, sCsv), OneToN(2));
          }
          // Nothing of the other table was taken along.
          if (sOp == "rename") {
            if (bOnCsv) {
              EXPECT_EQ(EntriesOf(sFolder, "u"), std::vector<std::string>{"u.csv"});
              EXPECT_EQ(Read(csv, sFolder + "/u.csv"), OneToN(2));
            } else {
              EXPECT_EQ(Read(d, sFolder + "/u" + sExtension), OneToN(3));
            }
          }
          if (sOp == "copy" && bOnCsv) {
            EXPECT_EQ(EntriesOf(sFolder, "v"), std::vector<std::string>{"v.csv"});
          }
          if (sOp == "delete") {
            EXPECT_FALSE(fs::exists(sActed));
          }
        });
      }
    }
  }
}

// Two tables under one stem: a table with a structure of its own ("t.xqs"
// naming its data file) and a comma-separated "t.csv" without one. The
// companions under the stem (blob store, log, field indexes) are the first
// one's: every use of them by the other is refused naming the structure,
// and a create, rename or copy that would make a second table over a
// comma-separated table's companions is refused naming the one in the way.
// Whatever is refused or made, the other table's files stay byte for byte
// and it reads its own records and blobs.
TEST_F(EditDisciplineTest, TwoTablesUnderOneStemKeepEachItsOwnCompanions) {
  const std::vector<Driver> drivers = Drivers();
  const Driver& csv = drivers[0];
  ASSERT_STREQ(csv.sName, "comma-separated");
  auto csvWithBlobs = [](const std::string& sPath, int32_t lFlags) { return xqtest::OpenIdsAndNotes(sPath, lFlags); };
  // What a case does on the comma-separated table beside the structured
  // one; bRefused: it must be refused, naming the structure.
  struct CsvAct {
    const char* sName;
    bool bRefused;
    std::function<void(const std::string& sFolder)> run;
  };
  const std::vector<CsvAct> csvActs = {
      {"an open with a blob field", true,
       [&](const std::string& sFolder) { csvWithBlobs(sFolder + "/t.csv", 1).reset(); }},
      {"an append with a blob", true,
       [&](const std::string& sFolder) {
         std::unique_ptr<CSVFile> f = csvWithBlobs(sFolder + "/t.csv", 3);
         std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
         r->PutLong(0, 9);
         const std::string sBlob = BlobText("csv");
         r->PutBLOB(1, XqBlob(sBlob.data(), static_cast<uint32_t>(sBlob.size())));
         f->DataAppend(r.get());
       }},
      {"an append without a blob", true,
       [&](const std::string& sFolder) {
         std::unique_ptr<XqFile> f = csv.open(sFolder + "/t.csv", 3);
         std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
         csv.put(*r, 9);
         f->DataAppend(r.get());
       }},
      {"an index", true,
       [&](const std::string& sFolder) {
         csv.open(sFolder + "/t.csv", 1)->AddIndex(0, false, 0, 0, nullptr, XqFile::kIndexVersion, gXqNullProgress);
       }},
      {"a structure-only copy", true,
       [&](const std::string& sFolder) {
         ClosedObject(csv, sFolder + "/t.csv")->Copy((sFolder + "/v").c_str(), (sFolder + "/t").c_str(), nullptr,
                                                     true, false);
       }},
      {"a copy onto it of a table with an index", false,
       [&](const std::string& sFolder) {
         csv.make(sFolder + "/s", 4);
         csv.open(sFolder + "/s.csv", 1)->AddIndex(0, false, 0, 0, nullptr, XqFile::kIndexVersion, gXqNullProgress);
         ASSERT_TRUE(fs::exists(sFolder + "/s.000"));
         ClosedObject(csv, sFolder + "/s.csv")
             ->Copy((sFolder + "/t").c_str(), (sFolder + "/s").c_str(), nullptr, false, true);
         EXPECT_EQ(Read(csv, sFolder + "/t.csv"), OneToN(4));
       }},
      {"a rename", false,
       [&](const std::string& sFolder) {
         ClosedObject(csv, sFolder + "/t.csv")->Rename((sFolder + "/u").c_str(), (sFolder + "/t").c_str(), nullptr);
         EXPECT_EQ(EntriesOf(sFolder, "u"), std::vector<std::string>{"u.csv"});
       }},
      {"a delete", false,
       [&](const std::string& sFolder) {
         ClosedObject(csv, sFolder + "/t.csv")->DeleteFile((sFolder + "/t").c_str(), nullptr, true, true);
       }},
  };
  const std::vector<BlobDriver> blobDrivers = BlobDrivers();
  const BlobDriver& csvBlobs = blobDrivers[0];
  ASSERT_STREQ(csvBlobs.sName, "comma-separated");
  for (const BlobDriver& b : blobDrivers) {
    if (&b == &csvBlobs) continue;
    for (const CsvAct& act : csvActs) {
      SCOPED_TRACE(std::string(b.sName) + " first, then the comma-separated table's " + act.sName);
      Case([&] {
        const std::string sDir = m_tmp.Path(std::string("stem") + std::to_string(++m_iSet));
        fs::create_directories(sDir);
        const std::string sTable = b.make(sDir + "/t");
        std::vector<BlobRow> rows;
        {
          std::unique_ptr<XqFile> f = b.open(sTable, 3);
          for (int32_t id = 1; id <= 3; ++id) AddRecord(*f, *BlobRecord(*f, b, id, BlobText(std::to_string(id))));
          if (std::string(b.sName) == "fixed-width")
            f->AddIndex(0, false, 0, 0, nullptr, XqFile::kIndexVersion, gXqNullProgress);
          f->Close();
          rows = BlobRows(b, sTable);
        }
        ASSERT_TRUE(fs::exists(sDir + "/t.xqb"));
        csv.make(sDir + "/t", 2);
        Snapshot others;
        for (const auto& [sName, sBytes] : SnapshotOf(sTable))
          if (sName != "t.csv") others[sName] = sBytes;
        const std::string sMessage = MessageOf([&] { act.run(sDir); });
        if (act.bRefused) {
          EXPECT_NE(sMessage.find("t.xqs"), std::string::npos) << sMessage;
        } else {
          EXPECT_EQ(sMessage, xqtest::kNoException);
        }
        Snapshot now;
        for (const auto& [sName, sBytes] : SnapshotOf(sTable))
          if (others.count(sName) != 0 || sName.rfind("t.", 0) == 0) now[sName] = sBytes;
        now.erase("t.csv");
        EXPECT_TRUE(now == others) << Differences(others, now);
        EXPECT_FALSE(fs::exists(sDir + "/v.xqs"));
        EXPECT_EQ(BlobRows(b, sTable), rows);
      });
    }
  }
  // The other order: a comma-separated table with blobs and an index, and
  // then a table with a structure made, renamed or copied under its stem.
  const std::vector<const char*> acts = {"a create", "a rename to the stem", "a copy to the stem"};
  for (const Driver& d : drivers) {
    if (&d == &csv) continue;
    for (const char* sAct : acts) {
      SCOPED_TRACE(std::string("the comma-separated table first, then ") + sAct + " of a " + d.sName + " table");
      Case([&] {
        const std::string sDir = m_tmp.Path(std::string("stem") + std::to_string(++m_iSet));
        fs::create_directories(sDir);
        xqtest::WriteFile(sDir + "/t.csv", "");
        std::vector<BlobRow> rows;
        {
          std::unique_ptr<XqFile> f = csvBlobs.open(sDir + "/t.csv", 3);
          for (int32_t id = 1; id <= 3; ++id)
            AddRecord(*f, *BlobRecord(*f, csvBlobs, id, BlobText(std::to_string(id))));
          f->AddIndex(0, false, 0, 0, nullptr, XqFile::kIndexVersion, gXqNullProgress);
          f->Close();
          rows = BlobRows(csvBlobs, sDir + "/t.csv");
        }
        ASSERT_TRUE(fs::exists(sDir + "/t.xqb"));
        ASSERT_TRUE(fs::exists(sDir + "/t.000"));
        const Snapshot before = SnapshotOf(sDir + "/t.csv");
        std::string sMessage;
        if (std::string(sAct) == "a create") {
          sMessage = MessageOf([&] { d.make(sDir + "/t", 2); });
        } else {
          const std::string sSource = d.make(sDir + "/s", 2);
          const std::string sFrom = sDir + "/s";
          const std::unique_ptr<XqFile> tool = ClosedObject(d, sSource);
          sMessage = MessageOf([&] {
            if (std::string(sAct) == "a rename to the stem")
              tool->Rename((sDir + "/t").c_str(), sFrom.c_str(), nullptr);
            else
              tool->Copy((sDir + "/t").c_str(), sFrom.c_str(), nullptr, true, true);
          });
        }
        EXPECT_TRUE(sMessage.find("t.xqb") != std::string::npos || sMessage.find("t.000") != std::string::npos)
            << sMessage;
        Snapshot now;
        for (const auto& [sName, sBytes] : SnapshotOf(sDir + "/t.csv"))
          if (sName.rfind("t.", 0) == 0) now[sName] = sBytes;
        Snapshot was;
        for (const auto& [sName, sBytes] : before)
          if (sName.rfind("t.", 0) == 0) was[sName] = sBytes;
        EXPECT_TRUE(now == was) << Differences(was, now);
        EXPECT_EQ(BlobRows(csvBlobs, sDir + "/t.csv"), rows);
      });
    }
  }
}

// A variable-line table takes its whole set through a copy, a rename and a
// delete: one made by its own create (a structure naming its ".txv"), and
// one made by an earlier release (a structure naming "<stem>.txd", beside
// an empty file of that name), which opens, moves and goes as it is.
TEST_F(EditDisciplineTest, AVariableLineTableCopiesRenamesAndDeletesItsWholeSet) {
  const Driver txv = VariableLine();
  for (const bool bEarlier : {false, true}) {
    SCOPED_TRACE(bEarlier ? "made by an earlier release" : "made by its create");
    Case([&] {
      const std::string sDir = m_tmp.Path(std::string("txv") + std::to_string(++m_iSet));
      fs::create_directories(sDir);
      std::string sPath;
      if (bEarlier) {
        // The earlier form: the fixed-width create's structure and its
        // empty data file, the lines beside them under ".txv".
        vecXqFieldVector fields;
        fields.push_back(Field("id", 'I', 6));
        TXDFile().Create((sDir + "/t").c_str(), fields, 0, false);
        ASSERT_EQ(xqtest::ReadFile(sDir + "/t.txd"), "");
        sPath = sDir + "/t.txv";
        xqtest::WriteFile(sPath, Padded(1, 6) + "\r\n" + Padded(2, 6) + "\r\n" + Padded(3, 6) + "\r\n");
      } else {
        sPath = txv.make(sDir + "/t", 3);
        EXPECT_EQ(EntriesOf(sDir, "t"), (std::vector<std::string>{"t.txv", "t.xqs"}));
      }
      AddIndexFile(txv, sPath);
      ASSERT_EQ(Read(txv, sPath), OneToN(3));
      const std::unique_ptr<XqFile> tool = ClosedObject(txv, sPath);
      tool->Copy((sDir + "/c").c_str(), (sDir + "/t").c_str(), nullptr, true, true);
      EXPECT_EQ(Read(txv, sDir + "/c.txv"), OneToN(3));
      tool->Rename((sDir + "/u").c_str(), (sDir + "/t").c_str(), nullptr);
      EXPECT_EQ(EntriesOf(sDir, "t"), std::vector<std::string>());
      EXPECT_EQ(Read(txv, sDir + "/u.txv"), OneToN(3));
      EXPECT_TRUE(fs::exists(sDir + "/u.xqs"));
      tool->DeleteFile((sDir + "/u").c_str(), nullptr, true, true);
      EXPECT_EQ(EntriesOf(sDir, "u"), std::vector<std::string>());
      tool->DeleteFile((sDir + "/c").c_str(), nullptr, true, true);
      EXPECT_EQ(EntriesOf(sDir), std::vector<std::string>());
    });
  }
}

// Field index files go with their table, as many as its fields, and only
// those that read as index files: a comma-separated table's by its header
// (no structure file counts them), a clustered table's by its structure's
// field sections. A user's numbered files and folder beside the table stay
// under their names, through a rename and then a delete.
TEST_F(EditDisciplineTest, IndexFilesGoWithTheirTableAndAUsersNumberedFilesStay) {
  for (const Driver& d : Drivers()) {
    if (!BuildsIndexes(d)) continue;
    SCOPED_TRACE(d.sName);
    Case([&] {
      const std::string sPath = Fresh(d, 3);
      const std::string sFolder = fs::path(sPath).parent_path().string();
      const std::string sExtension = fs::path(sPath).extension().string();
      AddIndexFile(d, sPath);
      const std::string sIndex = ".00" + std::to_string(IndexedField(d));
      ASSERT_TRUE(fs::exists(sFolder + "/t" + sIndex));
      // A user's files: numbered as index files are, those past the table's
      // fields beginning as an index file does, one within them plain, and
      // a folder.
      const std::vector<std::string> users = {"t.007", "t.123", "t.499", IndexedField(d) == 0 ? "t.001" : "t.000"};
      auto usersBytes = [&](const std::string& s) {
        const std::string sHead = s == users.back() ? "" : std::string("\x03\x00\x00\x00\x1c\x02", 6);
        return sHead + "a user's " + s;
      };
      for (const std::string& s : users) xqtest::WriteFile(sFolder + "/" + s, usersBytes(s));
      fs::create_directories(sFolder + "/t.042");
      xqtest::WriteFile(sFolder + "/t.042/inside", "a user's");
      auto expectUsersStay = [&] {
        for (const std::string& s : users) {
          EXPECT_TRUE(fs::exists(sFolder + "/" + s)) << s;
          if (fs::exists(sFolder + "/" + s)) {
            EXPECT_EQ(xqtest::ReadFile(sFolder + "/" + s), usersBytes(s));
          }
        }
        EXPECT_TRUE(fs::is_directory(sFolder + "/t.042"));
      };
      const std::unique_ptr<XqFile> tool = ClosedObject(d, sPath);
      tool->Rename((sFolder + "/u").c_str(), (sFolder + "/t").c_str(), nullptr);
      EXPECT_TRUE(fs::exists(sFolder + "/u" + sIndex)) << "the index file stayed behind";
      EXPECT_FALSE(fs::exists(sFolder + "/t" + sIndex));
      expectUsersStay();
      for (const std::string& s : EntriesOf(sFolder, "u")) {
        EXPECT_TRUE(s == "u" + sExtension || s == "u.xqs" || s == "u.xlg" || s == "u.xqx" || s == "u" + sIndex) << s;
      }
      EXPECT_EQ(Read(d, sFolder + "/u" + sExtension), OneToN(3));
      tool->DeleteFile((sFolder + "/u").c_str(), nullptr, true, true);
      EXPECT_EQ(EntriesOf(sFolder, "u"), std::vector<std::string>());
      expectUsersStay();
    });
  }
}

// A delete killed at every file call, then an open, a create or a delete of
// the name (the three in turn, one kill point each): the table is whole, or
// nothing of it is left (no companion beside no data file, no record); a
// create is refused only while the old table stands whole.
TEST_F(EditDisciplineTest, ADeleteKilledAtEveryFileCallIsFinishedByTheNextOperationOnTheName) {
  for (const Driver& d : DriversForWholeFiles()) {
    SCOPED_TRACE(d.sName);
    std::vector<std::string> follows = {"an open", "a delete"};
    if (std::string(d.sName) != "comma-separated") follows.push_back("a create");
    const std::unique_ptr<XqFile> tool = ClosedObject(d, Fresh(d, 1));
    std::string sCurrent;
    size_t ulKill = 0;
    KillAtEveryFileCall(
        [&] {
          sCurrent = Fresh(d, 3);
          AddIndexFile(d, sCurrent);
          return sCurrent;
        },
        [&](const std::string& sPath) { return ClosedObject(d, sPath); },
        [&](XqFile& f) { f.DeleteFile(BaseOf(sCurrent).c_str(), nullptr, true, true); },
        [&](const std::string& sPath, bool) {
          const std::string sFolder = fs::path(sPath).parent_path().string();
          const std::string& sFollow = follows[ulKill++ % follows.size()];
          SCOPED_TRACE("then " + sFollow);
          Case([&] {
            if (sFollow == "an open") {
              const std::string sMessage = MessageOf([&] { d.open(sPath, 1).reset(); });
              if (sMessage == xqtest::kNoException) {
                EXPECT_EQ(Read(d, sPath), OneToN(3));
              } else {
                EXPECT_EQ(EntriesOf(sFolder), std::vector<std::string>()) << sMessage;
              }
            } else if (sFollow == "a delete") {
              tool->DeleteFile(BaseOf(sPath).c_str(), nullptr, true, true);
              EXPECT_EQ(EntriesOf(sFolder), std::vector<std::string>());
            } else {
              const std::string sMessage = MessageOf([&] { d.make(BaseOf(sPath), 2); });
              if (sMessage == xqtest::kNoException) {
                EXPECT_EQ(Read(d, sPath), OneToN(2));
              } else {
                EXPECT_EQ(Read(d, sPath), OneToN(3)) << sMessage;
              }
            }
          });
        });
  }
}

// A rename, and a logged commit, killed at every file call, then a delete
// of the table before any open: nothing of the table is left under its
// name (no rename record, no companion already linked to the new name, no
// commit's transaction files); a table the rename had moved stands whole
// under the new name alone.
TEST_F(EditDisciplineTest, ADeleteBeforeAnyOpenFinishesAKilledRenameOrCommit) {
  for (const Driver& d : Drivers()) {
    for (const std::string sKilled : {"a rename", "a logged commit"}) {
      if (sKilled == "a logged commit" && !d.bEditsByNumber) continue;
      SCOPED_TRACE(std::string(d.sName) + ", " + sKilled);
      const std::unique_ptr<XqFile> tool = ClosedObject(d, Fresh(d, 1));
      std::string sPath;
      KillAtEveryFileCall(
          [&] {
            sPath = Fresh(d, 3);
            if (sKilled == "a rename") AddIndexFile(d, sPath);
            return sPath;
          },
          [&](const std::string& sFresh) {
            return sKilled == "a rename" ? ClosedObject(d, sFresh) : d.open(sFresh, 3);
          },
          [&](XqFile& f) {
            if (sKilled == "a rename")
              RunOperation(f, kOperations[0], sPath, TargetOf(kOperations[0], sPath));
            else
              LoggedCommit(d, f);
          },
          [&](const std::string&, bool) {
            const std::string sFolder = fs::path(sPath).parent_path().string();
            const std::string sTarget = TargetOf(kOperations[0], sPath);
            Case([&] {
              tool->DeleteFile(BaseOf(sPath).c_str(), nullptr, true, true);
              if (sKilled == "a rename" && fs::exists(sTarget)) {
                EXPECT_EQ(Read(d, sTarget), OneToN(3));
                d.open(sTarget, 3).reset();
                EXPECT_EQ(EntriesOf(sFolder).size(), EntriesOf(sFolder, "renamed").size())
                    << ::testing::PrintToString(EntriesOf(sFolder));
              } else {
                EXPECT_EQ(EntriesOf(sFolder), std::vector<std::string>());
              }
            });
          });
    }
  }
}

// ---- The delete record ----

// A delete of the table killed once it wrote its record, before it removed
// any file.
void KillADeleteBeforeItRemoves(const Driver& d, const std::string& sPath) {
  const int iStatus = xqtest::InChild([&] {
    const std::unique_ptr<XqFile> tool = ClosedObject(d, sPath);
    xqport::SetIoHook([](xqport::IoCall call, int, const char*) {
      if (call == xqport::IoCall::kRemove) kill(getpid(), SIGKILL);
      return true;
    });
    tool->DeleteFile(BaseOf(sPath).c_str(), nullptr, true, true);
    return 0;
  });
  ASSERT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kKilled);
}

uint64_t InodeOf(const std::string& sPath) {
  struct stat st{};
  return ::stat(sPath.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A user's new file under the name, made where the file system can be led
// to give it the old file's inode number (the file replaced is removed, then
// files are made beside it until one gets that number).
void ReplaceWithAUsersFile(const std::string& sPath) {
  const uint64_t ullInode = InodeOf(sPath);
  fs::remove(sPath);
  std::vector<std::string> spare;
  for (int i = 0; i < 64; ++i) {
    const std::string s = fs::path(sPath).parent_path().string() + "/spare" + std::to_string(i);
    xqtest::WriteFile(s, "a user's");
    if (InodeOf(s) == ullInode) {
      fs::rename(s, sPath);
      break;
    }
    spare.push_back(s);
  }
  for (const std::string& s : spare) fs::remove(s);
  if (!fs::exists(sPath)) xqtest::WriteFile(sPath, "a user's");
}

// A delete killed after its record, then a user's new files under every
// name it recorded (given the old inode numbers where the file system lets
// a test lead it so): the next open of the name finishes the delete and
// removes none of them, with birth times and on a file system that keeps
// none (where the record proves a file by its change time).
TEST_F(EditDisciplineTest, AKilledDeleteRemovesOnlyTheVeryFilesItRecorded) {
  const Driver d = Drivers()[1];
  for (const bool bBirth : {true, false}) {
    SCOPED_TRACE(bBirth ? "with birth times" : "without birth times");
    xqport::HideBirthTimes(!bBirth);
    Case([&] {
      const std::string sPath = Fresh(d, 3);
      const std::string sFolder = fs::path(sPath).parent_path().string();
      AddIndexFile(d, sPath);
      KillADeleteBeforeItRemoves(d, sPath);
      ASSERT_TRUE(fs::exists(sFolder + "/t.xqd"));
      std::vector<std::string> users;
      for (const std::string& s : EntriesOf(sFolder))
        if (s != "t.xqd") users.push_back(s);
      ASSERT_GE(users.size(), 3u);
      for (const std::string& s : users) ReplaceWithAUsersFile(sFolder + "/" + s);
      MessageOf([&] { d.open(sPath, 1).reset(); });
      for (const std::string& s : users) {
        EXPECT_TRUE(fs::exists(sFolder + "/" + s)) << s;
        if (fs::exists(sFolder + "/" + s)) {
          EXPECT_EQ(xqtest::ReadFile(sFolder + "/" + s), "a user's") << s;
        }
      }
      EXPECT_FALSE(fs::exists(sFolder + "/t.xqd"));
    });
    xqport::HideBirthTimes(false);
  }
}

// A delete record's line of a file as the first form wrote it.
std::string FirstFormLine(const std::string& sPath) {
  xqport::FileIdentity id;
  EXPECT_TRUE(xqport::StatPath(sPath.c_str(), id));
  const std::string sLeaf = fs::path(sPath).filename().string();
  return std::to_string(sLeaf.size()) + ":" + sLeaf + "\n" + std::to_string(id.ullDevice) + " " +
         std::to_string(id.ullInode) + " " + std::to_string(id.llBirthNs) + " " + (id.bHasBirth ? "1" : "0") + "\n";
}

std::string WithCrc(std::string s) {
  char sCrc[16];
  std::snprintf(sCrc, sizeof sCrc, "%08x",
                static_cast<unsigned>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size())));
  return s + "crc " + sCrc + "\nend\n";
}

// A delete record that cannot be the table's is refused, naming it and
// saying what to do, and nothing is removed: one damaged, one in the
// library's own form (its CRC right) naming files outside the table's set
// (a user's notes, another table's data file), and a folder under its
// name. A record of the first form that names the table's own files is
// finished as its writer meant.
TEST_F(EditDisciplineTest, ADeleteRecordThatIsNotTheTablesRefusesNamingIt) {
  const Driver d = Drivers()[1];
  for (const std::string sCase : {"damaged", "naming other files", "a folder", "of the first form"}) {
    SCOPED_TRACE(sCase);
    Case([&] {
      const std::string sPath = Fresh(d, 3);
      const std::string sFolder = fs::path(sPath).parent_path().string();
      const std::string sRecord = sFolder + "/t.xqd";
      xqtest::WriteFile(sFolder + "/notes.txt", "a user's notes");
      const std::string sOther = d.make(sFolder + "/u", 2);
      if (sCase == "damaged") {
        KillADeleteBeforeItRemoves(d, sPath);
        std::string sText = xqtest::ReadFile(sRecord);
        ASSERT_GT(sText.size(), 40u);
        sText[sText.size() / 2] ^= 0x11;
        xqtest::WriteFile(sRecord, sText);
      } else if (sCase == "naming other files") {
        xqtest::WriteFile(sRecord, WithCrc("XQDELETE1\n2\n" + FirstFormLine(sFolder + "/notes.txt") +
                                           FirstFormLine(sOther)));
      } else if (sCase == "a folder") {
        fs::create_directories(sRecord);
      } else {
        xqtest::WriteFile(sRecord, WithCrc("XQDELETE1\n2\n" + FirstFormLine(sFolder + "/t.xqs") +
                                           FirstFormLine(sPath)));
      }
      auto files = [&] {
        Snapshot all;
        for (const auto& entry : fs::directory_iterator(sFolder))
          if (entry.is_regular_file()) all[entry.path().filename().string()] = xqtest::ReadFile(entry.path());
        return all;
      };
      const Snapshot before = files();
      const std::string sMessage = MessageOf([&] { d.open(sPath, 1).reset(); });
      EXPECT_TRUE(fs::exists(sFolder + "/notes.txt"));
      EXPECT_EQ(Read(d, sOther), OneToN(2));
      if (sCase == "of the first form") {
        EXPECT_EQ(EntriesOf(sFolder, "t"), std::vector<std::string>());
        return;
      }
      EXPECT_NE(sMessage.find("t.xqd"), std::string::npos) << sMessage;
      EXPECT_TRUE(sMessage.find("Move") != std::string::npos || sMessage.find("move") != std::string::npos)
          << sMessage;
      const Snapshot now = files();
      EXPECT_TRUE(now == before) << Differences(before, now);
      fs::remove_all(sRecord);
      EXPECT_EQ(Read(d, sPath), OneToN(3));
    });
  }
}

// ---- A copy to a new name and the files already there ----

// What the hook does at the copy's first file made: the file under the
// name replaced by a user's (other bytes).
struct ReplaceAtCreate {
  std::string sPath;
  bool bDone = false;
};
ReplaceAtCreate g_replace;
bool ReplaceAtFirstCreate(xqport::IoCall call, int, const char*) {
  if (call == xqport::IoCall::kCreate && !g_replace.bDone) {
    g_replace.bDone = true;
    fs::remove(g_replace.sPath);
    std::ofstream(g_replace.sPath, std::ios::binary) << "[FileInfo]\nFileName=someone else's\n";
  }
  return true;
}

// A copy to a new name finds files already under the new names: a
// companion a killed copy left (the very bytes it gives) is kept only while
// it is still that file — one replaced by a user's while the copy makes its
// files refuses the copy, naming it; and a stray structure where a copy of
// the data alone goes refuses it, naming it. Either way the user's file
// stays and no data file is made under the name.
TEST_F(EditDisciplineTest, ACopyToANewNameKeepsOnlyWhatIsStillItsOwn) {
  const Driver txd = Drivers()[1];
  const Driver csv = Drivers()[0];
  for (const std::string sCase : {"a kept structure replaced meanwhile", "a stray structure beside a data copy"}) {
    SCOPED_TRACE(sCase);
    Case([&] {
      const bool bKept = sCase == "a kept structure replaced meanwhile";
      const Driver& d = bKept ? txd : csv;
      const std::string sPath = Fresh(d, 3);
      const std::string sFolder = fs::path(sPath).parent_path().string();
      const std::string sExtension = fs::path(sPath).extension().string();
      const std::string sStructure = sFolder + "/c.xqs";
      const std::unique_ptr<XqFile> tool = ClosedObject(d, sPath);
      std::string sMessage;
      if (bKept) {
        // What a copy killed before its data file took its name leaves.
        tool->Copy((sFolder + "/c").c_str(), (sFolder + "/t").c_str(), nullptr, true, true);
        fs::remove(sFolder + "/c" + sExtension);
        g_replace = ReplaceAtCreate{sStructure};
        xqport::SetIoHook(&ReplaceAtFirstCreate);
        sMessage = MessageOf([&] {
          tool->Copy((sFolder + "/c").c_str(), (sFolder + "/t").c_str(), nullptr, true, true);
        });
        xqport::SetIoHook(nullptr);
        ASSERT_TRUE(g_replace.bDone);
      } else {
        xqtest::WriteFile(sStructure, "[FileInfo]\nFileName=someone else's\n");
        sMessage = MessageOf([&] {
          tool->Copy((sFolder + "/c").c_str(), (sFolder + "/t").c_str(), nullptr, false, true);
        });
      }
      EXPECT_NE(sMessage.find(sStructure), std::string::npos) << sMessage;
      EXPECT_EQ(xqtest::ReadFile(sStructure), "[FileInfo]\nFileName=someone else's\n");
      EXPECT_FALSE(fs::exists(sFolder + "/c" + sExtension));
      EXPECT_EQ(Read(d, sPath), OneToN(3));
    });
  }
}

}  // namespace

namespace {

// All that must stay of a file of root's: owner, group, mode, bytes and times.
std::string KeptOf(const std::string& sPath) {
  struct stat st {};
  if (::lstat(sPath.c_str(), &st) != 0) return "gone";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + " " +
         xqtest::ReadFile(sPath);
}

std::map<std::string, std::string> KeptIn(const std::string& sFolder) {
  std::map<std::string, std::string> kept;
  for (const auto& entry : fs::directory_iterator(sFolder))
    kept[entry.path().filename().string()] = KeptOf(entry.path().string());
  return kept;
}

}  // namespace

// Run as root in a folder another user owns: that user's links at each of
// a table's names (its data file, structure, blob store, log, field index)
// lead to the files of a whole table of root's of the same driver, of
// every mode. The other user owns the data file too, so that who owns it
// proves nothing. No operation follows them: root's files keep their
// owner, mode, bytes and times, none of their records is read into the
// other user's table or a copy of it, and a refusal names the table's
// files, never waiting for good.
TEST_F(EditDisciplineTest, AsRootNoOperationActsThroughAnotherUsersLinkToRootsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and another user to put the links";
  XqLockWait::SetTimeout(2000);
  const std::vector<unsigned> modes = {0600u, 0644u, 0444u};
  for (const Driver& d : Drivers()) {
    // Root's own table: whole, with a blob store, a log and a field index.
    const std::string sRoots = Fresh(d, 3);
    const std::string sRootFolder = fs::path(sRoots).parent_path().string();
    AddIndexFile(d, sRoots);
    {
      XqBlobFile store(sRoots.c_str(), 3);
      const std::string sBlob = BlobText("root");
      store.AddBlob(new XqBlob(sBlob.data(), static_cast<uint32_t>(sBlob.size())));
      store.Close();
    }
    std::vector<std::string> suffixes;
    for (const auto& entry : fs::directory_iterator(sRootFolder))
      suffixes.push_back(entry.path().filename().string().substr(1));  // "t.xqs" -> ".xqs"
    std::vector<std::string> ops = {"edit", "read", "rename", "copy"};
    if (BuildsIndexes(d)) ops.push_back("add index");
    if (std::string(d.sName) == "fixed-width") ops.push_back("new password");
    if (std::string(d.sName) == "clustered") ops.push_back("pack");
    size_t iRow = 0;
    for (const std::string& sSuffix : suffixes) {
      const unsigned uMode = modes[iRow++ % modes.size()];
      for (const auto& entry : fs::directory_iterator(sRootFolder))
        fs::permissions(entry.path(), static_cast<fs::perms>(uMode), fs::perm_options::replace);
      const std::map<std::string, std::string> kept = KeptIn(sRootFolder);
      for (const std::string& sOp : ops) {
        SCOPED_TRACE(std::string(d.sName) + ", a link at t" + sSuffix + " (root's " + std::to_string(uMode) +
                     "), " + sOp);
        // The other user's table, of their own, in their own folder.
        const std::string sTable = Fresh(d, 2);
        const std::string sFolder = fs::path(sTable).parent_path().string();
        if (sOp != "add index") AddIndexFile(d, sTable);
        { XqBlobFile(sTable.c_str(), 3).Close(); }
        ASSERT_EQ(::chown(sFolder.c_str(), 65534, 65534), 0);
        for (const auto& entry : fs::directory_iterator(sFolder))
          ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
        const std::string sLink = sFolder + "/t" + sSuffix;
        const int iStatus = xqtest::InChild([&] {
          if (setgid(65534) != 0 || setuid(65534) != 0) return 7;
          ::unlink(sLink.c_str());
          return ::symlink((sRootFolder + "/t" + sSuffix).c_str(), sLink.c_str()) == 0 ? 0 : 8;
        });
        ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "wait status " << iStatus;
        const std::string sExtension = fs::path(sTable).extension().string();
        const auto started = std::chrono::steady_clock::now();
        try {
          if (sOp == "edit") {
            std::unique_ptr<XqFile> f = d.open(sTable, 3);
            Edits()[0].run(d, *f);
            XqBlobFile store(sTable.c_str(), 3);
            const std::string sBlob = BlobText("theirs");
            store.AddBlob(new XqBlob(sBlob.data(), static_cast<uint32_t>(sBlob.size())));
            store.Close();
          }
          if (sOp == "read") {
            EXPECT_NE(Read(d, sTable), OneToN(3));
          }
          if (sOp == "add index")
            d.open(sTable, 3)->AddIndex(IndexedField(d), false, 0, 0, nullptr, XqFile::kIndexVersion,
                                        gXqNullProgress);
          if (sOp == "rename") ClosedObject(d, sTable)->Rename((sFolder + "/u").c_str(), (sFolder + "/t").c_str(), nullptr);
          if (sOp == "copy") {
            ClosedObject(d, sTable)->Copy((sFolder + "/c").c_str(), (sFolder + "/t").c_str(), nullptr,
                                          fs::exists(sFolder + "/t.xqs"), true);
            EXPECT_NE(Read(d, sFolder + "/c" + sExtension), OneToN(3));
          }
          if (sOp == "new password") d.open(sTable, 3)->Encrypt("secret");
          if (sOp == "pack") d.open(sTable, 3)->PackData();
        } catch (XqException& e) {
          // A field index's name taken (by the link) refuses its build first.
          const std::string sMessage = e.GetErrorMessage();
          EXPECT_TRUE(sMessage.find(sFolder + "/") != std::string::npos || sMessage == "Index already exists")
              << sMessage;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_TRUE(KeptIn(sRootFolder) == kept) << "root's files changed";
        // Nothing of root's store was read into a file of the folder.
        for (const auto& entry : fs::recursive_directory_iterator(sFolder)) {
          if (fs::is_symlink(entry.symlink_status()) || !entry.is_regular_file()) continue;
          EXPECT_EQ(xqtest::ReadFile(entry.path()).find("the blob of root"), std::string::npos)
              << entry.path() << " holds root's blob";
        }
      }
    }
  }
}

// The planted fault of a link rule that follows every link: the other
// user, owning the data file (a copy of their own under its name), puts
// links at the blob store and the log to root's table's whole, valid store
// and log. An edit with a blob, a read of the blobs and a logged commit
// are refused naming a link; root's store and log keep their owner, mode,
// bytes and times.
TEST_F(EditDisciplineTest, AsRootAnotherUsersLinksToRootsWholeStoreAndLogAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and another user to put the links";
  XqLockWait::SetTimeout(2000);
  for (const BlobDriver& d : BlobDrivers()) {
    const std::string sRootFolder = m_tmp.Path("roots" + std::to_string(++m_iSet));
    fs::create_directories(sRootFolder);
    const std::string sRoots = d.make(sRootFolder + "/t");
    {
      std::unique_ptr<XqFile> f = d.open(sRoots, 3);
      AddRecord(*f, *BlobRecord(*f, d, 1, BlobText("root")));
    }
    ASSERT_TRUE(fs::file_size(sRootFolder + "/t.xqb") > 0);
    ASSERT_TRUE(fs::file_size(sRootFolder + "/t.xlg") > 0);
    for (const unsigned uMode : {0600u, 0644u, 0444u}) {
      SCOPED_TRACE(std::string(d.sName) + ", root's files " + std::to_string(uMode));
      for (const auto& entry : fs::directory_iterator(sRootFolder))
        fs::permissions(entry.path(), static_cast<fs::perms>(uMode), fs::perm_options::replace);
      const std::map<std::string, std::string> kept = KeptIn(sRootFolder);
      const std::string sFolder = m_tmp.Path("theirs" + std::to_string(++m_iSet));
      fs::create_directories(sFolder);
      const std::string sTable = d.make(sFolder + "/t");
      {
        std::unique_ptr<XqFile> f = d.open(sTable, 3);
        AddRecord(*f, *BlobRecord(*f, d, 2, BlobText("theirs")));
      }
      ASSERT_EQ(::chown(sFolder.c_str(), 65534, 65534), 0);
      for (const auto& entry : fs::directory_iterator(sFolder))
        ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
      const int iStatus = xqtest::InChild([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 7;
        for (const char* sSuffix : {".xqb", ".xlg"}) {
          const std::string sLink = sFolder + "/t" + sSuffix;
          if (::unlink(sLink.c_str()) != 0 || ::symlink((sRootFolder + "/t" + sSuffix).c_str(), sLink.c_str()) != 0)
            return 8;
        }
        return 0;
      });
      ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "wait status " << iStatus;
      for (const int32_t lFlags : {1, 3}) {
        try {
          std::unique_ptr<XqFile> f = d.open(sTable, lFlags);
          for (const BlobRow& row : BlobRows(d, *f)) EXPECT_NE(row.sBlob, BlobText("root"));
          if (lFlags == 3) AddRecord(*f, *BlobRecord(*f, d, 3, BlobText("more")));
        } catch (XqException& e) {
          const std::string sMessage = e.GetErrorMessage();
          EXPECT_TRUE(sMessage.find(sFolder + "/t.xqb") != std::string::npos ||
                      sMessage.find(sFolder + "/t.xlg") != std::string::npos)
              << sMessage;
        }
        EXPECT_TRUE(KeptIn(sRootFolder) == kept) << "root's files changed";
      }
    }
  }
}

namespace {

// The other user renames a link to one of root's files over a pack's file
// aside at the pack's n-th open of a file aside for writing.
struct AsideSwap {
  std::string sFolder;
  std::string sVictim;
  int iAt = 0;
  int iSeen = 0;
  bool bSwapped = false;
};
AsideSwap g_aside;

bool SwapAsideAtOpen(xqport::IoCall call, int, const char* sPath) {
  if (call != xqport::IoCall::kOpenForWriting || sPath == nullptr || g_aside.bSwapped) return true;
  const std::string sLeaf = fs::path(sPath).filename().string();
  if (sLeaf.rfind(".t.", 0) != 0 || sLeaf.find(".aside.") == std::string::npos) return true;
  if (++g_aside.iSeen != g_aside.iAt) return true;
  g_aside.bSwapped = true;
  const std::string sName = sPath;
  const int iStatus = xqtest::InChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 7;
    const std::string sPlanted = g_aside.sFolder + "/planted";
    return ::symlink(g_aside.sVictim.c_str(), sPlanted.c_str()) == 0 && ::rename(sPlanted.c_str(), sName.c_str()) == 0
               ? 0
               : 8;
  });
  EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "wait status " << iStatus;
  return true;
}

}  // namespace

// Run as root, a clustered pack in a folder another user owns, who renames
// a link to a file of root's over a file the pack built aside when the pack
// opens it again: the pack neither writes, reads nor waits on root's file.
TEST_F(EditDisciplineTest, AsRootAPackActsThroughNoLinkRenamedOverItsFilesAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and another user to put the links";
  XqLockWait::SetTimeout(2000);
  const std::vector<Driver> drivers = Drivers();
  const Driver* pClustered = nullptr;
  for (const Driver& d : drivers)
    if (std::string(d.sName) == "clustered") pClustered = &d;
  ASSERT_NE(pClustered, nullptr);
  const std::string sRootFolder = m_tmp.Path("roots" + std::to_string(++m_iSet));
  fs::create_directories(sRootFolder);
  for (const unsigned uMode : {0600u, 0644u, 0444u}) {
    const std::string sVictim = sRootFolder + "/file" + std::to_string(uMode);
    xqtest::WriteFile(sVictim, "root's own secret " + std::string(9000, 'r'));
    fs::permissions(sVictim, static_cast<fs::perms>(uMode), fs::perm_options::replace);
  }
  const std::map<std::string, std::string> kept = KeptIn(sRootFolder);
  for (const unsigned uMode : {0600u, 0644u, 0444u}) {
    for (const int iAt : {1, 2, 3, 4}) {
      SCOPED_TRACE(std::to_string(uMode) + ", at the pack's open " + std::to_string(iAt) + " of a file aside");
      const std::string sTable = Fresh(*pClustered, 3);
      const std::string sFolder = fs::path(sTable).parent_path().string();
      ASSERT_EQ(::chown(sFolder.c_str(), 65534, 65534), 0);
      g_aside = AsideSwap{sFolder, sRootFolder + "/file" + std::to_string(uMode), iAt, 0, false};
      const auto started = std::chrono::steady_clock::now();
      try {
        std::unique_ptr<XqFile> f = pClustered->open(sTable, 3);
        xqport::SetIoHook(&SwapAsideAtOpen);
        f->PackData();
        xqport::SetIoHook(nullptr);
      } catch (XqException& e) {
        xqport::SetIoHook(nullptr);
        EXPECT_NE(std::string(e.GetErrorMessage()).find(sFolder + "/"), std::string::npos) << e.GetErrorMessage();
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
      if (iAt <= 2) {
        EXPECT_TRUE(g_aside.bSwapped);
      }
      EXPECT_TRUE(KeptIn(sRootFolder) == kept) << "root's files changed";
      for (const auto& entry : fs::directory_iterator(sFolder)) {
        if (fs::is_symlink(entry.symlink_status()) || !entry.is_regular_file()) continue;
        EXPECT_EQ(xqtest::ReadFile(entry.path()).find("root's own secret"), std::string::npos)
            << entry.path() << " holds root's file";
      }
    }
  }
}
