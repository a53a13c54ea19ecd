// Clustered files: an insertion at a record number lands where its key
// belongs, and a transaction bound from outside (RegisterTransaction) holds
// the index update bracket, whose commit forces the leaves and then the key
// index to disk and leaves an index file that another program can open;
// files made outside a run (an index built anew, a pack) are forced to disk
// before they take their names.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "padfile.h"
#include "port/xqport.h"
#include "xqinit.h"
#include "xqkilltest.h"
#include "xqrecordaction.h"
#include "xqtestsupport.h"
#include "xqtransaction.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

// A clustered file keyed on a long name, with a count: a leaf holds only a
// few records, so a few hundred make a tree of several levels.
void Make(const std::string& sPath) {
  vecXqFieldVector fields;
  fields.push_back(new XqField("Name", 0, 'A', 1000, 0, 0));
  fields.push_back(new XqField("Count", 1, 'W', 4, 0, 0));
  PADFileClustered maker;
  maker.PackFields(fields);
  maker.Create(sPath.c_str(), fields, 1, false);
}

std::unique_ptr<XqFileRecord> Row(XqFile& file, const std::string& sName, uint32_t ulCount) {
  std::unique_ptr<XqFileRecord> p(file.GetNewRecord());
  p->Clear();
  p->PutAlpha(0, sName.c_str());
  p->PutUnsignedLong(1, ulCount);
  return p;
}

// "name=count" of every record in record-number order.
std::string Contents(XqFile& file) {
  std::string s;
  std::unique_ptr<XqFileRecord> p(file.GetNewRecord());
  for (uint32_t n = 1; n <= file.GetNumRecords(); ++n) {
    file.GotoRecord(n, p.get());
    char sName[1100];
    s += std::string(p->GetAlpha(0, sName, sizeof sName, true)) + "=" + std::to_string(p->GetUnsignedLong(1)) + " ";
  }
  return s;
}

std::vector<std::pair<xqport::IoCall, std::string>> g_calls;
bool RecordCall(xqport::IoCall call, int iFile, const char* sPath) {
  std::string sFile;
  if (iFile >= 0) {
    sFile = xqtest::PathOfDescriptor(iFile);
  } else if (sPath != nullptr) {
    sFile = sPath;
  }
  g_calls.emplace_back(call, sFile);
  return true;
}

class PADPathsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { XqInitialize(); }

  xqtest::TempDir m_tmp{"velmora_padpaths_"};
  const std::string m_sDir = fs::canonical(m_tmp.path()).string();
  const std::string m_sPath = m_sDir + "/p.xqf";
};


}  // namespace

TEST_F(PADPathsTest, InsertionIgnoresThePositionAndKeepsKeyOrder) {
  Make(m_sPath);
  PADFileClustered file(m_sPath.c_str(), 3);
  file.DataAdd(Row(file, "bob", 2).get());
  file.DataAdd(Row(file, "dan", 4).get());
  const struct {
    int32_t lAt;
    const char* sName;
    int32_t lExpected;
  } cases[] = {{1, "eve", 3}, {99, "amy", 1}, {0, "cat", 3}, {-5, "fay", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sName);
    EXPECT_EQ(file.DataInsert(c.lAt, Row(file, c.sName, 7).get()), c.lExpected);
  }
  EXPECT_EQ(Contents(file), "amy=7 bob=2 cat=7 dan=4 eve=7 fay=7 ");

  // A key already there is refused and changes nothing.
  EXPECT_NE(MessageOf([&] { file.DataInsert(1, Row(file, "cat", 0).get()); }).find("already exists"),
            std::string::npos);
  EXPECT_EQ(Contents(file), "amy=7 bob=2 cat=7 dan=4 eve=7 fay=7 ");

  // Through the insertion action (after a reopening, as the data operations
  // above bypassed the base's record set): the indexes take the number the
  // record got, not the one asked for.
  file.Close();
  file.Open(m_sPath.c_str(), 3, nullptr, nullptr, nullptr);
  XqInsertAction(1, *Row(file, "gus", 9)).PermanentCommit(file);
  XqInsertAction(7, *Row(file, "abe", 1)).PermanentCommit(file);
  EXPECT_EQ(Contents(file), "abe=1 amy=7 bob=2 cat=7 dan=4 eve=7 fay=7 gus=9 ");
  file.GotoRecord(1, nullptr);
  char sName[16];
  EXPECT_STREQ(file.GetCurrentRecord()->GetAlpha(0, sName, sizeof sName, true), "abe");
  file.Close();

  PADFileClustered reader(m_sPath.c_str(), 1);
  EXPECT_NE(MessageOf([&] { reader.DataInsert(1, Row(reader, "hal", 1).get()); }).find("open read-only"),
            std::string::npos);
  EXPECT_EQ(Contents(reader), "abe=1 amy=7 bob=2 cat=7 dan=4 eve=7 fay=7 gus=9 ");
}

TEST_F(PADPathsTest, ARegisteredTransactionCommitsTheIndexDurablyAtItsEnd) {
  Make(m_sPath);
  auto file = std::make_unique<PADFileClustered>(m_sPath.c_str(), 3);
  XqDatabaseTransactionOld transaction;
  file->RegisterTransaction(&transaction);
  EXPECT_TRUE(file->HoldsIndexLock());
  // Binding the same one again keeps the bracket; another one is refused.
  file->RegisterTransaction(&transaction);
  EXPECT_TRUE(file->HoldsIndexLock());
  XqDatabaseTransactionOld other;
  EXPECT_NE(MessageOf([&] { file->RegisterTransaction(&other); }).find("Transaction already in process"),
            std::string::npos);
  EXPECT_TRUE(file->HoldsIndexLock());

  // Enough records to split the root, so that the index header changes.
  // The calls are recorded from the first edit on: whether the edits reach
  // the disk one by one or at the end of the bracket, the leaves must.
  g_calls.clear();
  xqport::SetIoHook(&RecordCall);
  std::string sExpected;
  for (int i = 0; i < 300; ++i) {
    char s[16];
    std::snprintf(s, sizeof s, "k%04d", (i * 37) % 300);
    file->AppendRecord(&transaction, Row(*file, s, static_cast<uint32_t>(i)).get());
  }
  for (int k = 0; k < 300; ++k) {
    char s[16];
    std::snprintf(s, sizeof s, "k%04d", k);
    int i = 0;
    while ((i * 37) % 300 != k) ++i;
    sExpected += std::string(s) + "=" + std::to_string(i) + " ";
  }
  EXPECT_GT(file->GetBTreeIndex()->GetHeight(), 0);

  file->EndTransaction(&transaction);
  xqport::SetIoHook(nullptr);
  EXPECT_FALSE(file->HoldsIndexLock());

  using C = xqport::IoCall;
  auto first = [&](const std::string& sFile) {
    for (size_t i = 0; i < g_calls.size(); ++i)
      if (g_calls[i].first == C::kSync && g_calls[i].second == sFile) return static_cast<long>(i);
    return -1L;
  };
  const long lLeaves = first(m_sPath), lIndex = first(m_sDir + "/p.xqx");
  EXPECT_GE(lLeaves, 0);
  EXPECT_GE(lIndex, 0);
  // The edit becomes whole when the data file's rollback journal goes: by
  // then both files are on disk, so the index never points at leaves a kill
  // could lose.
  long lWhole = -1;
  for (size_t i = 0; i < g_calls.size(); ++i)
    if (g_calls[i].first == C::kRemove && g_calls[i].second == m_sPath + "-journal") {
      lWhole = static_cast<long>(i);
      break;
    }
  EXPECT_GT(lWhole, lLeaves);
  EXPECT_GT(lWhole, lIndex);

  // What is on disk now, copied while the file stays open, is whole: the
  // copy opens with its index and holds every record.
  const std::string sCopyDir = m_sDir + "/copy";
  fs::create_directory(sCopyDir);
  for (const char* sExtension : {".xqf", ".xqs", ".xqx"})
    fs::copy_file(m_sDir + "/p" + sExtension, sCopyDir + "/p" + sExtension);
  {
    PADFileClustered copy((sCopyDir + "/p.xqf").c_str(), 1);
    EXPECT_EQ(copy.GetNumRecords(), 300u);
    EXPECT_EQ(Contents(copy), sExpected);
  }
  EXPECT_EQ(Contents(*file), sExpected);

  // A transaction cannot be bound to a closed file, and a refused binding
  // leaves nothing behind: the file, opened again, begins its own.
  file->Close();
  auto* pGone = new XqDatabaseTransactionOld;
  EXPECT_EQ(MessageOf([&] { file->RegisterTransaction(pGone); }), "The clustered file is not open");
  EXPECT_FALSE(file->HoldsIndexLock());
  delete pGone;  // the caller's: the file must not hold on to it
  file->Open(m_sPath.c_str(), 3, nullptr, nullptr, nullptr);
  XqTransaction* pOwn = nullptr;
  EXPECT_EQ(MessageOf([&] { pOwn = file->BeginTransaction(true); }), xqtest::kNoException);
  if (pOwn != nullptr) file->EndTransaction(pOwn);
}

// An index made whole outside a run (built anew at an open) has no journal
// to lean on: every file that takes its name by a rename is forced to disk
// first, and the index file is made whole that way. A pack writes into the
// table's own files under its journal, and renames none of them.
TEST_F(PADPathsTest, FilesMadeOutsideARunAreOnDiskBeforeTheyTakeTheirNames) {
  Make(m_sPath);
  {
    PADFileClustered file(m_sPath.c_str(), 3);
    for (int i = 0; i < 60; ++i) {
      char s[16];
      std::snprintf(s, sizeof s, "k%04d", (i * 7) % 60);
      file.DataAdd(Row(file, s, static_cast<uint32_t>(i)).get());
    }
  }
  const std::string sIndex = m_sDir + "/p.xqx";
  const struct {
    const char* sName;
    std::function<void()> run;
    bool bRenames;
  } cases[] = {
      {"an index built anew at an open",
       [&] {
         fs::remove(sIndex);
         PADFileClustered file(m_sPath.c_str(), 3);
       },
       true},
      {"a pack",
       [&] {
         PADFileClustered file(m_sPath.c_str(), 3);
         file.PackData();
       },
       false},
  };
  using C = xqport::IoCall;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sName);
    g_calls.clear();
    xqport::SetIoHook(&RecordCall);
    c.run();
    xqport::SetIoHook(nullptr);
    int iRenames = 0;
    for (size_t i = 0; i < g_calls.size(); ++i) {
      // A journal takes its name by its own protocol.
      if (g_calls[i].first != C::kRename || g_calls[i].second.ends_with("-journal")) continue;
      ++iRenames;
      bool bSynced = false;
      for (size_t j = 0; j < i; ++j) bSynced = bSynced || (g_calls[j].first == C::kSync && g_calls[j].second == g_calls[i].second);
      EXPECT_TRUE(bSynced) << g_calls[i].second << " took its name unsynced";
    }
    EXPECT_EQ(iRenames > 0, c.bRenames);
    PADFileClustered reader(m_sPath.c_str(), 1);
    EXPECT_EQ(reader.GetNumRecords(), 60u);
  }
}
