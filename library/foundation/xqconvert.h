// Text-to-value conversion of field texts, the digit tests behind it, and the
// reversible record scrambler.
//
// Numbers are always read in the C locale, whatever the process locale.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "xqexcept.h"
#include "xqstring.h"

// A text that does not convert; names the target by its field-type letter
// ('N' double, 'W' unsigned long, 'I' long, 'U' unsigned short, 'S' short,
// 'L' boolean) and keeps the text.
class XqMalformedDataException : public virtual XqException {
 public:
  static constexpr char kLevel = 0;
  XqMalformedDataException() = default;
  XqMalformedDataException(va_list args, const char* sFormat, const char* sClassName, char cLevel = 0)
      : XqException(args, sFormat, sClassName, cLevel) {}
  ~XqMalformedDataException() override = default;

  char GetTypeLetter() const { return m_cTypeLetter; }
  const XqString& GetText() const { return m_sText; }
  void SetTypeLetter(char cTypeLetter) { m_cTypeLetter = cTypeLetter; }
  void SetText(const char* sText);

 private:
  char m_cTypeLetter = 0;
  XqString m_sText;
};

// Builds the exception (message from sFormat and the arguments) and throws it.
[[noreturn]] void XqGenerateMalformedDataException(const char* sFormat, char cTypeLetter, const char* sText,
                                                   const char* sClassName, ...) XQ_PRINTF(1, 5);

// Each stores the value of sText in the target, or throws
// XqMalformedDataException and leaves the target unchanged. A leading blank or
// tab is refused unless bAllowBlanks; trailing blanks make a number invalid;
// an empty text is 0 (false for the boolean). Integers accept only an
// optional sign and digits, then must fit the target's range.
void XqConvertValue(double& dValue, const char* sText, bool bAllowBlanks);
void XqConvertValue(uint32_t& ulValue, const char* sText, bool bAllowBlanks);
void XqConvertValue(int32_t& lValue, const char* sText, bool bAllowBlanks);
void XqConvertValue(uint16_t& usValue, const char* sText, bool bAllowBlanks);
void XqConvertValue(int16_t& sValue, const char* sText, bool bAllowBlanks);
// True for "1", "Y", "YES", "T", "TRUE" in any case; anything else is false.
void XqConvertValue(bool& bValue, const char* sText, bool bAllowBlanks);

// '0' to '9', and the NUL character.
bool XqIsDigitChar(char c);
// Optional leading " \t\r\n" (only with bAllowBlanks), one optional sign,
// then nothing but digits; an empty rest passes.
bool XqIsIntegerText(const char* sText, bool bAllowBlanks);
// The same with "+" as the only sign.
bool XqIsUnsignedText(const char* sText, bool bAllowBlanks);

// The record scrambler: reversible obfuscation of a buffer in place with a key
// text (a byte complement plus the key, then exchanges of bytes at growing
// distances). It hides text from a casual look at a file; it is not
// encryption and gives no protection against anyone who has the library.
// A null buffer or key, or an empty key, is refused.
void XqScramble(char* pBuffer, uint16_t usLength, const char* sKey);
void XqUnscramble(char* pBuffer, uint16_t usLength, const char* sKey);

// The library's scramble key for stored passwords, "SilverHarbour" unless set
// otherwise. Files written with one key are read back only with the same key.
const char* XqGetScrambleKey();
void XqSetScrambleKey(const char* sKey);  // a null or empty key is refused
