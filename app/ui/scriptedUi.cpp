/*
 * Implements the scripted UiServices. Each call records its arguments in a public vector and
 * returns either the next scripted answer or a fixed result, without showing anything. Tests fill
 * the answer queues, drive a window, then read the records. Clear empties the records but leaves
 * the queued answers.
 */
#include "scriptedUi.h"

#include <QListWidget>
#include <QWidget>

namespace {

// Takes the answer from the front; an empty queue yields the fallback, so an unscripted question
// gets No or a cancelled file dialog.
template <class T>
T TakeFront(std::deque<T>& queue, T fallback) {
  if (queue.empty()) return fallback;
  T value = queue.front();
  queue.pop_front();
  return value;
}

}  // namespace

TScriptedUi::TScriptedUi() = default;
TScriptedUi::~TScriptedUi() = default;

void TScriptedUi::Clear() {
  messages.clear();
  questions.clear();
  openRequests.clear();
  saveRequests.clear();
  dialogs.clear();
  urls.clear();
  helpPages.clear();
}

void TScriptedUi::showMessage(QWidget*, const QString& text, const QString& caption, Icon icon) {
  messages.push_back({text, caption, icon});
}

bool TScriptedUi::askYesNo(QWidget*, const QString& text, const QString& caption) {
  questions.push_back({text, caption, Icon::None});
  return TakeFront(yesNoAnswers, false);
}

QString TScriptedUi::getOpenFileName(QWidget*, const QString& initialDir, const QString& filter) {
  openRequests.push_back({initialDir, filter});
  return TakeFront(openFileAnswers, QString());
}

QString TScriptedUi::getSaveFileName(QWidget*, const QString& initialDir, const QString& filter, const QString&,
                                     bool) {
  saveRequests.push_back({initialDir, filter});
  return TakeFront(saveFileAnswers, QString());
}

// The dialog is never run: its list box lines at this moment are recorded, and every dialog gets
// dialogResult.
int TScriptedUi::execDialog(QDialog& dialog) {
  DialogShown shown{dialog.objectName(), {}};
  for (QListWidget* pList : dialog.findChildren<QListWidget*>()) {
    for (int i = 0; i < pList->count(); ++i) shown.listItems << pList->item(i)->text();
  }
  dialogs.push_back(shown);
  return dialogResult;
}

bool TScriptedUi::openUrl(const QUrl& url) {
  urls.push_back(url);
  return openUrlResult;
}

// One QWidget stands in for the help window; it is created on the first request and returned for
// each later one until closeHelp destroys it.
QWidget* TScriptedUi::showHelp(QWidget*, const QString& pageFile) {
  helpPages.push_back(pageFile);
  if (!m_pHelp) m_pHelp = std::make_unique<QWidget>();
  return m_pHelp.get();
}

void TScriptedUi::closeHelp() { m_pHelp.reset(); }
