// Losing no data: an edit of a large fixed-width file killed at any call
// that changes a file leaves, once reopened, the old or the new content,
// never a mix, and no rollback file behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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
  struct Case {
    const char* sName;
    std::function<void(TXDFile&)> edit;
  } cases[] = {
      {"insert first", [](TXDFile& f) { f.DataInsert(1, Line(f, "new first").get()); }},
      {"insert middle", [](TXDFile& f) { f.DataInsert(15000, Line(f, "new middle").get()); }},
      {"delete first", [](TXDFile& f) { f.DataDelete(1, nullptr); }},
      {"delete last", [](TXDFile& f) { f.DataDelete(30000, nullptr); }},
      {"modify", [](TXDFile& f) { f.DataModify(12345, Line(f, "modified").get(), nullptr); }},
      {"append", [](TXDFile& f) { f.DataAppend(Line(f, "appended").get()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    xqtest::WriteFile(sPath, sBefore);
    {
      TXDFile file(sPath.c_str(), 3);
      c.edit(file);
    }
    const std::string sAfter = xqtest::ReadFile(sPath);
    ASSERT_NE(sAfter, sBefore);

    bool bFinished = false;
    for (int iKillAt = 1; !bFinished; ++iKillAt) {
      SCOPED_TRACE(iKillAt);
      ASSERT_LT(iKillAt, 200);
      xqtest::WriteFile(sPath, sBefore);
      const int iStatus = xqtest::InChild([&] {
        TXDFile file(sPath.c_str(), 3);
        xqtest::KillAtFileCall(iKillAt);
        c.edit(file);
        xqtest::StopKilling();
        return 0;
      });
      if (WIFEXITED(iStatus)) {
        ASSERT_EQ(WEXITSTATUS(iStatus), 0);
        bFinished = true;
      } else {
        ASSERT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL);
      }
      TXDFile reopened(sPath.c_str(), 1);
      const std::string sNow = xqtest::ReadFile(sPath);
      ASSERT_TRUE(sNow == sBefore || sNow == sAfter);
      EXPECT_EQ(reopened.GetNumRecords(), sNow.size() / 40);
      EXPECT_FALSE(fs::exists(XqRollbackJournal::JournalName(sPath.c_str())));
      if (bFinished) {
        EXPECT_EQ(sNow, sAfter);
      }
    }
  }
  EXPECT_EQ(xqtest::CountFilesBesideLogs(tmp.path()), 2);
}

}  // namespace
