/*
 * Compiles a %-format into a list of conversions plus the literal texts between them, then uses
 * that one list both to print an XqTimestamp and to parse text back into one. SetFormat splits the
 * format: each XqTimestampFilterConversion parses its own %-spec and reports its longest output,
 * and their sum with the literals becomes the filter's display length. FilterTimestamp and
 * UnfilterTimestamp then walk literals and conversions in step, literal i before conversion i,
 * ending with one trailing literal. Filters load from and save to ini sections and streams, where
 * older separate date settings are turned into an equivalent format, and lazily built default date
 * and time filters serve the printing and parsing of XqDate and XqTime.
 */
#include "xqtimestampfilter.h"

#include <cstring>
#include <string>

#include "xqini.h"
#include "xqprogress.h"
#include "xqstream.h"

namespace {

// The class names passed with every exception thrown below.
const char kClass[] = "XqTimestampFilter";
const char kConversionClass[] = "XqTimestampFilterConversion";

// Indexed by month minus one; FindName matches these as case-sensitive prefixes.
const char* const kMonthAbbreviations[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
// Apply indexes these directly by GetDayOfWeek, so Sunday must be 0.
const char* const kWeekdayAbbreviations[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kWeekdayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The buffer size is 16 bits, so the display length must leave room for the NUL.
constexpr uint32_t kMaxDisplayLength = 0xFFFE;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII-only and locale-independent: only a to z change.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// True only when both strings also end at the same point: "ymd" equals "YMD", but "YM" does not
// equal "YMD".
bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (AsciiUpper(*a) != AsciiUpper(*b)) return false;
  return *a == *b;
}

// Month 0 has no name (the setters let it through); it shows as an empty name.
const char* MonthName(uint16_t usMonth, bool bFull) {
  if (usMonth < 1 || usMonth > 12) return "";
  return bFull ? kMonthNames[usMonth - 1] : kMonthAbbreviations[usMonth - 1];
}

// Writes ulValue right-aligned in usWidth, filled with '0' or blanks, and never cuts it: 7 by
// width 2 with zero fill gives "07", 15 by width 1 gives "15". Digits are gathered lowest first
// (ten suffice for any 32-bit value) and copied back in reverse; no NUL is written.
uint32_t WriteNumber(char* sOut, uint32_t ulValue, uint16_t usWidth, bool bZeroFill) {
  char sDigits[12];
  uint32_t n = 0;
  // A do-while, so that a value of 0 still writes the digit "0".
  do {
    sDigits[n++] = static_cast<char>('0' + ulValue % 10);
    ulValue /= 10;
  } while (ulValue != 0);
  uint32_t ulOut = 0;
  for (uint32_t i = n; i < usWidth; ++i) sOut[ulOut++] = bZeroFill ? '0' : ' ';
  while (n > 0) sOut[ulOut++] = sDigits[--n];
  return ulOut;
}

// Pads on the right with blanks up to usWidth; a name longer than the width is written whole.
uint32_t WriteName(char* sOut, const char* sName, uint16_t usWidth) {
  uint32_t ulOut = static_cast<uint32_t>(std::strlen(sName));
  std::memcpy(sOut, sName, ulOut);
  while (ulOut < usWidth) sOut[ulOut++] = ' ';
  return ulOut;
}

// The index of the first name of the list that sText begins with, or -1.
int FindName(const char* sText, const char* const* pNames, int iCount) {
  // Compares only the name's length of sText, so text that goes on after the name still matches.
  for (int i = 0; i < iCount; ++i)
    if (std::strncmp(sText, pNames[i], std::strlen(pNames[i])) == 0) return i;
  return -1;
}

// Keeps the count of characters to consume within what remains of sText, so Unapply never steps
// past its NUL: a %5M on "Jan" uses 3, not 5.
uint32_t Clip(uint32_t ulWanted, const char* sText) {
  const uint32_t ulLeft = static_cast<uint32_t>(std::strlen(sText));
  return ulWanted < ulLeft ? ulWanted : ulLeft;
}

// The conversions that show one field of the value as its plain number: the
// largest number read back, and the field's getter and setter.
struct NumberField {
  char cType;
  uint32_t ulMaximum;
  uint16_t (XqTimestamp::*get)() const;
  void (XqTimestamp::*set)(uint16_t);
};

// Apply and Unapply handle these seven types through this table and every other type through their
// switches; the maximum only bounds how many digits UnapplyNumber takes.
const NumberField kNumberFields[] = {
    {'y', 9999, &XqTimestamp::GetYear, &XqTimestamp::SetYear},
    {'m', 12, &XqTimestamp::GetMonth, &XqTimestamp::SetMonth},
    {'d', 31, &XqTimestamp::GetDay, &XqTimestamp::SetDay},
    {'H', 23, &XqTimestamp::GetHour, &XqTimestamp::SetHour},
    {'n', 59, &XqTimestamp::GetMinute, &XqTimestamp::SetMinute},
    {'s', 59, &XqTimestamp::GetSecond, &XqTimestamp::SetSecond},
    {'u', 999, &XqTimestamp::GetMilliseconds, &XqTimestamp::SetMilliseconds},
};

const NumberField* FindNumberField(char cType) {
  for (const NumberField& field : kNumberFields)
    if (field.cType == cType) return &field;
  return nullptr;
}

}  // namespace

// ---- XqTimestampFilterConversion ------------------------------------------------

XqTimestampFilterConversion::XqTimestampFilterConversion(const char* sText) try {
  // A null text keeps the type '*', which GetDisplayLength, Apply and Unapply all reject.
  if (sText != nullptr) SetConversion(sText);
}
XQ_CATCH("Constructor(char *sText)", kConversionClass)

uint32_t XqTimestampFilterConversion::SetConversion(const char* sText) try {
  // Parses from left to right: '%', an optional '0' for zero fill, the width digits, an optional
  // 'l' or 'z' dropped only before 'h', then the type. "%02d" gives zero fill, width 2, type 'd'
  // and returns 4; "%%" gives type '%' and returns 2. The type is not checked here;
  // GetDisplayLength rejects unknown ones, and SetFormat calls it next.
  if (sText == nullptr) XqGenerateException("null pointer: sText", kConversionClass);
  if (sText[0] != '%') XqGenerateException("This conversion \"%s\" does not start with '%%'", kConversionClass, sText);
  uint32_t i = 1;
  bool bZeroFill = false;
  // Only a leading '0' means zero fill; later zeros are width digits, so "%010d" is width 10 with
  // zero fill.
  if (sText[i] == '0') {
    bZeroFill = true;
    ++i;
  }
  uint32_t ulWidth = 0;
  for (; IsDigit(sText[i]); ++i) {
    ulWidth = ulWidth * 10 + static_cast<uint32_t>(sText[i] - '0');
    // Checked after each digit, so the width can neither pass the limit nor wrap, however many
    // digits follow.
    if (ulWidth > kMaxDisplayLength) XqGenerateException("The width of conversion \"%s\" is too large", kConversionClass, sText);
  }
  // An 'l' or 'z' before anything but 'h' becomes the type itself and is then refused as unknown.
  if ((sText[i] == 'l' || sText[i] == 'z') && sText[i + 1] == 'h') ++i;
  // A format that ends inside a conversion ("%0", "%12") has no type; going
  // on would read past its end.
  if (sText[i] == '\0') XqGenerateException("The conversion \"%s\" has no type character", kConversionClass, sText);
  // Members change only after every check passed, so a throw leaves the conversion as it was.
  m_cType = sText[i];
  m_usWidth = static_cast<uint16_t>(ulWidth);
  m_bZeroFill = bZeroFill;
  // i indexes the type character, so i + 1 characters were used.
  return i + 1;
}
XQ_CATCH("SetConversion(char *sText)", kConversionClass)

uint16_t XqTimestampFilterConversion::GetDisplayLength() const try {
  // Each type's natural length is its widest output: 4 for 'y', 3 for 'u' and the abbreviations, 9
  // for "September" and "Wednesday". A wider width replaces it, so "%5y" gives 5 while "%1d" still
  // gives 2.
  uint16_t usLength = 0;
  switch (m_cType) {
    case 'y': usLength = 4; break;
    case 'u':
    case 'M':
    case 'w': usLength = 3; break;
    case 'Y':
    case 'm':
    case 'd':
    case 'H':
    case 'h':
    case 'n':
    case 's':
    case 'P':
    case 'p': usLength = 2; break;
    case 'L':
    case 'W': usLength = 9; break;
    case '%': usLength = 1; break;
    default: XqGenerateException("Unknown conversion type '%c'", kConversionClass, m_cType);
  }
  return m_usWidth > usLength ? m_usWidth : usLength;
}
XQ_CATCH("GetDisplayLength()", kConversionClass)

uint32_t XqTimestampFilterConversion::Apply(const XqTimestamp& value, char* sOut) const try {
  if (const NumberField* pField = FindNumberField(m_cType))
    return WriteNumber(sOut, (value.*pField->get)(), m_usWidth, m_bZeroFill);
  switch (m_cType) {
    // Only the last two digits: 2011 shows as "11", and 2005 by "%02Y" as "05".
    case 'Y': return WriteNumber(sOut, value.GetYear() % 100, m_usWidth, m_bZeroFill);
    // Maps 0-23 onto 1-12: hour 0 gives (0 + 11) % 12 + 1 = 12, hour 13 gives 1, hour 12 gives 12.
    case 'h': return WriteNumber(sOut, (value.GetHour() + 11u) % 12u + 1u, m_usWidth, m_bZeroFill);
    case 'M': return WriteName(sOut, MonthName(value.GetMonth(), false), m_usWidth);
    case 'L': return WriteName(sOut, MonthName(value.GetMonth(), true), m_usWidth);
    case 'w': return WriteName(sOut, kWeekdayAbbreviations[value.GetDayOfWeek()], m_usWidth);
    case 'W': return WriteName(sOut, kWeekdayNames[value.GetDayOfWeek()], m_usWidth);
    // The library's default time format "%h:%02n:%02s %p" shows 3:07:09 PM, so
    // %p writes the upper-case forms as %P does.
    case 'P':
    case 'p': return WriteName(sOut, value.GetHour() < 12 ? "AM" : "PM", m_usWidth);
    // The sign is right-aligned after width - 1 blanks; with a width of 0 or 1 only "%" is
    // written.
    case '%': {
      uint32_t ulOut = 0;
      while (ulOut + 1 < m_usWidth) sOut[ulOut++] = ' ';
      sOut[ulOut++] = '%';
      return ulOut;
    }
    default: XqGenerateException("Illegal conversion '%c'", kConversionClass, m_cType);
  }
}
XQ_CATCH("Apply(XqTimestamp &value, char *sOut)", kConversionClass)

uint32_t XqTimestampFilterConversion::UnapplyNumber(const char* sText, uint32_t ulMaximum, uint32_t& ulValue) const {
  uint32_t i = 0;
  if (!m_bZeroFill)
    while (sText[i] == ' ') ++i;
  if (!IsDigit(sText[i]))
    XqGenerateException<XqFilterUninterpretableStringException>("\"%s\" must start with a digit", kConversionClass, sText);
  ulValue = 0;
  // False means the width ended the number, so no further digits are taken.
  if (m_usWidth != 0 && !UnapplyWidth(sText, i, ulValue)) return i;
  // The digit that would take the value above the maximum is left for what follows.
  while (IsDigit(sText[i]) && ulValue * 10 + static_cast<uint32_t>(sText[i] - '0') <= ulMaximum) {
    ulValue = ulValue * 10 + static_cast<uint32_t>(sText[i] - '0');
    ++i;
  }
  return i;
}

// Reads the digits of a number with a width; true when the number may run on
// past the width.
bool XqTimestampFilterConversion::UnapplyWidth(const char* sText, uint32_t& i, uint32_t& ulValue) const {
  // With a width, every character up to it must be a digit (the blanks
  // skipped above count in the width); at the end of the text the digits
  // read so far are taken.
  const uint32_t ulEnd = m_usWidth > i ? m_usWidth : i + 1;
  // ulEnd is the width counted from the text's start, or one past the skipped blanks when they
  // already fill it, so at least one digit is read; "%1d" on "15" gives ulEnd 1, reads "1" and
  // returns true, and the caller then adds the "5".
  bool bTooLarge = false;
  for (; i < ulEnd && sText[i] != '\0'; ++i) {
    if (!IsDigit(sText[i]))
      XqGenerateException<XqFilterUninterpretableStringException>("'%c' found at offset %d of \"%s\"; need digit",
                                                                  kConversionClass, sText[i], static_cast<int>(i), sText);
    ulValue = ulValue * 10 + static_cast<uint32_t>(sText[i] - '0');
    // Clamped while the loop goes on, so a long run of digits cannot wrap the 32-bit sum; the flag
    // throws once the loop ends.
    if (ulValue > 0xFFFF) {
      bTooLarge = true;
      ulValue = 0xFFFF;
    }
  }
  // A value beyond 16 bits would wrap into another, possibly valid, value.
  if (bTooLarge)
    XqGenerateException<XqFilterUninterpretableStringException>("The number at the start of \"%s\" is too large",
                                                                kConversionClass, sText);
  // The display never cuts a number to its width: a day 15 by "%1d" shows as
  // "15". Digits past a width narrower than the number's own length belong
  // to it while it stays within the maximum, as without a width; a width of
  // the full length ends the number ("%y%02m%02d" shows 5 January 2011 as
  // "20110105").
  return i == ulEnd && m_usWidth < GetDisplayLength();
}

// Sets only the fields this conversion covers. 'h' adds to the hour already in value and 'p' moves
// it, so both depend on the conversions read before them.
uint32_t XqTimestampFilterConversion::Unapply(const char* sText, XqTimestamp& value) const try {
  uint32_t ulValue = 0;
  uint32_t ulUsed = 0;
  if (const NumberField* pField = FindNumberField(m_cType)) {
    ulUsed = UnapplyNumber(sText, pField->ulMaximum, ulValue);
    (value.*pField->set)(static_cast<uint16_t>(ulValue));
    return ulUsed;
  }
  switch (m_cType) {
    case 'Y':
      // Read with the four-digit maximum so "2011" is taken whole and refused below, not read as
      // "20" with "11" left for the next conversion.
      ulUsed = UnapplyNumber(sText, 9999, ulValue);
      // Adding 2000 to a year written with more digits would give another year.
      if (ulValue > 99)
        XqGenerateException<XqFilterUninterpretableStringException>(
            "\"%s\" gives the year %u to a two-digit year conversion, which would read it as %u", kConversionClass,
            sText, ulValue, ulValue + 2000);
      // Two digits count from 2000: "11" gives 2011, "99" gives 2099.
      value.SetYear(static_cast<uint16_t>(ulValue + 2000));
      return ulUsed;
    case 'h':
      // Twelve reads as 0 through the % 12, so "12" is hour 0 until a later PM makes it 12; 1 to
      // 11 are added as they are.
      ulUsed = UnapplyNumber(sText, 12, ulValue);
      // Hours that would carry into the next day are refused, not added.
      if (value.GetHour() + ulValue % 12 > 23)
        XqGenerateException<XqFilterUninterpretableStringException>("\"%s\" gives an hour past 23 (%u)",
                                                                    kConversionClass, sText,
                                                                    value.GetHour() + ulValue % 12);
      value.AddHours(static_cast<int32_t>(ulValue % 12));
      return ulUsed;
    case 'M':
    case 'L': {
      // The list follows the type, so "Jan" is no match for %L, and matching is case-sensitive.
      const int i = FindName(sText, m_cType == 'M' ? kMonthAbbreviations : kMonthNames, 12);
      if (i < 0)
        XqGenerateException<XqFilterUninterpretableStringException>("\"%s\" does not appear to have a month at the beginning",
                                                                    kClass, sText);
      value.SetMonth(static_cast<uint16_t>(i + 1));
      const uint32_t ulName = static_cast<uint32_t>(std::strlen(m_cType == 'M' ? kMonthAbbreviations[i] : kMonthNames[i]));
      // Consumes the name, or the whole width when larger since Apply padded the name with blanks,
      // clipped to the end of the text.
      return Clip(m_usWidth > ulName ? m_usWidth : ulName, sText);
    }
    case 'w':
    case 'W': {
      const int i = FindName(sText, m_cType == 'w' ? kWeekdayAbbreviations : kWeekdayNames, 7);
      if (i < 0)
        XqGenerateException<XqFilterUninterpretableStringException>(
            "\"%s\" does not appear to have a weekday at the beginning", kClass, sText);
      // The weekday is only recognised and skipped; value is not changed by it.
      const uint32_t ulName = static_cast<uint32_t>(std::strlen(m_cType == 'w' ? kWeekdayAbbreviations[i] : kWeekdayNames[i]));
      return Clip(m_usWidth > ulName ? m_usWidth : ulName, sText);
    }
    case 'P':
    case 'p':
      // Only a morning hour moves: an hour of 12 to 23 (read through %H, as
      // "14:05 PM" is shown) is already the afternoon's.
      if (AsciiUpper(sText[0]) == 'P' && AsciiUpper(sText[1]) == 'M' && value.GetHour() < 12) value.AddHours(12);
      return Clip(m_usWidth > 2 ? m_usWidth : 2, sText);
    case '%':
      // Skips the sign and the blanks before it without checking their characters.
      return Clip(m_usWidth > 1 ? m_usWidth : 1, sText);
    default:
      XqGenerateException("Illegal conversion '%c'", kConversionClass, m_cType);
  }
}
XQ_CATCH("Unapply(char *sText, XqTimestamp &value)", kConversionClass)

// ---- XqTimestampFilter ----------------------------------------------------------

XqTimestampFilter::XqTimestampFilter(const char* sFormat, unsigned char ucFilterType) try
    : m_ucFilterType(ucFilterType), m_literals(32) {
  // m_literals starts at 32 bytes, the size SetFormat resets it to; a null format leaves the
  // filter empty.
  if (sFormat != nullptr) SetFormat(sFormat);
}
XQ_CATCH("Constructor(char *sFormat, unsigned char ucFilterType)", kClass)

XqTimestampFilter::XqTimestampFilter(const XqTimestampFilter& other) = default;

XqTimestampFilter& XqTimestampFilter::operator=(const XqTimestampFilter& other) = default;

XqTimestampFilter::~XqTimestampFilter() = default;

// Copies through the copy constructor; XqDateFilter and XqTimeFilter override this so that their
// copies keep their class.
XqFilter* XqTimestampFilter::Clone() const { return new XqTimestampFilter(*this); }

void XqTimestampFilter::SetFormat(const char* sFormat) try {
  // Reset before anything can throw, so a failed format leaves an empty filter rather than the
  // previous one.
  m_sFormat = "";
  m_usDisplayLength = 0;
  m_conversions.clear();
  m_literals.ResizeChunk(32, true, 0);
  if (sFormat == nullptr || sFormat[0] == '\0') return;

  const size_t uLength = std::strlen(sFormat);
  // uLength is at least 1 here, as the empty format returned above.
  if (sFormat[uLength - 1] == '%') XqGenerateException("Date filter format string cannot end with '%%'", kClass);

  XqVector<XqTimestampFilterConversion> conversions;
  std::string literals;
  uint32_t ulDisplayLength = 0;
  const char* p = sFormat;
  // Each pass stores the literal before the next '%' with a NUL, lets a conversion parse itself
  // and moves p past what it used. "%M %d, %y" stores the literals "", " ", ", " and the trailing
  // "", with the display length 3 + 1 + 2 + 2 + 4 = 12.
  for (const char* pPercent = std::strchr(p, '%'); pPercent != nullptr; pPercent = std::strchr(p, '%')) {
    literals.append(p, static_cast<size_t>(pPercent - p));
    literals.push_back('\0');
    ulDisplayLength += static_cast<uint32_t>(pPercent - p);
    XqTimestampFilterConversion conversion;
    p = pPercent + conversion.SetConversion(pPercent);
    ulDisplayLength += conversion.GetDisplayLength();
    conversions.push_back(conversion);
    // Checked as it grows, so that the sum cannot wrap either.
    if (ulDisplayLength > kMaxDisplayLength)
      XqGenerateException("Date filter format string is too long; its display length exceeds %u", kClass,
                          kMaxDisplayLength);
  }
  const size_t uTrailing = std::strlen(p);
  literals.append(p, uTrailing);
  literals.push_back('\0');
  // Written as a subtraction: the loop kept ulDisplayLength within the limit, so the right side
  // cannot wrap, while a sum could.
  if (uTrailing > kMaxDisplayLength - ulDisplayLength)
    XqGenerateException("Date filter format string is too long; its display length exceeds %u", kClass,
                        kMaxDisplayLength);
  ulDisplayLength += static_cast<uint32_t>(uTrailing);

  // At least the 32 bytes an empty filter keeps.
  XqResizableChunk chunk(static_cast<int32_t>(literals.size() > 32 ? literals.size() : 32));
  std::memcpy(chunk.AsPtr(), literals.data(), literals.size());
  m_sFormat = sFormat;
  // Swapped in only after every check, so conversions, literals and display length always come
  // from one format.
  m_conversions.swap(conversions);
  m_literals.Swap(chunk);
  m_usDisplayLength = static_cast<uint16_t>(ulDisplayLength);
}
XQ_CATCH("SetFormat(char *sFormat)", kClass)

const char* XqTimestampFilter::GetLiteral(uint32_t i) const {
  // Skips one NUL-ended literal per step; i may be at most the conversion count, as SetFormat
  // stores one literal more than conversions.
  const char* p = m_literals.AsPtr();
  while (i-- > 0) p += std::strlen(p) + 1;
  return p;
}

void XqTimestampFilter::FilterTimestamp(char* sBuffer, uint16_t usBufferSize, const XqTimestamp& value) const try {
  if (sBuffer == nullptr) XqGenerateException("null pointer: sBuffer", kClass);
  // Compared in 32 bits so the needed size is not cut; a display length of 12 needs a buffer of at
  // least 13.
  if (usBufferSize < static_cast<uint32_t>(m_usDisplayLength) + 1)
    XqGenerateException("Buffer of %d too small; needs at least %d", kClass, static_cast<int>(usBufferSize),
                        static_cast<int>(m_usDisplayLength) + 1);
  char* pOut = sBuffer;
  const char* pLiteral = m_literals.AsPtr();
  // Literal i, then conversion i; the literal pointer steps past each NUL to stay in step with the
  // conversions.
  for (const XqTimestampFilterConversion& conversion : m_conversions) {
    const size_t uLiteral = std::strlen(pLiteral);
    std::memcpy(pOut, pLiteral, uLiteral);
    pOut += uLiteral;
    pLiteral += uLiteral + 1;
    pOut += conversion.Apply(value, pOut);
  }
  const size_t uLiteral = std::strlen(pLiteral);
  std::memcpy(pOut, pLiteral, uLiteral);
  // The only NUL of the output is written here, after the trailing literal.
  pOut[uLiteral] = '\0';
}
XQ_CATCH("FilterTimestamp(char *sBuffer, unsigned short usBufferSize, XqTimestamp &value)", kClass)

void XqTimestampFilter::UnfilterTimestamp(XqTimestamp& value, const char* sText) const try {
  // A null text, like an empty one, leaves value untouched.
  if (sText == nullptr || sText[0] == '\0') return;
  // Parsed into a fresh timestamp, so fields the format does not name come from a default
  // XqTimestamp, not from value, and a throw leaves value unchanged.
  XqTimestamp result;
  const char* p = sText;
  const char* pLiteral = m_literals.AsPtr();
  int iDayWritten = -1;
  for (const XqTimestampFilterConversion& conversion : m_conversions) {
    const size_t uLiteral = std::strlen(pLiteral);
    // Each literal must match the text exactly before its conversion is read.
    if (std::strncmp(p, pLiteral, uLiteral) != 0)
      XqGenerateException<XqFilterUninterpretableStringException>("String \"%s\" was not produced by filter \"%s\"",
                                                                  kClass, sText, m_sFormat.GetCString());
    p += uLiteral;
    pLiteral += uLiteral + 1;
    p += conversion.Unapply(p, result);
    // Taken right after %d is read, before later conversions can change the day.
    if (conversion.GetType() == 'd') iDayWritten = result.GetDay();
  }
  // A later month or year pulls a day that they do not have back into the
  // month (31/04 would become 30/04); such a date does not exist and is refused.
  if (iDayWritten >= 0 && result.GetDay() != iDayWritten)
    XqGenerateException<XqFilterUninterpretableStringException>(
        "String \"%s\" names a date that does not exist: day %d of month %u of year %u", kClass, sText, iDayWritten,
        static_cast<unsigned>(result.GetMonth()), static_cast<unsigned>(result.GetYear()));
  value = result;
}
XQ_CATCH("UnfilterTimestamp(XqTimestamp &value, char *sText)", kClass)

XqString XqTimestampFilter::FormatFromOldSettings(bool bZeroFill, bool bFourDigitYear, int32_t lOrder,
                                                  const char* sFirstSeparator, const char* sSecondSeparator,
                                                  int32_t lMonthStyle) try {
  // Zero fill applies to the day only; the month's style sets its own fill. Zero fill, four-digit
  // year, order 2, "/" twice and style 2 give "%02d/%02m/%y".
  const char* sDay = bZeroFill ? "%02d" : "%d";
  const char* sYear = bFourDigitYear ? "%y" : "%Y";
  const char* sMonth = nullptr;
  switch (lMonthStyle) {
    case 1: sMonth = "%m"; break;
    case 2: sMonth = "%02m"; break;
    case 3: sMonth = "%M"; break;
    case 4: sMonth = "%L"; break;
    default: XqGenerateException("Illegal month format", kClass);
  }
  const char* s1 = sFirstSeparator != nullptr ? sFirstSeparator : "";
  const char* s2 = sSecondSeparator != nullptr ? sSecondSeparator : "";
  XqString sFormat;
  switch (lOrder) {
    case 1: sFormat << sYear << s1 << sMonth << s2 << sDay; break;
    case 2: sFormat << sDay << s1 << sMonth << s2 << sYear; break;
    case 3: sFormat << sMonth << s1 << sDay << s2 << sYear; break;
    // Orders 4 to 6 have no day and no second separator; order 6 has neither separator.
    case 4: sFormat << sMonth << s1 << sYear; break;
    case 5: sFormat << sYear << s1 << sMonth; break;
    case 6: sFormat << sYear; break;
    default: XqGenerateException("Unknown date format", kClass);
  }
  return sFormat;
}
XQ_CATCH("FormatFromOldSettings()", kClass)

void XqTimestampFilter::Read(XqIniSection& section, XqProgressInterface& progress) try {
  progress.Start();
  // The format string key wins; the older separate keys are read only when it is missing.
  if (section.FindKey("Date Format String") >= 0) {
    const XqString sFormat(section.GetString("Date Format String", ""));
    SetFormat(sFormat.GetCString());
  } else {
    const bool bZeroFill = section.GetBool("Zero Fill", false);
    const bool bFourDigitYear = section.GetBool("Four Digit Year", false);

    const XqString sOrder(section.GetString("Date Format", "YMD"));
    static const char* const kOrders[] = {"YMD", "DMY", "MDY", "MY", "YM", "Y"};
    int32_t lOrder = 0;
    // Matched case-insensitively; the list position plus one is the order number
    // FormatFromOldSettings expects, so "dmy" gives 2.
    for (int32_t i = 0; i < 6 && lOrder == 0; ++i)
      if (EqualsIgnoringCase(sOrder.GetCString(), kOrders[i])) lOrder = i + 1;
    if (lOrder == 0) XqGenerateException("Unknown date format \"%s\"", kClass, sOrder.GetCString());

    // At most two characters each.
    char sFirst[3];
    char sSecond[3];
    section.GetString("First Separator", "/", sFirst, sizeof sFirst);
    section.GetString("Second Separator", "/", sSecond, sizeof sSecond);

    const XqString sMonth(section.GetString("Month Format", "1-Digit"));
    static const char* const kMonthStyles[] = {"1-Digit", "2-Digit", "3-Letter", "Whole Name"};
    int32_t lMonthStyle = 0;
    // The same numbering for the month style: "1-Digit" gives 1, which FormatFromOldSettings turns
    // into "%m".
    for (int32_t i = 0; i < 4 && lMonthStyle == 0; ++i)
      if (EqualsIgnoringCase(sMonth.GetCString(), kMonthStyles[i])) lMonthStyle = i + 1;
    if (lMonthStyle == 0) XqGenerateException("Unknown month format \"%s\"", kClass, sMonth.GetCString());

    SetFormat(FormatFromOldSettings(bZeroFill, bFourDigitYear, lOrder, sFirst, sSecond, lMonthStyle).GetCString());
  }
  // The whole read counts as a single step of progress.
  progress.SetPosition(progress.GetMaximum());
  progress.Finish();
}
XQ_CATCH("Read(XqIniSection &section, XqProgressInterface &progress)", kClass)

void XqTimestampFilter::Read(XqInputStreamInterface& in, XqProgressInterface& progress) try {
  progress.Start();
  // Version 520 holds the format string itself and version 400 the older separate settings; any
  // other version is refused.
  const uint16_t usVersion = in.ReadXqHeader(kStreamTag);
  if (usVersion == kStreamVersion) {
    XqString sFormat;
    sFormat.Read(in);
    SetFormat(sFormat.GetCString());
  } else if (usVersion == kOldStreamVersion) {
    const bool bZeroFill = in.ReadBool();
    const bool bFourDigitYear = in.ReadBool();
    const int32_t lOrder = in.ReadLong();
    // Three bytes each; the stored text need not end in a NUL, so one is set.
    char sFirst[3];
    char sSecond[3];
    in.Read(sFirst, 3, true);
    in.Read(sSecond, 3, true);
    sFirst[2] = '\0';
    sSecond[2] = '\0';
    const int32_t lMonthStyle = in.ReadLong();
    SetFormat(FormatFromOldSettings(bZeroFill, bFourDigitYear, lOrder, sFirst, sSecond, lMonthStyle).GetCString());
  } else {
    XqGenerateException("Invalid xqfilter header information", kClass);
  }
  progress.SetPosition(progress.GetMaximum());
  progress.Finish();
}
XQ_CATCH("Read(XqInputStreamInterface &in, XqProgressInterface &progress)", kClass)

void XqTimestampFilter::Write(XqIniSection& section, XqProgressInterface& progress) const try {
  progress.Start();
  // Always the format string, so settings read from the older keys are written back in the newer
  // form.
  section.SetString("Date Format String", m_sFormat.GetCString());
  progress.SetPosition(progress.GetMaximum());
  progress.Finish();
}
XQ_CATCH("Write(XqIniSection &section, XqProgressInterface &progress)", kClass)

void XqTimestampFilter::Write(XqOutputStreamInterface& out, XqProgressInterface& progress) const try {
  progress.Start();
  // Always the current version, so a filter read from a version 400 stream is written back as
  // version 520 with its format.
  out.WriteXqHeader(kStreamTag, kStreamVersion);
  out.WriteCString(m_sFormat.GetCString());
  progress.SetPosition(progress.GetMaximum());
  progress.Finish();
}
XQ_CATCH("Write(XqOutputStreamInterface &out, XqProgressInterface &progress)", kClass)

void XqTimestampFilter::Read(XqIniSection* pIniSection) try {
  // Runs the full read with gXqNullProgress in place of a caller's progress.
  if (pIniSection == nullptr) XqGenerateException("null pointer: pIniSection", kClass);
  Read(*pIniSection, gXqNullProgress);
}
XQ_CATCH("Read(XqIniSection *pIniSection)", kClass)

void XqTimestampFilter::Write(XqIniSection* pIniSection) const try {
  if (pIniSection == nullptr) XqGenerateException("null pointer: pIniSection", kClass);
  Write(*pIniSection, gXqNullProgress);
}
XQ_CATCH("Write(XqIniSection *pIniSection)", kClass)

// ---- XqDateFilter, XqTimeFilter ------------------------------------------------

XqDateFilter::XqDateFilter(const char* sFormat) try : XqTimestampFilter(sFormat, kXqDateFilterType) {}
XQ_CATCH("Constructor(char *sFormat)", "XqDateFilter")

XqDateFilter::~XqDateFilter() = default;

// Overridden so that a clone stays an XqDateFilter and reports its class name; XqTimeFilter does
// the same below.
XqFilter* XqDateFilter::Clone() const { return new XqDateFilter(*this); }

XqTimeFilter::XqTimeFilter(const char* sFormat) try : XqTimestampFilter(sFormat, kXqTimeFilterType) {}
XQ_CATCH("Constructor(char *sFormat)", "XqTimeFilter")

XqTimeFilter::~XqTimeFilter() = default;

XqFilter* XqTimeFilter::Clone() const { return new XqTimeFilter(*this); }

// ---- The library's default date and time filters -------------------------------

namespace {

// Built on first use and destroyed at exit in reverse order of their
// members: the time filter first.
struct DefaultFilters {
  // Both are plain timestamp filters; the date shows as "Jan 5, 2011" within 12 characters, the
  // time as "3:07:09 PM" within 11.
  XqTimestampFilter date{"%M %d, %y", kXqTimestampFilterType};
  XqTimestampFilter time{"%h:%02n:%02s %p", kXqTimestampFilterType};
};

const DefaultFilters& GetDefaultFilters() {
  // A function-local static, constructed once on the first call and shared by both accessors and
  // the print operators.
  static const DefaultFilters filters;
  return filters;
}

// The longest display text of XqDate and XqTime printing, NUL included.
constexpr uint16_t kPrintBuffer = 64;

}  // namespace

const XqTimestampFilter& XqDate::GetDefaultFilter() { return GetDefaultFilters().date; }

const XqTimestampFilter& XqTime::GetDefaultFilter() { return GetDefaultFilters().time; }

// Parses with the given filter, or the default time filter when none is given; an empty text
// leaves the time unchanged.
void XqTime::SetTime(const char* sText, const XqTimestampFilter* pFilter) try {
  (pFilter != nullptr ? *pFilter : GetDefaultFilter()).UnfilterTimestamp(m_value, sText);
}
XQ_CATCH("SetTime(char *sText, XqTimestampFilter *pFilter)", "XqTime")

XqString& operator<<(XqString& sText, const XqDate& date) try {
  // Holds the default date's 12 characters and NUL; FilterTimestamp throws if a display length
  // does not fit.
  char sBuffer[kPrintBuffer];
  XqDate::GetDefaultFilter().FilterTimestamp(sBuffer, kPrintBuffer, date.GetTimestamp());
  return sText << sBuffer;
}
XQ_CATCH("operator<<(XqString &, XqDate &)", "XqDate")

XqString& operator<<(XqString& sText, const XqTime& time) try {
  char sBuffer[kPrintBuffer];
  XqTime::GetDefaultFilter().FilterTimestamp(sBuffer, kPrintBuffer, time.GetTimestamp());
  return sText << sBuffer;
}
XQ_CATCH("operator<<(XqString &, XqTime &)", "XqTime")
