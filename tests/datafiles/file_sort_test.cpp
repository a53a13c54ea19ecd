// Sorting a data file in place: the records end in key order (a sorted
// permutation of the old ones), and a cancel in any phase, a failing write or
// bad key fields leave the records as they were, with listeners, locks,
// transactions and index upkeep as before and no temporary file left.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_driver.h"
#include "xqinit.h"
#include "xqlistener.h"
#include "xqprogress.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;
using velmora_test::TestFile;
using velmora_test::TestRecord;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The test record with a serial form: its values joined by '|', behind a count.
class SortableRecord : public TestRecord {
 public:
  using TestRecord::TestRecord;
  SortableRecord* Clone() const override { return new SortableRecord(*this); }
  void WriteRecord(XqOutputStreamInterface& out, const char* = nullptr) const override {
    std::string s;
    for (uint16_t i = 0; i < GetFieldCount(); ++i) s += (i ? "|" : "") + Value(i);
    out.WriteUnsignedLong(static_cast<uint32_t>(s.size()));
    out.Write(s.data(), static_cast<uint32_t>(s.size()));
  }
  void ReadRecord(XqInputStreamInterface& in, const char* = nullptr) override {
    std::string s(in.ReadUnsignedLong(), '\0');
    in.Read(s.data(), static_cast<uint32_t>(s.size()), true);
    std::vector<std::string> values;
    std::stringstream split(s);
    std::string v;
    while (std::getline(split, v, '|')) values.push_back(v);
    SetValues(values);
  }
};

class SortableFile : public TestFile {
 public:
  XqFileRecord* GetNewRecord() override { return new SortableRecord(&GetFields()); }
  int32_t DataModify(int32_t n, XqFileRecord* pRecord, XqFileRecord* pOld) override {
    ++m_iModifies;
    if (m_iModifies == m_iFailAt || (m_iFailAt > 0 && m_bFailAfter && m_iModifies > m_iFailAt))
      XqGenerateException("disk full (simulated)", "SortableFile");
    return TestFile::DataModify(n, pRecord, pOld);
  }
  int m_iModifies = 0;
  int m_iFailAt = 0;
  bool m_bFailAfter = false;  // every modify from the first failure on fails
};

class EventListener : public XqFileListener {
 public:
  std::vector<std::string> events;
  void FLActivate(XqFile*) override { events.push_back("activate"); }
  void FLDeactivate(XqFile*) override { events.push_back("deactivate"); }
  void FLRefresh(XqFile*) override { events.push_back("refresh"); }
  void FLRecordChanged(XqFile*, int32_t, XqFileRecord*, int32_t, XqFileRecord*) override {
    events.push_back("changed");
  }
};

// Answers "stop" at the second continue test of the phase named by the message.
class CancelIn : public XqNullProgress {
 public:
  explicit CancelIn(std::string sPhase) : m_sPhase(std::move(sPhase)) {}
  void SetPrimaryMessage(const char* s) override { m_sCurrent = s; }
  void SetMessage(const char* s, uint16_t) override { m_sCurrent = s; }
  bool ShouldContinue() override { return m_sCurrent.rfind(m_sPhase, 0) != 0 || ++m_iSeen < 2; }

 private:
  std::string m_sPhase;
  std::string m_sCurrent;
  int m_iSeen = 0;
};

// The old-style transaction as the transaction library applies it: at once.
void InstallTransactions() {
  static XqTransactionHooks hooks{};
  hooks.pNewTransactionOld = [](XqFile&) { return reinterpret_cast<XqTransaction*>(new int(0)); };
  hooks.pGetKind = [](const XqTransaction*) { return XqTransactionKind::kOld; };
  hooks.pDeleteTransaction = [](XqTransaction* p) { delete reinterpret_cast<int*>(p); };
  hooks.pAddModifyAction = [](XqTransaction&, XqFile& file, int32_t n, const XqFileRecord& record) {
    XqFileRecord* p = const_cast<XqFileRecord*>(&record);
    file.DataModify(n, p, nullptr);
    file.FileMaintenanceModify(n, nullptr, p);
  };
  XqSetTransactionHooks(&hooks);
}

class FileSortTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    XqInitialize();
    if (GetParam()) InstallTransactions();
    fs::create_directories(m_sWork);
  }
  void TearDown() override {
    XqSetTransactionHooks(nullptr);
    XqShutdown();
  }

  // A file of a text, a long and a number field.
  void Open(SortableFile& file, const Rows& rows) {
    std::string sData;
    for (const auto& r : rows) sData += r[0] + "|" + r[1] + "|" + r[2] + "\n";
    xqtest::WriteFile(m_tmp.Path("d.xqs"),
                      "[FileInfo]\n[Field1]\nFieldName=Name\nType=A\nLength=8\n"
                      "[Field2]\nFieldName=Count\nType=I\nLength=4\n"
                      "[Field3]\nFieldName=Rate\nType=N\nLength=8\n"
                      "[Field4]\nFieldName=When\nType=T\nLength=9\n");
    xqtest::WriteFile(m_tmp.Path("d.tst"), sData);
    file.Open(m_tmp.Path("d.tst").c_str(), 3, nullptr, nullptr, nullptr);
    file.AddActionListener(&m_listener);
  }
  static Rows Records(SortableFile& file) {
    Rows rows;
    for (const auto& r : file.Records()) rows.push_back({r.at(0), r.at(1), r.at(2)});
    return rows;
  }
  void Sort(SortableFile& file, std::vector<uint16_t> fields, XqProgressInterface& progress = gXqNullProgress,
            uint32_t ulNodes = 4) {
    XqVector<uint16_t> keys(fields.begin(), fields.end());
    file.Sort(keys, progress, m_sWork.c_str(), ulNodes, 0, false);
  }
  // The file is back in everyday use.
  void ExpectReleased(SortableFile& file) {
    EXPECT_EQ(file.GetExclusiveLockCount(), 0);
    EXPECT_FALSE(file.GetTransactionInProcess());
    EXPECT_FALSE(file.GetListeners().GetDeactivated());
    EXPECT_TRUE(file.GetIndexingState());
    EXPECT_TRUE(fs::is_empty(m_sWork)) << "a temporary file remains";
  }
  static Rows Noisy(size_t n) {
    std::mt19937 rng(11);
    const char* names[] = {"", "ann", "Ann", "ANN", "an", "bo", "zed", "ann b", "Zoe"};
    Rows rows;
    for (size_t i = 0; i < n; ++i)
      rows.push_back({names[rng() % 9], rng() % 10 == 0 ? "" : std::to_string(static_cast<int>(rng() % 41) - 20),
                      std::to_string(i)});
    return rows;
  }

  xqtest::TempDir m_tmp{"velmora_file_sort_"};
  const std::string m_sWork = m_tmp.Path("work");
  std::unique_ptr<EventListener> m_pListener = std::make_unique<EventListener>();
  EventListener& m_listener = *m_pListener;
};

TEST_P(FileSortTest, SortsInPlaceByTheKeyFieldsInOrder) {
  SortableFile file;
  // Case matters (upper case first), a shorter text comes first, negative
  // numbers order numerically (this driver reads a blank long as 0).
  Open(file, {{"bo", "3", "a"},
              {"ann", "-2", "b"},
              {"Ann", "7", "c"},
              {"ann", "10", "d"},
              {"an", "1", "e"},
              {"ann", "", "f"},
              {"", "0", "g"},
              {"ann", "-30", "h"},
              {"bo", "3", "i"}});
  Sort(file, {0, 1});
  const Rows sorted = Records(file);
  EXPECT_EQ(sorted.size(), 9u);
  std::vector<std::string> order;
  for (const auto& r : sorted) order.push_back(r[2]);
  // The two equal keys (bo, 3) come last in either order.
  ASSERT_EQ(order.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 7),
            (std::vector<std::string>{"g", "c", "e", "h", "b", "f", "d"}));
  EXPECT_TRUE((order[7] == "a" && order[8] == "i") || (order[7] == "i" && order[8] == "a"));
  ExpectReleased(file);
  // The listeners slept through the writes and heard that everything moved.
  ASSERT_FALSE(m_listener.events.empty());
  EXPECT_EQ(m_listener.events.front(), "deactivate");
  EXPECT_EQ(std::count(m_listener.events.begin(), m_listener.events.end(), "changed"), 0);
  EXPECT_NE(std::find(m_listener.events.begin(), m_listener.events.end(), "refresh"), m_listener.events.end());

  // The second field alone, over many records and several merge passes.
  SortableFile big;
  m_listener.events.clear();
  const Rows rows = Noisy(3000);
  file.Close();
  Open(big, rows);
  Sort(big, {1, 0});
  const Rows after = Records(big);
  ASSERT_EQ(after.size(), rows.size());
  auto number = [](const std::string& s) { return s.empty() ? 0 : std::stoi(s); };
  for (size_t i = 1; i < after.size(); ++i) {
    const int a = number(after[i - 1][1]), b = number(after[i][1]);
    ASSERT_TRUE(a < b || (a == b && after[i - 1][0] <= after[i][0])) << "out of order at " << i;
  }
  Rows x = rows, y = after;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  EXPECT_TRUE(x == y) << "not a permutation of the old records";
  ExpectReleased(big);
}

TEST_P(FileSortTest, ACancelInAnyPhaseLeavesTheRecordsAsTheyWere) {
  const Rows rows = Noisy(4000);
  for (const char* sPhase : {"Reading", "Creating run", "Merging", "Outputting"}) {
    SCOPED_TRACE(sPhase);
    SortableFile file;
    Open(file, rows);
    CancelIn progress(sPhase);
    try {
      Sort(file, {0, 1}, progress);
      ADD_FAILURE() << "not cancelled";
    } catch (XqSortCanceledException& e) {
      EXPECT_EQ(e.GetLevel(), 3);
    }
    EXPECT_TRUE(Records(file) == rows);
    ExpectReleased(file);
    file.RemoveActionListener(&m_listener);
  }
}

TEST_P(FileSortTest, AFailingWritePutsTheOldRecordsBack) {
  const Rows rows = Noisy(2500);
  SortableFile file;
  Open(file, rows);
  file.m_iFailAt = 1700;
  EXPECT_EQ(xqtest::MessageOf([&] { Sort(file, {0}); }), "disk full (simulated)");
  EXPECT_TRUE(Records(file) == rows);
  ExpectReleased(file);

  // When putting them back fails as well, the copy of the old records stays
  // and the message says where it is.
  SortableFile broken;
  Open(broken, rows);
  broken.m_iFailAt = 1700;
  broken.m_bFailAfter = true;
  const std::string sMessage = xqtest::MessageOf([&] { Sort(broken, {0}); });
  const std::string sStart = "disk full (simulated); putting the old records back failed as well: disk full "
                             "(simulated); the records in their old order are kept in \"";
  ASSERT_EQ(sMessage.rfind(sStart, 0), 0u) << sMessage;
  const std::string sCopy = sMessage.substr(sStart.size(), sMessage.size() - sStart.size() - 1);
  EXPECT_EQ(fs::path(sCopy).parent_path(), fs::path(m_sWork));
  EXPECT_GT(fs::file_size(sCopy), 2500u * 4);
  EXPECT_EQ(broken.GetExclusiveLockCount(), 0);
  EXPECT_FALSE(broken.GetListeners().GetDeactivated());
  fs::remove(sCopy);
}

TEST_P(FileSortTest, BadKeyFieldsAreRefusedBeforeAnythingChanges) {
  const Rows rows = Noisy(20);
  SortableFile file;
  Open(file, rows);
  EXPECT_EQ(xqtest::MessageOf([&] { Sort(file, {}); }), "A key needs at least one field");
  EXPECT_EQ(xqtest::MessageOf([&] { Sort(file, {0, 9}); }), "Key field 9 is not a field of the file (it has 4 fields)");
  EXPECT_EQ(xqtest::MessageOf([&] { Sort(file, {3}); }), "Field type of field 3 is 'T', an unknown type.");
  EXPECT_EQ(xqtest::MessageOf([&] { Sort(file, {0}, gXqNullProgress, 3); }),
            "XqSort needs to keep more then 3 nodes in memory");
  EXPECT_TRUE(Records(file) == rows);
  EXPECT_EQ(file.m_iModifies, 0);
  ExpectReleased(file);
  EXPECT_TRUE(m_listener.events.empty() || std::count(m_listener.events.begin(), m_listener.events.end(), "changed") == 0);

  // Index upkeep that was off stays off.
  file.SetIndexingState(false);
  Sort(file, {2});
  EXPECT_FALSE(file.GetIndexingState());
}

TEST_P(FileSortTest, IndexFilesGoOnlyOnceTheFileChanges) {
  xqtest::WriteFile(m_tmp.Path("i.xqs"),
                    "[FileInfo]\n[Field1]\nFieldName=Name\nType=A\nLength=8\nIndex=1\n"
                    "[Field2]\nFieldName=Count\nType=I\nLength=4\n");
  std::string sData;
  for (int i = 1500; i > 0; --i) sData += "n" + std::to_string(i % 13) + "|" + std::to_string(i) + "\n";
  xqtest::WriteFile(m_tmp.Path("i.tst"), sData);
  const std::string sIndex = m_tmp.Path("i.000");
  SortableFile file;
  file.Open(m_tmp.Path("i.tst").c_str(), 3, nullptr, nullptr, nullptr);
  XqVector<uint16_t> keys{1};
  // Cancelled before any record is written: the index file still fits the file.
  xqtest::WriteFile(sIndex, "index");
  CancelIn progress("Merging");
  EXPECT_EQ(xqtest::MessageOf([&] { file.Sort(keys, progress, m_sWork.c_str(), 4, 0, false); }),
            "Merge phase of sort halted by user");
  EXPECT_TRUE(fs::exists(sIndex));
  // Sorted: the stale index file is gone.
  file.Sort(keys, gXqNullProgress, m_sWork.c_str(), 4, 0, false);
  EXPECT_FALSE(fs::exists(sIndex));
  EXPECT_EQ(file.Records().front().at(1), "1");
  ExpectReleased(file);
  // Sorting the sorted file again writes nothing and keeps its index file.
  xqtest::WriteFile(sIndex, "index");
  const auto sorted = file.Records();
  file.m_iModifies = 0;
  file.Sort(keys, gXqNullProgress, m_sWork.c_str(), 4, 0, false);
  EXPECT_EQ(file.m_iModifies, 0);
  EXPECT_TRUE(file.Records() == sorted);
  EXPECT_TRUE(fs::exists(sIndex));
  ExpectReleased(file);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTransactions, FileSortTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Transaction" : "WriteLock";
                         });

}  // namespace
