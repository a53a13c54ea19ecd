// Number filters: settings read from an ini section of any content; a number
// shows as a text that reads back as a number showing as the same text,
// unless the settings' own texts (missing text, prefix, suffix, fill) hold
// digits or signs that make it ambiguous.
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "xqblob.h"
#include "xqexcept.h"
#include "xqini.h"
#include "xqnumberfilter.h"
#include "xqprogress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  const fuzz::Split input(pData, uSize);
  XqNumberFilter filter;
  XqIniSection section("Filter");
  try {
    XqBlob text(input.head.data(), static_cast<uint32_t>(input.head.size()));
    section.LoadSection(text);
    filter.Read(section, gXqNullProgress);
  } catch (XqException&) {
    return 0;
  }
  double dValue = 0;
  if (input.tail.size() >= sizeof dValue) {
    std::memcpy(&dValue, input.tail.data(), sizeof dValue);
  } else {
    for (char c : input.tail) dValue = dValue * 10 + static_cast<unsigned char>(c) % 10;
  }
  if (!std::isfinite(dValue)) return 0;

  char sShown[512];
  try {
    filter.FilterValue(sShown, sizeof sShown, dValue);
  } catch (XqException&) {
    return 0;  // too wide for the buffer or the fixed width
  }
  // An empty text (a suppressed zero) reads as a missing value.
  if (sShown[0] == '\0') return 0;
  double dBack = 0;
  try {
    dBack = filter.UnfilterValue(sShown);
  } catch (XqException&) {
    return 0;  // ambiguity is judged below only for texts that read
  }
  if (!std::isfinite(dBack)) return 0;
  char sAgain[512];
  try {
    filter.FilterValue(sAgain, sizeof sAgain, dBack);
  } catch (XqException& e) {
    FUZZ_CHECK(false, "\"%s\" reads as %.17g, which does not show: %s", sShown, dBack, e.GetErrorMessage());
  }
  const std::string sAffixes = std::string(section.GetString("Prefix", "")) + section.GetString("Suffix", "") +
                               section.GetString("Missing String", "") + section.GetString("Fill Char", "");
  if (sAffixes.find_first_of("0123456789-+.,eE()") != std::string::npos) return 0;
  FUZZ_CHECK(std::strcmp(sShown, sAgain) == 0, "%.17g shows as \"%s\", reads as %.17g, shows as \"%s\"", dValue, sShown,
             dBack, sAgain);
  return 0;
}
