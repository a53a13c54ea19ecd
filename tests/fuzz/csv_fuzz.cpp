// The comma-separated driver on any file: opening (count, type guess), reading
// every field of every record in every typed form and as the file holds it,
// the lines each record begins and ends on (one after another), and a
// write-back round trip: the records' lines, written as a new file, open as
// the same records.
#include <cstring>
#include <string>
#include <vector>

#include "csvfile.h"
#include "fuzz_support.h"
#include "xqdatetime.h"
#include "xqexcept.h"

namespace {

struct Opened {
  bool bOk = false;
  std::vector<std::string> lines;  // each record's line as the driver writes it
};

Opened ReadAll(const std::string& sPath, char cDelimiter, bool bHeader, bool bTyped) {
  Opened result;
  CSVFile file(cDelimiter, '"');
  try {
    file.GuessOpen(sPath.c_str(), 1, bHeader);
  } catch (XqException&) {
    return result;
  }
  const uint32_t ulRecords = file.GetNumRecords();
  uint64_t ullLastLine = 0;  // the line before the first record, or that of the names
  for (uint32_t r = 1; r <= ulRecords; ++r) {
    try {
      const uint64_t ullFirst = file.GetFileLine(r), ullLast = file.GetFileLine(r, true);
      FUZZ_CHECK(ullFirst > ullLastLine && ullLast >= ullFirst, "record %u on lines %llu to %llu, after line %llu", r,
                 static_cast<unsigned long long>(ullFirst), static_cast<unsigned long long>(ullLast),
                 static_cast<unsigned long long>(ullLastLine));
      FUZZ_CHECK(r == 1 || ullFirst == ullLastLine + 1, "record %u begins on line %llu, after line %llu", r,
                 static_cast<unsigned long long>(ullFirst), static_cast<unsigned long long>(ullLastLine));
      ullLastLine = ullLast;
    } catch (XqException& e) {
      FUZZ_CHECK(false, "the lines of record %u of %u are not known: %s", r, ulRecords, e.GetErrorMessage());
    }
    try {
      file.GotoRecord(r, nullptr);
    } catch (XqException& e) {
      // The guess reads only the first lines: a group opened after them and
      // never closed runs to the end of the file, and shows when that last
      // record is read.
      if (r == ulRecords && std::strstr(e.GetErrorMessage(), "no end delimeter")) return result;
      FUZZ_CHECK(false, "record %u of %u cannot be read: %s", r, ulRecords, e.GetErrorMessage());
    }
    CSVRecord& record = dynamic_cast<CSVRecord&>(*file.GetCurrentRecord());
    if (bTyped) {
      for (uint16_t f = 0; f < file.GetNumFields(); ++f) {
        char sBuffer[1024];
        try { record.GetAlpha(f, sBuffer, sizeof sBuffer, true); } catch (XqException&) {}
        try { (void)record.GetNumber(f); } catch (XqException&) {}
        try { (void)record.GetLong(f); } catch (XqException&) {}
        try { (void)record.GetIsBlank(f); } catch (XqException&) {}
        // As the file holds it: the value, after the blanks reading drops.
        const std::string sValue(record.GetText(f)), sWritten = record.GetTextAsWritten(f);
        FUZZ_CHECK(sWritten.size() >= sValue.size() &&
                       sWritten.compare(sWritten.size() - sValue.size(), sValue.size(), sValue) == 0 &&
                       sWritten.find_first_not_of(' ') >= sWritten.size() - sValue.size(),
                   "field %u of record %u: \"%s\" written as \"%s\"", f, r, sValue.c_str(), sWritten.c_str());
        XqTimestamp t;
        try { record.GetTimestamp(f, t); } catch (XqException&) {}
      }
    }
    std::string sLine;
    record.BuildLine(sLine);
    result.lines.push_back(sLine);
  }
  result.bOk = true;
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  static const std::string sPath = fuzz::PathOf("fuzz.csv");
  static const std::string sBack = fuzz::PathOf("back.csv");
  const bool bHeader = (pData[0] & 1) != 0;
  const char cDelimiter = (pData[0] & 2) ? ';' : ',';
  fuzz::WriteFile(sPath, pData + 1, uSize - 1);
  const Opened first = ReadAll(sPath, cDelimiter, bHeader, true);
  if (!first.bOk) return 0;

  // The lines the driver writes open as the same records (an empty line,
  // a record of one blank field, is no record: those cases are left out).
  std::string sText;
  for (const std::string& sLine : first.lines) {
    if (sLine.empty()) return 0;
    sText += sLine + "\r\n";
  }
  fuzz::WriteFile(sBack, sText.data(), sText.size());
  const Opened second = ReadAll(sBack, cDelimiter, false, false);
  FUZZ_CHECK(second.bOk, "the written lines do not open");
  FUZZ_CHECK(second.lines.size() == first.lines.size(), "%zu records written, %zu read back", first.lines.size(),
             second.lines.size());
  for (size_t i = 0; i < first.lines.size(); ++i)
    FUZZ_CHECK(second.lines[i].substr(0, first.lines[i].size()) == first.lines[i], "record %zu: \"%s\" read back as \"%s\"",
               i + 1, first.lines[i].c_str(), second.lines[i].c_str());
  return 0;
}
