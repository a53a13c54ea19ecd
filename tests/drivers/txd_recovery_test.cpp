// Losing no data: an edit of a large fixed-width file killed at any call
// that changes a file leaves, once reopened, the old or the new content,
// never a mix, and no rollback file behind; a scramble or unscramble killed
// at any call leaves the plain or the scrambled data set, nothing beside it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "port/xqport.h"
#include "txdfile.h"
#include "xqjournal.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

std::unique_ptr<TXDRec> Line(TXDFile& file, const char* sText) {
  std::unique_ptr<TXDRec> r(static_cast<TXDRec*>(file.GetNewRecord()));
  r->Clear();
  r->PutAlpha(0, sText);
  return r;
}

TEST(TXDRecoveryTest, AKillAtAnyMomentLeavesTheOldOrTheNewFile) {
  xqtest::TempDir tmp("velmora_txd_recovery_");
  const std::string sBase = tmp.Path("big");
  {
    vecXqFieldVector fields;
    auto* p = new XqField();
    p->SetName("text");
    p->SetType('A');
    p->SetLength(38);
    fields.push_back(p);
    TXDFile().Create(sBase.c_str(), fields, 0, false);
  }
  const std::string sPath = sBase + ".txd";
  // More than a megabyte: the lines behind an edit move in several blocks.
  std::string sBefore;
  for (int i = 0; i < 30000; ++i) {
    std::string s = "line " + std::to_string(i);
    s.resize(38, '.');
    sBefore += s + "\r\n";
  }
  // The only record of a file, with stray bytes after it that its delete
  // takes along.
  const std::string sOnly = sBefore.substr(0, 40) + "stray";
  struct Case {
    const char* sName;
    std::function<void(TXDFile&)> edit;
    const std::string& sOld;  // the file before the edit
  } cases[] = {
      {"insert first", [](TXDFile& f) { f.DataInsert(1, Line(f, "new first").get()); }, sBefore},
      {"insert middle", [](TXDFile& f) { f.DataInsert(15000, Line(f, "new middle").get()); }, sBefore},
      {"delete first", [](TXDFile& f) { f.DataDelete(1, nullptr); }, sBefore},
      {"delete last", [](TXDFile& f) { f.DataDelete(30000, nullptr); }, sBefore},
      {"modify", [](TXDFile& f) { f.DataModify(12345, Line(f, "modified").get(), nullptr); }, sBefore},
      {"append", [](TXDFile& f) { f.DataAppend(Line(f, "appended").get()); }, sBefore},
      {"delete the only record", [](TXDFile& f) { f.DataDelete(1, nullptr); }, sOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    xqtest::WriteFile(sPath, c.sOld);
    {
      TXDFile file(sPath.c_str(), 3);
      c.edit(file);
    }
    const std::string sAfter = xqtest::ReadFile(sPath);
    ASSERT_NE(sAfter, c.sOld);

    bool bFinished = false;
    for (int iKillAt = 1; !bFinished; ++iKillAt) {
      SCOPED_TRACE(iKillAt);
      ASSERT_LT(iKillAt, 200);
      xqtest::WriteFile(sPath, c.sOld);
      const int iStatus = xqtest::InChild([&] {
        TXDFile file(sPath.c_str(), 3);
        xqtest::KillAtFileCall(iKillAt);
        c.edit(file);
        xqtest::StopKilling();
        return 0;
      });
      const xqtest::ChildEnd end = xqtest::EndOf(iStatus);
      ASSERT_NE(end, xqtest::ChildEnd::kFailed) << "wait status " << iStatus;
      bFinished = end == xqtest::ChildEnd::kFinished;
      TXDFile reopened(sPath.c_str(), 1);
      const std::string sNow = xqtest::ReadFile(sPath);
      ASSERT_TRUE(sNow == c.sOld || sNow == sAfter);
      EXPECT_EQ(reopened.GetNumRecords(), sNow.size() / 40);
      EXPECT_FALSE(fs::exists(XqRollbackJournal::JournalName(sPath.c_str())));
      if (bFinished) {
        EXPECT_EQ(sNow, sAfter);
      }
    }
  }
  EXPECT_EQ(xqtest::CountFilesBesideLogs(tmp.path()), 2);
}

TEST(TXDRecoveryTest, AScrambleKilledAtAnyCallLeavesThePlainOrTheScrambledSet) {
  xqtest::TempDir tmp("velmora_txd_scramble_");
  const std::string sBase = tmp.Path("set");
  {
    vecXqFieldVector fields;
    auto* p = new XqField();
    p->SetName("text");
    p->SetType('A');
    p->SetLength(18);
    fields.push_back(p);
    TXDFile().Create(sBase.c_str(), fields, 0, false);
  }
  const std::string sPath = sBase + ".txd";
  const std::string sStructurePath = sBase + ".xqs";
  std::vector<std::string> texts;
  std::string sPlain;
  for (int i = 0; i < 50; ++i) {
    std::string s = "record " + std::to_string(i);
    s.resize(18, '-');
    texts.push_back(s);
    sPlain += s + "\r\n";
  }
  xqtest::WriteFile(sPath, sPlain);
  const std::string sPlainStructure = xqtest::ReadFile(sStructurePath);
  TXDFile(sPath.c_str(), 3).Encrypt("secret");
  const std::string sScrambled = xqtest::ReadFile(sPath);
  const std::string sScrambledStructure = xqtest::ReadFile(sStructurePath);
  ASSERT_NE(sScrambled, sPlain);

  // Which set the files now make: the records must read back whole with no
  // password (plain) or with "secret" (scrambled), and with no other.
  auto setNow = [&]() -> std::string {
    auto readsBack = [&](const char* sKey) {
      TXDFile file(sPath.c_str(), 1, sKey);
      if (file.GetNumRecords() != texts.size()) return false;
      for (uint32_t n = 1; n <= texts.size(); ++n) {
        file.GotoRecord(n, nullptr);
        auto& r = static_cast<TXDRec&>(*file.GetCurrentRecord());
        if (std::string(r.GetLine(), r.TextLength()) != texts[n - 1]) return false;
      }
      return true;
    };
    const std::string sPlainOpen = xqtest::MessageOf([&] { EXPECT_TRUE(readsBack(nullptr)); });
    if (sPlainOpen == xqtest::kNoException) return "plain";
    EXPECT_EQ(sPlainOpen, "Invalid password");
    EXPECT_EQ(xqtest::MessageOf([&] { EXPECT_TRUE(readsBack("secret")); }), xqtest::kNoException);
    return "scrambled";
  };

  struct Case {
    const char* sName;
    const char* sStartKey;
    const char* sEnd;
    std::function<void(TXDFile&)> edit;
  } cases[] = {
      {"encrypt", nullptr, "scrambled", [](TXDFile& f) { f.Encrypt("secret"); }},
      {"decrypt", "secret", "plain", [](TXDFile& f) { f.Decrypt("secret"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    bool bFinished = false;
    for (int iKillAt = 1; !bFinished; ++iKillAt) {
      SCOPED_TRACE(iKillAt);
      ASSERT_LT(iKillAt, 100);
      xqtest::WriteFile(sPath, c.sStartKey ? sScrambled : sPlain);
      xqtest::WriteFile(sStructurePath, c.sStartKey ? sScrambledStructure : sPlainStructure);
      const int iStatus = xqtest::InChild([&] {
        TXDFile file(sPath.c_str(), 3, c.sStartKey);
        xqtest::KillAtFileCall(iKillAt);
        c.edit(file);
        xqtest::StopKilling();
        return 0;
      });
      const xqtest::ChildEnd end = xqtest::EndOf(iStatus);
      ASSERT_NE(end, xqtest::ChildEnd::kFailed) << "wait status " << iStatus;
      bFinished = end == xqtest::ChildEnd::kFinished;
      const std::string sSet = setNow();
      if (bFinished) {
        EXPECT_EQ(sSet, c.sEnd);
      }
      // No copy of the data or of the structure is left beside the set once
      // it was opened again.
      for (const auto& e : fs::directory_iterator(tmp.path())) {
        const std::string sName = e.path().filename().string();
        EXPECT_TRUE(sName == "set.txd" || sName == "set.xqs" || sName == "set.xlg") << sName;
      }
    }
  }
}

// The open removes only what a killed structure write left: a temporary
// the library made for the structure, marked as its own, that no write
// holds locked. Another user's file of a like name (the very form of a
// temporary's name included), and a write under way, are left alone.
TEST(TXDRecoveryTest, AnOpenRemovesOnlyTheStructureWritesThatAKillLeft) {
  xqtest::TempDir tmp("velmora_txd_leftover_");
  const std::string sBase = tmp.Path("set");
  {
    vecXqFieldVector fields;
    auto* p = new XqField();
    p->SetName("text");
    p->SetType('A');
    p->SetLength(8);
    fields.push_back(p);
    TXDFile().Create(sBase.c_str(), fields, 0, false);
  }
  const std::string sPath = sBase + ".txd";
  const std::string sStructure = sBase + ".xqs";
  xqtest::WriteFile(sPath, "one.....\r\ntwo.....\r\n");
  struct Leftover {
    std::string sName;
    bool bRemoved;
  };
  std::vector<Leftover> leftovers = {
      {".set.xqs.a1B2c3", false}, {".set.xqs.Zz9x8Q", false},  {".set.xqs.toolong7", false},
      {".other.xqs.a1B2c3", false}, {"set.xqs.a1B2c3", false},
  };
  for (const Leftover& l : leftovers) xqtest::WriteFile(tmp.Path(l.sName), "[half written");
  // Two writes a kill stopped (their descriptors, and so their locks, are
  // gone), and one under way.
  for (int i = 0; i < 2; ++i) {
    std::string sTemp;
    const int iFile = xqport::CreateOwnTempFile(sStructure.c_str(), "", sTemp);
    ASSERT_GE(iFile, 0);
    xqport::WriteFile(iFile, "[half written", 13);
    xqport::CloseFile(iFile);
    leftovers.push_back({fs::path(sTemp).filename().string(), true});
  }
  std::string sHeld;
  const int iHeld = xqport::CreateOwnTempFile(sStructure.c_str(), "", sHeld);
  ASSERT_GE(iHeld, 0);
  leftovers.push_back({fs::path(sHeld).filename().string(), false});
  for (int32_t lFlags : {1, 3}) {
    SCOPED_TRACE(lFlags);
    TXDFile file(sPath.c_str(), lFlags);
    EXPECT_EQ(file.GetNumRecords(), 2u);
    for (const Leftover& l : leftovers) EXPECT_EQ(fs::exists(tmp.Path(l.sName)), !l.bRemoved) << l.sName;
  }
  xqport::CloseFile(iHeld);
  TXDFile(sPath.c_str(), 1);
  EXPECT_FALSE(fs::exists(sHeld));
}

TEST(TXDRecoveryTest, AJournalLeftBesideAFileAnotherProgramWroteSparesThatFile) {
  xqtest::TempDir tmp("velmora_txd_foreign_");
  const std::string sBase = tmp.Path("set");
  {
    vecXqFieldVector fields;
    auto* p = new XqField();
    p->SetName("text");
    p->SetType('A');
    p->SetLength(8);
    fields.push_back(p);
    TXDFile().Create(sBase.c_str(), fields, 0, false);
  }
  const std::string sPath = sBase + ".txd";
  const std::string sJournal = XqRollbackJournal::JournalName(sPath.c_str());
  std::string sBefore;
  for (int i = 0; i < 20; ++i) sBefore += "line " + std::to_string(10 + i) + "\r\n";
  // Another program's new file: in place of the old one, or renamed over it.
  std::string sNew;
  for (int i = 0; i < 20; ++i) sNew += "other" + std::to_string(100 + i) + "\r\n";
  int iKept = 0;
  for (bool bRename : {false, true}) {
    SCOPED_TRACE(bRename ? "renamed over" : "written in place");
    bool bFinished = false;
    for (int iKillAt = 1; !bFinished; ++iKillAt) {
      SCOPED_TRACE(iKillAt);
      ASSERT_LT(iKillAt, 100);
      xqtest::WriteFile(sPath, sBefore);
      const int iStatus = xqtest::InChild([&] {
        TXDFile file(sPath.c_str(), 3);
        xqtest::KillAtFileCall(iKillAt);
        file.DataDelete(3, nullptr);
        xqtest::StopKilling();
        return 0;
      });
      bFinished = WIFEXITED(iStatus);
      if (!fs::exists(sJournal)) continue;
      if (bRename) {
        xqtest::WriteFile(sPath + ".new", sNew);
        fs::rename(sPath + ".new", sPath);
      } else {
        xqtest::WriteFile(sPath, sNew);
      }
      // Open refuses, naming the file and where its journal went; the new
      // file stays as the other program wrote it.
      const std::string sMessage = xqtest::MessageOf([&] { TXDFile(sPath.c_str(), 1); });
      if (sMessage != xqtest::kNoException) {
        ++iKept;
        EXPECT_NE(sMessage.find("\"" + sPath + "\" is left as it is"), std::string::npos) << sMessage;
        EXPECT_NE(sMessage.find("kept as \"" + sJournal + "-unapplied"), std::string::npos) << sMessage;
      }
      EXPECT_EQ(xqtest::ReadFile(sPath), sNew);
      EXPECT_FALSE(fs::exists(sJournal));
      // Every later open is refused too, until a person removes the journal
      // set aside; then the other program's file opens as it wrote it.
      if (sMessage != xqtest::kNoException) {
        const std::string sAgain = xqtest::MessageOf([&] { TXDFile(sPath.c_str(), 1); });
        EXPECT_NE(sAgain.find("set aside as \"" + sJournal + "-unapplied"), std::string::npos) << sAgain;
      }
      for (const auto& e : fs::directory_iterator(tmp.path()))
        if (e.path().filename().string().find("-unapplied") != std::string::npos) fs::remove(e.path());
      TXDFile reopened(sPath.c_str(), 1);
      EXPECT_EQ(reopened.GetNumRecords(), 20u);
    }
  }
  // Some kill points left a whole journal, which was kept aside.
  EXPECT_GT(iKept, 0);
}

}  // namespace
