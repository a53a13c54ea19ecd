// TformAbout: the About box. Created once at start-up; its texts are set
// when it is built. Its three link labels hand their targets to the desktop
// (mail program, web browser) and report a failure in a box captioned "Error".
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class TformAbout : public QDialog {
  Q_OBJECT
 public:
  explicit TformAbout(QWidget* owner = nullptr);

  void SetTexts();
  void pbOKClick();
  void Label14Click();
  void Label15Click();
  void Label9Click();

  static constexpr const char* kEmailAddress = "velmora@nuvex.example.org";
  static constexpr const char* kProgramWebPage = "https://velmora.nuvex.example.org/";
  static constexpr const char* kProducerWebPage = "https://www.nuvex.example.org/";
  static constexpr const char* kProducerName = "Nuvex";

  QLabel* labTitle;
  QLabel* labVersAndDate;
  QLabel* Label4;
  QLabel* Label6;
  QLabel* Label7;
  QLabel* Label10;
  QLabel* Label8;
  QLabel* Label11;
  QLabel* Label12;
  QLabel* Label14;
  QLabel* Label13;
  QLabel* Label15;
  QLabel* Label16;
  QLabel* labCitation1;
  QLabel* labCitation2;
  QLabel* Label3;
  QLabel* Label9;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label5;
  QLabel* Label17;
  QPushButton* pbOK;

 private:
  // Opens the target through the desktop; shows sFailure when it cannot.
  void OpenLink(const QString& target, const QString& failure);
};

extern TformAbout* formAbout;
