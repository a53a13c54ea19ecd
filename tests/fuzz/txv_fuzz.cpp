// Variable-line text: the first byte gives the lines to skip (its low two
// bits) and, with bit 2 set, that a structure file of any content comes first
// (split from the data at the first byte 0); otherwise the data lie under a
// fixed structure of a text and a number column. Every field of every record
// is read, forwards and then back, and the file's lines agree with its count.
#include <filesystem>
#include <string>

#include "driver_fuzz.h"
#include "txd_structure.h"
#include "txdfile.h"
#include "xqfield.h"

namespace {

const std::string& FixedStructure() {
  static const std::string s = fuzz::FixedWidthStructure({{"a", 'A', 6}, {"n", 'I', 4}});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  fuzz::Init();
  if (uSize < 1) return 0;
  static const std::string sBase = fuzz::PathOf("v");
  std::string sStructure = FixedStructure();
  std::string sData(reinterpret_cast<const char*>(pData + 1), uSize - 1);
  if (pData[0] & 4) {
    const fuzz::Split input(pData + 1, uSize - 1);
    sStructure = input.head;
    sData = input.tail;
  }
  fuzz::WriteFile(sBase + ".xqs", sStructure.data(), sStructure.size());
  fuzz::WriteFile(sBase + ".txd", sData.data(), sData.size());
  TXVFile file;
  try {
    file.SetInitialNondataLineCount(pData[0] & 3);
    file.Open((sBase + ".txd").c_str(), 1, nullptr, nullptr, nullptr);
  } catch (XqException&) {
    return 0;
  }
  uint32_t ulCount = 0;
  try {
    ulCount = file.GetNumRecords();
  } catch (XqException&) {
    return 0;
  }
  // Lines are records after the skipped ones: never more than the data's line breaks + 1.
  size_t uBreaks = 0;
  for (char c : sData) uBreaks += c == '\n' || c == '\r';
  FUZZ_CHECK(ulCount <= uBreaks + 1, "%u records in data of %zu line breaks", ulCount, uBreaks);
  fuzz::ReadAllRecords(file, true);
  // Positioning anywhere, in the input's order.
  for (size_t i = 1; i < uSize && i < 24 && ulCount > 0; ++i) {
    const uint32_t r = 1 + pData[i] % ulCount;
    try {
      file.GotoRecord(r, nullptr);
    } catch (XqException& e) {
      FUZZ_CHECK(false, "record %u of %u cannot be read out of order: %s", r, ulCount, e.GetErrorMessage());
    }
  }
  return 0;
}
