// TPLook: loading a cohort's parameter records, the incidence and survival
// models, the relative-risk and survival tables and the completeness index.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <limits>
#include <vector>

#include "pLook.h"
#include "pLookKernel.h"

namespace {

constexpr int kLastAge = TPLook::kAgeEntries - 1;  // 87, the age that stands for 85+

// The line of the file (as an editor numbers lines) on which the field iField
// of record lRecord, the current record, begins; with iField below 0 the
// line the record begins on. 0 when the source cannot tell.
int32_t LineOfField(TParameterSource& source, int32_t lRecord, int iField) {
  const int32_t lLine = source.LineOfRecord(lRecord);
  if (lLine <= 0 || iField < 0) return lLine;
  return lLine + source.BreaksBeforeField(static_cast<uint16_t>(iField));
}

// Where a record, or a field of the current record, lies, for messages: "on
// line 6" where the source can tell the line, else "in record 5" (with bOf,
// "of record 5").
std::string PlaceOf(TParameterSource& source, int32_t lRecord, bool bOf = false, int iField = -1) {
  const int32_t lLine = LineOfField(source, lRecord, iField);
  if (lLine > 0) return "on line " + std::to_string(lLine);
  return (bOf ? "of record " : "in record ") + std::to_string(lRecord);
}

// A real read from a record, truncated towards zero to a short. A value that
// does not fit is refused rather than wrapped.
int16_t TruncateToShort(double dValue, const char* sField, const std::string& sPlace) {
  const double dTrunc = std::trunc(dValue);
  if (!std::isfinite(dTrunc) || dTrunc < -32768.0 || dTrunc > 32767.0)
    XqGenerateException("The field \"%s\" %s holds %g, which is outside -32768 to 32767.", "pLook",
                        sField, sPlace.c_str(), dValue);
  return static_cast<int16_t>(dTrunc);
}

void CheckRange(int iValue, int iLow, int iHigh, const char* sField, const std::string& sPlace) {
  if (iValue < iLow || iValue > iHigh)
    XqGenerateException("Invalid value \"%d\" for field \"%s\" %s, valid values are %d-%d.", "pLook", iValue, sField,
                        sPlace.c_str(), iLow, iHigh);
}

// The number of a field that may be missing, or -1.
int OptionalField(TParameterSource& source, const char* sName) { return source.FindFieldNumber(sName); }

// A value the field cannot be read as is told once, by field, line and
// text, quoted as the file holds it (blanks around it included: the reader
// takes a value with a blank after it for no number; long values cut); the
// reader's own words (type names, its own context) stay out. Other failures
// (no record to read) pass as they are.
[[noreturn]] void RefuseValue(TParameterSource& source, uint16_t uwField, const char* sName, int32_t lRecord,
                              const char* sWanted) {
  constexpr size_t kShown = 47;
  std::string sText;
  try {
    sText = source.GetTextAsWritten(uwField);
  } catch (XqException&) {
    sText.clear();
  }
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  // Blanks alone read as no value: a failure then is not the value's.
  if (std::all_of(sText.begin(), sText.end(), blank)) throw;
  const bool bPadded = blank(sText.front()) || blank(sText.back());
  if (sText.size() > kShown) sText.resize(kShown), sText += "...";
  XqGenerateException("The field \"%s\" %s holds \"%s\", which is not %s.%s", "pLook", sName,
                      PlaceOf(source, lRecord, true, uwField).c_str(), sText.c_str(), sWanted,
                      bPadded ? " Remove the blanks around the value." : "");
}

double ReadNumber(TParameterSource& source, uint16_t uwField, const char* sName, int32_t lRecord) {
  try {
    return source.GetNumber(uwField);
  } catch (XqException&) {
    RefuseValue(source, uwField, sName, lRecord, "a number");
  }
}

int16_t ReadShort(TParameterSource& source, uint16_t uwField, const char* sName, int32_t lRecord) {
  try {
    return source.GetShort(uwField);
  } catch (XqException&) {
    RefuseValue(source, uwField, sName, lRecord, "a whole number from -32768 to 32767");
  }
}

}  // namespace

bool TParameterSource::IsMissing(uint16_t uwField) {
  char sFirst[2] = {0, 0};
  GetAlpha(uwField, sFirst, sizeof(sFirst), false);
  return sFirst[0] == '\0';
}

std::string TParameterSource::GetTextAsWritten(uint16_t uwField) {
  char sText[256] = {};
  GetAlpha(uwField, sText, sizeof(sText), false);
  return sText;
}

// ---- Loading ----------------------------------------------------------------

void TPLook::CheckYears() const {
  if (iInitialYear < 1800 || iInitialYear > 2100)
    XqGenerateException("Invalid initial year in data file, valid values are 1800-2100.", "pLook");
  if (iPrevalenceYear < 1800 || iPrevalenceYear > 2100)
    XqGenerateException("Invalid prevalence in data file, valid values are 1800-2100.", "pLook");
  if (iPrevalenceYear <= iInitialYear)
    XqGenerateException(
        "Invalid combination of initial year and prevalence year.  The prevalence year must be greater than the "
        "initial year.  The conflict may all be in data file, or may be a combination of data file and override "
        "value.",
        "pLook");
}

void TPLook::LoadParameters(TParameterSource* pSource, int32_t lRecord) try {
  if (pSource == nullptr) XqGenerateException("null pointer: pSource", "pLook");
  if (lRecord < 1) XqGenerateException("Invalid record number %d, the first record is 1.", "pLook", lRecord);
  if (iRecordCount < 1 || static_cast<int64_t>(lRecord) + iRecordCount - 1 > std::numeric_limits<int32_t>::max())
    XqGenerateException("Invalid number of records %d for the cohort at record %d.", "pLook",
                        static_cast<int>(iRecordCount), lRecord);
  TParameterSource& source = *pSource;

  // A second load must not find the tables of the first.
  iAgeIndex.fill(-1);
  iYearIndex.fill(-1);
  for (auto& row : dIncCov) row.fill(0.0);

  source.GotoRecord(lRecord);
  // A required field must hold a value: read as 0, an empty or cut-off
  // field would pass for a parameter the record never gave. Of a record cut
  // short, the first field missing in the file's order is named, whichever
  // is read first.
  int32_t lCurrent = lRecord;
  bool bFirstRecord = true;
  auto requiredOfRecord = [&]() {
    std::vector<std::string> vNames;
    if (bFirstRecord) {
      vNames = {sVarName1.GetCString(), "PeriodRef", "Inc1"};
      if (iModel == 0) {
        for (const char* sName : {"Inc2", "Inc3", "Inc4", "Inc5", "Inc6", "Inc7", "ShiftConst", "ScaleConst"})
          vNames.emplace_back(sName);
      }
      vNames.emplace_back("IncCov1_1");
      for (int i = 1; i <= 7 && iModel == 0 && (bAnalyticalVar || bNumericalVar); ++i)
        for (int j = i; j <= 7; ++j)
          if (i > 1 || j > 1) vNames.push_back("IncCov" + std::to_string(i) + "_" + std::to_string(j));
    }
    for (int i = 1; i <= 6 && (bAnalyticalVar || bNumericalVar); ++i)
      for (int j = i; j <= 6; ++j) vNames.push_back("SurvCov" + std::to_string(i) + "_" + std::to_string(j));
    for (const char* sName : {"PropNotCured", "Scale", "Shape", "AgeCoef", "PeriodCoef", "AgeRef", "StartAge",
                              "EndAge", "StartYear", "EndYear"})
      vNames.emplace_back(sName);
    return vNames;
  };
  auto required = [&](const char* sName) {
    const uint16_t uwField = source.GetFieldNumber(sName);
    if (source.IsMissing(uwField)) {
      std::string sFirst = sName;
      int iFirst = uwField;
      for (const std::string& sOther : requiredOfRecord()) {
        const int iOther = source.FindFieldNumber(sOther.c_str());
        if (iOther >= 0 && iOther < iFirst && source.IsMissing(static_cast<uint16_t>(iOther))) {
          iFirst = iOther;
          sFirst = sOther;
        }
      }
      XqGenerateException("The required field \"%s\" is missing %s: its value is empty or the record ends before it.",
                          "pLook", sFirst.c_str(), PlaceOf(source, lCurrent, false, iFirst).c_str());
    }
    return uwField;
  };
  auto number = [&](const char* sName) { return ReadNumber(source, required(sName), sName, lCurrent); };
  auto shortValue = [&](const char* sName) { return ReadShort(source, required(sName), sName, lCurrent); };
  // A number the record's model or the chosen computation does not use may
  // be left empty and reads as 0; the field itself must still be there.
  auto unusedNumber = [&](const char* sName) {
    return ReadNumber(source, source.GetFieldNumber(sName), sName, lCurrent);
  };
  auto unusedShort = [&](const char* sName) {
    return ReadShort(source, source.GetFieldNumber(sName), sName, lCurrent);
  };
  auto optionalNumber = [&](const char* sName, double dDefault) {
    const int iField = OptionalField(source, sName);
    return iField < 0 ? dDefault : ReadNumber(source, static_cast<uint16_t>(iField), sName, lCurrent);
  };
  auto optionalShort = [&](const char* sName, int16_t iDefault) {
    const int iField = OptionalField(source, sName);
    return iField < 0 ? iDefault : ReadShort(source, static_cast<uint16_t>(iField), sName, lCurrent);
  };

  char sModel[2] = {0, 0};
  const uint16_t uwModel = source.GetFieldNumber("Model");
  source.GetAlpha(uwModel, sModel, sizeof(sModel), true);
  if (sModel[0] == 'E' || sModel[0] == 'e') {
    iModel = 1;
  } else if (sModel[0] == 'P' || sModel[0] == 'p') {
    iModel = 0;
  } else {
    // The system's own words first, then where the value is and what it holds.
    std::string sText = source.GetTextAsWritten(uwModel);
    if (sText.size() > 47) sText.resize(47), sText += "...";
    XqGenerateException("Invalid value for model - \"%s\". The field \"Model\" %s %s; it must begin with \"E\" "
                        "(Exponential) or \"P\" (Polynomial).",
                        "pLook", sModel, PlaceOf(source, lRecord, true, uwModel).c_str(),
                        sText.empty() ? "is empty" : ("holds \"" + sText + "\"").c_str());
  }

  iVar1 = shortValue(sVarName1.GetCString());
  iVar2 = optionalShort(sVarName2.GetCString(), -1);
  iVar3 = optionalShort(sVarName3.GetCString(), -1);

  dLastIncidence = 0.0;

  // Where a field of the current record lies.
  auto placeOf = [&](const char* sField, bool bOf = false) {
    return PlaceOf(source, lCurrent, bOf, source.FindFieldNumber(sField));
  };
  iValidation = TruncateToShort(optionalNumber("Validation", 0.0), "Validation", placeOf("Validation", true));
  dRaceCoef = optionalNumber("RaceCoef", 0.0);
  dPeriodRef = number("PeriodRef");
  dLastSurvival = 0.0;

  CheckYears();

  // The Exponential model uses c0 alone and no age shift or scale; the
  // covariances serve the standard errors only (c0's variance also tells
  // whether the cohort has an incidence model at all).
  const bool bPolynomial = iModel == 0;
  const bool bVariance = bAnalyticalVar || bNumericalVar;
  char sName[16];
  for (int k = 0; k < 7; ++k) {
    std::snprintf(sName, sizeof(sName), "Inc%d", k + 1);
    dInc[k] = k == 0 || bPolynomial ? number(sName) : unusedNumber(sName);
  }
  iShiftConst = bPolynomial ? shortValue("ShiftConst") : unusedShort("ShiftConst");
  iScaleConst = bPolynomial ? shortValue("ScaleConst") : unusedShort("ScaleConst");
  // The polynomial model divides the age by ScaleConst.
  if (iModel == 0 && iScaleConst == 0)
    XqGenerateException("Invalid value \"0\" for field \"%s\" %s, the polynomial model divides by it.", "pLook",
                        "ScaleConst", PlaceOf(source, lRecord, false, source.FindFieldNumber("ScaleConst")).c_str());

  dCTTrend = 0.0;
  if (optionalShort("TrendBest", 0) > 0) dCTTrend = optionalNumber("CTTrend", 0.0);

  lIncCovLine = LineOfField(source, lRecord, source.FindFieldNumber("IncCov1_1"));
  if (iModel == 1) {
    dIncCov[0][0] = number("IncCov1_1");
  } else {
    for (int i = 1; i <= 7; ++i) {
      for (int j = i; j <= 7; ++j) {
        std::snprintf(sName, sizeof(sName), "IncCov%d_%d", i, j);
        dIncCov[i - 1][j - 1] = dIncCov[j - 1][i - 1] =
            (i == 1 && j == 1) || bVariance ? number(sName) : unusedNumber(sName);
      }
    }
  }

  AllocateParameterSets();
  vSetRanges.assign(static_cast<size_t>(iRecordCount), TSetRange{});
  for (int s = 0; s < iRecordCount; ++s) {
    const int32_t lThis = lRecord + s;
    lCurrent = lThis;
    bFirstRecord = s == 0;
    TSurvCovMatrix& cov = pSurvCov[s];
    for (int i = 1; i <= 6; ++i) {
      for (int j = i; j <= 6; ++j) {
        std::snprintf(sName, sizeof(sName), "SurvCov%d_%d", i, j);
        cov[i - 1][j - 1] = cov[j - 1][i - 1] = bVariance ? number(sName) : unusedNumber(sName);
      }
    }
    pPropNotCured[s] = number("PropNotCured");
    pScale[s] = number("Scale");
    pShape[s] = number("Shape");
    pAgeCoef[s] = number("AgeCoef");
    pPeriodCoef[s] = number("PeriodCoef");
    pAgeRef[s] = number("AgeRef");

    const int16_t iStartAge = TruncateToShort(number("StartAge"), "StartAge", placeOf("StartAge", true));
    const int16_t iEndAge = TruncateToShort(number("EndAge"), "EndAge", placeOf("EndAge", true));
    CheckRange(iStartAge, 0, kLastAge, "StartAge", placeOf("StartAge"));
    CheckRange(iEndAge, 0, kLastAge, "EndAge", placeOf("EndAge"));
    for (int a = iStartAge; a <= iEndAge && iAgeIndex[a] == -1; ++a) iAgeIndex[a] = static_cast<int16_t>(s);

    const int16_t iStartYear = TruncateToShort(number("StartYear"), "StartYear", placeOf("StartYear", true));
    int16_t iEndYear = TruncateToShort(number("EndYear"), "EndYear", placeOf("EndYear", true));
    // An open period runs up to the prevalence year.
    if (iEndYear >= 2004) iEndYear = iPrevalenceYear;
    CheckRange(iStartYear, kFirstYear, kLastYear, "StartYear", placeOf("StartYear"));
    CheckRange(iEndYear, kFirstYear, kLastYear, "EndYear", placeOf("EndYear"));
    for (int y = iStartYear; y <= iEndYear && iYearIndex[y - kFirstYear] == -1; ++y)
      iYearIndex[y - kFirstYear] = static_cast<int16_t>(s);
    const auto lineOf = [&](const char* sField) { return LineOfField(source, lThis, source.FindFieldNumber(sField)); };
    vSetRanges[static_cast<size_t>(s)] =
        TSetRange{lThis,          iStartAge,      iEndAge,           iStartYear, iEndYear, source.LineOfRecord(lThis),
                  lineOf("PropNotCured"), lineOf("Scale"), lineOf("Shape")};

    if (s + 1 < iRecordCount) source.GotoRecord(lThis + 1);
  }
  lBlankLineAfter = source.BlankLineAt(lRecord + iRecordCount);
}
XQ_CATCH("LoadParameters", "TPLook")

void TPLook::CheckParameterCoverage() const {
  // The records are named by the lines they begin on where the source told
  // them, else by their numbers. A record past the cohort's last is named
  // as far past its line.
  const bool bLines = !vSetRanges.empty() && vSetRanges[0].lLine > 0 && vSetRanges[0].lRecord > 0;
  const auto place = [&](int32_t lRecordNumber) {
    XqString s;
    if (!bLines) {
      s.printf("record %d", static_cast<int>(lRecordNumber));
      return s;
    }
    const int64_t llSet = static_cast<int64_t>(lRecordNumber) - vSetRanges[0].lRecord;
    const TSetRange& known = llSet >= 0 && llSet < static_cast<int64_t>(vSetRanges.size())
                                 ? vSetRanges[static_cast<size_t>(llSet)]
                                 : llSet < 0 ? vSetRanges.front() : vSetRanges.back();
    s.printf("line %d", static_cast<int>(known.lLine + (lRecordNumber - known.lRecord)));
    return s;
  };
  // Records that a blank line cut off leave ages or years uncovered: that
  // line, not the ranges, is what to mend.
  XqString sCut;
  if (lBlankLineAfter > 0 && !vSetRanges.empty()) {
    XqString sLast;
    if (bLines)
      sLast.printf("line %d", static_cast<int>(lBlankLineAfter - 1));  // the last line of the last record
    else
      sLast = place(vSetRanges.back().lRecord);
    sCut.printf("A blank line (line %d) cuts the cohort's records after %s, so they end there. ",
                static_cast<int>(lBlankLineAfter), sLast.GetCString());
  }
  for (int a = 0; a <= kLastAge; ++a) {
    if (iAgeIndex[a] < 0)
      XqGenerateException(
          "%sNo parameter set covers the age \"%d\": the fields \"StartAge\" and \"EndAge\" of the cohort's records "
          "must cover every age from 0 to %d.",
          "pLook", sCut.GetCString(), a, kLastAge);
  }
  const int iFirst = iPrevalenceYear - kLastAge;
  if (iFirst < kFirstYear || iPrevalenceYear > kLastYear)
    XqGenerateException("Invalid prevalence year \"%d\": its years of diagnosis from %d on must lie in %d-%d.", "pLook",
                        static_cast<int>(iPrevalenceYear), iFirst, kFirstYear, kLastYear);
  for (int y = iFirst; y <= iPrevalenceYear; ++y) {
    if (iYearIndex[y - kFirstYear] < 0)
      XqGenerateException(
          "%sNo parameter set covers the year of diagnosis \"%d\": the fields \"StartYear\" and \"EndYear\" of the "
          "cohort's records must cover every year from %d to %d.",
          "pLook", sCut.GetCString(), y, iFirst, static_cast<int>(iPrevalenceYear));
  }
  // The set an age and a year lead to must be a record of the cohort that
  // covers them; records in another order than age band, then period, lead
  // elsewhere (descending periods within each band keep the order).
  const int iSets = static_cast<int>(pScale.size());
  const bool bRanges = vSetRanges.size() == static_cast<size_t>(iSets);
  const int32_t lFirst = bRanges && iSets > 0 ? vSetRanges[0].lRecord : 1;
  for (int a = 0; a <= kLastAge; ++a) {
    for (int y = iFirst; y <= iPrevalenceYear; ++y) {
      const int i = iAgeIndex[a], j = iYearIndex[y - kFirstYear];
      const int s = i + j;
      if (s < iSets && (!bRanges || vSetRanges[static_cast<size_t>(s)].lRecord == 0)) continue;
      const TSetRange& range = s < iSets ? vSetRanges[static_cast<size_t>(s)] : TSetRange{};
      if (s < iSets && a >= range.iStartAge && a <= range.iEndAge && y >= range.iStartYear && y <= range.iEndYear)
        continue;
      XqString sWhat;
      if (s < iSets)
        sWhat.printf("%s, which covers the ages %d-%d and the years %d-%d", place(range.lRecord).GetCString(),
                     static_cast<int>(range.iStartAge), static_cast<int>(range.iEndAge),
                     static_cast<int>(range.iStartYear), static_cast<int>(range.iEndYear));
      else
        sWhat.printf("%s, but the cohort's records end at %s", place(lFirst + s).GetCString(),
                     place(lFirst + iSets - 1).GetCString());
      XqGenerateException(
          "%sThe cohort's records are out of order: the age \"%d\" (the age band that starts at %s) and the "
          "year of diagnosis \"%d\" (the period of %s) lead to %s. The records must run by age band "
          "(\"StartAge\", \"EndAge\"), and each age band must list the same periods (\"StartYear\", \"EndYear\") in "
          "the same order.",
          "pLook", sCut.GetCString(), a, place(lFirst + i).GetCString(), y, place(lFirst + j).GetCString(),
          sWhat.GetCString());
    }
  }
}

// ---- Parameter sets ---------------------------------------------------------

int TPLook::SelectParameterSet(double dAge, double dYear) const {
  // Every node of every integral comes here: the whole age and year by a
  // conversion (floor and truncation agree on the ranges let through).
  if (!(dAge >= 0.0 && dAge < kLastAge + 1.0))
    XqGenerateException("No parameter set for the age at diagnosis %g: valid ages are 0-%d.", "pLook", dAge, kLastAge);
  if (!(dYear >= kFirstYear && dYear < kLastYear + 1.0))
    XqGenerateException("No parameter set for the year of diagnosis %g: valid years are %d-%d.", "pLook", dYear,
                        kFirstYear, kLastYear);
  const int iWholeAge = static_cast<int>(dAge);
  const int iWholeYear = static_cast<int>(dYear);
  const int i = iAgeIndex[static_cast<size_t>(iWholeAge)];
  const int j = iYearIndex[static_cast<size_t>(iWholeYear - kFirstYear)];
  const int s = i + j;
  if (i < 0 || j < 0 || s >= static_cast<int>(pScale.size()))
    XqGenerateException("No parameter set covers the age at diagnosis %d in the year %d.", "pLook", iWholeAge,
                        iWholeYear);
  return s;
}

void TPLook::LoadParameterSet(int iSet) {
  dPropNotCured = pPropNotCured[iSet];
  dScale = pScale[iSet];
  dShape = pShape[iSet];
  dAgeCoef = pAgeCoef[iSet];
  dPeriodCoef = pPeriodCoef[iSet];
  dAgeRef = pAgeRef[iSet];
}

Eigen::MatrixXd TPLook::CombinedCovariance(int iSet) const {
  const int K = iModel == 1 ? 6 : 12;
  Eigen::MatrixXd M = Eigen::MatrixXd::Zero(K, K);
  const TSurvCovMatrix& survival = pSurvCov.at(static_cast<size_t>(iSet));
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) M(i, j) = survival[i][j];
  // Entry [5][5] becomes the variance of c0; the survival block's other
  // entries of row and column 5 stay and serve as c0's covariances.
  const int iInc = K - 5;
  for (int i = 0; i < iInc; ++i)
    for (int j = 0; j < iInc; ++j) M(5 + i, 5 + j) = dIncCov[i][j];
  return M;
}

std::vector<Eigen::MatrixXd> TPLook::CombinedCovariances() const {
  std::vector<Eigen::MatrixXd> M;
  M.reserve(pSurvCov.size());
  for (size_t s = 0; s < pSurvCov.size(); ++s) M.push_back(CombinedCovariance(static_cast<int>(s)));
  return M;
}

double TPLook::QuadraticForm(const double* g, const double* h, const Eigen::MatrixXd& M) {
  const Eigen::Index K = M.rows();
  double sum = 0.0;
  for (Eigen::Index i = 0; i < K; ++i)
    for (Eigen::Index j = 0; j < K; ++j) sum += g[i] * h[j] * M(i, j);
  return sum;
}

// ---- Models -----------------------------------------------------------------

double TPLook::PolynomialIncidence(double dAge) {
  dLastIncidence = velmora::IncidenceValue(0, dInc.data(), iShiftConst, iScaleConst, dAge);
  return dLastIncidence;
}

double TPLook::RowIncidence(double dAge, double x) {
  if (!velmora::IncidenceScaled(iModel, dInc[0], x)) return Incidence(dAge);
  return velmora::ScaledPower(dAge, dInc[0], x);
}

double TPLook::ExponentialIncidence(double dAge) {
  if (dAge == 0.0) return 0.0;
  dLastIncidence = velmora::IncidenceValue(1, dInc.data(), iShiftConst, iScaleConst, dAge);
  return dLastIncidence;
}

double TPLook::RelativeSurvival(double dDuration, double dYear, double dAge) {
  if (std::fabs(dScale) < 1e-10) return 0.0;
  const velmora::TSurvivalParameters p{dPropNotCured, dScale, dShape, dAgeCoef, dPeriodCoef, dAgeRef};
  const velmora::TCohortTerms c{static_cast<double>(iMinDiagYear), dPeriodRef, dRaceCoef, dCTTrend, dRelativeRisk};
  dLastSurvival = velmora::SurvivalValue(p, c, dDuration, dYear, dAge);
  return dLastSurvival;
}

double TPLook::SurvivalForCohort(double dDuration, double dYear, double dAge) {
  const int iSet = SelectParameterSet(dAge, dYear);
  LoadParameterSet(iSet);
  if (SetWithoutSurvivalModel(iSet)) {
    dLastSurvival = std::numeric_limits<double>::quiet_NaN();
    return dLastSurvival;
  }
  return RelativeSurvival(dDuration, dYear, dAge);
}

double TPLook::SurvivalFromAges(double dAgeAtDiagnosis, double dAttainedAge) {
  const double t = dAttainedAge - dAgeAtDiagnosis;
  return RelativeSurvival(t, iPrevalenceYear - t, dAgeAtDiagnosis);
}

// ---- Tables -----------------------------------------------------------------

void TPLook::CalcRelativeRisk() {
  const double f0 = Incidence(dBaselineAge);
  // Without incidence at the baseline age there is no relative risk: the
  // table reads 0 rather than infinities or NaN.
  const bool bDefined = f0 != 0.0 && std::isfinite(f0);
  for (int a = 1; a <= 87; ++a) {
    const double f = Incidence(a);
    dRR[a - 1] = bDefined ? f / f0 : 0.0;
  }
}

void TPLook::CalcSurvivalTable(double dYear) {
  if (dYear == 0.0) dYear = iPrevalenceYear;
  for (int d = 1; d <= 30; ++d) {
    for (int a = 2; a <= 82; a += 5) dSurvTable[a / 5][d - 1] = 100.0 * SurvivalForCohort(d, dYear, a);
  }
}

// ---- Completeness index -----------------------------------------------------

double TPLook::IntegrateIncidenceSurvival(double dUpper, double dAttainedAge, bool bSelectSets) {
  const double h = dUpper / kSimpsonIntervals;
  const double P = iPrevalenceYear;
  // Node ages are k*h and years of diagnosis P - (x - a), never accumulated.
  auto g = [&](double a) {
    if (bSelectSets) LoadParameterSet(SelectParameterSet(a, P - (dAttainedAge - a)));
    const double f = RowIncidence(a, dAttainedAge);
    return f * SurvivalFromAges(a, dAttainedAge);
  };
  double s4 = 0.0;
  for (int k = 1; k < kSimpsonIntervals; k += 2) s4 += g(k * h);
  double s2 = 0.0;
  for (int k = 2; k < kSimpsonIntervals; k += 2) s2 += g(k * h);
  const double g0 = g(0.0);
  const double gb = g(dUpper);
  return (g0 + gb + 2.0 * s2 + 4.0 * s4) * h * (1.0 / 3.0);
}

double TPLook::IndexAtMidAge(double x, int iLength, bool bSelectSets) {
  if (static_cast<double>(iLength) >= x) return 1.0;
  const double I0 = IntegrateIncidenceSurvival(x - iLength, x, bSelectSets);
  const double I1 = IntegrateIncidenceSurvival(x, x, bSelectSets);
  return velmora::IndexOfIntegrals(I0, I1);
}

int16_t TPLook::BeginIndexReport() {
  CheckYears();
  const int16_t L = static_cast<int16_t>(iPrevalenceYear - iInitialYear);
  sIndexReport.Clear();
  sIndexReport << "AGE, Length FU = " << L << XqStringNewLine;
  return L;
}

bool TPLook::StoreIndex(int iRow, double R, XqString& sText) {
  if (std::isfinite(R)) {
    dIndex[iRow] = R;
    sText.printf("%8.4f", 100.0 * R);
    return true;
  }
  // Never a NaN shown as a percentage.
  dIndex[iRow] = 0.0;
  bCalcError = 1;
  sText = "Error";
  return false;
}

void TPLook::CalcIndex() { CalcIndexRows(false); }

std::vector<char> TPLook::CalcIndexRows(bool bNodeByNode, const std::vector<char>* pKnown,
                                        const std::vector<double>* pKnownR) {
  const int16_t L = BeginIndexReport();
  const int iRows = RowCount(iAgeOutput);
  // The rows apart, on threads; then stored and reported in row order.
  std::vector<double> vR(static_cast<size_t>(iRows), 0.0);
  const TIncidenceTable table(iModel, dInc[0], bNodeByNode ? std::vector<double>() : pShape);
  const std::vector<std::exception_ptr> vFailures = ForEachRow(iRows, [&](int i) {
    const double x = RowMidAge(iAgeOutput, i);
    if (pKnown != nullptr && (*pKnown)[static_cast<size_t>(i)])
      vR[static_cast<size_t>(i)] = (*pKnownR)[static_cast<size_t>(i)];
    else
      vR[static_cast<size_t>(i)] = bNodeByNode ? PlainIndex(x, L, TShift{}) : FastIndex(x, L, table);
  });
  XqString sValue;
  std::vector<char> vNoNumber(static_cast<size_t>(iRows), 0);
  for (int i = 0; i < iRows; ++i) {
    if (vFailures[static_cast<size_t>(i)]) std::rethrow_exception(vFailures[static_cast<size_t>(i)]);
    const double x = RowMidAge(iAgeOutput, i);
    vNoNumber[static_cast<size_t>(i)] = StoreIndex(i, vR[static_cast<size_t>(i)], sValue) ? 0 : 1;
    sIndexReport << RowLabel(iAgeOutput, i) << "\t" << x << "\t" << sValue << XqStringNewLine;
  }
  SettleAfterRows(L, iRows, iAgeOutput);
  return vNoNumber;
}

double TPLook::CalcIndexAtAge(int iRow) {
  CheckYears();
  const int16_t L = static_cast<int16_t>(iPrevalenceYear - iInitialYear);
  return IndexAtMidAge(RowMidAge(iAgeOutput, iRow), L, false);
}
