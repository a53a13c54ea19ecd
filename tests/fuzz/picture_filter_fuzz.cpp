// Picture filters: a picture that passes its syntax check shows a value or
// refuses it, in bounded time; every text it shows reads back as a value that
// shows as the same text.
#include <string>

#include "fuzz_support.h"
#include "xqexcept.h"
#include "xqstring.h"
#include "xqstringfilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  const fuzz::Split input(pData, uSize);
  XqStringFilter filter;
  try {
    filter.SetPictureString(input.head.c_str());
  } catch (XqException&) {
    return 0;
  }
  const std::string sValue = input.tail.c_str();
  if (sValue.empty()) return 0;
  XqString shown(sValue.c_str());
  try {
    filter.FilterValue(shown);
  } catch (XqException&) {
    return 0;  // the picture does not fit the value
  }
  XqString value(shown);
  try {
    filter.UnfilterValue(value);
  } catch (XqException& e) {
    FUZZ_CHECK(false, "picture \"%s\" shows \"%s\" as \"%s\", which it refuses: %s", input.head.c_str(), sValue.c_str(),
               shown.GetCString(), e.GetErrorMessage());
  }
  XqString again(value);
  try {
    filter.FilterValue(again);
  } catch (XqException& e) {
    FUZZ_CHECK(false, "picture \"%s\": \"%s\" reads as \"%s\", which does not show: %s", input.head.c_str(),
               shown.GetCString(), value.GetCString(), e.GetErrorMessage());
  }
  FUZZ_CHECK(again == shown, "picture \"%s\": \"%s\" reads as \"%s\", which shows as \"%s\"", input.head.c_str(),
             shown.GetCString(), value.GetCString(), again.GetCString());
  return 0;
}
