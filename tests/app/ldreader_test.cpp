// The limited-duration reader on its own: the shipped sample export, and
// damaged pairs of files that must be refused with a message naming the
// file, the line and what was expected.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "ldReader.h"
#include "limDurFixture.h"
#include "xqini.h"
#include "xqtestsupport.h"

namespace {

// Splits at line feeds and drops one trailing carriage return per line, so CR LF and LF texts give
// the same lines; a last line without an end still counts, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Ends every line with CR LF, the last one included, so Joined(Lines(t)) gives back t when t uses
// CR LF throughout and ends with one.
std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& line : lines) s += line + "\r\n";
  return s;
}

// Each test gets its own temporary folder, and the fixture loads the shipped sample export from
// the source tree afresh for every test.
class LdReaderTest : public ::testing::Test {
 protected:
  // Reads a dictionary text with its statistics text beside it.
  TLdCheck Read(const std::string& sDictionary, const std::string& sStatistics, TLdImport& imp) {
    // The statistics file always gets this name, which the expected messages quote; each call
    // overwrites both files, so several reads in one test reuse the folder.
    WriteText(dir / "sample.dic", sDictionary);
    WriteText(dir / "ldp_sample_stats.txt", sStatistics);
    const std::string sPath = (dir / "sample.dic").string();
    XqIniFile dict(sPath.c_str(), true, true, 0x301);
    return ReadLimitedDuration(dict, sPath.c_str(), imp);
  }

  TTempDir dir;
  const std::string sSampleDictionary = xqtest::ReadFile(std::filesystem::path(VELMORA_SOURCE_DIR) / "data/ldp_sample.dic");
  const std::string sSampleStatistics = xqtest::ReadFile(std::filesystem::path(VELMORA_SOURCE_DIR) / "data/ldp_sample_stats.txt");
};

}  // namespace

// The 19 counts add up to 7252, the same total the sample's all-ages row gives, so the sum check
// passes.
TEST_F(LdReaderTest, SampleExportReadsEveryAgeGroup) {
  TLdImport imp;
  imp.bVarianceOn = true;
  ASSERT_EQ(Read(sSampleDictionary, sSampleStatistics, imp), TLdCheck::kPassed);
  EXPECT_EQ(imp.lPrevYear, 2000);
  EXPECT_EQ(imp.lDuration, 25);
  EXPECT_EQ(imp.n, 19);
  EXPECT_EQ(imp.iOutput, 1);
  EXPECT_EQ(imp.lAgeColumn, 2);
  ASSERT_EQ(imp.count.size(), 19u);
  EXPECT_DOUBLE_EQ(std::accumulate(imp.count.begin(), imp.count.end(), 0.0), 7252.0);
  EXPECT_DOUBLE_EQ(imp.count[14], 1091.0);
  EXPECT_DOUBLE_EQ(imp.percent[18], 2.2135);
  EXPECT_DOUBLE_EQ(imp.population[0], 31200.0);
  EXPECT_EQ(std::string(imp.countSE[18].GetCString()), "19.8");
  EXPECT_FALSE(imp.bFractional);
  EXPECT_TRUE(imp.bShowColumns);
}

// Damaged pairs: each is refused, and the message says where and what.
TEST_F(LdReaderTest, RowsThatDoNotMatchTheDictionaryAreRefused) {
  const std::vector<std::string> dict = Lines(sSampleDictionary);
  const std::vector<std::string> stats = Lines(sSampleStatistics);
  // The line of the dictionary that holds an age group's format line.
  const auto formatLine = [&dict](const std::string& sLine) {
    // The search matches whole lines, which works because Lines has already stripped the CR; a
    // missing line fails the expectation and yields dict.size().
    const auto at = std::find(dict.begin(), dict.end(), sLine);
    EXPECT_NE(at, dict.end()) << sLine;
    return static_cast<size_t>(at - dict.begin());
  };
  // Each case edits copies of the two line lists, then names the exact message the refusal must
  // carry.
  struct Case {
    const char* sName;
    std::function<void(std::vector<std::string>&, std::vector<std::string>&)> edit;
    const char* sDetail;
  };
  const Case cases[] = {
      {"statistics file cut to 10 of 19 rows",
       [](std::vector<std::string>&, std::vector<std::string>& s) { s.resize(11); },
       "\"ldp_sample_stats.txt\" ends at line 11 after 10 of the 19 data rows that the 19 age groups of the "
       "dictionary \"sample.dic\" call for; a row for the age group \"45-49\" was expected next."},
      {"dictionary without its first age line",
       [&](std::vector<std::string>& d, std::vector<std::string>&) { d.erase(d.begin() + static_cast<std::ptrdiff_t>(formatLine("0=00"))); },
       "Line 2 of \"ldp_sample_stats.txt\" holds the age group \"00\" where \"01-04\", age group 1 of the 18 that the "
       "dictionary \"sample.dic\" lists, was expected."},
      {"dictionary without its last age line",
       [&](std::vector<std::string>& d, std::vector<std::string>&) { d.erase(d.begin() + static_cast<std::ptrdiff_t>(formatLine("18=85+"))); },
       "Line 20 of \"ldp_sample_stats.txt\" is a data row beyond the 18 age groups that the dictionary \"sample.dic\" "
       "lists."},
      {"two rows swapped",
       [](std::vector<std::string>&, std::vector<std::string>& s) { std::swap(s[5], s[6]); },
       "Line 6 of \"ldp_sample_stats.txt\" holds the age group \"20-24\" where \"15-19\", age group 5 of the 19 that "
       "the dictionary \"sample.dic\" lists, was expected."},
      {"a row beyond the age groups",
       [](std::vector<std::string>&, std::vector<std::string>& s) { s.push_back(s[19]); },
       "Line 22 of \"ldp_sample_stats.txt\" is a data row beyond the 19 age groups that the dictionary \"sample.dic\" "
       "lists."},
      {"a count that disagrees with the all-ages row",
       [](std::vector<std::string>&, std::vector<std::string>& s) { s[15] = "0\t65-69\t1,191\t33.0\t1.3129%\t0.0397\t83,100"; },
       "The counts of the 19 age groups of \"ldp_sample_stats.txt\" add up to 7352, but its all-ages row (line 21) "
       "gives 7252."},
      {"a row without its population",
       [](std::vector<std::string>&, std::vector<std::string>& s) { s[3] = "0\t05-09\t1\t1.0\t0.0006%\t0.0006"; },
       "Line 4 of \"ldp_sample_stats.txt\" has 6 fields; the dictionary \"sample.dic\" puts the Population in field "
       "7."},
  };
  // Every case starts from fresh copies, so no edit carries over to the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    std::vector<std::string> d = dict;
    std::vector<std::string> s = stats;
    c.edit(d, s);
    TLdImport imp;
    ASSERT_EQ(Read(Joined(d), Joined(s), imp), TLdCheck::kRowsMismatch);
    EXPECT_EQ(imp.sDetail, c.sDetail);
    // The message built from the result and the import must repeat the detail word for word.
    const TLdMessage message = LdMessageOf(TLdCheck::kRowsMismatch, imp);
    EXPECT_EQ(message.sText, c.sDetail);
    EXPECT_EQ(message.sCaption, "Incorrect File Format");
  }

  // Blank lines, a total line in the middle and codes in place of labels are
  // no damage: the rows are still one per age group, in order.
  std::vector<std::string> s = stats;
  // The blank line goes in before the subtotal at a lower index. The other order would shift the
  // blank line off the place the index mapping below expects.
  s.insert(s.begin() + 10, "");
  s.insert(s.begin() + 5, "9\tsubtotal\t0\t0\t0%\t0\t0");
  for (size_t i = 1; i <= 19; ++i) {
    // Data row i moves by one for each inserted line before it: rows 1 to 4 stay, rows 5 to 9 move
    // one down, and rows 10 on move two. For example, row 10 (group 9) ends up at index 12.
    const size_t at = i < 5 ? i : i < 10 ? i + 1 : i + 2;
    ASSERT_EQ(s[at].substr(0, 2), "0\t");
    // Replaces the label up to the next tab with the group's number, so "65-69" in row 15 becomes
    // "14".
    s[at].replace(2, s[at].find('\t', 2) - 2, std::to_string(i - 1));
  }
  TLdImport imp;
  EXPECT_EQ(Read(sSampleDictionary, Joined(s), imp), TLdCheck::kPassed) << imp.sDetail;
  // The unchanged total shows that neither the blank line nor the subtotal counted as a row.
  EXPECT_DOUBLE_EQ(std::accumulate(imp.count.begin(), imp.count.end(), 0.0), 7252.0);
}
