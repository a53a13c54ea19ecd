/*
 * Runs the program: the library start-up, the main window and its two dialogs, and the event loop.
 * The forms are then destroyed before the library shuts down, and the help is unloaded last on
 * every path.
 */
#include "WinMain.h"

#include <QApplication>

#include "About.h"
#include "Frmcohortnotfound.h"
#include "Help.h"
#include "formText.h"
#include "frmMain.h"
#include "uiServices.h"
#include "version.h"
#include "xqexcept.h"
#include "xqinit.h"

void CreateForms() {
  MainForm = new TMainForm();
  frmNotFound = new TfrmNotFound(MainForm);
  formAbout = new TformAbout(MainForm);
}

void DestroyForms() {
  // The dialogs belong to the main window and go with it.
  TMainForm* pMain = MainForm;
  // The globals are set to null before the delete, so nothing can reach a dialog that is being
  // destroyed through them.
  MainForm = nullptr;
  frmNotFound = nullptr;
  formAbout = nullptr;
  delete pMain;
}

int WinMain(QApplication& app, void (*pStartup)(), void (*pShutdown)()) {
  // A null hook falls back to the library's own start-up or shut-down.
  if (pStartup == nullptr) pStartup = &XqInitialize;
  if (pShutdown == nullptr) pShutdown = &XqShutdown;
  try {
    pStartup();
    QGuiApplication::setApplicationDisplayName(kProgramName);
    CreateForms();
    MainForm->show();
    app.exec();
    DestroyForms();
    pShutdown();
  } catch (XqException& e) {
    Ui().showMessage(MainForm, FromXq(e.GetErrorMessage()), kProgramName, UiServices::Icon::Error);
    DestroyForms();
  } catch (std::exception& e) {
    Ui().showMessage(MainForm, QString::fromUtf8(e.what()), kProgramName, UiServices::Icon::Error);
    DestroyForms();
  }
  // Reached after the normal path and after either catch.
  LoadHelpLibrary(true);
  return 0;
}
