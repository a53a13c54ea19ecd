// Calculations on threads: the rows of one cohort, and cohorts of one run side
// by side, give the very results, report texts and diagnostic lines of a
// serial run, whatever the number of threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "memory_source.h"
#include "pLook.h"
#include "xqtestsupport.h"

namespace {

const XqString kSite("Site"), kSex("Sex"), kNone("");

// One way of running a cohort: the row scheme passed to RowCount, which standard error is computed
// (analytical, numerical or none), and the constructor's diagnosed-up-to-age and all-ages flags.
struct Mode {
  const char* name;
  int16_t scheme;
  bool analytical, numerical, toAge, allAges;
};

// CohortsSideBySideAsOneByOne picks kModes[i % 4], so its twelve cohorts run each mode three
// times.
const Mode kModes[] = {
    {"analytical single ages", 2, true, false, false, true},
    {"numerical groups", 0, false, true, false, false},
    {"plain nineteen groups", 1, false, false, false, false},
    {"diagnosed up to age", 2, true, false, true, false},
};

// Two age bands of three periods; polynomial or exponential, with a trend.
std::vector<TCohortRecord> Cohort(bool bPolynomial, double dScale) {
  // Six records, two age bands by three periods, each period with its own proportion not cured.
  std::vector<TCohortRecord> records;
  const char* bands[2][2] = {{"0", "44"}, {"45", "87"}};
  const char* periods[3][3] = {{"1890", "1959", "0.7"}, {"1960", "1994", "0.55"}, {"1995", "2004", "0.4"}};
  for (auto& band : bands) {
    for (auto& period : periods) {
      TCohortRecord r = DefaultCohortRecord();
      r["StartAge"] = band[0];
      r["EndAge"] = band[1];
      r["StartYear"] = period[0];
      r["EndYear"] = period[1];
      r["PropNotCured"] = period[2];
      // Only the band from 0 has a first character of '0', so the band from 45 gets 1.5 times the
      // scale: dScale 0.3 gives 0.3 and 0.45.
      r["Scale"] = std::to_string(band[0][0] == '0' ? dScale : dScale * 1.5);
      r["TrendBest"] = "1";
      r["CTTrend"] = "0.02";
      r["SurvCov1_2"] = "0.0002";
      if (bPolynomial) {
        r["Model"] = "Polynomial";
        const char* c[7] = {"-2", "0.9", "-0.3", "0.05", "0.02", "-0.01", "0.004"};
        for (int k = 0; k < 7; ++k) r["Inc" + std::to_string(k + 1)] = c[k];
      }
      records.push_back(r);
    }
  }
  return records;
}

// Kept at namespace scope, so the data() pointers handed to every constructor stay valid for the
// whole test; each Loaded call refills them with the same values.
std::vector<double> gCounts(86), gCounts2(86), gPopulation(86);

// A cohort constructed without calculating, its parameters loaded.
TPLook Loaded(const std::vector<TCohortRecord>& records, const Mode& m, int iThreads) {
  for (int i = 0; i < 86; ++i) {
    gCounts[i] = 5 + 2.5 * i;
    // The second counts follow the first below age 30 and are 1.5 from then on: i = 29 gives 77.5,
    // i = 30 gives 1.5.
    gCounts2[i] = i < 30 ? gCounts[i] : 1.5;
    gPopulation[i] = 30000 - 100 * i;
  }
  // Built with no source and then loaded, so the thread count and deferred diagnostics are set
  // before the parameters are loaded and before any Calculate.
  TPLook p(nullptr, 0, 1980, 2000, m.scheme, m.analytical, m.numerical, false, 65.0,
           static_cast<int16_t>(records.size()), kSite, kSex, kNone, kNone, gCounts.data(), gPopulation.data(), nullptr,
           gCounts2.data(), m.toAge, 19, 0, m.allAges);
  p.SetThreadCount(iThreads);
  p.SetDeferredDiagnostics(true);
  TMemoryParameterSource source(records);
  p.LoadParameters(&source, 1);
  return p;
}

// Every double is compared with EXPECT_EQ, so a threaded run must give bit-for-bit the numbers of
// the serial one, not merely close ones.
void ExpectSame(const TPLook& a, const TPLook& b, int16_t scheme) {
  EXPECT_EQ(a.GetCalcError(), b.GetCalcError());
  for (int16_t r = 0; r < TPLook::RowCount(scheme); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(a.GetCompleteIndex(r), b.GetCompleteIndex(r));
    EXPECT_EQ(a.GetIndexStdErr(r), b.GetIndexStdErr(r));
    EXPECT_EQ(a.GetPrevalenceVariance(r), b.GetPrevalenceVariance(r));
    EXPECT_EQ(a.GetExtIndex(r), b.GetExtIndex(r));
    EXPECT_EQ(a.GetExtPrevalence(r), b.GetExtPrevalence(r));
    EXPECT_EQ(a.GetExtPrevalenceVariance(r), b.GetExtPrevalenceVariance(r));
  }
  EXPECT_EQ(a.GetTotalPrevalenceVariance(), b.GetTotalPrevalenceVariance());
  EXPECT_STREQ(a.GetReport(), b.GetReport());
  EXPECT_EQ(a.GetDiagnostics(), b.GetDiagnostics());
  // The current survival set, as a serial run leaves it.
  EXPECT_EQ(a.GetScale(), b.GetScale());
  EXPECT_EQ(a.GetPropNotCured(), b.GetPropNotCured());
}

}  // namespace

TEST(PLookThreads, RowsOnThreadsAsSerial) {
  for (bool bPolynomial : {false, true}) {
    for (const Mode& m : kModes) {
      SCOPED_TRACE(std::string(m.name) + (bPolynomial ? ", polynomial" : ", exponential"));
      const auto records = Cohort(bPolynomial, 0.3);
      TPLook serial = Loaded(records, m, 1);
      serial.Calculate(nullptr, 0);
      ASSERT_EQ(serial.GetCalcError(), 0);
      // Only these modes are required to write diagnostic lines, which makes the comparison of
      // GetDiagnostics in ExpectSame more than a comparison of two empty texts.
      if (m.numerical || m.toAge) {
        EXPECT_FALSE(serial.GetDiagnostics().empty());
      }
      for (int iThreads : {2, 3, 8}) {
        SCOPED_TRACE(iThreads);
        TPLook parallel = Loaded(records, m, iThreads);
        parallel.Calculate(nullptr, 0);
        ExpectSame(parallel, serial, m.scheme);
      }
    }
  }
}

// Cohorts side by side, each with threads of its own or not: the results of
// one by one, failures kept per cohort, and the diagnostic lines written in
// cohort order after the run.
TEST(PLookThreads, CohortsSideBySideAsOneByOne) {
  // XDG_STATE_HOME is pointed at a temporary folder before any diagnostics are written; the test
  // reads them back from delete.txt under PLookStateFolder().
  xqtest::TempDir state("velmora_threads_");
  ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);

  std::vector<TPLook> serial, parallel;
  std::string sSerialDiagnostics;
  for (int i = 0; i < 12; ++i) {
    // Every third cohort is polynomial, and the scales differ per cohort: cohort 5 gets 0.2 + 0.1
    // = 0.3.
    const Mode& m = kModes[i % 4];
    const auto records = Cohort(i % 3 == 0, 0.2 + 0.02 * i);
    serial.push_back(Loaded(records, m, 1));
    parallel.push_back(Loaded(records, m, 0));
  }
  // One cohort fails: its records leave the ages above 40 without a set.
  std::vector<TCohortRecord> young = {DefaultCohortRecord()};
  young[0]["EndAge"] = "40";
  // Cohort 5 is swapped in both vectors alike, so the serial and parallel runs stay
  // index-for-index comparable.
  for (std::vector<TPLook>* v : {&serial, &parallel}) (*v)[5] = Loaded(young, kModes[1], 0);
  for (size_t i = 0; i < serial.size(); ++i) {
    try {
      // Only cohort 5 may throw; its diagnostic lines are still taken, and they are appended in
      // cohort order.
      serial[i].Calculate(nullptr, 0);
    } catch (XqException&) {
      EXPECT_EQ(i, 5u);
    }
    sSerialDiagnostics += serial[i].TakeDiagnostics();
  }
  ASSERT_FALSE(sSerialDiagnostics.empty());

  std::vector<TPLook*> pointers;
  for (TPLook& p : parallel) pointers.push_back(&p);
  // The same parallel cohorts are calculated twice, once with four threads and once with 0.
  for (int iThreads : {4, 0}) {
    SCOPED_TRACE(iThreads);
    PLookDiagnosticStream().flush();
    // Flushed first so that the size counts every line written so far; the text from uBefore on is
    // then this run's alone.
    const size_t uBefore = xqtest::ReadFile(PLookStateFolder() / "delete.txt").size();
    // One exception pointer per cohort, null where that cohort succeeded.
    const std::vector<std::exception_ptr> failures = CalculateCohorts(pointers, iThreads);
    ASSERT_EQ(failures.size(), parallel.size());
    for (size_t i = 0; i < parallel.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(failures[i] != nullptr, i == 5);
      if (i != 5) ExpectSame(parallel[i], serial[i], kModes[i % 4].scheme);
      // After CalculateCohorts no diagnostic lines remain on the objects; they are written to the
      // shared stream instead.
      EXPECT_TRUE(parallel[i].GetDiagnostics().empty());
    }
    PLookDiagnosticStream().flush();
    EXPECT_EQ(xqtest::ReadFile(PLookStateFolder() / "delete.txt").substr(uBefore), sSerialDiagnostics);
  }
}
