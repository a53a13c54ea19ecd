// TScriptedUi: UiServices that answer from a script and record what the
// windows asked, so that windows can be driven headless in tests. Nothing
// here blocks: a modal dialog "shown" through it returns at once.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <deque>
#include <memory>
#include <vector>

#include "uiServices.h"

class TScriptedUi : public UiServices {
 public:
  struct Message {
    QString text;
    QString caption;
    Icon icon;
  };
  struct FileRequest {
    QString initialDir;
    QString filter;
  };
  struct DialogShown {
    QString name;          // the dialog's object name
    QStringList listItems;  // the lines of its list boxes when it was shown
  };

  TScriptedUi();
  ~TScriptedUi() override;

  // Answers, taken from the front; when a queue is empty the default applies
  // (No, and a cancelled file dialog).
  std::deque<bool> yesNoAnswers;
  std::deque<QString> openFileAnswers;
  std::deque<QString> saveFileAnswers;
  int dialogResult = QDialog::Accepted;
  bool openUrlResult = true;

  // What was asked.
  std::vector<Message> messages;
  std::vector<Message> questions;
  std::vector<FileRequest> openRequests;
  std::vector<FileRequest> saveRequests;
  std::vector<DialogShown> dialogs;
  std::vector<QUrl> urls;
  std::vector<QString> helpPages;

  // The stand-in for the help window (created on the first request).
  QWidget* HelpWindow() const { return m_pHelp.get(); }
  void Clear();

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
  std::unique_ptr<QWidget> m_pHelp;
};

// Installs the scripted services for the lifetime of the object.
class TScriptedUiScope {
 public:
  explicit TScriptedUiScope(TScriptedUi& ui) : m_pPrevious(SetUiServices(&ui)) {}
  ~TScriptedUiScope() { SetUiServices(m_pPrevious); }
  TScriptedUiScope(const TScriptedUiScope&) = delete;
  TScriptedUiScope& operator=(const TScriptedUiScope&) = delete;

 private:
  UiServices* m_pPrevious;
};
