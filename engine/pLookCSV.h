// The cohort data file as the engine reads it: the comma-separated driver
// (or any open data file) behind the engine's parameter-source interface.
#pragma once

#include "pLook.h"

class CSVFile;
class XqFile;
class XqFileRecord;

// The line of the file that holds record lRecNum when that record is a blank
// line, else 0 (see TParameterSource::BlankLineAt); positions the file.
int32_t CohortBlankLineAt(XqFile* pFile, int32_t lRecNum);
// The line of the file that holds record lRecNum of a comma-separated file
// (a record is one line, after the names line when there is one); 0 for
// other files and records the file does not have.
int32_t CohortLineOfRecord(XqFile* pFile, int32_t lRecNum);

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
