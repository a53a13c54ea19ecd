// The online help: topics are HTML pages in the folder "help" beside the
// program's executable, shown in the program's help window. The main window
// loads the help when it is built and asks for a topic from its Contents
// action (F1); the program entry unloads it at the end. When the help is not
// loaded, or a page is missing, the user gets a warning box instead.
#pragma once

#include <cstdint>

#include "xqstring.h"

class QWidget;

// The help component's display function: shows the topic file of the help
// folder for the window (command 0: display a topic); the help window, or
// null when the page cannot be shown.
using THtmlHelpFunction = QWidget* (*)(QWidget* pWindow, const char* sHelpFile, uint32_t ulCommand,
                                       const char* sTopicFile);

// false: loads the help component (its handle and display function);
// true: releases it and its window.
void LoadHelpLibrary(bool bUnload);
// Whether the component and its display function are loaded.
bool HelpLibraryLoaded();
THtmlHelpFunction HelpFunction();

// Replaces the name by the full path of a file of the same name and
// extension in the folder of the program's executable.
void GetHelpFilePath(XqString& sName);

// Shows the topic (a page named topic + ".htm") or a warning owned by pWindow.
void Tolv_Help(QWidget* pWindow, const char* sTopic);

inline constexpr const char* kHelpFileName = "help";
