// A logged commit of appends with blobs to a comma-separated table, killed
// at every file call of the commit: once the table is opened again its
// records and its blob store agree: the commit's journal puts the table and
// the store back together, or the inverses undo the records and release
// their blobs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "commit_support.h"
#include "csvfile.h"
#include "xqblob.h"
#include "xqblobfile.h"
#include "xqcsvnotes.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"
#include "xqtransaction.h"

namespace fs = std::filesystem;

namespace {

using xqtest::OpenNamesAndNotes;

// Every record's note read back, and the references the store counts per
// blob against those the records make; empty when they agree.
std::string Disagreement(const std::string& sPath, uint32_t& ulRecords) {
  CSVFile file;
  OpenNamesAndNotes(file, sPath);
  ulRecords = file.GetNumRecords();
  std::map<int32_t, int32_t> referenced;
  std::string s;
  for (uint32_t n = 1; n <= ulRecords; ++n) {
    const std::string sMessage = xqtest::MessageOf([&] {
      file.GotoRecord(n, nullptr);
      XqBlob blob;
      file.GetCurrentRecord()->GetBLOB(1, blob);
      const int32_t id = file.GetCurrentRecord()->GetBLOBIndex(1);
      if (id > 0) ++referenced[id];
    });
    if (sMessage != xqtest::kNoException) s += "record " + std::to_string(n) + ": " + sMessage + "; ";
  }
  XqBlobFile& store = *file.GetBlobFile();
  for (int32_t id = 1; id <= store.GetNumberOfDescriptors() + 1; ++id) {
    const int32_t lCount = store.IsInUse(id) ? store.GetDescriptor(id).GetReferenceCount() : 0;
    const int32_t lMade = referenced.count(id) ? referenced[id] : 0;
    if (lCount != lMade)
      s += "blob " + std::to_string(id) + " counted " + std::to_string(lCount) + ", referenced " +
           std::to_string(lMade) + "; ";
  }
  return s;
}

TEST(BlobCommitKillTest, RecordsAndBlobsAgreeAfterAKillAtEveryCallOfTheCommit) {
  XqInitialize();
  xqtest::TempDir tmp("velmora_blob_commit_");
  const fs::path work = tmp.path() / "work";
  const fs::path saved = tmp.path() / "saved";
  fs::create_directories(work);
  const std::string sPath = (work / "notes.csv").string();
  xqtest::WriteFile(sPath, "");
  {
    CSVFile file;
    OpenNamesAndNotes(file, sPath);
    std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
    for (int i = 0; i < 4; ++i) {
      r->PutAlpha(0, ("before " + std::to_string(i)).c_str());
      const std::string sNote = "note of case " + std::to_string(i);
      r->PutBLOB(1, XqBlob(sNote.data(), static_cast<uint32_t>(sNote.size())));
      file.DataAppend(r.get());
    }
  }
  committest::CopyFiles(work, saved);
  bool bFinished = false;
  for (int iKillAt = 1; !bFinished; ++iKillAt) {
    SCOPED_TRACE(iKillAt);
    ASSERT_LT(iKillAt, 400);
    committest::CopyFiles(saved, work);
    const int iStatus = xqtest::InChild([&] {
      CSVFile file;
      OpenNamesAndNotes(file, sPath);
      XqTransactionNew* pTransaction = file.StartTransaction(1, "blobs");
      std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
      for (int i = 0; i < 3; ++i) {
        r->PutAlpha(0, ("new " + std::to_string(i)).c_str());
        const std::string sNote = "a longer note of the new case " + std::to_string(i);
        r->PutBLOB(1, XqBlob(sNote.data(), static_cast<uint32_t>(sNote.size())));
        file.AppendRecord(pTransaction, r.get());
      }
      xqtest::KillAtFileCall(iKillAt);
      pTransaction->Commit();
      file.EndTransaction(pTransaction);
      xqtest::StopKilling();
      return 0;
    });
    ASSERT_NE(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFailed) << "wait status " << iStatus;
    bFinished = xqtest::EndOf(iStatus) == xqtest::ChildEnd::kFinished;
    uint32_t ulRecords = 0;
    std::string sWrong;
    const std::string sOpen = xqtest::MessageOf([&] { sWrong = Disagreement(sPath, ulRecords); });
    EXPECT_EQ(sOpen, xqtest::kNoException);
    EXPECT_EQ(sWrong, "") << ulRecords << " records";
    EXPECT_TRUE(ulRecords == 4 || ulRecords == 7) << ulRecords;
    if (bFinished) {
      EXPECT_EQ(ulRecords, 7u);
    }
  }
  XqShutdown();
}

}  // namespace
