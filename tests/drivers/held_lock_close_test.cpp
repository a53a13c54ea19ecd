// A data file object that goes while it still holds a write lock makes the
// edits of that lock durable through its own data file, before that file
// object is gone: the edits stay, no journal is left, nothing is read from
// freed memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "cbffile.h"
#include "csvfile.h"
#include "txdfile.h"
#include "xqinit.h"
#include "xqjournal.h"
#include "xqtestsupport.h"

namespace {

// Runs one scenario over three file formats, so each case must leave its own files in the shared
// temporary directory.
class HeldLockCloseTest : public ::testing::Test {
 protected:
  // Initializes the library once for the suite, before any case creates or opens a file.
  static void SetUpTestSuite() { XqInitialize(); }

  // Clears a fresh record, puts the text into field 0 and appends it; the unique_ptr frees the
  // record after the append.
  static void Append(XqFile& file, const char* sText) {
    std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
    r->Clear();
    r->PutAlpha(0, sText);
    file.DataAppend(r.get());
  }
  // A single alpha field "text" of length 12, added to the vector as a raw pointer made with new.
  static vecXqFieldVector TextField() {
    vecXqFieldVector fields;
    auto* p = new XqField();
    p->SetName("text");
    p->SetType('A');
    p->SetLength(12);
    fields.push_back(p);
    return fields;
  }

  xqtest::TempDir m_tmp{"velmora_held_lock_"};
};

TEST_F(HeldLockCloseTest, EditsUnderALockStillHeldWhenTheObjectGoesStay) {
  const std::string sCsv = m_tmp.Path("data.csv");
  const std::string sTxd = m_tmp.Path("fixed");
  const std::string sCbf = m_tmp.Path("packed.cbf");
  // sData is the data file whose journal is checked, make creates the file, and open opens it with
  // the given flags.
  struct Case {
    const char* sName;
    std::string sData;
    std::function<void()> make;
    std::function<std::unique_ptr<XqFile>(int32_t)> open;
  } cases[] = {
      {"comma-separated", sCsv, [&] { xqtest::WriteFile(sCsv, "text\r\nold\r\n"); },
       [&](int32_t lFlags) {
         auto p = std::make_unique<CSVFile>();
         p->GuessOpen(sCsv.c_str(), lFlags, true);
         return std::unique_ptr<XqFile>(std::move(p));
       }},
      {"fixed-width", sTxd + ".txd",
       [&] {
         vecXqFieldVector fields = TextField();
         TXDFile().Create(sTxd.c_str(), fields, 0, false);
       },
       [&](int32_t lFlags) { return std::unique_ptr<XqFile>(new TXDFile((sTxd + ".txd").c_str(), lFlags)); }},
      {"compressed-binary", sCbf,
       [&] {
         vecXqFieldVector fields;
         auto* p = new CBFField();
         p->SetName("text");
         p->SetType('A');
         p->SetLength(12);
         fields.push_back(p);
         // Constructed with null and zero arguments only to pack the field layout and create the
         // file.
         CBFFile maker(nullptr, 1, nullptr, nullptr, 0);
         maker.PackFields(fields);
         maker.Create(sCbf.c_str(), fields, 0, false);
       },
       [&](int32_t lFlags) { return std::unique_ptr<XqFile>(new CBFFile(sCbf.c_str(), lFlags)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    ASSERT_EQ(xqtest::MessageOf([&] { c.make(); }), xqtest::kNoException);
    uint32_t ulBefore = 0;
    const std::string sFailure = xqtest::MessageOf([&] {
      // The object is opened with flags 3 for the edits, and destroyed when the lambda returns
      // while the write lock is still held.
      std::unique_ptr<XqFile> p = c.open(3);
      ulBefore = p->GetNumRecords();
      p->Lock(XqFile::kLockWrite);
      Append(*p, "new 1");
      Append(*p, "new 2");
    });
    ASSERT_EQ(sFailure, xqtest::kNoException);
    // By the time the object is gone, no rollback journal may remain beside the data file.
    EXPECT_FALSE(std::filesystem::exists(XqRollbackJournal::JournalName(c.sData.c_str())));
    uint32_t ulAfter = 0;
    // A fresh object opened with flags 1 must see the two appended records.
    ASSERT_EQ(xqtest::MessageOf([&] { ulAfter = c.open(1)->GetNumRecords(); }), xqtest::kNoException);
    EXPECT_EQ(ulAfter, ulBefore + 2);
  }
}

}  // namespace
