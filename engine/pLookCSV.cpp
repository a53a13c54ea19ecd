#include "pLookCSV.h"

#include <limits>

#include "csvfile.h"
#include "xqfield.h"
#include "xqfilerecord.h"

int32_t CohortBlankLineAt(XqFile* pFile, int32_t lRecNum) {
  if (pFile == nullptr || lRecNum < 1 || static_cast<uint32_t>(lRecNum) > pFile->GetNumRecords()) return 0;
  try {
    pFile->GotoRecord(static_cast<uint32_t>(lRecNum), nullptr);
    const XqFileRecord* pRecord = pFile->GetCurrentRecord();
    if (pRecord == nullptr || !pRecord->GetAllFieldsBlank()) return 0;
  } catch (XqException&) {
    return 0;  // a record that cannot be read is no blank line
  }
  const auto* pCSV = dynamic_cast<const CSVFile*>(pFile);
  return lRecNum + (pCSV != nullptr && !pCSV->HasHeaderLine() ? 0 : 1);
}

int32_t CohortLineOfRecord(XqFile* pFile, int32_t lRecNum) {
  auto* pCSV = dynamic_cast<CSVFile*>(pFile);
  if (pCSV == nullptr || lRecNum < 1 || static_cast<uint32_t>(lRecNum) > pCSV->GetNumRecords() ||
      lRecNum == std::numeric_limits<int32_t>::max())
    return 0;
  return lRecNum + (pCSV->HasHeaderLine() ? 1 : 0);
}

TCSVParameterSource::TCSVParameterSource(XqFile* pFile) : m_pFile(pFile) {}

void TCSVParameterSource::GotoRecord(int32_t lRecNum) try {
  if (m_pFile == nullptr) XqGenerateException("null pointer: %s", "TCSVParameterSource", "pFile");
  if (lRecNum < 1) XqGenerateException("Invalid record number %d", "TCSVParameterSource", lRecNum);
  m_pFile->GotoRecord(static_cast<uint32_t>(lRecNum), nullptr);
}
XQ_CATCH("GotoRecord(long lRecNum)", "TCSVParameterSource")

uint16_t TCSVParameterSource::GetFieldNumber(const char* sName) try {
  if (m_pFile == nullptr) XqGenerateException("null pointer: %s", "TCSVParameterSource", "pFile");
  return m_pFile->GetFieldNumber(sName);
}
XQ_CATCH("GetFieldNumber(const char *sName)", "TCSVParameterSource")

int TCSVParameterSource::FindFieldNumber(const char* sName) {
  if (m_pFile == nullptr || sName == nullptr) return GetFieldNumber(sName);
  // As the file matches names: without regard to ASCII case, the first field
  // of a name counting; asked for optional fields, so no exception.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const uint16_t uwFields = m_pFile->GetNumFields();
  for (uint16_t i = 0; i < uwFields; ++i) {
    const XqField* pField = m_pFile->FieldGetInfo(i);
    const char* a = pField != nullptr ? pField->GetName() : nullptr;
    if (a == nullptr) continue;
    const char* b = sName;
    for (; *a != '\0' && *b != '\0' && lower(*a) == lower(*b); ++a, ++b) {
    }
    if (*a == '\0' && *b == '\0') return i;
  }
  return -1;
}

XqFileRecord& TCSVParameterSource::CurrentRecord() const {
  XqFileRecord* pRecord = m_pFile != nullptr ? m_pFile->GetCurrentRecord() : nullptr;
  if (pRecord == nullptr) XqGenerateException("No current record in the cohort data file", "TCSVParameterSource");
  return *pRecord;
}

void TCSVParameterSource::GetAlpha(uint16_t uwField, char* sBuffer, uint16_t uwSize, bool bDeblank) try {
  CurrentRecord().GetAlpha(uwField, sBuffer, uwSize, bDeblank);
}
XQ_CATCH("GetAlpha(unsigned short uwField, char *sBuffer, unsigned short uwSize, bool bDeblank)",
         "TCSVParameterSource")

double TCSVParameterSource::GetNumber(uint16_t uwField) try {
  return CurrentRecord().GetNumber(uwField);
}
XQ_CATCH("GetNumber(unsigned short uwField)", "TCSVParameterSource")

int16_t TCSVParameterSource::GetShort(uint16_t uwField) try {
  return CurrentRecord().GetShort(uwField);
}
XQ_CATCH("GetShort(unsigned short uwField)", "TCSVParameterSource")

int32_t TCSVParameterSource::BlankLineAt(int32_t lRecNum) {
  return CohortBlankLineAt(m_pFile, lRecNum);
}

int32_t TCSVParameterSource::LineOfRecord(int32_t lRecNum) { return CohortLineOfRecord(m_pFile, lRecNum); }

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
