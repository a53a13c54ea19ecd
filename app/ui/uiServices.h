// UiServices: the one seam through which the program's windows reach every
// modal interaction (message boxes, questions, file dialogs, modal forms,
// links and the help window). The program runs on the Qt implementation;
// tests install a scripted one, so that windows can be driven headless
// without any dialog blocking the test.
#pragma once

#include <QString>
#include <QUrl>

class QDialog;
class QWidget;

class UiServices {
 public:
  enum class Icon { None, Information, Warning, Error };

  virtual ~UiServices() = default;

  // A message box with an OK button.
  virtual void showMessage(QWidget* parent, const QString& text, const QString& caption, Icon icon) = 0;
  // A question with the buttons Yes and No; true for Yes.
  virtual bool askYesNo(QWidget* parent, const QString& text, const QString& caption) = 0;
  // File dialogs. The filter is in the "Description|pattern|..." form the
  // windows use; an empty result means the user cancelled.
  virtual QString getOpenFileName(QWidget* parent, const QString& initialDir, const QString& filter) = 0;
  virtual QString getSaveFileName(QWidget* parent, const QString& initialDir, const QString& filter,
                                  const QString& defaultSuffix, bool promptOverwrite) = 0;
  // Shows a dialog modally and returns its result code.
  virtual int execDialog(QDialog& dialog) = 0;
  // Hands a link (web page, mail address) to the desktop; false on failure.
  virtual bool openUrl(const QUrl& url) = 0;
  // Shows a help page in the help window and returns that window, or null
  // when no window could show it. closeHelp releases the window.
  virtual QWidget* showHelp(QWidget* owner, const QString& pageFile) = 0;
  virtual void closeHelp() = 0;

  // The box a message is shown in: a plain message box, or for a long text
  // (more than kLongMessageLines lines or kLongMessageCharacters characters)
  // a dialog of bounded size whose text scrolls. The caller owns it.
  static constexpr int kLongMessageLines = 20;
  static constexpr int kLongMessageCharacters = 2000;
  static bool IsLongMessage(const QString& text);
  static QDialog* NewMessageDialog(QWidget* parent, const QString& text, const QString& caption, Icon icon);

  // "Ini Files (*.ini)|*.ini|All (*.*)|*.*" as a Qt file-dialog filter.
  static QString QtFilter(const QString& filter);
};

// The services in use: the Qt implementation unless a test installed another.
UiServices& Ui();
// Installs services (null: the Qt implementation again); returns the previous.
UiServices* SetUiServices(UiServices* pServices);

// The services the program runs on.
class QtUiServices : public UiServices {
 public:
  QtUiServices() = default;
  ~QtUiServices() override;
  void showMessage(QWidget* parent, const QString& text, const QString& caption, Icon icon) override;
  bool askYesNo(QWidget* parent, const QString& text, const QString& caption) override;
  QString getOpenFileName(QWidget* parent, const QString& initialDir, const QString& filter) override;
  QString getSaveFileName(QWidget* parent, const QString& initialDir, const QString& filter,
                          const QString& defaultSuffix, bool promptOverwrite) override;
  int execDialog(QDialog& dialog) override;
  bool openUrl(const QUrl& url) override;
  QWidget* showHelp(QWidget* owner, const QString& pageFile) override;
  void closeHelp() override;

 private:
  QWidget* m_pHelpWindow = nullptr;
};
