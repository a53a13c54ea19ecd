// The timestamp display filter: shows an XqTimestamp by a %-format such as
// "%M %d, %y" or "%h:%02n:%02s %p" and reads such text back. One class serves
// date (type 4), time (5) and timestamp (6) fields; XqDateFilter and
// XqTimeFilter are the same filter fixed to types 4 and 5 under their own
// class names.
//
// Conversions: %[0][width]type, with the types
//   y year  Y year mod 100 (read back plus 2000)  m month  M "Jan".."Dec"
//   L "January".."December"  d day  H hour 0-23  h hour 1-12  n minute
//   s second  u millisecond  w "Sun".."Sat"  W "Sunday".."Saturday"
//   P and p "AM"/"PM" (read back in any case)  % a percent sign
// Numbers are filled to the width with '0' (zero fill) or blanks and never
// cut; names are left-aligned in the width. %lh and %zh mean %h.
//
// Reading a text back never yields another date or time than the one written:
// a day that its month does not have (30/02/2011 by "%d/%m/%y"), an hour that
// AM/PM would push past 23, and a two-digit year conversion given more than
// two digits are refused with XqFilterUninterpretableStringException.
//
// A filter keeps no per-call state: formatting and parsing only read it.
#pragma once

#include <cstdint>

#include "xqchunk.h"
#include "xqdatetime.h"
#include "xqfilter.h"
#include "xqstring.h"
#include "xqvector.h"

// One %-conversion of a format.
class XqTimestampFilterConversion {
 public:
  explicit XqTimestampFilterConversion(const char* sText = nullptr);

  // Parses "%[0][width][l|z]type" at the start of sText; returns the number
  // of characters used.
  uint32_t SetConversion(const char* sText);
  // The longest text the conversion can produce.
  uint16_t GetDisplayLength() const;
  // Writes the value's text (no NUL) to sOut, which must hold the display
  // length; returns the characters written.
  uint32_t Apply(const XqTimestamp& value, char* sOut) const;
  // Reads the conversion at the start of sText into value; returns the
  // characters used. Never reads past the end of sText.
  uint32_t Unapply(const char* sText, XqTimestamp& value) const;

  char GetType() const { return m_cType; }
  uint16_t GetWidth() const { return m_usWidth; }
  bool GetZeroFill() const { return m_bZeroFill; }

 private:
  uint32_t UnapplyNumber(const char* sText, uint32_t ulMaximum, uint32_t& ulValue) const;
  bool UnapplyWidth(const char* sText, uint32_t& i, uint32_t& ulValue) const;

  char m_cType = '*';  // '*': no conversion
  uint16_t m_usWidth = 0;
  bool m_bZeroFill = false;
};

class XqTimestampFilter : public XqFilter {
 public:
  static constexpr uint16_t kStreamVersion = 520;
  static constexpr uint16_t kOldStreamVersion = 400;

  // An empty filter of the type, then SetFormat(sFormat) unless it is null.
  explicit XqTimestampFilter(const char* sFormat = nullptr, unsigned char ucFilterType = kXqTimestampFilterType);
  XqTimestampFilter(const XqTimestampFilter& other);
  XqTimestampFilter& operator=(const XqTimestampFilter& other);
  ~XqTimestampFilter() override;

  XqFilter* Clone() const override;
  const char* GetClassnameCString() const override { return "XqTimestampFilter"; }
  unsigned char GetFilterType() const override { return m_ucFilterType; }
  void Read(XqIniSection& section, XqProgressInterface& progress) override;
  void Read(XqInputStreamInterface& in, XqProgressInterface& progress) override;
  void Write(XqIniSection& section, XqProgressInterface& progress) const override;
  void Write(XqOutputStreamInterface& out, XqProgressInterface& progress) const override;
  void Read(XqIniSection* pIniSection) override;
  void Write(XqIniSection* pIniSection) const override;

  // Compiles a format; null or empty leaves an empty filter that shows an
  // empty text. A failure leaves the filter reset.
  void SetFormat(const char* sFormat);
  const char* GetFormat() const { return m_sFormat.GetCString(); }
  uint16_t GetDisplayLength() const { return m_usDisplayLength; }
  uint32_t GetConversionCount() const { return static_cast<uint32_t>(m_conversions.size()); }

  // Writes the display text and its NUL; the buffer must hold the display
  // length plus one.
  void FilterTimestamp(char* sBuffer, uint16_t usBufferSize, const XqTimestamp& value) const;
  // Parses sText into value; an empty text leaves value unchanged. On failure
  // value is unchanged.
  void UnfilterTimestamp(XqTimestamp& value, const char* sText) const;

  // The format of the older settings: day "%02d" or "%d", year "%y" or "%Y",
  // month style 1 "%m", 2 "%02m", 3 "%M", 4 "%L", and the order 1 YMD, 2 DMY,
  // 3 MDY, 4 MY, 5 YM, 6 Y with the two separators.
  static XqString FormatFromOldSettings(bool bZeroFill, bool bFourDigitYear, int32_t lOrder, const char* sFirstSeparator,
                                        const char* sSecondSeparator, int32_t lMonthStyle);

 private:
  // The literal text before conversion i (i = count: the trailing text).
  const char* GetLiteral(uint32_t i) const;

  unsigned char m_ucFilterType;
  XqString m_sFormat;
  uint16_t m_usDisplayLength = 0;
  XqVector<XqTimestampFilterConversion> m_conversions;
  // The literal texts one after another, each followed by a NUL.
  XqResizableChunk m_literals;
};

class XqDateFilter : public XqTimestampFilter {
 public:
  explicit XqDateFilter(const char* sFormat = nullptr);
  XqDateFilter(const XqDateFilter& other) = default;
  XqDateFilter& operator=(const XqDateFilter& other) = default;
  ~XqDateFilter() override;
  XqFilter* Clone() const override;
  const char* GetClassnameCString() const override { return "XqDateFilter"; }
};

class XqTimeFilter : public XqTimestampFilter {
 public:
  explicit XqTimeFilter(const char* sFormat = nullptr);
  XqTimeFilter(const XqTimeFilter& other) = default;
  XqTimeFilter& operator=(const XqTimeFilter& other) = default;
  ~XqTimeFilter() override;
  XqFilter* Clone() const override;
  const char* GetClassnameCString() const override { return "XqTimeFilter"; }
};
