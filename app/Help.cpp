/*
 * Provides the online help. LoadHelpLibrary records a handle and a display function in two shared
 * function-local statics, and HelpLibraryLoaded and HelpFunction report them. Tolv_Help builds the
 * path of a topic page in the help folder beside the executable and calls the display function,
 * warning the user when either static is null or the page is missing. LoadHelpLibrary(true) clears
 * both statics and closes the help window.
 */
#include "Help.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QWidget>

#include "uiServices.h"
#include "version.h"
#include "xqexcept.h"
#include "xqfilename.h"

namespace {

// The help component stands in for a system library: a handle that is not
// null while it is loaded, and its display function.
struct THelpLibrary {};

// The pointer is a function-local static returned by reference, so every caller reads and writes
// the same one.
THelpLibrary*& LibraryHandle() {
  static THelpLibrary* pHandle = nullptr;
  return pHandle;
}

THtmlHelpFunction& LibraryFunction() {
  static THtmlHelpFunction pFunction = nullptr;
  return pFunction;
}

QWidget* DisplayTopic(QWidget* pWindow, const char* sHelpFile, uint32_t ulCommand, const char* sTopicFile) {
  // Only command 0 (display a topic) is handled; any other command gives null, as does a page that
  // is not a regular file.
  if (ulCommand != 0) return nullptr;
  const QString page = QString::fromUtf8(sHelpFile) + '/' + QString::fromUtf8(sTopicFile);
  if (!QFileInfo(page).isFile()) return nullptr;
  return Ui().showHelp(pWindow, page);
}

}  // namespace

void LoadHelpLibrary(bool bUnload) {
  // The handle points at this static object, so it stays valid for the whole run of the program.
  static THelpLibrary library;
  if (bUnload) {
    // The help window is closed only when the help had been loaded.
    if (LibraryHandle() != nullptr) Ui().closeHelp();
    LibraryHandle() = nullptr;
    LibraryFunction() = nullptr;
    return;
  }
  LibraryHandle() = nullptr;
  LibraryFunction() = nullptr;
  LibraryHandle() = &library;
  LibraryFunction() = &DisplayTopic;
}

bool HelpLibraryLoaded() { return LibraryHandle() != nullptr && LibraryFunction() != nullptr; }

THtmlHelpFunction HelpFunction() { return LibraryFunction(); }

// Keeps the folder of the running executable and takes the file name and extension from sName.
void GetHelpFilePath(XqString& sName) try {
  const XqFileName name(sName.GetCString());
  XqFileName program(QCoreApplication::applicationFilePath().toUtf8().constData());
  program.SetFileName(name.GetFileName());
  program.SetExtension(name.GetExtension());
  sName = program.GetFullPath();
}
XQ_CATCH("GetHelpFilePath(XqString &)", "Tolv_help")

void Tolv_Help(QWidget* pWindow, const char* sTopic) try {
  XqString sWarning;
  if (LibraryHandle() == nullptr) {
    sWarning << "WARNING:" << "\n\n" << "A windows library required for the " << kProgramName
             << " help system was not found." << "\n" << "The " << kProgramName
             << " help system requires Microsoft Internet Explorer (v4.0 or later).";
  } else if (LibraryFunction() == nullptr) {
    sWarning << "WARNING:" << "\n\n" << "The windows HtmlHelp function required for the " << kProgramName
             << " help system was not found.";
  } else {
    XqString sTopicFile(sTopic);
    sTopicFile << ".htm";
    XqString sHelpFile(kHelpFileName);
    GetHelpFilePath(sHelpFile);
    // Command 0 asks for the topic page; a null return means the page could not be shown.
    QWidget* pHelp = LibraryFunction()(pWindow, sHelpFile.GetCString(), 0, sTopicFile.GetCString());
    if (pHelp != nullptr)
      pHelp->setWindowTitle(QString(kProgramName) + " Help");
    else
      sWarning << "The " << kProgramName << " Help file was not found.";
  }
  // At most one of the three warnings can have been built; an empty text means the help window
  // opened.
  if (!sWarning.IsEmpty())
    Ui().showMessage(pWindow, QString::fromUtf8(sWarning.GetCString()), "Quorvane Help Error",
                     UiServices::Icon::Warning);
}
XQ_CATCH("Tolv_Help(HWND, const char *)", "Tolv_help")
