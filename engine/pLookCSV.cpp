#include "pLookCSV.h"

#include "csvfile.h"

TCSVParameterSource::TCSVParameterSource(CSVFile* pFile) : m_pFile(pFile) {}

void TCSVParameterSource::GotoRecord(int32_t lRecNum) try {
  if (lRecNum < 1) XqGenerateException("Invalid record number %d", "TCSVParameterSource", lRecNum);
  m_pFile->GotoRecord(static_cast<uint32_t>(lRecNum), nullptr);
}
XQ_CATCH("GotoRecord(long lRecNum)", "TCSVParameterSource")

uint16_t TCSVParameterSource::GetFieldNumber(const char* sName) { return m_pFile->GetFieldNumber(sName); }

void TCSVParameterSource::GetAlpha(uint16_t uwField, char* sBuffer, uint16_t uwSize, bool bDeblank) {
  m_pFile->GetCurrentRecord()->GetAlpha(uwField, sBuffer, uwSize, bDeblank);
}

double TCSVParameterSource::GetNumber(uint16_t uwField) { return m_pFile->GetCurrentRecord()->GetNumber(uwField); }

int16_t TCSVParameterSource::GetShort(uint16_t uwField) { return m_pFile->GetCurrentRecord()->GetShort(uwField); }

TPLook MakeCohort(CSVFile* pFile, int32_t lRecord, int16_t iInitialYear, int16_t iPrevalenceYear, int16_t iAgeOutput,
                  bool bAnalyticalVar, bool bNumericalVar, bool bNonValidated, double dBaselineAge,
                  int16_t iRecordCount, const XqString& sVarName1, const XqString& sVarName2,
                  const XqString& sVarName3, const XqString& sVarName4, const double* pCounts,
                  const double* pPopulation, const double* pLost, const double* pCounts2, bool bDiagnosedToAge,
                  int16_t iAgeDx, int16_t iMinDiagYear, bool bAllAgesVar) {
  TCSVParameterSource source(pFile);
  return TPLook(pFile ? &source : nullptr, lRecord, iInitialYear, iPrevalenceYear, iAgeOutput, bAnalyticalVar,
                bNumericalVar, bNonValidated, dBaselineAge, iRecordCount, sVarName1, sVarName2, sVarName3, sVarName4,
                pCounts, pPopulation, pLost, pCounts2, bDiagnosedToAge, iAgeDx, iMinDiagYear, bAllAgesVar);
}
