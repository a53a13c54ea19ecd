// Every result of every cohort of the sample session, under each calculation
// the main window can ask for, against the numbers and texts the engine gave
// when they were recorded: results to 1e-12 relative (the numerical standard
// errors, difference quotients, to 1e-7), the index report and the diagnostic
// lines byte for byte. A change of the engine's arithmetic
// (order of operations, faster powers, threads) must keep them.
//
// To record the file again after an intended change of the results, run this
// test with VELMORA_GOLDEN_OUT set to the file to write
// (tests/engine/golden/sample_session.txt).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "csvfile.h"
#include "diagnostics.h"
#include "pLook.h"
#include "pLookCSV.h"
#include "xqinit.h"
#include "xqtestsupport.h"

namespace {

const std::string kData = VELMORA_SOURCE_DIR "/data/data.txt";
const std::string kGolden = VELMORA_SOURCE_DIR "/tests/engine/golden/sample_session.txt";

struct Run {
  std::string sName;
  int32_t lRecord;
  int16_t iCount;
};

// The runs of consecutive records with the same Site, Sex and Race.
std::vector<Run> CohortRuns() {
  std::ifstream in(kData, std::ios::binary);
  std::string sLine;
  std::getline(in, sLine);  // names
  std::vector<Run> runs;
  int32_t lRecord = 0;
  while (std::getline(in, sLine)) {
    if (sLine.empty() || sLine == "\r") continue;
    ++lRecord;
    std::string sKey;
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
      const size_t comma = sLine.find(',', pos);
      sKey += (i ? "/" : "") + sLine.substr(pos, comma - pos);
      pos = comma + 1;
    }
    if (runs.empty() || runs.back().sName != sKey)
      runs.push_back({sKey, lRecord, 1});
    else
      ++runs.back().iCount;
  }
  return runs;
}

struct Config {
  const char* sName;
  int16_t iInitial, iPrevalence, iScheme;
  bool bAnalytical, bNumerical, bCounts, bToAge, bAllAges;
  int16_t iMinYear;
};

// What the main window asks for, and the rarer paths besides: prevalence
// variances, the all-ages variance, a lowest year of diagnosis and the
// diagnosed-up-to-age mode.
const Config kConfigs[] = {
    {"analytical groups", 1990, 2000, 0, true, false, true, false, true, 0},
    {"analytical nineteen", 1975, 2000, 1, true, false, false, false, false, 0},
    {"analytical single ages", 1985, 2004, 2, true, false, true, false, false, 0},
    {"numerical groups", 1990, 2000, 0, false, true, false, false, false, 0},
    {"plain single ages", 1995, 2000, 2, false, false, false, false, false, 1975},
    {"diagnosed up to age", 1990, 2000, 2, true, false, true, true, false, 0},
};

// Counts and populations like an import: rising with age, a row without
// population, fractions.
void Inputs(std::vector<double>& counts, std::vector<double>& counts2, std::vector<double>& population) {
  counts.assign(86, 0.0);
  counts2.assign(86, 0.0);
  population.assign(86, 0.0);
  for (int i = 0; i < 86; ++i) {
    counts[i] = 3.0 + 1.5 * i + (i % 3) * 0.25;
    counts2[i] = i < 20 ? counts[i] : 0.1 * counts[i];
    population[i] = i == 4 ? 0.0 : 40000.0 - 300.0 * i;
  }
}

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// One cohort under one configuration: named lists of numbers and named texts.
struct Result {
  std::map<std::string, std::vector<double>> numbers;
  std::map<std::string, std::string> texts;
};

std::string DiagnosticsSoFar() {
  PLookDiagnosticStream().flush();
  return xqtest::ReadFile(PLookStateFolder() / "delete.txt");
}

Result Compute(CSVFile& file, const Run& run, const Config& c, size_t& uDiagOffset) {
  std::vector<double> counts, counts2, population;
  Inputs(counts, counts2, population);
  const XqString site("Site"), sex("Sex"), race("Race"), none("");
  Result r;
  try {
    TPLook p = MakeCohort(&file, run.lRecord, c.iInitial, c.iPrevalence, c.iScheme, c.bAnalytical, c.bNumerical, true,
                          65.0, run.iCount, site, sex, race, none, c.bCounts ? counts.data() : nullptr,
                          c.bCounts ? population.data() : nullptr, nullptr, c.bToAge ? counts2.data() : nullptr,
                          c.bToAge, 19, c.iMinYear, c.bAllAges);
    const int iRows = TPLook::RowCount(c.iScheme);
    auto rows = [&](double (TPLook::*get)(int16_t) const) {
      std::vector<double> v;
      for (int i = 0; i < iRows; ++i) v.push_back((p.*get)(static_cast<int16_t>(i)));
      return v;
    };
    r.numbers["error"] = {static_cast<double>(p.GetCalcError())};
    r.numbers["index"] = rows(&TPLook::GetCompleteIndex);
    r.numbers["se"] = rows(&TPLook::GetIndexStdErr);
    if (c.bCounts) r.numbers["prevvar"] = rows(&TPLook::GetPrevalenceVariance);
    if (c.bToAge) {
      r.numbers["extindex"] = rows(&TPLook::GetExtIndex);
      r.numbers["extindexvar"] = rows(&TPLook::GetExtIndexVariance);
      r.numbers["extcov"] = rows(&TPLook::GetExtCovariance);
      r.numbers["extprevvar"] = rows(&TPLook::GetExtPrevalenceVariance);
      r.numbers["extprev"] = rows(&TPLook::GetExtPrevalence);
    }
    if (c.bAllAges) r.numbers["total"] = {p.GetTotalPrevalenceVariance()};
    if (&c == &kConfigs[0]) {
      // The tables depend on the cohort and the prevalence year alone.
      std::vector<double> rr, surv;
      for (int16_t i = 0; i < 87; ++i) rr.push_back(p.GetRelativeRisk(i));
      for (int16_t g = 0; g < 18; ++g)
        for (int16_t d = 0; d < 30; ++d) surv.push_back(p.GetSurvivalRate(g, d));
      r.numbers["rr"] = rr;
      r.numbers["survival"] = surv;
    }
    r.numbers["current"] = {p.GetPropNotCured(), p.GetScale(),     p.GetShape(),
                            p.GetAgeCoef(),      p.GetPeriodCoef(), p.GetAgeRef()};
    r.texts["report"] = p.GetReport();
  } catch (XqException& e) {
    r.texts["failure"] = e.GetErrorMessage();
  }
  const std::string sDiag = DiagnosticsSoFar();
  r.texts["diagnostics"] = sDiag.substr(std::min(uDiagOffset, sDiag.size()));
  uDiagOffset = sDiag.size();
  return r;
}

using Table = std::map<std::string, Result>;

Table ComputeAll() {
  XqInitialize();
  Table table;
  size_t uDiagOffset = DiagnosticsSoFar().size();
  const std::vector<Run> runs = CohortRuns();
  EXPECT_EQ(runs.size(), 16u);
  for (const Config& c : kConfigs) {
    CSVFile file(',', '"', nullptr, nullptr);
    file.GuessOpen(kData.c_str(), 1, true);
    for (const Run& run : runs) table[run.sName + "|" + c.sName] = Compute(file, run, c, uDiagOffset);
    file.Close();
  }
  XqShutdown();
  return table;
}

void Write(const Table& table, const std::string& sPath) {
  std::ofstream out(sPath, std::ios::binary);
  char sNumber[40];
  for (const auto& [key, result] : table) {
    out << "cohort " << key << "\n";
    for (const auto& [name, values] : result.numbers) {
      out << "n " << name;
      for (double d : values) {
        std::snprintf(sNumber, sizeof sNumber, " %.17g", d);
        out << sNumber;
      }
      out << "\n";
    }
    for (const auto& [name, text] : result.texts) out << "t " << name << " " << Escaped(text) << "\n";
  }
}

Table Read(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  Table table;
  Result* pCurrent = nullptr;
  std::string sLine;
  while (std::getline(in, sLine)) {
    if (sLine.rfind("cohort ", 0) == 0) {
      pCurrent = &table[sLine.substr(7)];
    } else if (pCurrent && sLine.rfind("n ", 0) == 0) {
      std::istringstream fields(sLine.substr(2));
      std::string sName, sValue;
      fields >> sName;
      std::vector<double>& v = pCurrent->numbers[sName];
      while (fields >> sValue) v.push_back(std::strtod(sValue.c_str(), nullptr));
    } else if (pCurrent && sLine.rfind("t ", 0) == 0) {
      const size_t blank = sLine.find(' ', 2);
      pCurrent->texts[sLine.substr(2, blank - 2)] = blank == std::string::npos ? "" : sLine.substr(blank + 1);
    }
  }
  return table;
}

bool Close(double a, double b, double dRelative = 1e-12) {
  if (a == b || (std::isnan(a) && std::isnan(b))) return true;
  return std::fabs(a - b) <= dRelative * std::max(std::fabs(a), std::fabs(b));
}

// A numerical standard error is a difference quotient (R(p + d) - R(p)) / d
// with steps d down to about 1e-7: it carries the rounding of R, 1e-16,
// magnified by 1/d, so any change of the arithmetic of R (the order of a
// sum, a series in place of a library function) moves it, by up to a few
// 1e-8 on this sample. The quotient itself is only accurate to its step:
// on every cohort here it differs from the analytical standard error by
// 4.5e-7 to 9e-5 (relative, the cohort's largest row). A tolerance of 1e-7
// lies well below that error of the method and well above the rounding.
double Tolerance(const std::string& sKey, const std::string& sName) {
  return sName == "se" && sKey.find("|numerical") != std::string::npos ? 1e-7 : 1e-12;
}

}  // namespace

TEST(SampleSession, ResultsAsRecorded) {
  // The diagnostic file of this process, in a private state folder.
  xqtest::TempDir state("velmora_golden_");
  ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);

  const Table now = ComputeAll();

  // The two standard errors of the same rows agree on every cohort, and no
  // numerical row ends in an error (below 1e-4 the halving stops on the
  // absolute tolerance while the forward quotient keeps its O(step) error).
  for (const auto& [key, result] : now) {
    const size_t bar = key.find('|');
    if (key.substr(bar + 1) != "numerical groups") continue;
    SCOPED_TRACE(key);
    const Result& analytical = now.at(key.substr(0, bar) + "|analytical groups");
    if (result.texts.count("failure")) continue;
    const std::vector<double>& n = result.numbers.at("se");
    const std::vector<double>& a = analytical.numbers.at("se");
    for (size_t r = 0; r < n.size(); ++r) {
      ASSERT_GE(n[r], 0.0) << "row " << r;
      EXPECT_NEAR(n[r], a[r], 1e-4 * a[r] + 5e-8) << "row " << r;
    }
    EXPECT_EQ(result.numbers.at("error")[0], 0.0);
  }

  if (const char* sOut = std::getenv("VELMORA_GOLDEN_OUT")) {
    Write(now, sOut);
    GTEST_SKIP() << "recorded " << sOut;
  }
  const Table recorded = Read(kGolden);
  ASSERT_EQ(recorded.size(), now.size()) << kGolden;
  double dWorst = 0.0;
  for (const auto& [key, expected] : recorded) {
    SCOPED_TRACE(key);
    auto it = now.find(key);
    ASSERT_NE(it, now.end());
    const Result& actual = it->second;
    ASSERT_EQ(actual.numbers.size(), expected.numbers.size());
    for (const auto& [name, values] : expected.numbers) {
      const std::vector<double>& got = actual.numbers.at(name);
      ASSERT_EQ(got.size(), values.size()) << name;
      for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_TRUE(Close(got[i], values[i], Tolerance(key, name)))
            << name << "[" << i << "] " << got[i] << " recorded " << values[i];
        if (values[i] != 0.0 && std::isfinite(values[i]) && Tolerance(key, name) == 1e-12)
          dWorst = std::max(dWorst, std::fabs(got[i] - values[i]) / std::fabs(values[i]));
      }
    }
    for (const auto& [name, text] : expected.texts) {
      auto t = actual.texts.find(name);
      ASSERT_NE(t, actual.texts.end()) << name;
      EXPECT_EQ(Escaped(t->second), text) << name;
    }
    EXPECT_EQ(actual.texts.size(), expected.texts.size());
  }
  std::printf("largest relative difference from the recorded results: %.3g\n", dWorst);
}
