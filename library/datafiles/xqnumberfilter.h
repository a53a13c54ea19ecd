// The number display filter: a fixed number of decimals, optional rounding at
// a chosen place, thousands separators, three negative-sign forms, an optional
// fixed width with a fill character, a prefix, a suffix and a text for missing
// values (-1e30, -2147483648, -32768). Reading text back is a plain decimal
// parse in the C locale.
//
// The layout works on a growable text, whatever the decimals or widths read
// from a file; a result that does not fit the caller's buffer shows as a row of
// '*' cut to the buffer.
#pragma once

#include <cstdint>
#include <string>

#include "xqfilter.h"
#include "xqstring.h"

class XqNumberFilter : public XqFilter {
 public:
  static constexpr double kMissingDouble = -1e30;
  static constexpr int32_t kMissingLong = INT32_MIN;
  static constexpr int16_t kMissingShort = INT16_MIN;
  static constexpr uint16_t kStreamVersion = 400;

  // Negative sign placements and fill sides.
  static constexpr unsigned char kSignBefore = 1, kSignAfter = 2, kSignParenthesis = 3;
  static constexpr unsigned char kFillRight = 1, kFillLeft = 2;

  XqNumberFilter();
  // Starts from the defaults and copies every setting; the fixed-width
  // length, fill side and fill character only when fixed width is on.
  XqNumberFilter(const XqNumberFilter& other);
  XqNumberFilter& operator=(const XqNumberFilter& other);
  ~XqNumberFilter() override;

  XqFilter* Clone() const override;
  const char* GetClassnameCString() const override { return "XqNumberFilter"; }
  unsigned char GetFilterType() const override { return kXqNumberFilterType; }
  void Read(XqIniSection& section, XqProgressInterface& progress) override;
  void Read(XqInputStreamInterface& in, XqProgressInterface& progress) override;
  void Write(XqIniSection& section, XqProgressInterface& progress) const override;
  void Write(XqOutputStreamInterface& out, XqProgressInterface& progress) const override;
  void Read(XqIniSection* pIniSection) override;
  void Write(XqIniSection* pIniSection) const override;

  // The display text of the value in sBuffer (NUL-terminated); returns sBuffer.
  char* FilterValue(char* sBuffer, uint16_t usBufferSize, double dValue) const;
  char* FilterValue(char* sBuffer, uint16_t usBufferSize, int32_t lValue) const;
  char* FilterValue(char* sBuffer, uint16_t usBufferSize, int16_t sValue) const;
  // The value of a plain decimal text; an empty text is the missing value.
  double UnfilterValue(const char* sText) const;

  // With bFixWidth the length must be 1 to 32 and the fill side 1 or 2; all
  // four are stored. Without it only the flag is cleared.
  void SetFixWidthVars(bool bFixWidth, int16_t sLength, unsigned char ucFillSide, char cFillChar);
  void SetMissingString(const char* sMissing);
  void SetPrefixVars(const char* sPrefix);
  void SetSuffixVars(const char* sSuffix);
  void SetDecimals(int16_t sDecimals) { m_sDecimals = sDecimals; }
  void SetNegativeSignPlacement(unsigned char ucPlacement) { m_ucNegativeSignPlacement = ucPlacement; }
  void SetRoundingPlace(int16_t sPlace) { m_sRoundingPlace = sPlace; }
  void SetSuppressZero(bool b) { m_bSuppressZero = b; }
  void SetLeadingZero(bool b) { m_bLeadingZero = b; }
  void SetThousandSeparator(bool b) { m_bThousandSeparator = b; }

  int16_t GetDecimals() const { return m_sDecimals; }
  char GetFillChar() const { return m_cFillChar; }
  unsigned char GetFillSide() const { return m_ucFillSide; }
  bool GetFixWidth() const { return m_bFixWidth; }
  int16_t GetFixWidthLength() const { return m_sFixWidthLength; }
  bool GetLeadingZero() const { return m_bLeadingZero; }
  const char* GetMissingString() const { return m_sMissing.GetCString(); }
  unsigned char GetNegativeSignPlacement() const { return m_ucNegativeSignPlacement; }
  const char* GetPrefix() const { return m_sPrefix.GetCString(); }
  int16_t GetRoundingPlace() const { return m_sRoundingPlace; }
  const char* GetSuffix() const { return m_sSuffix.GetCString(); }
  bool GetThousandSeparator() const { return m_bThousandSeparator; }
  bool GetSuppressZero() const { return m_bSuppressZero; }

 private:
  // Lays out a text of digits with an optional point.
  std::string Layout(std::string sDigits, bool bNegative) const;
  // The long and short overloads: the missing text, or the value laid out.
  char* FilterInteger(char* sBuffer, uint16_t usBufferSize, int64_t llValue, bool bMissing) const;
  char* Deliver(char* sBuffer, uint16_t usBufferSize, const std::string& sText) const;
  char* DeliverMissing(char* sBuffer, uint16_t usBufferSize) const;

  int16_t m_sDecimals = 2;
  char m_cFillChar = ' ';
  unsigned char m_ucFillSide = kFillRight;
  bool m_bFixWidth = false;
  int16_t m_sFixWidthLength = 10;
  bool m_bLeadingZero = false;
  XqString m_sMissing;
  unsigned char m_ucNegativeSignPlacement = kSignBefore;
  XqString m_sPrefix;
  int16_t m_sRoundingPlace = 1;
  XqString m_sSuffix;
  bool m_bThousandSeparator = false;
  bool m_bSuppressZero = false;
};
