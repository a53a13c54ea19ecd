// The program entry: library start-up, the application's forms, the message
// loop, and the shut-down in the order that keeps every object valid: the
// forms (which hold the session file and the computed cohorts) are destroyed
// before the library shuts down, and the help is unloaded last.
#pragma once

class QApplication;

// Runs the program on the application object; returns 0. The library's
// start-up and shut-down are XqInitialize and XqShutdown unless others are
// given (tests watch the order through them).
int WinMain(QApplication& app, void (*pStartup)() = nullptr, void (*pShutdown)() = nullptr);

// Creates the forms into MainForm, frmNotFound and formAbout, in this order;
// DestroyForms deletes those that exist and sets the pointers to null.
void CreateForms();
void DestroyForms();
