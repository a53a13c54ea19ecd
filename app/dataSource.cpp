#include "dataSource.h"

#include "csvfile.h"
#include "xqfilerecord.h"

std::unique_ptr<XqFile> OpenCohortDataFile(const char* sPath) try {
  auto pFile = std::make_unique<CSVFile>(',', '"', nullptr, nullptr);
  pFile->GuessOpen(sPath, 1, true);
  return pFile;
}
XQ_CATCH("OpenCohortDataFile(const char *)", "dataSource")

void TDataFileSource::GotoRecord(int32_t lRecNum) try {
  if (lRecNum < 1) XqGenerateException("Invalid record number %d, the first record is 1.", "dataSource", lRecNum);
  m_file.GotoRecord(static_cast<uint32_t>(lRecNum), nullptr);
}
XQ_CATCH("GotoRecord(long)", "TDataFileSource")

uint16_t TDataFileSource::GetFieldNumber(const char* sName) { return m_file.GetFieldNumber(sName); }

XqFileRecord& TDataFileSource::Current() {
  XqFileRecord* pRecord = m_file.GetCurrentRecord();
  if (pRecord == nullptr) XqGenerateException("The data file is not open.", "TDataFileSource");
  return *pRecord;
}

void TDataFileSource::GetAlpha(uint16_t uwField, char* sBuffer, uint16_t uwSize, bool bDeblank) {
  Current().GetAlpha(uwField, sBuffer, uwSize, bDeblank);
}

double TDataFileSource::GetNumber(uint16_t uwField) { return Current().GetNumber(uwField); }

int16_t TDataFileSource::GetShort(uint16_t uwField) { return Current().GetShort(uwField); }
