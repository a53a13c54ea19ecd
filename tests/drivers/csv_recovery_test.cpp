// Losing no data: a CSV edit killed at any write leaves the old or the new
// file once reopened; an edit over a file another object changed is refused
// until refreshed; an append after another object's append keeps both; a
// write over the file-size limit fails with a message, the file whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "csvfile.h"
#include "port/xqport.h"
#include "xqini.h"
#include "xqjournal.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

class CSVRecoveryTest : public ::testing::Test {
 protected:
  std::string Contents() const { return xqtest::ReadFile(m_sPath); }
  static std::unique_ptr<CSVRecord> Record(CSVFile& file, const std::vector<const char*>& values) {
    std::unique_ptr<CSVRecord> r(dynamic_cast<CSVRecord*>(file.GetNewRecord()));
    for (size_t i = 0; i < values.size(); ++i) r->PutAlpha(static_cast<uint16_t>(i), values[i]);
    return r;
  }
  static std::string Text(CSVFile& file, uint32_t ulRecord, uint16_t uwField) {
    file.GotoRecord(ulRecord, nullptr);
    return std::string(dynamic_cast<CSVRecord&>(*file.GetCurrentRecord()).GetText(uwField));
  }

  xqtest::TempDir m_tmp{"velmora_csv_recovery_"};
  const std::string m_sPath = m_tmp.Path("data.csv");
};

TEST_F(CSVRecoveryTest, AKillAtAnyWriteLeavesTheOldOrTheNewFile) {
  std::string sBefore = "k,v\r\n";
  for (int i = 1; i <= 12; ++i) sBefore += std::to_string(i) + ",value " + std::to_string(i) + "\r\n";
  struct Case {
    const char* sName;
    std::function<void(CSVFile&)> edit;
  } cases[] = {
      {"insert", [](CSVFile& f) { f.DataInsert(10, Record(f, {"new", "inserted, quoted"}).get()); }},
      {"modify longer", [](CSVFile& f) { f.DataModify(4, Record(f, {"4", "a much longer value"}).get(), nullptr); }},
      {"modify same length", [](CSVFile& f) { f.DataModify(4, Record(f, {"4", "VALUE 4"}).get(), nullptr); }},
      {"modify shorter", [](CSVFile& f) { f.DataModify(4, Record(f, {"4", "x"}).get(), nullptr); }},
      {"delete", [](CSVFile& f) { f.DataDelete(2, nullptr); }},
      {"append", [](CSVFile& f) { f.DataAppend(Record(f, {"13", "appended"}).get()); }},
      // Appends under one write lock wait in memory and reach the file in
      // one journalled block at the unlock.
      {"appends under one lock",
       [](CSVFile& f) {
         f.Lock(XqFile::kLockWrite);
         for (const char* sKey : {"13", "14", "15"}) f.DataAppend(Record(f, {sKey, "appended"}).get());
         f.DataModify(2, Record(f, {"2", "changed in the run"}).get(), nullptr);
         f.Unlock(XqFile::kLockWrite);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    // The file as the edit leaves it when nothing stops it.
    xqtest::WriteFile(m_sPath, sBefore);
    {
      CSVFile file;
      file.GuessOpen(m_sPath.c_str(), 3, true);
      c.edit(file);
    }
    const std::string sAfter = Contents();
    ASSERT_NE(sAfter, sBefore);
    CSVFile edited;
    edited.GuessOpen(m_sPath.c_str(), 1, true);
    const uint32_t ulAfter = edited.GetNumRecords();

    bool bFinished = false;
    for (int iKillAt = 1; !bFinished; ++iKillAt) {
      SCOPED_TRACE(iKillAt);
      ASSERT_LT(iKillAt, 200);
      xqtest::WriteFile(m_sPath, sBefore);
      const int iStatus = xqtest::InChild([&] {
        CSVFile file;
        file.GuessOpen(m_sPath.c_str(), 3, true);
        xqtest::KillAtFileCall(iKillAt);
        c.edit(file);
        xqtest::StopKilling();
        return 0;
      });
      const xqtest::ChildEnd end = xqtest::EndOf(iStatus);
      ASSERT_NE(end, xqtest::ChildEnd::kFailed) << "wait status " << iStatus;
      bFinished = end == xqtest::ChildEnd::kFinished;
      // The guessed open and the open with a structure both restore first.
      CSVFile reopened;
      if (iKillAt % 2) {
        reopened.GuessOpen(m_sPath.c_str(), 1, true);
      } else {
        vecXqFieldVector fields;
        fields.push_back(new CSVField("k", 0, 'A', 30, 0, 0));
        fields.push_back(new CSVField("v", 1, 'A', 30, 0, 0));
        XqIniFile structure;
        // A guessed open elsewhere first: the object keeps its header line.
        xqtest::WriteFile(m_tmp.Path("names.csv"), "k,v\r\n");
        reopened.GuessOpen(m_tmp.Path("names.csv").c_str(), 1, true);
        reopened.WriteStructure(&structure, &fields);
        reopened.Open(m_sPath.c_str(), 1, nullptr, nullptr, &structure);
      }
      const std::string sNow = Contents();
      EXPECT_TRUE(sNow == sBefore || sNow == sAfter) << sNow;
      EXPECT_EQ(reopened.GetNumRecords(), sNow == sBefore ? 12u : ulAfter);
      EXPECT_FALSE(fs::exists(XqRollbackJournal::JournalName(m_sPath.c_str())));
      if (bFinished) {
        EXPECT_EQ(sNow, sAfter);
      }
    }
  }
  // Nothing but the data file (and the names file) is left in the folder,
  // beside the transaction log of the objects that opened it for writing.
  EXPECT_EQ(xqtest::CountFilesBesideLogs(m_tmp.path()), 2);
}

TEST_F(CSVRecoveryTest, AnEditOverAChangedFileWaitsForARefresh) {
  std::string sBefore = "k,v\r\n";
  for (int i = 1; i <= 12; ++i) sBefore += std::to_string(i) + ",v" + std::to_string(i % 10) + "\r\n";
  xqtest::WriteFile(m_sPath, sBefore);
  CSVFile a, b;
  a.GuessOpen(m_sPath.c_str(), 3, true);
  b.GuessOpen(m_sPath.c_str(), 3, true);

  // B deletes record 3 and appends a line of the same length: the size stays.
  b.DataDelete(3, nullptr);
  b.DataAppend(Record(b, {"X", "vX"}).get());
  ASSERT_EQ(Contents().size(), sBefore.size());
  ASSERT_TRUE(a.TryLock(XqFile::kLockWrite));
  auto r = Record(a, {"10", "ten"});
  EXPECT_NE(MessageOf([&] { a.DataModify(10, r.get(), nullptr); }).find("refresh it before editing"),
            std::string::npos);
  EXPECT_NE(MessageOf([&] { a.DataDelete(1, nullptr); }).find("refresh it before editing"), std::string::npos);
  a.Unlock(XqFile::kLockWrite);
  a.Refresh();
  ASSERT_TRUE(a.TryLock(XqFile::kLockWrite));
  a.DataModify(10, r.get(), nullptr);
  a.Unlock(XqFile::kLockWrite);
  // Record 3 is gone: the 10th record is the line that held 11.
  std::string sExpected = "k,v\r\n";
  for (int i : {1, 2, 4, 5, 6, 7, 8, 9, 10}) sExpected += std::to_string(i) + ",v" + std::to_string(i % 10) + "\r\n";
  EXPECT_EQ(Contents(), sExpected + "10,ten\r\n12,v2\r\nX,vX\r\n");

  // An edit of the same length in the same instant is seen too.
  b.Refresh();
  a.DataModify(1, Record(a, {"1", "w1"}).get(), nullptr);
  ASSERT_TRUE(b.TryLock(XqFile::kLockWrite));
  EXPECT_NE(MessageOf([&] { b.DataModify(2, Record(b, {"2", "w2"}).get(), nullptr); }).find("refresh it before editing"),
            std::string::npos);
  b.Unlock(XqFile::kLockWrite);

  // A file replaced under its name is a change as well.
  CSVFile c;
  c.GuessOpen(m_sPath.c_str(), 3, true);
  const std::string sOther = m_tmp.Path("other.csv");
  xqtest::WriteFile(sOther, Contents());
  fs::rename(sOther, m_sPath);
  EXPECT_NE(MessageOf([&] { c.DataDelete(1, nullptr); }).find("refresh it before editing"), std::string::npos);
}

TEST_F(CSVRecoveryTest, AFileReplacedUnderItsNameTakesNoEditUntilReopenedByRefresh) {
  xqtest::WriteFile(m_sPath, "k,v\r\n1,a\r\n");
  CSVFile a;
  a.GuessOpen(m_sPath.c_str(), 3, true);
  // Another program saves its own copy and renames it over the open file.
  const std::string sNew = "k,v\r\n1,a\r\n2,theirs\r\n";
  const int iStatus = xqtest::InChild([&] {
    const std::string sOther = m_tmp.Path("other.csv");
    xqtest::WriteFile(sOther, sNew);
    return ::rename(sOther.c_str(), m_sPath.c_str()) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
  // An append through the old descriptor would go to the deleted file.
  auto r = Record(a, {"3", "ours"});
  EXPECT_NE(MessageOf([&] { a.DataAppend(r.get()); }).find("has been replaced"), std::string::npos);
  EXPECT_NE(MessageOf([&] { a.DataInsert(1, r.get()); }).find("has been replaced"), std::string::npos);
  EXPECT_EQ(Contents(), sNew);
  // Locks held on the old file guard nothing of the new one.
  ASSERT_TRUE(a.TryLock(XqFile::kLockWrite));
  EXPECT_NE(MessageOf([&] { a.Refresh(); }).find("unlock it and refresh it again"), std::string::npos);
  a.Unlock(XqFile::kLockWrite);
  a.Refresh();
  EXPECT_EQ(a.GetNumRecords(), 2u);
  EXPECT_EQ(Text(a, 2, 1), "theirs");
  EXPECT_EQ(a.DataAppend(r.get()), 3);
  EXPECT_EQ(Contents(), sNew + "3,ours\r\n");
}

TEST_F(CSVRecoveryTest, AppendingAfterAnotherObjectGrewTheFileKeepsBoth) {
  xqtest::WriteFile(m_sPath, "k,v\r\n1,a\r\n2,b\r\n");
  CSVFile a, b;
  a.GuessOpen(m_sPath.c_str(), 3, true);
  b.GuessOpen(m_sPath.c_str(), 3, true);
  EXPECT_EQ(b.DataAppend(Record(b, {"3", "from b"}).get()), 3);
  EXPECT_EQ(a.DataAppend(Record(a, {"4", "from a"}).get()), 4);
  EXPECT_EQ(a.GetNumRecords(), 4u);
  EXPECT_EQ(Contents(), "k,v\r\n1,a\r\n2,b\r\n3,from b\r\n4,from a\r\n");
  CSVFile fresh;
  fresh.GuessOpen(m_sPath.c_str(), 1, true);
  EXPECT_EQ(fresh.GetNumRecords(), 4u);
  EXPECT_EQ(Text(a, 3, 1), "from b");
}

TEST_F(CSVRecoveryTest, AWriteOverTheFileSizeLimitFailsWithAMessage) {
  std::string sBefore = "k,v\r\n";
  for (int i = 1; i <= 50; ++i) sBefore += std::to_string(i) + ",value\r\n";
  xqtest::WriteFile(m_sPath, sBefore);
  const std::string sMessageFile = m_tmp.Path("message.txt");
  const std::string sModifyFile = m_tmp.Path("modify.txt");
  // As the program does: the signal is ignored, so the write fails instead.
  const int iStatus = xqtest::InChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    CSVFile file;
    file.GuessOpen(m_sPath.c_str(), 3, true);
    auto r = Record(file, {"51", std::string(300, 'x').c_str()});
    struct rlimit limit {};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = sBefore.size() + 20;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
    const std::string sAppend = MessageOf([&] { file.DataAppend(r.get()); });
    const std::string sInsert = MessageOf([&] { file.DataInsert(1, r.get()); });
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    // The rollbacks rewrote the file: its object must know it as it now is,
    // so that its next edit (here one that writes the same line) goes ahead.
    const std::string sModify = MessageOf([&] { file.DataModify(1, Record(file, {"1", "value"}).get(), nullptr); });
    xqtest::WriteFile(sMessageFile, sAppend + "\n" + sInsert);
    xqtest::WriteFile(sModifyFile, sModify + "\n" + std::to_string(file.GetNumRecords()));
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(iStatus)) << "killed by signal " << WTERMSIG(iStatus);
  ASSERT_EQ(WEXITSTATUS(iStatus), 0);
  const std::string sMessages = xqtest::ReadFile(sMessageFile);
  EXPECT_NE(sMessages.find("of file \"" + m_sPath + "\" -- File too large"), std::string::npos) << sMessages;
  EXPECT_EQ(sMessages.find(xqtest::kNoException), std::string::npos) << sMessages;
  EXPECT_EQ(Contents(), sBefore);
  EXPECT_FALSE(fs::exists(XqRollbackJournal::JournalName(m_sPath.c_str())));
  EXPECT_EQ(xqtest::ReadFile(sModifyFile), std::string(xqtest::kNoException) + "\n50");
}

}  // namespace
