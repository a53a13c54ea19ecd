// Whole-file operations as edits, the same cases for every driver that has
// the operation: a new password (the fixed-width driver's rewrite, a
// password given and one taken off) and a pack (the clustered driver's,
// without blobs and with them). Another process edits at every file call of
// the operation, which then goes on or is killed there: the edit is refused
// or kept, never reported made and lost. The operation killed at every file
// call with a second object open: the table opens whole with its records,
// under the old password or the new, and the second object is refused or
// reads the whole table. After a pack with blobs every record's blob is
// there, the store agrees, and the store's close writes nothing over
// another process's edit. An object's own run of edits under its write
// lock is made durable before a new password, and stops a pack.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "edit_discipline.h"
#include "xqbytes.h"

namespace {

using namespace editdiscipline;

// A whole-file operation of one driver over a table of the ids 1..3; with
// blobs, each record holds BlobText of its id and the store one blob that no
// record names, which a pack frees.
struct Operation {
  const char* sDriver;
  const char* sName;
  std::string sKeyBefore;  // the table's password before and after ("" none)
  std::string sKeyAfter;
  bool bBlobs;
  std::function<void(XqFile&)> run;
};

std::vector<Operation> Operations() {
  return {
      {"fixed-width", "a new password", "", "secret", false, [](XqFile& f) { f.Encrypt("secret"); }},
      {"fixed-width", "the password taken off", "secret", "", false, [](XqFile& f) { f.Decrypt("secret"); }},
      {"clustered", "a pack", "", "", false, [](XqFile& f) { f.PackData(); }},
      {"clustered", "a pack with blobs", "", "", true, [](XqFile& f) { f.PackData(); }},
  };
}

std::vector<std::string> OperationNames() {
  std::vector<std::string> names;
  for (const Operation& op : Operations()) names.push_back(std::string(op.sDriver) + " / " + op.sName);
  return names;
}

// A refusal names a file of the table (the data file, or the index a
// killed pack left missing).
bool NamesTheTable(const std::string& sMessage, const std::string& sPath) {
  const fs::path data(sPath);
  return sMessage.find((data.parent_path() / data.stem()).string() + ".") != std::string::npos;
}

class WholeFileTest : public EditDisciplineTest, public ::testing::WithParamInterface<std::string> {
 protected:
  const Operation& Op() {
    for (const Operation& op : m_operations)
      if (GetParam() == std::string(op.sDriver) + " / " + op.sName) return op;
    throw std::logic_error("no operation " + GetParam());
  }
  const Driver& PlainDriver(const Operation& op) {
    for (const Driver& d : m_drivers)
      if (std::string(d.sName) == op.sDriver) return d;
    throw std::logic_error(std::string("no driver ") + op.sDriver);
  }
  const BlobDriver& WithBlobs(const Operation& op) {
    for (const BlobDriver& d : m_blobDrivers)
      if (std::string(d.sName) == op.sDriver) return d;
    throw std::logic_error(std::string("no blob driver ") + op.sDriver);
  }

  std::unique_ptr<XqFile> OpenAs(const Operation& op, const std::string& sPath, int32_t lFlags,
                                 const std::string& sKey) {
    if (std::string(op.sDriver) == "fixed-width")
      return std::make_unique<TXDFile>(sPath.c_str(), lFlags, sKey.empty() ? nullptr : sKey.c_str());
    return op.bBlobs ? WithBlobs(op).open(sPath, lFlags) : PlainDriver(op).open(sPath, lFlags);
  }

  void Add(const Operation& op, XqFile& f, int32_t id) {
    if (op.bBlobs) {
      AddRecord(f, *BlobRecord(f, WithBlobs(op), id, BlobText(std::to_string(id))));
      return;
    }
    std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
    PlainDriver(op).put(*r, id);
    AddRecord(f, *r);
  }

  // The table of the ids 1..3 under the operation's first password: a copy
  // of one made once (each edit that makes it forces the disk).
  std::string FreshSet(const Operation& op) {
    if (m_sTemplate.empty()) m_sTemplate = MakeSet(op);
    const fs::path from = fs::path(m_sTemplate).parent_path();
    const std::string sDir = m_tmp.Path(std::string("set") + std::to_string(++m_iSet));
    fs::copy(from, sDir);
    return (fs::path(sDir) / fs::path(m_sTemplate).filename()).string();
  }
  std::string MakeSet(const Operation& op) {
    if (!op.bBlobs) {
      const std::string sPath = Fresh(PlainDriver(op), 3);
      if (!op.sKeyBefore.empty()) TXDFile(sPath.c_str(), 3).Encrypt(op.sKeyBefore.c_str());
      return sPath;
    }
    const BlobDriver& d = WithBlobs(op);
    const std::string sDir = m_tmp.Path(std::string("set") + std::to_string(++m_iSet));
    fs::create_directories(sDir);
    const std::string sPath = d.make(sDir + "/t");
    {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      for (int32_t id = 1; id <= 3; ++id) Add(op, *f, id);
    }
    // A blob that no record names, as a store used alone leaves it.
    XqBlobFile store(sPath.c_str(), 3);
    const std::string sOrphan = BlobText("nobody's");
    m_lOrphan = store.AddBlob(new XqBlob(sOrphan.data(), static_cast<uint32_t>(sOrphan.size())));
    store.IncrementReferenceCount(m_lOrphan);
    store.Close();
    return sPath;
  }

  // The ids of the table as the object reads them; with blobs, each record's
  // blob is its own, and (bStore) the store agrees with the records, but for
  // the blob no record names while no pack has freed it.
  Ids IdsOf(const Operation& op, XqFile& f, bool bStore) {
    if (!op.bBlobs) {
      Ids ids;
      std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
      for (uint32_t n = 1; n <= f.GetNumRecords(); ++n) {
        f.GotoRecord(n, r.get());
        ids.push_back(PlainDriver(op).get(*r));
      }
      return ids;
    }
    const BlobDriver& d = WithBlobs(op);
    Ids ids;
    const std::vector<BlobRow> rows = BlobRows(d, f);
    for (const BlobRow& row : rows) {
      ids.push_back(row.id);
      EXPECT_EQ(row.sBlob, BlobText(std::to_string(row.id))) << "the blob of record " << row.id;
    }
    if (!bStore) return ids;
    XqBlobFile& store = *f.GetBlobFile();
    if (!store.IsInUse(m_lOrphan)) {
      ExpectStoreAgrees(d, f);
    } else {
      for (const BlobRow& row : rows) {
        EXPECT_TRUE(store.IsInUse(row.lBlob)) << "BLOB " << row.lBlob << " of record " << row.id;
        if (store.IsInUse(row.lBlob)) {
          EXPECT_EQ(store.GetDescriptor(row.lBlob).GetReferenceCount(), 1) << "BLOB " << row.lBlob;
        }
      }
    }
    return ids;
  }

  // The table opened anew under whichever password it takes (the key it
  // took in sKey): its ids.
  Ids ReadEither(const Operation& op, const std::string& sPath, std::string& sKey) {
    std::string sRefusals;
    for (const std::string& s : {op.sKeyBefore, op.sKeyAfter}) {
      try {
        std::unique_ptr<XqFile> f = OpenAs(op, sPath, 1, s);
        sKey = s;
        return IdsOf(op, *f, true);
      } catch (XqException& e) {
        sRefusals += std::string(e.GetErrorMessage()) + "; ";
      }
    }
    ADD_FAILURE() << "the table opens under neither password: " << sRefusals;
    return Ids{};
  }

  // An edit of a stale object: true when it was reported made; a refusal
  // names the table.
  bool TryAdd(const Operation& op, XqFile& f, int32_t id, const std::string& sPath) {
    try {
      Add(op, f, id);
      return true;
    } catch (XqException& e) {
      EXPECT_TRUE(NamesTheTable(e.GetErrorMessage(), sPath)) << e.GetErrorMessage();
      return false;
    }
  }

  // The second object reads the whole table of the ids expected, or is
  // refused with a message that names the table.
  void ExpectWholeOrRefused(const Operation& op, XqFile& f, const Ids& expected, const std::string& sPath) {
    try {
      EXPECT_EQ(IdsOf(op, f, false), expected);
    } catch (XqException& e) {
      EXPECT_TRUE(NamesTheTable(e.GetErrorMessage(), sPath)) << e.GetErrorMessage();
    }
  }

  std::vector<Operation> m_operations = Operations();
  std::vector<Driver> m_drivers = Drivers();
  std::vector<BlobDriver> m_blobDrivers = BlobDrivers();
  int32_t m_lOrphan = 0;
  std::string m_sTemplate;
};

// The operation in a child paused at each of its file calls in turn; while
// it is paused, another process (the parent, with an object opened before
// the operation began) adds record 90 without waiting; the child then goes
// on, or is killed there; the other object adds record 91, waiting as long
// as the library waits. An object opened while the operation is paused
// reads the whole table or is refused. Every add reported made is in the table, which
// opens with its records under the old password or (the operation whole)
// the new one.
TEST_P(WholeFileTest, AnotherProcessEditingMeanwhileLosesNothing) {
  const Operation& op = Op();
  const std::string sKill = m_tmp.Path("kill");
  bool bPast = false;
  for (int iCall = 1; !bPast && iCall < 400; ++iCall) {
    for (bool bKill : {false, true}) {
      SCOPED_TRACE(std::string("paused at call ") + std::to_string(iCall) + (bKill ? ", then killed" : ", then resumed"));
      const std::string sPath = FreshSet(op);
      std::unique_ptr<XqFile> other = OpenAs(op, sPath, 3, op.sKeyBefore);
      fs::remove(sKill);
      g_pause = PausePoint{iCall, 0, sKill};
      xqtest::PausingChild child([&] {
        std::unique_ptr<XqFile> f = OpenAs(op, sPath, 3, op.sKeyBefore);
        xqport::SetIoHook(&PauseAtCall);
        op.run(*f);
        f.reset();
        xqport::SetIoHook(nullptr);
        return 0;
      });
      ASSERT_TRUE(child.Started());
      if (!child.Paused()) {
        // The operation ended before this call.
        const int iStatus = child.Wait();
        EXPECT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFinished) << "wait status " << iStatus;
        bPast = true;
        Dispose(other);
        break;
      }
      Ids expected = OneToN(3);
      XqLockWait::SetTimeout(0);  // the paused operation holds what it holds until the parent lets it go
      if (TryAdd(op, *other, 90, sPath)) expected.push_back(90);
      // An object opened meanwhile, under either password, reads the whole
      // table or is refused.
      for (const std::string& sKey : {op.sKeyBefore, op.sKeyAfter}) {
        try {
          std::unique_ptr<XqFile> f = OpenAs(op, sPath, 1, sKey);
          ExpectWholeOrRefused(op, *f, expected, sPath);
        } catch (XqException& e) {
          EXPECT_TRUE(NamesTheTable(e.GetErrorMessage(), sPath) || std::string(e.GetErrorMessage()) == "Invalid password")
              << e.GetErrorMessage();
        }
      }
      XqLockWait::SetTimeout(m_iWait);
      if (bKill) xqtest::WriteFile(sKill, "");
      EXPECT_TRUE(child.Resume());
      const int iStatus = child.Wait();
      EXPECT_EQ(xqtest::EndOf(iStatus), bKill ? xqtest::ChildEnd::kKilled : xqtest::ChildEnd::kFinished)
          << "wait status " << iStatus;
      if (TryAdd(op, *other, 91, sPath)) expected.push_back(91);
      Dispose(other);
      Case([&] {
        std::string sKey;
        EXPECT_EQ(ReadEither(op, sPath, sKey), expected);
        if (!bKill) {
          EXPECT_EQ(sKey, op.sKeyAfter);
        }
      });
    }
  }
  EXPECT_TRUE(bPast);
}

// The operation killed at every file call while a second object holds the
// table open: before and after an open puts right what the kill left, and
// after a refresh, the second object reads the whole table or is refused;
// the table opens whole,
// under the new password once the operation ended whole; an add of the
// second object is refused, or made and kept.
TEST_P(WholeFileTest, KilledAtEveryFileCallWithASecondObjectOpen) {
  const Operation& op = Op();
  std::unique_ptr<XqFile> second;
  KillAtEveryFileCall(
      [&] {
        Dispose(second);
        const std::string sPath = FreshSet(op);
        second = OpenAs(op, sPath, 3, op.sKeyBefore);
        return sPath;
      },
      [&](const std::string& sPath) { return OpenAs(op, sPath, 3, op.sKeyBefore); }, [&](XqFile& f) { op.run(f); },
      [&](const std::string& sPath, bool bFinished) {
        Case([&] {
          ExpectWholeOrRefused(op, *second, OneToN(3), sPath);
          std::string sKey;
          EXPECT_EQ(ReadEither(op, sPath, sKey), OneToN(3));
          if (bFinished) {
            EXPECT_EQ(sKey, op.sKeyAfter);
          }
          ExpectWholeOrRefused(op, *second, OneToN(3), sPath);
          // Counted again, it reads the table as it is now, or is refused
          // until it opens again.
          try {
            second->Refresh();
            ExpectWholeOrRefused(op, *second, OneToN(3), sPath);
          } catch (XqException& e) {
            EXPECT_TRUE(NamesTheTable(e.GetErrorMessage(), sPath)) << e.GetErrorMessage();
          }
          Ids expected = OneToN(3);
          if (TryAdd(op, *second, 91, sPath)) expected.push_back(91);
          Dispose(second);
          EXPECT_EQ(ReadEither(op, sPath, sKey), expected);
          // Nothing of the operation is left beside the table once it opened.
          EXPECT_FALSE(fs::exists(sPath + "-rewrite"));
        });
      });
  Dispose(second);
}

// The names beside a table (its log left out: an open may make it).
std::set<std::string> NamesBeside(const std::string& sPath) {
  std::set<std::string> names;
  for (const auto& [sName, sBytes] : SnapshotOf(sPath)) names.insert(sName);
  return names;
}

ino_t InodeOf(const std::string& sPath) {
  struct stat st {};
  return ::stat(sPath.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What the object's add after an operation told failed said, behind the
// operation's own message.
constexpr const char* kThenAnAdd = "\n-- then an add of 50: ";

// A failure injected at every file call of the operation (one call, or
// every call from one on, as on a full disk): once an open has put right
// what it left, the table reads its records under one password (the new one
// when the operation was made), the data file is still the table's own,
// and nothing of the operation is left beside it. After an operation told
// failed, the object's next add is made, or refused naming the table (and
// saying to open it again where the operation said the object must be).
TEST_P(WholeFileTest, AFailureAtEveryFileCallLeavesOldOrNew) {
  const Operation& op = Op();
  std::set<std::string> names;
  ino_t inode = 0;
  FailAtEveryFileCall(
      m_tmp.Path("outcome"),
      [&] {
        const std::string sPath = FreshSet(op);
        names = NamesBeside(sPath);
        inode = InodeOf(sPath);
        return sPath;
      },
      [&](const std::string& sPath) { return OpenAs(op, sPath, 3, op.sKeyBefore); },
      [&](XqFile& f) {
        try {
          op.run(f);
        } catch (XqException& e) {
          const std::string sAdd = MessageOf([&] { Add(op, f, 50); });
          XqGenerateException("%s%s%s", "test", e.GetErrorMessage(), kThenAnAdd, sAdd.c_str());
        }
      },
      [&](const std::string& sPath, const Outcome& o) {
        const size_t uAdd = o.sMessage.find(kThenAnAdd);
        const std::string sAdd = uAdd == std::string::npos ? "" : o.sMessage.substr(uAdd + std::strlen(kThenAnAdd));
        const bool bAdded = sAdd == xqtest::kNoException;
        if (o.bFired && !o.bMade) {
          EXPECT_TRUE(NamesAFileIn(o.sMessage.substr(0, uAdd), fs::path(sPath).parent_path().string())) << o;
          ASSERT_NE(uAdd, std::string::npos) << o;
          if (!bAdded) {
            EXPECT_TRUE(NamesAFileIn(sAdd, fs::path(sPath).parent_path().string())) << o;
          }
          if (!bAdded && o.sMessage.substr(0, uAdd).find("open it again") != std::string::npos) {
            EXPECT_NE(sAdd.find("open the table again"), std::string::npos) << o;
          }
        }
        Case([&] {
          for (const std::string& sKey : {op.sKeyBefore, op.sKeyAfter}) {
            try {
              OpenAs(op, sPath, 3, sKey);
              break;
            } catch (XqException&) {
            }
          }
          std::string sKey;
          Ids expected = OneToN(3);
          if (bAdded) expected.push_back(50);
          Ids now = ReadEither(op, sPath, sKey);
          std::sort(now.begin(), now.end());
          EXPECT_EQ(now, expected) << o;
          if (o.bMade) {
            EXPECT_EQ(sKey, op.sKeyAfter) << o;
          }
          EXPECT_EQ(InodeOf(sPath), inode) << o;
          EXPECT_EQ(NamesBeside(sPath), names) << o;
        });
      },
      true);
}

// ---- After the operation's commit point ----

// The calls after the operation's commit point (the removal of its
// journal), counted as FailAtCall counts; at the call it picks, the call
// fails as FailAtCall fails it, or (bRename) another process renames the
// table, waiting for no lock.
struct AfterCommitPoint {
  std::string sJournal;
  bool bPast = false;
  bool bRename = false;
  bool bFixedWidth = false;
  std::string sFrom;     // the table's data file
  std::string sTo;       // where the rename puts it
  std::string sRenamed;  // made once the rename was made
};
AfterCommitPoint g_after;

void RenameFromAnotherProcess() {
  if (fs::exists(g_after.sRenamed)) return;
  xqtest::InChild([] {
    xqport::SetIoHook(nullptr);
    XqLockWait::SetTimeout(0);
    std::unique_ptr<XqFile> tool;
    if (g_after.bFixedWidth)
      tool = std::make_unique<TXDFile>();
    else
      tool = std::make_unique<PADFileClustered>();
    try {
      tool->Rename(fs::path(g_after.sTo).replace_extension().c_str(),
                   fs::path(g_after.sFrom).replace_extension().c_str(), nullptr);
      xqtest::WriteFile(g_after.sRenamed, "");
    } catch (XqException&) {
      // The operation's hold keeps it out.
    }
    return 0;
  });
}

bool AfterTheCommitPoint(xqport::IoCall call, int iFile, const char* sPath) {
  if (!g_after.bPast) {
    g_after.bPast = call == xqport::IoCall::kRemove && sPath != nullptr && g_after.sJournal == sPath;
    return true;
  }
  if (!g_after.bRename) return FailAtCall(call, iFile, sPath);
  if (++g_inject.iCalls != g_inject.iAt) return true;
  g_inject.bFired = true;
  g_inject.sCall = std::string(CallName(call)) + " (renamed meanwhile)";
  RenameFromAnotherProcess();
  return true;
}

// After the operation's commit point, a failure at every file call (one
// call, or every call from one on), and another process renaming the
// table at every call, then once the operation has returned: the
// operation is told made, or made and standing with what went wrong,
// naming the table; the table, under the name it has now, holds its
// records under the new password, and nothing of it is left or made under
// the old name; the object goes on reading the records it holds, or was
// told to open the table again.
TEST_P(WholeFileTest, AfterTheCommitPointTheOperationIsToldMadeAndTheObjectGoesOn) {
  const Operation& op = Op();
  const std::string sObject = m_tmp.Path("object");
  struct Mode {
    const char* sName;
    Failure failure;
    bool bRename;
  };
  const Mode modes[] = {{kFailures[0].sName, kFailures[0], false},
                        {kFailures[1].sName, kFailures[1], false},
                        {"another process renames the table", kFailures[0], true}};
  for (const Mode& mode : modes) {
    bool bPast = false;
    for (int iCall = 1; !bPast && iCall < 400; ++iCall) {
      SCOPED_TRACE(std::string(mode.sName) + " at call " + std::to_string(iCall) + " after the commit point");
      const std::string sPath = FreshSet(op);
      const fs::path path(sPath);
      g_after = AfterCommitPoint{XqRollbackJournal::JournalName(sPath.c_str()),
                                 false,
                                 mode.bRename,
                                 std::string(op.sDriver) == "fixed-width",
                                 sPath,
                                 (path.parent_path() / ("renamed" + path.extension().string())).string(),
                                 m_tmp.Path("renamed")};
      fs::remove(g_after.sRenamed);
      fs::remove(sObject);
      const Outcome o = EditFailingAt(
          m_tmp.Path("outcome"), iCall, mode.failure, [&] { return OpenAs(op, sPath, 3, op.sKeyBefore); },
          [&](XqFile& f) {
            std::exception_ptr failure;
            try {
              op.run(f);
            } catch (XqException&) {
              failure = std::current_exception();
            }
            xqport::SetIoHook(nullptr);
            if (mode.bRename) RenameFromAnotherProcess();
            Ids ids;
            const std::string sRead = MessageOf([&] { ids = IdsOf(op, f, false); });
            std::ofstream out(sObject, std::ios::binary);
            out << ::testing::PrintToString(ids) << '\n' << sRead;
            out.close();
            if (failure) std::rethrow_exception(failure);
          },
          &AfterTheCommitPoint, true);
      ASSERT_FALSE(o.bCrashed) << o;
      bPast = !o.bFired;
      Case([&] {
        if (!o.bMade) {
          EXPECT_NE(o.sMessage.find("made and stand"), std::string::npos) << o;
          EXPECT_TRUE(NamesTheTable(o.sMessage, sPath)) << o;
        }
        const bool bRenamed = fs::exists(g_after.sRenamed);
        EXPECT_EQ(bRenamed, mode.bRename) << o;
        const std::string sNow = bRenamed ? g_after.sTo : sPath;
        std::string sKey;
        EXPECT_EQ(ReadEither(op, sNow, sKey), OneToN(3)) << o;
        EXPECT_EQ(sKey, op.sKeyAfter) << o;
        if (bRenamed) {
          for (const auto& entry : fs::directory_iterator(path.parent_path())) {
            EXPECT_NE(entry.path().filename().string().rfind(path.stem().string() + ".", 0), 0u)
                << "left under the old name: " << entry.path() << "; " << o;
          }
        }
        std::ifstream in(sObject, std::ios::binary);
        std::string sIds, sRead;
        std::getline(in, sIds);
        sRead.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (sRead != xqtest::kNoException || sIds != ::testing::PrintToString(OneToN(3))) {
          EXPECT_NE((o.sMessage + sRead).find("open it again"), std::string::npos)
              << "the object read " << sIds << ": " << sRead << "; " << o;
        }
      });
    }
    EXPECT_TRUE(bPast) << mode.sName;
  }
}

// The records as a child killed part-way through a delete of the first
// leaves them, with its journal: whether the child had written to the data
// file when it died, or not yet (a journal that restores nothing).
std::string LeaveAJournalOf(const std::function<std::unique_ptr<XqFile>()>& open, const std::string& sPath,
                            bool bWritten) {
  const std::string sJournal = XqRollbackJournal::JournalName(sPath.c_str());
  for (int iCall = 1; iCall < 100; ++iCall) {
    const std::string sBefore = xqtest::ReadFile(sPath);
    const int iStatus = xqtest::InChild([&] {
      std::unique_ptr<XqFile> f = open();
      xqtest::KillAtFileCall(iCall);
      f->DataDelete(1, nullptr);
      return 0;
    });
    if (xqtest::EndOf(iStatus) == xqtest::ChildEnd::kKilled && fs::exists(sJournal) &&
        (xqtest::ReadFile(sPath) != sBefore) == bWritten)
      return sJournal;
    std::unique_ptr<XqFile> f = open();  // puts back what the kill left
  }
  return std::string();
}

// The operation through an object opened before an edit of another process
// was killed, its journal left: the operation applies it first and is made,
// or is refused naming the table before anything changes. Either way the
// table opens afterwards with its records (the killed delete undone), under
// the new password when the operation was made, and takes a later edit.
TEST_P(WholeFileTest, OverALeftoverJournalAppliedFirstOrRefused) {
  const Operation& op = Op();
  for (bool bWritten : {true, false}) {
    SCOPED_TRACE(bWritten ? "the killed edit had written" : "the killed edit had not written");
    Case([&] {
      const std::string sPath = FreshSet(op);
      std::unique_ptr<XqFile> f = OpenAs(op, sPath, 3, op.sKeyBefore);
      const std::string sJournal =
          LeaveAJournalOf([&] { return OpenAs(op, sPath, 3, op.sKeyBefore); }, sPath, bWritten);
      ASSERT_FALSE(sJournal.empty());
      const Snapshot before = SnapshotOf(sPath);
      const std::string sMessage = MessageOf([&] { op.run(*f); });
      const bool bMade = sMessage == xqtest::kNoException;
      if (!bMade) {
        EXPECT_TRUE(NamesTheTable(sMessage, sPath)) << sMessage;
        EXPECT_EQ(Differences(before, SnapshotOf(sPath)), "");
      } else {
        EXPECT_FALSE(fs::exists(sJournal));
      }
      Dispose(f);
      std::string sKey;
      EXPECT_EQ(ReadEither(op, sPath, sKey), OneToN(3));
      EXPECT_EQ(sKey, bMade ? op.sKeyAfter : op.sKeyBefore);
      std::unique_ptr<XqFile> g = OpenAs(op, sPath, 3, sKey);
      Add(op, *g, 91);
      g.reset();
      EXPECT_EQ(ReadEither(op, sPath, sKey), (Ids{1, 2, 3, 91}));
    });
  }
}

// What a new password of an earlier release, killed part-way, left of a
// fixed-width table: the new lines in "<data>-rewrite", the old ones under
// the name, and the structure under the new password naming the rewrite
// file (bNamed: the rewrite had become whole) or still the old one.
void LeaveAnEarlierReleasesRewrite(const std::string& sPath, const char* sKey, bool bNamed) {
  const std::string sStructure = fs::path(sPath).replace_extension(".xqs").string();
  const std::string sData = xqtest::ReadFile(sPath);
  const std::string sPlainStructure = xqtest::ReadFile(sStructure);
  TXDFile(sPath.c_str(), 3).Encrypt(sKey);
  xqtest::WriteFile(sPath + "-rewrite", xqtest::ReadFile(sPath));
  xqtest::WriteFile(sPath, sData);
  if (bNamed) {
    XqIniFile structure(sStructure.c_str(), true, false, 0x301);
    structure.GetSection("FileInfo")->SetString("RewrittenData", (sPath + "-rewrite").c_str());
    structure.Write(true, 0x301);
  } else {
    xqtest::WriteFile(sStructure, sPlainStructure);
  }
}

// A rename, a copy or a delete is the first operation that reaches what an
// earlier release's new password left: it finishes it as its writer meant
// before it moves, copies or removes the files (a delete leaves nothing). The table then reads its records under the
// password its structure took (the new one once the rewrite had become
// whole), wherever the operation put it; no rewrite file is left, and no
// structure names one.
TEST_F(EditDisciplineTest, AnEarlierReleasesUnfinishedRewriteThenARenameOrACopy) {
  const std::vector<Driver> drivers = Drivers();
  const Driver& d = drivers[1];
  ASSERT_STREQ(d.sName, "fixed-width");
  auto idsUnder = [&](const std::string& sPath, const char* sKey) {
    TXDFile f(sPath.c_str(), 1, sKey);
    return IdsIn(d, f);
  };
  // Through an object opened on the other table (an open of the table left
  // so would finish it first).
  std::string sTool;
  auto copy = [&](const std::string& sTo, const std::string& sFrom) {
    TXDFile tool(sTool.c_str(), 1);
    tool.Close();
    tool.Copy(fs::path(sTo).replace_extension().c_str(), fs::path(sFrom).replace_extension().c_str(), nullptr, true,
              true);
  };
  const struct {
    const char* sName;
    // Acts on the table t left so (sPath); answers the table whose records
    // are t's now, and the one holding the other table's, if any.
    std::function<std::pair<std::string, std::string>(const std::string&, const std::string&)> act;
  } rows[] = {
      {"a rename",
       [](const std::string& sPath, const std::string&) {
         const std::string sTo = (fs::path(sPath).parent_path() / "u.txd").string();
         TXDFile().Rename(fs::path(sTo).replace_extension().c_str(), fs::path(sPath).replace_extension().c_str());
         return std::pair{sTo, std::string()};
       }},
      {"a copy to a new name",
       [&](const std::string& sPath, const std::string&) {
         const std::string sTo = (fs::path(sPath).parent_path() / "u.txd").string();
         copy(sTo, sPath);
         return std::pair{sTo, std::string()};
       }},
      {"a copy onto another table",
       [&](const std::string& sPath, const std::string& sOther) {
         copy(sOther, sPath);
         return std::pair{sOther, std::string()};
       }},
      {"a copy of another table onto it",
       [&](const std::string& sPath, const std::string& sOther) {
         copy(sPath, sOther);
         return std::pair{std::string(), sPath};
       }},
      {"a delete",
       [](const std::string& sPath, const std::string&) {
         TXDFile().DeleteFile(fs::path(sPath).replace_extension().c_str(), nullptr, true, true);
         EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(sPath).parent_path()), fs::directory_iterator()), 0);
         return std::pair{std::string(), std::string()};
       }},
  };
  for (const auto& row : rows) {
    for (bool bNamed : {false, true}) {
      SCOPED_TRACE(std::string(row.sName) + (bNamed ? ", the rewrite named" : ", the rewrite not named"));
      Case([&] {
        const std::string sPath = Fresh(d, 3);
        const std::string sOther = Fresh(d, 5);
        sTool = sOther;
        LeaveAnEarlierReleasesRewrite(sPath, "new key", bNamed);
        const auto [sMine, sTheirs] = row.act(sPath, sOther);
        for (const fs::path& sFolder : {fs::path(sPath).parent_path(), fs::path(sOther).parent_path()})
          for (const auto& entry : fs::directory_iterator(sFolder)) {
            EXPECT_EQ(entry.path().string().find("-rewrite"), std::string::npos) << "left: " << entry.path();
            // No structure names a rewrite any more, to take another's for it.
            if (entry.path().extension() == ".xqs") {
              EXPECT_EQ(xqtest::ReadFile(entry.path()).find("RewrittenData"), std::string::npos) << entry.path();
            }
          }
        if (!sMine.empty()) {
          EXPECT_EQ(idsUnder(sMine, bNamed ? "new key" : nullptr), OneToN(3));
        }
        if (!sTheirs.empty()) {
          EXPECT_EQ(idsUnder(sTheirs, nullptr), OneToN(5));
        }
      });
    }
  }
}

// Past 4 GiB (a sparse file) a whole-file operation that writes back
// through the journal is refused before it changes a file, naming the file
// and the limit: a new password of the fixed-width table, and a copy onto a
// table whose data file, or whose source's, is that long, for every driver.
TEST_F(EditDisciplineTest, AWholeFileOperationPastFourGigabytesIsRefusedBeforeItWrites) {
  const uint64_t ullPast = (4ull << 30) + 64 * 1024;  // a multiple of every line length here
  struct Big {
    const char* sName;
    std::function<std::string(const std::string& sPath, const std::string& sOther)> grow;  // answers the big file
    // Opens what the operation needs and answers the operation.
    std::function<std::function<void()>(const std::string& sPath, const std::string& sOther)> prepare;
  };
  const std::vector<Driver> drivers = Drivers();
  for (const Driver& d : drivers) {
    std::vector<Big> rows;
    // Through an object of the driver opened on the small table (the big
    // one's records are not read), as a program holds one to copy with.
    auto copy = [&](const std::string& sTo, const std::string& sFrom, const std::string& sSmall) {
      std::shared_ptr<XqFile> tool = d.open(sSmall, 1);
      tool->Close();
      return [=] {
        tool->Copy(fs::path(sTo).replace_extension().c_str(), fs::path(sFrom).replace_extension().c_str(), nullptr,
                   fs::exists(fs::path(sFrom).replace_extension(".xqs")), true);
      };
    };
    rows.push_back({"a copy onto a table past 4 GiB",
                    [](const std::string&, const std::string& sOther) { return sOther; },
                    [&](const std::string& sPath, const std::string& sOther) { return copy(sOther, sPath, sPath); }});
    rows.push_back({"a copy of a table past 4 GiB onto a table",
                    [](const std::string& sPath, const std::string&) { return sPath; },
                    [&](const std::string& sPath, const std::string& sOther) { return copy(sOther, sPath, sOther); }});
    if (std::string(d.sName) == "fixed-width")
      rows.push_back({"a new password", [](const std::string& sPath, const std::string&) { return sPath; },
                      [](const std::string& sPath, const std::string&) {
                        std::shared_ptr<XqFile> f = std::make_shared<TXDFile>(sPath.c_str(), 3);
                        return std::function<void()>([f] { f->Encrypt("secret"); });
                      }});
    for (const Big& row : rows) {
      SCOPED_TRACE(std::string(d.sName) + ": " + row.sName);
      Case([&] {
        const std::string sPath = Fresh(d, 3);
        const std::string sOther = Fresh(d, 2);
        const std::string sBig = row.grow(sPath, sOther);
        std::error_code ec;
        fs::resize_file(sBig, ullPast, ec);
        if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
        auto state = [&] {
          std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files;
          for (const std::string& s : {sPath, sOther})
            for (const auto& entry : fs::directory_iterator(fs::path(s).parent_path()))
              files[entry.path().string()] = {entry.file_size(), entry.last_write_time()};
          return files;
        };
        const std::function<void()> run = row.prepare(sPath, sOther);
        const auto before = state();
        // Every call that would change a file is counted, and fails.
        static int s_iChanges;
        s_iChanges = 0;
        xqport::SetIoHook([](xqport::IoCall call, int, const char*) {
          if (call == xqport::IoCall::kOpenForWriting || call == xqport::IoCall::kUnlock) return true;
          ++s_iChanges;
          errno = ENOSPC;
          return false;
        });
        const std::string sMessage = MessageOf(run);
        xqport::SetIoHook(nullptr);
        EXPECT_EQ(s_iChanges, 0) << sMessage;
        EXPECT_NE(sMessage.find("\"" + sBig + "\""), std::string::npos) << sMessage;
        EXPECT_NE(sMessage.find("4 GiB"), std::string::npos) << sMessage;
        EXPECT_TRUE(state() == before) << sMessage;
      });
    }
  }
}

// Every file in sFolder whose permission bits are not the table's
// (ulTable): none, for any file the operation or the open made.
std::string WiderThan(const std::string& sFolder, unsigned ulTable) {
  std::string s;
  for (const auto& entry : fs::directory_iterator(sFolder)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0 && (st.st_mode & 0777) != ulTable) {
      char sMode[16];
      std::snprintf(sMode, sizeof sMode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      s += entry.path().filename().string() + " " + sMode + "; ";
    }
  }
  return s;
}

// The operation over a table that only its owner may read (0600), paused at
// each of its file calls in turn and then killed there: no file beside the
// table (its files aside, the journal, a structure's write) lets anyone else
// read it, while paused, after the kill, and once an open has put right what
// the kill left; nor once the operation ended whole.
TEST_P(WholeFileTest, NoFileItMakesLetsMoreUsersReadThanTheTable) {
  const Operation& op = Op();
  const mode_t previous = ::umask(022);
  const std::string sKill = m_tmp.Path("kill");
  bool bPast = false;
  for (int iCall = 1; !bPast && iCall < 400; ++iCall) {
    SCOPED_TRACE("paused at call " + std::to_string(iCall));
    const std::string sPath = FreshSet(op);
    const std::string sFolder = fs::path(sPath).parent_path().string();
    for (const auto& entry : fs::directory_iterator(sFolder))
      fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    xqtest::WriteFile(sKill, "");
    g_pause = PausePoint{iCall, 0, sKill};
    xqtest::PausingChild child([&] {
      std::unique_ptr<XqFile> f = OpenAs(op, sPath, 3, op.sKeyBefore);
      xqport::SetIoHook(&PauseAtCall);
      op.run(*f);
      f.reset();
      xqport::SetIoHook(nullptr);
      return 0;
    });
    ASSERT_TRUE(child.Started());
    const bool bPaused = child.Paused();
    if (bPaused) {
      EXPECT_EQ(WiderThan(sFolder, 0600), "") << "while paused";
      EXPECT_TRUE(child.Resume());
    }
    const int iStatus = child.Wait();
    EXPECT_EQ(xqtest::EndOf(iStatus), bPaused ? xqtest::ChildEnd::kKilled : xqtest::ChildEnd::kFinished)
        << "wait status " << iStatus;
    bPast = !bPaused;
    EXPECT_EQ(WiderThan(sFolder, 0600), "") << (bPaused ? "after the kill" : "once whole");
    Case([&] {
      std::string sKey;
      EXPECT_EQ(ReadEither(op, sPath, sKey), OneToN(3));
      OpenAs(op, sPath, 3, sKey).reset();
      EXPECT_EQ(WiderThan(sFolder, 0600), "") << "once opened";
    });
  }
  ::umask(previous);
  EXPECT_TRUE(bPast);
}

// Every file the opens and edits make beside a table of each driver (its
// log, blob store, field index) has exactly the table's permission bits,
// whatever the umask: under 022 a private table's log and store held its
// records readable by all, under 077 a table all may write had a log only
// its maker could open.
TEST_F(EditDisciplineTest, EveryFileMadeBesideATableTakesItsPermissionBits) {
  auto chmodAll = [](const std::string& sFolder, unsigned uMode) {
    for (const auto& entry : fs::directory_iterator(sFolder))
      fs::permissions(entry.path(), static_cast<fs::perms>(uMode), fs::perm_options::replace);
  };
  const mode_t previous = ::umask(022);
  for (const mode_t umaskNow : {mode_t{022}, mode_t{077}})
    for (const unsigned uMode : {0600u, 0640u, 0666u}) {
      for (const BlobDriver& d : BlobDrivers()) {
        SCOPED_TRACE(std::string(d.sName) + " " + std::to_string(umaskNow) + " " + std::to_string(uMode));
        const std::string sDir = m_tmp.Path("blobs" + std::to_string(++m_iSet));
        fs::create_directories(sDir);
        ::umask(022);
        const std::string sPath = d.make(sDir + "/t");
        chmodAll(sDir, uMode);
        ::umask(umaskNow);
        Case([&] {
          std::unique_ptr<XqFile> f = d.open(sPath, 3);
          AddRecord(*f, *BlobRecord(*f, d, 1, BlobText("1")));
          f->AddIndex(0, false, 0, 0, nullptr, XqFile::kIndexVersion, gXqNullProgress);
        });
        EXPECT_EQ(WiderThan(sDir, uMode), "");
      }
      for (const Driver& d : Drivers()) {
        SCOPED_TRACE(std::string(d.sName) + " " + std::to_string(umaskNow) + " " + std::to_string(uMode));
        ::umask(022);
        const std::string sPath = Fresh(d, 2);
        const std::string sDir = fs::path(sPath).parent_path().string();
        chmodAll(sDir, uMode);
        ::umask(umaskNow);
        Case([&] {
          std::unique_ptr<XqFile> f = d.open(sPath, 3);
          Edits()[0].run(d, *f);
        });
        EXPECT_EQ(WiderThan(sDir, uMode), "");
      }
    }
  ::umask(previous);
}

// Files a process of root makes beside another user's table are that
// user's, of its group; and a table every user may write, first opened for
// writing by root, stays one that an ordinary user may open and edit.
TEST_F(EditDisciplineTest, FilesRootMakesBesideATableAreTheTablesOwnersAndUsable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const BlobDriver& d : BlobDrivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sDir = m_tmp.Path("owned" + std::to_string(++m_iSet));
    fs::create_directories(sDir);
    const std::string sPath = d.make(sDir + "/t");
    for (const auto& entry : fs::directory_iterator(sDir)) {
      ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(entry.path().c_str(), 0660), 0);
    }
    Case([&] {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      AddRecord(*f, *BlobRecord(*f, d, 1, BlobText("1")));
      f->AddIndex(0, false, 0, 0, nullptr, XqFile::kIndexVersion, gXqNullProgress);
    });
    for (const auto& entry : fs::directory_iterator(sDir)) {
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u) << entry.path().filename();
      EXPECT_EQ(st.st_gid, 65534u) << entry.path().filename();
      EXPECT_EQ(st.st_mode & 0777, 0660u) << entry.path().filename();
    }
  }
  for (const BlobDriver& d : BlobDrivers()) {
    SCOPED_TRACE(std::string(d.sName) + ", a table all may write");
    const std::string sDir = m_tmp.Path("shared" + std::to_string(++m_iSet));
    fs::create_directories(sDir);
    fs::permissions(sDir, fs::perms::all, fs::perm_options::replace);
    const std::string sPath = d.make(sDir + "/t");
    for (const auto& entry : fs::directory_iterator(sDir))
      fs::permissions(entry.path(), static_cast<fs::perms>(0666), fs::perm_options::replace);
    Case([&] {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      AddRecord(*f, *BlobRecord(*f, d, 1, BlobText("1")));
    });
    std::string sRefused;
    const int iStatus = xqtest::InChild([&] {
      if (setgid(65534) != 0 || setuid(65534) != 0) return 7;
      try {
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        AddRecord(*f, *BlobRecord(*f, d, 2, BlobText("2")));
      } catch (XqException& e) {
        std::fprintf(stderr, "%s\n", e.GetErrorMessage());
        return 1;
      }
      return 0;
    });
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "wait status " << iStatus;
    EXPECT_EQ(BlobRows(d, sPath).size(), 2u);
  }
}

// A table shared by a group (owner nobody, group users, 0660 or 0640, the
// owner of another primary group but a member of users): every file the
// owner's opens, edits, index, copy and rename make has the table's group
// and bits, so that another member of the group may open it for writing
// where the bits let the group write (and for reading where they do not).
TEST_F(EditDisciplineTest, FilesMadeBesideAGroupsTableKeepItsGroupForEveryMember) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr gid_t kUsers = 100;
  auto becomeMember = [](uid_t uid, gid_t primary) {
    const gid_t groups[] = {kUsers};
    return setgroups(1, groups) == 0 && setgid(primary) == 0 && setuid(uid) == 0;
  };
  for (const unsigned uMode : {0660u, 0640u}) {
    for (const BlobDriver& d : BlobDrivers()) {
      SCOPED_TRACE(std::string(d.sName) + " " + std::to_string(uMode));
      const std::string sDir = m_tmp.Path("group" + std::to_string(++m_iSet));
      fs::create_directories(sDir);
      ASSERT_EQ(::chown(sDir.c_str(), 65534, kUsers), 0);
      ASSERT_EQ(::chmod(sDir.c_str(), 0770), 0);
      const std::string sPath = d.make(sDir + "/t");
      for (const auto& entry : fs::directory_iterator(sDir)) {
        ASSERT_EQ(::chown(entry.path().c_str(), 65534, kUsers), 0);
        ASSERT_EQ(::chmod(entry.path().c_str(), uMode), 0);
      }
      const std::string sExtension = fs::path(sPath).extension().string();
      const int iOwner = xqtest::InChild([&] {
        if (!becomeMember(65534, 65534)) return 7;
        try {
          {
            std::unique_ptr<XqFile> f = d.open(sPath, 3);
            AddRecord(*f, *BlobRecord(*f, d, 1, BlobText("1")));
            f->AddIndex(0, false, 0, 0, nullptr, XqFile::kIndexVersion, gXqNullProgress);
          }
          std::unique_ptr<XqFile> tool = d.open(sPath, 1);
          tool->Close();
          tool->Copy((sDir + "/c").c_str(), (sDir + "/t").c_str(), nullptr, fs::exists(sDir + "/t.xqs"), true);
          tool->Rename((sDir + "/u").c_str(), (sDir + "/t").c_str(), nullptr);
        } catch (XqException& e) {
          std::fprintf(stderr, "%s\n", e.GetErrorMessage());
          return 1;
        }
        return 0;
      });
      ASSERT_TRUE(WIFEXITED(iOwner) && WEXITSTATUS(iOwner) == 0) << "wait status " << iOwner;
      for (const auto& entry : fs::directory_iterator(sDir)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, kUsers) << entry.path().filename();
        EXPECT_EQ(st.st_mode & 0777, uMode) << entry.path().filename();
      }
      // Another member of the group (daemon, of its own primary group).
      const int iMember = xqtest::InChild([&] {
        if (!becomeMember(1, 1)) return 7;
        try {
          for (const char* sName : {"/u", "/c"}) {
            std::unique_ptr<XqFile> f = d.open(sDir + sName + sExtension, uMode == 0660u ? 3 : 1);
            if (uMode == 0660u) AddRecord(*f, *BlobRecord(*f, d, 2, BlobText("2")));
          }
        } catch (XqException& e) {
          std::fprintf(stderr, "%s\n", e.GetErrorMessage());
          return 1;
        }
        return 0;
      });
      EXPECT_TRUE(WIFEXITED(iMember) && WEXITSTATUS(iMember) == 0) << "wait status " << iMember;
      EXPECT_EQ(BlobRows(d, sDir + "/u" + sExtension).size(), uMode == 0660u ? 2u : 1u);
    }
  }
}

// Run as root in a folder that another user may write: links that user put
// at the names the library makes or writes (its log, blob store, a field
// index, a copy's and a create's names) lead nowhere. No file outside the
// folder is made, written or removed; a refusal names the link.
TEST_F(EditDisciplineTest, NoFileIsMadeOrWrittenThroughALinkAnotherUserPutBesideATable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and another user to put the links";
  const std::string sOutside = m_tmp.Path("outside");
  fs::create_directories(sOutside);
  // The links, made by another user (nobody) in a folder it may write.
  auto links = [&](const std::vector<std::pair<std::string, std::string>>& made) {
    const int iStatus = xqtest::InChild([&] {
      if (setgid(65534) != 0 || setuid(65534) != 0) return 7;
      for (const auto& [sTarget, sLink] : made)
        if (::symlink(sTarget.c_str(), sLink.c_str()) != 0) return 8;
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "wait status " << iStatus;
  };
  auto theirs = [&](const std::string& sName) {
    const std::string s = sOutside + "/" + sName;
    xqtest::WriteFile(s, "theirs");
    fs::permissions(s, static_cast<fs::perms>(0444), fs::perm_options::replace);
    return s;
  };
  // Nothing outside but the files put there, as they were.
  auto untouched = [&](const std::set<std::string>& kept) {
    std::set<std::string> now;
    for (const auto& entry : fs::directory_iterator(sOutside)) {
      now.insert(entry.path().filename().string());
      EXPECT_EQ(xqtest::ReadFile(entry.path().string()), "theirs") << entry.path();
    }
    EXPECT_EQ(now, kept);
  };
  auto namesALink = [](const std::string& sMessage, const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& s) { return sMessage.find(s) != std::string::npos; });
  };
  for (const BlobDriver& d : BlobDrivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sDir = m_tmp.Path("trap" + std::to_string(++m_iSet));
    fs::create_directories(sDir);
    fs::permissions(sDir, fs::perms::all, fs::perm_options::replace);
    const std::string sPath = d.make(sDir + "/t");
    // Dangling links at the log, the store and the first field index.
    links({{sOutside + "/xlg", sDir + "/t.xlg"}, {sOutside + "/xqb", sDir + "/t.xqb"},
           {sOutside + "/000", sDir + "/t.000"}});
    const std::vector<std::string> linkNames{sDir + "/t.xlg", sDir + "/t.xqb", sDir + "/t.000"};
    for (const int32_t lFlags : {1, 3}) {
      try {
        std::unique_ptr<XqFile> f = d.open(sPath, lFlags);
        if (lFlags == 3) {
          AddRecord(*f, *BlobRecord(*f, d, 1, BlobText("1")));
          f->AddIndex(0, false, 0, 0, nullptr, XqFile::kIndexVersion, gXqNullProgress);
        }
      } catch (XqException& e) {
        EXPECT_TRUE(namesALink(e.GetErrorMessage(), linkNames)) << e.GetErrorMessage();
      }
      untouched({});
    }
    // Links to files outside at the same names.
    for (const std::string& s : linkNames) fs::remove(s);
    links({{theirs("xlg"), sDir + "/t.xlg"}, {theirs("xqb"), sDir + "/t.xqb"}});
    try {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      AddRecord(*f, *BlobRecord(*f, d, 1, BlobText("1")));
    } catch (XqException& e) {
      EXPECT_TRUE(namesALink(e.GetErrorMessage(), linkNames)) << e.GetErrorMessage();
    }
    untouched({"xlg", "xqb"});
    for (const auto& entry : fs::directory_iterator(sOutside)) fs::remove(entry.path());
  }
  // A copy onto names that are links to files outside, and a create.
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sSource = Fresh(d, 2);
    const std::string sDir = fs::path(sSource).parent_path().string();
    fs::permissions(sDir, fs::perms::all, fs::perm_options::replace);
    const std::string sExtension = fs::path(sSource).extension().string();
    const bool bStructure = fs::exists(sDir + "/t.xqs");
    links({{theirs("data"), sDir + "/c" + sExtension}, {theirs("xqs"), sDir + "/c.xqs"},
           {theirs("xqb"), sDir + "/c.xqb"}});
    try {
      std::unique_ptr<XqFile> tool = d.open(sSource, 1);
      tool->Close();
      tool->Copy((sDir + "/c").c_str(), (sDir + "/t").c_str(), nullptr, bStructure, true);
      ADD_FAILURE() << "a copy onto links was made";
    } catch (XqException& e) {
      EXPECT_TRUE(namesALink(e.GetErrorMessage(), {sDir + "/c"})) << e.GetErrorMessage();
    }
    untouched({"data", "xqs", "xqb"});
    for (const auto& entry : fs::directory_iterator(sOutside)) fs::remove(entry.path());
    if (!bStructure) continue;
    // A create onto a dangling link at the data file's name: refused before
    // the fields are looked at.
    links({{sOutside + "/made", sDir + "/n" + sExtension}});
    try {
      std::unique_ptr<XqFile> tool = d.open(sSource, 1);
      tool->Close();
      vecXqFieldVector fields;
      fields.push_back(new XqField("Key", 0, 'I', 4, 0, 0));
      fields.push_back(new XqField("Text", 1, 'A', 40, 0, 0));
      tool->Create((sDir + "/n").c_str(), fields, 1, false);
      ADD_FAILURE() << "a create through a link was made";
    } catch (XqException& e) {
      EXPECT_TRUE(namesALink(e.GetErrorMessage(), {sDir + "/n" + sExtension})) << e.GetErrorMessage();
    }
    untouched({});
    EXPECT_FALSE(fs::exists(sDir + "/n.xqs"));
  }
}

// A file a killed copy left under the new name holds the copy's bytes, but
// more users may read it than the source's: it is never kept as the
// copy's file. The copy is refused naming it, or the file the copy leaves
// there has the source's bits.
TEST_F(EditDisciplineTest, ACopyKeepsNoLeftoverThatMoreUsersMayReadThanTheSource) {
  for (const BlobDriver& d : BlobDrivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sDir = m_tmp.Path("leftover" + std::to_string(++m_iSet));
    fs::create_directories(sDir);
    const std::string sPath = d.make(sDir + "/t");
    {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      AddRecord(*f, *BlobRecord(*f, d, 1, BlobText("1")));
    }
    for (const auto& entry : fs::directory_iterator(sDir))
      fs::permissions(entry.path(), static_cast<fs::perms>(0600), fs::perm_options::replace);
    xqtest::WriteFile(sDir + "/c.xqb", xqtest::ReadFile(sDir + "/t.xqb"));
    fs::permissions(sDir + "/c.xqb", static_cast<fs::perms>(0644), fs::perm_options::replace);
    try {
      std::unique_ptr<XqFile> tool = d.open(sPath, 1);
      tool->Close();
      tool->Copy((sDir + "/c").c_str(), (sDir + "/t").c_str(), nullptr, fs::exists(sDir + "/t.xqs"), true);
      struct stat st {};
      ASSERT_EQ(::lstat((sDir + "/c.xqb").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } catch (XqException& e) {
      EXPECT_NE(std::string(e.GetErrorMessage()).find(sDir + "/c.xqb"), std::string::npos) << e.GetErrorMessage();
    }
  }
}

// The operation killed at every file call, then the table renamed, deleted
// or copied to a new name before any open: whatever the kill left beside
// the table (files built aside, a journal, a structure's write) goes with
// it. Renamed, every file beside it is the new name's; deleted, nothing is
// left, a clustered table's primary index included; copied, nothing beside
// the two tables but their own files. The table reads its records wherever
// it went. Its structure copied alone is the structure the table has once
// the journal the kill left is applied (the same password), not a half-made
// one.
TEST_P(WholeFileTest, KilledThenRenamedDeletedOrCopiedLeavesNothingBehind) {
  const Operation& op = Op();
  auto tool = [&]() -> std::unique_ptr<XqFile> {
    if (std::string(op.sDriver) == "fixed-width") return std::make_unique<TXDFile>();
    return std::make_unique<PADFileClustered>();
  };
  // The names in the folder that are not the files of the stems given.
  auto strangers = [](const std::string& sFolder, const std::vector<std::string>& stems) {
    std::string s;
    for (const auto& entry : fs::directory_iterator(sFolder)) {
      const std::string sName = entry.path().filename().string();
      const bool bOwn = std::any_of(stems.begin(), stems.end(), [&](const std::string& sStem) {
        return sName.rfind(sStem + ".", 0) == 0 && sName.find("-journal") == std::string::npos;
      });
      if (!bOwn) s += sName + "; ";
    }
    return s;
  };
  // The password a structure file keeps, as it keeps it.
  auto password = [](const std::string& sStructure) {
    XqIniFile structure(sStructure.c_str(), true, false, 0x301);
    return std::string(structure.GetSection("FileInfo")->GetString("Password", ""));
  };
  for (const std::string sFollow : {"a rename", "a delete", "a copy to a new name", "a copy of the structure alone"}) {
    SCOPED_TRACE(sFollow);
    KillAtEveryFileCall(
        [&] { return FreshSet(op); }, [&](const std::string& sPath) { return OpenAs(op, sPath, 3, op.sKeyBefore); },
        [&](XqFile& f) { op.run(f); },
        [&](const std::string& sPath, bool) {
          const std::string sExtension = fs::path(sPath).extension().string();
          const std::string sFolder = fs::path(sPath).parent_path().string();
          const std::string sTable = sFolder + "/t";
          Case([&] {
            std::string sKey;
            if (sFollow == "a rename") {
              tool()->Rename((sFolder + "/u").c_str(), sTable.c_str(), nullptr);
              EXPECT_EQ(strangers(sFolder, {"u"}), "");
              EXPECT_EQ(ReadEither(op, sFolder + "/u" + sExtension, sKey), OneToN(3));
            } else if (sFollow == "a delete") {
              tool()->DeleteFile(sTable.c_str(), nullptr, true, true);
              EXPECT_EQ(strangers(sFolder, {}), "");
            } else if (sFollow == "a copy of the structure alone") {
              tool()->Copy((sFolder + "/e").c_str(), sTable.c_str(), nullptr, true, false);
              EXPECT_EQ(ReadEither(op, sTable + sExtension, sKey), OneToN(3));
              EXPECT_EQ(password(sFolder + "/e.xqs"), password(sTable + ".xqs"));
            } else {
              tool()->Copy((sFolder + "/v").c_str(), sTable.c_str(), nullptr, true, true);
              EXPECT_EQ(strangers(sFolder, {"t", "v"}), "");
              EXPECT_EQ(ReadEither(op, sFolder + "/v" + sExtension, sKey), OneToN(3));
              EXPECT_EQ(ReadEither(op, sTable + sExtension, sKey), OneToN(3));
            }
          });
        });
  }
}

INSTANTIATE_TEST_SUITE_P(EveryDriverWithTheOperation, WholeFileTest, ::testing::ValuesIn(OperationNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return TestName(info.param); });

// Files of a user beside a table, named as the library's temporaries are
// (or as an earlier release's pack temporaries were), survive every open
// and operation of every driver: the library removes only a leftover that
// carries its mark. A rename and a delete leave them under the old name.
TEST_F(EditDisciplineTest, UserFilesNamedLikeTemporariesSurviveEveryOpenAndOperation) {
  for (const Driver& d : Drivers()) {
    const std::string sDriver = d.sName;
    const std::string sExtension = fs::path(Fresh(d, 1)).extension().string();
    auto tool = [&](const std::string& sPath) {
      std::unique_ptr<XqFile> f = d.open(sPath, 1);
      f->Close();
      return f;
    };
    auto base = [](const std::string& sPath) { return (fs::path(sPath).parent_path() / fs::path(sPath).stem()).string(); };
    const struct {
      const char* sName;
      std::function<void(const std::string& sPath)> act;
    } rows[] = {
        {"an open for writing", [&](const std::string& sPath) { d.open(sPath, 3).reset(); }},
        {"an open for reading", [&](const std::string& sPath) { d.open(sPath, 1).reset(); }},
        {"an add",
         [&](const std::string& sPath) {
           std::unique_ptr<XqFile> f = d.open(sPath, 3);
           std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
           d.put(*r, 90);
           AddRecord(*f, *r);
         }},
        {"a whole-file operation",
         [&](const std::string& sPath) {
           if (sDriver == "clustered") d.open(sPath, 3)->PackData();
           if (sDriver == "fixed-width") TXDFile(sPath.c_str(), 3).Encrypt("secret");
         }},
        {"a copy onto it",
         [&](const std::string& sPath) {
           const std::string sOther = Fresh(d, 5);
           tool(sOther)->Copy(base(sPath).c_str(), base(sOther).c_str(), nullptr,
                              fs::exists(base(sOther) + ".xqs"), true);
         }},
        {"a copy of it to a new name",
         [&](const std::string& sPath) {
           tool(sPath)->Copy((base(sPath) + "u").c_str(), base(sPath).c_str(), nullptr,
                             fs::exists(base(sPath) + ".xqs"), true);
         }},
        {"a rename", [&](const std::string& sPath) { tool(sPath)->Rename((base(sPath) + "u").c_str(), base(sPath).c_str(), nullptr); }},
        {"a delete", [&](const std::string& sPath) { tool(sPath)->DeleteFile(base(sPath).c_str(), nullptr, true, true); }},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(sDriver + ": " + row.sName);
      Case([&] {
        const std::string sPath = Fresh(d, 3);
        d.open(sPath, 3).reset();
        const fs::path folder = fs::path(sPath).parent_path();
        std::vector<std::string> users = {"xqfsummer", "xqx2024Q3", "xqf_notes", "xqfolder1",
                                          ".t" + sExtension + ".aside.Ab3xYz", ".t.xqx.aside.Qq7rTt",
                                          ".t.xqs.backup", ".t.xqs.Ab3xYz", ".t" + sExtension + ".Ab3xYz",
                                          ".t" + sExtension + "-journal.Ab3xYz", ".tu.xqs.Ab3xYz"};
        for (const std::string& sName : users) xqtest::WriteFile((folder / sName).string(), "a user's " + sName);
        row.act(sPath);
        for (const std::string& sName : users) {
          EXPECT_TRUE(fs::exists(folder / sName)) << sName << " was removed";
          if (fs::exists(folder / sName)) {
            EXPECT_EQ(xqtest::ReadFile((folder / sName).string()), "a user's " + sName);
          }
        }
      });
    }
  }
}

// A copy of a structure file alone onto a table, failing at each of its
// file calls in turn (or going on), while another process opens the table
// for writing in the moment before that call: the open never takes the
// copy's temporary for a leftover (it is opened, or refused naming a file
// while the copy holds it). The copy is made, or refused naming a file, and the table's structure is its old one or the copy whole; the
// table opens with its records, and nothing of the copy is left beside it.
bool PauseThenFailAtCall(xqport::IoCall call, int, const char*) {
  if (call == xqport::IoCall::kOpenForWriting || ++g_pause.iCalls != g_pause.iAt) return true;
  xqtest::PausingChild::PauseHere();
  if (!fs::exists(g_pause.sKill)) return true;
  errno = EIO;
  return false;
}

TEST_F(EditDisciplineTest, AStructureCopyWithAnotherProcessOpeningTheTable) {
  for (const Driver& d : Drivers()) {
    if (std::string(d.sName) == "comma-separated") continue;  // no structure file of its own
    for (bool bFail : {false, true}) {
      SCOPED_TRACE(std::string(d.sName) + (bFail ? ", the call failing" : ", the call going on"));
      const std::string sFail = m_tmp.Path("fail");
      fs::remove(sFail);
      if (bFail) xqtest::WriteFile(sFail, "");
      bool bPast = false;
      for (int iCall = 1; !bPast && iCall < 100; ++iCall) {
        SCOPED_TRACE("at call " + std::to_string(iCall));
        const std::string sSource = Fresh(d, 5);
        const std::string sPath = Fresh(d, 3);
        const auto base = [](const std::string& s) { return (fs::path(s).parent_path() / fs::path(s).stem()).string(); };
        const std::string sStructure = base(sPath) + ".xqs";
        xqtest::WriteFile(base(sSource) + ".xqs", xqtest::ReadFile(base(sSource) + ".xqs") + "\r\n[Copied]\r\nFrom=s\r\n");
        const std::string sOld = xqtest::ReadFile(sStructure);
        const std::string sOutcome = m_tmp.Path("outcome");
        fs::remove(sOutcome);
        g_pause = PausePoint{iCall, 0, sFail};
        xqtest::PausingChild child([&] {
          std::unique_ptr<XqFile> f = d.open(sSource, 1);
          f->Close();
          xqport::SetIoHook(&PauseThenFailAtCall);
          std::string sMessage = "made";
          try {
            f->Copy(base(sPath).c_str(), base(sSource).c_str(), nullptr, true, false);
          } catch (XqException& e) {
            sMessage = e.GetErrorMessage();
          }
          xqport::SetIoHook(nullptr);
          xqtest::WriteFile(sOutcome, sMessage);
          return 0;
        });
        ASSERT_TRUE(child.Started());
        const bool bPaused = child.Paused();
        if (bPaused) {
          // Opened, or refused naming the file while the copy's temporary,
          // renamed into place, is still its writer's.
          XqLockWait::SetTimeout(0);
          const std::string sOpen = MessageOf([&] { d.open(sPath, 3).reset(); });
          XqLockWait::SetTimeout(m_iWait);
          if (sOpen != xqtest::kNoException) {
            EXPECT_TRUE(NamesAFileIn(sOpen, fs::path(sPath).parent_path().string())) << sOpen;
          }
          EXPECT_TRUE(child.Resume());
        }
        EXPECT_EQ(xqtest::EndOf(child.Wait()), xqtest::ChildEnd::kFinished);
        bPast = !bPaused;
        const std::string sMessage = xqtest::ReadFile(sOutcome);
        const std::string sNow = xqtest::ReadFile(sStructure);
        if (!bFail || !bPaused) {
          EXPECT_EQ(sMessage, "made");
        } else if (sMessage != "made") {
          EXPECT_TRUE(NamesAFileIn(sMessage, fs::path(sPath).parent_path().string())) << sMessage;
        }
        if (sMessage == "made") {
          EXPECT_NE(sNow.find("[Copied]"), std::string::npos) << sNow;
        } else {
          EXPECT_TRUE(sNow == sOld || sNow.find("[Copied]") != std::string::npos) << sNow;
        }
        Case([&] { EXPECT_EQ(Read(d, sPath), OneToN(3)); });
        for (const auto& entry : fs::directory_iterator(fs::path(sPath).parent_path()))
          EXPECT_NE(entry.path().filename().string()[0], '.') << "left beside: " << entry.path().filename();
      }
      EXPECT_TRUE(bPast);
    }
  }
}

// A copy onto a table (its files written over, as an edit of it) and a copy
// to a new name, for every driver, without blobs and with them: the source
// holds the ids 1..5 (with blobs, "s" and its id each), the table copied
// onto the ids 1..3 ("d" and its id).
struct CopyRow {
  std::string sName;
  const Driver* pPlain;
  const BlobDriver* pBlobs;
  bool bOnto;
};

const std::vector<CopyRow>& CopyRows() {
  static const std::vector<Driver> drivers = Drivers();
  static const std::vector<BlobDriver> blobDrivers = BlobDrivers();
  static const std::vector<CopyRow> rows = [] {
    std::vector<CopyRow> made;
    for (bool bOnto : {true, false}) {
      const std::string sWhere = bOnto ? " onto a table" : " to a new name";
      for (const Driver& d : drivers) made.push_back({std::string(d.sName) + sWhere, &d, nullptr, bOnto});
      for (const BlobDriver& d : blobDrivers)
        made.push_back({std::string(d.sName) + " with blobs" + sWhere, nullptr, &d, bOnto});
    }
    return made;
  }();
  return rows;
}

std::vector<std::string> CopyRowNames() {
  std::vector<std::string> names;
  for (const CopyRow& row : CopyRows()) names.push_back(row.sName);
  return names;
}

std::string BaseOf(const std::string& sPath) {
  const fs::path p(sPath);
  return (p.parent_path() / p.stem()).string();
}

class CopyTest : public EditDisciplineTest, public ::testing::WithParamInterface<std::string> {
 protected:
  const CopyRow& Row() {
    for (const CopyRow& row : CopyRows())
      if (row.sName == GetParam()) return row;
    throw std::logic_error("no row " + GetParam());
  }
  std::unique_ptr<XqFile> Open(const std::string& sPath, int32_t lFlags) {
    return Row().pPlain != nullptr ? Row().pPlain->open(sPath, lFlags) : Row().pBlobs->open(sPath, lFlags);
  }
  // A table of the ids 1..n (tagged for their blobs) at sDir/sStem,
  // opened and closed once, so that what an open makes beside it is there.
  std::string MakeTable(const std::string& sDir, const std::string& sStem, int n, const std::string& sTag) {
    fs::create_directories(sDir);
    std::string sPath;
    if (Row().pPlain != nullptr) {
      sPath = Row().pPlain->make(sDir + "/" + sStem, n);
    } else {
      sPath = Row().pBlobs->make(sDir + "/" + sStem);
      std::unique_ptr<XqFile> f = Row().pBlobs->open(sPath, 3);
      for (int32_t id = 1; id <= n; ++id)
        AddRecord(*f, *BlobRecord(*f, *Row().pBlobs, id, BlobText(sTag + std::to_string(id))));
    }
    Open(sPath, 3).reset();
    return sPath;
  }
  // The source (in a folder of its own) and the destination: a table, or a
  // name in another folder where none is.
  std::string Fresh() {
    const std::string sSet = m_tmp.Path("copy" + std::to_string(++m_iSet));
    m_sSource = MakeTable(sSet + "/source", "s", 5, "s");
    m_source = SnapshotOf(m_sSource);
    const std::string sExtension = fs::path(m_sSource).extension().string();
    if (Row().bOnto) return MakeTable(sSet + "/destination", "t", 3, "d");
    fs::create_directories(sSet + "/destination");
    return sSet + "/destination/t" + sExtension;
  }
  // A closed object of the driver on the source, as a program holds one to
  // copy tables with, and the copy it makes.
  std::unique_ptr<XqFile> Tool(const std::string&) {
    std::unique_ptr<XqFile> f = Open(m_sSource, 1);
    f->Close();
    return f;
  }
  void Copy(XqFile& f, const std::string& sTarget) {
    f.Copy(BaseOf(sTarget).c_str(), BaseOf(m_sSource).c_str(), nullptr, fs::exists(BaseOf(m_sSource) + ".xqs"), true);
  }
  // The table's ids, each record with its own blob of the one table
  // (source or destination) the ids are of.
  Ids IdsOf(const std::string& sPath) {
    if (Row().pPlain != nullptr) return Read(*Row().pPlain, sPath);
    Ids ids;
    const std::vector<BlobRow> rows = BlobRows(*Row().pBlobs, sPath);
    const bool bSource = std::any_of(rows.begin(), rows.end(), [](const BlobRow& row) { return row.id == 4; });
    for (const BlobRow& row : rows) {
      ids.push_back(row.id);
      const std::string sTag = row.id >= 90 ? "n" : bSource ? "s" : "d";
      EXPECT_EQ(row.sBlob, BlobText(sTag + std::to_string(row.id))) << "the blob of record " << row.id;
    }
    return ids;
  }
  // An add of another object: true when reported made; a refusal names the
  // destination.
  bool TryAdd(XqFile& f, int32_t id, const std::string& sPath) {
    try {
      if (Row().pPlain != nullptr) {
        std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
        Row().pPlain->put(*r, id);
        AddRecord(f, *r);
      } else {
        AddRecord(f, *BlobRecord(f, *Row().pBlobs, id, BlobText("n" + std::to_string(id))));
      }
      return true;
    } catch (XqException& e) {
      EXPECT_NE(std::string(e.GetErrorMessage()).find(BaseOf(sPath)), std::string::npos) << e.GetErrorMessage();
      return false;
    }
  }
  // After an open has put right what the copy left: the destination holds
  // its old records (or is not there) or the source's (bNew: the source's),
  // the source is untouched, and nothing but the table's own files is
  // beside the destination.
  void ExpectOldOrNew(const std::string& sPath, bool bNew) {
    if (fs::exists(sPath)) {
      Open(sPath, 3).reset();
      const Ids ids = IdsOf(sPath);
      EXPECT_TRUE(ids == OneToN(5) || (!bNew && Row().bOnto && ids == OneToN(3))) << ::testing::PrintToString(ids);
    } else {
      EXPECT_FALSE(bNew || Row().bOnto);
    }
    const Snapshot now = SnapshotOf(m_sSource);
    EXPECT_TRUE(now == m_source) << Differences(m_source, now);
    const std::string sStem = fs::path(sPath).stem().string();
    for (const auto& entry : fs::directory_iterator(fs::path(sPath).parent_path()))
      EXPECT_EQ(entry.path().stem().string(), sStem) << "left beside: " << entry.path().filename();
    EXPECT_FALSE(fs::exists(XqRollbackJournal::JournalName(sPath.c_str())));
  }

  std::string m_sSource;
  std::string m_sTarget;
  Snapshot m_source;
};

// A failure injected at every file call of the copy (one call, or every
// call from one on): the destination is old or new, never its own records
// beside the source's companions; the source is untouched and nothing of
// the copy is left beside the destination.
TEST_P(CopyTest, AFailureAtEveryFileCallLeavesOldOrNew) {
  FailAtEveryFileCall(
      m_tmp.Path("outcome"), [&] { return m_sTarget = Fresh(); }, [&](const std::string& sPath) { return Tool(sPath); },
      [&](XqFile& f) { Copy(f, m_sTarget); },
      [&](const std::string& sPath, const Outcome& o) {
        SCOPED_TRACE(::testing::PrintToString(o.sMessage));
        if (o.bFired && !o.bMade) {
          // The source's folder or the destination's, both in the set's.
          EXPECT_TRUE(NamesAFileIn(o.sMessage, fs::path(sPath).parent_path().parent_path().string())) << o;
        }
        Case([&] { ExpectOldOrNew(sPath, o.bMade); });
      },
      true);
}

// The copy killed at every file call: a writable open of a new name is
// refused, naming a file, or reads the source's records, and makes no data
// file; once the destination opened, it is old or new and nothing of the
// copy is beside it; a further copy makes it whole and leaves nothing
// either.
TEST_P(CopyTest, KilledAtEveryFileCallThenOpenedAndCopiedAgain) {
  KillAtEveryFileCall(
      [&] { return m_sTarget = Fresh(); }, [&](const std::string& sPath) { return Tool(sPath); },
      [&](XqFile& f) { Copy(f, m_sTarget); },
      [&](const std::string& sPath, bool bFinished) {
        Case([&] {
          if (!Row().bOnto) {
            const bool bData = fs::exists(sPath);
            std::unique_ptr<XqFile> f;
            const std::string sMessage = MessageOf([&] { f = Open(sPath, 3); });
            if (f) {
              f.reset();
              EXPECT_EQ(IdsOf(sPath), OneToN(5));
            } else {
              EXPECT_TRUE(NamesAFileIn(sMessage, fs::path(sPath).parent_path().string())) << sMessage;
            }
            EXPECT_EQ(fs::exists(sPath), bData) << "the open made the data file";
          }
          ExpectOldOrNew(sPath, bFinished);
          Copy(*Tool(sPath), sPath);
          ExpectOldOrNew(sPath, true);
        });
      });
}

// The copy paused at every file call while another process acts on the
// destination. Onto a table: an object opened on it before adds record 90
// without waiting (refused, or made before the copy and then copied over)
// and, the copy done, record 91: refused or kept; a fresh open counts every
// record. To a new name: that process makes a table under the name while
// the data file is not there yet; the copy is then refused naming it and
// that table is untouched.
TEST_P(CopyTest, AnotherProcessAtEveryFileCallOfTheCopy) {
  bool bPast = false;
  for (int iCall = 1; !bPast && iCall < 400; ++iCall) {
    SCOPED_TRACE("paused at call " + std::to_string(iCall));
    const std::string sPath = Fresh();
    std::unique_ptr<XqFile> other = Row().bOnto ? Open(sPath, 3) : nullptr;
    const std::string sRefused = m_tmp.Path("refused");
    fs::remove(sRefused);
    g_pause = PausePoint{iCall, 0, m_tmp.Path("never")};
    xqtest::PausingChild child([&] {
      std::unique_ptr<XqFile> f = Tool(sPath);
      xqport::SetIoHook(&PauseAtCall);
      try {
        Copy(*f, sPath);
      } catch (XqException& e) {
        xqport::SetIoHook(nullptr);
        xqtest::WriteFile(sRefused, e.GetErrorMessage());
      }
      xqport::SetIoHook(nullptr);
      return 0;
    });
    ASSERT_TRUE(child.Started());
    if (!child.Paused()) {
      EXPECT_EQ(xqtest::EndOf(child.Wait()), xqtest::ChildEnd::kFinished);
      bPast = true;
      break;
    }
    Ids expected = OneToN(5);
    bool bTaken = false;
    Snapshot taken;
    if (Row().bOnto) {
      XqLockWait::SetTimeout(0);
      TryAdd(*other, 90, sPath);
      XqLockWait::SetTimeout(m_iWait);
    } else if (!fs::exists(sPath)) {
      try {
        MakeTable(fs::path(sPath).parent_path().string(), "t", 2, "d");
        bTaken = true;
        taken = SnapshotOf(sPath);
      } catch (XqException&) {
      }
    }
    EXPECT_TRUE(child.Resume());
    EXPECT_EQ(xqtest::EndOf(child.Wait()), xqtest::ChildEnd::kFinished);
    Case([&] {
      const std::string sMessage = fs::exists(sRefused) ? xqtest::ReadFile(sRefused) : std::string();
      if (Row().bOnto) {
        EXPECT_EQ(sMessage, "");
        if (TryAdd(*other, 91, sPath)) expected.push_back(91);
        other.reset();
        EXPECT_EQ(IdsOf(sPath), expected);
        EXPECT_EQ(Open(sPath, 1)->GetNumRecords(), expected.size());
      } else if (bTaken) {
        EXPECT_NE(sMessage.find(BaseOf(sPath)), std::string::npos) << sMessage;
        const Snapshot now = SnapshotOf(sPath);
        EXPECT_TRUE(now == taken) << Differences(taken, now);
        EXPECT_EQ(IdsOf(sPath), OneToN(2));
      } else {
        EXPECT_EQ(sMessage, "");
        EXPECT_EQ(IdsOf(sPath), expected);
      }
    });
  }
  EXPECT_TRUE(bPast);
}

// Another creator makes a table under the new name, stopped between its
// structure file and its data file: it had made its structure before the
// copy began, or makes it while the copy is paused at a call. At each call
// of the copy in turn, the creator goes on and makes its data file where
// the name is free. The copy never removes or replaces the creator's
// structure: it is refused, naming a file of the destination, and the
// creator's table stands whole; or, where the creator found the name
// taken, the copy's table stands with its own structure.
class CopyToANewNameTest : public CopyTest {};

TEST_P(CopyToANewNameTest, ACreatorStoppedBetweenItsStructureAndItsDataFileKeepsItsFiles) {
  for (bool bBefore : {true, false}) {
    SCOPED_TRACE(bBefore ? "the creator's structure made before the copy" : "made while the copy is paused");
    bool bPast = false;
    for (int iCall = 1; !bPast && iCall < 400; ++iCall) {
      SCOPED_TRACE("paused at call " + std::to_string(iCall));
      const std::string sPath = Fresh();
      const std::string sStructure = BaseOf(sPath) + ".xqs";
      ASSERT_TRUE(fs::exists(BaseOf(m_sSource) + ".xqs"));
      // The creator's table, made aside: its structure differs from the
      // copy's by a section of its own.
      const std::string sAside = m_tmp.Path("creator" + std::to_string(m_iSet));
      const std::string sMade = MakeTable(sAside, "t", 2, "d");
      const std::string sTheirs = xqtest::ReadFile(BaseOf(sMade) + ".xqs") + "\r\n[Creator]\r\nWho=another\r\n";
      bool bCreated = false;
      auto makeStructure = [&] {
        if (fs::exists(sStructure) || fs::exists(sPath)) return;  // refused, as Create refuses
        xqtest::WriteFile(sStructure, sTheirs);
        bCreated = true;
      };
      // Its data file where the name is free, and its other files beside.
      auto makeData = [&] {
        if (!bCreated || fs::exists(sPath)) return;
        fs::rename(sMade, sPath);
        for (const auto& entry : fs::directory_iterator(sAside)) {
          const std::string sTo = BaseOf(sPath) + entry.path().extension().string();
          if (entry.path().extension() != ".xqs" && !fs::exists(sTo)) fs::rename(entry.path(), sTo);
        }
      };
      if (bBefore) makeStructure();
      const std::string sRefused = m_tmp.Path("refused");
      fs::remove(sRefused);
      g_pause = PausePoint{iCall, 0, m_tmp.Path("never")};
      xqtest::PausingChild child([&] {
        std::unique_ptr<XqFile> f = Tool(sPath);
        xqport::SetIoHook(&PauseAtCall);
        try {
          Copy(*f, sPath);
        } catch (XqException& e) {
          xqport::SetIoHook(nullptr);
          xqtest::WriteFile(sRefused, e.GetErrorMessage());
        }
        xqport::SetIoHook(nullptr);
        return 0;
      });
      ASSERT_TRUE(child.Started());
      const bool bPaused = child.Paused();
      if (bPaused) {
        if (!bBefore) makeStructure();
        makeData();
        EXPECT_TRUE(child.Resume());
      }
      EXPECT_EQ(xqtest::EndOf(child.Wait()), xqtest::ChildEnd::kFinished);
      makeData();
      bPast = !bPaused;
      Case([&] {
        const std::string sMessage = fs::exists(sRefused) ? xqtest::ReadFile(sRefused) : std::string();
        if (bCreated) {
          EXPECT_EQ(xqtest::ReadFile(sStructure), sTheirs) << "the creator's structure was replaced";
          EXPECT_NE(sMessage.find(BaseOf(sPath)), std::string::npos) << sMessage;
          EXPECT_EQ(IdsOf(sPath), OneToN(2));
        } else {
          EXPECT_EQ(sMessage, "");
          EXPECT_EQ(IdsOf(sPath), OneToN(5));
        }
      });
    }
    EXPECT_TRUE(bPast);
  }
}

// A copy onto a table while a reader of another process holds its lock on
// it: the copy waits for the reader, and is refused when the wait ends
// while the reader still holds it, or goes on once the reader lets go. The
// reader, its lock held, reads the destination's own records and finds its
// files as they were.
class CopyOntoATableTest : public CopyTest {};

TEST_P(CopyOntoATableTest, ACopyOntoATableWaitsForAReaderOfAnotherProcess) {
  for (bool bLetGo : {false, true}) {
    SCOPED_TRACE(bLetGo ? "the reader lets go during the wait" : "the wait ends first");
    Case([&] {
      const std::string sPath = Fresh();
      std::unique_ptr<XqFile> reader = Open(sPath, 1);
      reader->Lock(XqFile::kLockRead);
      const Snapshot before = SnapshotOf(sPath);
      const std::string sRefused = m_tmp.Path("refused");
      fs::remove(sRefused);
      const std::unique_ptr<XqFile> tool = Tool(sPath);
      xqtest::PausingChild child([&] {
        XqLockWait::SetTimeout(bLetGo ? 20000 : 300);
        try {
          Copy(*tool, sPath);
        } catch (XqException& e) {
          xqtest::WriteFile(sRefused, e.GetErrorMessage());
        }
        return 0;
      });
      ASSERT_TRUE(child.Started());
      // The reader holds its lock until the copy has ended, or for a moment
      // of the copy's wait.
      if (bLetGo) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      } else {
        EXPECT_FALSE(child.Paused());
        EXPECT_EQ(xqtest::EndOf(child.Wait()), xqtest::ChildEnd::kFinished);
      }
      EXPECT_EQ(Row().pPlain != nullptr ? IdsIn(*Row().pPlain, *reader).size() : BlobRows(*Row().pBlobs, *reader).size(),
                3u);
      EXPECT_EQ(Differences(before, SnapshotOf(sPath)), "");
      reader->Unlock(XqFile::kLockRead);
      reader.reset();
      if (bLetGo) {
        EXPECT_FALSE(child.Paused());  // its word that it ended
        EXPECT_EQ(xqtest::EndOf(child.Wait()), xqtest::ChildEnd::kFinished);
      }
      const std::string sMessage = fs::exists(sRefused) ? xqtest::ReadFile(sRefused) : std::string();
      if (bLetGo) {
        EXPECT_EQ(sMessage, "");
        EXPECT_EQ(IdsOf(sPath), OneToN(5));
      } else {
        EXPECT_NE(sMessage.find(BaseOf(sPath)), std::string::npos) << sMessage;
        EXPECT_EQ(Differences(before, SnapshotOf(sPath)), "");
        EXPECT_EQ(IdsOf(sPath), OneToN(3));
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, CopyTest, ::testing::ValuesIn(CopyRowNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return TestName(info.param); });

std::vector<std::string> CopyRowNamesWhere(const std::function<bool(const CopyRow&)>& take) {
  std::vector<std::string> names;
  for (const CopyRow& row : CopyRows())
    if (take(row)) names.push_back(row.sName);
  return names;
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, CopyOntoATableTest,
                         ::testing::ValuesIn(CopyRowNamesWhere([](const CopyRow& row) { return row.bOnto; })),
                         [](const ::testing::TestParamInfo<std::string>& info) { return TestName(info.param); });

// The creator's table needs no blob store of the copy's: the rows without
// blobs whose tables have a structure file.
INSTANTIATE_TEST_SUITE_P(EveryDriverWithAStructureFile, CopyToANewNameTest,
                         ::testing::ValuesIn(CopyRowNamesWhere([](const CopyRow& row) {
                           return !row.bOnto && row.pPlain != nullptr &&
                                  std::string(row.pPlain->sName) != "comma-separated";
                         })),
                         [](const ::testing::TestParamInfo<std::string>& info) { return TestName(info.param); });

// A pack frees the blob that no record names as an edit of the data file:
// the store is on disk as the pack leaves it, and the store's close writes
// nothing, also after another process added a record with a blob of its
// own; every record keeps its blob and the store agrees.
TEST_F(EditDisciplineTest, APackLeavesTheBlobStoreToItsEditsAlone) {
  for (const BlobDriver& d : BlobDrivers()) {
    if (std::string(d.sName) != "clustered") continue;  // the one driver that packs
    SCOPED_TRACE(d.sName);
    Case([&] {
      const std::string sDir = m_tmp.Path("pack");
      fs::create_directories(sDir);
      const std::string sPath = d.make(sDir + "/t");
      const std::string sStore = (fs::path(sPath).replace_extension(".xqb")).string();
      {
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        for (int32_t id = 1; id <= 2; ++id) AddRecord(*f, *BlobRecord(*f, d, id, BlobText(std::to_string(id))));
      }
      int32_t lOrphan = 0;
      {
        XqBlobFile store(sPath.c_str(), 3);
        const std::string s = BlobText("nobody's");
        lOrphan = store.AddBlob(new XqBlob(s.data(), static_cast<uint32_t>(s.size())));
        store.IncrementReferenceCount(lOrphan);
      }
      std::unique_ptr<XqFile> packer = d.open(sPath, 3);
      packer->PackData();
      EXPECT_FALSE(packer->GetBlobFile()->IsInUse(lOrphan));
      const int iStatus = xqtest::InChild([&] {
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        AddRecord(*f, *BlobRecord(*f, d, 3, BlobText("3")));
        return 0;
      });
      ASSERT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFinished);
      const std::string sBefore = xqtest::ReadFile(sStore);
      EXPECT_EQ(MessageOf([&] { packer->Close(); }), xqtest::kNoException);
      packer.reset();
      EXPECT_EQ(xqtest::ReadFile(sStore), sBefore) << "the store's close wrote";
      std::unique_ptr<XqFile> f = d.open(sPath, 1);
      const std::vector<BlobRow> rows = BlobRows(d, *f);
      ASSERT_EQ(rows.size(), 3u);
      for (const BlobRow& row : rows) EXPECT_EQ(row.sBlob, BlobText(std::to_string(row.id)));
      // The blob no record named is gone (its number may serve the new blob).
      ExpectStoreAgrees(d, *f);
    });
  }
}

// A pack that may not write is refused before it changes anything: while
// another object reads the table (its share of the commit lock) the pack
// waits and gives up, and through an object whose file another program
// replaced it refuses. The files are as they were, and the table under the
// name keeps its records.
TEST_F(EditDisciplineTest, APackThatMayNotWriteChangesNothing) {
  for (const Driver& d : Drivers()) {
    if (std::string(d.sName) != "clustered") continue;  // the one driver that packs
    const struct {
      const char* sName;
      std::function<std::unique_ptr<XqFile>(const std::string&)> hinder;  // answers what to keep open
      Ids ids;
    } rows[] = {
        {"another object reads the table",
         [&](const std::string& sPath) {
           std::unique_ptr<XqFile> reader = d.open(sPath, 1);
           reader->Lock(XqFile::kLockRead);
           return reader;
         },
         OneToN(3)},
        {"another program replaced the file",
         [&](const std::string& sPath) {
           const std::string sOther = Fresh(d, 4);
           for (const char* sExtension : {".xqf", ".xqx"})
             fs::rename(fs::path(sOther).replace_extension(sExtension), fs::path(sPath).replace_extension(sExtension));
           return std::unique_ptr<XqFile>();
         },
         OneToN(4)},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.sName);
      Case([&] {
        const std::string sPath = Fresh(d, 3);
        std::unique_ptr<XqFile> packer = d.open(sPath, 3);
        std::unique_ptr<XqFile> kept = row.hinder(sPath);
        const Snapshot before = SnapshotOf(sPath);
        XqLockWait::SetTimeout(0);
        const std::string sMessage = MessageOf([&] { packer->PackData(); });
        XqLockWait::SetTimeout(m_iWait);
        EXPECT_NE(sMessage.find(sPath), std::string::npos) << sMessage;
        EXPECT_EQ(Differences(before, SnapshotOf(sPath)), "");
        if (kept) kept->Unlock(XqFile::kLockRead);
        kept.reset();
        packer.reset();
        EXPECT_EQ(Read(d, sPath), row.ids);
      });
    }
  }
}

// A whole-file operation of an object that holds its own lock. A new
// password given inside a run of edits under the object's write lock makes
// the run durable first, as the close it makes would: killed at every file
// call, the table opens whole, with the run's edit or without it, under the
// old password or (whole) the new one, never beside the run's journal. A
// pack is refused while the object holds a lock, and made once it is let go,
// keeping the run's edit.
TEST_F(EditDisciplineTest, AWholeFileOperationUnderTheObjectsOwnLock) {
  const std::vector<Driver> drivers = Drivers();
  for (const Driver& d : drivers) {
    const std::string sDriver = d.sName;
    SCOPED_TRACE(d.sName);
    auto addInRun = [&](XqFile& f) {
      f.Lock(XqFile::kLockWrite);
      std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
      d.put(*r, 90);
      AddRecord(f, *r);
    };
    if (sDriver == "fixed-width") {
      auto idsUnder = [&](const std::string& sPath, const char* sKey) {
        TXDFile f(sPath.c_str(), 1, sKey);
        std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
        Ids ids;
        for (uint32_t n = 1; n <= f.GetNumRecords(); ++n) {
          f.GotoRecord(n, r.get());
          ids.push_back(d.get(*r));
        }
        return ids;
      };
      KillAtEveryFileCall(
          [&] { return Fresh(d, 3); }, [&](const std::string& sPath) { return d.open(sPath, 3); },
          [&](XqFile& f) {
            addInRun(f);
            f.Encrypt("secret");
          },
          [&](const std::string& sPath, bool bFinished) {
            Case([&] {
              Ids ids;
              const std::string sPlain = MessageOf([&] { ids = idsUnder(sPath, nullptr); });
              if (sPlain != xqtest::kNoException) {
                EXPECT_EQ(sPlain, "Invalid password");
                ids = idsUnder(sPath, "secret");
              } else {
                EXPECT_FALSE(bFinished);
              }
              EXPECT_TRUE(ids == (Ids{1, 2, 3, 90}) || (!bFinished && ids == OneToN(3)))
                  << ::testing::PrintToString(ids);
            });
          });
    } else if (sDriver == "clustered") {
      Case([&] {
        const std::string sPath = Fresh(d, 3);
        {
          std::unique_ptr<XqFile> f = d.open(sPath, 3);
          addInRun(*f);
          for (int32_t lLock : {XqFile::kLockWrite, XqFile::kLockRead}) {
            if (lLock == XqFile::kLockRead) f->Lock(lLock);
            const std::string sMessage = MessageOf([&] { f->PackData(); });
            EXPECT_NE(sMessage.find("unlock it first"), std::string::npos) << sMessage;
            EXPECT_NE(sMessage.find(sPath), std::string::npos) << sMessage;
            f->Unlock(lLock);
          }
          f->PackData();
          EXPECT_EQ(f->GetNumRecords(), 4u);
        }
        EXPECT_EQ(Read(d, sPath), (Ids{1, 2, 3, 90}));
      });
    }
  }
}

// A pack over a damaged primary index, the leaves whole: the last leaf
// left out of the root (its key count one less), every leaf but the first
// (0), the header zeroed, and the leaf provider's header naming 0 key
// fields. (A moved separator a pack puts right: it copies the leaves in
// their order and builds the index anew.) Through an object opened after
// the damage (its open rebuilds the index) and one opened before (the index
// changed behind it): the pack is made, or refused naming the index file;
// either way the table then reads every record, finds each key at its
// record and refuses a second record of a key.
TEST_F(EditDisciplineTest, APackOverADamagedPrimaryIndexWritesNoRecordAway) {
  const std::vector<Driver> drivers = Drivers();
  const auto it = std::find_if(drivers.begin(), drivers.end(),
                               [](const Driver& d) { return std::string(d.sName) == "clustered"; });
  ASSERT_NE(it, drivers.end());
  const Driver& d = *it;
  constexpr int kRecords = 800;
  const std::string sTemplate = Fresh(d, 1);
  {
    // The rest in one run of edits under the write lock.
    std::unique_ptr<XqFile> f = d.open(sTemplate, 3);
    std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
    f->Lock(XqFile::kLockWrite);
    for (int32_t id = 2; id <= kRecords; ++id) {
      d.put(*r, id);
      f->DataAdd(r.get());
    }
    f->Unlock(XqFile::kLockWrite);
  }
  const std::string sTemplateIndex = fs::path(sTemplate).replace_extension(".xqx").string();
  const std::string good = xqtest::ReadFile(sTemplateIndex);
  // One root (node 0, block 1) over the leaves.
  ASSERT_EQ(xqbytes::GetU32(good.data() + 36), 0u);
  ASSERT_EQ(xqbytes::GetU32(good.data() + 40), 0u);
  const uint32_t ulRootKeys = xqbytes::GetU32(good.data() + 4096);
  ASSERT_GE(ulRootKeys, 4u);
  const std::vector<std::pair<const char*, std::function<void(std::string&)>>> damages = {
      {"a key count one less", [&](std::string& b) { xqbytes::PutU32(b.data() + 4096, ulRootKeys - 1); }},
      {"a key count of 0", [](std::string& b) { xqbytes::PutU32(b.data() + 4096, 0); }},
      {"a zeroed header", [](std::string& b) { std::fill(b.begin(), b.begin() + 4096, '\0'); }},
      {"a header naming 0 key fields", [](std::string& b) { xqbytes::PutU32(b.data() + 100, 0); }},
  };
  for (const auto& [sDamage, damage] : damages) {
    for (bool bOpenBefore : {false, true}) {
      SCOPED_TRACE(std::string(sDamage) + (bOpenBefore ? ", opened before" : ", opened after"));
      Case([&] {
        const std::string sDir = m_tmp.Path(std::string("set") + std::to_string(++m_iSet));
        fs::copy(fs::path(sTemplate).parent_path(), sDir);
        const std::string sPath = (fs::path(sDir) / fs::path(sTemplate).filename()).string();
        const std::string sIndex = fs::path(sPath).replace_extension(".xqx").string();
        std::string bad = good;
        damage(bad);
        ASSERT_NE(bad, good);
        std::unique_ptr<XqFile> f;
        if (bOpenBefore) f = d.open(sPath, 3);
        xqtest::WriteFile(sIndex, bad);
        if (!bOpenBefore) f = d.open(sPath, 3);
        const std::string sMessage = MessageOf([&] { f->PackData(); });
        if (sMessage != xqtest::kNoException) {
          EXPECT_TRUE(bOpenBefore) << sMessage;
          EXPECT_NE(sMessage.find("\"" + sIndex + "\""), std::string::npos) << sMessage;
        }
        f.reset();
        std::unique_ptr<XqFile> g = d.open(sPath, 3);
        EXPECT_EQ(Read(d, sPath), OneToN(kRecords));
        auto* pClustered = dynamic_cast<PADFileClustered*>(g.get());
        ASSERT_NE(pClustered, nullptr);
        std::unique_ptr<XqFileRecord> r(g->GetNewRecord());
        std::unique_ptr<XqFileRecord> found(g->GetNewRecord());
        for (int32_t id = 1; id <= kRecords; ++id) {
          d.put(*r, id);
          EXPECT_EQ(pClustered->GetBTreeIndex()->GetRecord(*r, *found), id) << "id " << id;
        }
        d.put(*r, kRecords / 2);
        EXPECT_NE(MessageOf([&] { g->DataAdd(r.get()); }), xqtest::kNoException);
        EXPECT_EQ(g->GetNumRecords(), static_cast<uint32_t>(kRecords));
      });
    }
  }
}

}  // namespace
