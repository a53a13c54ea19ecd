// The cohort data file as the main window and the engine read it: opening
// the comma-separated file with its fields guessed from its first lines, and
// the engine's view of an open data file (positioning by record number and
// typed reading of the current record's fields).
#pragma once

#include <memory>

#include "pLook.h"

class XqFile;
class XqFileRecord;

// A new comma-separated file object over sPath ("," between fields, values
// grouped by double quotes), opened for reading with the field names taken
// from its first line. Failures are the driver's XqExceptions.
std::unique_ptr<XqFile> OpenCohortDataFile(const char* sPath);

class TDataFileSource : public TParameterSource {
 public:
  explicit TDataFileSource(XqFile& file) : m_file(file) {}
  void GotoRecord(int32_t lRecNum) override;
  uint16_t GetFieldNumber(const char* sName) override;
  void GetAlpha(uint16_t uwField, char* sBuffer, uint16_t uwSize, bool bDeblank) override;
  double GetNumber(uint16_t uwField) override;
  int16_t GetShort(uint16_t uwField) override;

 private:
  XqFileRecord& Current();
  XqFile& m_file;
};
