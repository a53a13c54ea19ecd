/*
 * Reads integers and reals from window texts with std::from_chars, which ignores the locale, and
 * converts texts between QString and XqString through UTF-8. Each parser trims the text, allows
 * one leading plus sign, and fails unless the whole remainder is a number in range, leaving the
 * output argument unchanged on failure.
 */
#include "formText.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace {

std::string Trimmed(const QString& text) { return text.trimmed().toStdString(); }

}  // namespace

bool TextToInt(const QString& text, int32_t& lValue) {
  const std::string s = Trimmed(text);
  if (s.empty()) return false;
  const char* pBegin = s.data();
  const char* pEnd = s.data() + s.size();
  if (*pBegin == '+') ++pBegin;  // from_chars takes only "-"
  // A lone "+" or a doubled "++" is refused here.
  if (pBegin == pEnd || *pBegin == '+') return false;
  int32_t lResult = 0;
  const auto result = std::from_chars(pBegin, pEnd, lResult, 10);
  // Trailing characters, as in "12a", or a value beyond the int32 range fail here.
  if (result.ec != std::errc() || result.ptr != pEnd) return false;
  lValue = lResult;
  return true;
}

int16_t TextToShort(const QString& text, int16_t iDefault) {
  int32_t lValue = 0;
  if (!TextToInt(text, lValue)) return iDefault;
  // "40000" parses as an int32 but exceeds 32767, so iDefault is returned.
  if (lValue < std::numeric_limits<int16_t>::min() || lValue > std::numeric_limits<int16_t>::max()) return iDefault;
  return static_cast<int16_t>(lValue);
}

bool TextToDouble(const QString& text, double& dValue) {
  const std::string s = Trimmed(text);
  if (s.empty()) return false;
  const char* pBegin = s.data();
  const char* pEnd = s.data() + s.size();
  if (*pBegin == '+') ++pBegin;
  if (pBegin == pEnd || *pBegin == '+') return false;
  double dResult = 0.0;
  const auto result = std::from_chars(pBegin, pEnd, dResult, std::chars_format::general);
  // "inf" and "nan" parse successfully but are refused here.
  if (result.ec != std::errc() || result.ptr != pEnd || !std::isfinite(dResult)) return false;
  dValue = dResult;
  return true;
}

QString FormatReal(const char* sFormat, double dValue) {
  XqString s;
  s.printf(sFormat, dValue);
  return FromXq(s);
}

XqString ToXq(const QString& text) { return XqString(text.toUtf8().constData()); }

// A null text gives an empty QString.
QString FromXq(const char* sText) { return QString::fromUtf8(sText != nullptr ? sText : ""); }
