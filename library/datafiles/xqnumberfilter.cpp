/*
 * Formats doubles and 32- and 16-bit integers as display text, reads plain decimal text back as a
 * double, and loads and saves its settings in an ini section or a binary stream. Each FilterValue
 * turns the absolute value into a digit text (to_chars for doubles, to_string for integers) and
 * passes it with the sign to Layout. Layout applies rounding, decimals, zero handling, separators,
 * fixed width, sign, prefix and suffix in that order, and Deliver then copies the result into the
 * caller's buffer. Missing values skip Layout and go to DeliverMissing; infinities and NaN skip it
 * too.
 */
#include "xqnumberfilter.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "xqini.h"
#include "xqprogress.h"
#include "xqstream.h"

namespace {

const char kClass[] = "XqNumberFilter";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Numbers are read in the C locale whatever the process locale.
locale_t CLocale() {
  // Created on the first call and kept for the life of the process; strtod_l in UnfilterValue uses
  // it so that the point is always '.'.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// An ini integer goes into a 16-bit setting; one that does not fit is
// refused rather than wrapped into another value.
int16_t ReadShortKey(XqIniSection& section, const char* sKey) {
  const int32_t lValue = section.GetInt(sKey, 0);
  // For example 40000 is refused, while -5 passes unchanged.
  if (lValue < INT16_MIN || lValue > INT16_MAX)
    XqGenerateException("\"%s\" (value=%d) is out of range [%d, %d]", kClass, sKey, static_cast<int>(lValue),
                        INT16_MIN, INT16_MAX);
  return static_cast<int16_t>(lValue);
}

// A 4-byte stored choice kept in one byte; a value that does not fit becomes
// 0, which no layout accepts, instead of wrapping into a valid choice.
unsigned char NarrowChoice(int32_t lValue) {
  // For example 2 stays kSignAfter, while 258 becomes 0 instead of wrapping to 2.
  return (lValue >= 0 && lValue <= 255) ? static_cast<unsigned char>(lValue) : 0;
}

}  // namespace

XqNumberFilter::XqNumberFilter() = default;

XqNumberFilter::XqNumberFilter(const XqNumberFilter& other) : XqFilter(other) {
  m_sDecimals = other.m_sDecimals;
  m_bFixWidth = other.m_bFixWidth;
  // With fixed width off, the defaults (length 10, right side, space) stay, so a copy does not
  // keep a length, side or fill set earlier.
  if (other.m_bFixWidth) {
    m_sFixWidthLength = other.m_sFixWidthLength;
    m_ucFillSide = other.m_ucFillSide;
    m_cFillChar = other.m_cFillChar;
  }
  m_bLeadingZero = other.m_bLeadingZero;
  m_sMissing = other.m_sMissing;
  m_ucNegativeSignPlacement = other.m_ucNegativeSignPlacement;
  m_sPrefix = other.m_sPrefix;
  m_sRoundingPlace = other.m_sRoundingPlace;
  m_sSuffix = other.m_sSuffix;
  m_bThousandSeparator = other.m_bThousandSeparator;
  m_bSuppressZero = other.m_bSuppressZero;
}

XqNumberFilter& XqNumberFilter::operator=(const XqNumberFilter& other) {
  if (this != &other) {
    // Building a full copy first applies the same rule, so an assigned filter also gets the
    // default length, side and fill when the source has fixed width off.
    XqNumberFilter copy(other);
    m_sDecimals = copy.m_sDecimals;
    m_cFillChar = copy.m_cFillChar;
    m_ucFillSide = copy.m_ucFillSide;
    m_bFixWidth = copy.m_bFixWidth;
    m_sFixWidthLength = copy.m_sFixWidthLength;
    m_bLeadingZero = copy.m_bLeadingZero;
    m_sMissing = copy.m_sMissing;
    m_ucNegativeSignPlacement = copy.m_ucNegativeSignPlacement;
    m_sPrefix = copy.m_sPrefix;
    m_sRoundingPlace = copy.m_sRoundingPlace;
    m_sSuffix = copy.m_sSuffix;
    m_bThousandSeparator = copy.m_bThousandSeparator;
    m_bSuppressZero = copy.m_bSuppressZero;
  }
  return *this;
}

XqNumberFilter::~XqNumberFilter() = default;

XqFilter* XqNumberFilter::Clone() const { return new XqNumberFilter(*this); }

void XqNumberFilter::SetFixWidthVars(bool bFixWidth, int16_t sLength, unsigned char ucFillSide, char cFillChar) try {
  if (!bFixWidth) {
    // The stored length, side and fill stay as they were.
    m_bFixWidth = false;
    return;
  }
  // Both checks come before any store, so a refused call leaves the filter unchanged.
  if (sLength < 1 || sLength > 32) XqGenerateException("Fix width length out of the range", kClass);
  if (ucFillSide != kFillRight && ucFillSide != kFillLeft) XqGenerateException("Invalid fill side", kClass);
  m_bFixWidth = true;
  m_sFixWidthLength = sLength;
  m_ucFillSide = ucFillSide;
  m_cFillChar = cFillChar;
}
XQ_CATCH("SetFixWidthVars(bool bFixWidth, short sLength, unsigned char ucFillSide, char cFillChar)", kClass)

void XqNumberFilter::SetMissingString(const char* sMissing) try { m_sMissing = sMissing; }
XQ_CATCH("SetMissingString(char *sMissing)", kClass)

void XqNumberFilter::SetPrefixVars(const char* sPrefix) try { m_sPrefix = sPrefix; }
XQ_CATCH("SetPrefixVars(char *sPrefix)", kClass)

void XqNumberFilter::SetSuffixVars(const char* sSuffix) try { m_sSuffix = sSuffix; }
XQ_CATCH("SetSuffixVars(char *sSuffix)", kClass)

// ---- Layout ---------------------------------------------------------------------

// Leading zeros go; one stays in front of a point, and zeros alone keep one.
static void DropLeadingZeros(std::string& s) {
  // For example "007" becomes "7", "000" becomes "0" and "00.5" becomes "0.5".
  size_t k = 0;
  while (k + 1 < s.size() && s[k] == '0' && s[k + 1] != '.') ++k;
  s.erase(0, k);
}

// s is the digit text of the absolute value and bNegative is its sign. The order of steps matters,
// since the zero test, the width and the sign all look at the text after rounding and cutting.
std::string XqNumberFilter::Layout(std::string s, bool bNegative) const {
  DropLeadingZeros(s);

  // Rounding at the place p: p >= 1 to units of 10^(p-1), p <= -1 to -p decimals.
  const int p = m_sRoundingPlace;
  if (p != 0) {
    const size_t uPoint = s.find('.') == std::string::npos ? s.size() : s.find('.');
    const int iIntegerDigits = static_cast<int>(uPoint);
    const int iDecimalDigits = uPoint < s.size() ? static_cast<int>(s.size() - uPoint - 1) : 0;
    // Fewer than p - 1 integer digits means the value is under half a rounding unit, so it becomes
    // 0; for example 525 at p = 5 (units of 10000).
    if (p >= 1 && iIntegerDigits < p - 1) {
      s = "0";
    } else {
      // The deciding digit stands one place right of the rounding place.
      const int iExponent = (p >= 1 ? p - 1 : p) - 1;
      long lIndex = -1;
      if (iExponent >= 0) {
        if (iExponent < iIntegerDigits) lIndex = iIntegerDigits - 1 - iExponent;
      } else if (-iExponent <= iDecimalDigits) {
        lIndex = static_cast<long>(uPoint) - iExponent;
      }
      if (lIndex >= 0) {
        // The text is the absolute value, so a deciding digit of 5 or more rounds away from zero,
        // whatever digits follow it.
        const bool bUp = s[static_cast<size_t>(lIndex)] >= '5';
        for (size_t i = static_cast<size_t>(lIndex); i < s.size(); ++i)
          if (IsDigit(s[i])) s[i] = '0';
        if (bUp) {
          // The carry runs leftward over the point: "9.995" at p = -2 is zeroed to "9.990", each 9
          // then turns to 0, and running off the front gives "10.000".
          long i = lIndex - 1;
          for (; i >= 0; --i) {
            char& c = s[static_cast<size_t>(i)];
            if (c == '.') continue;
            if (c == '9') {
              c = '0';
            } else {
              ++c;
              break;
            }
          }
          if (i < 0) s.insert(s.begin(), '1');
        }
        // Rounding 1525 to units of 10000 leaves "0000": it shows as 0.
        DropLeadingZeros(s);
      }
    }
  }

  // Decimals: cut (without rounding) or padded; none drops the point.
  size_t uPoint = s.find('.');
  // A point is added when absent so the cut or pad below always has one to measure from; with no
  // decimals it is erased again together with everything after it.
  if (uPoint == std::string::npos) {
    uPoint = s.size();
    s.push_back('.');
  }
  if (m_sDecimals >= 1) {
    // Pads with zeros or cuts without rounding: with 2 decimals, "3.14159" becomes "3.14" and "7."
    // becomes "7.00".
    s.resize(uPoint + 1 + static_cast<size_t>(m_sDecimals), '0');
  } else {
    s.erase(uPoint);
  }

  // Taken after rounding and cutting, so -0.004 with 2 decimals counts as zero and gets no sign.
  bool bNonZero = false;
  for (char c : s)
    if (IsDigit(c) && c != '0') bNonZero = true;

  // For example "0.50" becomes ".50", while "12.50" keeps its digits.
  if (!m_bLeadingZero && m_sDecimals != 0 && !s.empty() && s[0] == '0') s.erase(0, 1);
  // The empty text still goes through the fill, prefix and suffix below.
  if (m_bSuppressZero && !bNonZero) s.clear();

  // The width leaves out the point, and since it is taken before separators are inserted, every
  // comma too: "1,234.50" counts as 6. The emptiness test keeps the subtraction from wrapping
  // below zero after a suppressed zero.
  const size_t uWidth = s.size() - ((m_sDecimals >= 1 && !s.empty()) ? 1 : 0);

  if (m_bThousandSeparator) {
    const size_t uEnd = s.find('.') == std::string::npos ? s.size() : s.find('.');
    // Walking leftward from the point keeps the indices still to visit valid: "1234567" gets a
    // comma before index 4 and then before index 1, giving "1,234,567".
    for (size_t i = uEnd; i > 3; i -= 3)
      if (IsDigit(s[i - 4]) && IsDigit(s[i - 3])) s.insert(i - 3, 1, ',');
  }

  // A length read from a file may be anything a short holds; below 0 it is 0.
  const size_t uFixLength = m_sFixWidthLength > 0 ? static_cast<size_t>(m_sFixWidthLength) : 0;
  // An overlong value becomes uFixLength stars with no sign; with a fixed length of 4, "12345"
  // shows as "****", still with its prefix and suffix.
  if (m_bFixWidth && uWidth > uFixLength) {
    s.assign(uFixLength, '*');
  } else {
    if (m_bFixWidth) {
      // Cannot wrap, since in this branch uWidth is at most uFixLength.
      const size_t uFill = uFixLength - uWidth;
      if (m_ucFillSide == kFillLeft) {
        s.insert(0, uFill, m_cFillChar);
      } else {
        s.append(uFill, m_cFillChar);
      }
    }
    // The sign goes outside the fill: width 5, left space fill and "12.50" (width 4) give "-
    // 12.50".
    if (bNegative && bNonZero) {
      switch (m_ucNegativeSignPlacement) {
        case kSignBefore: s.insert(s.begin(), '-'); break;
        case kSignAfter: s.push_back('-'); break;
        case kSignParenthesis:
          s.insert(s.begin(), '(');
          s.push_back(')');
          break;
        // A placement outside 1 to 3, such as the 0 that NarrowChoice makes, throws only when a
        // negative non-zero value reaches this point.
        default: XqGenerateException("Invalid negative sign placement", kClass);
      }
    }
  }
  // Prefix and suffix stand outside the fixed width and are not counted in it.
  if (!m_sPrefix.IsEmpty()) s.insert(0, m_sPrefix.GetCString());
  if (!m_sSuffix.IsEmpty()) s.append(m_sSuffix.GetCString());
  return s;
}

char* XqNumberFilter::Deliver(char* sBuffer, uint16_t usBufferSize, const std::string& sText) const {
  // A zero-size buffer is returned untouched, with no NUL written.
  if (usBufferSize == 0) return sBuffer;
  if (sText.size() + 1 <= usBufferSize) {
    std::memcpy(sBuffer, sText.c_str(), sText.size() + 1);
  } else {
    // The star count is the fixed-width length even when fixed width is off (10 by default), cut
    // to the buffer: a buffer of 8 gets 7 stars.
    size_t uStars = m_sFixWidthLength > 0 ? static_cast<size_t>(m_sFixWidthLength) : 0;
    if (uStars > static_cast<size_t>(usBufferSize) - 1) uStars = static_cast<size_t>(usBufferSize) - 1;
    std::memset(sBuffer, '*', uStars);
    sBuffer[uStars] = '\0';
  }
  return sBuffer;
}

char* XqNumberFilter::DeliverMissing(char* sBuffer, uint16_t usBufferSize) const {
  if (usBufferSize == 0) return sBuffer;
  // Unlike Deliver, an overlong missing text is cut to the buffer rather than replaced by stars.
  size_t uLength = m_sMissing.GetLength();
  if (uLength > static_cast<size_t>(usBufferSize) - 1) uLength = static_cast<size_t>(usBufferSize) - 1;
  std::memcpy(sBuffer, m_sMissing.GetCString(), uLength);
  sBuffer[uLength] = '\0';
  return sBuffer;
}

char* XqNumberFilter::FilterValue(char* sBuffer, uint16_t usBufferSize, double dValue) const try {
  if (sBuffer == nullptr) XqGenerateException("null pointer: sBuffer", kClass);
  // An exact comparison: only -1e30 itself is missing.
  if (dValue == kMissingDouble) return DeliverMissing(sBuffer, usBufferSize);
  if (!std::isfinite(dValue)) {
    // No digits to lay out: the runtime's word for the value, with its sign.
    std::string s = std::isnan(dValue) ? "nan" : "inf";
    // NaN gets no sign. A negative infinity treats any placement other than After or Parenthesis
    // as Before, so no placement throws here, and no fixed width or fill applies.
    if (std::isinf(dValue) && dValue < 0) {
      if (m_ucNegativeSignPlacement == kSignAfter) {
        s += '-';
      } else if (m_ucNegativeSignPlacement == kSignParenthesis) {
        s = "(" + s + ")";
      } else {
        s.insert(s.begin(), '-');
      }
    }
    return Deliver(sBuffer, usBufferSize, m_sPrefix.GetCString() + s + m_sSuffix.GetCString());
  }
  // Fixed notation in the C locale: up to 309 integer digits. Rounding works
  // on 10 decimals. Without rounding the decimals are cut, and they are cut
  // from the shortest text that reads back as this double: the 10-decimal
  // text of 0.3 read from "0.3" is 0.2999999999 and would be cut to 0.2, so
  // that a shown number would not show the same again once read back.
  char sDigits[800];
  const std::to_chars_result r =
      m_sRoundingPlace == 0
          ? std::to_chars(sDigits, sDigits + sizeof sDigits, std::fabs(dValue), std::chars_format::fixed)
          : std::to_chars(sDigits, sDigits + sizeof sDigits, std::fabs(dValue), std::chars_format::fixed, 10);
  if (r.ec != std::errc()) XqGenerateException("The number %g cannot be laid out", kClass, dValue);
  // The sign is passed apart from the digits, so -0.0, which is not below 0, shows with no sign.
  return Deliver(sBuffer, usBufferSize, Layout(std::string(sDigits, r.ptr), dValue < 0));
}
XQ_CATCH("FilterValue(char *sBuffer, unsigned short usBufferSize, double dValue)", kClass)

char* XqNumberFilter::FilterInteger(char* sBuffer, uint16_t usBufferSize, int64_t llValue, bool bMissing) const {
  if (sBuffer == nullptr) XqGenerateException("null pointer: sBuffer", kClass);
  if (bMissing) return DeliverMissing(sBuffer, usBufferSize);
  // Widening to 64 bits lets the negation succeed for every 32- or 16-bit input. Integer text has
  // no point, so with the defaults 42 shows as "42.00".
  const int64_t llAbs = llValue < 0 ? -llValue : llValue;
  return Deliver(sBuffer, usBufferSize, Layout(std::to_string(llAbs), llValue < 0));
}

char* XqNumberFilter::FilterValue(char* sBuffer, uint16_t usBufferSize, int32_t lValue) const try {
  // INT32_MIN is the missing value, so it never reaches the negation.
  return FilterInteger(sBuffer, usBufferSize, lValue, lValue == kMissingLong);
}
XQ_CATCH("FilterValue(char *sBuffer, unsigned short usBufferSize, long lValue)", kClass)

char* XqNumberFilter::FilterValue(char* sBuffer, uint16_t usBufferSize, int16_t sValue) const try {
  return FilterInteger(sBuffer, usBufferSize, sValue, sValue == kMissingShort);
}
XQ_CATCH("FilterValue(char *sBuffer, unsigned short usBufferSize, short sValue)", kClass)

double XqNumberFilter::UnfilterValue(const char* sText) const try {
  if (sText == nullptr) XqGenerateException("Null pointer to the number", kClass);
  // Only the empty text is missing; a text of spaces alone is not empty and fails the check below.
  if (sText[0] == '\0') return kMissingDouble;
  // Plain decimal numbers only: the runtime's conversion would also read
  // hexadecimal ("0xc", a 0 shown with the suffix "xc", would come back as
  // 12), "inf" and "nan".
  const char* p = sText;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+' || *p == '-') ++p;
  const bool bDecimal = (*p >= '0' && *p <= '9') || (*p == '.' && p[1] >= '0' && p[1] <= '9');
  if (!bDecimal || (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) XqGenerateException("Invalid number", kClass);
  char* pEnd = nullptr;
  const double d = strtod_l(sText, &pEnd, CLocale());
  // The whole text must be read: a trailing space, a suffix, a comma or a trailing sign is
  // refused. Text laid out with separators, a suffix or a sign after the number therefore does not
  // read back, and parenthesised or prefixed text already fails the check above.
  if (pEnd == sText || *pEnd != '\0') XqGenerateException("Invalid number", kClass);
  // Overflow such as "1e400" is refused; exponents within range, such as "1e5", are accepted.
  if (std::isinf(d)) XqGenerateException("Number is larger then a double", kClass);
  return d;
}
XQ_CATCH("UnfilterValue(char *sText)", kClass)

// ---- Ini and stream forms ---------------------------------------------------------

void XqNumberFilter::Read(XqIniSection& section, XqProgressInterface& progress) try {
  progress.Start();
  SetMissingString(section.GetString("Missing String", ""));
  // Each key is stored as soon as it is read, so a value refused here or below leaves the settings
  // read before it already changed.
  m_sDecimals = ReadShortKey(section, "Number of Decimal Places");
  {
    const XqString sPlacement(section.GetString("Negative Sign Placement", ""));
    // An absent or unknown text means Before.
    m_ucNegativeSignPlacement = sPlacement == "After" ? kSignAfter : sPlacement == "Parenthesis" ? kSignParenthesis : kSignBefore;
  }
  m_bFixWidth = section.GetBool("Fix Width", false);
  m_sFixWidthLength = ReadShortKey(section, "Fix Width Length");
  {
    // An empty text would make the fill a NUL, which ends the display text.
    const char* sFill = section.GetString("Fill Char", " ");
    m_cFillChar = sFill[0] != '\0' ? sFill[0] : ' ';
  }
  {
    const XqString sSide(section.GetString("Fill Side", ""));
    // Anything but "Left" means right.
    m_ucFillSide = sSide == "Left" ? kFillLeft : kFillRight;
  }
  // Unlike the stream form, 0 is kept here and turns rounding off.
  m_sRoundingPlace = ReadShortKey(section, "Rounding Place");
  m_bSuppressZero = section.GetBool("Suppress Zero", false);
  m_bLeadingZero = section.GetBool("Leading Zero", false);
  m_bThousandSeparator = section.GetBool("Thousand Separator", false);
  SetPrefixVars(section.GetString("Prefix", ""));
  SetSuffixVars(section.GetString("Suffix", ""));
  // Progress jumps straight to its maximum; there are no intermediate steps.
  progress.SetPosition(progress.GetMaximum());
  progress.Finish();
}
XQ_CATCH("Read(XqIniSection &section, XqProgressInterface &progress)", kClass)

void XqNumberFilter::Write(XqIniSection& section, XqProgressInterface& progress) const try {
  progress.Start();
  section.SetString("Missing String", m_sMissing.GetCString());
  section.SetInt("Number Of Decimal Places", m_sDecimals);
  section.SetString("Negative Sign Placement", m_ucNegativeSignPlacement == kSignAfter         ? "After"
                                               : m_ucNegativeSignPlacement == kSignParenthesis ? "Parenthesis"
                                                                                                : "Before");
  section.SetBool("Fix Width", m_bFixWidth);
  section.SetInt("Fix Width Length", m_sFixWidthLength);
  // A NUL fill writes an empty text, which Read turns back into a space.
  const char sFill[2] = {m_cFillChar, '\0'};
  section.SetString("Fill Char", sFill);
  section.SetString("Fill Side", m_ucFillSide == kFillLeft ? "Left" : "Right");
  section.SetInt("Rounding Place", m_sRoundingPlace);
  section.SetBool("Suppress Zero", m_bSuppressZero);
  section.SetBool("Leading Zero", m_bLeadingZero);
  section.SetBool("Thousand Separator", m_bThousandSeparator);
  section.SetString("Prefix", m_sPrefix.GetCString());
  section.SetString("Suffix", m_sSuffix.GetCString());
  progress.SetPosition(progress.GetMaximum());
  progress.Finish();
}
XQ_CATCH("Write(XqIniSection &section, XqProgressInterface &progress)", kClass)

void XqNumberFilter::Read(XqInputStreamInterface& in, XqProgressInterface& progress) try {
  progress.Start();
  // Only version 400 is accepted; the fields then follow in exactly the order Write puts them.
  if (in.ReadXqHeader(kStreamTag) != kStreamVersion) XqGenerateException("Invalid xqfilter header information", kClass);
  m_sMissing.Read(in);
  m_sDecimals = in.ReadShort();
  // Written as a 4-byte long and narrowed here, so a large stored value does not wrap into a valid
  // choice.
  m_ucNegativeSignPlacement = NarrowChoice(in.ReadLong());
  m_bFixWidth = in.ReadBool();
  // Taken as stored, with no range check; Layout treats a negative length as 0.
  m_sFixWidthLength = in.ReadShort();
  in.Read(&m_cFillChar, 1, true);
  m_ucFillSide = NarrowChoice(in.ReadLong());
  m_sRoundingPlace = in.ReadShort();
  // A stored 0 comes back as 1, meaning rounding to units, so a filter written with rounding off
  // reads back rounding.
  if (m_sRoundingPlace == 0) m_sRoundingPlace = 1;
  m_bSuppressZero = in.ReadBool();
  m_bLeadingZero = in.ReadBool();
  m_bThousandSeparator = in.ReadBool();
  m_sPrefix.Read(in);
  m_sSuffix.Read(in);
  progress.SetPosition(progress.GetMaximum());
  progress.Finish();
}
XQ_CATCH("Read(XqInputStreamInterface &in, XqProgressInterface &progress)", kClass)

void XqNumberFilter::Write(XqOutputStreamInterface& out, XqProgressInterface& progress) const try {
  progress.Start();
  // The fields must go out in the order the stream Read reads them.
  out.WriteXqHeader(kStreamTag, kStreamVersion);
  out.WriteCString(m_sMissing.GetCString());
  out.WriteShort(m_sDecimals);
  out.WriteLong(m_ucNegativeSignPlacement);
  out.WriteBool(m_bFixWidth);
  out.WriteShort(m_sFixWidthLength);
  out.Write(&m_cFillChar, 1);
  out.WriteLong(m_ucFillSide);
  out.WriteShort(m_sRoundingPlace);
  out.WriteBool(m_bSuppressZero);
  out.WriteBool(m_bLeadingZero);
  out.WriteBool(m_bThousandSeparator);
  out.WriteCString(m_sPrefix.GetCString());
  out.WriteCString(m_sSuffix.GetCString());
  progress.SetPosition(progress.GetMaximum());
  progress.Finish();
}
XQ_CATCH("Write(XqOutputStreamInterface &out, XqProgressInterface &progress)", kClass)

void XqNumberFilter::Read(XqIniSection* pIniSection) try {
  if (pIniSection == nullptr) XqGenerateException("null pointer: pIniSection", kClass);
  Read(*pIniSection, gXqNullProgress);
}
XQ_CATCH("Read(XqIniSection *pIniSection)", kClass)

void XqNumberFilter::Write(XqIniSection* pIniSection) const try {
  if (pIniSection == nullptr) XqGenerateException("null pointer: pIniSection", kClass);
  Write(*pIniSection, gXqNullProgress);
}
XQ_CATCH("Write(XqIniSection *pIniSection)", kClass)
