// Appends made under one write lock reach the file in blocks: reads within
// the batch see them, and a batch that cannot keep them is undone whole and
// says so, never left half-written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "csvfile.h"
#include "port/xqport.h"
#include "xqinit.h"
#include "xqtestsupport.h"
#include "xqtransaction.h"

namespace {

constexpr const char* kTable = "site,year,cases\r\n10,2000,5\r\n20,2001,7\r\n";

class BatchedAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    XqInitialize();
    m_sPath = m_tmp.Path("registry.csv");
    xqtest::WriteFile(m_sPath, kTable);
    m_file.GuessOpen(m_sPath.c_str(), 3, true);
    m_pRecord.reset(m_file.GetNewRecord());
  }
  void TearDown() override {
    xqport::SetIoHook(nullptr);
    m_pRecord.reset();
    try {
      m_file.Close();
    } catch (XqException&) {
    }
    m_pFile.reset();
    XqShutdown();
  }
  void Append(int i) {
    m_pRecord->PutField(0, std::to_string(30 + i).c_str(), 0);
    m_pRecord->PutField(1, "2002", 0);
    m_pRecord->PutField(2, std::to_string(i).c_str(), 0);
    m_file.DataAppend(m_pRecord.get());
  }

  xqtest::TempDir m_tmp{"velmora_batched_"};
  std::string m_sPath;
  std::unique_ptr<CSVFile> m_pFile = std::make_unique<CSVFile>();
  CSVFile& m_file = *m_pFile;
  std::unique_ptr<XqFileRecord> m_pRecord;
};

TEST_F(BatchedAppendTest, ReadsAndEditsWithinTheBatchSeeEveryAppend) {
  m_file.Lock(XqFile::kLockWrite);
  for (int i = 0; i < 5; ++i) Append(i);
  EXPECT_EQ(m_file.GetNumRecords(), 7u);
  m_file.GotoRecord(5, m_pRecord.get());
  char sSite[16] = {};
  EXPECT_STREQ(m_pRecord->GetField(0, sSite, sizeof sSite, true), "32");
  // An edit in the middle moves lines that were still in memory.
  m_pRecord->PutField(2, "99", 0);  // record 5's values, into record 3
  m_file.DataModify(3, m_pRecord.get(), nullptr);
  Append(5);
  m_file.DataDelete(1, m_pRecord.get());
  m_file.Unlock(XqFile::kLockWrite);
  EXPECT_EQ(xqtest::ReadFile(m_sPath),
            "site,year,cases\r\n20,2001,7\r\n32,2002,99\r\n31,2002,1\r\n32,2002,2\r\n33,2002,3\r\n34,2002,4\r\n"
            "35,2002,5\r\n");
}

TEST_F(BatchedAppendTest, AFilePutUnderTheNameMidBatchUndoesTheBatchAndSaysSo) {
  // A program that ignores locks renames another file over the table: the
  // appends went to the old file, which must not keep half of a batch.
  const std::string sOld = m_tmp.Path("old.csv");
  ASSERT_EQ(::link(m_sPath.c_str(), sOld.c_str()), 0);
  m_file.Lock(XqFile::kLockWrite);
  for (int i = 0; i < 3; ++i) Append(i);
  const std::string sOther = m_tmp.Path("other.csv");
  xqtest::WriteFile(sOther, "site,year,cases\r\n1,1999,1\r\n");
  ASSERT_EQ(std::rename(sOther.c_str(), m_sPath.c_str()), 0);
  EXPECT_THROW(m_file.Unlock(XqFile::kLockWrite), XqException);
  EXPECT_EQ(xqtest::ReadFile(sOld), kTable);
  EXPECT_EQ(xqtest::ReadFile(m_sPath), "site,year,cases\r\n1,1999,1\r\n");
  EXPECT_THROW(Append(9), XqException);  // refused until a refresh
}

bool FailWrites(xqport::IoCall call, int, const char*) {
  if (call != xqport::IoCall::kWrite) return true;
  errno = ENOSPC;
  return false;
}

TEST_F(BatchedAppendTest, AppendsThatCannotReachTheFileUndoTheWholeBatch) {
  // Under an old-style transaction that holds the write lock: the appends
  // were reported made, so a failure writing them fails the batch whole.
  XqTransaction* pTransaction = m_file.BeginTransaction(true);
  for (int i = 0; i < 4; ++i) {
    m_pRecord->PutField(0, "40", 0);
    m_pRecord->PutField(1, "2003", 0);
    m_pRecord->PutField(2, std::to_string(i).c_str(), 0);
    m_file.AppendRecord(pTransaction, m_pRecord.get());
  }
  xqport::SetIoHook(&FailWrites);
  EXPECT_THROW(m_file.EndTransaction(pTransaction), XqException);
  xqport::SetIoHook(nullptr);
  EXPECT_EQ(xqtest::ReadFile(m_sPath), kTable);
  EXPECT_EQ(m_file.GetNumRecords(), 2u);
  EXPECT_FALSE(xqport::PathExists((m_sPath + "-journal").c_str()));
  // The file takes edits again once the batch has ended.
  Append(1);
  EXPECT_EQ(m_file.GetNumRecords(), 3u);
}

}  // namespace
