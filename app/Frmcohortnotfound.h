// TfrmNotFound: the dialog that lists the cohorts a run found no data for.
// Created once at start-up and reused: the job execution empties the list
// at the start of every run, adds each missing cohort and shows the dialog
// when at least one was missing.
#pragma once

#include <QDialog>

class QLabel;
class QListWidget;
class QPushButton;

class TfrmNotFound : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmNotFound(QWidget* owner = nullptr);

  void AddCohort(const char* sText);
  void ClearCohorts();
  QStringList Cohorts() const;

  QLabel* Label1;
  QListWidget* lbMissingCohorts;
  QPushButton* pbOk;
};

extern TfrmNotFound* frmNotFound;
