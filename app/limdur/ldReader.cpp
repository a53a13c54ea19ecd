#include "ldReader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "xqini.h"
#include "xqio.h"
#include "xqiointerface.h"
#include "xqtokenizer.h"

namespace {

// The age groupings the engine computes: 18 and 19 groups, and single ages
// 0 to 84 with 85+.
constexpr int kSingleAges = 86;

// A text that is a decimal number and nothing else, blanks around it
// allowed, read in the C locale.
bool WholeNumber(const char* sText, double& dValue) {
  const char* pEnd = sText + std::strlen(sText);
  while (*sText == ' ' || *sText == '\t') ++sText;
  while (pEnd > sText && (pEnd[-1] == ' ' || pEnd[-1] == '\t')) --pEnd;
  if (*sText == '+') ++sText;
  if (sText == pEnd) return false;
  double d = 0.0;
  const auto result = std::from_chars(sText, pEnd, d, std::chars_format::general);
  if (result.ec != std::errc() || result.ptr != pEnd || !std::isfinite(d)) return false;
  dValue = d;
  return true;
}

// A decimal integer at the start of a text, after blanks and an optional
// sign; digits up to the first other character count, none reads as 0.
int32_t LeadingInteger(const char* sText) {
  while (*sText == ' ') ++sText;
  bool bNegative = false;
  if (*sText == '+' || *sText == '-') bNegative = *sText++ == '-';
  int64_t llValue = 0;
  for (; *sText >= '0' && *sText <= '9'; ++sText) {
    llValue = llValue * 10 + (*sText - '0');
    if (llValue > std::numeric_limits<int32_t>::max()) llValue = std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(bNegative ? -llValue : llValue);
}

// Whether a text is an optional sign and digits only, and its value.
bool WholeInteger(const std::string& s, int64_t& llValue) {
  if (s.empty() || s.size() > 18) return false;
  const char* p = s.data();
  const char* pEnd = p + s.size();
  if (*p == '+') ++p;
  const auto result = std::from_chars(p, pEnd, llValue);
  return result.ec == std::errc() && result.ptr == pEnd;
}

std::string Trimmed(const char* sText) {
  std::string s(sText);
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The column number a "Prevalence Page Variables" key carries: the text after
// its first three characters, up to cStop, read as a decimal integer.
int32_t ColumnOfKey(const char* sKey, char cStop) {
  const XqString sFullKey(sKey);
  if (sFullKey.GetLength() <= 3) return 0;
  const uint32_t ulStop = sFullKey.Find(cStop, 3);
  const int32_t lCount = ulStop == XqString::kNotFound ? -1 : static_cast<int32_t>(ulStop - 3);
  return LeadingInteger(sFullKey.GetSubstring(3, lCount).GetCString());
}

std::string FileNameOf(const std::string& sPath) { return std::filesystem::path(sPath).filename().string(); }

// One age group of the dictionary's age format: its code (the key) and its
// label (the value).
struct TAgeGroup {
  std::string sCode;
  std::string sLabel;

  // A row's age field names the group by its label or its code; codes are
  // compared as numbers, so that "01" and "1" agree.
  bool Matches(const std::string& sField) const {
    if (sField == sLabel || sField == sCode) return true;
    int64_t a = 0, b = 0;
    return WholeInteger(sField, a) && WholeInteger(sCode, b) && a == b;
  }
};

class TLdReader {
 public:
  TLdReader(XqIniFile& dictionary, const char* sDictionaryPath)
      : m_dict(dictionary), m_sDictionaryPath(sDictionaryPath != nullptr ? sDictionaryPath : "") {}

  TLdCheck Read(TLdImport& imp) try {
    // The file pair.
    imp.sDictionaryFile = m_sDictionaryPath;
    XqIniSection* pOptions = m_dict.GetSection("Session Options");
    if (!(XqString(pOptions->GetString("Type", "")) == "Limited-Duration Prevalence")) return TLdCheck::kNotAnImportFile;
    imp.sDictionaryFile = m_sDictionaryPath;
    imp.sStatisticsName = m_dict.GetSection("System")->GetString("Output filename", "");
    imp.sStatisticsFile = StatisticsPath(imp.sStatisticsName.c_str());
    if (imp.sStatisticsFile.empty()) return TLdCheck::kNoStatisticsFile;

    // One cohort: the age format, and for a diagnosed-up-to-age import the
    // selector's format.
    int iFormats = 0;
    for (int32_t k = m_dict.GetSectionIndex("[Format=", 1, true); k >= 0 && iFormats < 2;
         k = m_dict.GetSectionIndex("[Format=", k + 1, true)) {
      if (std::strcmp(m_dict.GetSectionName(k), "[Format=Page type]") == 0) continue;
      if (m_dict.GetSection(k)->GetNumLines() >= 2) ++iFormats;
    }
    if (iFormats == 2 && !imp.bChildhood) return TLdCheck::kSeveralCohorts;
    if (iFormats == 1 && imp.bChildhood) return TLdCheck::kNotChildhood;

    m_io.Open(imp.sStatisticsFile.c_str(), XqIOInterface::kRead);
    if (m_io.IsEOF()) return TLdCheck::kNoData;

    // The age variable; the line before it names its format.
    const int32_t lVariables = m_dict.GetSectionIndex("Prevalence Page Variables");
    m_pVariables = lVariables >= 0 ? m_dict.GetSection(lVariables) : nullptr;
    const int32_t lLines = m_pVariables != nullptr ? m_pVariables->GetNumLines() : 0;
    int32_t lAge = 0;
    while (lAge < lLines && !BeginsAge(m_pVariables->GetLine(lAge)->GetValue())) ++lAge;
    if (lAge >= lLines || lAge == 0) {
      imp.sDetail = "Its section [Prevalence Page Variables] should name the age variable (a value beginning with "
                    "\"Age recode\" or \"Age at diagnosis\") after the line that names its format.";
      return TLdCheck::kIncorrectFormat;
    }
    XqString sFormat("Format=");
    sFormat << m_pVariables->GetLine(lAge - 1)->GetValue();
    imp.lAgeColumn = ColumnOfKey(m_pVariables->GetLine(lAge)->GetKey(), 'N');

    // Years and age groups. Only the three groupings the engine computes are
    // taken, so that every per-age array matches the rows of the run.
    imp.lPrevYear = pOptions->GetInt("PrevDateYear", 0);
    imp.lDuration = pOptions->GetInt("PrevDuration", 0);
    const int32_t lFormat = m_dict.GetSectionIndex(sFormat.GetCString());
    imp.n = lFormat >= 0 ? m_dict.GetSection(lFormat)->GetNumLines() : 0;
    if (imp.n < 18) return TLdCheck::kTooFewAgeGroups;
    if (imp.n != 18 && imp.n != 19 && imp.n != kSingleAges) {
      imp.sDetail = "Its age format [" + std::string(sFormat.GetCString()) + "] lists " + std::to_string(imp.n) +
                    " age groups, where 18, 19 or 86 were expected.";
      return TLdCheck::kIncorrectFormat;
    }
    imp.iOutput = imp.n == 18 ? 0 : imp.n == 19 ? 1 : 2;
    m_groups.clear();
    const XqIniSection* pAgeFormat = m_dict.GetSection(lFormat);
    for (int32_t l = 0; l < imp.n; ++l) {
      const XqIniLine* pLine = pAgeFormat->GetLine(l);
      m_groups.push_back({Trimmed(pLine->GetKey()), Trimmed(pLine->GetValue())});
    }
    // The years go into edits of four characters and the duration into one
    // of three; a value that does not fit would be cut there.
    const int64_t llInitial = static_cast<int64_t>(imp.lPrevYear) - imp.lDuration;
    if (imp.lPrevYear < -999 || imp.lPrevYear > 9999 || llInitial < -999 || llInitial > 9999 || imp.lDuration < -99 ||
        imp.lDuration > 999) {
      imp.sDetail = "Its \"PrevDateYear\" " + std::to_string(imp.lPrevYear) + " and \"PrevDuration\" " +
                    std::to_string(imp.lDuration) + " in [Session Options] are no prevalence year and duration.";
      return TLdCheck::kIncorrectFormat;
    }

    // Layout of the statistics file.
    XqIniSection* pExport = m_dict.GetSection("Export Options");
    const XqString sDelimiter(pExport->GetString("Field delimiter", ""));
    const char* sSplit = " ";
    if (sDelimiter == "tab") sSplit = "\t";
    if (sDelimiter == "comma") sSplit = ",";
    if (sDelimiter == "semi-colon") sSplit = ";";
    const bool bNamesLine = pExport->GetBool("Variable names included", false);

    FindStatisticColumns(imp);
    if (!imp.HasStatistics()) return TLdCheck::kPassed;
    const size_t n = static_cast<size_t>(imp.n);
    if (imp.lPercent > 0) imp.percent.assign(n, 0.0), imp.percent2.assign(n, 0.0);
    if (imp.lCount > 0) imp.count.assign(n, 0.0), imp.count2.assign(n, 0.0);
    if (imp.lPopulation > 0 || (imp.lCount > 0 && imp.lPercent > 0)) imp.population.assign(n, 0.0);
    if (imp.lLost > 0) imp.lost.assign(n, 0.0);
    if (imp.lPercentSE > 0) imp.percentSE.assign(n, XqString());
    if (imp.lCountSE > 0) imp.countSE.assign(n, XqString());
    FindSelectorColumn(imp);
    if (imp.bChildhood && imp.lSelector <= 0)
      return Mismatch(imp, "The dictionary \"%s\" names no selector column (a second \"Age at diagnosis\" variable), "
                           "which a diagnosed-up-to-age import needs to tell its two rows per age group apart.",
                      FileNameOf(m_sDictionaryPath).c_str());
    return ReadRows(imp, sSplit, bNamesLine);
  }
  XQ_CATCH("Read()", "TLdReader")

 private:
  static bool BeginsAge(const char* sValue) {
    const XqString s(sValue);
    return s.BeginsWith("Age recode") || s.BeginsWith("Age at diagnosis");
  }

  static bool IsAgeColumn(const char* sValue) {
    return std::strcmp(sValue, "Age recode with single ages and 85+") == 0 ||
           std::strcmp(sValue, "Age at diagnosis") == 0;
  }

  // The statistics file as named; a relative name that is not found from the
  // current folder is looked for beside the dictionary. Only a regular file
  // counts: a device or a folder holds no export. Empty when missing.
  std::string StatisticsPath(const char* sName) const {
    if (*sName == '\0') return {};
    const auto regular = [](const std::string& s) {
      std::error_code ec;
      return XqIOInterface::Exists(s.c_str()) && std::filesystem::is_regular_file(s, ec);
    };
    if (regular(sName)) return sName;
    const std::filesystem::path name(sName);
    if (name.is_relative()) {
      const std::string sBeside = (std::filesystem::path(m_sDictionaryPath).parent_path() / name).string();
      if (regular(sBeside)) return sBeside;
    }
    return {};
  }

  // Statistic columns, from the first "Crude Percent" or "Count" line on.
  void FindStatisticColumns(TLdImport& imp) const {
    const int32_t lLines = m_pVariables->GetNumLines();
    int32_t l = 0;
    while (l < lLines && std::strcmp(m_pVariables->GetLine(l)->GetValue(), "Crude Percent") != 0 &&
           std::strcmp(m_pVariables->GetLine(l)->GetValue(), "Count") != 0)
      ++l;
    for (; l < lLines; ++l) {
      const XqIniLine* pLine = m_pVariables->GetLine(l);
      const XqString sValue(pLine->GetValue());
      int32_t* pColumn = nullptr;
      if (sValue == "Crude Percent") pColumn = &imp.lPercent;
      if (sValue == "Standard Error (Percent)") pColumn = &imp.lPercentSE;
      if (sValue == "Count") pColumn = &imp.lCount;
      if (sValue == "Standard Error (Count)") pColumn = &imp.lCountSE;
      if (sValue == "Population") pColumn = &imp.lPopulation;
      if (sValue == "Lost") pColumn = &imp.lLost;
      if (pColumn != nullptr) *pColumn = ColumnOfKey(pLine->GetKey(), 'N');
    }
  }

  // The first age column is the age-group variable; a later one is the
  // selector of a diagnosed-up-to-age import.
  void FindSelectorColumn(TLdImport& imp) const {
    bool bFirst = true;
    for (int32_t l = 0; l < m_pVariables->GetNumLines(); ++l) {
      const XqIniLine* pLine = m_pVariables->GetLine(l);
      if (!IsAgeColumn(pLine->GetValue())) continue;
      if (!bFirst) imp.lSelector = ColumnOfKey(pLine->GetKey(), 'B');
      bFirst = false;
    }
  }

  TLdCheck Mismatch(TLdImport& imp, const char* sFormat, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, sFormat);
    char sBuffer[1024];
    std::vsnprintf(sBuffer, sizeof sBuffer, sFormat, args);
    va_end(args);
    imp.sDetail = sBuffer;
    return TLdCheck::kRowsMismatch;
  }

  // Every data row of the file (a line that begins with "0"): one per age
  // group, or for a diagnosed-up-to-age import two, selector 0 then 1, each
  // with the group's label in the age column. Other lines are not data; one
  // whose age field begins with "All" is the file's all-ages row, whose count
  // the groups' counts must add up to.
  TLdCheck ReadRows(TLdImport& imp, const char* sSplit, bool bNamesLine) {
    XqStringTokenizer fields("", sSplit);
    const std::string sStats = FileNameOf(imp.sStatisticsFile);
    const std::string sDict = FileNameOf(m_sDictionaryPath);
    const int iPerGroup = imp.bChildhood ? 2 : 1;
    const int iWanted = iPerGroup * imp.n;
    struct Column {
      int32_t lNumber;
      const char* sName;
    };
    const Column columns[] = {{imp.lAgeColumn, "age group"}, {imp.lPercent, "Crude Percent"},
                              {imp.lPercentSE, "Standard Error (Percent)"}, {imp.lCount, "Count"},
                              {imp.lCountSE, "Standard Error (Count)"}, {imp.lPopulation, "Population"},
                              {imp.lLost, "Lost"}, {imp.bChildhood ? imp.lSelector : 0, "selector"}};

    XqString sLine;
    int iLine = 0;
    // A line the library cannot read as text (binary content, a lone CR)
    // ends the import with a message that says where and what was expected.
    std::string sReadError;
    const auto readLine = [&] {
      try {
        m_io.ReadLine(sLine);
        ++iLine;
        return true;
      } catch (XqException& e) {
        sReadError = e.GetErrorMessage() != nullptr ? e.GetErrorMessage() : "";
        return false;
      }
    };
    const auto unreadable = [&] {
      return Mismatch(imp, "Line %d of the statistics file \"%s\" (named by the dictionary \"%s\") cannot be read as "
                           "text: %s. The file should be text, one line per age group, lines ended by LF or CR LF.",
                      iLine + 1, sStats.c_str(), sDict.c_str(), sReadError.c_str());
    };
    if (bNamesLine && !m_io.IsEOF()) {
      if (!readLine()) return unreadable();
    }
    int iRows = 0;
    bool bTotal = false;
    int iTotalLine = 0;
    double dTotal = 0.0;
    while (!m_io.IsEOF()) {
      if (!readLine()) return unreadable();
      if (sLine.IsEmpty()) continue;
      fields.SetString(sLine.GetCString());
      const uint32_t ulFields = fields.GetNumTokens();
      const auto field = [&fields](int32_t lColumn) { return XqString(*fields.GetToken(lColumn - 1)); };
      if (sLine[0] != '0') {
        if (!bTotal && imp.lAgeColumn > 0 && imp.lCount > 0 &&
            static_cast<uint32_t>(std::max(imp.lAgeColumn, imp.lCount)) <= ulFields) {
          const std::string sAge = Trimmed(field(imp.lAgeColumn).GetCString());
          if (sAge.size() >= 3 && (sAge[0] == 'A' || sAge[0] == 'a') && (sAge[1] == 'l' || sAge[1] == 'L') &&
              (sAge[2] == 'l' || sAge[2] == 'L')) {
            bTotal = true;
            iTotalLine = iLine;
            // A total that is no number checks nothing.
            bTotal = LdCountValue(field(imp.lCount).GetCString(), dTotal);
          }
        }
        continue;
      }

      if (iRows >= iWanted)
        return Mismatch(imp, "Line %d of \"%s\" is a data row beyond the %d age groups that the dictionary \"%s\" lists.",
                        iLine, sStats.c_str(), imp.n, sDict.c_str());
      for (const Column& column : columns) {
        if (column.lNumber > 0 && static_cast<uint32_t>(column.lNumber) > ulFields)
          return Mismatch(imp, "Line %d of \"%s\" has %u fields; the dictionary \"%s\" puts the %s in field %d.", iLine,
                          sStats.c_str(), static_cast<unsigned>(ulFields), sDict.c_str(), column.sName,
                          static_cast<int>(column.lNumber));
      }
      const size_t g = static_cast<size_t>(iRows / iPerGroup);
      const TAgeGroup& group = m_groups[g];
      if (imp.lAgeColumn > 0) {
        const std::string sAge = Trimmed(field(imp.lAgeColumn).GetCString());
        if (!group.Matches(sAge))
          return Mismatch(imp, "Line %d of \"%s\" holds the age group \"%s\" where \"%s\", age group %d of the %d that "
                               "the dictionary \"%s\" lists, was expected.",
                          iLine, sStats.c_str(), sAge.c_str(), group.sLabel.c_str(), static_cast<int>(g) + 1, imp.n,
                          sDict.c_str());
      }
      int32_t lSelector = 0;
      if (imp.bChildhood) {
        const std::string sSelector = Trimmed(field(imp.lSelector).GetCString());
        int64_t llSelector = 0;
        if (!WholeInteger(sSelector, llSelector))
          return Mismatch(imp, "Line %d of \"%s\", field %d (selector): \"%s\" is not a number; the dictionary \"%s\" "
                               "puts the selector (0 or 1) in that field.",
                          iLine, sStats.c_str(), static_cast<int>(imp.lSelector), sSelector.c_str(), sDict.c_str());
        lSelector = static_cast<int32_t>(std::clamp<int64_t>(llSelector, std::numeric_limits<int32_t>::min(),
                                                             std::numeric_limits<int32_t>::max()));
        const int32_t lExpected = iRows % 2;
        if (lSelector != lExpected)
          return Mismatch(imp, "Line %d of \"%s\" has the selector %d where %d was expected: each age group needs a row "
                               "with the selector 0 followed by one with the selector 1.",
                          iLine, sStats.c_str(), static_cast<int>(lSelector), static_cast<int>(lExpected));
      }

      // Plain rows and selector-0 rows go to the first array of a pair,
      // selector-1 rows to the second.
      const auto store = [&](std::vector<double>& first, std::vector<double>& second, double dValue) {
        (lSelector == 0 ? first : second)[g] = dValue;
      };
      // Every statistic of the row is a number: a cell that is not is
      // refused where it stands, never read as 0.
      double dPercent = 0.0, dCount = 0.0, dPopulation = 0.0, dLost = 0.0;
      const struct {
        int32_t lColumn;
        const char* sName;
        bool (*read)(const char*, double&);
        double* pValue;
      } numbers[] = {{imp.lPercent, "Crude Percent", LdPercentValue, &dPercent},
                     {imp.lCount, "Count", LdCountValue, &dCount},
                     {imp.lPopulation, "Population", LdCountValue, &dPopulation},
                     {imp.lLost, "Lost", LdCountValue, &dLost}};
      for (const auto& number : numbers) {
        if (number.lColumn <= 0) continue;
        const XqString sCell = field(number.lColumn);
        if (!number.read(sCell.GetCString(), *number.pValue))
          return Mismatch(imp, "Line %d of \"%s\", field %d (%s): \"%s\" is not a number. The dictionary \"%s\" puts "
                               "the %s of each age group in that field; a cell without a number cannot be read as 0.",
                          iLine, sStats.c_str(), static_cast<int>(number.lColumn), number.sName, sCell.GetCString(),
                          sDict.c_str(), number.sName);
      }
      if (imp.lPercent > 0) {
        store(imp.percent, imp.percent2, dPercent);
        if (imp.lPercentSE > 0) {
          imp.percentSE[g] = field(imp.lPercentSE);
          imp.percentSE[g].RemoveAll(',');
        }
      }
      if (imp.lCount > 0) {
        XqString sCount = field(imp.lCount);
        sCount.RemoveAll(',');
        store(imp.count, imp.count2, dCount);
        // Counts with decimals anywhere are shown with their decimals.
        if (sCount.Find('.') != XqString::kNotFound) imp.bFractional = true;
        if (imp.lCountSE > 0) {
          imp.countSE[g] = field(imp.lCountSE);
          imp.countSE[g].RemoveAll(',');
        }
      }
      if (imp.lPopulation > 0) {
        imp.population[g] = dPopulation;
      } else if (imp.lCount > 0 && imp.lPercent > 0) {
        imp.population[g] = imp.percent[g] > 0.0 ? imp.count[g] / imp.percent[g] * 100.0 : 0.0;
      }
      if (imp.lLost > 0) imp.lost[g] = dLost;
      if (imp.lCount > 0 && (imp.lPercent > 0 || imp.lPopulation > 0) && imp.bVarianceOn) imp.bShowColumns = true;
      ++iRows;
    }

    if (iRows < iWanted) {
      const TAgeGroup& next = m_groups[static_cast<size_t>(iRows / iPerGroup)];
      return Mismatch(imp, "\"%s\" ends at line %d after %d of the %d data rows that the %d age groups of the dictionary "
                           "\"%s\" call for; a row for the age group \"%s\" was expected next.",
                      sStats.c_str(), iLine, iRows, iWanted, imp.n, sDict.c_str(), next.sLabel.c_str());
    }
    if (bTotal && !imp.bChildhood && imp.lCount > 0) {
      double dSum = 0.0;
      for (double d : imp.count) dSum += d;
      // Counts are exported rounded: each group may be off by half its last digit.
      const double dTolerance = (imp.bFractional ? 0.05 * imp.n : 0.5) + 1e-9 * std::fabs(dTotal);
      if (!(std::fabs(dSum - dTotal) <= dTolerance))
        return Mismatch(imp, "The counts of the %d age groups of \"%s\" add up to %.10g, but its all-ages row (line %d) "
                             "gives %.10g.",
                        imp.n, sStats.c_str(), dSum, iTotalLine, dTotal);
    }
    return TLdCheck::kPassed;
  }

  XqIniFile& m_dict;
  std::string m_sDictionaryPath;
  XqIniSection* m_pVariables = nullptr;
  std::vector<TAgeGroup> m_groups;
  XqIO m_io;
};

}  // namespace

TLdCheck ReadLimitedDuration(XqIniFile& dictionary, const char* sDictionaryPath, TLdImport& imp) try {
  return TLdReader(dictionary, sDictionaryPath).Read(imp);
}
XQ_CATCH("ReadLimitedDuration", "ldReader")

TLdMessage LdMessageOf(TLdCheck check, const TLdImport& imp) {
  // Each message begins with the system's text and goes on with the file
  // and what was expected of it.
  const std::string sDict = "\"" + FileNameOf(imp.sDictionaryFile) + "\"";
  switch (check) {
    case TLdCheck::kNotAnImportFile:
      return {"Dictionary file does not exist, or is not a valid Limited-Duration Prevalence import file.\n\nThe "
              "dictionary " + sDict + " should hold the line \"Type=Limited-Duration Prevalence\" in its section "
              "[Session Options].",
              "File Not Found"};
    case TLdCheck::kNoStatisticsFile:
      return {"Output file referenced in Dictionary file is not found.\n\nThe dictionary " + sDict +
                  (imp.sStatisticsName.empty()
                       ? std::string(" names no statistics file: its section [System] should name one under "
                                     "\"Output filename\".")
                       : " names \"" + imp.sStatisticsName +
                             "\" under \"Output filename\"; no such file was found, neither from the current folder "
                             "nor beside the dictionary."),
              "File Not Found"};
    case TLdCheck::kSeveralCohorts:
      return {"Only one cohort is acceptable in the Limited-Duration Prevalence file.  Please edit file so only one "
              "combination of Site/Sex/Race is included.\n\nThe dictionary " + sDict +
              " lists more than one variable with several values besides the age groups.",
              "File Not Compatible"};
    case TLdCheck::kNotChildhood:
      return {"Limited-Duration Prevalence file is not in proper format for childhood cancer analysis.\n\nThe "
              "dictionary " + sDict + " describes a plain export, one row per age group. With \"Diagnosed up to "
              "Age:\" ticked the import expects an export made for that analysis: a second age variable whose values "
              "0 and 1 give two rows per age group. Untick \"Diagnosed up to Age:\" to import this file.",
              "File Not Compatible"};
    case TLdCheck::kNoData:
      return {"Output file referenced in Dictionary file has no data.\n\nThe statistics file \"" +
                  FileNameOf(imp.sStatisticsFile) + "\" that the dictionary " + sDict +
                  " names is empty; it should hold one text line per age group.",
              "Data Not Found"};
    case TLdCheck::kTooFewAgeGroups:
      return {"Dictionary file is not valid as a Limited-Duration Prevalence import file.\n\nThe age format of the "
              "dictionary " + sDict + " lists " + std::to_string(imp.n) +
                  " age groups, where 18, 19 or 86 were expected.",
              "File Not Compatible"};
    case TLdCheck::kRowsMismatch:
      return {imp.sDetail, "Incorrect File Format"};
    case TLdCheck::kIncorrectFormat:
    case TLdCheck::kPassed:
      break;
  }
  std::string sText = "Limited Duration Prevalence import file is in an incorrect format.\n\nThe dictionary " + sDict;
  sText += imp.sDetail.empty() ? std::string(" is not as expected.") : " does not fit: " + imp.sDetail;
  return {sText, "Incorrect File Format"};
}

bool LdPercentValue(const char* sField, double& dValue) {
  XqString s(sField);
  // A flag character after the percent sign goes first; a field that ends
  // in a digit has none and keeps all its digits.
  const uint32_t ulLength = s.GetLength();
  if (ulLength > 0 && !(s[ulLength - 1] >= '0' && s[ulLength - 1] <= '9')) s.Remove(ulLength - 1, 1);
  if (s.EndsWith('%')) s.Remove(s.GetLength() - 1, 1);
  return WholeNumber(s.GetCString(), dValue);
}

bool LdCountValue(const char* sField, double& dValue) {
  XqString s(sField);
  s.RemoveAll(',');
  return WholeNumber(s.GetCString(), dValue);
}
