#include "uiServices.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

#include "helpWindow.h"

namespace {

QtUiServices& QtServices() {
  static QtUiServices services;
  return services;
}

UiServices*& InstalledServices() {
  static UiServices* pServices = nullptr;
  return pServices;
}

}  // namespace

UiServices& Ui() {
  UiServices* pServices = InstalledServices();
  return pServices != nullptr ? *pServices : QtServices();
}

UiServices* SetUiServices(UiServices* pServices) {
  UiServices* pPrevious = InstalledServices();
  InstalledServices() = pServices;
  return pPrevious != nullptr ? pPrevious : &QtServices();
}

QString UiServices::QtFilter(const QString& filter) {
  const QStringList parts = filter.split('|');
  QStringList entries;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString description = parts[i];
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    // Qt takes the patterns from the parentheses of the description.
    if (!description.contains('(' + patterns + ')')) description += " (" + patterns + ")";
    entries << description;
  }
  return entries.join(";;");
}

QtUiServices::~QtUiServices() = default;

void QtUiServices::showMessage(QWidget* parent, const QString& text, const QString& caption, Icon icon) {
  QMessageBox::Icon qtIcon = QMessageBox::NoIcon;
  switch (icon) {
    case Icon::Information: qtIcon = QMessageBox::Information; break;
    case Icon::Warning: qtIcon = QMessageBox::Warning; break;
    case Icon::Error: qtIcon = QMessageBox::Critical; break;
    case Icon::None: break;
  }
  QMessageBox box(qtIcon, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

bool QtUiServices::askYesNo(QWidget* parent, const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
  return box.exec() == QMessageBox::Yes;
}

QString QtUiServices::getOpenFileName(QWidget* parent, const QString& initialDir, const QString& filter) {
  return QFileDialog::getOpenFileName(parent, QString(), initialDir, QtFilter(filter));
}

QString QtUiServices::getSaveFileName(QWidget* parent, const QString& initialDir, const QString& filter,
                                      const QString& defaultSuffix, bool promptOverwrite) {
  QFileDialog dialog(parent, QString(), initialDir, QtFilter(filter));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix(defaultSuffix);
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !promptOverwrite);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
  return dialog.selectedFiles().first();
}

int QtUiServices::execDialog(QDialog& dialog) { return dialog.exec(); }

bool QtUiServices::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

QWidget* QtUiServices::showHelp(QWidget* /*owner*/, const QString& pageFile) {
  // One help window serves every request, as a help viewer does; it is a
  // window of its own so that it stays open beside the program.
  if (m_pHelpWindow == nullptr) m_pHelpWindow = new THelpWindow();
  auto* pWindow = static_cast<THelpWindow*>(m_pHelpWindow);
  if (!pWindow->ShowPage(pageFile)) return nullptr;
  return pWindow;
}

void QtUiServices::closeHelp() {
  delete m_pHelpWindow;
  m_pHelpWindow = nullptr;
}
