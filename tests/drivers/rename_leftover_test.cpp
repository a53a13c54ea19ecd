// What a rename or a failed open leaves under a table's name: a comma-
// separated table (no structure file) renamed by a process killed at every
// file call, then a table made anew under the old name (or, when the data
// file had not moved, under the new one), each keeping its own blob store
// and log; old names that are not the renamed table's files are
// refused, naming them; a read-only open that fails leaves no blob store in
// the way of a rename to its name.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "csvfile.h"
#include "port/xqport.h"
#include "txdfile.h"
#include "xqblob.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

// A comma-separated table of an id and a blob note, its structure given in
// memory (no structure file beside it).
std::unique_ptr<CSVFile> OpenNotes(const std::string& sPath, int32_t lFlags) {
  auto p = std::make_unique<CSVFile>();
  vecXqFieldVector fields;
  fields.push_back(new CSVField("id", 0, 'I', 8, 0, 0));
  fields.push_back(new CSVField("note", 1, 'B', 11, 0, 0));
  p->PackFields(fields);
  XqIniFile structure;
  p->WriteStructure(&structure, &fields);
  p->Open(sPath.c_str(), lFlags, nullptr, nullptr, &structure);
  return p;
}

std::string Note(const std::string& sWhose, int32_t id) {
  return "the note of " + sWhose + " " + std::to_string(id) + std::string(150, '.');
}

void AddNotes(const std::string& sPath, const std::string& sWhose, std::vector<int32_t> ids) {
  std::unique_ptr<CSVFile> f = OpenNotes(sPath, 3);
  std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
  for (int32_t id : ids) {
    r->Clear();
    r->PutLong(0, id);
    const std::string s = Note(sWhose, id);
    r->PutBLOB(1, XqBlob(s.data(), static_cast<uint32_t>(s.size())));
    f->DataAppend(r.get());
  }
  f->Close();
}

// Every record as "id:note".
std::vector<std::string> Notes(const std::string& sPath) {
  std::unique_ptr<CSVFile> f = OpenNotes(sPath, 1);
  std::vector<std::string> rows;
  std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
  for (uint32_t n = 1; n <= f->GetNumRecords(); ++n) {
    f->GotoRecord(n, r.get());
    XqBlob blob;
    r->GetBLOB(1, blob);
    rows.push_back(std::to_string(r->GetLong(0)) + ":" + std::string(blob.GetData(), blob.GetSize()));
  }
  return rows;
}

std::vector<std::string> Expected(const std::string& sWhose, std::vector<int32_t> ids) {
  std::vector<std::string> rows;
  for (int32_t id : ids) rows.push_back(std::to_string(id) + ":" + Note(sWhose, id));
  return rows;
}

class RenameLeftoverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { XqInitialize(); }
  void TearDown() override { xqtest::StopKilling(); }

  // A fresh folder with the table d.csv holding three records with notes.
  void Fresh() {
    for (const auto& entry : fs::directory_iterator(m_dir.path())) fs::remove_all(entry.path());
    xqtest::WriteFile(m_sOldPath, "");
    AddNotes(m_sOldPath, "old", {1, 2, 3});
  }
  // Renames d to renamed in a child killed at its iCall-th file call;
  // true when the child finished.
  bool RenameKilledAt(int iCall) {
    const int iStatus = xqtest::InChild([&] {
      std::unique_ptr<CSVFile> f = OpenNotes(m_sOldPath, 1);
      f->Close();
      xqtest::KillAtFileCall(iCall);
      f->Rename(m_sNew.c_str(), m_sOld.c_str(), nullptr);
      xqtest::StopKilling();
      return 0;
    });
    const xqtest::ChildEnd end = xqtest::EndOf(iStatus);
    EXPECT_NE(end, xqtest::ChildEnd::kFailed);
    return end == xqtest::ChildEnd::kFinished;
  }

  xqtest::TempDir m_dir{"velmora_rename_"};
  const std::string m_sOld = m_dir.Path("d");
  const std::string m_sNew = m_dir.Path("renamed");
  const std::string m_sOldPath = m_sOld + ".csv";
  const std::string m_sNewPath = m_sNew + ".csv";
};

// A rename killed at every file call, then a new table under the old name:
// the renamed table keeps its notes, the new one writes its own store and
// log, and nothing of either is shared.
TEST_F(RenameLeftoverTest, ATableMadeAnewUnderEitherNameKeepsItsOwnStoreWhereverTheRenameStopped) try {
  bool bFinished = false;
  int iMoved = 0;
  for (int iCall = 1; !bFinished && iCall < 80; ++iCall) {
    SCOPED_TRACE(iCall);
    Fresh();
    bFinished = RenameKilledAt(iCall);
    if (!fs::exists(m_sNewPath)) {
      // Stopped before the data file moved: the table is whole under the
      // old name. A table made under the new name keeps its own store and
      // log too; gone again, the rename tried again moves all of the old.
      EXPECT_EQ(Notes(m_sOldPath), Expected("old", {1, 2, 3}));
      xqtest::WriteFile(m_sNewPath, "");
      AddNotes(m_sNewPath, "other", {5});
      EXPECT_EQ(Notes(m_sNewPath), Expected("other", {5}));
      EXPECT_EQ(Notes(m_sOldPath), Expected("old", {1, 2, 3}));
      for (const char* sExtension : {".xqb", ".xlg"}) {
        EXPECT_FALSE(xqport::SameFile((m_sOld + sExtension).c_str(), (m_sNew + sExtension).c_str())) << sExtension;
      }
      EXPECT_FALSE(fs::exists(m_sOld + ".xqr"));
      EXPECT_FALSE(fs::exists(m_sNew + ".xqr"));
      for (const char* sExtension : {".csv", ".xqb", ".xlg"}) fs::remove(m_sNew + sExtension);
      std::unique_ptr<CSVFile> f = OpenNotes(m_sOldPath, 1);
      f->Close();
      f->Rename(m_sNew.c_str(), m_sOld.c_str(), nullptr);
    } else {
      ++iMoved;
    }
    ASSERT_FALSE(fs::exists(m_sOldPath));
    // A new table under the old name, with notes of its own.
    xqtest::WriteFile(m_sOldPath, "");
    AddNotes(m_sOldPath, "new", {7, 8});
    EXPECT_EQ(Notes(m_sNewPath), Expected("old", {1, 2, 3}));
    EXPECT_EQ(Notes(m_sOldPath), Expected("new", {7, 8}));
    for (const char* sExtension : {".xqb", ".xlg"}) {
      EXPECT_FALSE(xqport::SameFile((m_sOld + sExtension).c_str(), (m_sNew + sExtension).c_str())) << sExtension;
    }
    EXPECT_FALSE(fs::exists(m_sOld + ".xqr"));
    EXPECT_FALSE(fs::exists(m_sNew + ".xqr"));
    // More notes in the renamed table do not show in the new one.
    AddNotes(m_sNewPath, "old", {4});
    EXPECT_EQ(Notes(m_sNewPath), Expected("old", {1, 2, 3, 4}));
    EXPECT_EQ(Notes(m_sOldPath), Expected("new", {7, 8}));
  }
  EXPECT_TRUE(bFinished);
  EXPECT_GT(iMoved, 2);
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

// Old names that are not the renamed table's files (a copy put in place of
// a second name, say) are neither used nor deleted: the open of the old
// name is refused, naming them, until they are moved away.
TEST_F(RenameLeftoverTest, OldNamesThatAreNotTheRenamedFilesAreRefusedByName) try {
  // The first kill that leaves the data file moved and the store's old name.
  int iCall = 1;
  for (; iCall < 80; ++iCall) {
    Fresh();
    if (RenameKilledAt(iCall)) GTEST_SKIP() << "no kill left the store's old name";
    if (fs::exists(m_sNewPath) && fs::exists(m_sOld + ".xqb")) break;
  }
  ASSERT_LT(iCall, 80);
  // A copy takes the place of the second name.
  const std::string sStore = m_sOld + ".xqb";
  const std::string sCopy = xqtest::ReadFile(sStore);
  fs::remove(sStore);
  xqtest::WriteFile(sStore, sCopy);
  xqtest::WriteFile(m_sOldPath, "");
  const std::string sMessage = MessageOf([&] { OpenNotes(m_sOldPath, 3); });
  EXPECT_NE(sMessage.find("was interrupted"), std::string::npos) << sMessage;
  EXPECT_NE(sMessage.find("\"" + sStore + "\""), std::string::npos) << sMessage;
  EXPECT_EQ(xqtest::ReadFile(sStore), sCopy);
  EXPECT_EQ(Notes(m_sNewPath), Expected("old", {1, 2, 3}));
  // Moved away, the name is free again.
  fs::remove(sStore);
  AddNotes(m_sOldPath, "new", {9});
  EXPECT_EQ(Notes(m_sOldPath), Expected("new", {9}));
  EXPECT_EQ(Notes(m_sNewPath), Expected("old", {1, 2, 3}));
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

// A rename record that cannot be read whole is kept and the open refused,
// naming it; the table opens once it is removed.
TEST_F(RenameLeftoverTest, ADamagedRenameRecordIsKeptAndNamed) try {
  Fresh();
  const std::string sRecord = m_sOld + ".xqr";
  for (const std::string& sText : {std::string(""), std::string("XQRENAME1\n1 2 0 0 1\n"), std::string("junk\n")}) {
    SCOPED_TRACE(sText);
    xqtest::WriteFile(sRecord, sText);
    const std::string sMessage = MessageOf([&] { OpenNotes(m_sOldPath, 1); });
    EXPECT_NE(sMessage.find("\"" + sRecord + "\" is damaged"), std::string::npos) << sMessage;
    EXPECT_EQ(xqtest::ReadFile(sRecord), sText);
  }
  fs::remove(sRecord);
  EXPECT_EQ(Notes(m_sOldPath), Expected("old", {1, 2, 3}));
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

// A read-only open that fails makes no blob store: a rename to that name
// is not refused for a store nobody wrote.
TEST_F(RenameLeftoverTest, AFailedReadOnlyOpenLeavesNoStoreBehind) try {
  Fresh();
  struct Case {
    const char* sName;
    std::function<void()> open;
    std::string sStore;
  };
  const std::string sTarget = m_dir.Path("target");
  // A fixed-width table whose data file is missing, and a comma-separated
  // file that cannot be read as one.
  vecXqFieldVector fields;
  auto* pId = new XqField("id", 0, 'I', 6, 0, 0);
  auto* pNote = new XqField("note", 1, 'B', 20, 0, 0);
  pNote->SetByteOffset(6);
  fields.push_back(pId);
  fields.push_back(pNote);
  TXDFile().Create(sTarget.c_str(), fields, 0, false);
  fs::remove(sTarget + ".txd");
  xqtest::WriteFile(m_dir.Path("bad.csv"), std::string("1,\"open\0group", 13));
  const Case cases[] = {
      {"fixed-width, no data file", [&] { TXDFile f((sTarget + ".txd").c_str(), 1); }, sTarget + ".xqb"},
      {"comma-separated, a NUL byte", [&] { OpenNotes(m_dir.Path("bad.csv"), 1); }, m_dir.Path("bad.xqb")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    EXPECT_NE(MessageOf(c.open), xqtest::kNoException);
    EXPECT_FALSE(fs::exists(c.sStore));
  }
  // The table renamed to the name the failed open tried.
  fs::remove(sTarget + ".xqs");
  std::unique_ptr<CSVFile> f = OpenNotes(m_sOldPath, 1);
  f->Close();
  f->Rename(sTarget.c_str(), m_sOld.c_str(), nullptr);
  EXPECT_EQ(Notes(sTarget + ".csv"), Expected("old", {1, 2, 3}));
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

}  // namespace
