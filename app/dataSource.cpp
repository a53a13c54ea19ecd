#include "dataSource.h"

#include "csvfile.h"

std::unique_ptr<XqFile> OpenCohortDataFile(const char* sPath) try {
  auto pFile = std::make_unique<CSVFile>(',', '"', nullptr, nullptr);
  pFile->GuessOpen(sPath, 1, true);
  return pFile;
}
XQ_CATCH("OpenCohortDataFile(const char *)", "dataSource")
