// Fixed-width text with its structure file. The first byte picks the case:
// even, a structure file of any content and data of any content (split at the
// first byte 0), opened (with a password when bit 1 is set) and every field
// of every record read; odd, data of any content under a fixed structure of a
// text and a number column, edited against a model, then opened again.
#include <filesystem>
#include <string>

#include "driver_fuzz.h"
#include "txd_structure.h"
#include "txdfile.h"
#include "xqfield.h"

namespace {

const std::string& Base() {
  static const std::string s = fuzz::PathOf("d");
  return s;
}

// The structure of the edit case, as the library writes it.
const std::string& EditStructure() {
  static const std::string s = fuzz::FixedWidthStructure({{"a", 'A', 6}, {"n", 'I', 8}});
  return s;
}

void Prepare(const std::string& sStructure, const std::string& sData) {
  std::error_code ec;
  std::filesystem::remove(Base() + ".txd-journal", ec);
  fuzz::WriteFile(Base() + ".xqs", sStructure.data(), sStructure.size());
  fuzz::WriteFile(Base() + ".txd", sData.data(), sData.size());
}

void OpenAndRead(const uint8_t* pData, size_t uSize, bool bPassword) {
  const fuzz::Split input(pData, uSize);
  Prepare(input.head, input.tail);
  TXDFile file;
  try {
    file.Open((Base() + ".txd").c_str(), 1, bPassword ? "secret" : nullptr, nullptr, nullptr);
  } catch (XqException&) {
    return;
  }
  // A line of another length is found, and refused, only when it is read.
  fuzz::ReadAllRecords(file, false);
}

void Edit(const uint8_t* p, const uint8_t* pEnd) {
  static const std::vector<fuzz::Column> columns = {{0, 'A', 6}, {1, 'I', 0}};
  const std::string sData = fuzz::TakePart(p, pEnd);
  Prepare(EditStructure(), sData);
  const std::string sPath = Base() + ".txd";
  fuzz::Rows model;
  {
    TXDFile file;
    try {
      file.Open(sPath.c_str(), 3, nullptr, nullptr, nullptr);
      for (uint32_t r = 1; r <= file.GetNumRecords(); ++r) {
        file.GotoRecord(r, nullptr);
        model.push_back(fuzz::RowOf(*file.GetCurrentRecord(), columns));
      }
    } catch (XqException&) {
      return;  // refused, or a record whose number column holds no number
    }
    fuzz::RunEdits(file, columns, model, p, pEnd);
  }
  TXDFile again;
  try {
    again.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr);
  } catch (XqException& e) {
    FUZZ_CHECK(false, "the edited file does not open: %s", e.GetErrorMessage());
  }
  fuzz::CheckRows(again, columns, model, "after reopening");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  fuzz::Init();
  if (uSize < 1) return 0;
  if (pData[0] & 1)
    Edit(pData + 1, pData + uSize);
  else
    OpenAndRead(pData + 1, uSize - 1, (pData[0] & 2) != 0);
  return 0;
}
