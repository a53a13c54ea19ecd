// An object that holds only its read lock asks to write: every driver that
// edits refuses with one message and leaves the file as it was, and writes
// again once it holds the write lock or none. A clustered object's wait set
// on it is its own: neither the library's nor another object's changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "csvfile.h"
#include "gzipfile.h"
#include "padfile.h"
#include "txdfile.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqiointerface.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

struct Driver {
  const char* sName;
  std::function<std::string(const std::string& sBase)> make;  // an empty table; answers its data file
  std::function<std::unique_ptr<XqFile>(const std::string& sPath)> open;  // for writing
  bool bKeyed = false;                                                     // records are added by key
};

std::vector<Driver> Drivers() {
  auto idField = [] { return new XqField("id", 0, 'I', 6, 0, 0); };
  return {
      {"comma-separated",
       [](const std::string& sBase) {
         xqtest::WriteFile(sBase + ".csv", "");
         return sBase + ".csv";
       },
       [](const std::string& sPath) -> std::unique_ptr<XqFile> {
         auto p = std::make_unique<CSVFile>();
         vecXqFieldVector fields;
         fields.push_back(new CSVField("id", 0, 'I', 6, 0, 0));
         p->PackFields(fields);
         XqIniFile structure;
         p->WriteStructure(&structure, &fields);
         p->Open(sPath.c_str(), 3, nullptr, nullptr, &structure);
         return p;
       }},
      {"fixed-width",
       [idField](const std::string& sBase) {
         vecXqFieldVector fields;
         fields.push_back(idField());
         TXDFile().Create(sBase.c_str(), fields, 0, false);
         xqtest::WriteFile(sBase + ".txd", "");
         return sBase + ".txd";
       },
       [](const std::string& sPath) -> std::unique_ptr<XqFile> { return std::make_unique<TXDFile>(sPath.c_str(), 3); }},
      {"gzip",
       [idField](const std::string& sBase) {
         vecXqFieldVector fields;
         fields.push_back(idField());
         GZipFile().Create(sBase.c_str(), fields, 0, false);
         return sBase + ".gz";
       },
       [](const std::string& sPath) -> std::unique_ptr<XqFile> {
         return std::make_unique<GZipFile>(sPath.c_str(), 3);
       }},
      {"clustered",
       [](const std::string& sBase) {
         vecXqFieldVector fields;
         fields.push_back(new XqField("Key", 0, 'I', 4, 0, 0));
         PADFileClustered maker;
         maker.PackFields(fields);
         maker.Create((sBase + ".xqf").c_str(), fields, 1, false);
         return sBase + ".xqf";
       },
       [](const std::string& sPath) -> std::unique_ptr<XqFile> {
         return std::make_unique<PADFileClustered>(sPath.c_str(), 3);
       },
       true},
  };
}

void Add(const Driver& d, XqFile& f, int32_t id) {
  std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
  r->Clear();
  r->PutLong(0, id);
  if (d.bKeyed)
    f.DataAdd(r.get());
  else
    f.DataAppend(r.get());
}

// The file's bytes and those of every file beside it.
std::string Folder(const fs::path& dir) {
  std::string s;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() != ".xlg") s += entry.path().filename().string() + "=" + xqtest::ReadFile(entry.path().string()) + ";";
  return s;
}

class ReadLockWriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { XqInitialize(); }
  xqtest::TempDir m_dir{"velmora_readlock_"};
};

TEST_F(ReadLockWriteTest, AnObjectHoldingOnlyItsReadLockMayNotWrite) try {
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sPath = d.make(m_dir.Path(std::string("t_") + (d.bKeyed ? "k" : "p")));
    std::unique_ptr<XqFile> f = d.open(sPath);
    Add(d, *f, 1);
    f->Lock(XqFile::kLockRead);
    const std::string sBefore = Folder(m_dir.path());
    // Nested read locks, and a second record asked for after a refusal.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(MessageOf([&] { Add(d, *f, 2); }), "\"" + sPath + "\" is under a shared lock; no writes are allowed");
      f->Lock(XqFile::kLockRead);
    }
    EXPECT_EQ(Folder(m_dir.path()), sBefore);
    // Without the read lock, the object writes, under its write lock or none.
    for (int i = 0; i < 3; ++i) f->Unlock(XqFile::kLockRead);
    f->Lock(XqFile::kLockWrite);
    Add(d, *f, 3);
    f->Unlock(XqFile::kLockWrite);
    Add(d, *f, 4);
    EXPECT_EQ(f->GetNumRecords(), 3u);
    f->Close();
    for (const auto& entry : fs::directory_iterator(m_dir.path())) fs::remove_all(entry.path());
  }
} catch (XqException& e) {
  FAIL() << e.GetMessage();
}

// A wait set on one clustered object ends that object's waits; the
// library's wait, and that of every other object, stay as they were.
TEST_F(ReadLockWriteTest, AClusteredObjectsWaitIsItsOwn) {
  const std::vector<Driver> drivers = Drivers();
  const Driver& d = drivers.back();
  const std::string sPath = d.make(m_dir.Path("c"));
  const int iLibrary = XqLockWait::GetTimeout();
  PADFileClustered holder(sPath.c_str(), 3);
  PADFileClustered waiter(sPath.c_str(), 3);
  PADFileClustered other(sPath.c_str(), 3);
  waiter.SetLockTimeout(50);
  EXPECT_EQ(waiter.GetLockTimeout(), 50);
  EXPECT_EQ(XqLockWait::GetTimeout(), iLibrary);
  EXPECT_EQ(other.GetLockTimeout(), iLibrary);
  waiter.SetLockTimeout(-5);  // no wait without end through this setter
  EXPECT_EQ(waiter.GetLockTimeout(), 0);
  EXPECT_EQ(XqLockWait::GetTimeout(), iLibrary);
  // The library's wait changed later does not change the object's.
  XqLockWait::SetTimeout(150);
  EXPECT_EQ(waiter.GetLockTimeout(), 0);
  EXPECT_EQ(other.GetLockTimeout(), 150);
  holder.Lock(XqFile::kLockWrite);
  Add(d, holder, 1);
  EXPECT_EQ(MessageOf([&] { Add(d, waiter, 2); }), "\"" + sPath + "\" is being edited by another user; try again later");
  EXPECT_EQ(MessageOf([&] { Add(d, other, 3); }), "\"" + sPath + "\" is being edited by another user; try again later");
  XqLockWait::SetTimeout(iLibrary);
  holder.Unlock(XqFile::kLockWrite);
  Add(d, waiter, 2);
  waiter.Refresh();
  EXPECT_EQ(waiter.GetNumRecords(), 2u);
}

}  // namespace
