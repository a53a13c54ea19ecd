// Blob fields of comma-separated files: the blob store beside the file, the
// blob numbers in the lines, and the counts that follow every edit, also
// when an edit fails or the line names a blob the store does not hold.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "csvfile.h"
#include "xqcsvnotes.h"
#include "port/xqport.h"
#include "xqblobfile.h"
#include "xqini.h"
#include "xqprogress.h"
#include "xqset.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

class CSVBlobTest : public ::testing::Test {
 protected:
  // Opens the file with the fields name (A 12) and note (B 11).
  void Open(CSVFile& file, int32_t lFlags = 3) { Open(file, m_sPath, lFlags); }
  static void Open(CSVFile& file, const std::string& sPath, int32_t lFlags = 3) {
    xqtest::OpenNamesAndNotes(file, sPath, lFlags);
  }
  std::unique_ptr<CSVRecord> Record(CSVFile& file, const char* sName, const std::string& sNote) {
    std::unique_ptr<CSVRecord> r(dynamic_cast<CSVRecord*>(file.GetNewRecord()));
    r->PutAlpha(0, sName);
    r->PutBLOB(1, XqBlob(sNote.data(), static_cast<uint32_t>(sNote.size())));
    return r;
  }
  static std::string Note(CSVFile& file, uint32_t n) {
    file.GotoRecord(n, nullptr);
    XqBlob blob;
    file.GetCurrentRecord()->GetBLOB(1, blob);
    return std::string(blob.GetData(), blob.GetSize());
  }
  static int32_t Count(CSVFile& file, int32_t id) {
    XqBlobFile& store = *file.GetBlobFile();
    return store.IsInUse(id) ? store.GetDescriptor(id).GetReferenceCount() : -1;
  }
  std::string Contents() const { return xqtest::ReadFile(m_sPath); }

  xqtest::TempDir m_tmp{"velmora_csv_blob_"};
  const std::string m_sPath = m_tmp.Path("notes.csv");
};

TEST_F(CSVBlobTest, BlobsGoToTheStoreAndTheirNumbersToTheLine) {
  xqtest::WriteFile(m_sPath, "plain,\r\n");
  {
    CSVFile file;
    Open(file);
    ASSERT_NE(file.GetBlobFile(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(m_tmp.Path("notes.xqb")));
    EXPECT_EQ(Note(file, 1), "");  // a blank blob field holds an empty blob
    file.DataAppend(Record(file, "first", std::string("binary\0text", 11)).get());
    file.DataAppend(Record(file, "second", "more").get());
    EXPECT_EQ(Contents(), "plain,\r\nfirst,1\r\nsecond,2\r\n");
    EXPECT_EQ(Count(file, 1), 1);
  }
  CSVFile file;
  Open(file, 1);
  EXPECT_EQ(Note(file, 2), std::string("binary\0text", 11));
  EXPECT_EQ(Note(file, 3), "more");

  // An empty blob makes the field blank and adds nothing.
  std::unique_ptr<CSVRecord> r(dynamic_cast<CSVRecord*>(file.GetNewRecord()));
  r->PutBLOB(1, XqBlob());
  EXPECT_TRUE(r->GetIsBlank(1));
  EXPECT_EQ(file.GetBlobFile()->GetNumberOfDescriptors(), 2);
}

TEST_F(CSVBlobTest, CountsFollowModifyAndDelete) {
  xqtest::WriteFile(m_sPath, "");
  CSVFile file;
  Open(file);
  file.DataAppend(Record(file, "a", "old note").get());
  file.DataAppend(Record(file, "b", "kept").get());
  // Positioned on record 2, modify record 1: the blob released is record 1's.
  file.GotoRecord(2, nullptr);
  file.DataModify(1, Record(file, "a", "new note").get(), nullptr);
  EXPECT_EQ(Count(file, 1), -1);
  EXPECT_EQ(Count(file, 2), 1);
  EXPECT_EQ(Note(file, 1), "new note");
  // The same blob number written again changes no count.
  file.GotoRecord(1, nullptr);
  const int32_t idNew = file.GetCurrentRecord()->GetBLOBIndex(1);
  EXPECT_EQ(idNew, 3);
  std::unique_ptr<XqFileRecord> same(file.GetCurrentRecord()->Clone());
  file.DataModify(1, same.get(), nullptr);
  EXPECT_EQ(Count(file, idNew), 1);
  file.DataDelete(2, nullptr);
  EXPECT_EQ(Count(file, 2), -1);
  file.DataInsert(1, Record(file, "c", "inserted").get());
  EXPECT_EQ(Note(file, 1), "inserted");
}

TEST_F(CSVBlobTest, DelayedUpdatesKeepReleasedBlobsUntilPerformed) {
  xqtest::WriteFile(m_sPath, "");
  CSVFile file;
  Open(file);
  file.DataAppend(Record(file, "a", "note").get());
  file.DelayExternalUpdates();
  file.DataDelete(1, nullptr);
  EXPECT_EQ(Count(file, 1), 0);
  XqBlob blob;
  file.GetBlobFile()->GetBlob(1, blob);  // still readable, e.g. for an undo
  file.PerformExternalUpdates();
  EXPECT_EQ(Count(file, 1), -1);
}

TEST_F(CSVBlobTest, HandEditedNumbersAreRefusedWithoutHarm) {
  xqtest::WriteFile(m_sPath, "");
  {
    CSVFile file;
    Open(file);
    file.DataAppend(Record(file, "a", "note").get());
  }
  xqtest::WriteFile(m_sPath, "a,1\r\nbad,99\r\nword,note\r\n");
  CSVFile file;
  Open(file);
  const std::string sRefused = MessageOf([&] { Note(file, 2); });
  EXPECT_EQ(sRefused.find("BLOB 99 is not in the blob file \""), 0u) << sRefused;
  EXPECT_NE(sRefused.find(".xqb\""), std::string::npos) << sRefused;
  // A record naming a blob the store lacks is not written.
  std::unique_ptr<XqFileRecord> copy(file.GetCurrentRecord()->Clone());
  EXPECT_NE(MessageOf([&] { file.DataAppend(copy.get()); }).find("BLOB 99"), std::string::npos);
  EXPECT_EQ(Contents(), "a,1\r\nbad,99\r\nword,note\r\n");
  // Such lines can still be deleted; they release nothing.
  file.DataDelete(3, nullptr);
  file.DataDelete(2, nullptr);
  EXPECT_EQ(Contents(), "a,1\r\n");
  EXPECT_EQ(Count(file, 1), 1);
}

TEST_F(CSVBlobTest, AFailedEditTakesItsReferencesBack) {
  xqtest::WriteFile(m_sPath, "");
  CSVFile file;
  Open(file);
  file.DataAppend(Record(file, "a", "old").get());
  std::unique_ptr<CSVRecord> r = Record(file, "a", "replacement");
  // Another program changes the file: the modify is refused.
  std::string s = Contents();
  xqtest::WriteFile(m_sPath, s + "x,\r\n");
  EXPECT_NE(MessageOf([&] { file.DataModify(1, r.get(), nullptr); }), xqtest::kNoException);
  EXPECT_EQ(Count(file, 1), 1);
  EXPECT_LT(Count(file, 2), 1);  // the replacement's blob holds no reference
}

TEST_F(CSVBlobTest, BlobFieldsCanBeIndexedAndSearched) {
  xqtest::WriteFile(m_sPath, "");
  CSVFile file;
  Open(file);
  file.DataAppend(Record(file, "a", "Tumour registry note").get());
  file.DataAppend(Record(file, "b", "no match here").get());
  file.DataAppend(Record(file, "c", "REGISTRY only").get());
  // The index reads the blobs through a store of its own: it must find the
  // ones referenced since this file was opened.
  file.AddIndex(1, false, 0, 0, nullptr, XqFile::kIndexVersion, gXqNullProgress);
  auto find = [&](const char* sText) {
    XqSet result(static_cast<int32_t>(file.GetNumRecords()), false);
    file.Search(1, sText, nullptr, &result, false, false);
    std::vector<int32_t> records;
    for (int32_t r = result.GetNextInSet(0); r != 0; r = result.GetNextInSet(r)) records.push_back(r);
    return records;
  };
  EXPECT_EQ(find("registry"), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(find("tumour registry"), (std::vector<int32_t>{1}));
  XqSet result(3, false);
  EXPECT_EQ(MessageOf([&] { file.Search(1, "a", "b", &result, false, false); }),
            "Blob fields may only be searched for equivalence");
  file.Close();
  // Everything referenced is in the file after the close.
  Open(file, 1);
  EXPECT_EQ(Note(file, 3), "REGISTRY only");
}

TEST_F(CSVBlobTest, ACopyOfAnOpenFileHoldsItsBlobs) {
  xqtest::WriteFile(m_sPath, "");
  CSVFile file;
  Open(file);
  file.DataAppend(Record(file, "a", "copied note").get());
  const std::string sCopy = m_tmp.Path("copy.csv");
  file.Copy(sCopy.c_str(), m_sPath.c_str(), nullptr, false, true);
  XqBlobFile copy(sCopy.c_str(), 1);
  XqBlob blob;
  copy.GetBlob(1, blob);
  EXPECT_EQ(std::string(blob.GetData(), blob.GetSize()), "copied note");
}

int g_iRename = 0;
int g_iRenameToFail = 0;
bool g_bFailing = false;
// Fails the chosen rename and the copy that stands in for a failed rename.
bool FailOneMove(xqport::IoCall call, int, const char*) {
  if (call == xqport::IoCall::kRename) {
    g_bFailing = ++g_iRename == g_iRenameToFail;
  } else if (!g_bFailing || (call != xqport::IoCall::kCreate && call != xqport::IoCall::kOpenForWriting)) {
    return true;
  }
  if (g_bFailing) errno = EIO;
  return !g_bFailing;
}

// The blob numbers in the lines mean something only beside their store: a
// rename moves the data file, the store, the log and the index files
// together, or nothing at all.
TEST_F(CSVBlobTest, RenameMovesTheWholeSetOrNothing) {
  xqtest::WriteFile(m_sPath, "");
  {
    CSVFile file;
    Open(file);
    file.DataAppend(Record(file, "a", std::string(40, 'x')).get());
    file.DataAppend(Record(file, "b", "a second note, stored apart").get());
  }
  xqtest::WriteFile(m_tmp.Path("notes.001"), xqtest::IndexFileBytes("index"));
  xqtest::WriteFile(m_tmp.Path("notes.xlg"), "log");
  const std::vector<std::string> set{".csv", ".xqb", ".001", ".xlg"};
  auto exists = [&](const char* sStem) {
    std::string s;
    for (const std::string& ext : set) s += std::filesystem::exists(m_tmp.Path(sStem + ext)) ? '1' : '0';
    return s;
  };
  const std::string sNew = m_tmp.Path("moved.csv");
  CSVFile tool;

  // A name of the new set that is taken refuses the rename before anything moves.
  xqtest::WriteFile(m_tmp.Path("moved.xqb"), "");
  EXPECT_NE(MessageOf([&] { tool.Rename(sNew.c_str(), m_sPath.c_str(), nullptr); }).find("moved.xqb\" already exists"),
            std::string::npos);
  EXPECT_EQ(exists("notes"), "1111");
  std::filesystem::remove(m_tmp.Path("moved.xqb"));

  // A move that fails part-way puts back what had moved.
  for (int iFail = 1; iFail <= 4; ++iFail) {
    g_iRename = 0;
    g_iRenameToFail = iFail;
    xqport::SetIoHook(&FailOneMove);
    const std::string sMessage = MessageOf([&] { tool.Rename(sNew.c_str(), m_sPath.c_str(), nullptr); });
    xqport::SetIoHook(nullptr);
    EXPECT_NE(sMessage, xqtest::kNoException) << iFail;
    EXPECT_EQ(exists("notes"), "1111") << iFail;
    EXPECT_EQ(exists("moved"), "0000") << iFail;
  }

  tool.Rename(sNew.c_str(), m_sPath.c_str(), nullptr);
  EXPECT_EQ(exists("notes"), "0000");
  EXPECT_EQ(exists("moved"), "1111");
  EXPECT_EQ(xqtest::ReadFile(m_tmp.Path("moved.001")), xqtest::IndexFileBytes("index"));
  CSVFile moved;
  Open(moved, sNew, 1);
  EXPECT_EQ(Note(moved, 1), std::string(40, 'x'));
  EXPECT_EQ(Note(moved, 2), "a second note, stored apart");
  // Only a blob field's value is a blob number.
  XqBlob blob;
  EXPECT_EQ(MessageOf([&] { moved.GetCurrentRecord()->GetBLOB(0, blob); }),
            "GetBLOB() cannot be used on field \"name\" of type 'A'");
}

TEST_F(CSVBlobTest, WithoutAStoreBlobAccessIsRefused) {
  xqtest::WriteFile(m_sPath, "a,b\r\n1,2\r\n");
  CSVFile file;
  file.GuessOpen(m_sPath.c_str(), 1, true);
  EXPECT_EQ(file.GetBlobFile(), nullptr);
  XqBlob blob;
  EXPECT_EQ(MessageOf([&] { file.GetCurrentRecord()->GetBLOB(0, blob); }), "BLOB fields are not available; no blob file");
  EXPECT_EQ(MessageOf([&] { file.GetCurrentRecord()->PutBLOB(0, blob); }), "No BLOB file pointer available.");
  EXPECT_FALSE(std::filesystem::exists(m_tmp.Path("notes.xqb")));
}

}  // namespace
