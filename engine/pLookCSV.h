// The cohort data file as the engine reads it: the comma-separated driver
// (or any open data file) behind the engine's parameter-source interface.
#pragma once

#include <string>

#include "pLook.h"

class CSVFile;
class XqFile;
class XqFileRecord;

// The line of the file that holds record lRecNum when that record is a blank
// line, else 0 (see TParameterSource::BlankLineAt); positions the file.
int32_t CohortBlankLineAt(XqFile* pFile, int32_t lRecNum);
// The line of a comma-separated file (from 1, as an editor numbers lines:
// line breaks inside quoted values count) on which record lRecNum begins,
// or with bLast ends; 0 for other files and records the file does not have.
int32_t CohortLineOfRecord(XqFile* pFile, int32_t lRecNum, bool bLast = false);
// The file's name without its folder, for messages.
std::string CohortFileName(const XqFile* pFile);
// Refuses a record past the file's last: the cohort's records run past the
// end, named by the file and its last record's last line.
[[noreturn]] void RefusePastTheEnd(XqFile* pFile);
// Makes a missing field's failure name the file, the field and the line of
// field names.
void NameMissingField(XqException& e, const XqFile* pFile, const char* sName);
// The record's text of the field as the file holds it (blanks before it
// included), for messages.
std::string CohortTextAsWritten(const XqFileRecord& record, uint16_t uwField);
// The line breaks inside the record before the field's text begins (quoted
// line breaks of the fields before it); 0 for records of other files.
int32_t CohortBreaksBeforeField(const XqFileRecord& record, uint16_t uwField);

class TCSVParameterSource : public TParameterSource {
 public:
  // The file stays its caller's and must be open while the source is used.
  explicit TCSVParameterSource(XqFile* pFile);
  void GotoRecord(int32_t lRecNum) override;
  uint16_t GetFieldNumber(const char* sName) override;
  int FindFieldNumber(const char* sName) override;
  void GetAlpha(uint16_t uwField, char* sBuffer, uint16_t uwSize, bool bDeblank) override;
  double GetNumber(uint16_t uwField) override;
  int16_t GetShort(uint16_t uwField) override;
  int32_t BlankLineAt(int32_t lRecNum) override;
  int32_t LineOfRecord(int32_t lRecNum) override;
  std::string GetTextAsWritten(uint16_t uwField) override;
  int32_t BreaksBeforeField(uint16_t uwField) override;

 private:
  // The file's current record; a file without one is refused.
  XqFileRecord& CurrentRecord() const;

  XqFile* m_pFile;
};

// The main window's forms of construction and calculation: the same as the
// source forms, reading the cohort's records from an open comma-separated file.
TPLook MakeCohort(CSVFile* pFile, int32_t lRecord, int16_t iInitialYear, int16_t iPrevalenceYear, int16_t iAgeOutput,
                  bool bAnalyticalVar, bool bNumericalVar, bool bNonValidated, double dBaselineAge,
                  int16_t iRecordCount, const XqString& sVarName1, const XqString& sVarName2,
                  const XqString& sVarName3, const XqString& sVarName4, const double* pCounts,
                  const double* pPopulation, const double* pLost, const double* pCounts2, bool bDiagnosedToAge,
                  int16_t iAgeDx, int16_t iMinDiagYear, bool bAllAgesVar);
