// The help window: a browser of the HTML help pages shipped beside the
// program, with back and forward through the pages visited.
#pragma once

#include <QWidget>

class QTextBrowser;

class THelpWindow : public QWidget {
  Q_OBJECT
 public:
  explicit THelpWindow(QWidget* parent = nullptr);
  // Loads the page and brings the window up; false when the page is missing.
  bool ShowPage(const QString& pageFile);
  QString CurrentPage() const;
  QTextBrowser* Browser() const { return m_pBrowser; }

 private:
  QTextBrowser* m_pBrowser;
};
