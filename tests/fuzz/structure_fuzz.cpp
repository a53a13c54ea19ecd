// Structure files: a data file opened with a structure file of any content
// opens or is refused with a message; once open, its fields read every
// record, and the structure written back opens the file as the same fields.
#include <string>

#include "csvfile.h"
#include "fuzz_support.h"
#include "xqexcept.h"
#include "xqfield.h"
#include "xqini.h"
#include "xqinit.h"

namespace {

// Lists each field as "name:type:length/precision;" in field order, so two files compare equal
// only when every field matches in all four and in the same order; a text field "a" of length 6
// and precision 0 gives "a:A:6/0;".
std::string Describe(CSVFile& file) {
  std::string s;
  for (const XqField* pField : file.GetFields())
    s += std::string(pField->GetName()) + ":" + pField->GetType() + ":" + std::to_string(pField->GetLength()) + "/" +
         std::to_string(pField->GetPrecision()) + ";";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  // The static initializer runs XqInitialize once per process, not once per input.
  static const bool bInit = [] {
    XqInitialize();
    return true;
  }();
  (void)bInit;
  static const std::string sData = fuzz::PathOf("data.csv");
  static const std::string sStructure = fuzz::PathOf("data.fuzz.xqs");
  static const std::string sBack = fuzz::PathOf("back.xqs");
  const fuzz::Split input(pData, uSize);
  // An empty tail falls back to two three-column rows, the second with empty fields.
  const std::string sRows = input.tail.empty() ? std::string("1,abc,2020-01-02\r\n2,,\r\n") : input.tail;
  fuzz::WriteFile(sData, sRows.data(), sRows.size());
  fuzz::WriteFile(sStructure, input.head.data(), input.head.size());
  std::string sFields;
  {
    // Both this object and the written structure end with the block, before the data file is
    // opened again under it.
    CSVFile file;
    try {
      file.Open(sData.c_str(), 1, nullptr, sStructure.c_str(), nullptr);
    } catch (XqException&) {
      return 0;
    }
    // Records are numbered from 1; a record that cannot be reached stops the reading, but the
    // structure is still written and checked.
    for (uint32_t r = 1; r <= file.GetNumRecords(); ++r) {
      try {
        file.GotoRecord(r, nullptr);
      } catch (XqException&) {
        break;
      }
      for (uint16_t f = 0; f < file.GetNumFields(); ++f) {
        char sBuffer[512];
        // A field's value may be refused; only a crash fails here.
        try { file.GetCurrentRecord()->GetAlpha(f, sBuffer, sizeof sBuffer, true); } catch (XqException&) {}
        try { (void)file.GetCurrentRecord()->GetNumber(f); } catch (XqException&) {}
      }
    }
    sFields = Describe(file);
    XqIniFile back(sBack.c_str(), true, true, 0x301);
    try {
      file.WriteStructure(&back, nullptr);
    } catch (XqException& e) {
      FUZZ_CHECK(false, "an open file's structure cannot be written: %s", e.GetErrorMessage());
    }
  }
  CSVFile again;
  try {
    again.Open(sData.c_str(), 1, nullptr, sBack.c_str(), nullptr);
  } catch (XqException& e) {
    FUZZ_CHECK(false, "the written structure does not open: %s", e.GetErrorMessage());
  }
  // The reopened fields must describe exactly as the first open did.
  FUZZ_CHECK(Describe(again) == sFields, "fields \"%s\" came back as \"%s\"", sFields.c_str(), Describe(again).c_str());
  std::remove(sBack.c_str());
  return 0;
}
