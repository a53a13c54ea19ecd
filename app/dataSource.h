// The cohort data file as the main window opens it: the comma-separated file
// with its fields guessed from its first lines. The engine reads it through
// TCSVParameterSource (pLookCSV.h).
#pragma once

#include <memory>

#include "xqexcept.h"

class XqFile;

// A new comma-separated file object over sPath ("," between fields, values
// grouped by double quotes), opened for reading with the field names taken
// from its first line. Failures are the driver's XqExceptions.
std::unique_ptr<XqFile> OpenCohortDataFile(const char* sPath);
