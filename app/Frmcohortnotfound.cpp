/*
 * A reusable dialog that lists the cohorts a run found no data for. ClearCohorts empties the list,
 * AddCohort appends one entry per missing cohort, and Cohorts reads the entries back in the order
 * they were added.
 */
#include "Frmcohortnotfound.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

TfrmNotFound* frmNotFound = nullptr;

// All three widgets are created with the dialog as their parent, so the dialog deletes them.
TfrmNotFound::TfrmNotFound(QWidget* owner)
    : QDialog(owner),
      Label1(new QLabel(this)),
      lbMissingCohorts(new QListWidget(this)),
      pbOk(new QPushButton(tr("OK"), this)) {
  setObjectName("frmNotFound");
  setWindowTitle("Data Not Found");
  resize(284, 321);
  Label1->setObjectName("Label1");
  Label1->setWordWrap(true);
  Label1->setText("These cohort(s) were not found in the data and will therefore not be added to the results:");
  lbMissingCohorts->setObjectName("lbMissingCohorts");
  pbOk->setObjectName("pbOk");
  pbOk->setDefault(true);
  // OK only accepts the dialog; the list keeps its entries.
  connect(pbOk, &QPushButton::clicked, this, &QDialog::accept);
  auto* pLayout = new QVBoxLayout(this);
  pLayout->addWidget(Label1);
  // Stretch factor 1 gives the list all the spare height.
  pLayout->addWidget(lbMissingCohorts, 1);
  pLayout->addWidget(pbOk, 0, Qt::AlignHCenter);
}

// The text is decoded as UTF-8, and a duplicate is added again as a separate entry.
void TfrmNotFound::AddCohort(const char* sText) { lbMissingCohorts->addItem(QString::fromUtf8(sText)); }

void TfrmNotFound::ClearCohorts() { lbMissingCohorts->clear(); }

QStringList TfrmNotFound::Cohorts() const {
  QStringList lines;
  for (int i = 0; i < lbMissingCohorts->count(); ++i) lines << lbMissingCohorts->item(i)->text();
  return lines;
}
