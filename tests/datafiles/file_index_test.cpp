// The data-file base class with its field indexes: key lookups, the key-based
// edits and their upkeep against an in-memory model, replace and its
// recovery, index files (names, loading, writing, verifying) and searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "port/xqport.h"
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
  // As a keyed driver: a modify keeps the records in the order of their
  // numeric key and answers the record's new number.
  bool m_bKeyOrder = false;
  int32_t DataModify(int32_t n, XqFileRecord* pRecord, XqFileRecord* pOld) override {
    if (!m_bKeyOrder) return TestFile::DataModify(n, pRecord, pOld);
    DataDelete(n, pOld);
    int32_t m = 1;
    for (const std::vector<std::string>& row : Records())
      if (std::stol(row[0]) < pRecord->GetLong(0)) ++m;
    m_bInsertInPlace = true;
    return TestFile::DataInsert(m, pRecord);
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
  EXPECT_EQ(MessageOf([&] { File().AddIndex(0, 0, 0, nullptr, 510, gXqNullProgress); }),
            "Index already exists: \"" + fs::path(File().GetFileName()).replace_extension(".000").string() +
                "\"");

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

  // A damaged index file is derived data: it is built again when loaded.
  File().ClearIndexes(false);
  xqtest::WriteFile(Path("d.001"), std::string("\3\0\0\0\xfe\x01", 6));
  EXPECT_EQ(Describe(*File().GetIndex(1, false)), "A:ann /3: 1\nA:bob /3: 2\nA:cy /3: 3\n");

  // Empty index files for a file with no records yet.
  File().BuildEmptyIndexes(nullptr);
  XqIO empty(Path("d.001").c_str(), XqIOInterface::kRead);
  XqIndex none('A', 6, 0);
  none.Read(empty, false);
  EXPECT_EQ(none.GetNumKeys(), 0);
}

TEST_F(FileIndexTest, AnIndexThatCannotBeWrittenDoesNotStopTheClose) {
  Open({{"5", "ann", ""}, {"6", "bob", ""}});
  File().LoadIndexes();
  File().ClearIndexes(false);
  File().LoadIndexes();
  auto record = Record({"7", "cy", ""});
  File().FileMaintenanceAdd(File().DataAppend(record.get()), record.get());
  // The name index cannot replace its file.
  fs::remove(Path("d.001"));
  fs::create_directory(Path("d.001"));
  fs::create_directory(Path("d.001/keep"));
  const std::string sMessage = MessageOf([&] { File().Close(); });
  EXPECT_NE(sMessage.find("Could not write the index file"), std::string::npos) << sMessage;
  EXPECT_FALSE(File().IsOpen());
  // The other index was written whole.
  XqIO in(Path("d.000").c_str(), XqIOInterface::kRead);
  XqIndex read('I', 4, 3);
  read.Read(in, false);
  EXPECT_EQ(read.GetNumKeys(), 3);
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

// An upkeep that finds an index file and no loaded index reads it for the
// count before the edit or leaves the index to be built when next needed; it
// builds none itself: built then, an index holds the edit already, and the
// removal and addition of a replace would be made on it once more.
TEST_F(FileIndexTest, AnUpkeepBuildsNoIndexThatHoldsItsEditAlready) {
  Open({{"5", "ann", ""}, {"6", "bob", ""}, {"7", "cy", ""}});
  File().LoadIndexes();
  File().ClearIndexes(false);
  ASSERT_TRUE(fs::exists(Path("d.001")));
  auto key = Record({"5", "", ""});
  auto record = Record({"8", "dan", ""});
  auto buffer = Record({"", "", ""});
  int32_t lRemoved = 0;
  int32_t lAdded = 0;
  File().DataReplace(key.get(), record.get(), buffer.get(), &lRemoved, &lAdded);
  // The edit reaches the data file, as every driver's does: the index
  // files were written against other contents.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  xqtest::WriteFile(Path("d.tst"), xqtest::ReadFile(Path("d.tst")));
  File().FileMaintenanceReplace(lRemoved, lAdded, buffer.get(), record.get());
  ExpectIndexesCurrent("after a replace");
  File().ClearIndexes(false);
  File().Close();
  Open({{"6", "bob", ""}, {"7", "cy", ""}, {"8", "dan", ""}});
  ExpectIndexesCurrent("read again");
}

TEST_F(FileIndexTest, EditsWithIndexingOffLeaveNoStaleIndexFiles) {
  Open({{"5", "ann", ""}, {"6", "bob", ""}});
  File().LoadIndexes();
  File().SetIndexingState(false);
  ASSERT_TRUE(fs::exists(Path("d.000")));
  auto record = Record({"6", "cy", ""});
  auto old = Record({"", "", ""});
  File().DataModify(1, record.get(), old.get());
  File().FileMaintenanceModify(1, old.get(), record.get());
  EXPECT_FALSE(fs::exists(Path("d.000")));
  EXPECT_FALSE(fs::exists(Path("d.001")));
  File().SetIndexingState(true);
  ExpectIndexesCurrent("after edits without indexing");
  EXPECT_EQ(File().GetRecordNumberByKey(record.get()), 1);
}

// A modify that moves a record (its key changed in a keyed file) leaves the
// indexes finding it at its new number only.
TEST_F(FileIndexTest, AModifyThatMovesARecordIsFoundAtItsNewNumberOnly) {
  Open({{"10", "ann", ""}, {"20", "bob", ""}, {"30", "cy", ""}});
  File().m_bKeyOrder = true;
  File().LoadIndexes();
  auto search = [&](uint16_t f, const std::string& sValue) {
    XqSet result(static_cast<int32_t>(File().GetNumRecords()), false);
    File().Search(f, sValue.c_str(), nullptr, &result, false, false);
    std::vector<int> found;
    for (int r = result.GetNextInSet(0); r != 0; r = result.GetNextInSet(r)) found.push_back(r);
    return found;
  };
  // What the record actions do: the driver's modify, then the upkeep of a
  // record that left its number for another.
  auto modify = [&](int32_t n, const Row& row) {
    auto record = Record(row);
    auto old = Record({"", "", ""});
    const int32_t m = File().DataModify(n, record.get(), old.get());
    File().FileMaintenanceDelete(n);
    File().FileMaintenanceAdd(m, record.get());
    return m;
  };
  EXPECT_EQ(modify(1, {"25", "dan", ""}), 2);
  EXPECT_EQ(search(1, "dan"), std::vector<int>{2});
  EXPECT_EQ(search(1, "ann"), std::vector<int>{});
  EXPECT_EQ(search(1, "bob"), std::vector<int>{1});
  EXPECT_EQ(search(0, Raw(25)), std::vector<int>{2});
  EXPECT_EQ(search(0, Raw(10)), std::vector<int>{});
  EXPECT_EQ(modify(3, {"-5", "cy", ""}), 1);
  EXPECT_EQ(search(1, "cy"), std::vector<int>{1});
  EXPECT_EQ(search(0, Raw(-5)), std::vector<int>{1});
  EXPECT_EQ(search(0, Raw(30)), std::vector<int>{});
  EXPECT_EQ(File().GetRecordNumberByKey(Record({"25", "", ""}).get()), 3);
  ExpectIndexesCurrent("after moves");
}

// A primary key of two fields: lookups need both values to match, and
// negative numbers take their place in ascending order.
TEST_F(FileIndexTest, LookupsOverAPrimaryKeyOfTwoFields) {
  xqtest::WriteFile(Path("d.xqs"),
                    "[FileInfo]\nPrimaryKeyFields=2\n[Field1]\nFieldName=Key\nType=I\nLength=4\nIndex=1\n"
                    "[Field2]\nFieldName=Name\nType=A\nLength=6\nByteOffset=4\nIndex=1\n"
                    "[Field3]\nFieldName=Note\nType=A\nLength=4\nByteOffset=10\n");
  xqtest::WriteFile(Path("d.tst"), "1|ann|a\n1|bob|b\n-2|ann|c\n-300|bob|d\n");
  File().Open(Path("d.tst").c_str(), 1, nullptr, nullptr, nullptr);
  const std::vector<std::pair<Row, int32_t>> lookups = {
      {{"1", "bob", ""}, 2}, {{"-2", "ann", ""}, 3}, {{"-300", "bob", ""}, 4},
      {{"1", "ann", ""}, 1}, {{"-2", "bob", ""}, 0}, {{"2", "ann", ""}, 0}};
  for (const auto& [row, n] : lookups) EXPECT_EQ(File().GetRecordNumberByKey(Record(row).get()), n) << row[0] << row[1];
  EXPECT_EQ(MessageOf([&] { File().DataAdd(Record({"-2", "ann", "x"}).get()); }),
            "Attempting to add new record, but the primary keys match those of record 3");
  // The key index holds the negative keys first, in ascending order.
  EXPECT_EQ(Describe(*File().GetIndex(0, false)), "N:-300 /4: 4\nN:-2 /4: 3\nN:1 /4: 1 2\n");
  XqSet result(4, false);
  const std::string low = Raw(-300), high = Raw(-1);
  File().Search(0, low.data(), high.data(), &result, false, false);
  EXPECT_EQ(result.GetNumberOfMembers(), 2);
  EXPECT_TRUE(result.GetIsSelected(3) && result.GetIsSelected(4));
}

// Index files are answered from only when they were written against the data
// file as it is: an outside edit in place of the same size, a change in the
// clock tick that wrote the index, a file of a version that does not record
// its source, or an index built before an outside edit and written after it
// all give a rebuilt index and right answers.
TEST_F(FileIndexTest, IndexFilesOfOtherContentsAreRebuilt) {
  const std::vector<Row> rows = {{"1", "r0001", ""}, {"2", "r0002", ""}, {"3", "r0003", ""}};
  auto editBehind = [&] {
    // Another program renames r0002 in place.
    std::fstream f(Path("d.tst"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::string("1|r0001|\n2|").size()));
    f.write("X", 1);
  };
  // kTimePutBack: the edit's program puts the old modification time back
  // (touch -r, cp -p); kMadeAnew: the file is deleted and written anew with
  // the edit and the old time, and the file system may give it the old inode.
  enum Case { kEdited, kSameTick, kOldVersion, kWhileOpen, kTimePutBack, kMadeAnew };
  for (Case c : {kEdited, kSameTick, kOldVersion, kWhileOpen, kTimePutBack, kMadeAnew}) {
    SCOPED_TRACE(static_cast<int>(c));
    Open(rows);
    File().LoadIndexes();
    if (c == kWhileOpen) {
      // The indexes were built from the old contents; they must not be
      // written as the new contents' indexes.
      editBehind();
      File().Close();
    } else {
      File().Close();
      ASSERT_TRUE(fs::exists(Path("d.001")));
      // Nothing changed: the index file is answered from, not built again.
      File().Open(Path("d.tst").c_str(), 1, nullptr, nullptr, nullptr);
      EXPECT_FALSE(File().GetIndex(1, false)->GetIsModified());
      File().Close();
      const fs::file_time_type written = fs::last_write_time(Path("d.tst"));
      if (c == kOldVersion) {
        XqIndex old('A', 6, 3);
        {
          XqIO in(Path("d.001").c_str(), XqIOInterface::kRead);
          old.Read(in, false);
        }
        XqBlob image;
        old.Write(image, 510);
        xqtest::WriteFile(Path("d.001"), std::string(image.GetData(), image.GetSize()));
      }
      editBehind();
      if (c == kTimePutBack) fs::last_write_time(Path("d.tst"), written);
      if (c == kMadeAnew) {
        const std::string sEdited = xqtest::ReadFile(Path("d.tst"));
        fs::remove(Path("d.tst"));
        xqtest::WriteFile(Path("d.tst"), sEdited);
        fs::last_write_time(Path("d.tst"), written);
      }
      if (c == kSameTick) {
        // Its change kept the time the index file recorded, and the index
        // file was written in that same tick.
        fs::last_write_time(Path("d.tst"), written);
        fs::last_write_time(Path("d.001"), written);
      }
    }
    File().Open(Path("d.tst").c_str(), 1, nullptr, nullptr, nullptr);
    for (const auto& [sName, iRecord] : std::vector<std::pair<std::string, int>>{{"r0002", 0}, {"X0002", 2}, {"r0003", 3}}) {
      XqSet result(3, false);
      File().Search(1, sName.c_str(), nullptr, &result, false, false);
      EXPECT_EQ(result.GetNextInSet(0), iRecord) << sName;
    }
    File().Close();
  }
}

// A damaged index file, however damaged, is rebuilt: a run of zero bytes
// inserted anywhere, a cut anywhere, a record number out of range.
TEST_F(FileIndexTest, DamagedIndexFilesAreRebuiltNeverAnsweredFrom) {
  const std::vector<Row> rows = {{"1", "ann", ""}, {"2", "bob", ""}, {"3", "ann", ""}, {"4", "cy", ""}};
  Open(rows);
  File().LoadIndexes();
  File().ClearIndexes(false);
  std::string whole;
  {
    std::ifstream in(Path("d.001"), std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto expectRight = [&](const std::string& sDamage) {
    File().ClearIndexes(true);
    xqtest::WriteFile(Path("d.001"), sDamage);
    for (const auto& [sName, records] :
         std::vector<std::pair<std::string, std::vector<int>>>{{"ann", {1, 3}}, {"bob", {2}}, {"cy", {4}}}) {
      XqSet result(4, false);
      File().Search(1, sName.c_str(), nullptr, &result, false, false);
      std::vector<int> found;
      for (int r = result.GetNextInSet(0); r != 0; r = result.GetNextInSet(r)) found.push_back(r);
      ASSERT_EQ(found, records) << sName;
    }
  };
  for (size_t at = 0; at <= whole.size(); ++at) {
    SCOPED_TRACE(at);
    for (size_t run : {1, 4, 8}) {
      std::string damaged = whole;
      damaged.insert(at, run, '\0');
      expectRight(damaged);
      if (HasFatalFailure()) return;
    }
    expectRight(whole.substr(0, at));
    if (HasFatalFailure()) return;
  }
  // bob's one record number made another: out of range, or another key's.
  const size_t bob = whole.find(std::string("bob\0", 4));
  ASSERT_NE(bob, std::string::npos);
  const size_t element = bob + 8 + 1 + 6 + 2 + 4 * 4;
  ASSERT_EQ(whole[element], 2);
  for (int32_t r : {7, 3, 0, -1}) {
    std::string damaged = whole;
    std::memcpy(damaged.data() + element, &r, 4);
    expectRight(damaged);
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

// The failure a test's port hook injects at one file call.
int g_iFailAt = 0;
int g_iCalls = 0;
bool g_bFired = false;
bool FailOneCall(xqport::IoCall, int, const char*) {
  if (++g_iCalls != g_iFailAt) return true;
  g_bFired = true;
  errno = EIO;
  return false;
}

// A table's index files copied to another table's names: each with the
// source's bytes and permission bits, an index file the source lacks left
// as it is, no other file made. A failure at any file call leaves each
// destination index file old or new, nothing beside them, and names the
// file. Where the destination has no data file, nothing is copied.
TEST_F(FileIndexTest, CopyIndexesCopiesEachIndexFileWhole) {
  Open({{"5", "ann", ""}, {"6", "bob", ""}});
  File().LoadIndexes();
  File().ClearIndexes(false);
  ASSERT_TRUE(fs::exists(Path("d.000")) && fs::exists(Path("d.001")));
  const fs::perms kOwner = fs::perms::owner_read | fs::perms::owner_write;
  fs::permissions(Path("d.000"), kOwner);
  fs::permissions(Path("d.001"), kOwner | fs::perms::group_read);
  const std::string sOld = "an older index";
  auto fresh = [&] {
    xqtest::WriteFile(Path("e.tst"), "");
    xqtest::WriteFile(Path("e.001"), sOld);
    xqtest::WriteFile(Path("e.002"), "the destination's own");
    fs::remove(Path("e.000"));
  };
  auto names = [&] {
    std::vector<std::string> v;
    for (const auto& entry : fs::directory_iterator(m_tmp.path())) v.push_back(entry.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  };
  auto permissions = [](const std::string& s) { return fs::status(s).permissions() & fs::perms::all; };
  fresh();
  File().CopyIndexes(Path("e").c_str(), Path("d").c_str());
  const std::vector<std::string> after = names();
  EXPECT_EQ(xqtest::ReadFile(Path("e.000")), xqtest::ReadFile(Path("d.000")));
  EXPECT_EQ(xqtest::ReadFile(Path("e.001")), xqtest::ReadFile(Path("d.001")));
  EXPECT_EQ(xqtest::ReadFile(Path("e.002")), "the destination's own");
  EXPECT_EQ(permissions(Path("e.000")), kOwner);
  EXPECT_EQ(permissions(Path("e.001")), kOwner | fs::perms::group_read);
  bool bPast = false;
  for (g_iFailAt = 1; !bPast && g_iFailAt < 100; ++g_iFailAt) {
    SCOPED_TRACE("call " + std::to_string(g_iFailAt) + " fails");
    fresh();
    g_iCalls = 0;
    g_bFired = false;
    xqport::SetIoHook(&FailOneCall);
    const std::string sMessage = MessageOf([&] { File().CopyIndexes(Path("e").c_str(), Path("d").c_str()); });
    xqport::SetIoHook(nullptr);
    bPast = !g_bFired;
    // A failure the copy may pass over (the folder's sync after a rename)
    // leaves it made.
    if (bPast) {
      EXPECT_EQ(sMessage, xqtest::kNoException);
    } else if (sMessage != xqtest::kNoException) {
      EXPECT_NE(sMessage.find(Path("e.00")), std::string::npos) << sMessage;
    }
    EXPECT_TRUE(!fs::exists(Path("e.000")) || xqtest::ReadFile(Path("e.000")) == xqtest::ReadFile(Path("d.000")));
    const std::string s = xqtest::ReadFile(Path("e.001"));
    EXPECT_TRUE(s == sOld || s == xqtest::ReadFile(Path("d.001")));
    const std::vector<std::string> now = names();
    EXPECT_TRUE(std::includes(after.begin(), after.end(), now.begin(), now.end())) << ::testing::PrintToString(now);
  }
  EXPECT_TRUE(bPast);
  fs::remove(Path("e.tst"));
  fs::remove(Path("e.000"));
  const std::string sMessage = MessageOf([&] { File().CopyIndexes(Path("e").c_str(), Path("d").c_str()); });
  EXPECT_NE(sMessage.find(Path("e.tst")), std::string::npos) << sMessage;
  EXPECT_FALSE(fs::exists(Path("e.000")));
}

}  // namespace
