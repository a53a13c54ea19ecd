// The external merge sort: sorted permutations out of awkward inputs, the
// shape of runs and passes, parameter checks, cancellation in every phase,
// failures of the output, and no temporary file left behind on any path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "xqprogress.h"
#include "xqsort.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kLength = 12;  // 4 key bytes, 8 payload bytes

// Writes the key most significant byte first, so a memcmp of the first four bytes orders records
// numerically; key 0x01020304 becomes bytes 01 02 03 04. The tag goes into bytes 4 to 7 in host
// order, and bytes 8 to 11 stay zero. Distinct tags tell apart records with equal keys, so the
// permutation check catches a lost or duplicated record.
std::string Record(uint32_t ulKey, uint32_t ulTag) {
  std::string s(kLength, '\0');
  // For i = 0 the shift is 24 and takes the top byte; for i = 3 it is 0 and takes the low byte.
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((ulKey >> (24 - 8 * i)) & 0xFF);
  std::memcpy(&s[4], &ulTag, 4);  // the record's identity, outside the key
  return s;
}

// Serves records from a vector in order. Rewind returns to the first record, so the sort can read
// the input more than once.
class VectorInput : public XqSortInput {
 public:
  explicit VectorInput(std::vector<std::string> records) : m_records(std::move(records)) {}
  bool GetIsAtEnd() override { return m_next >= m_records.size(); }
  // Does no bounds check, so callers must test GetIsAtEnd before each call.
  void GetNextRecord(void* p) override { std::memcpy(p, m_records[m_next++].data(), kLength); }
  int32_t GetNumRecords() override { return static_cast<int32_t>(m_records.size()); }
  uint32_t GetRecordLength() override { return kLength; }
  void Rewind() override { m_next = 0; }
  const std::vector<std::string>& Records() const { return m_records; }

 private:
  std::vector<std::string> m_records;
  size_t m_next = 0;
};

// Collects every record the sort emits and counts EndOutput calls. m_iFailAt makes a put throw,
// and m_onPut lets a test look at the folder while output is under way.
class VectorOutput : public XqSortOutput {
 public:
  void PutNextRecord(uint32_t ulLength, const void* p) override {
    // The check runs before the record is stored. With m_iFailAt = 1500, the 1501st put throws and
    // exactly 1500 records are kept.
    if (m_iFailAt >= 0 && static_cast<int>(m_records.size()) == m_iFailAt)
      XqGenerateException("disk full (simulated)", "VectorOutput");
    m_records.emplace_back(static_cast<const char*>(p), ulLength);
    // Runs only after the record is stored, so the hook sees the output count including this
    // record.
    if (m_onPut) m_onPut();
  }
  void EndOutput() override { ++m_iEnds; }

  std::vector<std::string> m_records;
  int m_iEnds = 0;
  int m_iFailAt = -1;
  std::function<void()> m_onPut;
};

// Answers "stop" at the n-th continue test of the phase named by the message.
class CancelIn : public XqNullProgress {
 public:
  // Either setter replaces the current message, so the phase is judged by whichever message came
  // last.
  CancelIn(std::string sPhase, int iAfter) : m_sPhase(std::move(sPhase)), m_iAfter(iAfter) {}
  void SetPrimaryMessage(const char* s) override { m_sCurrent = s; }
  void SetMessage(const char* s, uint16_t) override { m_sCurrent = s; }
  bool ShouldContinue() override {
    // rfind at position 0 is a prefix test, so "Merging" also matches "Merging; pass 2...".
    if (m_sCurrent.rfind(m_sPhase, 0) != 0) return true;
    // The count runs across every message of the phase. With iAfter = 2, the first check sees 1 <
    // 2 and continues, and the second sees 2 < 2 and stops.
    return ++m_iSeen < m_iAfter;
  }
  std::vector<std::string> m_primaries;

 private:
  std::string m_sPhase;
  std::string m_sCurrent;
  int m_iAfter;
  int m_iSeen = 0;
};

// Gives each test a fresh temporary folder. m_sDir is declared after m_tmp so it is built from it.
// m_key is built with 4, the same count of leading bytes that the helpers compare.
class SortTest : public ::testing::Test {
 protected:
  // The sort's files in the private folder; none may outlive a sort.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_tmp.path())) names.push_back(entry.path().filename().string());
    return names;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> records) {
    std::sort(records.begin(), records.end(),
              [](const std::string& a, const std::string& b) { return std::memcmp(a.data(), b.data(), 4) < 0; });
    return records;
  }
  // The output holds the input's records, each once, in key order.
  static void ExpectSortedPermutation(const std::vector<std::string>& in, const std::vector<std::string>& out) {
    // Order is checked on the four key bytes only, so equal keys may come out in any tag order.
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 1; i < out.size(); ++i)
      ASSERT_LE(std::memcmp(out[i - 1].data(), out[i].data(), 4), 0) << "out of order at " << i;
    // The copies are sorted on all twelve bytes, so equal-keyed records line up by tag and any
    // missing or doubled record makes the vectors differ.
    std::vector<std::string> a = in, b = out;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_TRUE(a == b) << "not a permutation of the input";
  }

  xqtest::TempDir m_tmp{"velmora_sort_"};
  const std::string m_sDir = m_tmp.path().string();
  XqSortCKey m_key{4};
};

// The expected counts show that reversed input gives one run per heap-full (40 / 4 = 10), while
// sorted or all-equal input stays a single run. Two runs need no counted pass, and ten runs need
// one.
TEST_F(SortTest, OutputIsASortedPermutationWithRunsAndPassesAsExpected) {
  constexpr uint32_t kNodes = 4;
  // A fixed seed keeps the random case the same on every run.
  std::mt19937 rng(7);
  auto make = [&](size_t n, auto key) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back(Record(key(i), static_cast<uint32_t>(i)));
    return v;
  };
  struct Case {
    const char* sName;
    std::vector<std::string> records;
    int iRuns;    // -1: not checked
    int iPasses;  // -1: not checked
  } cases[] = {
      {"one record", make(1, [](size_t) { return 5u; }), 1, 0},
      {"sorted", make(500, [](size_t i) { return static_cast<uint32_t>(i); }), 1, 0},
      {"reversed", make(40, [](size_t i) { return static_cast<uint32_t>(1000 - i); }), 10, 1},
      {"all equal", make(300, [](size_t) { return 42u; }), 1, 0},
      {"heap size - 1", make(kNodes - 1, [](size_t i) { return static_cast<uint32_t>(9 - i); }), 1, 0},
      {"heap size", make(kNodes, [](size_t i) { return static_cast<uint32_t>(9 - i); }), 1, 0},
      {"heap size + 1", make(kNodes + 1, [](size_t i) { return static_cast<uint32_t>(9 - i); }), 2, 0},
      {"keys 0 and 0xFFFFFFFF", make(64, [](size_t i) { return i % 2 ? 0xFFFFFFFFu : 0u; }), -1, -1},
      // Far more runs than four files hold: several passes.
      {"random with duplicates", make(5000, [&](size_t) { return static_cast<uint32_t>(rng() % 700); }), -1, -1},
  };
  // Each case gets its own input, output and sort object, and the folder must be empty again after
  // each one.
  for (Case& c : cases) {
    SCOPED_TRACE(c.sName);
    VectorInput input(c.records);
    VectorOutput output;
    // The arguments are 8 temporary files, a heap of kNodes, and a cache of 0, which the parameter
    // test shows is replaced by a computed size.
    XqSort sort(&m_key, m_sDir.c_str(), 8, kNodes, 0);
    sort.Sort(input, output, gXqNullProgress);
    ExpectSortedPermutation(c.records, output.m_records);
    // EndOutput must be called exactly once, even for a single record.
    EXPECT_EQ(output.m_iEnds, 1);
    if (c.iRuns >= 0) {
      EXPECT_EQ(sort.GetInitialRuns(), static_cast<uint32_t>(c.iRuns));
    }
    if (c.iPasses >= 0) {
      EXPECT_EQ(sort.GetMergePasses(), static_cast<uint32_t>(c.iPasses));
    }
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(SortTest, SeveralPassesShrinkTheRunsByTheFilesOfAHalf) {
  // Reversed input makes runs of exactly the heap size: 4096 / 4 = 1024 runs,
  // merged 4 at a time: 256, 64, 16, 4 runs, then the final merge.
  std::vector<std::string> records;
  // Keys fall from 100000 to 95905, and each tag is the record's index.
  for (uint32_t i = 0; i < 4096; ++i) records.push_back(Record(100000 - i, i));
  VectorInput input(records);
  VectorOutput output;
  std::vector<std::string> primaries;
  // Keeps only the primary messages that begin with "Merging", so the list should hold one entry
  // per counted pass.
  struct Watch : XqNullProgress {
    std::vector<std::string>* p;
    void SetPrimaryMessage(const char* s) override {
      if (std::strncmp(s, "Merging", 7) == 0) p->push_back(s);
    }
  } watch;
  watch.p = &primaries;
  XqSort sort(&m_key, m_sDir.c_str(), 9, 4, 0);  // 9 files: 8 used
  // Checked before Sort runs, so the nine files are cut to eight at construction.
  EXPECT_EQ(sort.GetFileCount(), 8u);
  sort.Sort(input, output, watch);
  ExpectSortedPermutation(records, output.m_records);
  EXPECT_EQ(sort.GetInitialRuns(), 1024u);
  EXPECT_EQ(sort.GetMergePasses(), 4u);
  EXPECT_EQ(primaries, (std::vector<std::string>{"Merging; pass 1...", "Merging; pass 2...", "Merging; pass 3...",
                                                 "Merging; pass 4..."}));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SortTest, EmptyInputMakesNoFileAndLeavesTheOutputAlone) {
  VectorInput input({});
  VectorOutput output;
  // FAIL inside the lambda records a fatal failure if any record is put. The check below also
  // requires that EndOutput is never called.
  output.m_onPut = [] { FAIL(); };
  XqSort sort(&m_key, m_sDir.c_str(), 8, 4, 0);
  sort.Sort(input, output, gXqNullProgress);
  EXPECT_EQ(output.m_iEnds, 0);
  EXPECT_TRUE(TempFiles().empty());
}

// Takes a listing of the folder at the first put, while the sort is writing its output and its
// temporary files still exist.
TEST_F(SortTest, TemporaryFilesArePrivateWhileTheSortRuns) {
  std::vector<std::string> records;
  for (uint32_t i = 0; i < 50; ++i) records.push_back(Record(50 - i, i));
  VectorInput input(records);
  VectorOutput output;
  std::vector<std::pair<std::string, unsigned>> seen;
  output.m_onPut = [&] {
    // Only the first put takes the listing; later puts return at once.
    if (!seen.empty()) return;
    for (const auto& entry : fs::directory_iterator(m_tmp.path())) {
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      seen.emplace_back(entry.path().filename().string(), st.st_mode & 0777u);
    }
  };
  XqSort sort(&m_key, m_sDir.c_str(), 8, 4, 0);
  sort.Sort(input, output, gXqNullProgress);
  // One file per file given to the constructor: 8.
  ASSERT_EQ(seen.size(), 8u);
  for (const auto& [sName, uMode] : seen) {
    EXPECT_EQ(sName.rfind("Qumbr", 0), 0u) << sName;
    // 0600 means read and write for the owner only.
    EXPECT_EQ(uMode, 0600u) << sName;
  }
  EXPECT_TRUE(TempFiles().empty());
}

// The expected caches fit 8192 bytes per file in use. For 8 files that is 8 × 8192 = 65536, so
// 65535 is refused. For 5 files the result is 32768 = 4 × 8192, which matches an odd count being
// cut to even, as 9 files become 8.
TEST_F(SortTest, ParametersAreCheckedAtConstruction) {
  struct Case {
    uint32_t ulFiles, ulNodes, ulCache;
    const char* sMessage;  // null: accepted
    uint32_t ulCacheAfter;
  } cases[] = {
      {8, 3, 0, "XqSort needs to keep more then 3 nodes in memory", 0},
      {8, 4, 0, nullptr, 65536},
      {8, 4, 65535, "Cache must have at least 8KB per file; size of 65535 for 8 files is too small", 0},
      {8, 4, 65536, nullptr, 65536},
      // Too few files to ever merge two runs: refused before any run is written.
      {3, 4, 0, "XqSort needs at least 4 temporary files; 3 is too few", 0},
      {2, 4, 0, "XqSort needs at least 4 temporary files; 2 is too few", 0},
      {0, 4, 0, "XqSort needs at least 4 temporary files; 0 is too few", 0},
      {5, 4, 0, nullptr, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ulFiles) + " files, " + std::to_string(c.ulNodes) + " nodes");
    if (c.sMessage == nullptr) {
      // A null folder is accepted here because construction checks only the numbers.
      XqSort sort(&m_key, nullptr, c.ulFiles, c.ulNodes, c.ulCache);
      EXPECT_EQ(sort.GetCache(), c.ulCacheAfter);
    } else {
      // FailureDetails joins the message, class and call path with '|'.
      EXPECT_EQ(xqtest::FailureDetails([&] { XqSort sort(&m_key, nullptr, c.ulFiles, c.ulNodes, c.ulCache); }),
                std::string(c.sMessage) + "|XqSort|Constructor of XqSort");
    }
  }
  // With two or three files even a single run is refused early, not late.
  VectorInput input({Record(1, 1)});
  VectorOutput output;
  // MessageOf returns only the message text.
  EXPECT_EQ(xqtest::MessageOf([&] {
              XqSort sort(&m_key, m_sDir.c_str(), 3, 4, 0);
              sort.Sort(input, output, gXqNullProgress);
            }),
            "XqSort needs at least 4 temporary files; 3 is too few");
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SortTest, BuilderAndConsolidatorRefuseWhatTheyCannotDo) {
  // Three heap elements is below the minimum of four.
  EXPECT_EQ(xqtest::MessageOf([] { XqSortRunBuilder b(3, 8); }),
            "Asked for a heap size of 3, but must have at least 4 elements in the heap");
  EXPECT_EQ(xqtest::MessageOf([] {
              XqSortRunBuilder b(4, 8);
              VectorOutput out;
              uint32_t n = 0;
              // The builder has been given no records, so there is nothing to output.
              b.OutputSingleRun(&out, nullptr, n);
            }),
            "Cannot output a run with no data");
  EXPECT_EQ(xqtest::MessageOf([] { XqSortRunConsolidator c(1, 8); }), "Need at least two files to consolidate");
  EXPECT_EQ(xqtest::MessageOf([] { XqSortRunConsolidator c(2, 0); }), "Record length must be nonzero");
  VectorInput a({}), b({}), c({});
  // The consolidator is set for 8-byte records, and the VectorInput reports kLength = 12.
  XqSortRunConsolidator wrongLength(2, 8);
  EXPECT_EQ(xqtest::MessageOf([&] { wrongLength.AddInput(&a); }),
            "Input has a record length of \"12\", but XqSortRunConsolidator is set for a record length of \"8\"");
  XqSortRunConsolidator two(2, kLength);
  two.AddInput(&a);
  two.AddInput(&b);
  // A third input goes past the two that the constructor allowed.
  EXPECT_EQ(xqtest::MessageOf([&] { two.AddInput(&c); }), "Consolidator only set up to handle at most 2 inputs");
  EXPECT_EQ(xqtest::MessageOf([&] { XqSortIOWrapper w(m_tmp.Path("x").c_str(), 0, 8192, true, true); }),
            "Records need to have a length; length of zero is illegal");
}

TEST_F(SortTest, CancelInEveryPhaseStopsWithNoFileLeft) {
  std::vector<std::string> records;
  std::mt19937 rng(3);
  // 20000 random keys with a 16-node heap give enough work for each phase to ask to continue at
  // least twice.
  for (uint32_t i = 0; i < 20000; ++i) records.push_back(Record(rng() % 100000, i));
  struct Case {
    const char* sPhase;
    const char* sMessage;
    const char* sClass;
  } cases[] = {
      {"Creating run", "Build phase of sort halted by user", "XqSortRunBuilder"},
      {"Merging", "Merge phase of sort halted by user", "XqSortRunConsolidator"},
      {"Outputting", "Merge phase of sort halted by user", "XqSortRunConsolidator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sPhase);
    VectorInput input(records);
    VectorOutput output;
    // Stops at the second continue check inside the named phase.
    CancelIn progress(c.sPhase, 2);
    XqSort sort(&m_key, m_sDir.c_str(), 8, 16, 0);
    try {
      sort.Sort(input, output, progress);
      ADD_FAILURE() << "not cancelled";
    } catch (XqSortCanceledException& e) {
      EXPECT_STREQ(e.GetErrorMessage(), c.sMessage);
      EXPECT_STREQ(e.GetClassName(), c.sClass);
      EXPECT_EQ(e.GetLevel(), 3);
    }
    // No phase reaches EndOutput once it has been cancelled, not even the output phase.
    EXPECT_EQ(output.m_iEnds, 0);
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(SortTest, AFailingOutputLeavesNoFileBehind) {
  std::vector<std::string> records;
  // 3001 is prime and does not divide 7919, so the 3000 keys are all different and arrive
  // scattered.
  for (uint32_t i = 0; i < 3000; ++i) records.push_back(Record((i * 7919u) % 3001u, i));
  VectorInput input(records);
  VectorOutput output;
  // The output fails halfway through.
  output.m_iFailAt = 1500;
  XqSort sort(&m_key, m_sDir.c_str(), 8, 8, 0);
  EXPECT_EQ(xqtest::MessageOf([&] { sort.Sort(input, output, gXqNullProgress); }), "disk full (simulated)");
  EXPECT_TRUE(TempFiles().empty());
  // The same object sorts again afterwards.
  VectorInput again(records);
  VectorOutput fine;
  // The object must sort again correctly after a failure, so a failed Sort must leave it in a
  // state it can reuse.
  sort.Sort(again, fine, gXqNullProgress);
  ExpectSortedPermutation(records, fine.m_records);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SortTest, AMissingTemporaryDirectoryFailsCleanly) {
  VectorInput input({Record(2, 0), Record(1, 1)});
  VectorOutput output;
  // The path names a folder inside the test folder that is never created.
  XqSort sort(&m_key, m_tmp.Path("no such folder").c_str(), 8, 4, 0);
  // Any exception will do; only its presence is checked.
  EXPECT_NE(xqtest::MessageOf([&] { sort.Sort(input, output, gXqNullProgress); }), xqtest::kNoException);
  EXPECT_TRUE(output.m_records.empty());
  // No record reached the output, and nothing was created in the test folder.
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
