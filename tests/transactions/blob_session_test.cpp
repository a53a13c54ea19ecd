// A data file and its blob store as one edit, on every driver that keeps
// blob numbers in its records: processes adding records with blobs side by
// side (plain appends and logged transactions) leave a table that opens with
// every blob present and none shared; a write of the store's table that
// fails undoes the whole edit and says so; a kill after a reported success
// keeps record and blob; and a run of appends under one write lock forces
// the disk about as often with blobs as without.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "csvfile.h"
#include "padfile.h"
#include "port/xqport.h"
#include "txdfile.h"
#include "xqblobfile.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"
#include "xqtransaction.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

XqField* Field(const char* sName, char cType, int16_t sLength) {
  auto* p = new XqField();
  p->SetName(sName);
  p->SetType(cType);
  p->SetLength(sLength);
  return p;
}

// A driver as these cases see it: an empty data set with an id field and a
// blob field (answers the data file), and an open.
struct Driver {
  const char* sName;
  std::function<std::string(const std::string& sBase, bool bBlobs)> make;
  std::function<std::unique_ptr<XqFile>(const std::string& sPath, int32_t lFlags, bool bBlobs)> open;
  bool bKeyed = false;  // records go in by key (DataAdd), not at the end
};
std::ostream& operator<<(std::ostream& out, const Driver& d) { return out << d.sName; }

std::vector<Driver> Drivers() {
  return {
      {"comma_separated",
       [](const std::string& sBase, bool) {
         xqtest::WriteFile(sBase + ".csv", "");
         return sBase + ".csv";
       },
       [](const std::string& sPath, int32_t lFlags, bool bBlobs) -> std::unique_ptr<XqFile> {
         auto p = std::make_unique<CSVFile>();
         vecXqFieldVector fields;
         fields.push_back(new CSVField("id", 0, 'I', 8, 0, 0));
         fields.push_back(new CSVField("note", 1, bBlobs ? 'B' : 'A', bBlobs ? 11 : 40, 0, 0));
         p->PackFields(fields);
         XqIniFile structure;
         p->WriteStructure(&structure, &fields);
         p->Open(sPath.c_str(), lFlags, nullptr, nullptr, &structure);
         return p;
       }},
      {"fixed_width",
       [](const std::string& sBase, bool bBlobs) {
         vecXqFieldVector fields;
         fields.push_back(Field("id", 'I', 6));
         fields.push_back(Field("note", bBlobs ? 'B' : 'A', 20));
         fields[1]->SetByteOffset(6);
         TXDFile().Create(sBase.c_str(), fields, 0, false);
         xqtest::WriteFile(sBase + ".txd", "");
         return sBase + ".txd";
       },
       [](const std::string& sPath, int32_t lFlags, bool) -> std::unique_ptr<XqFile> {
         return std::make_unique<TXDFile>(sPath.c_str(), lFlags);
       }},
      {"clustered",
       [](const std::string& sBase, bool bBlobs) {
         const std::string sPath = sBase + ".xqf";
         vecXqFieldVector fields;
         fields.push_back(new XqField("Key", 0, 'I', 4, 0, 0));
         fields.push_back(new XqField("Note", 1, bBlobs ? 'B' : 'A', bBlobs ? 8 : 20, 0, 0));
         PADFileClustered maker;
         maker.PackFields(fields);
         maker.Create(sPath.c_str(), fields, 1, false);
         return sPath;
       },
       [](const std::string& sPath, int32_t lFlags, bool) -> std::unique_ptr<XqFile> {
         return std::make_unique<PADFileClustered>(sPath.c_str(), lFlags);
       },
       true},
  };
}

// About 300 bytes, not plain text, telling its record apart.
std::string BlobOf(int32_t id) {
  return "the blob of " + std::to_string(id) + std::string(280, '.') + '\0' + std::to_string(id);
}

std::unique_ptr<XqFileRecord> RecordOf(XqFile& f, int32_t id, bool bBlobs = true) {
  std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
  r->Clear();
  r->PutLong(0, id);
  if (bBlobs) {
    const std::string s = BlobOf(id);
    r->PutBLOB(1, XqBlob(s.data(), static_cast<uint32_t>(s.size())));
  } else {
    r->PutAlpha(1, ("text of " + std::to_string(id)).c_str());
  }
  return r;
}

void Add(const Driver& d, XqFile& f, XqFileRecord& r) {
  if (d.bKeyed)
    f.DataAdd(&r);
  else
    f.DataAppend(&r);
}

void AddLogged(XqFile& f, XqFileRecord& r) {
  XqTransactionNew* pTransaction = f.StartTransaction(1, "append");
  try {
    f.AppendRecord(pTransaction, &r);
    pTransaction->Commit();
  } catch (...) {
    f.EndTransaction(pTransaction);
    throw;
  }
  f.EndTransaction(pTransaction);
}

// What the table holds, checked whole: every record's blob present and its
// own, no blob number shared, every count the number of its records.
// Answers the ids, or fails the test.
std::set<int32_t> CheckedIds(const Driver& d, const std::string& sPath) {
  std::set<int32_t> ids;
  const std::string sMessage = MessageOf([&] {
    std::unique_ptr<XqFile> f = d.open(sPath, 1, true);
    std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
    std::map<int32_t, int32_t> blobs;  // number -> id
    for (uint32_t n = 1; n <= f->GetNumRecords(); ++n) {
      f->GotoRecord(n, r.get());
      const int32_t id = r->GetLong(0);
      XqBlob blob;
      r->GetBLOB(1, blob);
      const int32_t lBlob = r->GetBLOBIndex(1);
      EXPECT_EQ(std::string(blob.GetData(), blob.GetSize()), BlobOf(id)) << "record " << n;
      EXPECT_TRUE(blobs.emplace(lBlob, id).second) << "BLOB " << lBlob << " of " << id << " and " << blobs[lBlob];
      EXPECT_TRUE(ids.insert(id).second) << id;
      EXPECT_EQ(f->GetBlobFile()->GetDescriptor(lBlob).GetReferenceCount(), 1) << "BLOB " << lBlob;
    }
  });
  EXPECT_EQ(sMessage, xqtest::kNoException);
  return ids;
}

// Every file of the folder with its bytes (journals would show too).
std::map<std::string, std::string> Files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = xqtest::ReadFile(entry.path().string());
  return files;
}

class BlobSessionTest : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override { XqInitialize(); }
  void TearDown() override {
    xqport::SetIoHook(nullptr);
    XqShutdown();
  }
  xqtest::TempDir m_tmp{"velmora_blob_session_"};
};

// ---- Processes side by side ----

TEST_P(BlobSessionTest, ProcessesAddingRecordsWithBlobsKeepEveryBlob) {
  const Driver& d = GetParam();
  constexpr int kRecords = 20;
  for (const bool bLogged : {false, true}) {
    for (const int iProcesses : {2, 3}) {
      SCOPED_TRACE(std::string(bLogged ? "logged" : "plain") + ", " + std::to_string(iProcesses) + " processes");
      const fs::path folder = m_tmp.path() / (std::string(bLogged ? "logged" : "plain") + std::to_string(iProcesses));
      fs::create_directories(folder);
      const std::string sPath = d.make((folder / "notes").string(), true);
      const std::vector<int> statuses =
          xqtest::InChildrenTogether(iProcesses, [&](int k, const std::function<void()>& start) {
            start();
            // Each append opens the table anew, as separate programs would.
            for (int i = 0; i < kRecords; ++i) {
              // A driver that appends where its count ends refuses when
              // another process appended between the open and the edit, as
              // one does when another's edit or read keeps it waiting too
              // long: the program opens again and retries. (An edit refused
              // that kept a record anyway would show as a record twice.)
              std::string sMessage;
              auto busy = [&] {
                return sMessage.find("since its records were counted") != std::string::npos ||
                       sMessage.find("try again later") != std::string::npos ||
                       sMessage.find("keeps changing") != std::string::npos ||
                       sMessage.find("is being read by another user; the edit was not written") !=
                           std::string::npos ||
                       // (a commit refused before it wrote anything, when
                       // another process's open cleans up as it begins)
                       sMessage.find("Could not create the inverse file") != std::string::npos;
              };
              for (int iTry = 0; iTry < 50 && (iTry == 0 || busy()); ++iTry)
                sMessage = MessageOf([&] {
                std::unique_ptr<XqFile> f = d.open(sPath, 3, true);
                std::unique_ptr<XqFileRecord> r = RecordOf(*f, (k + 1) * 100 + i);
                if (bLogged)
                  AddLogged(*f, *r);
                else
                  Add(d, *f, *r);
                f->Close();
              });
              if (sMessage != xqtest::kNoException) {
                std::fprintf(stderr, "process %d, record %d: %s\n", k, i, sMessage.c_str());
                return 2;
              }
            }
            return 0;
          });
      for (int iStatus : statuses) EXPECT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFinished);
      std::set<int32_t> expected;
      for (int k = 0; k < iProcesses; ++k)
        for (int i = 0; i < kRecords; ++i) expected.insert((k + 1) * 100 + i);
      EXPECT_EQ(CheckedIds(d, sPath), expected);
    }
  }
}

// ---- A failed write ----

std::string g_sFailIn;
std::string g_sAfter;
bool g_bAfterSeen = false;
int g_iFailed = 0;
// Fails the first write of the store once the data file was written, as a
// full disk would (the undo, which needs no new space, goes through).
bool FailStoreWriteAfterData(xqport::IoCall call, int iFile, const char* sPath) {
  if (call != xqport::IoCall::kWrite || g_iFailed > 0) return true;
  const std::string sFile = sPath != nullptr ? std::string(sPath) : xqtest::PathOfDescriptor(iFile);
  if (sFile == g_sAfter) g_bAfterSeen = true;
  if (g_bAfterSeen && sFile == g_sFailIn) {
    ++g_iFailed;
    errno = ENOSPC;
    return false;
  }
  return true;
}

TEST_P(BlobSessionTest, AFailedWriteOfTheBlobTableUndoesTheEdit) {
  const Driver& d = GetParam();
  const std::string sPath = d.make(m_tmp.Path("notes"), true);
  {
    std::unique_ptr<XqFile> f = d.open(sPath, 3, true);
    for (int32_t id : {1, 2}) Add(d, *f, *RecordOf(*f, id));
  }
  const std::map<std::string, std::string> before = Files(m_tmp.path());
  std::unique_ptr<XqFile> mine = d.open(sPath, 3, true);
  std::unique_ptr<XqFileRecord> r = RecordOf(*mine, 3);
  g_sFailIn = fs::path(sPath).replace_extension(".xqb").string();
  g_sAfter = sPath;
  g_bAfterSeen = false;
  g_iFailed = 0;
  xqport::SetIoHook(&FailStoreWriteAfterData);
  const std::string sMessage = MessageOf([&] { Add(d, *mine, *r); });
  xqport::SetIoHook(nullptr);
  EXPECT_GT(g_iFailed, 0);
  EXPECT_NE(sMessage, xqtest::kNoException);
  EXPECT_EQ(Files(m_tmp.path()), before) << sMessage;
  EXPECT_EQ(CheckedIds(d, sPath), (std::set<int32_t>{1, 2}));

  // Another object adds its record; then this one adds its own again: two
  // blobs, two numbers.
  {
    std::unique_ptr<XqFile> other = d.open(sPath, 3, true);
    EXPECT_EQ(MessageOf([&] { Add(d, *other, *RecordOf(*other, 4)); }), xqtest::kNoException);
  }
  // (A driver that appends where its count ends counts again first.)
  EXPECT_EQ(MessageOf([&] {
              mine->Refresh();
              Add(d, *mine, *r);
            }),
            xqtest::kNoException);
  EXPECT_EQ(MessageOf([&] { mine->Close(); }), xqtest::kNoException);
  EXPECT_EQ(CheckedIds(d, sPath), (std::set<int32_t>{1, 2, 3, 4}));
}

// The same inside a run of edits under one write lock: a delete whose
// release of a blob cannot be written fails, the unlock says the run was
// undone, and the files are the old ones.
TEST_P(BlobSessionTest, AFailedWriteOfTheBlobTableUndoesTheRunUnderOneLock) {
  const Driver& d = GetParam();
  const std::string sPath = d.make(m_tmp.Path("notes"), true);
  {
    std::unique_ptr<XqFile> f = d.open(sPath, 3, true);
    for (int32_t id : {1, 2}) Add(d, *f, *RecordOf(*f, id));
  }
  const std::map<std::string, std::string> before = Files(m_tmp.path());
  {
    std::unique_ptr<XqFile> mine = d.open(sPath, 3, true);
    mine->Lock(XqFile::kLockWrite);
    Add(d, *mine, *RecordOf(*mine, 3));
    // A delete writes nothing of the store but its table.
    g_sFailIn = fs::path(sPath).replace_extension(".xqb").string();
    g_sAfter = g_sFailIn;
    g_bAfterSeen = true;
    g_iFailed = 0;
    xqport::SetIoHook(&FailStoreWriteAfterData);
    const std::string sFailed = MessageOf([&] { mine->DataDelete(1, nullptr); });
    xqport::SetIoHook(nullptr);
    EXPECT_GT(g_iFailed, 0);
    EXPECT_NE(sFailed, xqtest::kNoException);
    // Nothing more is taken into a run that is lost.
    EXPECT_NE(MessageOf([&] { Add(d, *mine, *RecordOf(*mine, 5)); }), xqtest::kNoException);
    const std::string sUnlock = MessageOf([&] { mine->Unlock(XqFile::kLockWrite); });
    EXPECT_NE(sUnlock, xqtest::kNoException);
    EXPECT_NE(sUnlock.find("undone"), std::string::npos) << sUnlock;
    EXPECT_EQ(MessageOf([&] { mine->Close(); }), xqtest::kNoException);
  }
  EXPECT_EQ(Files(m_tmp.path()), before);
  EXPECT_EQ(CheckedIds(d, sPath), (std::set<int32_t>{1, 2}));
  std::unique_ptr<XqFile> other = d.open(sPath, 3, true);
  EXPECT_EQ(MessageOf([&] { Add(d, *other, *RecordOf(*other, 6)); }), xqtest::kNoException);
  other.reset();
  EXPECT_EQ(CheckedIds(d, sPath), (std::set<int32_t>{1, 2, 6}));
}

// ---- A kill after success ----

TEST_P(BlobSessionTest, AKillAfterAReportedSuccessKeepsRecordAndBlob) {
  const Driver& d = GetParam();
  const std::string sPath = d.make(m_tmp.Path("notes"), true);
  const std::string sReported = m_tmp.Path("reported");
  const int iStatus = xqtest::InChild([&] {
    std::unique_ptr<XqFile> f = d.open(sPath, 3, true);
    Add(d, *f, *RecordOf(*f, 1));
    Add(d, *f, *RecordOf(*f, 2));
    // A third whose store table cannot be written: reported made or not,
    // the process goes at once.
    g_sFailIn = fs::path(sPath).replace_extension(".xqb").string();
    g_sAfter = sPath;
    g_bAfterSeen = false;
    g_iFailed = 0;
    xqport::SetIoHook(&FailStoreWriteAfterData);
    if (MessageOf([&] { Add(d, *f, *RecordOf(*f, 3)); }) == xqtest::kNoException)
      xqtest::WriteFile(sReported, "3");
    kill(getpid(), SIGKILL);  // no close, no destructor
    return 0;
  });
  EXPECT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kKilled);
  std::set<int32_t> expected{1, 2};
  if (fs::exists(sReported)) expected.insert(3);
  EXPECT_EQ(CheckedIds(d, sPath), expected);
}

// ---- Forcing the disk ----

int g_iSyncs = 0;
bool CountSyncs(xqport::IoCall call, int, const char*) {
  if (call == xqport::IoCall::kSync) ++g_iSyncs;
  return true;
}

TEST_P(BlobSessionTest, ARunUnderOneWriteLockForcesTheDiskAFewTimesWithBlobsAsWithout) {
  const Driver& d = GetParam();
  constexpr int kAppends = 300;
  std::map<bool, int> syncs;
  for (const bool bBlobs : {false, true}) {
    const fs::path folder = m_tmp.path() / (bBlobs ? "blobs" : "plain");
    fs::create_directories(folder);
    const std::string sPath = d.make((folder / "notes").string(), bBlobs);
    std::unique_ptr<XqFile> f = d.open(sPath, 3, bBlobs);
    Add(d, *f, *RecordOf(*f, 1, bBlobs));  // the store exists and holds a table
    g_iSyncs = 0;
    xqport::SetIoHook(&CountSyncs);
    f->Lock(XqFile::kLockWrite);
    for (int i = 2; i <= kAppends + 1; ++i) Add(d, *f, *RecordOf(*f, i, bBlobs));
    f->Unlock(XqFile::kLockWrite);
    xqport::SetIoHook(nullptr);
    syncs[bBlobs] = g_iSyncs;
    f.reset();
    if (bBlobs) {
      EXPECT_EQ(CheckedIds(d, sPath).size(), static_cast<size_t>(kAppends + 1));
    }
  }
  RecordProperty("syncs_without_blobs", syncs[false]);
  RecordProperty("syncs_with_blobs", syncs[true]);
  // The store joins the run's one journal: a few more files to force, not
  // a table forced at every append.
  EXPECT_LE(syncs[true], syncs[false] + 4) << "without blobs " << syncs[false];
}

INSTANTIATE_TEST_SUITE_P(Drivers, BlobSessionTest, ::testing::ValuesIn(Drivers()),
                         [](const ::testing::TestParamInfo<Driver>& info) { return std::string(info.param.sName); });

}  // namespace
