#include "chart.h"

#include <QChart>
#include <QChartView>
#include <QLabel>
#include <QLineSeries>
#include <QPainter>
#include <QResizeEvent>
#include <QValueAxis>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

void TChartAxis::SetTitle(const QString& title) { m_pAxis->setTitleText(title); }
QString TChartAxis::Title() const { return m_pAxis->titleText(); }

void TChartAxis::SetMinimum(double dMinimum) {
  m_bMinFixed = true;
  m_dMin = dMinimum;
  m_pAxis->setMin(dMinimum);
}

void TChartAxis::SetMaximum(double dMaximum) {
  m_bMaxFixed = true;
  m_dMax = dMaximum;
  m_pAxis->setMax(dMaximum);
}

void TChartAxis::SetAutomatic() { m_bMinFixed = m_bMaxFixed = false; }

void TChartAxis::SetIncrement(double dIncrement) {
  m_dIncrement = dIncrement > 0.0 ? dIncrement : 0.0;
  ApplyTicks(m_dIncrement);
}

void TChartAxis::ApplyTicks(double dInterval) {
  if (dInterval > 0.0) {
    m_pAxis->setTickType(QValueAxis::TicksDynamic);
    m_pAxis->setTickAnchor(0.0);
    m_pAxis->setTickInterval(dInterval);
  } else {
    m_pAxis->setTickType(QValueAxis::TicksFixed);
  }
}

double TChartAxis::Minimum() const { return m_pAxis->min(); }
double TChartAxis::Maximum() const { return m_pAxis->max(); }

namespace {

// A step of 1, 2 or 5 times a power of ten that cuts the range into about
// five parts, so that the labels read as round numbers.
double NiceStep(double dRange) {
  if (!(dRange > 0.0) || !std::isfinite(dRange)) return 0.0;
  const double dRaw = dRange / 5.0;
  const double dPower = std::pow(10.0, std::floor(std::log10(dRaw)));
  for (double dFactor : {1.0, 2.0, 5.0}) {
    if (dRaw <= dFactor * dPower) return dFactor * dPower;
  }
  return 10.0 * dPower;
}

}  // namespace

void TChartAxis::Fit(bool bHaveData, double dLow, double dHigh) {
  double dMin = m_bMinFixed ? m_dMin : (bHaveData ? dLow : 0.0);
  double dMax = m_bMaxFixed ? m_dMax : (bHaveData ? dHigh : 1.0);
  if (dMax <= dMin) {
    // A flat series still needs a range to be drawn in.
    if (m_bMaxFixed && !m_bMinFixed)
      dMin = dMax - 1.0;
    else
      dMax = dMin + 1.0;
  }
  // The axis's own increment, unless the data spread so far that it would
  // draw thousands of ticks (which stalls the chart): then a round step.
  const double dMaxTicks = m_iMaxTicks;
  double dStep = m_dIncrement;
  if (dStep > 0.0 && (dMax - dMin) / dStep > dMaxTicks) {
    for (double dFactor : {2.0, 5.0, 10.0, 20.0, 50.0}) {
      dStep = m_dIncrement * dFactor;
      if ((dMax - dMin) / dStep <= dMaxTicks) break;
    }
  }
  if (!(dStep > 0.0) || (dMax - dMin) / dStep > dMaxTicks) dStep = NiceStep(dMax - dMin);
  if (bHaveData && dStep > 0.0) {
    // Free ends move out to the next tick.
    if (!m_bMinFixed) dMin = std::floor(dMin / dStep) * dStep;
    if (!m_bMaxFixed) dMax = std::ceil(dMax / dStep) * dStep;
  }
  // The ticks first: a new range under the old interval could mean as many.
  ApplyTicks(dStep);
  m_pAxis->setRange(dMin, dMax);
}

void TLineSeries::Clear() {
  m_pSeries->clear();
  m_chart.Rescale();
}

void TLineSeries::AddXY(double x, double y, const QString& /*label*/, const QColor& colour) {
  m_pSeries->setColor(colour);
  // A point that is no number has no place on the chart.
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  m_pSeries->append(x, y);
  m_chart.Rescale();
}

int TLineSeries::Count() const { return static_cast<int>(m_pSeries->count()); }
double TLineSeries::XValue(int i) const { return m_pSeries->at(i).x(); }
double TLineSeries::YValue(int i) const { return m_pSeries->at(i).y(); }
QColor TLineSeries::Colour() const { return m_pSeries->color(); }

TChart::TChart(QWidget* parent)
    : QWidget(parent), m_pChart(new QChart()), m_pView(nullptr), m_pFoot(new QLabel(this)) {
  auto* pSeries = new QLineSeries();
  m_pChart->addSeries(pSeries);
  m_pChart->legend()->hide();
  auto* pBottom = new QValueAxis();
  auto* pLeft = new QValueAxis();
  pBottom->setLabelFormat("%g");
  pLeft->setLabelFormat("%g");
  m_pChart->addAxis(pBottom, Qt::AlignBottom);
  m_pChart->addAxis(pLeft, Qt::AlignLeft);
  pSeries->attachAxis(pBottom);
  pSeries->attachAxis(pLeft);
  m_pView = new QChartView(m_pChart, this);  // the view owns the chart
  // Below this the axis titles and labels are cut to "..."; the page
  // scrolls instead.
  m_pView->setMinimumSize(380, 260);
  m_pView->setRenderHint(QPainter::Antialiasing);
  m_pFoot->setAlignment(Qt::AlignCenter);
  m_pFoot->setWordWrap(true);
  auto* pLayout = new QVBoxLayout(this);
  pLayout->setContentsMargins(0, 0, 0, 0);
  pLayout->addWidget(m_pView, 1);
  pLayout->addWidget(m_pFoot);
  m_pLine = new TLineSeries(*this, pSeries);
  m_pBottom = new TChartAxis(pBottom);
  m_pLeft = new TChartAxis(pLeft);
  Rescale();
}

TChart::~TChart() {
  delete m_pLine;
  delete m_pBottom;
  delete m_pLeft;
}

void TChart::SetTitle(const QStringList& lines) {
  m_titleLines = lines;
  QStringList escaped;
  for (const QString& line : lines) escaped << line.toHtmlEscaped();
  m_pChart->setTitle(escaped.join("<br>"));
}

void TChart::SetFoot(const QString& text) { m_pFoot->setText(text); }

void TChart::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // About 40 pixels per label across, 22 up, after the axis titles.
  m_pBottom->SetMaxTicks((width() - 110) / 40);
  m_pLeft->SetMaxTicks((height() - 150) / 22);
  Rescale();
}
QString TChart::Foot() const { return m_pFoot->text(); }

void TChart::Rescale() {
  const QList<QPointF> points = m_pLine->Series()->points();
  bool bHave = false;
  double xLow = 0, xHigh = 0, yLow = 0, yHigh = 0;
  for (const QPointF& p : points) {
    // A value that is not a number cannot place an axis end.
    if (!std::isfinite(p.x()) || !std::isfinite(p.y())) continue;
    if (!bHave) {
      xLow = xHigh = p.x();
      yLow = yHigh = p.y();
      bHave = true;
    } else {
      xLow = std::min(xLow, p.x());
      xHigh = std::max(xHigh, p.x());
      yLow = std::min(yLow, p.y());
      yHigh = std::max(yHigh, p.y());
    }
  }
  m_pBottom->Fit(bHave, xLow, xHigh);
  m_pLeft->Fit(bHave, yLow, yHigh);
}
