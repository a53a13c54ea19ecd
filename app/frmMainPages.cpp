// TMainForm: the pages "Incidence" and "Survival" of the shown cohort: the
// incidence model with its relative-risk curve, and the relative-survival
// model with its percent survival table and three charts, with the inputs
// the user can change and have recomputed.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <cmath>

#include "chart.h"
#include "formText.h"
#include "frmMain.h"
#include "tsGrid.h"
#include "uiServices.h"

namespace {

// Ages at diagnosis and years of diagnosis that the engine's tables cover.
constexpr int kFirstAge = 0;
constexpr int kLastAge = 87;
constexpr int kLastDuration = 99;

// The library's text form of a double: six decimals, blanks trimmed.
QString LibraryReal(double dValue) {
  XqString s;
  s << dValue;
  return FromXq(s);
}

// General notation, at most 15 significant digits, no trailing zeros.
QString General(double dValue) { return QString::number(dValue, 'g', 15); }

// Shows a parameter from its first digit: setText leaves the cursor at the end,
// which scrolls a narrow edit to the last digits.
void ShowParameter(QLineEdit* pEdit, double dValue) {
  pEdit->setText(General(dValue));
  pEdit->setCursorPosition(0);
}

// Adds the points of one chart; a point for which the cohort has no
// parameter set (an age or year its records do not cover) is left out
// rather than ending the whole drawing.
template <class F>
void AddPoints(TLineSeries& series, int iFirst, int iLast, const QColor& colour, F&& point) {
  for (int i = iFirst; i <= iLast; ++i) {
    try {
      // Nor is a point drawn where the model has no value.
      const double y = point(i);
      if (std::isfinite(y)) series.AddXY(i, y, QString(), colour);
    } catch (XqException&) {
    }
  }
}

}  // namespace

void TMainForm::wirePageEvents() {
  // Only the user's choices: the run sets the combos' items itself.
  connect(cmbView, &QComboBox::activated, this, [this](int) { guarded("cmbViewChange", [this] { cmbViewChange(); }); });
  connect(cmbGraph, &QComboBox::activated, this,
          [this](int) { guarded("cmbGraphChange", [this] { cmbGraphChange(); }); });
  connect(pbUpdateSurv, &QPushButton::clicked, this,
          [this] { guarded("pbUpdateSurvClick", [this] { pbUpdateSurvClick(); }); });
  connect(pbUpdateInc, &QPushButton::clicked, this,
          [this] { guarded("pbUpdateIncClick", [this] { pbUpdateIncClick(); }); });
}

// ---- Incidence ------------------------------------------------------------------------

void TMainForm::showIncidence() {
  int p = cbPage->currentIndex();
  if (p < 0) p = 0;
  if (p >= static_cast<int>(vCohorts.size())) return;
  TPLook& c = vCohorts[static_cast<size_t>(p)];

  TLineSeries& series = chIncidence->Series();
  series.Clear();
  QLineEdit* const edits[7] = {ebIncidence1, ebIncidence2, ebIncidence3, ebIncidence4,
                               ebIncidence5, ebIncidence6, ebIncidence7};
  if (c.GetModel() == 0) {
    cmbModel->setCurrentIndex(0);
    for (int16_t k = 0; k < 7; ++k) edits[k]->setText(FormatReal("%7.3f", c.GetIncidenceCoef(k)));
  } else if (c.GetModel() == 1) {
    cmbModel->setCurrentIndex(1);
    edits[0]->setText(FormatReal("%7.3f", c.GetIncidenceCoef(0)));
    for (int k = 1; k < 7; ++k) edits[k]->clear();
  }

  // Without incidence at the baseline age the engine's table holds no
  // relative risk, only zeros: nothing is shown for it.
  bool bDefined = false;
  for (int16_t i = 0; i < 87 && !bDefined; ++i) bDefined = c.GetRelativeRisk(i) != 0.0;
  tsGridRates->SetRows(0);
  for (int16_t a = 1; a <= 87; ++a) {
    tsGridRates->SetRows(a);
    const double dRisk = c.GetRelativeRisk(static_cast<int16_t>(a - 1));
    tsGridRates->SetCellValue(1, a, static_cast<int>(a));
    tsGridRates->SetCell(2, a, bDefined ? LibraryReal(dRisk) : QString());
    if (bDefined) series.AddXY(a, dRisk, QString(), Qt::red);
  }
}

double TMainForm::checkedBaselineAge() const {
  int32_t lAge = 0;
  if (!TextToInt(ebBaseline->text(), lAge) || lAge < 1 || lAge > kLastAge)
    XqGenerateException("Invalid baseline age, please enter an age from 1 to %d (for example 65)", "TMainForm",
                        kLastAge);
  return lAge;
}

void TMainForm::pbUpdateIncClick() {
  const int p = cbPage->currentIndex() < 0 ? 0 : cbPage->currentIndex();
  if (p >= static_cast<int>(vCohorts.size())) return;
  const double dAge = checkedBaselineAge();
  TPLook& c = vCohorts[static_cast<size_t>(p)];
  // Relative to no incidence there is no relative risk: such an age is
  // refused, and the risks shown stay.
  const double dIncidence = TPLook(c).Incidence(dAge);
  if (dIncidence == 0.0 || !std::isfinite(dIncidence))
    XqGenerateException("The relative risk has no value relative to the baseline age %d: the incidence model of this "
                        "cohort gives no incidence at that age. Please enter another baseline age.",
                        "pbUpdateIncClick", static_cast<int>(dAge));
  c.SetBaselineAge(dAge);
  c.CalcRelativeRisk();
  showIncidence();
}

// ---- Survival -------------------------------------------------------------------------

void TMainForm::showSurvival() {
  int p = cbPage->currentIndex();
  if (p < 0) p = 0;
  if (p >= static_cast<int>(vCohorts.size())) return;
  TPLook& c = vCohorts[static_cast<size_t>(p)];

  ShowParameter(ebShape, c.GetShape());
  ShowParameter(ebScale, c.GetScale());
  ShowParameter(ebPropNotCured, c.GetPropNotCured());
  ShowParameter(ebAgeCoef, c.GetAgeCoef());
  ShowParameter(ebPeriodCoef, c.GetPeriodCoef());
  ShowParameter(ebRaceCoef, c.GetRaceCoef());
  ShowParameter(ebRefAge, c.GetAgeRef());
  ShowParameter(ebRefYear, c.GetPeriodRef());

  setupSurvivalInputs();

  // Whether the engine computed the table: it holds only zeros when the
  // engine refused the cohort before computing it, and then the table shows
  // nothing.
  bool bTable = false;
  for (int16_t g = 0; g < 17 && !bTable; ++g) {
    for (int16_t d = 0; d < 30 && !bTable; ++d) bTable = c.GetSurvivalRate(g, d) != 0.0;
  }
  for (int16_t g = 0; g < 17; ++g) {
    for (int16_t d = 1; d <= 30; ++d) {
      const double dRate = c.GetSurvivalRate(g, static_cast<int16_t>(d - 1));
      // A rate the model gives no value for is shown empty.
      tsGridSurv->SetCell(g + 2, d, bTable && std::isfinite(dRate) ? FormatReal("%7.1f", dRate) : QString());
    }
  }
  // The engine's table stops at the group 80-84; the group 85+ is computed
  // here at its mid age 87, for the table's year, on a copy so that the
  // cohort's current parameter set stays the one shown above.
  const TCohortOptions options = cohortOptions(p);
  const double dTableYear = options.dTableYear != 0.0 ? options.dTableYear : c.GetPrevalenceYear();
  TPLook probe(c);
  for (int16_t d = 1; d <= 30; ++d) {
    QString text;
    if (bTable) {
      try {
        const double dRate = 100.0 * probe.SurvivalForCohort(d, dTableYear, kLastAge);
        if (std::isfinite(dRate)) text = FormatReal("%7.1f", dRate);
      } catch (XqException&) {
        text.clear();  // no parameter set covers the group in that year
      }
    }
    tsGridSurv->SetCell(19, d, text);
  }

  // The view and Update go with the cohort shown: off for one with a
  // calculation error, whose survival may be a model the data lack (Update
  // would fill its table), and on again for the next one without. Its
  // charts hold no curve, rather than the last cohort's.
  const bool bSound = !c.GetCalcError();
  cmbView->setEnabled(bSound);
  cmbGraph->setEnabled(bSound && cmbView->currentIndex() == 1);
  pbUpdateSurv->setEnabled(bSound);
  if (bSound) {
    drawSurvivalByDuration();
    drawSurvivalByAge();
    drawSurvivalByYear();
  } else {
    for (TChart* pChart : {chSurvByDuration, chSurvByAge, chSurvByYear}) pChart->Series().Clear();
  }
}

void TMainForm::setupSurvivalInputs() {
  const auto set = [](QLineEdit* pEdit, bool bOn, const QString& text) {
    pEdit->setText(bOn ? text : QString());
    pEdit->setEnabled(bOn);
  };
  const QString age = QString::number(iSurvAge);
  const QString year = General(dSurvYear);
  const QString duration = QString::number(iSurvDuration);
  const int iView = cmbView->currentIndex();
  if (iView == 0) {
    set(ebAge, false, age);
    set(ebYear, true, year);
    set(ebDur, false, duration);
  } else if (iView == 1) {
    switch (cmbGraph->currentIndex()) {
      case 0:
        set(ebAge, true, age);
        set(ebYear, true, year);
        set(ebDur, false, duration);
        break;
      case 1:
        set(ebAge, false, age);
        set(ebYear, true, year);
        set(ebDur, true, duration);
        break;
      case 2:
        set(ebAge, true, age);
        set(ebYear, false, year);
        set(ebDur, true, duration);
        break;
      default:
        break;
    }
  }
}

void TMainForm::disableSurvivalView() { cmbView->setEnabled(false); }

namespace {

// A year of diagnosis in a chart title: a whole year as an integer, a
// fraction of a year with its decimals.
XqString YearText(double dYear) {
  XqString s;
  if (std::isfinite(dYear) && dYear == std::trunc(dYear) && std::fabs(dYear) < 1e9)
    s << static_cast<int32_t>(dYear);
  else
    s.printf("%g", dYear);
  return s;
}

}  // namespace

void TMainForm::drawSurvivalByDuration() {
  const int p = cbPage->currentIndex() < 0 ? 0 : cbPage->currentIndex();
  if (p >= static_cast<int>(vCohorts.size())) return;
  TPLook& c = vCohorts[static_cast<size_t>(p)];
  XqString sTitle("Relative Survival Rates For ");
  sTitle << iSurvAge << "-Year Olds, Diagnosed at " << YearText(dSurvYear);
  chSurvByDuration->SetTitle(FromXq(sTitle));
  TLineSeries& series = chSurvByDuration->Series();
  series.Clear();
  series.AddXY(0, 100.0, QString(), Qt::red);
  AddPoints(series, 1, 30, Qt::red, [&](int d) { return 100.0 * c.SurvivalForCohort(d, dSurvYear, iSurvAge); });
}

void TMainForm::drawSurvivalByAge() {
  const int p = cbPage->currentIndex() < 0 ? 0 : cbPage->currentIndex();
  if (p >= static_cast<int>(vCohorts.size())) return;
  TPLook& c = vCohorts[static_cast<size_t>(p)];
  XqString sTitle("Trend of ");
  sTitle << iSurvDuration << " Year Relative Survival Rates, Diagnosed at " << YearText(dSurvYear);
  chSurvByAge->SetTitle(FromXq(sTitle));
  TLineSeries& series = chSurvByAge->Series();
  series.Clear();
  AddPoints(series, 5, 85, Qt::blue, [&](int a) { return 100.0 * c.SurvivalForCohort(iSurvDuration, dSurvYear, a); });
}

void TMainForm::drawSurvivalByYear() {
  const int p = cbPage->currentIndex() < 0 ? 0 : cbPage->currentIndex();
  if (p >= static_cast<int>(vCohorts.size())) return;
  TPLook& c = vCohorts[static_cast<size_t>(p)];
  XqString sTitle("Trend of ");
  sTitle << iSurvDuration << " Year Relative Survival Rates Among " << iSurvAge << " Year Olds";
  chSurvByYear->SetTitle(FromXq(sTitle));
  TLineSeries& series = chSurvByYear->Series();
  series.Clear();
  // The chart moves the cohort's period reference; it gets its own back
  // however the drawing ends.
  struct TPeriodRefKeeper {
    TPLook& c;
    double d;
    ~TPeriodRefKeeper() { c.SetPeriodRef(d); }
  } keep{c, c.GetPeriodRef()};
  AddPoints(series, 1930, 2000, Qt::blue,
            [&](int y) { return 100.0 * c.SurvivalForCohort(iSurvDuration, y, iSurvAge); });
}

void TMainForm::cmbViewChange() {
  if (cmbView->currentIndex() == 0) {
    tsGridSurv->show();
    for (TChart* pChart : {chSurvByDuration, chSurvByAge, chSurvByYear}) pChart->hide();
    cmbGraph->setEnabled(false);
    pbUpdateSurv->setEnabled(true);
  } else if (cmbView->currentIndex() == 1) {
    cmbGraphChange();
    tsGridSurv->hide();
    cmbGraph->setEnabled(true);
    pbUpdateSurv->setEnabled(true);
  }
  setupSurvivalInputs();
}

void TMainForm::cmbGraphChange() {
  TChart* const charts[3] = {chSurvByDuration, chSurvByAge, chSurvByYear};
  const int iGraph = cmbGraph->currentIndex();
  if (iGraph >= 0 && iGraph < 3) {
    if (iGraph == 0) drawSurvivalByDuration();
    if (iGraph == 1) drawSurvivalByAge();
    if (iGraph == 2) drawSurvivalByYear();
    for (int i = 0; i < 3; ++i) charts[i]->setVisible(i == iGraph);
  }
  setupSurvivalInputs();
}

void TMainForm::pbUpdateSurvClick() {
  const int p = cbPage->currentIndex() < 0 ? 0 : cbPage->currentIndex();
  if (p >= static_cast<int>(vCohorts.size())) return;
  TPLook& c = vCohorts[static_cast<size_t>(p)];
  // Update is not offered for a cohort with a calculation error (its
  // survival model may be what the data lack); nor does it fill anything.
  if (c.GetCalcError()) return;

  // Every input is checked before any is taken, so that a bad one changes
  // nothing; the engine's tables cover only these ranges.
  int16_t iAge = iSurvAge;
  double dYear = dSurvYear;
  int16_t iDuration = iSurvDuration;
  int32_t lValue = 0;
  if (ebAge->isEnabled()) {
    if (!TextToInt(ebAge->text(), lValue) || lValue < kFirstAge || lValue > kLastAge)
      XqGenerateException("Invalid age, please enter an age at diagnosis from %d to %d", "pbUpdateSurvClick", kFirstAge,
                          kLastAge);
    iAge = static_cast<int16_t>(lValue);
  }
  if (ebYear->isEnabled()) {
    if (!TextToDouble(ebYear->text(), dYear) || dYear < TPLook::kFirstYear || dYear >= TPLook::kLastYear + 1.0)
      XqGenerateException("Invalid year, please enter a year of diagnosis from %d to %d", "pbUpdateSurvClick",
                          TPLook::kFirstYear, TPLook::kLastYear);
  }
  if (ebDur->isEnabled()) {
    if (!TextToInt(ebDur->text(), lValue) || lValue < 0 || lValue > kLastDuration)
      XqGenerateException("Invalid duration, please enter a number of years from 0 to %d", "pbUpdateSurvClick",
                          kLastDuration);
    iDuration = static_cast<int16_t>(lValue);
  }

  if (cmbView->currentIndex() == 0) {
    // A year some age group has no parameter set for is refused before the
    // shown table is touched.
    TPLook trial(c);
    trial.CalcSurvivalTable(dYear);
    c.CalcSurvivalTable(dYear);
    if (p < static_cast<int>(vCohortOptions.size())) vCohortOptions[static_cast<size_t>(p)].dTableYear = dYear;
  }
  iSurvAge = iAge;
  dSurvYear = dYear;
  iSurvDuration = iDuration;
  showSurvival();
}
