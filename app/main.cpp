// Velmora: complete prevalence from limited-duration prevalence.
#include <QApplication>
#include <clocale>

#include "WinMain.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The application object takes the user's locale; numbers are read and
  // written in the C locale whatever it is.
  std::setlocale(LC_NUMERIC, "C");
  return WinMain(app);
}
