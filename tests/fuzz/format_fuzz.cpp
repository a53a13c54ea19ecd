// Value-label formats: a dictionary file of any content loads or is refused;
// every label of a loaded format reads back (UnFormat) as a value that the
// format shows with a label, and formatting any text stays in its buffer.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xqexcept.h"
#include "xqformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  static const std::string sPath = fuzz::PathOf("formats.ini");
  const fuzz::Split input(pData, uSize);
  fuzz::WriteFile(sPath, input.head.data(), input.head.size());
  std::vector<std::shared_ptr<XqFormat>> formats;
  try {
    XqFormatDict dict(sPath.c_str(), true, 'A');
    dict.LoadAllFormats(false);
    for (int32_t i = 0; i < dict.GetNumLoadedFormats(); ++i) formats.push_back(dict.GetFormat(i));
  } catch (XqException&) {
    return 0;
  }
  for (const auto& pFormat : formats) {
    for (int32_t k = 0; k < pFormat->GetNumLines(); ++k) {
      const XqFormatLine* pLine = pFormat->GetLine(k);
      char sOut[256];
      std::memset(sOut, 0, sizeof sOut);
      try {
        if (pFormat->UnFormat(pLine->GetLabel(), sOut, sizeof sOut)) {
          FUZZ_CHECK(pFormat->GetIndexFromLabel(pLine->GetLabel()) >= 0, "label \"%s\" found, then not",
                     pLine->GetLabel());
        }
      } catch (XqException&) {
      }
    }
    // Formatting the tail as a value: the label fits the buffer, with its NUL.
    for (uint32_t ulSize : {1u, 4u, 64u}) {
      std::vector<char> buffer(ulSize + 8, '#');
      const std::string sValue = input.tail.substr(0, ulSize - 1);
      std::memcpy(buffer.data(), sValue.c_str(), sValue.size() + 1);
      try {
        pFormat->Format(buffer.data(), ulSize, true, true);
      } catch (XqException&) {
      }
      for (size_t b = ulSize; b < buffer.size(); ++b) FUZZ_CHECK(buffer[b] == '#', "Format wrote past %u bytes", ulSize);
      FUZZ_CHECK(std::memchr(buffer.data(), '\0', ulSize) != nullptr, "Format left no NUL in %u bytes", ulSize);
    }
  }
  return 0;
}
