// The picture filter of text fields, e.g. "(###) ###-####" for a telephone
// number: the stored value holds the data characters only; the picture adds
// the fixed characters when the value is shown and strips them again when a
// display text is entered.
//
// Picture characters: # a digit, ? a letter, & a letter shown in upper case,
// @ any character, ! any character shown in upper case, ;x the character x as
// a literal, {...} a group, [...] an optional part (one per picture), *n item
// the item n times, * item the item until the value is used up; anything else
// is a literal. Unfiltering takes, of the ways a text fits the picture, one
// whose value shows as the same text again. Values and texts of more than
// 1024 characters are refused (code 7), and so the work of a walk is bounded.
// The syntax is checked when a picture is set; failures carry an
// XqStringException code:
//   1 empty picture  2 unescaped ','  3 groups  4 ';' at the end
//   5 optional part  6 repeats  7 a mismatch while filtering, or the picture
//   running out while unfiltering  8 a character mismatch while unfiltering
#pragma once

#include <cstdint>

#include "xqfilter.h"
#include "xqstring.h"

class XqStringFilter : public XqFilter {
 public:
  static constexpr uint16_t kStreamVersion = 402;
  // A counted repeat holds at most this many items.
  static constexpr uint32_t kMaxRepeatCount = 32767;
  // Groups nest at most this deep.
  static constexpr uint32_t kMaxGroupDepth = 64;

  XqStringFilter();
  XqStringFilter(const XqStringFilter& other);
  XqStringFilter& operator=(const XqStringFilter& other);
  ~XqStringFilter() override;

  XqFilter* Clone() const override;
  const char* GetClassnameCString() const override { return "XqStringFilter"; }
  unsigned char GetFilterType() const override { return kXqStringFilterType; }
  void Read(XqIniSection& section, XqProgressInterface& progress) override;
  void Read(XqInputStreamInterface& in, XqProgressInterface& progress) override;
  void Write(XqIniSection& section, XqProgressInterface& progress) const override;
  void Write(XqOutputStreamInterface& out, XqProgressInterface& progress) const override;
  void Read(XqIniSection* pIniSection) override;
  void Write(XqIniSection* pIniSection) const override;

  // Replaces the value by its display text; an empty value shows the missing
  // text. On failure the value is unchanged.
  virtual void FilterValue(XqString& value) const;
  // Replaces a display text by the value; the missing text gives an empty
  // value. On failure the value is unchanged.
  virtual void UnfilterValue(XqString& value) const;

  void SetMissingString(const char* sMissing);
  // The picture is stored only when its syntax passes.
  void SetPictureString(const char* sPicture);
  const char* GetMissingString() const { return m_sMissing.GetCString(); }
  const char* GetPictureString() const { return m_sPicture.GetCString(); }

  // The code of the first syntax rule the picture breaks, 0 when it passes.
  static unsigned char CheckPictureSyntax(const char* sPicture);

 protected:
  [[noreturn]] void ThrowStringException(const char* sMessage, const char* sClassName, unsigned char ucCode) const;

 private:
  void Walk(XqString& value, bool bUnfilter) const;

  XqString m_sMissing;
  XqString m_sPicture;
};
