// A stale object never reverts another writer's change: the fixed-width and
// compressed-binary drivers refuse an edit by record number once the file
// differs from the one they counted (another object in this process, another
// process, another program deleting a line or changing a byte in place), also
// when the change comes before a lock, and edit again after a refresh.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cbffile.h"
#include "txdfile.h"
#include "xqinit.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

constexpr const char* kRefused = "refresh it before editing";
constexpr int32_t kRecords = 10;

// One driver as the tests see it: a data set of records 1..10 (the id in
// field 0), an open, and the bytes one record takes on disk.
struct Driver {
  const char* sName;
  std::function<std::string(const std::string& sBase)> make;  // the data file's name
  std::function<std::unique_ptr<XqFile>(const std::string& sPath, int32_t lFlags)> open;
  size_t ulRecordBytes;
  size_t ulHeaderBytes;
  size_t ulLastIdByte;  // within a record
};

std::vector<Driver> Drivers() {
  Driver txd{"fixed-width",
             [](const std::string& sBase) {
               vecXqFieldVector fields;
               auto* p = new XqField();
               p->SetName("id");
               p->SetType('I');
               p->SetLength(6);
               fields.push_back(p);
               TXDFile().Create(sBase.c_str(), fields, 0, false);
               std::string sData;
               for (int i = 1; i <= kRecords; ++i) {
                 std::string s = std::to_string(i);
                 sData += std::string(6 - s.size(), ' ') + s + "\r\n";
               }
               xqtest::WriteFile(sBase + ".txd", sData);
               return sBase + ".txd";
             },
             [](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
               return std::make_unique<TXDFile>(sPath.c_str(), lFlags);
             },
             8, 0, 5};
  Driver cbf{"compressed-binary",
             [](const std::string& sBase) {
               const std::string sPath = sBase + ".cbf";
               CBFFile maker(nullptr, 1, nullptr, nullptr, 4);
               vecXqFieldVector fields;
               auto* p = new CBFField();
               p->SetName("id");
               p->SetType('I');
               fields.push_back(p);
               maker.PackFields(fields);
               maker.Create(sPath.c_str(), fields, 0, false);
               CBFFile file(sPath.c_str(), 3);
               std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
               for (int i = 1; i <= kRecords; ++i) {
                 r->PutLong(0, i);
                 file.DataAppend(r.get());
               }
               return sPath;
             },
             [](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
               return std::make_unique<CBFFile>(sPath.c_str(), lFlags);
             },
             4, 4, 3};
  return {txd, cbf};
}

std::vector<int32_t> Ids(const Driver& d, const std::string& sPath) {
  std::unique_ptr<XqFile> f = d.open(sPath, 1);
  std::vector<int32_t> ids;
  for (uint32_t n = 1; n <= f->GetNumRecords(); ++n) {
    f->GotoRecord(n, nullptr);
    ids.push_back(f->GetCurrentRecord()->GetLong(0));
  }
  return ids;
}

std::vector<int32_t> Without(std::vector<int32_t> ids, size_t i) {
  ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
  return ids;
}

class ChangedFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { XqInitialize(); }
  xqtest::TempDir m_tmp{"velmora_changed_"};
};

TEST_F(ChangedFileTest, AStaleObjectIsRefusedWhateverChangedTheFile) {
  const std::vector<int32_t> all{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    // Each way another writer changes the file, and the ids it leaves.
    struct Change {
      const char* sName;
      std::function<void(const std::string& sPath)> change;
      std::vector<int32_t> ids;
    } changes[] = {
        {"another object deletes record 1",
         [&](const std::string& sPath) {
           std::unique_ptr<XqFile> b = d.open(sPath, 3);
           b->DataDelete(1, nullptr);
         },
         Without(all, 0)},
        {"another process deletes record 1",
         [&](const std::string& sPath) {
           const int iStatus = xqtest::InChild([&] {
             d.open(sPath, 3)->DataDelete(1, nullptr);
             return 0;
           });
           ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
         },
         Without(all, 0)},
        {"another program cuts the first record out",
         [&](const std::string& sPath) {
           std::string s = xqtest::ReadFile(sPath);
           s.erase(d.ulHeaderBytes, d.ulRecordBytes);
           xqtest::WriteFile(sPath, s);
         },
         Without(all, 0)},
        {"another program changes one byte in place",
         [&](const std::string& sPath) {
           // Later than the clock tick of the count, as another program's
           // edit is.
           std::this_thread::sleep_for(std::chrono::milliseconds(30));
           std::fstream f(sPath, std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(static_cast<std::streamoff>(d.ulHeaderBytes + d.ulRecordBytes + d.ulLastIdByte));
           f.put(d.ulHeaderBytes == 0 ? '7' : '\x07');  // the id of record 2 becomes 7
           f.close();
         },
         {1, 7, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Change& c : changes) {
      SCOPED_TRACE(c.sName);
      const std::string sPath = d.make(m_tmp.Path("set"));
      {
        std::unique_ptr<XqFile> a = d.open(sPath, 3);
        std::unique_ptr<XqFileRecord> r(a->GetNewRecord());
        r->PutLong(0, 33);
        a->GotoRecord(1, nullptr);  // its buffer holds the old first block
        c.change(sPath);
        ASSERT_EQ(Ids(d, sPath), c.ids);
        EXPECT_NE(MessageOf([&] { a->DataModify(3, r.get(), nullptr); }).find(kRefused), std::string::npos);
        EXPECT_NE(MessageOf([&] { a->DataDelete(2, nullptr); }).find(kRefused), std::string::npos);
        EXPECT_NE(MessageOf([&] { a->DataInsert(1, r.get()); }).find(kRefused), std::string::npos);
        EXPECT_NE(MessageOf([&] { a->DataAppend(r.get()); }).find(kRefused), std::string::npos);
        // The lock sees the change as well, and the refusal holds under it.
        a->Lock(XqFile::kLockWrite);
        EXPECT_NE(MessageOf([&] { a->DataModify(3, r.get(), nullptr); }).find(kRefused), std::string::npos);
        a->Unlock(XqFile::kLockWrite);
        EXPECT_EQ(Ids(d, sPath), c.ids);
        // Counted again, the object edits the file as it now is.
        a->Refresh();
        a->DataModify(3, r.get(), nullptr);
      }
      std::vector<int32_t> expected = c.ids;
      expected[2] = 33;
      EXPECT_EQ(Ids(d, sPath), expected);
      std::filesystem::remove(sPath);
      std::filesystem::remove(m_tmp.Path("set.xqs"));
    }
  }
}

TEST_F(ChangedFileTest, AChangeBeforeTheLockIsSeenOnceTheLockIsHeld) {
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sPath = d.make(m_tmp.Path(std::string("lock") + d.sName));
    std::unique_ptr<XqFile> a = d.open(sPath, 3);
    std::unique_ptr<XqFile> b = d.open(sPath, 3);
    // B holds the lock and deletes while A waits for it in another thread.
    b->Lock(XqFile::kLockWrite);
    std::thread waiter([&] { a->Lock(XqFile::kLockWrite); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b->DataDelete(1, nullptr);
    b->Unlock(XqFile::kLockWrite);
    waiter.join();
    std::unique_ptr<XqFileRecord> r(a->GetNewRecord());
    r->PutLong(0, 44);
    EXPECT_NE(MessageOf([&] { a->DataModify(3, r.get(), nullptr); }).find(kRefused), std::string::npos);
    a->Unlock(XqFile::kLockWrite);
    // B's own edits go on: it counted what it wrote.
    b->DataModify(1, r.get(), nullptr);
    a.reset();
    b.reset();
    EXPECT_EQ(Ids(d, sPath), (std::vector<int32_t>{44, 3, 4, 5, 6, 7, 8, 9, 10}));
  }
}

TEST_F(ChangedFileTest, AFileReplacedUnderItsNameIsReadAfreshOnRefresh) {
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sPath = d.make(m_tmp.Path(std::string("replace") + d.sName));
    std::unique_ptr<XqFile> a = d.open(sPath, 3);
    std::string s = xqtest::ReadFile(sPath);
    s.erase(d.ulHeaderBytes, d.ulRecordBytes);
    const std::string sOther = sPath + ".new";
    xqtest::WriteFile(sOther, s);
    std::filesystem::rename(sOther, sPath);
    std::unique_ptr<XqFileRecord> r(a->GetNewRecord());
    r->PutLong(0, 55);
    EXPECT_NE(MessageOf([&] { a->DataAppend(r.get()); }).find(kRefused), std::string::npos);
    a->Refresh();
    EXPECT_EQ(a->GetNumRecords(), 9u);
    a->DataAppend(r.get());
    a.reset();
    EXPECT_EQ(Ids(d, sPath), (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 55}));
  }
}

}  // namespace
