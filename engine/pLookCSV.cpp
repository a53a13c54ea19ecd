/*
 * Wraps a cohort data file as the parameter source that TPLook reads records from, and turns
 * record numbers into file line numbers for messages. TCSVParameterSource keeps the file pointer
 * it is given. GotoRecord selects a record, and the field readers then read it through
 * CurrentRecord, which throws when no record is current. The line helpers report 0 for a line they
 * cannot give, and only a CSVFile can give real line numbers. MakeCohort wraps the file in a
 * source and passes it to TPLook's constructor.
 */
#include "pLookCSV.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>

#include "csvfile.h"
#include "xqfield.h"
#include "xqfilerecord.h"

int32_t CohortBlankLineAt(XqFile* pFile, int32_t lRecNum) {
  // Record numbers start at 1; the lRecNum < 1 test runs first, so the unsigned cast never sees a
  // negative value.
  if (pFile == nullptr || lRecNum < 1 || static_cast<uint32_t>(lRecNum) > pFile->GetNumRecords()) return 0;
  try {
    pFile->GotoRecord(static_cast<uint32_t>(lRecNum), nullptr);
    const XqFileRecord* pRecord = pFile->GetCurrentRecord();
    // Only a record whose fields are all blank counts; a missing current record also counts as no
    // blank line.
    if (pRecord == nullptr || !pRecord->GetAllFieldsBlank()) return 0;
  } catch (XqException&) {
    return 0;  // a record that cannot be read is no blank line
  }
  auto* pCSV = dynamic_cast<CSVFile*>(pFile);
  if (pCSV == nullptr) return lRecNum + 1;  // a line of names, then a record a line
  return CohortLineOfRecord(pFile, lRecNum);
}

int32_t CohortLineOfRecord(XqFile* pFile, int32_t lRecNum, bool bLast) {
  auto* pCSV = dynamic_cast<CSVFile*>(pFile);
  if (pCSV == nullptr || lRecNum < 1 || static_cast<uint32_t>(lRecNum) > pCSV->GetNumRecords()) return 0;
  try {
    // bLast asks for the line on which the record ends rather than the line it starts on.
    const uint64_t ullLine = pCSV->GetFileLine(static_cast<uint32_t>(lRecNum), bLast);
    // A line beyond the int32_t range gives 0, the same as an unknown line.
    return ullLine <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(ullLine) : 0;
  } catch (XqException&) {
    return 0;  // a file that cannot tell names records
  }
}

std::string CohortFileName(const XqFile* pFile) {
  const char* sPath = pFile != nullptr ? pFile->GetFileName() : nullptr;
  // A null file or file name becomes an empty path, so the name is "".
  return std::filesystem::path(sPath != nullptr ? sPath : "").filename().string();
}

void RefusePastTheEnd(XqFile* pFile) {
  const uint32_t ulRecords = pFile->GetNumRecords();
  // Always ends in an exception; the message gives the line where the last record ends when that
  // line is known.
  const int32_t lLast = ulRecords > 0 ? CohortLineOfRecord(pFile, static_cast<int32_t>(ulRecords), true) : 0;
  if (lLast > 0)
    XqGenerateException("The cohort's records run past the end of the cohort data file \"%s\": its last record ends "
                        "on line %d.",
                        "pLook", CohortFileName(pFile).c_str(), static_cast<int>(lLast));
  // Reached when the file has no records or no known end line, for example "which holds 0
  // records".
  XqGenerateException("The cohort's records run past the end of the cohort data file \"%s\", which holds %u records.",
                      "pLook", CohortFileName(pFile).c_str(), static_cast<unsigned>(ulRecords));
}

void NameMissingField(XqException& e, const XqFile* pFile, const char* sName) {
  // Rewrites the caught exception in place; the caller then rethrows that same object.
  e.SetMessage("The cohort data file \"%s\" has no field \"%s\" among the field names on its line 1.",
               CohortFileName(pFile).c_str(), sName != nullptr ? sName : "");
}

// The file is kept as given and may be null; each method checks for null before using it.
TCSVParameterSource::TCSVParameterSource(XqFile* pFile) : m_pFile(pFile) {}

void TCSVParameterSource::GotoRecord(int32_t lRecNum) try {
  if (m_pFile == nullptr) XqGenerateException("null pointer: %s", "TCSVParameterSource", "pFile");
  if (lRecNum < 1) XqGenerateException("Invalid record number %d", "TCSVParameterSource", lRecNum);
  // Going past the end throws, so the file's own GotoRecord is never asked for a record it does
  // not hold.
  if (static_cast<uint32_t>(lRecNum) > m_pFile->GetNumRecords()) RefusePastTheEnd(m_pFile);
  m_pFile->GotoRecord(static_cast<uint32_t>(lRecNum), nullptr);
}
XQ_CATCH("GotoRecord(long lRecNum)", "TCSVParameterSource")

uint16_t TCSVParameterSource::GetFieldNumber(const char* sName) try {
  if (m_pFile == nullptr) XqGenerateException("null pointer: %s", "TCSVParameterSource", "pFile");
  try {
    return m_pFile->GetFieldNumber(sName);
  } catch (XqFieldNotFoundException& e) {
    NameMissingField(e, m_pFile, sName);
    // A bare throw rethrows the same exception object, so the rewritten message reaches XQ_CATCH.
    throw;
  }
}
XQ_CATCH("GetFieldNumber(const char *sName)", "TCSVParameterSource")

int TCSVParameterSource::FindFieldNumber(const char* sName) {
  // Falls back to GetFieldNumber so a null file or name is reported as it would be there.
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
    // Advances while the characters match, ignoring case; the names are equal only if both end
    // together, so "Age" matches "AGE" but not "Ages".
    for (; *a != '\0' && *b != '\0' && lower(*a) == lower(*b); ++a, ++b) {
    }
    if (*a == '\0' && *b == '\0') return i;
  }
  // The first matching field's index is returned from the loop; -1 means no field has the name.
  return -1;
}

XqFileRecord& TCSVParameterSource::CurrentRecord() const {
  XqFileRecord* pRecord = m_pFile != nullptr ? m_pFile->GetCurrentRecord() : nullptr;
  // Throws instead of dereferencing a null record.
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

std::string TCSVParameterSource::GetTextAsWritten(uint16_t uwField) try {
  return CohortTextAsWritten(CurrentRecord(), uwField);
}
XQ_CATCH("GetTextAsWritten(unsigned short uwField)", "TCSVParameterSource")

int32_t TCSVParameterSource::BreaksBeforeField(uint16_t uwField) try {
  return CohortBreaksBeforeField(CurrentRecord(), uwField);
}
XQ_CATCH("BreaksBeforeField(unsigned short uwField)", "TCSVParameterSource")

int32_t CohortBreaksBeforeField(const XqFileRecord& record, uint16_t uwField) {
  const auto* pCSV = dynamic_cast<const CSVRecord*>(&record);
  const vecXqFields* pFields = record.GetFields();
  // Records that are not CSV records, and out-of-range fields, report no breaks.
  if (pCSV == nullptr || pFields == nullptr || uwField >= pFields->size()) return 0;
  // A line break inside a record lies inside a quoted value: those of the
  // columns before the field's count.
  const CSVFileDescriptor* pDescriptor = pCSV->GetDescriptor();
  const uint16_t uwColumn = pDescriptor->GetColumnOfField(uwField);
  int32_t lBreaks = 0;
  for (size_t f = 0; f < pFields->size(); ++f) {
    // Only fields in columns lower than the field's own column are counted: for a field in column
    // 3, texts in columns 1 and 2 holding one and two '\n' give 3.
    if (pDescriptor->GetColumnOfField(static_cast<uint16_t>(f)) >= uwColumn) continue;
    const std::string_view text = pCSV->GetText(static_cast<uint16_t>(f));
    lBreaks += static_cast<int32_t>(std::count(text.begin(), text.end(), '\n'));
  }
  return lBreaks;
}

std::string CohortTextAsWritten(const XqFileRecord& record, uint16_t uwField) {
  if (const auto* pCSV = dynamic_cast<const CSVRecord*>(&record)) return pCSV->GetTextAsWritten(uwField);
  // Records that are not CSV records are read through GetAlpha into a zeroed buffer of 256 bytes.
  char sText[256] = {};
  record.GetAlpha(uwField, sText, sizeof(sText), false);
  return sText;
}

TPLook MakeCohort(CSVFile* pFile, int32_t lRecord, int16_t iInitialYear, int16_t iPrevalenceYear, int16_t iAgeOutput,
                  bool bAnalyticalVar, bool bNumericalVar, bool bNonValidated, double dBaselineAge,
                  int16_t iRecordCount, const XqString& sVarName1, const XqString& sVarName2,
                  const XqString& sVarName3, const XqString& sVarName4, const double* pCounts,
                  const double* pPopulation, const double* pLost, const double* pCounts2, bool bDiagnosedToAge,
                  int16_t iAgeDx, int16_t iMinDiagYear, bool bAllAgesVar) {
  TCSVParameterSource source(pFile);
  // A null file gives TPLook a null source.
  return TPLook(pFile ? &source : nullptr, lRecord, iInitialYear, iPrevalenceYear, iAgeOutput, bAnalyticalVar,
                bNumericalVar, bNonValidated, dBaselineAge, iRecordCount, sVarName1, sVarName2, sVarName3, sVarName4,
                pCounts, pPopulation, pLost, pCounts2, bDiagnosedToAge, iAgeDx, iMinDiagYear, bAllAgesVar);
}
