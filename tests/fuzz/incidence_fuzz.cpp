// The incidence counts file (age, year, cases, population a line): any file
// is estimated or refused with a message; estimates are finite numbers.
#include <cmath>
#include <string>

#include "fuzz_support.h"
#include "pLook.h"
#include "xqexcept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  static const std::string sPath = fuzz::PathOf("counts.csv");
  fuzz::WriteFile(sPath, pData + 1, uSize - 1);
  const int16_t iModel = static_cast<int16_t>(pData[0] & 1);
  const int16_t iWidth = static_cast<int16_t>(1 + (pData[0] >> 1) % 10);
  TPLook look;
  try {
    look.EstimateIncidence(sPath.c_str(), iModel, iWidth);
  } catch (XqException&) {
    return 0;
  }
  for (int16_t k = 0; k < 7; ++k)
    FUZZ_CHECK(std::isfinite(look.GetIncidenceCoef(k)), "coefficient %d is %g", k, look.GetIncidenceCoef(k));
  return 0;
}
