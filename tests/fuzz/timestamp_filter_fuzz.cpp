// Timestamp filters: any format compiles or is refused; a timestamp shows as a
// text that reads back as a timestamp showing as the same text, unless the
// format itself makes its text ambiguous (two conversions with nothing, or
// letters or digits, between them).
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xqdatetime.h"
#include "xqexcept.h"
#include "xqtimestampfilter.h"

namespace {

// True when the text of two conversions can run together or into a literal,
// or when the text does not say everything it shows: a weekday comes from the
// date, so without a full four-digit date it cannot read back.
bool Ambiguous(const std::string& sFormat) {
  std::string sTypes;
  for (size_t i = 0; i + 1 < sFormat.size(); ++i) {
    if (sFormat[i] != '%') continue;
    size_t j = i + 1;
    while (j < sFormat.size() && (std::isdigit(static_cast<unsigned char>(sFormat[j])) || sFormat[j] == 'l' || sFormat[j] == 'z')) ++j;
    if (j < sFormat.size()) sTypes += sFormat[j];
    i = j;
  }
  const bool bWeekday = sTypes.find_first_of("wW") != std::string::npos;
  const bool bFullDate = sTypes.find('y') != std::string::npos && sTypes.find_first_of("mML") != std::string::npos &&
                         sTypes.find('d') != std::string::npos;
  if (bWeekday && !bFullDate) return true;
  // Two conversions of one part (a year as %y and %Y): the last one read wins.
  for (const char* sPart : {"yY", "mML", "d", "Hh", "n", "s", "u", "Pp"}) {
    size_t uCount = 0;
    for (char c : sTypes) uCount += std::strchr(sPart, c) != nullptr;
    if (uCount > 1) return true;
  }
  std::string sLiteral;
  bool bSeenConversion = false;
  for (size_t i = 0; i < sFormat.size(); ++i) {
    if (sFormat[i] != '%') {
      sLiteral += sFormat[i];
      continue;
    }
    size_t j = i + 1;
    while (j < sFormat.size() && (std::isdigit(static_cast<unsigned char>(sFormat[j])) || sFormat[j] == 'l' || sFormat[j] == 'z')) ++j;
    if (j < sFormat.size() && sFormat[j] == '%') {
      sLiteral += '%';
      i = j;
      continue;
    }
    for (char c : sLiteral)
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '+') return true;
    if (bSeenConversion && sLiteral.empty()) return true;
    sLiteral.clear();
    bSeenConversion = true;
    i = j;
  }
  for (char c : sLiteral)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '+') return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  const fuzz::Split input(pData, uSize);
  XqTimestampFilter filter;
  try {
    filter.SetFormat(input.head.c_str());
  } catch (XqException&) {
    return 0;
  }
  // The timestamp from the tail's bytes, always a valid one.
  std::vector<unsigned> b(8, 0);
  for (size_t i = 0; i < input.tail.size() && i < b.size(); ++i) b[i] = static_cast<unsigned char>(input.tail[i]);
  XqTimestamp value;
  value.SetYear(static_cast<uint16_t>(1 + (b[0] * 256 + b[1]) % 9999));
  value.SetMonth(static_cast<uint16_t>(1 + b[2] % 12));
  value.SetDay(static_cast<uint16_t>(1 + b[3] % 28));
  value.SetHour(static_cast<uint16_t>(b[4] % 24));
  value.SetMinute(static_cast<uint16_t>(b[5] % 60));
  value.SetSecond(static_cast<uint16_t>(b[6] % 60));
  value.SetMilliseconds(static_cast<uint16_t>((b[7] * 7) % 1000));

  std::vector<char> shown(static_cast<size_t>(filter.GetDisplayLength()) + 1, '\0');
  filter.FilterTimestamp(shown.data(), static_cast<uint16_t>(shown.size()), value);
  FUZZ_CHECK(std::strlen(shown.data()) <= filter.GetDisplayLength(), "the text is longer than the display length");
  XqTimestamp back(value);
  try {
    filter.UnfilterTimestamp(back, shown.data());
  } catch (XqException& e) {
    FUZZ_CHECK(Ambiguous(input.head), "format \"%s\" shows %s as \"%s\" and refuses it: %s", input.head.c_str(),
               value.GetCString(), shown.data(), e.GetErrorMessage());
    return 0;
  }
  std::vector<char> again(shown.size(), '\0');
  filter.FilterTimestamp(again.data(), static_cast<uint16_t>(again.size()), back);
  FUZZ_CHECK(Ambiguous(input.head) || std::strcmp(again.data(), shown.data()) == 0,
             "format \"%s\": \"%s\" reads as %s, which shows as \"%s\"", input.head.c_str(), shown.data(),
             back.GetCString(), again.data());
  return 0;
}
