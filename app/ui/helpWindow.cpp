/*
 * Builds a separate top-level window around a QTextBrowser, with Back, Forward and Contents
 * buttons wired to the browser's history. ShowPage loads a local HTML file into the browser and
 * brings the window forward.
 */
#include "helpWindow.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QTextBrowser>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

// Qt::Window gives this widget a frame of its own, while the parent still owns it and deletes it
// with itself.
THelpWindow::THelpWindow(QWidget* parent) : QWidget(parent, Qt::Window), m_pBrowser(new QTextBrowser(this)) {
  setObjectName("HelpWindow");
  // The program ends with its main window, even while help is open.
  setAttribute(Qt::WA_QuitOnClose, false);
  resize(720, 600);
  auto* pBack = new QToolButton(this);
  pBack->setText(tr("Back"));
  // Back and Forward start disabled; the browser's backwardAvailable and forwardAvailable signals
  // then switch them as the history changes.
  pBack->setEnabled(false);
  auto* pForward = new QToolButton(this);
  pForward->setText(tr("Forward"));
  pForward->setEnabled(false);
  auto* pHome = new QToolButton(this);
  pHome->setText(tr("Contents"));
  connect(pBack, &QToolButton::clicked, m_pBrowser, &QTextBrowser::backward);
  connect(pForward, &QToolButton::clicked, m_pBrowser, &QTextBrowser::forward);
  connect(pHome, &QToolButton::clicked, m_pBrowser, &QTextBrowser::home);
  connect(m_pBrowser, &QTextBrowser::backwardAvailable, pBack, &QToolButton::setEnabled);
  connect(m_pBrowser, &QTextBrowser::forwardAvailable, pForward, &QToolButton::setEnabled);

  auto* pButtons = new QHBoxLayout();
  pButtons->addWidget(pBack);
  pButtons->addWidget(pForward);
  pButtons->addWidget(pHome);
  pButtons->addStretch(1);
  auto* pLayout = new QVBoxLayout(this);
  pLayout->addLayout(pButtons);
  pLayout->addWidget(m_pBrowser, 1);
  // Links leave the help pages only through the desktop's browser.
  m_pBrowser->setOpenExternalLinks(true);
}

bool THelpWindow::ShowPage(const QString& pageFile) {
  const QFileInfo info(pageFile);
  // A missing path, or one that names a directory, leaves the window and its current page as they
  // were.
  if (!info.isFile()) return false;
  m_pBrowser->setSource(QUrl::fromLocalFile(info.absoluteFilePath()));
  show();
  // raise and activateWindow bring a window that is already open in front of the main window.
  raise();
  activateWindow();
  return true;
}

// Empty when no page has been loaded or when the source is no local file.
QString THelpWindow::CurrentPage() const { return m_pBrowser->source().toLocalFile(); }
