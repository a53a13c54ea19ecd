// TPLook: one cohort of the prevalence engine. It holds the cohort's
// identification, the model parameters loaded from its run of records in the
// cohort data file, the user's choices, the imported limited-duration inputs
// per output row, and every result: relative risks, the relative-survival
// table, completeness indices, complete-prevalence estimates, their variances
// and the two report texts. Objects are copied by value (the main window keeps
// copies in a vector).
//
// Output rows follow the age-output scheme: 0 = 18 five-year groups (mid ages
// 2, 7, ..., 87), 1 = 19 groups ("0", "1-4", then as scheme 0), any other
// value = 86 single ages (0 to 84 and "85+" at 87). Per-row tables have 86
// entries; the calculators use the first rows-many.
//
// Parameter sets: one per record of the cohort's run. The set of a diagnosis
// at age a in calendar year y is iAgeIndex[floor(a)] + iYearIndex[trunc(y) - 1890].
//
// Threads. Separate TPLook objects may be computed at the same time on
// separate threads: an object shares no mutable state with any other (no
// static scratch), and its calculations change nothing but the object itself.
// One object is never used by two threads at once. Inside one object the
// calculators may run the output rows on up to GetThreadCount() threads of
// their own; every result, report text and diagnostic line is the same as
// with one thread. The data source is read on the caller's thread only (in
// LoadParameters), so the usual pattern for a run of cohorts is:
//   1. on one thread, construct each cohort with lRecord 0 (nothing computed),
//      call SetDeferredDiagnostics(true) and, when the cohorts themselves run
//      in parallel, SetThreadCount(1); then LoadParameters(source, record);
//   2. on worker threads, Calculate(nullptr, 0) on each object (failures are
//      XqExceptions of that object; catch them per object);
//   3. back on one thread, in cohort order, WriteDiagnostics() on each object.
// CalculateCohorts() below does steps 2 and 3. A copy of an object carries
// its thread count, its deferral and its diagnostics not yet written.
// Diagnostics: the calculators append their diagnostic lines to the object's
// own buffer (GetDiagnostics). With deferred diagnostics off (the default)
// the buffer is written to PLookDiagnosticStream() at the end of each outer
// calculation, on the calculating thread; that stream is shared, so objects
// computed concurrently must defer and leave the writing to the caller.
#pragma once

#include <Eigen/Dense>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "xqexcept.h"
#include "xqstring.h"

// The engine's view of the cohort data file: positioning by record number and
// typed reading of the current record's fields by field number. The
// comma-separated driver is reached through a thin adapter; tests use an
// in-memory table. Failures are XqExceptions with the driver's texts.
class TParameterSource {
 public:
  virtual ~TParameterSource() = default;
  // Makes the 1-based record lRecNum the current record.
  virtual void GotoRecord(int32_t lRecNum) = 0;
  // Field number of a name, matched without regard to case; a name no field
  // has throws XqFieldNotFoundException.
  virtual uint16_t GetFieldNumber(const char* sName) = 0;
  // The same for a field that may be absent: -1 for a name no field has.
  // Optional fields are asked for every cohort; a source that can tell
  // without an exception overrides this.
  virtual int FindFieldNumber(const char* sName) {
    try {
      return GetFieldNumber(sName);
    } catch (XqFieldNotFoundException&) {
      return -1;
    }
  }
  // Copies at most uwSize - 1 characters of the field's text and a NUL; with
  // bDeblank, characters not above a blank are stripped from both ends.
  virtual void GetAlpha(uint16_t uwField, char* sBuffer, uint16_t uwSize, bool bDeblank) = 0;
  // The field as a decimal real; an empty text reads as 0.
  virtual double GetNumber(uint16_t uwField) = 0;
  // The field as an integer; outside -32768..32767 throws "%d does not fit in a SHORT".
  virtual int16_t GetShort(uint16_t uwField) = 0;
  // Whether the current record holds no text for the field: an empty value,
  // or a record that ends before it. GetNumber and GetShort read both as 0,
  // so a required number is tested here first.
  virtual bool IsMissing(uint16_t uwField);
  // The line of the file that holds record lRecNum when that record is a
  // blank line (no text in any field), else 0; a blank line ends a cohort's
  // run of records, and the loader names it when the run comes out short. A
  // source that cannot tell says 0.
  virtual int32_t BlankLineAt(int32_t lRecNum) {
    (void)lRecNum;
    return 0;
  }
  // The line of the file (from 1) on which record lRecNum begins, as an
  // editor numbers lines (a quoted line break inside an earlier record
  // counts), so that the loader's messages name what a user sees; 0 when
  // the source cannot tell (the messages then name records).
  virtual int32_t LineOfRecord(int32_t lRecNum) {
    (void)lRecNum;
    return 0;
  }
  // The line breaks inside the current record before the field's text
  // begins (quoted line breaks of the fields before it), so that a field is
  // named on its own line; 0 when the source cannot tell.
  virtual int32_t BreaksBeforeField(uint16_t uwField) {
    (void)uwField;
    return 0;
  }
  // The current record's text of the field as the file holds it, blanks
  // around it included, for messages that quote it. A source that keeps no
  // more than the values gives the field's text.
  virtual std::string GetTextAsWritten(uint16_t uwField);
};

namespace velmora {
struct TGradientContext;

// A new thread starts with the vector registers of the thread that made it.
// When that thread had left their upper halves in use (some of the C
// library's AVX-512 routines do), every SSE instruction of the new thread
// waits on them and the arithmetic runs about ten times slower, until
// something clears them. Each computation clears them first; it costs a cycle.
void ClearUpperVectorState();
}

class TPLook {
 public:
  static constexpr int kMaxRows = 86;
  static constexpr int kAgeEntries = 88;    // whole ages 0 to 87
  static constexpr int kYearEntries = 256;  // calendar years 1890 to 2145
  static constexpr int kFirstYear = 1890;
  static constexpr int kLastYear = kFirstYear + kYearEntries - 1;
  static constexpr int kSimpsonIntervals = 2000;
  using TSurvCovMatrix = std::array<std::array<double, 6>, 6>;

  // Construction, destruction and copying.
  TPLook();
  TPLook(const TPLook& source);
  // The main constructor: stores the inputs and, when lRecord > 0, runs
  // Calculate(pSource, lRecord). The arrays, when given, hold at least as many
  // entries as the scheme has rows; the lost-to-follow-up array is not used.
  TPLook(TParameterSource* pSource, int32_t lRecord, int16_t iInitialYear, int16_t iPrevalenceYear, int16_t iAgeOutput,
         bool bAnalyticalVar, bool bNumericalVar, bool bNonValidated, double dBaselineAge, int16_t iRecordCount,
         const XqString& sVarName1, const XqString& sVarName2, const XqString& sVarName3, const XqString& sVarName4,
         const double* pCounts, const double* pPopulation, const double* pLost, const double* pCounts2,
         bool bDiagnosedToAge, int16_t iAgeDx, int16_t iMinDiagYear, bool bAllAgesVar);
  virtual ~TPLook();
  TPLook& operator=(const TPLook& source);
  // A move hands over the parameter sets and the diagnostics; the source is
  // left without parameter sets.
  TPLook(TPLook&& source);
  TPLook& operator=(TPLook&& source);

  void Init();
  void clearArrays();
  void Copy(const TPLook& source);

  // Computation driver. Without a source the parameters the object holds are
  // used (the parameter-edit mode).
  void Calculate(TParameterSource* pSource, int32_t lRecord);
  void CalcImport(const char* sFileName, int16_t iModelChoice, int16_t iCohortWidth);

  // Loading of the cohort's parameter records.
  void LoadParameters(TParameterSource* pSource, int32_t lRecord);

  // Incidence and survival models.
  double PolynomialIncidence(double dAge);
  double ExponentialIncidence(double dAge);
  double Incidence(double dAge) { return iModel == 1 ? ExponentialIncidence(dAge) : PolynomialIncidence(dAge); }
  // The incidence at a node of the row of attained age x, scaled where the
  // row's powers would leave the doubles (velmora::IncidenceScaled).
  double RowIncidence(double dAge, double x);
  double RelativeSurvival(double dDuration, double dYear, double dAge);
  // The survival of a diagnosis at dAge in dYear after dDuration years, by
  // its own parameter set (made the current one); no number where that set
  // has no survival model (SetWithoutSurvivalModel), never a survival of 0
  // in its place.
  double SurvivalForCohort(double dDuration, double dYear, double dAge);
  double SurvivalFromAges(double dAgeAtDiagnosis, double dAttainedAge);
  void CalcRelativeRisk();
  void CalcSurvivalTable(double dYear);

  // Completeness index and its standard errors.
  void CalcIndex();
  double CalcIndexAtAge(int iRow);
  // Numerical standard errors: difference quotients of R(L) evaluated as
  // CalcIndex evaluates it (every node its own set), a shift of parameter k
  // shifting parameter k of every set; the row's covariance is that of the
  // set of the node at 0.999 x, as in CalcIndexAnalyticalVar. Where one side
  // of a parameter has no value (a proportion not cured of 1), the quotients
  // are taken on the other side.
  void CalcIndexNumericalVar();
  void ShiftParameter(int k, double dDelta);
  void CalcIndexAnalyticalVar();
  double CalcDerivatives(double* pGradient, double a, double w, double dEta, double x, double dPrevalenceYear,
                         double dPeriodRefYear, double S);

  // Diagnosed-up-to-age mode.
  void CalcPrevalence();
  void CalcPrevalenceVariance();

  // Incidence model estimation from a file of counts.
  void EstimateIncidence(const char* sFileName, int16_t iModelChoice, int16_t iCohortWidth);
  void SetGroupIndicator(int16_t iCohort, int16_t iWidth, int16_t iFirstCohort, int32_t lRow, Eigen::MatrixXd& X,
                         int32_t lSpan);
  // How a fit ended: whether the deviance settled, and per column whether
  // its coefficient kept falling (a separated column).
  struct TLogisticFitInfo {
    bool bConverged = false;
    std::vector<bool> vFalling;
  };
  void FitLogistic(Eigen::MatrixXd& X, Eigen::VectorXd& y, Eigen::VectorXd& n, Eigen::VectorXd& beta,
                   TLogisticFitInfo* pInfo = nullptr);
  // What the last EstimateIncidence has to say beyond its result, empty when
  // nothing: a reference cohort group without cases and the group taken in
  // its place (the curve below the youngest age with cases is then
  // extrapolated), the cohort groups whose coefficients have no finite
  // estimate (no cases, or a coefficient that keeps falling), and a fit that
  // did not settle in 50 iterations. A warning, not a failure: the
  // coefficients are stored.
  const char* GetEstimationWarning() const { return sEstimationWarning.GetCString(); }
  void DeleteColumn(Eigen::MatrixXd& X, int iColumn);

  void SetParameterString();

  // Output rows of the scheme: count, mid age and label of row i.
  static int RowCount(int16_t iScheme);
  static double RowMidAge(int16_t iScheme, int iRow);
  static XqString RowLabel(int16_t iScheme, int iRow);

  // Accessors (row, group and duration indexes are not range-tested).
  uint8_t GetCalcError() const { return bCalcError; }
  // Whether Calculate or CalcImport refused the cohort before it computed
  // any index: an incidence variance ("IncCov1_1") of 0, or a parameter set
  // without a survival model (SetWithoutSurvivalModel), wherever it stands
  // in the run. The calculation error is set too; the index report is left
  // as it was. Rows whose index alone failed are no refusal: they read
  // "Error" in the report.
  bool GetIndexRefused() const { return iRefusal != kNoRefusal; }
  // The least scale the survival model takes: below it the model takes the
  // scale as 0, at which the survival never falls.
  static constexpr double kLeastScale = 1e-10;
  // Whether parameter set iSet has no survival model: "Scale" and "Shape"
  // both 0 (the data file's mark of a record without one), or either
  // outside the model's domain (a scale below kLeastScale, a shape not
  // above 0), where the model describes no survival that falls.
  bool SetWithoutSurvivalModel(int iSet) const {
    return !(pScale[iSet] >= kLeastScale) || !(pShape[iSet] > 0.0);
  }
  // The refusal in words, one line per cause: the incidence variance, and
  // each record without a survival model, naming the fields, their values
  // and the line (or record), and the file when sFileName is given; empty
  // when the cohort was not refused.
  XqString RefusalText(const char* sFileName = nullptr) const;
  // The calculation error in words, one line per cause: the refusal, and
  // each parameter set for which the survival model has no value, naming
  // the field, its value and its line (or record), and the file when
  // sFileName is given. Empty when the cohort has no calculation error, or
  // when no record of its own explains it.
  XqString CalcErrorText(const char* sFileName = nullptr) const;
  // Whether the numerical standard error of some row could not be computed
  // (its step search gave up), and whether row iRow is such a row. Its index
  // is computed all the same; only its standard error is -1. Not a
  // calculation error: the data are sound.
  uint8_t GetStdErrFailed() const { return bStdErrFailed; }
  bool GetStdErrFailed(int16_t iRow) const { return bRowStdErrFailed[iRow] != 0; }
  // Why the step search of row iRow gave up: it found no step at which the
  // survival model has a value (every step it tried left the model's
  // domain), or halving the step never settled the difference quotients
  // (they kept drifting while the model had values); kStdErrComputed where
  // the row's standard error did not fail.
  enum TStdErrFailure : uint8_t { kStdErrComputed = 0, kStdErrNoValue = 1, kStdErrNotSettled = 2 };
  TStdErrFailure GetStdErrFailure(int16_t iRow) const {
    return static_cast<TStdErrFailure>(bRowStdErrFailed[iRow]);
  }
  int16_t GetValidation() const { return iValidation; }
  double GetCompleteIndex(int16_t iRow) const { return dIndex[iRow]; }
  double GetIndexStdErr(int16_t iRow) const { return dIndexSE[iRow]; }
  double GetPrevalenceVariance(int16_t iRow) const { return dPrevVar[iRow]; }
  double GetPopulation(int16_t iRow) const { return dPopulation[iRow]; }
  double GetExtPrevalenceVariance(int16_t iRow) const { return dExtPrevVar[iRow]; }
  double GetExtIndex(int16_t iRow) const { return dExtIndex[iRow]; }
  double GetExtIndexVariance(int16_t iRow) const { return dExtIndexVar[iRow]; }
  double GetExtCovariance(int16_t iRow) const { return dExtCov[iRow]; }
  double GetExtPrevalence(int16_t iRow) const { return dExtPrevalence[iRow]; }
  double GetTotalPrevalenceVariance() const { return dTotalPrevVariance; }
  uint8_t GetModel() const { return iModel; }
  double GetIncidenceCoef(int16_t k) const { return dInc[k]; }
  double GetRelativeRisk(int16_t i) const { return dRR[i]; }
  int16_t GetInitialYear() const { return iInitialYear; }
  int16_t GetPrevalenceYear() const { return iPrevalenceYear; }
  double GetShape() const { return dShape; }
  double GetScale() const { return dScale; }
  double GetPropNotCured() const { return dPropNotCured; }
  double GetAgeCoef() const { return dAgeCoef; }
  double GetPeriodCoef() const { return dPeriodCoef; }
  double GetAgeRef() const { return dAgeRef; }
  double GetRaceCoef() const { return dRaceCoef; }
  double GetPeriodRef() const { return dPeriodRef; }
  double GetSurvivalRate(int16_t g, int16_t d) const { return dSurvTable[g][d]; }
  const char* GetReport() const { return sIndexReport.GetCString(); }
  const char* GetParameterReport() const { return sParameterReport.GetCString(); }
  int16_t GetVar1() const { return iVar1; }
  int16_t GetVar2() const { return iVar2; }
  int16_t GetVar3() const { return iVar3; }
  int16_t GetVar4() const { return iVar4; }

  void SetInitialYear(int16_t iYear) { iInitialYear = iYear; }
  void SetPrevalenceYear(int16_t iYear) { iPrevalenceYear = iYear; }
  void SetAnalyticalVariance(uint8_t bOn) { bAnalyticalVar = bOn; }
  void SetBaselineAge(double dAge) { dBaselineAge = dAge; }
  void SetModel(uint8_t iNewModel) { iModel = iNewModel; }
  void SetPropNotCured(double d) { dPropNotCured = d; }
  void SetShape(double d) { dShape = d; }
  void SetScale(double d) { dScale = d; }
  void SetAgeCoef(double d) { dAgeCoef = d; }
  void SetPeriodCoef(double d) { dPeriodCoef = d; }
  void SetAgeRef(double d) { dAgeRef = d; }
  void SetRaceCoef(double d) { dRaceCoef = d; }
  void SetPeriodRef(double d) { dPeriodRef = d; }
  void SetIncidenceCoef(double dValue, int16_t k) { dInc[k] = dValue; }

  // Threads of one object's calculation: 0 (the default) uses as many as the
  // machine has, 1 computes serially; results do not depend on it.
  void SetThreadCount(int iCount) { iThreads = iCount < 0 ? 0 : iCount; }
  int GetThreadCount() const { return iThreads; }
  // Diagnostics: the lines the calculations wrote and nobody has taken yet.
  const std::string& GetDiagnostics() const { return sDiagnostics; }
  // With bDefer, the buffer is kept until WriteDiagnostics or
  // TakeDiagnostics; without (the default), it goes to the diagnostic stream
  // when each outer calculation ends.
  void SetDeferredDiagnostics(bool bDefer) { bDeferDiagnostics = bDefer; }
  // Writes the buffer to PLookDiagnosticStream() and empties it. Call from
  // one thread at a time (the stream is shared), in the order wanted.
  void WriteDiagnostics();
  // Returns the buffer and empties it.
  std::string TakeDiagnostics();

 protected:
  // Runs fRow(r) for r = 0 .. iRows - 1 on up to GetThreadCount() threads,
  // each row once; rows are independent. Returns per row the failure it
  // threw (null when none), for the caller to raise in row order.
  std::vector<std::exception_ptr> ForEachRow(int iRows, const std::function<void(int)>& fRow) const;
  // The threads rows are computed on: the set count, or one per processor.
  int RowThreads() const;
  // After rows computed apart: the current set and the last incidence and
  // survival values as a serial run leaves them, from the upper end (a = x)
  // of the full integral of the last row with x > L.
  void SettleAfterRows(int16_t L, int iRows, int16_t iScheme);
  // A survival parameter (0 to 4) or incidence coefficient (5 to 11) of every
  // set shifted by dDelta, for the numerical gradient; k = -1 shifts nothing.
  struct TShift {
    int k = -1;
    double dDelta = 0.0;
  };
  // Incidence times survival at a diagnosis age a, seen at the attained age
  // x, with the node's own parameter set and the shift: the arithmetic of
  // Incidence() and SurvivalFromAges() to the bit, without touching the
  // object (safe on any thread).
  double PlainNode(double a, double x, const TShift& shift) const;
  // Simpson integral and index of PlainNode, as IntegrateIncidenceSurvival
  // and IndexAtMidAge compute them with node sets selected.
  double PlainIntegral(double dUpper, double x, const TShift& shift) const;
  double PlainIndex(double x, int iLength, const TShift& shift) const;
  // The same index over arrays of nodes (see EvaluateNodes): within rounding
  // of it, and the faster.
  struct TIncidenceTable;
  double FastIntegral(double dUpper, double x, const TIncidenceTable& table) const;
  double FastIndex(double x, int iLength, const TIncidenceTable& table) const;
  // R = 1 - I(x - dDuration)/I(x) and its gradient as IndexWithGradient, by
  // the cheaper arithmetic (each transcendental function once per node,
  // powers by multiplication, a table of i^c0 and ln i); equal to it within
  // rounding. Safe on any thread.
  double FastIndexWithGradient(double x, double dDuration, const TIncidenceTable& table, double* pGradient,
                               int& iLastSet, bool bEndsOwnSets = true) const;
  // The same in pieces that threads can share: the Simpson sums of one run
  // of the interior nodes of the integral up to b (part 0 also the two ends),
  // and R with its gradient from the parts of both integrals, added in part
  // order, so the result never depends on who computed which part.
  static constexpr int kSimpsonParts = 4;
  struct TSimpsonPart {
    double sOdd = 0.0, sEven = 0.0, F0 = 0.0, Fb = 0.0;
    double odd[12] = {}, even[12] = {}, ends[12] = {};
    int iLastSet = 0;
  };
  void FastSimpsonPart(double x, double b, int iPart, const TIncidenceTable& table, bool bEndsOwnSets,
                       TSimpsonPart& part) const;
  // The interior nodes iStart, iStart + 2, ... below iEnd of the integral up
  // to b, evaluated together on vectors and added to the sum and the
  // accumulators in a fixed order (interleaved sums over the run); iLastSet
  // receives the set of the last one.
  void FastNodeRun(const velmora::TGradientContext& context, double x, double b, int iStart, int iEnd,
                   const TIncidenceTable& table, double& dSum, double* pAccumulator, int& iLastSet) const;
  // The arithmetic of iCount nodes iStart, iStart + iStep, ... of the
  // integral up to b, over arrays (see TNodeRun).
  struct TNodeRun;
  void EvaluateNodes(const velmora::TGradientContext& context, double x, double b, int iStart, int iStep, int iCount,
                     const TIncidenceTable& table, TNodeRun& run) const;
  // The bodies of the two above, each compiled twice: for any x86-64 and,
  // where the process computes on four lanes, for AVX2 (without fused
  // multiply-add, so that every node gets the same bits either way).
  void EvaluateNodesBody(const velmora::TGradientContext& context, double x, double b, int iStart, int iStep,
                         int iCount, const TIncidenceTable& table, TNodeRun& run) const;
  void SumNodeRunBody(const velmora::TGradientContext& context, double x, double b, int iStart,
                      const TIncidenceTable& table, const TNodeRun& run, double& dSum, double* pAccumulator) const;
#if defined(__x86_64__)
  __attribute__((target("avx2"), noinline)) void EvaluateNodesFourLanes(const velmora::TGradientContext& context,
                                                                        double x, double b, int iStart, int iStep,
                                                                        int iCount, const TIncidenceTable& table,
                                                                        TNodeRun& run) const;
  __attribute__((target("avx2"), noinline)) void SumNodeRunFourLanes(const velmora::TGradientContext& context,
                                                                     double x, double b, int iStart,
                                                                     const TIncidenceTable& table,
                                                                     const TNodeRun& run, double& dSum,
                                                                     double* pAccumulator) const;
#endif
  void ForEachNodeRun(double x, double b, const TIncidenceTable& table,
                      const std::function<void(const TNodeRun&, int)>& fRun) const;
  double FastFinish(double x, double dDuration, const TSimpsonPart (*parts)[kSimpsonParts], double* pGradient,
                    int& iLastSet) const;
  velmora::TGradientContext GradientContext() const;
  // Per-node values of one row that a parameter shift leaves alone, for the
  // numerical gradient; filled by BuildRowCache, read by CachedIndex.
  struct TRowCache;
  double BuildRowCache(double x, int iLength, const TIncidenceTable& table, TRowCache& cache) const;
  double CachedIndex(const TRowCache& cache, const TShift& shift) const;
  // Its body, compiled twice as EvaluateNodesBody is.
  double CachedIndexBody(const TRowCache& cache, const TShift& shift) const;
  // The index the numerical gradient's step search takes for a shift: the
  // cache's, or where that is no number, the model functions' change on the
  // cache's R0 (dPlainR0 keeps their unshifted index, NaN until needed), so
  // that whether a shift has left the model's domain is the model's to say;
  // no number where the model functions give none.
  double ShiftedIndex(const TRowCache& cache, const TShift& shift, double R0, double& dPlainR0) const;
  // R(pi + d) - R(pi), the proportion not cured of every set shifted by d,
  // from the change of each node's integrand (not as the difference of two
  // rounded indices), so that it holds its digits however small d is; no
  // number where a node's survival base falls below 0. *pTerms, where
  // given, takes the size of the two terms the change is the difference of
  // (on the change's scale): the change is a few units in their last place
  // off, and where it is not well above that it tells nothing.
  double CachedChangeOfCure(const TRowCache& cache, double d, double* pTerms = nullptr) const;
#if defined(__x86_64__)
  __attribute__((target("avx2"), noinline)) double CachedIndexFourLanes(const TRowCache& cache,
                                                                        const TShift& shift) const;
#endif
  // Marks a calculation that may write diagnostics: when the outermost one
  // ends (or fails) without deferred diagnostics, the buffer goes to the
  // stream.
  class TDiagnosticScope {
   public:
    explicit TDiagnosticScope(TPLook& look) : m_look(look) { ++m_look.iCalculationDepth; }
    ~TDiagnosticScope();
    TDiagnosticScope(const TDiagnosticScope&) = delete;
    TDiagnosticScope& operator=(const TDiagnosticScope&) = delete;

   private:
    TPLook& m_look;
  };
  friend class TDiagnosticScope;
  friend struct velmora::TGradientContext;

  // The parameter set of a diagnosis at dAge in dYear (the year before any
  // raise to iMinDiagYear), and loading it into the current-set members.
  // A set outside the tables or the cohort's records is refused.
  int SelectParameterSet(double dAge, double dYear) const;
  void LoadParameterSet(int iSet);
  // The initial and prevalence years: each 1800 to 2100, the prevalence year
  // after the initial year.
  void CheckYears() const;
  // Refuses, with an XqException naming the fields and the value, an age
  // 0..87 or a year of diagnosis P-87..P without a parameter set, and, naming
  // the records, an age and year whose set lies outside the cohort's records
  // or does not cover them (records out of the order age band, then period).
  void CheckParameterCoverage() const;
  // The presence checks of every entry that computes indices (Calculate,
  // CalcImport): an incidence variance of 0, and each parameter set without
  // a survival model, wherever it stands. Where any holds, the cohort is
  // refused (every cause noted at once), the calculation error set, and
  // nothing but the first set's values and, where only the incidence is
  // refused, the survival table is computed; returns whether it was.
  bool RefuseWithoutModels();
  // The Simpson integral over [0, dUpper] of incidence times survival at the
  // attained age dAttainedAge; with bSelectSets every node loads its own set.
  double IntegrateIncidenceSurvival(double dUpper, double dAttainedAge, bool bSelectSets);
  // R(L) for the mid age x: 1 when x <= L or the full integral vanishes.
  double IndexAtMidAge(double dMidAge, int iLength, bool bSelectSets);
  // The covariance of the parameter vector (PropNotCured, Scale, Shape,
  // AgeCoef, PeriodCoef, c0 [, c1 .. c6]) for set iSet: 6 x 6 under the
  // Exponential model, 12 x 12 under the Polynomial one. The set's survival
  // covariance fills rows and columns 0 to 5, then the incidence covariance
  // is laid over it from row and column 5 on.
  Eigen::MatrixXd CombinedCovariance(int iSet) const;
  // CombinedCovariance of every parameter set, in set order.
  std::vector<Eigen::MatrixXd> CombinedCovariances() const;
  // g' M h over the rows and columns of M.
  static double QuadraticForm(const double* g, const double* h, const Eigen::MatrixXd& M);
  // Length of the parameter vector: 6 under the Exponential model, 12 under
  // the Polynomial one.
  int ParameterCount() const { return iModel == 1 ? 6 : 12; }
  // Checks the years, makes the index report its header line alone and
  // returns L, the length of follow-up.
  int16_t BeginIndexReport();
  // Stores R as the index of row iRow and its report text "%8.4f" of 100 R.
  // A model that yields no number (parameters outside their domain) is an
  // error of the cohort: the row reads 0, its text "Error", and the error
  // flag is set. Returns whether R was a number.
  bool StoreIndex(int iRow, double R, XqString& sText);
  // CalcIndex with each row's index over arrays of nodes (FastIndex) or,
  // with bNodeByNode, node by node (PlainIndex); rows marked in *pKnown take
  // their index from *pKnownR instead. Returns per row whether its index was
  // no number (StoreIndex).
  std::vector<char> CalcIndexRows(bool bNodeByNode, const std::vector<char>* pKnown = nullptr,
                     const std::vector<double>* pKnownR = nullptr);
  // The index calculator the variance flags choose (the driver's last step).
  void RunIndexCalculator(bool bAnalytical);
  // The member that parameter k of the vector stands for; null for other k.
  double* ParameterSlot(int k);
  // The Weibull term w and the linear predictor eta of a diagnosis at age a
  // seen at attained age x, from the current set, formed exactly as the
  // survival model forms them (lowest year, calendar trend, relative risk).
  void SurvivalTerms(double a, double x, double& w, double& dEta) const;
  // R = 1 - I(x - dDuration) / I(x) with its gradient over the parameter
  // vector (ParameterCount() entries written to pGradient). Every interior
  // node loads its own set; iLastSet receives the set of the last one (the
  // even node next to the upper end of I(x)). With bEndsOwnSets each end
  // node's derivative terms use its own set, otherwise both use the upper
  // end's. A full integral below 1e-10 gives R = 1 and a zero gradient.
  double IndexWithGradient(double x, double dDuration, bool bEndsOwnSets, double* pGradient, int& iLastSet);
  // One interior or end node: loads the node's set, evaluates survival and
  // adds the derivative terms to pGradient; returns f(a) * S.
  double GradientNode(double a, double x, double* pGradient, int* pSet);
  // The same with the current set as it stands.
  double NodeTerms(double a, double x, double* pGradient);
  // Six new per-set arrays and covariance matrices of iRecordCount entries.
  void AllocateParameterSets();
  void ReleaseParameterSets();
  // Copy's members other than the parameter sets and the diagnostics.
  void CopyValues(const TPLook& source);
  // The move: as Copy, the parameter sets and diagnostics taken over.
  void Take(TPLook& source);

  // Every member starts at zero in every constructor; Init then sets the
  // defaults.
  uint8_t iModel{};  // 0 Polynomial, 1 Exponential
  XqString sIndexReport;
  XqString sParameterReport;
  XqString sEstimationWarning;
  XqString sVarName1;
  XqString sVarName2;
  XqString sVarName3;
  XqString sVarName4;
  uint8_t bCalcError{};
  // Which presence checks (RefuseWithoutModels) refused the cohort, if any
  // did: a set of the flags below.
  enum : uint8_t { kNoRefusal = 0, kNoIncidenceVariance = 1, kNoSurvivalModel = 2 };
  uint8_t iRefusal{};
  uint8_t bStdErrFailed{};
  uint8_t bAnalyticalVar{};
  uint8_t bNumericalVar{};
  uint8_t bNonValidated{};
  uint8_t bPrevalenceVar{};
  uint8_t bDiagnosedToAge{};
  uint8_t bAllAgesVar{};
  int32_t iAgeDx{};
  int16_t iVar1{};
  int16_t iVar2{};
  int16_t iVar3{};
  int16_t iVar4{};
  int16_t iValidation{};
  double dLastIncidence{};
  double dRelativeRisk{};
  double dTotalPrevVariance{};
  // Per parameter set (iRecordCount entries once loaded; empty before).
  std::vector<double> pPropNotCured;
  std::vector<double> pScale;
  std::vector<double> pShape;
  std::vector<double> pAgeCoef;
  std::vector<double> pPeriodCoef;
  std::vector<double> pAgeRef;
  // The parameter set in use.
  double dPropNotCured{};
  double dScale{};
  double dShape{};
  double dAgeCoef{};
  double dPeriodCoef{};
  double dAgeRef{};
  double dRaceCoef{};
  double dBaselineAge{};
  double dPeriodRef{};
  double dCTTrend{};
  int16_t iPrevalenceYear{};
  int16_t iMinDiagYear{};
  int16_t iAgeOutput{};
  int16_t iRecordCount{};
  double dLastSurvival{};
  int16_t iInitialYear{};
  int16_t iShiftConst{};
  int16_t iScaleConst{};
  std::array<int16_t, kAgeEntries> iAgeIndex{};
  std::array<int16_t, kYearEntries> iYearIndex{};
  std::array<double, 7> dInc{};
  std::array<double, 87> dRR{};
  std::array<std::array<double, 30>, 18> dSurvTable{};
  std::array<double, kMaxRows> dIndex{};
  std::array<double, kMaxRows> dExtIndex{};
  std::array<double, kMaxRows> dIndexSE{};
  std::array<double, kMaxRows> dExtIndexVar{};
  std::array<double, kMaxRows> dExtCov{};
  std::array<double, kMaxRows> dExtPrevVar{};
  std::array<double, kMaxRows> dPrevVar{};
  // Per row, why its numerical standard error failed (TStdErrFailure).
  std::array<uint8_t, kMaxRows> bRowStdErrFailed{};
  int iThreads = 0;
  bool bDeferDiagnostics = false;
  int iCalculationDepth = 0;
  std::string sDiagnostics;
  // Working storage of the analytical-variance calculator while bAllAgesVar
  // is set: per output row, the gradient of R(L); not valid between calls.
  std::vector<std::vector<double>> pRowGradients;
  std::array<double, kMaxRows> dCount{};
  std::array<double, kMaxRows> dCount2{};
  std::array<double, kMaxRows> dPopulation{};
  std::array<double, kMaxRows> dExtPrevalence{};
  // Per parameter set: the 6 x 6 covariance of the six survival parameters.
  std::vector<TSurvCovMatrix> pSurvCov;
  // Per parameter set, as loaded: its record and the ages and years of
  // diagnosis it states it covers (an open end year taken as the prevalence
  // year), so that a set the tables give can be checked against them.
  struct TSetRange {
    int32_t lRecord = 0;
    int16_t iStartAge = 0, iEndAge = 0, iStartYear = 0, iEndYear = 0;
    int32_t lLine = 0;  // the record's line in the file, 0 when not known
    // The lines of the fields that calculation errors name (0: not known).
    int32_t lPropNotCuredLine = 0, lScaleLine = 0, lShapeLine = 0;
  };
  std::vector<TSetRange> vSetRanges;
  // The blank line right after the cohort's records (0 when none), told
  // when the records do not cover the ages and years.
  int32_t lBlankLineAfter = 0;
  // The line of the field "IncCov1_1" in the cohort's first record (0: not
  // known), named when the cohort is refused for it.
  int32_t lIncCovLine = 0;
  std::array<std::array<double, 7>, 7> dIncCov{};
};

// Calculate(nullptr, 0) on every cohort (null entries are skipped), on up to
// iThreads threads (0: as many as the machine has), each cohort on one of
// them; a cohort's own thread count becomes the threads left over per cohort
// (1 when there are at least as many cohorts as threads) and its diagnostics
// are deferred. Afterwards, on the calling thread and in cohort order, each
// cohort's diagnostics are written to the diagnostic stream. The cohorts
// must hold their parameters (LoadParameters) and be used by nothing else
// meanwhile. Returns per cohort the failure of its calculation (an
// XqException to rethrow), null when it succeeded.
std::vector<std::exception_ptr> CalculateCohorts(std::vector<TPLook*>& vCohorts, int iThreads);
