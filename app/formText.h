// Conversions between the windows' texts and numbers. Numbers are read and
// written in the C locale whatever the user's locale, so that a session and
// its results read the same everywhere.
#pragma once

#include <QString>
#include <cstdint>

#include "xqstring.h"

// An integer text: blanks around it, an optional sign, then digits only.
bool TextToInt(const QString& text, int32_t& lValue);
// The text as a 16-bit integer, or iDefault when it is not an integer or
// does not fit (a wrapped value could pass a range check it should fail).
int16_t TextToShort(const QString& text, int16_t iDefault);
// A decimal real text (blanks around it allowed); infinities and
// not-a-number texts are refused.
bool TextToDouble(const QString& text, double& dValue);
// printf-style formatting of one real, in the C locale.
QString FormatReal(const char* sFormat, double dValue);
// Texts between the windows (UTF-8) and the library.
XqString ToXq(const QString& text);
QString FromXq(const char* sText);
inline QString FromXq(const XqString& sText) { return FromXq(sText.GetCString()); }
