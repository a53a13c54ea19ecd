// Compressed-binary files. The first byte picks the case: bit 0 set, a
// structure file of any content and a data file of any content (split at the
// first byte 0), opened through the file type and every field of every
// record read; clear, a data file of any content (its first part) under a
// fixed structure of a number, a 4-bit code and a 6-byte text, with a 16-byte
// header when bit 1 is set, edited against a model and opened again; the
// header stays as it was.
#include <filesystem>
#include <memory>
#include <string>

#include "cbffile.h"
#include "driver_fuzz.h"

namespace {

const std::vector<fuzz::Column> kColumns = {{0, 'I', 0}, {2, 'A', 6}};

const std::string& Structure(int32_t lHeader) {
  static std::string s[2];
  std::string& sOne = s[lHeader != 0];
  if (sOne.empty()) {
    const std::string sMaker = fuzz::PathOf(lHeader ? "maker16.cbf" : "maker0.cbf");
    CBFFile maker(nullptr, 1, nullptr, nullptr, lHeader);
    vecXqFieldVector fields;
    const struct {
      const char* sName;
      char cType;
      int16_t sLength;
      uint16_t usBits;
    } defs[] = {{"id", 'I', 0, 0}, {"code", 'U', 0, 4}, {"name", 'A', 6, 0}};
    for (const auto& d : defs) {
      auto* p = new CBFField();
      p->SetName(d.sName);
      p->SetType(d.cType);
      if (d.sLength > 0) p->SetLength(d.sLength);
      p->SetNumberOfBits(d.usBits);
      fields.push_back(p);
    }
    maker.PackFields(fields);
    maker.Create(sMaker.c_str(), fields, 0, false);
    sOne = fuzz::ReadFile(std::filesystem::path(sMaker).replace_extension(".xqs").string());
  }
  return sOne;
}

std::unique_ptr<XqFile> OpenThroughType(const std::string& sPath, int32_t lFlags) {
  std::unique_ptr<XqFile> pFile(CBFFileType::GetStaticInstance().Instantiate());
  pFile->Open(sPath.c_str(), lFlags, nullptr, nullptr, nullptr);
  return pFile;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  fuzz::Init();
  if (uSize < 1) return 0;
  static const std::string sBase = fuzz::PathOf("c");
  static const std::string sPath = sBase + ".cbf";
  std::error_code ec;
  std::filesystem::remove(sPath + "-journal", ec);
  if (pData[0] & 1) {
    const fuzz::Split input(pData + 1, uSize - 1);
    fuzz::WriteFile(sBase + ".xqs", input.head.data(), input.head.size());
    fuzz::WriteFile(sPath, input.tail.data(), input.tail.size());
    std::unique_ptr<XqFile> pFile;
    try {
      pFile = OpenThroughType(sPath, 1);
    } catch (XqException&) {
      return 0;
    }
    fuzz::ReadAllRecords(*pFile, true);
    return 0;
  }
  const int32_t lHeader = (pData[0] & 2) ? 16 : 0;
  const uint8_t* p = pData + 1;
  const uint8_t* const pEnd = pData + uSize;
  const std::string sData = fuzz::TakePart(p, pEnd);
  fuzz::WriteFile(sBase + ".xqs", Structure(lHeader).data(), Structure(lHeader).size());
  fuzz::WriteFile(sPath, sData.data(), sData.size());
  fuzz::Rows model;
  {
    std::unique_ptr<XqFile> pFile;
    try {
      pFile = OpenThroughType(sPath, 3);
    } catch (XqException&) {
      return 0;
    }
    for (uint32_t r = 1; r <= pFile->GetNumRecords(); ++r) {
      try {
        pFile->GotoRecord(r, nullptr);
      } catch (XqException& e) {
        FUZZ_CHECK(false, "record %u of %u cannot be read: %s", r, pFile->GetNumRecords(), e.GetErrorMessage());
      }
      fuzz::ReadFields(*pFile->GetCurrentRecord());
      model.push_back(fuzz::RowOf(*pFile->GetCurrentRecord(), kColumns));
    }
    fuzz::RunEdits(*pFile, kColumns, model, p, pEnd);
  }
  std::unique_ptr<XqFile> pAgain;
  try {
    pAgain = OpenThroughType(sPath, 1);
  } catch (XqException& e) {
    FUZZ_CHECK(false, "the edited file does not open: %s", e.GetErrorMessage());
  }
  fuzz::CheckRows(*pAgain, kColumns, model, "after reopening");
  // A header that was there stays (a file shorter than it gets one of zeros).
  const std::string sAfter = fuzz::ReadFile(sPath);
  FUZZ_CHECK(sData.size() < static_cast<size_t>(lHeader) || sAfter.compare(0, static_cast<size_t>(lHeader), sData, 0, static_cast<size_t>(lHeader)) == 0,
             "the header changed");
  return 0;
}
