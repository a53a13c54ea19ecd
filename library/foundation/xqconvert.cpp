/*
 * Converts text to double, 32- and 16-bit integers and bool, parsing numbers in the C locale.
 * Refused text throws XqMalformedDataException carrying a type letter and the text. Integer
 * conversions run a digit test, read the text as a double and test its range before casting. The
 * double conversion tries an exact fast path for plain decimals and falls back to strtod_l. A
 * reversible keyed byte scramble shares the file; its key is a process-wide string that
 * XqSetScrambleKey replaces.
 */
#include "xqconvert.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <string>
#include <utility>

namespace {

constexpr const char* kUnit = "xqconvert";
constexpr const char* kNumberClass = "XqConvertValue()";

// The C locale, so that a comma-decimal process locale never changes what a
// stored number means.
locale_t CLocale() {
  // Created once on the first call and kept for the life of the process; later calls return the
  // same handle.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

void RefuseNull(const char* sText) {
  if (!sText) XqGenerateException("Invalid (null) parameter", kNumberClass);
}

// Only space and tab are tested here, while IsSkippedBlank also skips CR and LF.
bool IsLeadingBlank(const char* sText) { return sText[0] == ' ' || sText[0] == '\t'; }

bool IsSkippedBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsPlainDigit(char c) { return c >= '0' && c <= '9'; }

bool IsDigitText(const char* sText, bool bAllowBlanks, bool bAllowMinus) {
  if (!sText) return false;
  const char* p = sText;
  // Blanks are skipped only at the start; a trailing blank fails the digit loop.
  if (bAllowBlanks)
    while (IsSkippedBlank(*p)) ++p;
  // One sign at most: a plus is always allowed, a minus only when bAllowMinus is set.
  if (*p == '+' || (bAllowMinus && *p == '-')) ++p;
  for (; *p; ++p)
    if (!IsPlainDigit(*p)) return false;
  return true;
}

struct IntegerTarget {
  // Stored in the thrown exception to tag the target type.
  char cLetter;
  const char* sName;  // as the messages name the target
  bool bSigned;
  // Bounds held as doubles because the text is read as a double before the cast.
  double dMinimum;
  double dMaximum;
};

// Digit test first, then the text read as a double and its range tested.
template <class T>
void ConvertInteger(T& value, const char* sText, bool bAllowBlanks, const IntegerTarget& target) {
  RefuseNull(sText);
  bool bValid = target.bSigned ? XqIsIntegerText(sText, bAllowBlanks) : XqIsUnsignedText(sText, bAllowBlanks);
  if (!bValid)
    XqGenerateMalformedDataException("\"%s\" is not a valid %s", target.cLetter, sText, kNumberClass, sText,
                                     target.sName);
  // The digit test has already refused points and exponents, so d holds a whole number.
  double d = strtod_l(sText, nullptr, CLocale());
  // Example: "4294967296" for an unsigned long reads as 4294967296.0, above 4294967295.0, and is
  // refused. "-1" already failed the unsigned digit test.
  if (d < target.dMinimum || d > target.dMaximum)
    XqGenerateMalformedDataException("\"%s\" does not fit in %s %s", target.cLetter, sText, kNumberClass, sText,
                                     target.sName[0] == 'u' ? "an" : "a", target.sName);
  value = static_cast<T>(d);
}

bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    // Only a is upper-cased, so b must already be upper case: "yes" matches "YES".
    char ca = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 'a' + 'A') : *a;
    if (ca != *b) return false;
  }
  // True only when both texts ended together, so a longer text never matches its prefix.
  return *a == *b;
}

std::string& ScrambleKey() {
  // Function-local so the default exists before first use; returned by reference so
  // XqSetScrambleKey can replace it.
  static std::string sKey = "SilverHarbour";
  return sKey;
}

void CheckScrambleArguments(const char* pBuffer, const char* sKey) {
  if (!pBuffer || !sKey) XqGenerateException("Invalid (null) parameter", "XqFileRecord");
  // The key is cycled over the buffer; an empty one has nothing to cycle.
  if (!sKey[0]) XqGenerateException("Invalid (empty) key", "XqFileRecord");
}

// Exchanges byte k and byte k + d for k = 0, d + 1, 2(d + 1), ... below
// length - d; each pass is its own inverse.
void ExchangePass(unsigned char* p, int32_t lLength, int32_t d) {
  // Example: length 7 and d 2 exchange bytes 0 and 2, then 3 and 5, and stop at k 6. Pairs never
  // overlap, since the next k lies past k + d.
  for (int32_t k = 0; k < lLength - d; k += d + 1) std::swap(p[k], p[k + d]);
}

}  // namespace

void XqMalformedDataException::SetText(const char* sText) { m_sText = sText; }

void XqGenerateMalformedDataException(const char* sFormat, char cTypeLetter, const char* sText, const char* sClassName,
                                      ...) {
  va_list args;
  // The variable arguments start after sClassName, so callers repeat sText there to fill the
  // format's %s.
  va_start(args, sClassName);
  XqMalformedDataException e(args, sFormat, sClassName, XqMalformedDataException::kLevel);
  va_end(args);
  // Type letter and text are set after construction; the exception is then thrown by value.
  e.SetTypeLetter(cTypeLetter);
  e.SetText(sText);
  throw e;
}

namespace {

// A plain decimal text, an optional minus, a digit, then digits, a point and
// an exponent as the standard conversion reads them: its correctly rounded
// value, which is what strtod gives in the C locale. Anything else (blanks,
// a plus, hexadecimal, names such as inf, a value beyond the range of a
// double, trailing characters) is left to strtod and its exact behaviour.
bool ConvertPlainDecimal(const char* sText, double& dValue) {
  const bool bNegative = sText[0] == '-';
  const char* p = sText + (bNegative ? 1 : 0);
  // A text starting with a blank, a plus, a point or a letter goes to the fallback.
  if (!IsPlainDigit(*p)) return false;
  // Whole numbers of up to 15 digits, the commonest texts, are exact: below
  // 2^53, their double is their value.
  uint64_t ullWhole = 0;
  const char* q = p;
  // Fifteen digits: 10^15 is below 2^53, so every such integer converts exactly. Example: "-123"
  // gives 123, then -123.0.
  for (; q < p + 15 && IsPlainDigit(*q); ++q) ullWhole = ullWhole * 10 + static_cast<uint64_t>(*q - '0');
  // Stopped at the terminator: the text was only digits.
  if (*q == '\0') {
    const double d = static_cast<double>(ullWhole);
    dValue = bNegative ? -d : d;
    return true;
  }
  const char* pEnd = q + std::strlen(q);
  double d = 0;
  // Parsed from sText so a leading minus is read too; 16 or more digits, a point or an exponent
  // land here.
  const std::from_chars_result r = std::from_chars(sText, pEnd, d, std::chars_format::general);
  // Any error, such as a value out of range, or unread trailing characters send the text to
  // strtod_l.
  if (r.ec != std::errc() || r.ptr != pEnd) return false;
  dValue = d;
  return true;
}

}  // namespace

void XqConvertValue(double& dValue, const char* sText, bool bAllowBlanks) try {
  RefuseNull(sText);
  if (ConvertPlainDecimal(sText, dValue)) return;
  // The fast path never accepts a leading blank, so this test is needed only here; strtod_l itself
  // would skip the blank.
  if (!bAllowBlanks && IsLeadingBlank(sText))
    XqGenerateMalformedDataException("\"%s\" is not a valid double", 'N', sText, kNumberClass, sText);
  char* pEnd = nullptr;
  double d = strtod_l(sText, &pEnd, CLocale());
  // Trailing characters such as "1.5x" are refused: the whole text must be read.
  if (*pEnd != '\0') XqGenerateMalformedDataException("\"%s\" is not a valid double", 'N', sText, kNumberClass, sText);
  dValue = d;
}
XQ_CATCH("XqConvertValue(double &, const char *, bool)", kUnit)

void XqConvertValue(uint32_t& ulValue, const char* sText, bool bAllowBlanks) try {
  // Letters W, I, U and S tag unsigned 32-bit, signed 32-bit, unsigned 16-bit and signed 16-bit
  // failures.
  ConvertInteger(ulValue, sText, bAllowBlanks, {'W', "unsigned long", false, 0.0, 4294967295.0});
}
XQ_CATCH("XqConvertValue(unsigned long &, const char *, bool)", kUnit)

void XqConvertValue(int32_t& lValue, const char* sText, bool bAllowBlanks) try {
  ConvertInteger(lValue, sText, bAllowBlanks, {'I', "long", true, -2147483648.0, 2147483647.0});
}
XQ_CATCH("XqConvertValue(long &, const char *, bool)", kUnit)

void XqConvertValue(uint16_t& usValue, const char* sText, bool bAllowBlanks) try {
  ConvertInteger(usValue, sText, bAllowBlanks, {'U', "unsigned short", false, 0.0, 65535.0});
}
XQ_CATCH("XqConvertValue(unsigned short &, const char *, bool)", kUnit)

void XqConvertValue(int16_t& sValue, const char* sText, bool bAllowBlanks) try {
  ConvertInteger(sValue, sText, bAllowBlanks, {'S', "short", true, -32768.0, 32767.0});
}
XQ_CATCH("XqConvertValue(short &, const char *, bool)", kUnit)

void XqConvertValue(bool& bValue, const char* sText, bool bAllowBlanks) try {
  RefuseNull(sText);
  if (!bAllowBlanks && IsLeadingBlank(sText))
    XqGenerateMalformedDataException("No preceding whitespace permitted in \"%s\"", 'L', sText, "XqConvertValue",
                                     sText);
  const char* p = sText;
  while (IsSkippedBlank(*p)) ++p;
  // Any other text, including "0", "no" or a trailing blank, gives false without an exception.
  // Example: " yes" with blanks allowed gives true.
  bValue = EqualsIgnoringCase(p, "1") || EqualsIgnoringCase(p, "Y") || EqualsIgnoringCase(p, "YES") ||
           EqualsIgnoringCase(p, "T") || EqualsIgnoringCase(p, "TRUE");
}
XQ_CATCH("XqConvertValue(bool &, const char *, bool)", kUnit)

bool XqIsDigitChar(char c) { return IsPlainDigit(c) || c == '\0'; }

bool XqIsIntegerText(const char* sText, bool bAllowBlanks) { return IsDigitText(sText, bAllowBlanks, true); }

bool XqIsUnsignedText(const char* sText, bool bAllowBlanks) { return IsDigitText(sText, bAllowBlanks, false); }

void XqScramble(char* pBuffer, uint16_t usLength, const char* sKey) try {
  CheckScrambleArguments(pBuffer, sKey);
  auto* p = reinterpret_cast<unsigned char*>(pBuffer);
  auto* k = reinterpret_cast<const unsigned char*>(sKey);
  // Key length from its terminator; the key is cycled with i % lKey.
  const int32_t lKey = static_cast<int32_t>(std::char_traits<char>::length(sKey));
  const int32_t lLength = usLength;
  // Each byte becomes the key byte plus its complement, modulo 256: byte 10 with key byte 65 gives
  // 65 + 245 = 310, stored as 54.
  for (int32_t i = 0; i < lLength; ++i) p[i] = static_cast<unsigned char>(k[i % lKey] + (255 - p[i]));
  // Passes run with d from 1 to the key length minus 1; a one-byte key makes none.
  for (int32_t d = 1; d < lKey; ++d) ExchangePass(p, lLength, d);
}
XQ_CATCH("XqScramble(char *pBuffer, unsigned short usLength, const char *sKey)", kUnit)

void XqUnscramble(char* pBuffer, uint16_t usLength, const char* sKey) try {
  CheckScrambleArguments(pBuffer, sKey);
  auto* p = reinterpret_cast<unsigned char*>(pBuffer);
  auto* k = reinterpret_cast<const unsigned char*>(sKey);
  const int32_t lKey = static_cast<int32_t>(std::char_traits<char>::length(sKey));
  const int32_t lLength = usLength;
  // The passes are undone in reverse order, each being its own inverse.
  for (int32_t d = lKey - 1; d >= 1; --d) ExchangePass(p, lLength, d);
  // Inverts the first step: 54 - 65 is 245 modulo 256, and 255 - 245 gives back 10.
  for (int32_t i = 0; i < lLength; ++i)
    p[i] = static_cast<unsigned char>(255 - static_cast<unsigned char>(p[i] - k[i % lKey]));
}
XQ_CATCH("XqUnscramble(char *pBuffer, unsigned short usLength, const char *sKey)", kUnit)

const char* XqGetScrambleKey() { return ScrambleKey().c_str(); }

void XqSetScrambleKey(const char* sKey) try {
  // An empty key is refused here too, so the stored key never fails the empty test in
  // CheckScrambleArguments.
  if (!sKey || !sKey[0]) XqGenerateException("The scramble key must not be empty", "XqSetScrambleKey");
  // The text is copied into the string, so sKey need not outlive the call.
  ScrambleKey() = sKey;
}
XQ_CATCH("XqSetScrambleKey(const char *sKey)", kUnit)
