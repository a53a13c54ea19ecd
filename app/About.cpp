/*
 * Builds the About dialog: a title, the version and release date, the producer, three link labels,
 * a two-line citation and an OK button, all stacked in one vertical layout. The constructor
 * creates every label, connects each link label's linkActivated signal to its click slot and lays
 * the widgets out. It then calls SetTexts, which fills the texts from the version constants. Each
 * link slot passes a target and a failure text to OpenLink, which asks the UI services to open the
 * target and shows an error box when they cannot.
 */
#include "About.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "uiServices.h"
#include "version.h"

// Null until CreateForms builds the dialog, and set back to null by DestroyForms.
TformAbout* formAbout = nullptr;

namespace {

// The label is parented to the dialog, which deletes it; the object name lets code and style
// sheets find it.
QLabel* MakeLabel(QWidget* parent, const char* sName, const QString& text) {
  auto* pLabel = new QLabel(text, parent);
  pLabel->setObjectName(sName);
  return pLabel;
}

// A label that looks and acts like a link: the hand cursor over it, and a
// click that reaches the given handler instead of any browser of Qt's own.
QLabel* MakeLink(QWidget* parent, const char* sName, const QString& text) {
  auto* pLabel = MakeLabel(parent, sName, QString());
  pLabel->setTextFormat(Qt::RichText);
  // The text is HTML-escaped so that characters such as < or & show as written; the href is a
  // placeholder, because the slot connected to linkActivated supplies the real target.
  pLabel->setText("<a href=\"#\">" + text.toHtmlEscaped() + "</a>");
  pLabel->setOpenExternalLinks(false);
  pLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  pLabel->setCursor(Qt::PointingHandCursor);
  return pLabel;
}

}  // namespace

TformAbout::TformAbout(QWidget* owner) : QDialog(owner) {
  setObjectName("formAbout");
  setWindowTitle("About Velmora");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  resize(412, 490);

  labTitle = MakeLabel(this, "labTitle", QString());
  QFont titleFont = labTitle->font();
  // The title uses the label's default size plus 8 points, in bold; for example, a 9-point default
  // gives 17 points.
  titleFont.setPointSize(titleFont.pointSize() + 8);
  titleFont.setBold(true);
  labTitle->setFont(titleFont);
  labVersAndDate = MakeLabel(this, "labVersAndDate", QString());
  // The box names the producer alone: no department, address or
  // collaborator of anyone else's.
  Label4 = MakeLabel(this, "Label4", "Produced by:");
  Label6 = MakeLabel(this, "Label6", kProducerName);
  Label7 = MakeLabel(this, "Label7", QString());
  Label10 = MakeLabel(this, "Label10", QString());
  Label8 = MakeLabel(this, "Label8", QString());
  Label11 = MakeLabel(this, "Label11", QString());
  Label12 = MakeLabel(this, "Label12", "Send an Email:");
  Label14 = MakeLink(this, "Label14", kEmailAddress);
  Label13 = MakeLabel(this, "Label13", "Velmora Web Site:");
  Label15 = MakeLink(this, "Label15", kProgramWebPage);
  Label16 = MakeLabel(this, "Label16", "Suggested Citation:");
  labCitation1 = MakeLabel(this, "labCitation1", QString());
  labCitation2 = MakeLabel(this, "labCitation2", QString());
  Label3 = MakeLabel(this, "Label3", "More Information:");
  Label9 = MakeLink(this, "Label9", kProducerName);
  Label1 = MakeLabel(this, "Label1", QString());
  Label2 = MakeLabel(this, "Label2", QString());
  Label5 = MakeLabel(this, "Label5", QString());
  Label17 = MakeLabel(this, "Label17", QString());
  // These eight labels stay empty and hidden, but they are still placed in the layout below, so
  // filling and showing one later needs no layout change.
  for (QLabel* pLabel : {Label7, Label10, Label8, Label11, Label1, Label2, Label5, Label17}) pLabel->hide();
  pbOK = new QPushButton(tr("OK"), this);
  pbOK->setObjectName("pbOK");
  pbOK->setDefault(true);

  connect(pbOK, &QPushButton::clicked, this, &TformAbout::pbOKClick);
  connect(Label14, &QLabel::linkActivated, this, &TformAbout::Label14Click);
  connect(Label15, &QLabel::linkActivated, this, &TformAbout::Label15Click);
  connect(Label9, &QLabel::linkActivated, this, &TformAbout::Label9Click);

  auto* pLayout = new QVBoxLayout(this);
  pLayout->addWidget(labTitle, 0, Qt::AlignHCenter);
  pLayout->addWidget(labVersAndDate, 0, Qt::AlignHCenter);
  pLayout->addSpacing(10);
  for (QLabel* pLabel : {Label4, Label6, Label7, Label10, Label8, Label11}) pLayout->addWidget(pLabel);
  pLayout->addSpacing(8);
  // Captions go in column 0 and links in column 1, with one row per link.
  auto* pLinks = new QGridLayout();
  pLinks->addWidget(Label12, 0, 0);
  pLinks->addWidget(Label14, 0, 1);
  pLinks->addWidget(Label13, 1, 0);
  pLinks->addWidget(Label15, 1, 1);
  pLinks->addWidget(Label3, 2, 0);
  pLinks->addWidget(Label9, 2, 1);
  pLayout->addLayout(pLinks);
  pLayout->addSpacing(8);
  for (QLabel* pLabel : {Label16, labCitation1, labCitation2}) pLayout->addWidget(pLabel);
  pLayout->addSpacing(8);
  for (QLabel* pLabel : {Label1, Label2, Label5, Label17}) pLayout->addWidget(pLabel);
  // The stretch takes any extra height, which keeps OK at the bottom and the texts at the top when
  // the dialog grows beyond its 412 by 490 starting size.
  pLayout->addStretch(1);
  pLayout->addWidget(pbOK, 0, Qt::AlignHCenter);

  // Called last because it writes into the labels created above.
  SetTexts();
}

// Three spaces separate the version from the date; the citation lines read "name, version" and
// "date, producer".
void TformAbout::SetTexts() {
  labTitle->setText(kProgramName);
  labVersAndDate->setText(QString(kVersionText) + "   " + kReleaseDate);
  labCitation1->setText(QString(kProgramName) + ", " + kVersionText);
  labCitation2->setText(QString(kReleaseDate) + ", " + kProducerName);
}

// accept closes the dialog with an accepted result.
void TformAbout::pbOKClick() { accept(); }

void TformAbout::OpenLink(const QString& target, const QString& failure) {
  // A target that cannot be opened is reported in a box owned by the dialog, with no icon; nothing
  // is thrown.
  if (!Ui().openUrl(QUrl(target))) Ui().showMessage(this, failure, "Error", UiServices::Icon::None);
}

void TformAbout::Label14Click() {
  // The mailto: scheme has the desktop open a mail program addressed to kEmailAddress.
  OpenLink(QString("mailto:") + kEmailAddress,
           QString("Cannot open mail system to send message to ") + kEmailAddress + ".");
}

void TformAbout::Label15Click() {
  OpenLink(kProgramWebPage, "Cannot open Internet browser to view Velmora Web site.");
}

void TformAbout::Label9Click() {
  OpenLink(kProducerWebPage, "Cannot open Internet browser to view Nuvex Web site.");
}
