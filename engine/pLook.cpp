// TPLook: construction, copying, the computation driver, the parameter report
// and the output-row schemes.
#include "pLook.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "pLookKernel.h"

namespace {

const char* const kFiveYearLabels[18] = {"0-4",   "5-9",   "10-14", "15-19", "20-24", "25-29",
                                         "30-34", "35-39", "40-44", "45-49", "50-54", "55-59",
                                         "60-64", "65-69", "70-74", "75-79", "80-84", "85+"};

}  // namespace

TPLook::TPLook() { Init(); }

TPLook::TPLook(const TPLook& source) try {
  Init();
  Copy(source);
}
XQ_CATCH("TPLook(TPLook &)", "TPLook")

TPLook::TPLook(TParameterSource* pSource, int32_t lRecord, int16_t iInitial, int16_t iPrevalence, int16_t iScheme,
               bool bAnalytical, bool bNumerical, bool bNonValid, double dBaseline, int16_t iRecords,
               const XqString& sVar1, const XqString& sVar2, const XqString& sVar3, const XqString& sVar4,
               const double* pCounts, const double* pPop, const double* /*pLost*/, const double* pCounts2, bool bToAge,
               int16_t iAgeLimit, int16_t iMinYear, bool bAllAges) try {
  // Init must run before the setters and the copies below, because it resets the years, the
  // variance flag and the baseline age and zeroes the count, population and result tables.
  Init();
  SetInitialYear(iInitial);
  SetPrevalenceYear(iPrevalence);
  SetAnalyticalVariance(bAnalytical);
  SetBaselineAge(dBaseline);

  // These members have no setters and are stored as given; Init leaves iMinDiagYear, iAgeOutput,
  // bDiagnosedToAge and bAllAgesVar untouched, so they keep their zero starting values until set
  // here.
  iAgeOutput = iScheme;
  iRecordCount = iRecords;
  iMinDiagYear = iMinYear;
  bDiagnosedToAge = bToAge;
  bNumericalVar = bNumerical;
  bNonValidated = bNonValid;
  iAgeDx = iAgeLimit;
  bAllAgesVar = bAllAges;

  sVarName1 = sVar1;
  sVarName2 = sVar2;
  sVarName3 = sVar3;
  sVarName4 = sVar4;

  // A prevalence variance is possible only with the analytical variance and both the counts and
  // the population given. This line reads bAnalyticalVar, so it must follow SetAnalyticalVariance.
  bPrevalenceVar = bAnalyticalVar && pCounts != nullptr && pPop != nullptr;

  // RowCount(iAgeOutput) entries are copied: 18, 19 or 86. pCounts2 is read only inside this test,
  // so it is ignored when neither pCounts nor pPop is given.
  if (pCounts != nullptr || pPop != nullptr) {
    const int iRows = RowCount(iAgeOutput);
    for (int i = 0; i < iRows; ++i) {
      if (pCounts != nullptr) dCount[i] = pCounts[i];
      if (pCounts2 != nullptr) dCount2[i] = pCounts2[i];
      if (pPop != nullptr) dPopulation[i] = pPop[i];
    }
  }

  // With lRecord 0 the object holds only its inputs. LoadParameters and a later Calculate(nullptr,
  // 0) can then run on another thread.
  if (lRecord > 0) Calculate(pSource, lRecord);
}
XQ_CATCH("TPLook(CSVFile *, long)", "TPLook")

TPLook::~TPLook() = default;

TPLook& TPLook::operator=(const TPLook& source) {
  // Copy repeats this test; the guard here also skips building the return path's work for
  // self-assignment.
  if (&source != this) Copy(source);
  return *this;
}

// Take falls back to Copy when the source's sets are not all iRecordCount long, so a move never
// hands over a ragged set of vectors.
TPLook::TPLook(TPLook&& source) try {
  Init();
  Take(source);
}
XQ_CATCH("TPLook(TPLook &&)", "TPLook")

TPLook& TPLook::operator=(TPLook&& source) {
  if (&source != this) Take(source);
  return *this;
}

// Init leaves the thread count, the diagnostic deferral, the diagnostic buffer, the set ranges and
// the blank-line and IncCov line numbers as they stand. iRecordCount 1 means an allocation made
// right after gives one set.
void TPLook::Init() try {
  iModel = 1;
  sIndexReport = "No Data";
  sParameterReport = "No Data";
  sEstimationWarning.Clear();
  bCalcError = 0;
  iRefusal = kNoRefusal;
  bStdErrFailed = 0;
  bAnalyticalVar = 1;
  bNumericalVar = 0;
  bNonValidated = 0;
  iVar1 = iVar2 = iVar3 = iVar4 = -1;
  iValidation = 0;
  iRecordCount = 1;
  dRelativeRisk = 1.0;
  dPropNotCured = dScale = dShape = dAgeCoef = dPeriodCoef = dAgeRef = 0.0;
  dRaceCoef = dPeriodRef = dCTTrend = 0.0;
  // The per-set vectors are emptied, so until parameters are loaded pScale.empty() holds. Copy,
  // Take and Calculate test that to tell a loaded cohort.
  ReleaseParameterSets();
  iPrevalenceYear = iInitialYear = 0;
  iShiftConst = 55;
  iScaleConst = 30;
  dBaselineAge = 65.0;
  iAgeDx = 0;
  clearArrays();
}
XQ_CATCH("Init", "TPLook")

void TPLook::clearArrays() try {
  // With every entry -1, the sum iAgeIndex[a] + iYearIndex[y] is -2 before loading, so no age and
  // year can match any set s >= 0 in CalcErrorText's search.
  iAgeIndex.fill(-1);
  iYearIndex.fill(-1);
  dInc.fill(0.0);
  dRR.fill(0.0);
  for (auto& row : dSurvTable) row.fill(0.0);
  // The imported counts, second counts and population are zeroed too, so the constructor copies
  // them only after Init.
  for (auto* table : {&dIndex, &dExtIndex, &dIndexSE, &dExtIndexVar, &dExtCov, &dExtPrevVar, &dPrevVar, &dCount,
                      &dCount2, &dPopulation, &dExtPrevalence})
    table->fill(0.0);
  bRowStdErrFailed.fill(0);
  for (auto& row : dIncCov) row.fill(0.0);
}
XQ_CATCH("clearArrays", "TPLook")

void TPLook::ReleaseParameterSets() {
  // clear keeps capacity; shrink_to_fit asks for it back, since a cohort may sit long in a vector
  // of copies.
  for (auto* set : {&pPropNotCured, &pScale, &pShape, &pAgeCoef, &pPeriodCoef, &pAgeRef}) {
    set->clear();
    set->shrink_to_fit();
  }
  pSurvCov.clear();
  pSurvCov.shrink_to_fit();
}

void TPLook::AllocateParameterSets() {
  // A zero or negative record count gives empty sets rather than a huge size_t from the cast.
  const size_t n = iRecordCount > 0 ? static_cast<size_t>(iRecordCount) : 0;
  for (auto* set : {&pPropNotCured, &pScale, &pShape, &pAgeCoef, &pPeriodCoef, &pAgeRef}) set->assign(n, 0.0);
  pSurvCov.assign(n, TSurvCovMatrix{});
}

void TPLook::Copy(const TPLook& source) try {
  if (&source == this) return;
  // CopyValues takes the source's iRecordCount, and AllocateParameterSets then sizes from it, so
  // these steps must keep this order.
  ReleaseParameterSets();
  CopyValues(source);
  sDiagnostics = source.sDiagnostics;

  // A source that never loaded parameters gives sets of zeros, so that the
  // copy always holds iRecordCount sets.
  AllocateParameterSets();
  // A source counts as loaded only with an initial year and at least one scale. n is the shorter
  // length: with iRecordCount 3 and only 2 source sets, set 2 stays all zeros, including its
  // covariance.
  const bool bLoaded = source.iInitialYear != 0 && !source.pScale.empty();
  if (bLoaded) {
    const size_t n = std::min(pScale.size(), source.pScale.size());
    std::copy_n(source.pPropNotCured.begin(), n, pPropNotCured.begin());
    std::copy_n(source.pScale.begin(), n, pScale.begin());
    std::copy_n(source.pShape.begin(), n, pShape.begin());
    std::copy_n(source.pAgeCoef.begin(), n, pAgeCoef.begin());
    std::copy_n(source.pPeriodCoef.begin(), n, pPeriodCoef.begin());
    std::copy_n(source.pAgeRef.begin(), n, pAgeRef.begin());
    std::copy_n(source.pSurvCov.begin(), n, pSurvCov.begin());
  }
}
XQ_CATCH("Copy", "TPLook")

void TPLook::Take(TPLook& source) try {
  if (&source == this) return;
  // bWhole requires every per-set vector, the covariances included, to be exactly iRecordCount
  // long. Only then can the vectors be moved as a whole.
  const size_t n = source.iRecordCount > 0 ? static_cast<size_t>(source.iRecordCount) : 0;
  const bool bWhole = source.iInitialYear != 0 && !source.pScale.empty() && source.pPropNotCured.size() == n &&
                      source.pScale.size() == n && source.pShape.size() == n && source.pAgeCoef.size() == n &&
                      source.pPeriodCoef.size() == n && source.pAgeRef.size() == n && source.pSurvCov.size() == n;
  // Sets other than those a copy would hold are copied, as a copy makes them.
  if (!bWhole) {
    Copy(source);
    return;
  }
  CopyValues(source);
  // A moved-from std::string is valid but unspecified, so the source's buffer is cleared
  // explicitly. Otherwise its lines could be written twice.
  sDiagnostics = std::move(source.sDiagnostics);
  source.sDiagnostics.clear();
  pPropNotCured = std::move(source.pPropNotCured);
  pScale = std::move(source.pScale);
  pShape = std::move(source.pShape);
  pAgeCoef = std::move(source.pAgeCoef);
  pPeriodCoef = std::move(source.pPeriodCoef);
  pAgeRef = std::move(source.pAgeRef);
  pSurvCov = std::move(source.pSurvCov);
  // The source keeps its scalar values and its initial year, but with pScale empty a later Copy
  // from it yields sets of zeros.
  source.ReleaseParameterSets();
}
XQ_CATCH("Take", "TPLook")

void TPLook::CopyValues(const TPLook& source) {
  iModel = source.iModel;
  sIndexReport = source.sIndexReport;
  sParameterReport = source.sParameterReport;
  sEstimationWarning = source.sEstimationWarning;
  bCalcError = source.bCalcError;
  iRefusal = source.iRefusal;
  bStdErrFailed = source.bStdErrFailed;
  bRowStdErrFailed = source.bRowStdErrFailed;
  bAnalyticalVar = source.bAnalyticalVar;
  bNumericalVar = source.bNumericalVar;
  bNonValidated = source.bNonValidated;
  bPrevalenceVar = source.bPrevalenceVar;
  bDiagnosedToAge = source.bDiagnosedToAge;
  bAllAgesVar = source.bAllAgesVar;
  sVarName1 = source.sVarName1;
  sVarName2 = source.sVarName2;
  sVarName3 = source.sVarName3;
  sVarName4 = source.sVarName4;
  iVar1 = source.iVar1;
  iVar2 = source.iVar2;
  iVar3 = source.iVar3;
  iVar4 = source.iVar4;
  iValidation = source.iValidation;
  iRecordCount = source.iRecordCount;
  dRelativeRisk = source.dRelativeRisk;
  dPropNotCured = source.dPropNotCured;
  dScale = source.dScale;
  dShape = source.dShape;
  dAgeCoef = source.dAgeCoef;
  dPeriodCoef = source.dPeriodCoef;
  dAgeRef = source.dAgeRef;
  dRaceCoef = source.dRaceCoef;
  dBaselineAge = source.dBaselineAge;
  dPeriodRef = source.dPeriodRef;
  dCTTrend = source.dCTTrend;
  iPrevalenceYear = source.iPrevalenceYear;
  iInitialYear = source.iInitialYear;
  iShiftConst = source.iShiftConst;
  iScaleConst = source.iScaleConst;
  iMinDiagYear = source.iMinDiagYear;
  iAgeOutput = source.iAgeOutput;
  iAgeDx = source.iAgeDx;
  dTotalPrevVariance = source.dTotalPrevVariance;
  iThreads = source.iThreads;
  bDeferDiagnostics = source.bDeferDiagnostics;
  dIncCov = source.dIncCov;
  iAgeIndex = source.iAgeIndex;
  iYearIndex = source.iYearIndex;
  vSetRanges = source.vSetRanges;
  lBlankLineAfter = source.lBlankLineAfter;
  lIncCovLine = source.lIncCovLine;
  dInc = source.dInc;
  dRR = source.dRR;
  dIndex = source.dIndex;
  dExtIndex = source.dExtIndex;
  dIndexSE = source.dIndexSE;
  dExtIndexVar = source.dExtIndexVar;
  dExtCov = source.dExtCov;
  dExtPrevVar = source.dExtPrevVar;
  dPrevVar = source.dPrevVar;
  dCount = source.dCount;
  dCount2 = source.dCount2;
  dPopulation = source.dPopulation;
  dExtPrevalence = source.dExtPrevalence;
  dSurvTable = source.dSurvTable;
}

// Each cause is ORed into iRefusal. A set with Scale and Shape both 0 plus an IncCov1_1 of 0 gives
// kNoIncidenceVariance | kNoSurvivalModel = 3.
bool TPLook::RefuseWithoutModels() {
  // Every cause is told at once: a record may lack both models.
  iRefusal = kNoRefusal;
  if (dIncCov[0][0] == 0.0) iRefusal |= kNoIncidenceVariance;
  // SetWithoutSurvivalModel tests with negated comparisons, so a NaN scale or shape also counts as
  // no model. A single such set refuses the whole cohort.
  for (int s = 0; s < static_cast<int>(pScale.size()); ++s)
    if (SetWithoutSurvivalModel(s)) iRefusal |= kNoSurvivalModel;
  if (iRefusal == kNoRefusal) return false;
  bCalcError = 1;
  // What was read stays to be shown: the first record's set, and the
  // survival table, which does not depend on the incidence refused, where
  // the records cover the ages and years (otherwise the table stays
  // uncomputed). Without a survival model there is no table: a record
  // without one marks the cohort as having none.
  if (pScale.empty()) return true;
  LoadParameterSet(0);
  // The table is computed only when the incidence variance is the sole cause (iRefusal exactly 1).
  // A coverage or table failure zeroes the table and reloads set 0, so the current-set members
  // again hold the first record's values.
  if (iRefusal == kNoIncidenceVariance) {
    try {
      CheckParameterCoverage();
      CalcSurvivalTable(0);
    } catch (XqException&) {
      for (auto& row : dSurvTable) row.fill(0.0);
      LoadParameterSet(0);
    }
  }
  return true;
}

void TPLook::Calculate(TParameterSource* pSource, int32_t lRecord) {
  // Clearing the vector state comes first, so every calculation below starts at full speed on this
  // thread.
  velmora::ClearUpperVectorState();
  TDiagnosticScope diagnostics(*this);
  // Every run reports only its own errors.
  bCalcError = 0;
  iRefusal = kNoRefusal;
  bStdErrFailed = 0;
  bRowStdErrFailed.fill(0);

  if (pSource != nullptr) {
    LoadParameters(pSource, lRecord);
  } else if (pScale.empty()) {
    // Without a source the sets must already exist, as after LoadParameters on another thread or a
    // Copy of a loaded cohort.
    XqGenerateException("The cohort holds no parameter sets to calculate from.", "pLook");
  }

  // Unless bNonValidated is set, a validation level of 10 or more ends the run after loading, with
  // no relative risk, table or index computed.
  if (!bNonValidated && iValidation >= 10) return;

  // Relative risks are computed before the refusal test, so a refused cohort still has them.
  CalcRelativeRisk();

  if (RefuseWithoutModels()) return;

  // Before any table is indexed by age and year of diagnosis.
  CheckParameterCoverage();

  CalcSurvivalTable(0);

  // The loop scans every set's survival covariance for a nonzero entry. Sets left at zero, such as
  // those Copy fills for an unloaded source, leave this true, and the analytical calculator is
  // then skipped.
  bool bSurvCovAllZero = true;
  for (const auto& matrix : pSurvCov) {
    for (const auto& row : matrix) {
      for (double d : row) {
        if (d != 0.0) {
          bSurvCovAllZero = false;
          break;
        }
      }
      if (!bSurvCovAllZero) break;
    }
    if (!bSurvCovAllZero) break;
  }

  // In the diagnosed-to-age mode the numerical variance is never used: only the plain index, the
  // prevalence and, with the analytical flag, its variance.
  if (bDiagnosedToAge) {
    CalcIndex();
    CalcPrevalence();
    if (bAnalyticalVar) CalcPrevalenceVariance();
    return;
  }

  // The analytical method needs a survival covariance.
  RunIndexCalculator(!bSurvCovAllZero && bAnalyticalVar);
}

namespace {

// "on line 5" or, where the line is not known, "in record 3" (else "in the
// cohort's first record"), then " of "file"" when a file name is given.
XqString PlaceText(int32_t lLine, int32_t lRecord, const char* sFileName) {
  // A line number wins over a record number. With no line, record 3 and file "a.csv" the text
  // reads: in record 3 of "a.csv".
  XqString s;
  if (lLine > 0)
    s.printf("on line %d", static_cast<int>(lLine));
  else if (lRecord > 0)
    s.printf("in record %d", static_cast<int>(lRecord));
  else
    s = "in the cohort's first record";
  if (sFileName != nullptr && *sFileName != '\0') s << " of \"" << sFileName << "\"";
  return s;
}

// A value read, as the shortest text that gives it back.
std::string ValueText(double dValue) {
  // The value is printed with 15 significant digits and trailing zeros dropped: 0.5 gives "0.5"
  // and 1e-12 gives "1e-12". 32 characters hold any double in this form.
  char s[32];
  std::snprintf(s, sizeof s, "%.15g", dValue);
  return s;
}

}  // namespace

XqString TPLook::RefusalText(const char* sFileName) const {
  XqString s;
  if (iRefusal == kNoRefusal) return s;
  // One line per cause: the incidence variance lies in the cohort's first
  // record, the survival model in each record that has none.
  XqString sFile;
  if (sFileName != nullptr && *sFileName != '\0') sFile << " of \"" << sFileName << "\"";
  if ((iRefusal & kNoIncidenceVariance) != 0) {
    // With no ranges stored, a zeroed range makes PlaceText fall back to "in the cohort's first
    // record".
    const TSetRange first = vSetRanges.empty() ? TSetRange{} : vSetRanges.front();
    const XqString sWhere = PlaceText(lIncCovLine > 0 ? lIncCovLine : first.lLine, first.lRecord, sFileName);
    s.printf("The field \"IncCov1_1\" %s is 0. It is the variance of the incidence coefficient \"Inc1\", and 0 "
             "there marks the cohort as having no incidence model.",
             sWhere.GetCString());
  }
  // When only the incidence variance refused the cohort, its line is the whole text.
  if ((iRefusal & kNoSurvivalModel) == 0) return s;
  const int iSets = static_cast<int>(pScale.size());
  for (int iSet = 0; iSet < iSets; ++iSet) {
    if (!SetWithoutSurvivalModel(iSet)) continue;
    const TSetRange range =
        static_cast<size_t>(iSet) < vSetRanges.size() ? vSetRanges[static_cast<size_t>(iSet)] : TSetRange{};
    const double dScaleValue = pScale[static_cast<size_t>(iSet)], dShapeValue = pShape[static_cast<size_t>(iSet)];
    const auto add = [&s](const XqString& sLine) {
      if (!s.IsEmpty()) s << "\n";
      s << sLine;
    };
    XqString sLine;
    // Both fields at 0 is the file's own mark, so it gets one line and no per-field lines.
    if (dScaleValue == 0.0 && dShapeValue == 0.0) {
      XqString sWhere;
      if (range.lScaleLine > 0 && range.lShapeLine > 0 && range.lScaleLine != range.lShapeLine)
        sWhere.printf("on lines %d and %d%s", static_cast<int>(std::min(range.lScaleLine, range.lShapeLine)),
                      static_cast<int>(std::max(range.lScaleLine, range.lShapeLine)), sFile.GetCString());
      else
        sWhere = PlaceText(range.lScaleLine > 0 ? range.lScaleLine : range.lLine, range.lRecord, sFileName);
      sLine.printf("The fields \"Scale\" and \"Shape\" %s are both 0, which marks the cohort as having no survival "
                   "model.",
                   sWhere.GetCString());
      add(sLine);
      continue;
    }
    // Each field outside the model's domain on a line of its own.
    if (!(dScaleValue >= kLeastScale)) {
      const XqString sWhere =
          PlaceText(range.lScaleLine > 0 ? range.lScaleLine : range.lLine, range.lRecord, sFileName);
      if (dScaleValue < 0.0)
        sLine.printf("The field \"Scale\" %s holds %s, for which the survival model has no value: a scale must not "
                     "be below 0.",
                     sWhere.GetCString(), ValueText(dScaleValue).c_str());
      else if (dScaleValue >= 0.0)
        sLine.printf("The field \"Scale\" %s holds %s, for which the survival model has no value: a scale below "
                     "1e-10 is taken as 0, at which the survival never falls.",
                     sWhere.GetCString(), ValueText(dScaleValue).c_str());
      else
        sLine.printf("The field \"Scale\" %s holds %s, for which the survival model has no value: a scale must be "
                     "at least 1e-10.",
                     sWhere.GetCString(), ValueText(dScaleValue).c_str());
      add(sLine);
    }
    // The shape line is added independently, so a set with a bad scale and a bad shape gets two
    // lines.
    if (!(dShapeValue > 0.0)) {
      const XqString sWhere =
          PlaceText(range.lShapeLine > 0 ? range.lShapeLine : range.lLine, range.lRecord, sFileName);
      sLine.printf("The field \"Shape\" %s holds %s, for which the survival model has no value: a shape must be "
                   "above 0.",
                   sWhere.GetCString(), ValueText(dShapeValue).c_str());
      add(sLine);
    }
  }
  return s;
}

XqString TPLook::CalcErrorText(const char* sFileName) const {
  // The refusal first, then every other record that makes the cohort
  // unusable.
  XqString sText = RefusalText(sFileName);
  if (!bCalcError) return sText;
  // The sets for which the survival model has no value at an age and a year
  // of diagnosis that they serve: a node of an index integral at attained age
  // x up to 87 diagnosed at age a in year y lies t = P - y (up to a year
  // less) after its diagnosis. Where a set fails, the value that puts it
  // outside the model's domain is named, else the set's values.
  const double P = iPrevalenceYear;
  const velmora::TCohortTerms terms{static_cast<double>(iMinDiagYear), dPeriodRef, dRaceCoef, dCTTrend,
                                    dRelativeRisk};
  // Only sets with a recorded range can be located in the file, so the search stops at the shorter
  // of the two lists.
  const int iSets = static_cast<int>(std::min(pScale.size(), vSetRanges.size()));
  for (int s = 0; s < iSets; ++s) {
    // A set without a survival model is named by the refusal above.
    if (SetWithoutSurvivalModel(s)) continue;
    const TSetRange& range = vSetRanges[static_cast<size_t>(s)];
    const velmora::TSurvivalParameters p{pPropNotCured[s], pScale[s],      pShape[s],
                                         pAgeCoef[s],      pPeriodCoef[s], pAgeRef[s]};
    int iAge = -1, iYear = 0;
    // Ages run from the set's start age (at least 0) to its end age, below 88. Years run from the
    // later of its start year and P - 87 to the earlier of its end year and P, and only where the
    // tables map the age and year to set s. Both loops stop at the first failure.
    for (int a = std::max<int>(range.iStartAge, 0); a <= range.iEndAge && a < kAgeEntries && iAge < 0; ++a) {
      for (int y = std::max<int>(range.iStartYear, iPrevalenceYear - (kAgeEntries - 1));
           y <= range.iEndYear && y <= iPrevalenceYear && iAge < 0; ++y) {
        if (y < kFirstYear || y > kLastYear || iAgeIndex[a] + iYearIndex[y - kFirstYear] != s) continue;
        // For P 2020 and y 2015 the nodes lie at t = 5 and 4.5, with the calendar year P - t.
        // Nodes that would pass attained age 87.5 are skipped.
        for (double t : {P - y, P - y - 0.5}) {
          if (t < 0.0 || a + t > kAgeEntries - 0.5) continue;
          // isfinite treats both NaN and infinity as the model having no value.
          if (!std::isfinite(velmora::SurvivalValue(p, terms, t, P - t, a))) {
            iAge = a;
            iYear = y;
            break;
          }
        }
      }
    }
    if (iAge < 0) continue;
    XqString sLine;
    // A proportion not cured outside 0..1 is enough to name one field. Otherwise the whole set is
    // quoted with the first failing age and year.
    if (p.dPropNotCured > 1.0 || p.dPropNotCured < 0.0) {
      sLine.printf("The field \"PropNotCured\" %s holds %s, for which the survival model has no value: a proportion "
                   "not cured lies from 0 to 1.",
                   PlaceText(range.lPropNotCuredLine > 0 ? range.lPropNotCuredLine : range.lLine, range.lRecord,
                             sFileName)
                       .GetCString(),
                   ValueText(p.dPropNotCured).c_str());
    } else {
      sLine.printf("The parameter set %s (PropNotCured %s, Scale %s, Shape %s, AgeCoef %s, PeriodCoef %s, AgeRef %s) "
                   "gives the survival model no value for a diagnosis at the age %d in %d.",
                   PlaceText(range.lLine, range.lRecord, sFileName).GetCString(), ValueText(p.dPropNotCured).c_str(),
                   ValueText(p.dScale).c_str(), ValueText(p.dShape).c_str(), ValueText(p.dAgeCoef).c_str(),
                   ValueText(p.dPeriodCoef).c_str(), ValueText(p.dAgeRef).c_str(), iAge, iYear);
    }
    if (!sText.IsEmpty()) sText << "\n";
    sText << sLine;
  }
  return sText;
}

void TPLook::RunIndexCalculator(bool bAnalytical) {
  // The analytical flag takes precedence over the numerical one; with neither, only the index
  // itself is computed.
  if (bAnalytical)
    CalcIndexAnalyticalVar();
  else if (bNumericalVar)
    CalcIndexNumericalVar();
  else
    CalcIndex();
}

void TPLook::CalcImport(const char* sFileName, int16_t iModelChoice, int16_t iCohortWidth) try {
  TDiagnosticScope diagnostics(*this);
  // Estimation runs before the refusal test, so a refused cohort still reports its new incidence
  // coefficients and warning.
  EstimateIncidence(sFileName, iModelChoice, iCohortWidth);
  SetParameterString();
  CalcRelativeRisk();
  // An initial year of 0 marks a cohort without loaded parameters, the same test Copy uses. Only
  // the estimate and its report are made then.
  if (iInitialYear > 0) {
    // The run reports only its own errors, and refuses what Calculate
    // refuses: the new incidence model gives no index to a record without a
    // survival model.
    bCalcError = 0;
    iRefusal = kNoRefusal;
    bStdErrFailed = 0;
    bRowStdErrFailed.fill(0);
    if (RefuseWithoutModels()) return;
    CalcSurvivalTable(0);
    RunIndexCalculator(bAnalyticalVar);
  }
}
XQ_CATCH("CalcImport", "TPLook")

void TPLook::SetParameterString() try {
  // The values come from the current-set members, that is the set loaded last, not from every set.
  // Any model other than 1 prints as Polynomial.
  XqString& s = sParameterReport;
  s.Clear();
  s << "Model = \t" << (iModel == 1 ? "Exponential" : "Polynomial") << XqStringNewLine;
  s << "Relative Risk = \t" << dRelativeRisk << XqStringNewLine;
  s << "Proportion Not Cured = \t" << dPropNotCured << XqStringNewLine;
  s << "Scale = \t" << dScale << XqStringNewLine;
  s << "Shape = \t" << dShape << XqStringNewLine;
  s << "Age Coefficient = \t" << dAgeCoef << XqStringNewLine;
  s << "Period Coefficient = \t" << dPeriodCoef << XqStringNewLine;
  s << "Race Coefficient = \t" << dRaceCoef << XqStringNewLine;
  s << "Age Reference = \t" << dAgeRef << XqStringNewLine;
  s << "Period Reference = \t" << dPeriodRef << XqStringNewLine;
  s << "Initial Year = \t" << iInitialYear << XqStringNewLine;
  s << "Prevalence Year = \t" << iPrevalenceYear << XqStringNewLine;
  s << "Shift Constant = \t" << iShiftConst << XqStringNewLine;
  s << "Scale Constant = \t" << iScaleConst << XqStringNewLine;
  // Numbered like the data-file fields Inc1 to Inc7.
  for (int k = 0; k < 7; ++k)
    s << "Incidence Function Value " << static_cast<int32_t>(k + 1) << " = \t" << dInc[k] << XqStringNewLine;
}
XQ_CATCH("SetParameterString", "TPLook")

int TPLook::RowCount(int16_t iScheme) {
  // Any scheme other than 0 or 1 gives the 86 single-age rows.
  if (iScheme == 0) return 18;
  if (iScheme == 1) return 19;
  return kMaxRows;
}

double TPLook::RowMidAge(int16_t iScheme, int iRow) {
  // In scheme 0, row 0 gives 2 and row 17 gives 87. In scheme 1, row 2 gives 7, the same as scheme
  // 0's row 1. In the single-age scheme, row 84 gives 84 and row 85 gives 87.
  if (iScheme == 0) return 5.0 * (iRow + 1) - 3.0;
  if (iScheme == 1) {
    if (iRow == 0) return 0.0;
    if (iRow == 1) return 2.5;
    return 5.0 * iRow - 3.0;
  }
  return iRow < 85 ? static_cast<double>(iRow) : 87.0;
}

XqString TPLook::RowLabel(int16_t iScheme, int iRow) {
  // Row numbers are not range-checked: scheme 0 reads the table at iRow and scheme 1 at iRow - 1,
  // so "0-4" appears only in scheme 0.
  if (iScheme == 0) return XqString(kFiveYearLabels[iRow]);
  if (iScheme == 1) {
    if (iRow == 0) return XqString("0");
    if (iRow == 1) return XqString("1-4");
    return XqString(kFiveYearLabels[iRow - 1]);
  }
  // In the single-age scheme only row 85 gets a text label; every other row prints its own number.
  if (iRow == 85) return XqString("85+");
  XqString s;
  s << static_cast<int32_t>(iRow);
  return s;
}
