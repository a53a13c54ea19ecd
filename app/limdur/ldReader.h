// The reader of a limited-duration prevalence export, as a registry
// statistics package writes it: a dictionary file in ini form that describes
// the export and names the statistics file, and that file, one text row per
// age group (two per group for a diagnosed-up-to-age export, told apart by a
// selector column). ReadLimitedDuration checks the pair and reads the rows
// into per-age arrays, or says which check failed and why.
//
// The rows are checked against what the dictionary and the file say of
// themselves: one row per age group of the dictionary's age format, in its
// order and with its labels, and counts that add up to the file's own
// all-ages row. Nothing read from either file sizes an array or indexes one
// unchecked. Plain C++ over the library's foundation: no window is needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xqstring.h"

class XqIniFile;

// The checks that end an import with a message to the user, in the order
// they are made.
enum class TLdCheck {
  kPassed,
  kNotAnImportFile,
  kNoStatisticsFile,
  kSeveralCohorts,
  kNotChildhood,
  kNoData,
  kIncorrectFormat,
  kTooFewAgeGroups,
  // The rows do not match the dictionary or the file's own totals; the
  // result's detail names the file, the line and what was expected.
  kRowsMismatch,
};

// The message box of a failed check: its text and caption.
struct TLdMessage {
  std::string sText;
  std::string sCaption;
};

// Everything an import takes from the two files.
struct TLdImport {
  // Inputs: a diagnosed-up-to-age import (two rows per age group), and
  // whether standard errors are asked for (the limited-duration columns of
  // the results are shown only then).
  bool bChildhood = false;
  bool bVarianceOn = false;

  // The years and the age grouping.
  int32_t lPrevYear = 0;
  int32_t lDuration = 0;
  int n = 0;        // age groups: the lines of the age format
  int iOutput = 0;  // the age-group output they make: 0 eighteen groups, 1 nineteen, 2 single ages
  // Columns of the statistics file (from 1; 0 when not named).
  int32_t lPercent = 0, lPercentSE = 0, lCount = 0, lCountSE = 0, lPopulation = 0, lLost = 0, lSelector = 0;
  int32_t lAgeColumn = 0;
  // Per age group, n entries each when the column is named, else empty. The
  // first array of a pair holds the plain (or selector-0) rows, the second
  // the selector-1 rows of a diagnosed-up-to-age import.
  std::vector<double> percent, percent2, count, count2, population, lost;
  std::vector<XqString> percentSE, countSE;
  bool bFractional = false;   // some count has decimals
  bool bShowColumns = false;  // the limited-duration columns are to be shown

  // The dictionary as given, the statistics file as its "Output filename"
  // names it and as found, and the detail of a kRowsMismatch (or of what a
  // kIncorrectFormat expected).
  std::string sDictionaryFile;
  std::string sStatisticsName;
  std::string sStatisticsFile;
  std::string sDetail;

  bool HasStatistics() const { return lPercent > 0 || lCount > 0; }
};

// Reads and checks the dictionary (open, all sections loaded; its path is
// used to find a relatively named statistics file beside it and to name it
// in messages) and the statistics file it names. kPassed with no statistic
// column named (HasStatistics false) takes only the years and the grouping.
// Failures of the library while reading are XqExceptions.
TLdCheck ReadLimitedDuration(XqIniFile& dictionary, const char* sDictionaryPath, TLdImport& imp);

// The message the user gets for a failed check.
TLdMessage LdMessageOf(TLdCheck check, const TLdImport& imp);

// Field texts of a statistics file as numbers: a percent loses a trailing
// flag character and "%"; a count (or a population) loses its thousands
// commas. What is left, blanks around it allowed, must be a decimal number:
// false for any other text (such as "n/a" or an empty field), which is no
// count of 0.
bool LdPercentValue(const char* sField, double& dValue);
bool LdCountValue(const char* sField, double& dValue);
