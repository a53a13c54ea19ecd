// Velmora: complete prevalence from limited-duration prevalence.
#include <QApplication>
#include <clocale>
#include <csignal>

#include "WinMain.h"

int main(int argc, char** argv) {
  // A write past the file-size limit then fails with a message instead of killing the program mid-write.
  std::signal(SIGXFSZ, SIG_IGN);
  QApplication app(argc, argv);
  // The application object takes the user's locale; numbers are read and
  // written in the C locale whatever it is.
  std::setlocale(LC_NUMERIC, "C");
  return WinMain(app);
}
