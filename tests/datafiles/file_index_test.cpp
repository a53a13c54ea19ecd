// The data-file base class with its field indexes: key lookups, the key-based
// edits and their upkeep against an in-memory model, replace and its
// recovery, index files (names, loading, writing, verifying) and searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "test_driver.h"
#include "xqblob.h"
#include "xqindex.h"
#include "xqinit.h"
#include "xqio.h"
#include "xqprogress.h"
#include "xqset.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;
using velmora_test::TestFile;
using velmora_test::TestRecord;
using xqtest::MessageOf;

namespace {

std::string Raw(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

std::string Describe(XqIndex& index) {
  std::string s;
  for (int32_t k = 0; k < index.GetNumKeys(); ++k) {
    XqIndexKey& key = index.GetKey(k);
    XqString dump;
    key.GetValue().Dump(dump);
    s += dump.GetCString();
    s += " /" + std::to_string(key.GetNumRecords()) + ":";
    XqVector<int32_t> records;
    key.GetRecords(records);
    for (int32_t r : records) s += " " + std::to_string(r);
    s += "\n";
  }
  return s;
}

// A driver whose next appends fail on demand.
class FlakyFile : public TestFile {
 public:
  int m_iFailingAppends = 0;
  int32_t DataAppend(XqFileRecord* pRecord) override {
    if (m_iFailingAppends > 0) {
      --m_iFailingAppends;
      XqGenerateException("disk full (simulated)", "FlakyFile");
    }
    return TestFile::DataAppend(pRecord);
  }
};

using Row = std::vector<std::string>;

class FileIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { XqInitialize(); }
  void TearDown() override {
    m_owned.reset();
    XqShutdown();
  }

  // Key (long, primary key, indexed), Name (alpha 6, indexed), Note (not indexed).
  void Open(const std::vector<Row>& rows, const std::string& sExtraFields = "") {
    xqtest::WriteFile(Path("d.xqs"),
                      "[FileInfo]\nPrimaryKeyFields=1\n[Field1]\nFieldName=Key\nType=I\nLength=4\nIndex=1\n"
                      "[Field2]\nFieldName=Name\nType=A\nLength=6\nByteOffset=4\nIndex=1\n"
                      "[Field3]\nFieldName=Note\nType=A\nLength=4\nByteOffset=10\n" +
                          sExtraFields);
    std::string text;
    for (const Row& row : rows) text += row[0] + "|" + row[1] + "|" + row[2] + "\n";
    xqtest::WriteFile(Path("d.tst"), text);
    File().Open(Path("d.tst").c_str(), 1, nullptr, nullptr, nullptr);
  }

  FlakyFile& File() { return *m_owned; }
  std::string Path(const char* sName) const { return m_tmp.Path(sName); }

  std::unique_ptr<TestRecord> Record(const Row& row) {
    auto record = std::unique_ptr<TestRecord>(static_cast<TestRecord*>(File().GetNewRecord()));
    record->SetValues(row);
    return record;
  }

  // Every loaded index equals one built afresh from the file's records.
  void ExpectIndexesCurrent(const std::string& sWhen) {
    for (uint16_t f : {0, 1}) {
      XqIndex fresh(File(), f, gXqNullProgress);
      EXPECT_EQ(Describe(*File().GetIndex(f, false)), Describe(fresh)) << sWhen << " field " << f;
    }
  }

  xqtest::TempDir m_tmp{"velmora_file_index_test_"};
  std::unique_ptr<FlakyFile> m_owned = std::make_unique<FlakyFile>();
};

// Adds, removes, updates and replaces by key in random order, as the record
// actions do (the driver edit, then its upkeep), beside a plain list of rows.
TEST_F(FileIndexTest, KeyedEditsKeepIndexesRecordSetsAndLookups) {
  Open({{"10", "ann", "a"}, {"-3", "bob", "b"}, {"7", "Ann", "c"}});
  File().LoadIndexes();
  std::vector<Row> model = File().Records();
  std::mt19937 random(7);
  const std::vector<std::string> names = {"ann", "Ann", "bob", "cy", ""};
  auto keyOf = [&](size_t i) { return model[i][0]; };
  auto freshKey = [&] {
    for (;;) {
      std::string k = std::to_string(static_cast<int>(random() % 400) - 200);
      if (std::none_of(model.begin(), model.end(), [&](const Row& r) { return r[0] == k; })) return k;
    }
  };
  for (int step = 0; step < 400; ++step) {
    const int iKind = static_cast<int>(random() % 4);
    const std::string sName = names[random() % names.size()];
    if (iKind == 0 || model.size() < 3) {
      auto record = Record({freshKey(), sName, "n"});
      const int32_t n = File().DataAdd(record.get());
      File().FileMaintenanceAdd(n, record.get());
      model.push_back(File().Records().back());
      EXPECT_EQ(n, static_cast<int32_t>(model.size()));
      continue;
    }
    const size_t i = random() % model.size();
    if (iKind == 1) {
      auto key = Record({keyOf(i), "", ""});
      auto buffer = Record({"", "", ""});
      const int32_t n = File().DataRemove(key.get(), buffer.get());
      EXPECT_EQ(n, static_cast<int32_t>(i + 1));
      EXPECT_EQ(buffer->Value(1), model[i][1]);
      File().FileMaintenanceDelete(n);
      model.erase(model.begin() + static_cast<long>(i));
    } else if (iKind == 2) {
      auto record = Record({keyOf(i), sName, "u"});
      auto old = Record({"", "", ""});
      const int32_t n = File().DataUpdate(record.get(), old.get());
      File().FileMaintenanceModify(n, old.get(), record.get());
      model[i] = {keyOf(i), sName, "u"};
    } else {
      // Half the replacements keep the record's key.
      const std::string sKey = random() % 2 != 0 ? keyOf(i) : freshKey();
      auto key = Record({keyOf(i), "", ""});
      auto record = Record({sKey, sName, "r"});
      auto buffer = Record({"", "", ""});
      int32_t lRemoved = 0;
      int32_t lAdded = 0;
      File().DataReplace(key.get(), record.get(), buffer.get(), &lRemoved, &lAdded);
      File().FileMaintenanceReplace(lRemoved, lAdded, buffer.get(), record.get());
      model.erase(model.begin() + static_cast<long>(i));
      model.push_back({sKey, sName, "r"});
    }
    ASSERT_EQ(File().Records(), model) << "step " << step;
  }
  ExpectIndexesCurrent("after the edits");
  EXPECT_EQ(File().GetRecordSet().GetSize(), static_cast<int32_t>(model.size()));
  EXPECT_EQ(File().GetRecordSet().GetNumberOfMembers(), static_cast<int32_t>(model.size()));
  for (size_t i = 0; i < model.size(); ++i)
    EXPECT_EQ(File().GetRecordNumberByKey(Record({keyOf(i), "", ""}).get()), static_cast<int32_t>(i + 1));
  EXPECT_EQ(File().GetRecordNumberByKey(Record({"999", "", ""}).get()), 0);

  // The refusals name what they found.
  auto clash = Record({keyOf(1), "x", ""});
  EXPECT_EQ(MessageOf([&] { File().DataAdd(clash.get()); }),
            "Attempting to add new record, but the primary keys match those of record 2");
  auto missing = Record({"999", "x", ""});
  EXPECT_EQ(MessageOf([&] { File().DataRemove(missing.get(), nullptr); }), "Keys not found in file");
  EXPECT_EQ(MessageOf([&] { File().DataUpdate(missing.get(), nullptr); }), "Keys not found in file");
  auto onto = Record({keyOf(1), "x", ""});
  auto from = Record({keyOf(0), "", ""});
  EXPECT_EQ(MessageOf([&] { File().DataReplace(from.get(), onto.get(), nullptr, nullptr, nullptr); }),
            "Attempting to add new record, but the primary keys match those of record 2");
  EXPECT_EQ(File().Records(), model);

  // Released indexes are written and read back as they were.
  const std::string sName = Describe(*File().GetIndex(1, false));
  File().ClearIndexes(false);
  XqIndex read('A', 6, static_cast<int32_t>(model.size()));
  XqIO in(Path("d.001").c_str(), XqIOInterface::kRead);
  read.Read(in, false);
  EXPECT_EQ(Describe(read), sName);
}

TEST_F(FileIndexTest, FailedReplacePutsTheRecordBackWithItsUpkeep) {
  const std::vector<Row> rows = {{"1", "ann", "a"}, {"2", "bob", "b"}, {"3", "cy", "c"}};
  for (bool bInPlace : {true, false}) {
    Open(rows);
    File().m_bInsertInPlace = bInPlace;
    File().LoadIndexes();
    const std::string sBefore = Describe(*File().GetIndex(1, false));
    File().m_iFailingAppends = 1;
    auto key = Record({"2", "", ""});
    auto record = Record({"2", "dan", ""});
    EXPECT_EQ(MessageOf([&] { File().DataReplace(key.get(), record.get(), nullptr, nullptr, nullptr); }),
              "disk full (simulated)");
    if (bInPlace) {
      // Nothing changed anywhere.
      EXPECT_EQ(File().Records(), rows);
      EXPECT_EQ(Describe(*File().GetIndex(1, false)), sBefore);
    } else {
      // The driver could only append it: the indexes followed it there.
      EXPECT_EQ(File().Records(), (std::vector<Row>{rows[0], rows[2], rows[1]}));
    }
    ExpectIndexesCurrent(bInPlace ? "in place" : "appended");
    EXPECT_EQ(File().GetRecordSet().GetNumberOfMembers(), 3);
    EXPECT_EQ(File().GetRecordNumberByKey(key.get()), bInPlace ? 2 : 3);
    File().ClearIndexes(true);
    File().Close();
  }
}

TEST_F(FileIndexTest, IndexesAreBuiltOnDemandWrittenAndVerified) {
  Open({{"5", "ann", ""}, {"6", "bob", ""}, {"5", "cy", ""}});
  EXPECT_EQ(MessageOf([&] { File().GetIndex(2, false); }),
            "Index for field 2 of file \"" + Path("d.tst") + "\" does not exist");
  // Without an index file the index is built from the records.
  XqIndex* pIndex = File().GetIndex(0, false);
  EXPECT_EQ(Describe(*pIndex), "N:5 /3: 1 3\nN:6 /3: 2\n");
  EXPECT_TRUE(pIndex->GetIsModified());
  EXPECT_FALSE(fs::exists(Path("d.000")));
  EXPECT_EQ(MessageOf([&] { File().AddIndex(0, 0, 0, nullptr, 510, gXqNullProgress); }), xqtest::kNoException);

  XqSet result(3, false);
  const std::string five = Raw(5);
  File().Search(0, five.data(), nullptr, &result, false, false);
  EXPECT_EQ(result.GetNextInSet(0), 1);
  EXPECT_EQ(result.GetNextInSet(1), 3);

  // Switching indexing off writes the changed indexes; searches then refuse.
  File().SetIndexingState(false);
  EXPECT_TRUE(fs::exists(Path("d.000")));
  EXPECT_EQ(MessageOf([&] { File().Search(0, five.data(), nullptr, &result, false, false); }),
            "Indexing must be enabled to perform a search.");
  EXPECT_EQ(MessageOf([&] { File().GetRecordNumberByKey(Record({"5", "", ""}).get()); }),
            "Indexing must be enabled to perform a search.");
  File().SetIndexingState(true);
  EXPECT_EQ(MessageOf([&] { File().AddIndex(0, 0, 0, nullptr, 510, gXqNullProgress); }), "Index already exists");

  // Verifying builds what is missing, deletes what no field needs, and with
  // rebuild makes every file anew.
  xqtest::WriteFile(Path("d.002"), "stray");
  File().ClearIndexes(false);
  File().VerifyIndexExists(false, gXqNullProgress, 510);
  EXPECT_FALSE(fs::exists(Path("d.002")));
  File().ClearIndexes(false);
  EXPECT_TRUE(fs::exists(Path("d.001")));
  xqtest::WriteFile(Path("d.000"), "damaged");
  File().VerifyIndexExists(true, gXqNullProgress, 510);
  File().ClearIndexes(false);
  XqIO in(Path("d.000").c_str(), XqIOInterface::kRead);
  XqIndex read('I', 4, 3);
  read.Read(in, false);
  EXPECT_EQ(Describe(read), "N:5 /3: 1 3\nN:6 /3: 2\n");

  // A damaged index file is reported when it is loaded.
  File().ClearIndexes(false);
  xqtest::WriteFile(Path("d.001"), std::string("\3\0\0\0\xfe\x01", 6));
  EXPECT_NE(MessageOf([&] { File().GetIndex(1, false); }), xqtest::kNoException);

  // Empty index files for a file with no records yet.
  File().BuildEmptyIndexes(nullptr);
  XqIO empty(Path("d.001").c_str(), XqIOInterface::kRead);
  XqIndex none('A', 6, 0);
  none.Read(empty, false);
  EXPECT_EQ(none.GetNumKeys(), 0);
}

TEST_F(FileIndexTest, UpkeepReadsIndexFilesAndRebuildsStaleOnes) {
  for (bool bStale : {false, true}) {
    Open({{"5", "ann", ""}, {"6", "bob", ""}});
    if (bStale) {
      // Written for another record count: not to be trusted by an edit.
      XqIndex old('I', 4, 7);
      XqBlob image;
      old.Write(image, 510);
      xqtest::WriteFile(Path("d.000"), std::string(image.GetData(), image.GetSize()));
    } else {
      File().LoadIndexes();
      File().ClearIndexes(false);
    }
    auto record = Record({"9", "dan", ""});
    const int32_t n = File().DataAppend(record.get());
    File().FileMaintenanceAdd(n, record.get());
    ExpectIndexesCurrent(bStale ? "stale" : "read");
    File().ClearIndexes(true);
    File().Close();
  }
}

TEST_F(FileIndexTest, IndexFileNamesNeverCollide) {
  std::string fields;
  for (int i = 4; i <= 1001; ++i)
    fields += "[Field" + std::to_string(i) + "]\nFieldName=F" + std::to_string(i) + "\nType=I\nLength=4\n";
  Open({}, fields + "[Field1002]\nFieldName=Alias\nMappedTo=Name\n");
  EXPECT_EQ(std::string(File().GetIndexFileName(0).GetCString()), Path("d.000"));
  EXPECT_EQ(std::string(File().GetIndexFileName(7).GetCString()), Path("d.007"));
  EXPECT_EQ(std::string(File().GetIndexFileName(999).GetCString()), Path("d.999"));
  EXPECT_EQ(std::string(File().GetIndexFileName(1000).GetCString()), Path("d.1000"));
  EXPECT_EQ(std::string(File().GetIndexFileName(1001).GetCString()), Path("d.001"));  // the target's
  EXPECT_EQ(MessageOf([&] { File().AddIndex(1001, 0, 0, nullptr, 510, gXqNullProgress); }),
            "Cannot create an index on a mapped field");
  xqtest::WriteFile(Path("d.1000"), "x");
  TestFile::DeleteIndexesFor(Path("d.tst").c_str(), 1001);
  EXPECT_FALSE(fs::exists(Path("d.1000")));
}

}  // namespace
