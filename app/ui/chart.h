// TChart and TLineSeries: the line charts of the main window's pages over a
// QChartView. A chart holds one line series, a title of one or more lines, a
// foot text under the plot and two value axes. An axis follows the data
// unless its minimum or maximum has been fixed.
#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

class QChart;
class QChartView;
class QLabel;
class QLineSeries;
class QValueAxis;

class TChartAxis {
 public:
  explicit TChartAxis(QValueAxis* pAxis) : m_pAxis(pAxis) {}
  void SetTitle(const QString& title);
  QString Title() const;
  // A fixed end; SetAutomatic frees both ends again.
  void SetMinimum(double dMinimum);
  void SetMaximum(double dMaximum);
  void SetAutomatic();
  // The distance between labelled ticks (0: the axis chooses).
  void SetIncrement(double dIncrement);
  double Minimum() const;
  double Maximum() const;
  bool MinimumFixed() const { return m_bMinFixed; }
  bool MaximumFixed() const { return m_bMaxFixed; }
  // Fits the free ends to the data range [dLow, dHigh] (no data: empty);
  // without an increment of its own the ticks fall on round numbers.
  void Fit(bool bHaveData, double dLow, double dHigh);
  // The most ticks the axis has room to label; a finer increment is
  // coarsened to a multiple of itself.
  void SetMaxTicks(int iTicks) { m_iMaxTicks = iTicks > 1 ? iTicks : 2; }

 private:
  void ApplyTicks(double dInterval);
  int m_iMaxTicks = 50;
  QValueAxis* m_pAxis;
  bool m_bMinFixed = false;
  bool m_bMaxFixed = false;
  double m_dMin = 0.0;
  double m_dMax = 0.0;
  double m_dIncrement = 0.0;
};

class TChart;

class TLineSeries {
 public:
  TLineSeries(TChart& chart, QLineSeries* pSeries) : m_chart(chart), m_pSeries(pSeries) {}
  void Clear();
  // Adds the point (x, y); the label is kept for the point's tool tip.
  void AddXY(double x, double y, const QString& label, const QColor& colour);
  int Count() const;
  double XValue(int i) const;
  double YValue(int i) const;
  QColor Colour() const;
  QLineSeries* Series() const { return m_pSeries; }

 private:
  TChart& m_chart;
  QLineSeries* m_pSeries;
};

class TChart : public QWidget {
  Q_OBJECT
 protected:
  // The axes label only as many ticks as the chart's size has room for.
  void resizeEvent(QResizeEvent* event) override;

 public:
  explicit TChart(QWidget* parent = nullptr);
  ~TChart() override;

  // The title's lines.
  void SetTitle(const QStringList& lines);
  void SetTitle(const QString& text) { SetTitle(QStringList{text}); }
  QStringList TitleLines() const { return m_titleLines; }
  QString Title() const { return m_titleLines.join('\n'); }
  void SetFoot(const QString& text);
  QString Foot() const;

  TLineSeries& Series() { return *m_pLine; }
  TChartAxis& BottomAxis() { return *m_pBottom; }
  TChartAxis& LeftAxis() { return *m_pLeft; }
  QChart* Chart() const { return m_pChart; }

  // Fits both axes to the series' points.
  void Rescale();

 private:
  QChart* m_pChart;
  QChartView* m_pView;
  QLabel* m_pFoot;
  QStringList m_titleLines;
  TLineSeries* m_pLine;
  TChartAxis* m_pBottom;
  TChartAxis* m_pLeft;
};
