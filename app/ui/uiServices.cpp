/*
 * Routes every modal interaction through one replaceable UiServices object and implements it with
 * Qt. Ui() returns the installed object, or else a function-local QtUiServices that is created on
 * first use. SetUiServices swaps that object and hands back the previous one. Static helpers turn
 * "Description|pattern" filters into Qt's form and choose between a plain message box and a
 * scrolling, size-bounded dialog for long texts. The Qt help window is created on the first
 * request, reused afterwards, and freed by closeHelp.
 */
#include "uiServices.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStringList>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "helpWindow.h"

namespace {

QtUiServices& QtServices() {
  static QtUiServices services;
  return services;
}

// A reference to the static pointer lets SetUiServices assign through the same slot that Ui reads.
UiServices*& InstalledServices() {
  static UiServices* pServices = nullptr;
  return pServices;
}

}  // namespace

UiServices& Ui() {
  UiServices* pServices = InstalledServices();
  return pServices != nullptr ? *pServices : QtServices();
}

// When nothing was installed, this returns the Qt services rather than null. Reinstalling that
// pointer later behaves the same as installing null.
UiServices* SetUiServices(UiServices* pServices) {
  UiServices* pPrevious = InstalledServices();
  InstalledServices() = pServices;
  return pPrevious != nullptr ? pPrevious : &QtServices();
}

// "Ini Files (*.ini)|*.ini|All (*.*)|*.*" splits into four parts and becomes "Ini Files
// (*.ini);;All (*.*)". A trailing description without patterns is dropped, because the loop needs
// both parts of a pair.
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

// A message counts as long with 21 or more newlines or more than 2000 characters.
bool UiServices::IsLongMessage(const QString& text) {
  return text.count('\n') > kLongMessageLines || text.size() > kLongMessageCharacters;
}

QDialog* UiServices::NewMessageDialog(QWidget* parent, const QString& text, const QString& caption, Icon icon) {
  if (!IsLongMessage(text)) {
    QMessageBox::Icon qtIcon = QMessageBox::NoIcon;
    switch (icon) {
      case Icon::Information: qtIcon = QMessageBox::Information; break;
      case Icon::Warning: qtIcon = QMessageBox::Warning; break;
      case Icon::Error: qtIcon = QMessageBox::Critical; break;
      case Icon::None: break;
    }
    return new QMessageBox(qtIcon, caption, text, QMessageBox::Ok, parent);
  }
  // A long list goes into a scrolling text of bounded size, so that the box
  // and its OK button stay on the screen however long the list grows.
  auto* pDialog = new QDialog(parent);
  pDialog->setObjectName("LongMessage");
  pDialog->setWindowTitle(caption);
  auto* pText = new QPlainTextEdit(text, pDialog);
  pText->setObjectName("MessageText");
  pText->setReadOnly(true);
  pText->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  auto* pButtons = new QDialogButtonBox(QDialogButtonBox::Ok, pDialog);
  QObject::connect(pButtons, &QDialogButtonBox::accepted, pDialog, &QDialog::accept);
  auto* pLayout = new QVBoxLayout(pDialog);
  pLayout->addWidget(pText, 1);
  pLayout->addWidget(pButtons);
  // This fallback area is used when neither the parent nor the application has a screen.
  QRect area(0, 0, 1024, 768);
  if (const QScreen* pScreen = parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen())
    area = pScreen->availableGeometry();
  const QFontMetrics metrics(pText->font());
  // With a 7-pixel average character width this gives 7*90+40 = 670 pixels, unless 90% of a
  // 1920-pixel screen (1728) is smaller.
  const int iWidth = std::min(area.width() * 9 / 10, metrics.averageCharWidth() * 90 + 40);
  // With 16-pixel lines this gives 16*30+80 = 560 pixels, capped at 60% of the available screen
  // height.
  const int iHeight = std::min(area.height() * 6 / 10, metrics.lineSpacing() * 30 + 80);
  pDialog->resize(iWidth, iHeight);
  pDialog->setMaximumSize(area.size());
  return pDialog;
}

void QtUiServices::showMessage(QWidget* parent, const QString& text, const QString& caption, Icon icon) {
  // The caller owns the dialog, so unique_ptr deletes it once exec returns.
  std::unique_ptr<QDialog> pBox(NewMessageDialog(parent, text, caption, icon));
  pBox->exec();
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
  // Cancelling, or accepting with no selection, yields the empty string that callers treat as a
  // cancel.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
  return dialog.selectedFiles().first();
}

int QtUiServices::execDialog(QDialog& dialog) { return dialog.exec(); }

bool QtUiServices::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

QWidget* QtUiServices::showHelp(QWidget* /*owner*/, const QString& pageFile) {
  // One help window serves every request, as a help viewer does; it is a
  // window of its own so that it stays open beside the program.
  if (m_pHelpWindow == nullptr) m_pHelpWindow = new THelpWindow();
  // The cast holds because the pointer is only ever set from new THelpWindow above. When ShowPage
  // fails, the window is kept for the next request.
  auto* pWindow = static_cast<THelpWindow*>(m_pHelpWindow);
  if (!pWindow->ShowPage(pageFile)) return nullptr;
  return pWindow;
}

void QtUiServices::closeHelp() {
  // After this, the next showHelp builds a fresh window.
  delete m_pHelpWindow;
  m_pHelpWindow = nullptr;
}
