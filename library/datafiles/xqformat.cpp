/*
 * Formats map stored values to display labels: a format is a list of lines, each a label plus a
 * pattern of single values and ranges, and a value gets the label of the first line whose pattern
 * holds it. XqFormatRange keeps one low/high pair of a type letter ('A' text; 'I', 'W', 'S', 'U'
 * signed and unsigned integers of 4 and 2 bytes; 'N' double), XqFormatLine parses a pattern text
 * into such ranges, and XqFormat reads its lines from a "Format=name" section of a dictionary ini
 * file, taking type, case sensitivity and editability from shared sections keyed by format name.
 * XqFormatDict caches the formats of one dictionary file as shared objects, and XqFormatLib
 * searches several dictionaries, oldest or newest first according to bFirstWins. All numbers are
 * held and compared as doubles. One process-wide library is created, fetched and deleted through
 * the three free functions at the end.
 */
#include "xqformat.h"

#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>

#include "xqconvert.h"
#include "xqfilename.h"
#include "xqini.h"
#include "xqiointerface.h"
#include "xqutil.h"

namespace {

constexpr const char* kFormatPrefix = "[Format=";
// Must equal the length of kFormatPrefix; the code skips this many bytes to reach the format name.
constexpr size_t kFormatPrefixLength = 8;
// Dictionaries are opened for reading while others may read and write them.
constexpr int32_t kDictOpenFlags = 0x301;

// Only ASCII A to Z are lowered; bytes above 127 pass unchanged.
int FoldCase(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Byte order of unsigned bytes, or the same with ASCII letters folded.
int CompareText(const char* a, const char* b, bool bCaseSensitive) {
  const auto* pa = reinterpret_cast<const unsigned char*>(a);
  const auto* pb = reinterpret_cast<const unsigned char*>(b);
  for (;; ++pa, ++pb) {
    const int ca = bCaseSensitive ? *pa : FoldCase(*pa);
    const int cb = bCaseSensitive ? *pb : FoldCase(*pb);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

// A text shorter than the prefix stops at its terminator, which differs from the nonzero prefix
// byte, so nothing past the text's end is read.
bool BeginsWithNoCase(const char* sText, const char* sPrefix) {
  for (; *sPrefix; ++sText, ++sPrefix)
    if (FoldCase(static_cast<unsigned char>(*sText)) != FoldCase(static_cast<unsigned char>(*sPrefix))) return false;
  return true;
}

// Bytes of the in-memory form of a numeric type; 0 for anything else.
uint32_t NumberSize(char cType) {
  // 'A' and unknown letters give 0.
  switch (cType) {
    case 'I':
    case 'W':
      return 4;
    case 'N':
      return 8;
    case 'S':
    case 'U':
      return 2;
    default:
      return 0;
  }
}

// A value of type T read from memory (memcpy: a caller's buffer need not be
// aligned for the type) or from text, held as a double (exact for every
// numeric type).
template <class T>
double LoadAs(const void* pValue) {
  T v;
  std::memcpy(&v, pValue, sizeof v);
  return static_cast<double>(v);
}

template <class T>
double ConvertAs(const char* sText, bool bAllowBlanks) {
  T v{};
  XqConvertValue(v, sText, bAllowBlanks);
  return static_cast<double>(v);
}

// The numeric value held in the in-memory form of cType.
double ReadNumber(const void* pValue, char cType) {
  // Any other letter, 'N' in practice, is read as an 8-byte double; callers send 'A' values down
  // the text path first.
  switch (cType) {
    case 'I': return LoadAs<int32_t>(pValue);
    case 'W': return LoadAs<uint32_t>(pValue);
    case 'S': return LoadAs<int16_t>(pValue);
    case 'U': return LoadAs<uint16_t>(pValue);
    default: return LoadAs<double>(pValue);
  }
}

// A text read as a value of the numeric type cType.
double TextToNumber(const char* sText, char cType, bool bAllowBlanks) {
  // As in ReadNumber, letters other than the four integer types are converted as a double.
  switch (cType) {
    case 'I': return ConvertAs<int32_t>(sText, bAllowBlanks);
    case 'W': return ConvertAs<uint32_t>(sText, bAllowBlanks);
    case 'S': return ConvertAs<int16_t>(sText, bAllowBlanks);
    case 'U': return ConvertAs<uint16_t>(sText, bAllowBlanks);
    default: return ConvertAs<double>(sText, bAllowBlanks);
  }
}

// A range of the line's type from two texts (already cut out of the
// pattern). Empty number texts give 0.
XqFormatRange* MakeRange(char cType, const std::string& sLow, const std::string& sHigh, unsigned char ucKind) {
  // Text ranges keep both texts; number texts are parsed with blanks allowed and stored in the
  // line's type, so 'I' with "10" and "20" gives an int32 range 10 to 20.
  if (cType == 'A') return new XqFormatRange(sLow.c_str(), sHigh.c_str(), ucKind);
  const double dLow = sLow.empty() ? 0 : TextToNumber(sLow.c_str(), cType, true);
  const double dHigh = sHigh.empty() ? 0 : TextToNumber(sHigh.c_str(), cType, true);
  switch (cType) {
    case 'I':
      return new XqFormatRange(static_cast<int32_t>(dLow), static_cast<int32_t>(dHigh), ucKind);
    case 'W':
      return new XqFormatRange(static_cast<uint32_t>(dLow), static_cast<uint32_t>(dHigh), ucKind);
    case 'S':
      return new XqFormatRange(static_cast<int16_t>(dLow), static_cast<int16_t>(dHigh), ucKind);
    case 'U':
      return new XqFormatRange(static_cast<uint16_t>(dLow), static_cast<uint16_t>(dHigh), ucKind);
    default:
      return new XqFormatRange(dLow, dHigh, ucKind);
  }
}

// The range of an empty pattern: the blank value of the type.
XqFormatRange* MakeBlankRange(char cType) {
  // An empty pattern therefore matches only this marker; an 'I' line with an empty pattern holds
  // only -2147483648, and an 'N' line only -1e30.
  switch (cType) {
    case 'A':
      return new XqFormatRange("", "", XqFormatRange::kSingle);
    case 'I':
      return new XqFormatRange(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(),
                               XqFormatRange::kSingle);
    case 'W':
      return new XqFormatRange(uint32_t{0}, uint32_t{0}, XqFormatRange::kSingle);
    case 'S':
      return new XqFormatRange(std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::min(),
                               XqFormatRange::kSingle);
    case 'U':
      return new XqFormatRange(uint16_t{0}, uint16_t{0}, XqFormatRange::kSingle);
    default:
      return new XqFormatRange(-1e30, -1e30, XqFormatRange::kSingle);
  }
}

[[noreturn]] void ThrowIndex(int32_t lIndex, int32_t lLast) {
  // Reports the valid range as 0 to lLast; AddLine passes the line count minus one.
  XqGenerateException("Index %d out of range; array is from %d to %d", "XqVector", static_cast<int>(lIndex), 0,
                      static_cast<int>(lLast));
}

[[noreturn]] void ThrowBufferTooSmall(uint32_t ulHave, size_t uNeed, const char* sClassName) {
  XqGenerateException("Buffer of %u too small; needs at least %zu", sClassName, ulHave, uNeed);
}

// The format name of a dictionary section header "[Format=name]"; false for
// a section that is not a format.
bool FormatNameOfSection(const char* sSection, std::string& sName) {
  // The prefix test ignores case, and one trailing ']' is dropped, so "[format=Colors]" gives
  // "Colors".
  if (sSection == nullptr || !BeginsWithNoCase(sSection, kFormatPrefix)) return false;
  sName = sSection + kFormatPrefixLength;
  if (!sName.empty() && sName.back() == ']') sName.pop_back();
  return true;
}

XqIniSection* FindSection(XqIniFile& ini, const char* sName) {
  const int32_t lIndex = ini.GetSectionIndex(sName);
  // A negative index means the section is absent.
  return lIndex >= 0 ? ini.GetSection(lIndex) : nullptr;
}

}  // namespace

// A zero type is excluded explicitly because strchr would find the terminator of the letter set
// and report '\0' as a format type.
bool XqIsFormatType(char cType) { return cType != 0 && std::strchr("AINSUW", cType) != nullptr; }

// ---------------------------------------------------------------------------
// XqFormatRange

void XqFormatRange::Init(char cType, unsigned char ucKind) {
  // Any kind value above kOpen is refused.
  if (ucKind > kOpen) XqGenerateException("Invalid format range", "XqFormatRange");
  m_cType = cType;
  m_ucKind = ucKind;
}

XqFormatRange::XqFormatRange(const char* sLow, const char* sHigh, unsigned char ucKind) try {
  // The length test bounds the strcpy copies below; null texts are refused before strlen is
  // called.
  if (sLow == nullptr || sHigh == nullptr || std::strlen(sLow) > kMaxTextLength || std::strlen(sHigh) > kMaxTextLength)
    XqGenerateException("Invalid format range", "XqFormatRange");
  Init('A', ucKind);
  std::strcpy(m_sLow, sLow);
  std::strcpy(m_sHigh, sHigh);
}
XQ_CATCH("Constructor(const char *sLow, const char *sHigh, unsigned char kind)", "XqFormatRange")

XqFormatRange::XqFormatRange(double dLow, double dHigh, unsigned char ucKind) try : m_dLow(dLow), m_dHigh(dHigh) {
  Init('N', ucKind);
}
XQ_CATCH("Constructor(double low, double high, unsigned char kind)", "XqFormatRange")

XqFormatRange::XqFormatRange(int32_t lLow, int32_t lHigh, unsigned char ucKind) try : m_dLow(lLow), m_dHigh(lHigh) {
  Init('I', ucKind);
}
XQ_CATCH("Constructor(long low, long high, unsigned char kind)", "XqFormatRange")

XqFormatRange::XqFormatRange(uint32_t ulLow, uint32_t ulHigh, unsigned char ucKind) try
    : m_dLow(ulLow), m_dHigh(ulHigh) {
  Init('W', ucKind);
}
XQ_CATCH("Constructor(unsigned long low, unsigned long high, unsigned char kind)", "XqFormatRange")

XqFormatRange::XqFormatRange(int16_t sLow, int16_t sHigh, unsigned char ucKind) try : m_dLow(sLow), m_dHigh(sHigh) {
  Init('S', ucKind);
}
XQ_CATCH("Constructor(short low, short high, unsigned char kind)", "XqFormatRange")

XqFormatRange::XqFormatRange(uint16_t usLow, uint16_t usHigh, unsigned char ucKind) try
    : m_dLow(usLow), m_dHigh(usHigh) {
  Init('U', ucKind);
}
XQ_CATCH("Constructor(unsigned short low, unsigned short high, unsigned char kind)", "XqFormatRange")

XqFormatRange::~XqFormatRange() = default;

XqFormatRange* XqFormatRange::Clone() const try { return new XqFormatRange(*this); }
XQ_CATCH("Clone()", "XqFormatRange")

void XqFormatRange::GetLow(void* pOut, char cType, uint32_t ulOutSize) const try {
  if (pOut == nullptr) XqGenerateException("Null buffer", "XqFormatRange");
  // The value is only ever handed out in its own form: another form would be
  // read back with the wrong size.
  if (!XqIsFormatType(cType) || cType != m_cType) XqGenerateException("Invalid character type", "XqFormatRange");
  // A text needs its length plus the terminator; a number needs its fixed size, for example 2
  // bytes for 'S' and 8 for 'N'.
  const size_t uNeed = cType == 'A' ? std::strlen(m_sLow) + 1 : NumberSize(cType);
  if (uNeed > ulOutSize) ThrowBufferTooSmall(ulOutSize, uNeed, "XqFormatRange");
  switch (cType) {
    case 'A':
      std::memcpy(pOut, m_sLow, uNeed);
      break;
    case 'I': {
      // The double was stored from an int32, so converting it back gives the same value.
      const auto l = static_cast<int32_t>(m_dLow);
      std::memcpy(pOut, &l, sizeof l);
      break;
    }
    case 'W': {
      const auto ul = static_cast<uint32_t>(m_dLow);
      std::memcpy(pOut, &ul, sizeof ul);
      break;
    }
    case 'S': {
      const auto s = static_cast<int16_t>(m_dLow);
      std::memcpy(pOut, &s, sizeof s);
      break;
    }
    case 'U': {
      const auto us = static_cast<uint16_t>(m_dLow);
      std::memcpy(pOut, &us, sizeof us);
      break;
    }
    default:
      std::memcpy(pOut, &m_dLow, sizeof m_dLow);
      break;
  }
}
XQ_CATCH("GetLow(void *out, char type)", "XqFormatRange")

bool XqFormatRange::ContainsText(const char* sValue, bool bCaseSensitive) const {
  if (m_cType != 'A' || sValue == nullptr) return false;
  const int iLow = CompareText(sValue, m_sLow, bCaseSensitive);
  // A single value compares only with the low text; the high text is not consulted.
  if (m_ucKind == kSingle) return iLow == 0;
  const int iHigh = CompareText(sValue, m_sHigh, bCaseSensitive);
  // An open end excludes equality: for "b<-d" (kind kOpenLow) the text "b" fails, while "c" and
  // "d" pass.
  const bool bLowOk = (m_ucKind == kOpenLow || m_ucKind == kOpen) ? iLow > 0 : iLow >= 0;
  const bool bHighOk = (m_ucKind == kOpenHigh || m_ucKind == kOpen) ? iHigh < 0 : iHigh <= 0;
  return bLowOk && bHighOk;
}

bool XqFormatRange::ContainsNumber(double dValue) const {
  if (m_cType == 'A') return false;
  // A single value matches only on exact equality with the low bound.
  if (m_ucKind == kSingle) return dValue == m_dLow;
  const bool bLowOk = (m_ucKind == kOpenLow || m_ucKind == kOpen) ? dValue > m_dLow : dValue >= m_dLow;
  const bool bHighOk = (m_ucKind == kOpenHigh || m_ucKind == kOpen) ? dValue < m_dHigh : dValue <= m_dHigh;
  return bLowOk && bHighOk;
}

// ---------------------------------------------------------------------------
// XqFormatLine

XqFormatLine::XqFormatLine(const char* sValue, const char* sLabel, char cType) try : m_cType(cType) {
  // With both texts null the line stays without ranges, value or label; only one null still goes
  // through SetValue and gets the blank range.
  if (sValue == nullptr && sLabel == nullptr) return;
  SetValue(sValue, cType);
  SetLabel(sLabel);
}
XQ_CATCH("Constructor(const char *sValue, const char *sLabel, char type)", "XqFormatLine")

XqFormatLine::XqFormatLine(const XqFormatLine& other) try
    : m_sValue(other.m_sValue), m_sLabel(other.m_sLabel), m_ranges(other.m_ranges), m_cType(other.m_cType) {}
XQ_CATCH("Copy constructor", "XqFormatLine")

XqFormatLine& XqFormatLine::operator=(const XqFormatLine& other) try {
  if (this != &other) {
    // Copying into a local first means a failure while copying other's ranges leaves this line
    // unchanged; the swap then moves the old ranges into the local.
    XqFormatLine copy(other);
    m_sValue = copy.m_sValue;
    m_sLabel = copy.m_sLabel;
    m_ranges.swap(copy.m_ranges);
    m_cType = copy.m_cType;
  }
  return *this;
}
XQ_CATCH("Assignment operator", "XqFormatLine")

XqFormatLine::~XqFormatLine() = default;

XqFormatLine* XqFormatLine::Clone() const try { return new XqFormatLine(*this); }
XQ_CATCH("Clone()", "XqFormatLine")

void XqFormatLine::BuildRanges(const char* sValue, char cType, XqPointerVector<XqFormatRange>& ranges) {
  // The type is checked before any parsing, so a bad letter fails even for an empty pattern.
  if (!XqIsFormatType(cType)) XqGenerateException("Invalid character type", "XqFormatLine");
  const std::string sSpec = sValue != nullptr ? sValue : "";
  auto add = [&ranges](XqFormatRange* pRange) {
    // The unique_ptr holds the range while push_back may throw and is released only once the
    // vector stores the pointer.
    std::unique_ptr<XqFormatRange> owned(pRange);
    ranges.push_back(owned.get());
    owned.release();
  };
  // Null and empty patterns both give a single blank range.
  if (sSpec.empty()) {
    add(MakeBlankRange(cType));
    return;
  }
  // A quoted pattern is one value, ',' and '-' included.
  if (sSpec.size() > 2 && sSpec.front() == '"' && sSpec.back() == '"') {
    const std::string sText = sSpec.substr(1, sSpec.size() - 2);
    add(MakeRange(cType, sText, sText, XqFormatRange::kSingle));
    return;
  }
  // Pieces are split at each comma, so "1,5-9" gives the single value 1 and the closed range 5 to
  // 9; a trailing comma adds an empty piece, which for numbers is the value 0.
  size_t uStart = 0;
  for (;;) {
    const size_t uComma = sSpec.find(',', uStart);
    const std::string sPiece = sSpec.substr(uStart, uComma == std::string::npos ? std::string::npos : uComma - uStart);
    // Only the first '-' in a piece splits it into low and high.
    const size_t uDash = sPiece.find('-');
    if (uDash == std::string::npos) {
      add(MakeRange(cType, sPiece, sPiece, XqFormatRange::kSingle));
    } else {
      // A dash as the first or last character of a piece has no bound on one side and is refused.
      if (uDash == 0 || uDash + 1 >= sPiece.size()) XqGenerateException("Invalid range", "XqFormatLine");
      // Both reads are in bounds because the test above guarantees a character before and after
      // the dash.
      const bool bLowOpen = sPiece[uDash - 1] == '<';
      const bool bHighOpen = sPiece[uDash + 1] == '<';
      const std::string sLow = sPiece.substr(0, bLowOpen ? uDash - 1 : uDash);
      // For "10<-<20" the dash is at 3, giving low "10", high "20" and kind kOpen.
      const std::string sHigh = sPiece.substr(uDash + (bHighOpen ? 2 : 1));
      const unsigned char ucKind = bLowOpen ? (bHighOpen ? XqFormatRange::kOpen : XqFormatRange::kOpenLow)
                                            : (bHighOpen ? XqFormatRange::kOpenHigh : XqFormatRange::kClosed);
      add(MakeRange(cType, sLow, sHigh, ucKind));
    }
    if (uComma == std::string::npos) break;
    uStart = uComma + 1;
  }
}

void XqFormatLine::SetValue(const char* sValue, char cType) try {
  // Built aside first, so that a bad pattern leaves the line whole.
  XqPointerVector<XqFormatRange> ranges;
  BuildRanges(sValue, cType, ranges);
  XqString sNew(sValue);
  m_ranges.swap(ranges);
  // The value text and type change only after the new ranges are in place.
  m_sValue = sNew;
  m_cType = cType;
}
XQ_CATCH("SetValue(const char *sValue, char type)", "XqFormatLine")

void XqFormatLine::SetValueString(const char* sValue) try { m_sValue = sValue != nullptr ? sValue : ""; }
XQ_CATCH("SetValueString(const char *sValue)", "XqFormatLine")

void XqFormatLine::SetLabel(const char* sLabel) try { m_sLabel = sLabel != nullptr ? sLabel : ""; }
XQ_CATCH("SetLabel(const char *sLabel)", "XqFormatLine")

XqFormatRange* XqFormatLine::GetRange(int32_t lIndex) try { return m_ranges[lIndex]; }
XQ_CATCH("GetRange(long index)", "XqFormatLine")

const XqFormatRange* XqFormatLine::GetRange(int32_t lIndex) const try { return m_ranges[lIndex]; }
XQ_CATCH("GetRange(long index)", "XqFormatLine")

void XqFormatLine::DeleteRange(int32_t lIndex) try {
  // The vector holds owning raw pointers, so the range is deleted before its slot is erased.
  delete m_ranges[lIndex];
  m_ranges.erase(m_ranges.begin() + lIndex);
}
XQ_CATCH("DeleteRange(long index)", "XqFormatLine")

void XqFormatLine::DeleteAllRanges() { m_ranges.DeleteRange(m_ranges.begin(), m_ranges.end()); }

bool XqFormatLine::GetIsInFormatLine(const void* pValue, char cType, bool bValueIsText, bool bAllowBlanks,
                                     bool bCaseSensitive) const try {
  if (pValue == nullptr) XqGenerateException("Null buffer", "XqFormatLine");
  // A line built without value and label has no ranges and never matches.
  if (m_ranges.empty()) return false;
  // A value counts as text when the caller says so or when the format's type is 'A'.
  const bool bText = bValueIsText || cType == 'A';
  const auto* sText = static_cast<const char*>(pValue);
  if (m_cType == 'A') {
    // A text line never matches a binary number.
    if (!bText) return false;
    for (const XqFormatRange* pRange : m_ranges)
      if (pRange->ContainsText(sText, bCaseSensitive)) return true;
    return false;
  }
  double dValue;
  if (bText) {
    // With blanks not allowed, a leading space or tab refuses the value before conversion.
    if (!bAllowBlanks && (sText[0] == ' ' || sText[0] == '\t')) return false;
    // The text is read in the line's own type, so "7" on an 'S' line becomes 7.0.
    dValue = TextToNumber(sText, m_cType, bAllowBlanks);
  } else {
    if (!XqIsFormatType(cType)) XqGenerateException("Invalid character type", "XqFormatLine");
    // A binary value is read in the caller's type, which XqFormat passes as its own type, the same
    // one its lines were built with.
    dValue = ReadNumber(pValue, cType);
  }
  for (const XqFormatRange* pRange : m_ranges)
    if (pRange->ContainsNumber(dValue)) return true;
  return false;
}
XQ_CATCH("GetIsInFormatLine(const void *value, char type, bool valueIsText, bool allowBlanks, bool caseSensitive)",
         "XqFormatLine")

// ---------------------------------------------------------------------------
// XqFormat

XqFormat::XqFormat() = default;

XqFormat::XqFormat(const char* sFormatName, const char* sDictName, char cType) try {
  // The name is set first so that LoadFormat looks for the section of this name.
  SetName(sFormatName);
  LoadFormat(sDictName, sFormatName, cType);
}
XQ_CATCH("Constructor(const char *sFormatName, const char *sDictName, char type)", "XqFormat")

XqFormat::XqFormat(const XqFormat& other) try
    : m_sName(other.m_sName),
      m_lines(other.m_lines),
      m_cType(other.m_cType),
      m_bCaseSensitive(other.m_bCaseSensitive),
      m_bEditableByUser(other.m_bEditableByUser) {}
XQ_CATCH("Copy constructor", "XqFormat")

XqFormat& XqFormat::operator=(const XqFormat& other) try {
  if (this != &other) {
    // Copies are taken before anything changes, so a failing copy leaves this format as it was.
    XqPointerVector<XqFormatLine> lines(other.m_lines);
    XqString sName(other.m_sName);
    m_lines.swap(lines);
    m_sName = sName;
    m_cType = other.m_cType;
    m_bCaseSensitive = other.m_bCaseSensitive;
    m_bEditableByUser = other.m_bEditableByUser;
  }
  return *this;
}
XQ_CATCH("Assignment operator", "XqFormat")

XqFormat::~XqFormat() = default;

XqFormat* XqFormat::Clone() const try { return new XqFormat(*this); }
XQ_CATCH("Clone()", "XqFormat")

void XqFormat::SetName(const char* sName) try {
  XqString s(sName);
  // One trailing ']' is dropped, so "Colors]" becomes "Colors".
  if (s.EndsWith(']')) s.Truncate(s.GetLength() - 1);
  m_sName = s;
}
XQ_CATCH("SetName(const char *sName)", "XqFormat")

void XqFormat::SetType(char cType) try {
  if (!XqIsFormatType(cType)) XqGenerateException("Invalid character type", "XqFormat");
  if (cType == m_cType) return;
  // Lines keep the format's type, so that a value is always read in the form
  // its lines were built for.
  XqPointerVector<XqFormatLine> rebuilt;
  rebuilt.reserve(m_lines.size());
  for (const XqFormatLine* pLine : m_lines) {
    std::unique_ptr<XqFormatLine> pNew;
    // A line built without value and label is rebuilt the same way, so it stays rangeless instead
    // of gaining a blank range.
    if (pLine->GetNumRanges() == 0 && *pLine->GetValueString() == '\0') {
      pNew = std::make_unique<XqFormatLine>(nullptr, nullptr, cType);
      pNew->SetLabel(pLine->GetLabel());
    } else {
      // Other lines reparse their pattern in the new type; a pattern invalid for it throws before
      // the swap, leaving the format unchanged.
      pNew = std::make_unique<XqFormatLine>(pLine->GetValueString(), pLine->GetLabel(), cType);
    }
    rebuilt.push_back(pNew.release());
  }
  m_lines.swap(rebuilt);
  m_cType = cType;
}
XQ_CATCH("SetType(char type)", "XqFormat")

char* XqFormat::CreateFormatHeader() const try {
  // "Format=" is 7 bytes, so a name "Colors" gives a 13-character header in a 14-byte XqAlloc
  // buffer.
  const size_t uLength = 7 + m_sName.GetLength();
  char* sHeader = XqAlloc(static_cast<int32_t>(uLength + 1));
  std::memcpy(sHeader, "Format=", 7);
  std::memcpy(sHeader + 7, m_sName.GetCString(), m_sName.GetLength() + 1);
  return sHeader;
}
XQ_CATCH("CreateFormatHeader()", "XqFormat")

void XqFormat::AddLine(const char* sValue, const char* sLabel, int32_t lIndex) try {
  const auto lCount = static_cast<int32_t>(m_lines.size());
  // An index equal to the count appends; with 3 lines index 3 appends and index 4 fails, reporting
  // 0 to 2; a negative index also appends.
  if (lIndex > lCount) ThrowIndex(lIndex, lCount - 1);
  // Each line is built with the format's type, so all lines read values in the same form.
  auto pLine = std::make_unique<XqFormatLine>(sValue, sLabel, m_cType);
  if (lIndex < 0)
    m_lines.push_back(pLine.get());
  else
    m_lines.insert(m_lines.begin() + lIndex, pLine.get());
  // Released only after the vector holds the pointer, so a failed insert deletes the line.
  pLine.release();
}
XQ_CATCH("AddLine(const char *sValue, const char *sLabel, long index)", "XqFormat")

XqFormatLine* XqFormat::GetLine(int32_t lIndex) try { return m_lines[lIndex]; }
XQ_CATCH("GetLine(long index)", "XqFormat")

const XqFormatLine* XqFormat::GetLine(int32_t lIndex) const try { return m_lines[lIndex]; }
XQ_CATCH("GetLine(long index)", "XqFormat")

void XqFormat::DeleteLine(int32_t lIndex) try {
  delete m_lines[lIndex];
  m_lines.erase(m_lines.begin() + lIndex);
}
XQ_CATCH("DeleteLine(long index)", "XqFormat")

void XqFormat::DeleteAllLines() { m_lines.DeleteRange(m_lines.begin(), m_lines.end()); }

int32_t XqFormat::GetIndexFromValue(const void* pValue, bool bValueIsText, bool bAllowBlanks) const try {
  if (pValue == nullptr) XqGenerateException("Null buffer", "XqFormat");
  // Lines are tried in order and the first match wins, so an earlier, wider range hides later
  // lines.
  for (size_t i = 0; i < m_lines.size(); ++i)
    if (m_lines.at(i)->GetIsInFormatLine(pValue, m_cType, bValueIsText, bAllowBlanks, m_bCaseSensitive))
      return static_cast<int32_t>(i);
  return -1;
}
XQ_CATCH("GetIndexFromValue(const void *value, bool valueIsText, bool allowBlanks)", "XqFormat")

int32_t XqFormat::Format(char* pBuffer, uint32_t ulBufferSize, bool bValueIsText, bool bAllowBlanks) const try {
  if (pBuffer == nullptr) XqGenerateException("Null buffer", "XqFormat");
  // The value must lie inside the buffer before it is read.
  if (bValueIsText || m_cType == 'A') {
    // A text value must end within ulBufferSize bytes before it is parsed.
    if (std::memchr(pBuffer, '\0', ulBufferSize) == nullptr)
      XqGenerateException("Value is not terminated within the buffer of %u bytes", "XqFormat", ulBufferSize);
  } else if (NumberSize(m_cType) > ulBufferSize) {
    ThrowBufferTooSmall(ulBufferSize, NumberSize(m_cType), "XqFormat");
  }
  const int32_t lIndex = GetIndexFromValue(pBuffer, bValueIsText, bAllowBlanks);
  // With no match, -1 is returned and the buffer still holds the value.
  if (lIndex < 0) return -1;
  const char* sLabel = m_lines.at(static_cast<size_t>(lIndex))->GetLabel();
  const size_t uNeed = std::strlen(sLabel) + 1;
  // A label too long for the buffer fails after matching and leaves the value in place.
  if (uNeed > ulBufferSize) ThrowBufferTooSmall(ulBufferSize, uNeed, "XqFormat");
  std::memcpy(pBuffer, sLabel, uNeed);
  return lIndex;
}
XQ_CATCH("Format(char *buffer, unsigned long size, bool valueIsText, bool allowBlanks)", "XqFormat")

int32_t XqFormat::GetIndexFromLabel(const char* sLabel) const try {
  if (sLabel == nullptr) return -1;
  for (size_t i = 0; i < m_lines.size(); ++i)
    if (CompareText(m_lines.at(i)->GetLabel(), sLabel, m_bCaseSensitive) == 0) return static_cast<int32_t>(i);
  return -1;
}
XQ_CATCH("GetIndexFromLabel(const char *label)", "XqFormat")

bool XqFormat::UnFormat(const char* sLabel, void* pOut, uint32_t ulOutSize) const try {
  if (pOut == nullptr) XqGenerateException("Null buffer", "XqFormat");
  const int32_t lIndex = GetIndexFromLabel(sLabel);
  if (lIndex < 0) return false;
  // The value handed back is the low bound of the line's first range, so a line "5-9" unformats to
  // 5.
  m_lines.at(static_cast<size_t>(lIndex))->GetRange(0)->GetLow(pOut, m_cType, ulOutSize);
  return true;
}
XQ_CATCH("UnFormat(const char *label, void *out)", "XqFormat")

void XqFormat::ReadSections(XqIniSection* pSection, char cDefaultType, XqIniSection* pCaseSection,
                            XqIniSection* pEditSection, XqIniSection* pTypeSection) {
  const std::string sName = m_sName.GetCString();
  char cType = cDefaultType;
  if (pTypeSection != nullptr) {
    // The type section is keyed by format name, and only the first character of its value is used;
    // an empty or missing value keeps the default.
    const char* sType = pTypeSection->GetString(sName.c_str(), "");
    if (sType[0] != '\0') cType = sType[0];
  }
  // A missing section or key leaves both flags true.
  m_bCaseSensitive = pCaseSection != nullptr ? pCaseSection->GetBool(sName.c_str(), true) : true;
  m_bEditableByUser = pEditSection != nullptr ? pEditSection->GetBool(sName.c_str(), true) : true;
  // Lines are dropped and the type set before the new lines are added, so AddLine builds them in
  // this type.
  DeleteAllLines();
  m_cType = cType;
  if (pSection == nullptr) return;
  for (int32_t i = 0; i < pSection->GetNumLines(); ++i) {
    const XqIniLine* pLine = pSection->GetLine(i);
    // Each ini key is a pattern and its value the label, so "1-5=Low" gives a line labelled "Low"
    // for 1 to 5.
    AddLine(pLine->GetKey(), pLine->GetValue(), -1);
  }
}

void XqFormat::LoadFormat(const char* sDictName, const char* sFormatName, char cDefaultType) try {
  SetName(sFormatName);
  m_cType = cDefaultType;
  XqIniFile ini(sDictName, false, false, kDictOpenFlags);
  XqIniText header;
  header.p = CreateFormatHeader();
  // The section is looked up by the header "Format=name", without brackets.
  XqIniSection* pSection = FindSection(ini, header.p);
  XqIniSection* pType = FindSection(ini, "FormatDataType");
  XqIniSection* pCase = FindSection(ini, "FormatCaseSensitivity");
  XqIniSection* pEdit = FindSection(ini, "FormatEditableByUser");
  // A missing format section leaves the format with no lines, which XqFormatDict::LoadFormat
  // treats as not found.
  ReadSections(pSection, cDefaultType, pCase, pEdit, pType);
}
XQ_CATCH("LoadFormat(const char *sDictName, const char *sFormatName, char defaultType)", "XqFormat")

void XqFormat::Read(XqIniSection& section, char cDefaultType, XqIniSection* pCaseSection, XqIniSection* pEditSection,
                    XqIniSection* pTypeSection) try {
  const char* sSection = section.GetName();
  // The name is whatever follows the first 8 characters, so "[Format=Colors]" gives "Colors]",
  // which SetName trims to "Colors"; a name of 8 characters or fewer gives an empty name.
  const bool bLong = sSection != nullptr && std::strlen(sSection) > kFormatPrefixLength;
  SetName(bLong ? sSection + kFormatPrefixLength : "");
  ReadSections(&section, cDefaultType, pCaseSection, pEditSection, pTypeSection);
}
XQ_CATCH(
    "Read(XqIniSection &section, char defaultType, XqIniSection *caseSection, XqIniSection *editSection, "
    "XqIniSection *typeSection)",
    "XqFormat")

// ---------------------------------------------------------------------------
// XqFormatDict

XqFormatDict::XqFormatDict(const char* sDictName, bool bLoadAll, char cDefaultType) try : m_cDefaultType(cDefaultType) {
  SetName(sDictName);
  // An empty name leaves a dictionary without a file, and nothing is read.
  if (m_sFileName.IsEmpty()) return;
  LoadOwner();
  if (bLoadAll) LoadAllFormats(true);
}
XQ_CATCH("Constructor(const char *sDictName, bool loadAll, char defaultType)", "XqFormatDict")

XqFormatDict::XqFormatDict(const XqFormatDict& other) try
    : m_sFileName(other.m_sFileName), m_sOwner(other.m_sOwner), m_cDefaultType(other.m_cDefaultType) {
  // Each format is copied into a new shared object, so the copy shares no format with holders of
  // the original's formats.
  m_formats.reserve(other.m_formats.size());
  for (const std::shared_ptr<XqFormat>& pFormat : other.m_formats)
    m_formats.push_back(std::make_shared<XqFormat>(*pFormat));
}
XQ_CATCH("Copy constructor", "XqFormatDict")

XqFormatDict::~XqFormatDict() = default;

XqFormatDict* XqFormatDict::Clone() const try { return new XqFormatDict(*this); }
XQ_CATCH("Clone()", "XqFormatDict")

void XqFormatDict::SetName(const char* sDictName) try {
  if (sDictName == nullptr || *sDictName == '\0') {
    m_sFileName.Clear();
    return;
  }
  XqFileName name(sDictName);
  // The full path is stored, and XqFormatLib::RemoveDictionary compares by that exact text.
  m_sFileName = name.GetFullPath();
}
XQ_CATCH("SetName(const char *sDictName)", "XqFormatDict")

void XqFormatDict::LoadOwner() try {
  if (m_sFileName.IsEmpty()) {
    m_sOwner.Clear();
    return;
  }
  XqIniFile ini(m_sFileName.GetCString(), false, false, kDictOpenFlags);
  XqIniSection* pInfo = FindSection(ini, "DictionaryInfo");
  // The owner comes from the "Owner" key of the DictionaryInfo section, empty when either is
  // missing.
  m_sOwner = pInfo != nullptr ? pInfo->GetString("Owner", "") : "";
}
XQ_CATCH("LoadOwner()", "XqFormatDict")

void XqFormatDict::LoadAllFormats(bool bReload) try {
  if (m_sFileName.IsEmpty()) return;
  XqIniFile ini(m_sFileName.GetCString(), false, false, kDictOpenFlags);
  XqIniSection* pCase = FindSection(ini, "FormatCaseSensitivity");
  XqIniSection* pEdit = FindSection(ini, "FormatEditableByUser");
  XqIniSection* pType = FindSection(ini, "FormatDataType");
  // Records every format found in the file, so that loaded formats whose section is gone can be
  // unloaded below.
  std::unordered_set<const XqFormat*> present;
  std::string sName;
  for (int32_t i = 0; i < ini.GetNumSections(); ++i) {
    if (!FormatNameOfSection(ini.GetSectionName(i), sName)) continue;
    // A new format of this name serves as the lookup key and, when none is loaded yet, becomes the
    // loaded format itself.
    auto pKey = std::make_shared<XqFormat>();
    pKey->SetName(sName.c_str());
    auto it = m_formats.FindPosition(pKey);
    if (it == m_formats.end()) {
      // New formats are read with the dictionary's default type unless the type section names one.
      pKey->Read(*ini.GetSection(i), m_cDefaultType, pCase, pEdit, pType);
      m_formats.InsertElement(pKey);
      present.insert(pKey.get());
    } else {
      // Reloaded in place: holders see the new lines; the type stays.
      if (bReload) (*it)->Read(*ini.GetSection(i), (*it)->GetType(), pCase, pEdit, nullptr);
      present.insert(it->get());
    }
  }
  // Walking from the end keeps indexes not yet visited valid as UnloadFormat erases.
  for (auto i = static_cast<int32_t>(m_formats.size()) - 1; i >= 0; --i)
    if (present.count(m_formats.at(static_cast<size_t>(i)).get()) == 0) UnloadFormat(i);
}
XQ_CATCH("LoadAllFormats(bool reload)", "XqFormatDict")

std::vector<std::string> XqFormatDict::GetAllFormatNames() const try {
  if (m_sFileName.IsEmpty())
    XqGenerateException("Cannot call GetAllFormatNames() on a dictionary without a file", "XqFormatDict");
  XqIniFile ini(m_sFileName.GetCString(), false, false, kDictOpenFlags);
  std::vector<std::string> names;
  std::string sName;
  for (int32_t i = 0; i < ini.GetNumSections(); ++i)
    if (FormatNameOfSection(ini.GetSectionName(i), sName)) names.push_back(sName);
  return names;
}
XQ_CATCH("GetAllFormatNames()", "XqFormatDict")

void XqFormatDict::GetAllFormatNames(char** pNames) const try {
  if (pNames == nullptr) XqGenerateException("Null buffer", "XqFormatDict");
  const std::vector<std::string> names = GetAllFormatNames();
  // Each name takes its bytes plus a terminator and one more terminator ends the list, so "A" and
  // "BC" need 2 + 3 + 1 = 6 bytes.
  size_t uTotal = 1;
  for (const std::string& s : names) uTotal += s.size() + 1;
  // The total must fit the int32 size that XqAlloc takes.
  if (uTotal > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    XqGenerateException("Format names of %zu bytes are too long", "XqFormatDict", uTotal);
  char* pNew = XqAlloc(static_cast<int32_t>(uTotal));
  char* p = pNew;
  for (const std::string& s : names) {
    std::memcpy(p, s.c_str(), s.size() + 1);
    p += s.size() + 1;
  }
  *p = '\0';
  // The previous *pNames goes to XqFree only after the new list is complete.
  XqFree(*pNames);
  *pNames = pNew;
}
XQ_CATCH("GetAllFormatNames(char **names)", "XqFormatDict")

std::shared_ptr<XqFormat> XqFormatDict::GetFormat(const char* sFormatName) try {
  // Already loaded formats are answered without reading the file.
  const int32_t lIndex = GetLoadedFormatIndex(sFormatName);
  if (lIndex >= 0) return m_formats[lIndex];
  return LoadFormat(sFormatName, m_cDefaultType);
}
XQ_CATCH("GetFormat(const char *sFormatName)", "XqFormatDict")

std::shared_ptr<XqFormat> XqFormatDict::GetFormat(const char* sFormatName, char cType) try {
  const int32_t lIndex = GetLoadedFormatIndex(sFormatName);
  // A type of 0 means any type, and the dictionary's default is used when loading.
  if (lIndex < 0) return LoadFormat(sFormatName, cType != 0 ? cType : m_cDefaultType);
  // A loaded format of another type is replaced by a fresh load in the requested type.
  if (cType == 0 || m_formats[lIndex]->GetType() == cType) return m_formats[lIndex];
  // A holder of the old object keeps it; the dictionary takes a fresh one.
  UnloadFormat(lIndex);
  return LoadFormat(sFormatName, cType);
}
XQ_CATCH("GetFormat(const char *sFormatName, char cType)", "XqFormatDict")

std::shared_ptr<XqFormat> XqFormatDict::GetFormat(int32_t lIndex) const try { return m_formats[lIndex]; }
XQ_CATCH("GetFormat(long lIndex)", "XqFormatDict")

const char* XqFormatDict::GetFormatName(int32_t lIndex) const try { return m_formats[lIndex]->GetName(); }
XQ_CATCH("GetFormatName(long lIndex)", "XqFormatDict")

int32_t XqFormatDict::GetLoadedFormatIndex(const char* sName) const try {
  if (sName == nullptr) return -1;
  for (size_t i = 0; i < m_formats.size(); ++i)
    if (CompareText(m_formats.at(i)->GetName(), sName, false) == 0) return static_cast<int32_t>(i);
  return -1;
}
XQ_CATCH("GetLoadedFormatIndex(const char *name)", "XqFormatDict")

std::shared_ptr<XqFormat> XqFormatDict::LoadFormat(const char* sFormatName, char cType) try {
  // A dictionary whose file does not exist yet answers "none", so that a
  // library lookup goes on to the other dictionaries.
  if (sFormatName == nullptr || m_sFileName.IsEmpty() || !XqIOInterface::Exists(m_sFileName.GetCString()))
    return nullptr;
  auto pFormat = std::make_shared<XqFormat>(sFormatName, m_sFileName.GetCString(), cType);
  // A format without lines counts as absent and is not cached, so a later lookup reads the file
  // again.
  if (pFormat->GetNumLines() == 0) return nullptr;
  auto it = m_formats.FindPosition(pFormat);
  if (it == m_formats.end()) {
    m_formats.InsertElement(pFormat);
    return pFormat;
  }
  // Same type: the shared object takes the new lines, so its holders see
  // them. Another type: a holder must not find its value read in another
  // form, so the dictionary moves to the new object.
  if ((*it)->GetType() == pFormat->GetType()) {
    **it = *pFormat;
    return *it;
  }
  *it = pFormat;
  return pFormat;
}
XQ_CATCH("LoadFormat(const char *sFormatName, char cType)", "XqFormatDict")

void XqFormatDict::UnloadFormat(int32_t lIndex) try {
  (void)m_formats[lIndex];  // range test
  // Erasing drops only the dictionary's reference; a holder's shared_ptr keeps the format alive.
  m_formats.erase(m_formats.begin() + lIndex);
}
XQ_CATCH("UnloadFormat(long lIndex)", "XqFormatDict")

// ---------------------------------------------------------------------------
// XqFormatLib

XqFormatLib::XqFormatLib(const char* sDictName, bool bFirstWins) try : m_bFirstWins(bFirstWins) {
  // The first dictionary is added with text as its default type and without loading its formats.
  if (sDictName != nullptr) AddDictionary(sDictName, false, 'A');
}
XQ_CATCH("Constructor(const char *sDictName, bool firstWins)", "XqFormatLib")

XqFormatLib::~XqFormatLib() = default;

bool XqFormatLib::AddDictionary(const char* sDictName, bool bLoadAll, char cDefaultType) try {
  XqFileName name(sDictName);
  const std::string sPath = name.GetFullPath();
  // Reserving first means the push_back below, whose argument releases the owner, does not need to
  // reallocate.
  m_dicts.reserve(m_dicts.size() + 1);
  // A missing file still gets an entry under its path, with no contents, so it answers no format;
  // the call returns false.
  if (!XqIOInterface::Exists(sPath.c_str())) {
    auto pDict = std::make_unique<XqFormatDict>(nullptr, false, cDefaultType);
    pDict->SetName(sPath.c_str());
    m_dicts.push_back(pDict.release());
    return false;
  }
  // An entry with the same full path is removed first, so adding it again moves it to the end of
  // the list.
  RemoveDictionary(sPath.c_str());
  auto pDict = std::make_unique<XqFormatDict>(sPath.c_str(), bLoadAll, cDefaultType);
  // With first-wins, older copies stay loaded, and the search order in Find decides which
  // dictionary answers.
  if (!m_bFirstWins && !m_dicts.empty()) {
    // The newest dictionary wins: older copies of its formats must not answer.
    for (const std::string& sFormat : pDict->GetAllFormatNames())
      for (XqFormatDict* pOld : m_dicts)
        for (int32_t i; (i = pOld->GetLoadedFormatIndex(sFormat.c_str())) >= 0;) pOld->UnloadFormat(i);
  }
  // Reserved again for the same reason as above before the release into push_back.
  m_dicts.reserve(m_dicts.size() + 1);
  m_dicts.push_back(pDict.release());
  return true;
}
XQ_CATCH("AddDictionary(const char *sDictName, bool loadAll, char defaultType)", "XqFormatLib")

void XqFormatLib::RemoveDictionary(const char* sUnloadName) try {
  if (sUnloadName == nullptr) return;
  // Walking backwards keeps the remaining indexes valid as entries are erased; paths compare
  // case-sensitively.
  for (auto i = static_cast<int32_t>(m_dicts.size()) - 1; i >= 0; --i)
    if (std::strcmp(m_dicts.at(static_cast<size_t>(i))->GetName(), sUnloadName) == 0) RemoveDictionary(i);
}
XQ_CATCH("RemoveDictionary(const char *sUnloadName)", "XqFormatLib")

void XqFormatLib::RemoveDictionary(int32_t lDictIndex) try {
  XqFormatDict* pDict = m_dicts[lDictIndex];
  // The vector holds owning raw pointers, so the dictionary is deleted after its slot is erased.
  m_dicts.erase(m_dicts.begin() + lDictIndex);
  delete pDict;
}
XQ_CATCH("RemoveDictionary(long lDictIndex)", "XqFormatLib")

XqFormatDict* XqFormatLib::GetDictionary(int32_t lDictIndex) const try { return m_dicts[lDictIndex]; }
XQ_CATCH("GetDictionary(long lDictIndex)", "XqFormatLib")

const char* XqFormatLib::GetDictionaryName(int32_t lDictIndex) const try { return m_dicts[lDictIndex]->GetName(); }
XQ_CATCH("GetDictionaryName(long lDictIndex)", "XqFormatLib")

std::shared_ptr<XqFormat> XqFormatLib::Find(const char* sFormatName, char cType, bool bTyped) {
  if (sFormatName == nullptr) return nullptr;
  // A dictionary that already has the format loaded answers first, in list order, whatever
  // bFirstWins says.
  for (XqFormatDict* pDict : m_dicts)
    if (pDict->GetLoadedFormatIndex(sFormatName) >= 0)
      return bTyped ? pDict->GetFormat(sFormatName, cType) : pDict->GetFormat(sFormatName);
  const size_t uCount = m_dicts.size();
  for (size_t k = 0; k < uCount; ++k) {
    // Only then are the files read in precedence order: with three dictionaries and first-wins
    // off, indexes 2, 1 and 0 are tried.
    XqFormatDict* pDict = m_dicts.at(m_bFirstWins ? k : uCount - 1 - k);
    std::shared_ptr<XqFormat> pFormat = bTyped ? pDict->GetFormat(sFormatName, cType) : pDict->GetFormat(sFormatName);
    // A dictionary without a file or without the format gives null, and the next one is tried.
    if (pFormat) return pFormat;
  }
  return nullptr;
}

// Type 0 asks for the format in whatever type it is loaded or defaults to.
std::shared_ptr<XqFormat> XqFormatLib::GetFormat(const char* sFormatName) try { return Find(sFormatName, 0, false); }
XQ_CATCH("GetFormat(const char *sFormatName)", "XqFormatLib")

std::shared_ptr<XqFormat> XqFormatLib::GetFormat(const char* sFormatName, char cType) try {
  return Find(sFormatName, cType, true);
}
XQ_CATCH("GetFormat(const char *sFormatName, char cType)", "XqFormatLib")

// ---------------------------------------------------------------------------
// The process-wide library

namespace {
// Constant-initialised; destroyed at exit should the shut-down not run.
std::unique_ptr<XqFormatLib> g_pFormatLib;
}  // namespace

XqFormatLib* XqCreateFormatLib() try {
  // The old library is destroyed before the new one is built; pointers returned earlier no longer
  // refer to a library.
  g_pFormatLib.reset();
  g_pFormatLib = std::make_unique<XqFormatLib>(nullptr, true);
  return g_pFormatLib.get();
}
XQ_CATCH("XqCreateFormatLib()", "XqFormatLib")

XqFormatLib* XqGetFormatLib() { return g_pFormatLib.get(); }

// Pointers from XqCreateFormatLib or XqGetFormatLib no longer refer to a library after this call.
void XqDeleteFormatLib() { g_pFormatLib.reset(); }
