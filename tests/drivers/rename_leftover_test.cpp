// What a rename or a failed open leaves under a table's name: a comma-
// separated table (no structure file) renamed by a process killed at every
// file call, then a table made anew under the old name (or, when the data
// file had not moved, under the new one), each keeping its own blob store
// and log; old names that are not the renamed table's files are
// refused, naming them; a read-only open that fails leaves no blob store in
// the way of a rename to its name. A rename record that does not fit the
// files beside it (names equal, respelt, swapped or another table's, the
// data file's identity changed, a wrong checksum), in either form, refuses
// every open of both names and no name goes; a folder moved or copied
// ("cp -r", "cp -a") after a killed rename is settled there as in its
// original place, and nothing of the original is touched; records left by
// the release before this one are finished as their writer meant.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "csvfile.h"
#include "xqcsvnotes.h"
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
  return xqtest::OpenIdsAndNotes(sPath, lFlags);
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
std::vector<std::string> NotesOf(XqFile& f) {
  std::vector<std::string> rows;
  std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
  for (uint32_t n = 1; n <= f.GetNumRecords(); ++n) {
    f.GotoRecord(n, r.get());
    XqBlob blob;
    r->GetBLOB(1, blob);
    rows.push_back(std::to_string(r->GetLong(0)) + ":" + std::string(blob.GetData(), blob.GetSize()));
  }
  return rows;
}

std::vector<std::string> Notes(const std::string& sPath) { return NotesOf(*OpenNotes(sPath, 1)); }

std::vector<std::string> Expected(const std::string& sWhose, std::vector<int32_t> ids) {
  std::vector<std::string> rows;
  for (int32_t id : ids) rows.push_back(std::to_string(id) + ":" + Note(sWhose, id));
  return rows;
}

// A table made under sOther, with notes of its own, beside the renamed
// table sTable (the two tables' base names sOld and sNew): each reads its
// own notes, no blob store or log is shared, and no rename record is left.
void ExpectATableMadeBesideKeepsItsOwn(const std::string& sTable, const std::string& sOther, const std::string& sWhose,
                                       const std::vector<int32_t>& ids, const std::string& sOld,
                                       const std::string& sNew) {
  xqtest::WriteFile(sOther, "");
  AddNotes(sOther, sWhose, ids);
  EXPECT_EQ(Notes(sOther), Expected(sWhose, ids));
  EXPECT_EQ(Notes(sTable), Expected("old", {1, 2, 3}));
  for (const char* sExtension : {".xqb", ".xlg"}) {
    EXPECT_FALSE(xqport::SameFile((sOld + sExtension).c_str(), (sNew + sExtension).c_str())) << sExtension;
  }
  EXPECT_FALSE(fs::exists(sOld + ".xqr"));
  EXPECT_FALSE(fs::exists(sNew + ".xqr"));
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
      ExpectATableMadeBesideKeepsItsOwn(m_sOldPath, m_sNewPath, "other", {5}, m_sOld, m_sNew);
      for (const char* sExtension : {".csv", ".xqb", ".xlg"}) fs::remove(m_sNew + sExtension);
      std::unique_ptr<CSVFile> f = OpenNotes(m_sOldPath, 1);
      f->Close();
      f->Rename(m_sNew.c_str(), m_sOld.c_str(), nullptr);
    } else {
      ++iMoved;
    }
    ASSERT_FALSE(fs::exists(m_sOldPath));
    // A new table under the old name, with notes of its own.
    ExpectATableMadeBesideKeepsItsOwn(m_sNewPath, m_sOldPath, "new", {7, 8}, m_sOld, m_sNew);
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

// The files of a folder by name, with their bytes.
std::map<std::string, std::string> FilesOf(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    files[entry.path().filename().string()] = xqtest::ReadFile(entry.path());
  return files;
}

// A rename record written by hand, in either form, as a rename writes it:
// moves (to, from), the first form's as absolute paths, the second's as
// names beside the record.
struct HandRecord {
  int iForm = 2;
  xqport::FileIdentity data;
  uint64_t ullSize = 0;
  uint32_t ulCrc = 0;  // of the whole data file, which is shorter than the samples
  std::vector<std::pair<std::string, std::string>> moves;
  bool bWrongChecksum = false;
};

std::string Text(size_t n, const std::string& s) { return std::to_string(n) + ":" + s + "\n"; }

uint32_t Crc32(const std::string& s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string RecordText(const HandRecord& r, bool bNewSide) {
  std::string s = r.iForm == 1 ? "XQRENAME1\n" : std::string("XQRENAME2\n") + (bNewSide ? "new\n" : "old\n");
  s += std::to_string(r.data.ullDevice) + " " + std::to_string(r.data.ullInode) + " " +
       std::to_string(r.data.llBirthNs) + " " + (r.data.bHasBirth ? "1" : "0") + " ";
  if (r.iForm == 2)
    s += std::to_string(r.ullSize) + " " + std::to_string(r.ulCrc) + " " + std::to_string(r.ulCrc) + " ";
  s += std::to_string(r.moves.size()) + "\n";
  if (r.iForm == 2) s += Text(1, ".");
  for (const auto& [sTo, sFrom] : r.moves) s += Text(sTo.size(), sTo) + Text(sFrom.size(), sFrom);
  if (r.iForm == 2) {
    char sCrc[16];
    std::snprintf(sCrc, sizeof sCrc, "%08x", static_cast<unsigned>(Crc32(s) ^ (r.bWrongChecksum ? 1u : 0u)));
    s += std::string("crc ") + sCrc + "\n";
  }
  return s + "end\n";
}

// A record that does not fit the files beside it refuses the open of
// either name, naming the record, and no name goes; removed by a person,
// the renamed table opens whole. The same records as written fit: the
// open of the old name finishes the rename. Both forms.
TEST_F(RenameLeftoverTest, ARecordThatDoesNotFitRefusesEveryOpenAndNoNameGoes) try {
  struct Damage {
    const char* sName;
    std::function<void(HandRecord&)> apply;
    int iForms;  // 1, 2 or both (3)
  };
  const std::string sDir = m_dir.path().string();
  const Damage damages[] = {
      {"as written", [](HandRecord&) {}, 3},
      {"the store's names equal", [](HandRecord& r) { r.moves[1].second = r.moves[1].first; }, 3},
      {"the store's old name respelt",
       [&](HandRecord& r) {
         r.moves[1].second = r.iForm == 1 ? sDir + "/./renamed.xqb" : "./renamed.xqb";
       },
       3},
      {"the store's names swapped", [](HandRecord& r) { std::swap(r.moves[1].first, r.moves[1].second); }, 3},
      {"another table's store",
       [&](HandRecord& r) { r.moves[1].second = r.iForm == 1 ? sDir + "/x.xqb" : "x.xqb"; }, 3},
      {"a name in another folder", [](HandRecord& r) { r.moves[2].second = "/elsewhere/d.xlg"; }, 1},
      {"the data file's identity changed",
       [](HandRecord& r) {
         r.data.ullInode += 1000;
         r.ulCrc ^= 1;
       },
       3},
      {"a wrong checksum", [](HandRecord& r) { r.bWrongChecksum = true; }, 2},
  };
  for (const int iForm : {1, 2}) {
    for (const Damage& damage : damages) {
      if ((damage.iForms & iForm) == 0) continue;
      SCOPED_TRACE(std::string(damage.sName) + ", form " + std::to_string(iForm));
      // A rename stopped after the data file moved, every old name still
      // there, and a new table under the old name not yet opened.
      Fresh();
      fs::create_hard_link(m_sOld + ".xqb", m_sNew + ".xqb");
      fs::create_hard_link(m_sOld + ".xlg", m_sNew + ".xlg");
      fs::rename(m_sOldPath, m_sNewPath);
      HandRecord r;
      r.iForm = iForm;
      ASSERT_TRUE(xqport::StatPath(m_sNewPath.c_str(), r.data));
      const std::string sData = xqtest::ReadFile(m_sNewPath);
      r.ullSize = sData.size();
      r.ulCrc = Crc32(sData);
      for (const char* sExtension : {".csv", ".xqb", ".xlg"}) {
        if (iForm == 1)
          r.moves.emplace_back(m_sNew + sExtension, m_sOld + sExtension);
        else
          r.moves.emplace_back(std::string("renamed") + sExtension, std::string("d") + sExtension);
      }
      damage.apply(r);
      xqtest::WriteFile(m_sOld + ".xqr", RecordText(r, false));
      xqtest::WriteFile(m_sNew + ".xqr", RecordText(r, true));
      xqtest::WriteFile(m_sOldPath, "");
      if (std::string(damage.sName) == "as written") {
        AddNotes(m_sOldPath, "new", {7});
        EXPECT_EQ(Notes(m_sOldPath), Expected("new", {7}));
        EXPECT_EQ(Notes(m_sNewPath), Expected("old", {1, 2, 3}));
        EXPECT_FALSE(xqport::SameFile((m_sOld + ".xqb").c_str(), (m_sNew + ".xqb").c_str()));
        EXPECT_FALSE(fs::exists(m_sOld + ".xqr"));
        EXPECT_FALSE(fs::exists(m_sNew + ".xqr"));
        continue;
      }
      const auto before = FilesOf(m_dir.path());
      for (const std::string& sPath : {m_sOldPath, m_sNewPath}) {
        const std::string sRecord = fs::path(sPath).replace_extension(".xqr").string();
        const std::string sMessage = MessageOf([&] { OpenNotes(sPath, 3); });
        EXPECT_NE(sMessage.find("rename record \"" + sRecord + "\""), std::string::npos) << sMessage;
      }
      EXPECT_EQ(FilesOf(m_dir.path()), before);
      EXPECT_TRUE(xqport::SameFile((m_sOld + ".xqb").c_str(), (m_sNew + ".xqb").c_str()));
      // Dealt with by a person, the renamed table is whole.
      fs::remove(m_sOld + ".xqr");
      fs::remove(m_sNew + ".xqr");
      EXPECT_EQ(Notes(m_sNewPath), Expected("old", {1, 2, 3}));
    }
  }
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

// A folder moved, or copied with "cp -r" or "cp -a", after a rename was
// killed before or after its data file moved: opened there, the rename is
// settled there as in the original folder (the renamed table whole under
// one name, a table made under the other name with a store of its own),
// and the original folder is not touched.
TEST_F(RenameLeftoverTest, AFolderMovedOrCopiedAfterAKilledRenameIsSettledThereAlone) try {
  // The first kills that leave each state.
  int iBefore = 0, iAfter = 0;
  for (int iCall = 1; iCall < 80 && (iBefore == 0 || iAfter == 0); ++iCall) {
    Fresh();
    if (RenameKilledAt(iCall)) break;
    if (iBefore == 0 && fs::exists(m_sOldPath) && fs::exists(m_sNew + ".xqb")) iBefore = iCall;
    if (iAfter == 0 && fs::exists(m_sNewPath) && fs::exists(m_sOld + ".xqb")) iAfter = iCall;
  }
  ASSERT_NE(iBefore, 0);
  ASSERT_NE(iAfter, 0);
  const xqtest::TempDir elsewhere("velmora_rename_copy_");
  int iCase = 0;
  for (const char* sHow : {"mv", "cp -r", "cp -a"}) {
    for (const int iKill : {iBefore, iAfter}) {
      const bool bMoved = iKill == iAfter;
      SCOPED_TRACE(std::string(sHow) + (bMoved ? ", killed after the move" : ", killed before the move"));
      Fresh();
      ASSERT_FALSE(RenameKilledAt(iKill));
      const auto original = FilesOf(m_dir.path());
      const fs::path there = elsewhere.path() / ("folder" + std::to_string(++iCase));
      const std::string sCommand = std::string(sHow) + " '" + m_dir.path().string() + "' '" + there.string() + "'";
      ASSERT_EQ(std::system(sCommand.c_str()), 0) << sCommand;
      if (std::string(sHow) == "mv") fs::create_directories(m_dir.path());  // for the next case
      const std::string sOld = (there / "d").string(), sNew = (there / "renamed").string();
      const std::string sTable = bMoved ? sNew + ".csv" : sOld + ".csv";
      const std::string sOther = bMoved ? sOld + ".csv" : sNew + ".csv";
      // The renamed table opens whole; a table made under the other name
      // keeps its own store and log.
      EXPECT_EQ(Notes(sTable), Expected("old", {1, 2, 3}));
      ExpectATableMadeBesideKeepsItsOwn(sTable, sOther, "other", {9}, sOld, sNew);
      if (std::string(sHow) != "mv") {
        EXPECT_EQ(FilesOf(m_dir.path()), original) << "the original folder changed";
      }
    }
  }
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

// A fixed-width table of an id and a blob note under sBase, with its
// structure file, holding the notes of ids.
void MakeNotesTable(const std::string& sBase, const std::string& sWhose, const std::vector<int32_t>& ids) {
  vecXqFieldVector fields;
  fields.push_back(new XqField("id", 0, 'I', 6, 0, 0));
  fields.push_back(new XqField("note", 1, 'B', 20, 0, 0));
  fields[1]->SetByteOffset(6);
  TXDFile().Create(sBase.c_str(), fields, 0, false);
  xqtest::WriteFile(sBase + ".txd", "");
  if (ids.empty()) return;
  TXDFile f((sBase + ".txd").c_str(), 3);
  std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
  for (int32_t id : ids) {
    r->Clear();
    r->PutLong(0, id);
    const std::string sNote = Note(sWhose, id);
    r->PutBLOB(1, XqBlob(sNote.data(), static_cast<uint32_t>(sNote.size())));
    f.DataAppend(r.get());
  }
}

// A folder copied ("cp -r", which drops the links) or moved after a rename
// was killed once its data file had moved, and a table of the same fields
// (a structure of the same bytes) made anew under the old name: the names
// beside that table's data file are its own, never the rename's to drop:
// the renamed table opens, the old name's open is refused, naming them, and
// none of them is deleted.
TEST_F(RenameLeftoverTest, NamesBesideAnotherTablesDataFileAreNeverDropped) try {
  const xqtest::TempDir elsewhere("velmora_rename_beside_");
  int iCase = 0;
  bool bFinished = false;
  for (int iCall = 1; !bFinished && iCall < 80; ++iCall) {
    for (const char* sHow : {"cp -r", "mv"}) {
      SCOPED_TRACE(std::string(sHow) + ", killed at call " + std::to_string(iCall));
      for (const auto& entry : fs::directory_iterator(m_dir.path())) fs::remove_all(entry.path());
      MakeNotesTable(m_sOld, "old", {1, 2, 3});
      const int iStatus = xqtest::InChild([&] {
        TXDFile tool;
        xqtest::KillAtFileCall(iCall);
        tool.Rename(m_sNew.c_str(), m_sOld.c_str(), nullptr);
        xqtest::StopKilling();
        return 0;
      });
      ASSERT_NE(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFailed);
      bFinished = xqtest::EndOf(iStatus) == xqtest::ChildEnd::kFinished;
      if (bFinished || !fs::exists(m_sNew + ".txd") || !fs::exists(m_sOld + ".xqs") || !fs::exists(m_sOld + ".xqr"))
        continue;
      const fs::path there = elsewhere.path() / ("folder" + std::to_string(++iCase));
      const std::string sCommand = std::string(sHow) + " '" + m_dir.path().string() + "' '" + there.string() + "'";
      ASSERT_EQ(std::system(sCommand.c_str()), 0) << sCommand;
      fs::create_directories(m_dir.path());
      const std::string sOld = (there / "d").string(), sNew = (there / "renamed").string();
      fs::remove(sOld + ".xqs");
      MakeNotesTable(sOld, "new", {});
      // The new table's files (second names of the renamed table's files,
      // which "mv" keeps, go).
      auto newTable = [&] {
        auto files = FilesOf(there);
        std::erase_if(files, [](const auto& file) { return file.first != "d.txd" && file.first != "d.xqs"; });
        return files;
      };
      const auto before = newTable();
      // The renamed table opens whole; the old name is refused until a
      // person has moved the other table's files away.
      EXPECT_EQ(NotesOf(*std::make_unique<TXDFile>((sNew + ".txd").c_str(), 3)), Expected("old", {1, 2, 3}));
      const std::string sMessage = MessageOf([&] { TXDFile f((sOld + ".txd").c_str(), 3); });
      EXPECT_NE(sMessage.find("\"" + sOld + ".xqs\""), std::string::npos) << sMessage;
      EXPECT_EQ(newTable(), before);
    }
  }
  EXPECT_TRUE(bFinished);
  EXPECT_GT(iCase, 0);
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

// A folder copied with "cp -r" after a rename was killed before its data
// file moved, a new table made under the new name, then the old name
// opened: the companions the rename had given the new name are copies of
// the renamed table's, beside another table's data file, and nothing says
// whose they are. The open is refused, naming them, and none is deleted;
// once a person has moved them away, it settles the rename.
TEST_F(RenameLeftoverTest, AnUndoBesideATableMadeUnderTheNewNameInACopiedFolderNamesTheCopies) try {
  const xqtest::TempDir elsewhere("velmora_rename_undo_");
  int iCase = 0;
  bool bFinished = false;
  for (int iCall = 1; !bFinished && iCall < 80; ++iCall) {
    SCOPED_TRACE("killed at call " + std::to_string(iCall));
    Fresh();
    bFinished = RenameKilledAt(iCall);
    if (bFinished || fs::exists(m_sNewPath) || !fs::exists(m_sNew + ".xqb") || !fs::exists(m_sOld + ".xqb")) continue;
    const fs::path there = elsewhere.path() / ("folder" + std::to_string(++iCase));
    const std::string sCommand = "cp -r '" + m_dir.path().string() + "' '" + there.string() + "'";
    ASSERT_EQ(std::system(sCommand.c_str()), 0) << sCommand;
    const std::string sOld = (there / "d").string(), sNew = (there / "renamed").string();
    xqtest::WriteFile(sNew + ".csv", "");
    const auto before = FilesOf(there);
    const std::string sMessage = MessageOf([&] { Notes(sOld + ".csv"); });
    EXPECT_NE(sMessage.find("\"" + sNew + ".xqb\""), std::string::npos) << sMessage;
    EXPECT_EQ(FilesOf(there), before);
    // Moved away (the log too, where the rename had given it the new name),
    // the rename is settled and the table opens whole.
    for (const char* sExtension : {".xqb", ".xlg"})
      if (sMessage.find("\"" + sNew + sExtension + "\"") != std::string::npos)
        fs::rename(sNew + sExtension, there / (std::string("moved") + sExtension));
    EXPECT_EQ(Notes(sOld + ".csv"), Expected("old", {1, 2, 3}));
    EXPECT_FALSE(fs::exists(sOld + ".xqr"));
  }
  EXPECT_TRUE(bFinished);
  EXPECT_GT(iCase, 0);
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

// Records of the release before this one ("XQRENAME1", absolute paths, no
// checksum), in folders copied from where they were made, with and without
// a structure file: killed after the move, the renamed table's open
// finishes the rename; killed before it, the table opens whole under its
// old name and the rename tried again moves all of it.
TEST_F(RenameLeftoverTest, RecordsOfTheReleaseBeforeAreFinishedAsTheirWriterMeant) try {
  for (const char* sKind : {"csv", "txd"}) {
    for (const char* sCase : {"moved", "not-moved"}) {
      SCOPED_TRACE(std::string(sKind) + "-" + sCase);
      const fs::path dir = m_dir.path() / (std::string(sKind) + "-" + sCase);
      fs::copy(fs::path("fixtures/rename_record_v1") / (std::string(sKind) + "-" + sCase), dir,
               fs::copy_options::recursive);
      const std::string sExtension = std::string(".") + sKind;
      const std::string sOld = (dir / "d").string(), sNew = (dir / "renamed").string();
      auto open = [&](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
        if (std::string(sKind) == "txd") return std::make_unique<TXDFile>(sPath.c_str(), lFlags);
        return OpenNotes(sPath, lFlags);
      };
      auto notes = [&](const std::string& sPath) { return NotesOf(*open(sPath, 1)); };
      if (std::string(sCase) == "moved") {
        EXPECT_EQ(notes(sNew + sExtension), Expected("old", {1, 2, 3}));
      } else {
        EXPECT_EQ(notes(sOld + sExtension), Expected("old", {1, 2, 3}));
        std::unique_ptr<XqFile> tool = open(sOld + sExtension, 1);
        tool->Close();
        tool->Rename(sNew.c_str(), sOld.c_str(), nullptr);
        EXPECT_EQ(notes(sNew + sExtension), Expected("old", {1, 2, 3}));
      }
      for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().stem(), "renamed") << entry.path();
    }
  }
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

// An open that fails, for reading or for writing, makes nothing beside the
// file (no blob store, no transaction log): a rename to that name is not
// refused for files nobody wrote.
TEST_F(RenameLeftoverTest, AFailedOpenLeavesNoStoreOrLogBehind) try {
  Fresh();
  struct Case {
    const char* sName;
    std::function<void(int32_t lFlags)> open;
    std::string sBase;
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
      {"fixed-width, no data file", [&](int32_t lFlags) { TXDFile f((sTarget + ".txd").c_str(), lFlags); }, sTarget},
      {"comma-separated, a NUL byte", [&](int32_t lFlags) { OpenNotes(m_dir.Path("bad.csv"), lFlags); },
       m_dir.Path("bad")},
  };
  for (const Case& c : cases) {
    for (const int32_t lFlags : {1, 3}) {
      SCOPED_TRACE(std::string(c.sName) + (lFlags == 1 ? ", for reading" : ", for writing"));
      EXPECT_NE(MessageOf([&] { c.open(lFlags); }), xqtest::kNoException);
      for (const char* sExtension : {".xqb", ".xlg"}) {
        EXPECT_FALSE(fs::exists(c.sBase + sExtension)) << sExtension;
      }
    }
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
