// The fixed-width text record: typed access to fixed columns of one line.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <string>

#include "txdfile.h"
#include "xqblob.h"
#include "xqdatetime.h"
#include "xqstream.h"

namespace {

// Class name passed with every exception raised in this file.
constexpr const char* kClass = "TXDRec";

// The six C-locale white-space characters, tested directly so the result does not depend on the
// current locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Leading white space, an optional sign, then decimal digits accumulated in
// 32 bits (wrapping); anything after the digits is ignored, no digits read 0.
int32_t ParseLong(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && IsSpace(t[i])) ++i;
  bool bNegative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) bNegative = t[i++] == '-';
  uint32_t ul = 0;
  // Unsigned arithmetic makes overflow wrap instead of being undefined: "4294967297" accumulates
  // to 1.
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) ul = ul * 10u + static_cast<uint32_t>(t[i] - '0');
  // Negation in unsigned form: "-5" gives 2^32 - 5, which the cast turns into -5, and
  // "-2147483648" lands exactly on INT32_MIN.
  if (bNegative) ul = 0u - ul;
  return static_cast<int32_t>(ul);
}

// The decimal reading of the text in the C locale, whatever the user's.
double ParseNumber(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && IsSpace(t[i])) ++i;
  // std::from_chars accepts no leading '+', so it is skipped here; a '-' is left for from_chars to
  // read.
  if (i < t.size() && t[i] == '+') ++i;
  double d = 0.0;
  // The general format takes both fixed and scientific notation, and from_chars never consults the
  // locale; text after the number is ignored.
  const auto result = std::from_chars(t.data() + i, t.data() + t.size(), d, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the nearest the type can hold.
    const bool bNegative = i < t.size() && t[i] == '-';
    std::string_view digits = t.substr(i + (bNegative ? 1 : 0));
    const size_t e = digits.find_first_of("eE");
    // A negative exponent marks an underflow, so "1e-400" reads 0.0 while "1e400" reads HUGE_VAL,
    // each with the sign of the text.
    const bool bTiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
    d = bTiny ? 0.0 : HUGE_VAL;
    if (bNegative) d = -d;
  } else if (result.ec != std::errc()) {
    // Text with no number at all, such as "abc" or a lone "-", reads 0.0.
    d = 0.0;
  }
  return d;
}

// Decimal text of any 64-bit value; 24 bytes hold the 20 characters of INT64_MIN.
std::string Decimal(int64_t ll) {
  char s[24];
  const auto result = std::to_chars(s, s + sizeof s, ll);
  return std::string(s, result.ptr);
}

// The alphabet of scrambled bytes: every byte value but NUL, LF and CR.
constexpr uint32_t kAlphabet = 253;
bool IsReserved(unsigned char c) { return c == 0 || c == '\n' || c == '\r'; }
// Maps each byte that is not reserved onto 0..252 by counting the reserved values below it: 1
// gives 0, 11 gives 9, 14 gives 11, 255 gives 252.
uint32_t AlphabetIndex(unsigned char c) { return c - (c > 0) - (c > '\n') - (c > '\r'); }
// Inverse of AlphabetIndex, stepping over NUL, LF and CR: 9 gives 11, 11 gives 14, 252 gives 255.
unsigned char AlphabetByte(uint32_t ul) {
  unsigned c = ul + 1;  // past NUL
  if (c >= '\n') ++c;
  if (c >= '\r') ++c;
  return static_cast<unsigned char>(c);
}

// A reflection within the alphabet, shifted by the key: its own inverse.
void Substitute(unsigned char* p, uint32_t ulLength, const unsigned char* k, size_t ulKey) {
  for (uint32_t i = 0; i < ulLength; ++i) {
    if (IsReserved(p[i])) continue;
    // Key bytes 253, 254 and 255 reduce to shifts 0, 1 and 2.
    const uint32_t ulShift = k[i % ulKey] % kAlphabet;
    // Index x becomes (s + 252 - x) mod 253, and applying it twice gives x back, so the same call
    // scrambles and unscrambles; with shift 0, byte 1 (index 0) becomes byte 255. Reserved bytes
    // are skipped above, so no scrambled byte is ever NUL, LF or CR and line ends survive.
    p[i] = AlphabetByte((ulShift + kAlphabet - 1 - AlphabetIndex(p[i])) % kAlphabet);
  }
}

// Exchanges byte j and byte j + d for j = 0, d + 1, 2(d + 1), ... below
// length - d, as the library's scrambler does; each pass is its own inverse.
template <class T>
void ExchangePass(T* p, uint32_t ulLength, uint32_t d) {
  // The step d + 1 exceeds d, so the swapped pairs never overlap; with d = 1 and length 5 the pass
  // swaps (0,1) and (2,3) and leaves byte 4, and with d = 2 and length 7 it swaps (0,2) and (3,5).
  for (uint32_t j = 0; j + d < ulLength; j += d + 1) std::swap(p[j], p[j + d]);
}

void CheckKey(const char* pText, const char* sKey) {
  // Both scrambler entry points raise here; a non-empty key also keeps the i % ulKey in Substitute
  // from dividing by zero.
  if (pText == nullptr || sKey == nullptr) XqGenerateException("Invalid (null) parameter", kClass);
  if (*sKey == '\0') XqGenerateException("Invalid (empty) key", kClass);
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------

TXDRec::TXDRec(vecXqFields* pFields, XqBlobFile* pBlobFile, int16_t sLineLength, int16_t sEolType) try
    : XqFileRecord(pFields, pBlobFile), m_sEolType(sEolType) {
  // 1 ends each line with CR, 2 with LF and 3 with CR LF, as written below.
  if (sEolType < 1 || sEolType > 3) XqGenerateException("Invalid EOL flag", kClass);
  const int32_t lTerminator = sEolType == 3 ? 2 : 1;
  if (sLineLength < lTerminator)
    XqGenerateException("Invalid line length %d for a line ended by %d bytes", kClass, static_cast<int>(sLineLength),
                        static_cast<int>(lTerminator));
  // m_line holds the whole line, terminator included; the text bytes start as NUL until Clear or a
  // read fills them. A line length of 10 with type 3 leaves 8 text bytes before "\r\n".
  m_line.assign(static_cast<size_t>(sLineLength), '\0');
  if (sEolType == 3) {
    m_line[m_line.size() - 2] = '\r';
    m_line[m_line.size() - 1] = '\n';
  } else {
    m_line.back() = sEolType == 1 ? '\r' : '\n';
  }
}
XQ_CATCH("Constructor", kClass)

TXDRec::~TXDRec() = default;

// The copy carries the line bytes and the end-of-line type of this record.
TXDRec* TXDRec::Clone() const try { return new TXDRec(*this); }
XQ_CATCH("Clone()", kClass)

void TXDRec::Clear() try {
  // Only the bytes before the trailing run of CR and LF are blanked, so the terminator set by the
  // constructor stays in place.
  size_t ulEnd = m_line.size();
  while (ulEnd > 0 && (m_line[ulEnd - 1] == '\r' || m_line[ulEnd - 1] == '\n')) --ulEnd;
  std::fill(m_line.begin(), m_line.begin() + static_cast<std::ptrdiff_t>(ulEnd), ' ');
}
XQ_CATCH("Clear()", kClass)

// ---- Fields ------------------------------------------------------------------------------

TXDRec::Span TXDRec::FieldSpan(uint16_t uwField) const {
  const XqField& field = *GetFieldDef(uwField);
  const uint32_t ulOffset = field.GetByteOffset();
  // A negative field length counts as zero columns.
  const uint32_t ulLength = static_cast<uint32_t>(std::max<int16_t>(field.GetLength(), 0));
  const uint32_t ulText = TextLength();
  // Columns past the record text (a line shorter than the structure's
  // record length) read as blanks and take no text.
  const uint32_t ulVisible = ulOffset >= ulText ? 0 : std::min(ulLength, ulText - ulOffset);
  return {ulOffset, ulLength, ulVisible};
}

std::string_view TXDRec::TrimmedText(uint16_t uwField) const {
  const Span span = FieldSpan(uwField);
  // Only trailing blanks are removed; leading blanks stay part of the text.
  std::string_view t(m_line.data() + span.ulOffset, span.ulVisible);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

char* TXDRec::GetAlpha(uint16_t uwField, char* sBuffer, uint32_t ulSize, bool bTrim) const try {
  const Span span = FieldSpan(uwField);
  // The buffer must take the full field length plus a NUL even when part of the field lies past
  // the text; that part is filled with blanks below.
  if (span.ulLength + 1 > ulSize)
    XqGenerateException("Buffer %d too small in GetAlpha() of TXDRec; need buffer length of %d", kClass,
                        static_cast<int>(ulSize), static_cast<int>(span.ulLength + 1));
  if (sBuffer == nullptr) XqGenerateException("Invalid (null) buffer in GetAlpha()", kClass);
  std::memcpy(sBuffer, m_line.data() + span.ulOffset, span.ulVisible);
  std::memset(sBuffer + span.ulVisible, ' ', span.ulLength - span.ulVisible);
  uint32_t ulEnd = span.ulLength;
  // Trimming removes trailing blanks only, including the padding of invisible columns.
  if (bTrim)
    while (ulEnd > 0 && sBuffer[ulEnd - 1] == ' ') --ulEnd;
  sBuffer[ulEnd] = '\0';
  return sBuffer;
}
XQ_CATCH("GetAlpha()", kClass)

void TXDRec::GetBinary(uint16_t uwField, void*) const try {
  // The field number is looked up first, and the call then raises whatever the field's type.
  GetFieldDef(uwField);
  XqGenerateException("TXDFiles do not support BINARY fields", kClass);
}
XQ_CATCH("GetBinary()", kClass)

void TXDRec::PutBinary(uint16_t uwField, const void*) try {
  GetFieldDef(uwField);
  XqGenerateException("TXDFiles do not support BINARY fields", kClass);
}
XQ_CATCH("PutBinary()", kClass)

bool TXDRec::GetIsBlank(uint16_t uwField) const try { return TrimmedText(uwField).empty(); }
XQ_CATCH("GetIsBlank()", kClass)

bool TXDRec::GetBoolean(uint16_t uwField) const try {
  const std::string_view t = TrimmedText(uwField);
  // Any text not starting with '0' is true: "0" and "00" read false, while "1", "Y" and " 0" read
  // true, the last because leading blanks are kept.
  return !t.empty() && t[0] != '0';
}
XQ_CATCH("GetBoolean()", kClass)

int32_t TXDRec::GetLong(uint16_t uwField) const try {
  const std::string_view t = TrimmedText(uwField);
  // A blank field reads INT32_MIN, apart from a field holding 0.
  return t.empty() ? INT32_MIN : ParseLong(t);
}
XQ_CATCH("GetLong()", kClass)

int16_t TXDRec::GetShort(uint16_t uwField) const try {
  const std::string_view t = TrimmedText(uwField);
  // A blank field reads -32768; other text keeps the low 16 bits of the 32-bit reading, so "70000"
  // gives 4464.
  return t.empty() ? static_cast<int16_t>(-32768) : static_cast<int16_t>(ParseLong(t));
}
XQ_CATCH("GetShort()", kClass)

uint32_t TXDRec::GetUnsignedLong(uint16_t uwField) const try {
  const std::string_view t = TrimmedText(uwField);
  // "-1" reads 4294967295, the inverse of PutUnsignedLong; a blank field reads 0 like a field
  // holding "0".
  return t.empty() ? 0u : static_cast<uint32_t>(ParseLong(t));
}
XQ_CATCH("GetUnsignedLong()", kClass)

uint16_t TXDRec::GetUnsignedShort(uint16_t uwField) const try {
  const std::string_view t = TrimmedText(uwField);
  return t.empty() ? static_cast<uint16_t>(0) : static_cast<uint16_t>(ParseLong(t));
}
XQ_CATCH("GetUnsignedShort()", kClass)

double TXDRec::GetNumber(uint16_t uwField) const try {
  const std::string_view t = TrimmedText(uwField);
  // A blank field reads -1e30.
  return t.empty() ? -1e30 : ParseNumber(t);
}
XQ_CATCH("GetNumber()", kClass)

XqDate& TXDRec::GetDate(uint16_t uwField, XqDate& date) const try {
  char s[9];
  const Span span = FieldSpan(uwField);
  if (TrimmedText(uwField).empty()) {
    // A date holds digits only: a blank field reads as the default date.
    date = XqDate();
    return date;
  }
  // At most 8 characters are taken; a shorter or partly visible field is padded with blanks in s
  // before 8 digits are set from position 0 of the timestamp.
  const uint32_t n = std::min<uint32_t>(span.ulLength, 8);
  std::memset(s, ' ', sizeof s);
  std::memcpy(s, m_line.data() + span.ulOffset, std::min(n, span.ulVisible));
  date.GetTimestamp().SetDigits(0, s, 8);
  return date;
}
XQ_CATCH("GetDate()", kClass)

XqTime& TXDRec::GetTime(uint16_t uwField, XqTime& time) const try {
  char s[9];
  const Span span = FieldSpan(uwField);
  if (TrimmedText(uwField).empty()) {
    // A blank field writes nine '0' digits from position 8 of the time's timestamp rather than
    // assigning a default time.
    time.GetTimestamp().SetDigits(8, "000000000", 9);
    return time;
  }
  std::memset(s, ' ', sizeof s);
  // Up to 9 characters go to positions 8 onward of the timestamp, after its 8 date digits.
  std::memcpy(s, m_line.data() + span.ulOffset, std::min<uint32_t>({span.ulLength, span.ulVisible, 9}));
  time.GetTimestamp().SetDigits(8, s, 9);
  return time;
}
XQ_CATCH("GetTime()", kClass)

XqTimestamp& TXDRec::GetTimestamp(uint16_t uwField, XqTimestamp& timestamp) const try {
  char s[17];
  const Span span = FieldSpan(uwField);
  if (TrimmedText(uwField).empty()) {
    timestamp = XqTimestamp();
    return timestamp;
  }
  std::memset(s, ' ', sizeof s);
  std::memcpy(s, m_line.data() + span.ulOffset, std::min<uint32_t>({span.ulLength, span.ulVisible, 17}));
  // All 17 digits of the timestamp come from the field, padded with blanks when it is shorter.
  timestamp.SetDigits(0, s, 17);
  return timestamp;
}
XQ_CATCH("GetTimestamp()", kClass)

void TXDRec::PutBlank(uint16_t uwField) try {
  const Span span = FieldSpan(uwField);
  // Only the visible columns exist in m_line, so only they are blanked.
  std::memset(m_line.data() + span.ulOffset, ' ', span.ulVisible);
}
XQ_CATCH("PutBlank()", kClass)

void TXDRec::StoreText(uint16_t uwField, std::string_view text) {
  // A CR or LF inside a field would end the line early when the file is read back.
  if (text.find_first_of("\r\n") != std::string_view::npos)
    XqGenerateException("TXD files do not support embedded returns in ALPHA fields", kClass);
  const Span span = FieldSpan(uwField);
  // The field is blanked before the length checks, so a refused text still leaves the field blank.
  std::memset(m_line.data() + span.ulOffset, ' ', span.ulVisible);
  // Text longer than the field's columns is refused.
  if (text.size() > span.ulLength) {
    const std::string sText(text);
    XqGenerateException("String \"%s\" of length %d too large in PutAlpha() of TXDRec; max length %d", kClass,
                        sText.c_str(), static_cast<int>(text.size()), static_cast<int>(span.ulLength));
  }
  // Text that fits the field but reaches into columns past the record text is refused as well.
  if (text.size() > span.ulVisible)
    XqGenerateException("Field \"%s\" reaches past the record text of %u characters", kClass,
                        GetFieldDef(uwField)->GetName(), TextLength());
  std::memcpy(m_line.data() + span.ulOffset, text.data(), text.size());
}

void TXDRec::PutAlpha(uint16_t uwField, const char* sText) try {
  // A null text stores nothing, leaving the field blank.
  StoreText(uwField, sText != nullptr ? std::string_view(sText) : std::string_view());
}
XQ_CATCH("PutAlpha()", kClass)

void TXDRec::PutBoolean(uint16_t uwField, bool bValue) try { StoreText(uwField, bValue ? "1" : "0"); }
XQ_CATCH("PutBoolean()", kClass)

void TXDRec::PutLong(uint16_t uwField, int32_t lValue) try { StoreText(uwField, Decimal(lValue)); }
XQ_CATCH("PutLong()", kClass)

void TXDRec::PutShort(uint16_t uwField, int16_t sValue) try { StoreText(uwField, Decimal(sValue)); }
XQ_CATCH("PutShort()", kClass)

void TXDRec::PutUnsignedShort(uint16_t uwField, uint16_t uwValue) try { StoreText(uwField, Decimal(uwValue)); }
XQ_CATCH("PutUnsignedShort()", kClass)

void TXDRec::PutUnsignedLong(uint16_t uwField, uint32_t ulValue) try {
  // The 32 bits as a signed number: 4294967295 is stored as -1.
  StoreText(uwField, Decimal(static_cast<int32_t>(ulValue)));
}
XQ_CATCH("PutUnsignedLong()", kClass)

void TXDRec::PutNumber(uint16_t uwField, double dValue) try {
  const XqField& field = *GetFieldDef(uwField);
  // More decimals than the field has columns can never fit; the text is
  // refused by its length either way.
  const int iDecimals = std::clamp<int>(field.GetPrecision(), 0, std::max<int>(field.GetLength(), 0) + 1);
  // 330 bytes cover the 309 integer digits of the largest double plus sign and point; the decimals
  // add their own count. With precision 2, 3.14159 becomes "3.14".
  std::string s(330 + static_cast<size_t>(iDecimals), '\0');
  const auto result = std::to_chars(s.data(), s.data() + s.size(), dValue, std::chars_format::fixed, iDecimals);
  // The string is cut to the characters to_chars wrote.
  s.resize(static_cast<size_t>(result.ptr - s.data()));
  StoreText(uwField, s);
}
XQ_CATCH("PutNumber()", kClass)

void TXDRec::PutDate(uint16_t uwField, const XqDate& date) try {
  // The first 8 characters of the timestamp text are its date digits.
  StoreText(uwField, std::string_view(date.GetTimestamp().GetCString(), 8));
}
XQ_CATCH("PutDate()", kClass)

void TXDRec::PutTime(uint16_t uwField, const XqTime& time) try {
  const Span span = FieldSpan(uwField);
  // Unlike the other setters this copies directly, without blanking or a length check: a 6-column
  // field receives the first 6 of the 9 time digits.
  std::memcpy(m_line.data() + span.ulOffset, time.GetTimestamp().GetCString() + 8,
              std::min<uint32_t>({span.ulVisible, span.ulLength, 9}));
}
XQ_CATCH("PutTime()", kClass)

void TXDRec::PutTimestamp(uint16_t uwField, const XqTimestamp& timestamp) try {
  const Span span = FieldSpan(uwField);
  // Likewise copies up to 17 timestamp characters directly, as many as the field and the visible
  // text allow.
  std::memcpy(m_line.data() + span.ulOffset, timestamp.GetCString(),
              std::min<uint32_t>({span.ulVisible, span.ulLength, 17}));
}
XQ_CATCH("PutTimestamp()", kClass)

// ---- BLOB fields -------------------------------------------------------------------------

int32_t TXDRec::GetBLOBIndex(uint16_t uwField) const try {
  // Only a blob field's leading digits are a blob number.
  TypedField(uwField, "B", "GetBLOBIndex", kClass);
  // A blob field holds the blob number in its first 8 columns and may hold inline text after them.
  std::string_view t = TrimmedText(uwField);
  t = t.substr(0, 8);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  // No number reads 0, which GetBLOB takes as no blob in the blob file; "12      hello" reads 12.
  return t.empty() ? 0 : ParseLong(t);
}
XQ_CATCH("GetBLOBIndex()", kClass)

void TXDRec::PutBLOBIndex(uint16_t uwField, int32_t lId) try {
  TypedField(uwField, "B", "PutBLOBIndex", kClass);
  // Only ids of 0 to 99999999 fit the 8 columns of the number.
  if (lId > 99999999 || lId < 0)
    XqGenerateException("BLOB id %d has more than the 8 digits a TXD field holds", kClass, static_cast<int>(lId));
  // The number's 8 characters, then the inline start of the text as it was.
  std::string_view t = TrimmedText(uwField);
  std::string sText = Decimal(lId);
  sText.resize(8, ' ');
  // Text after column 8 is kept, so only the number changes.
  if (t.size() > 8) sText.append(t.substr(8));
  while (sText.size() > 8 && sText.back() == ' ') sText.pop_back();
  StoreText(uwField, sText);
}
XQ_CATCH("PutBLOBIndex()", kClass)

XqBlob& TXDRec::GetBLOB(uint16_t uwField, XqBlob& blob) const try {
  TypedField(uwField, "B", "GetBLOB", kClass);
  if (GetBlobFile() == nullptr) XqGenerateException("No BLOB file pointer available.", kClass);
  // A positive id fetches the blob from the blob file; 0 means the field's own inline text is the
  // blob.
  const int32_t lId = GetBLOBIndex(uwField);
  if (lId > 0) {
    GetBlobFile()->GetBlob(lId, blob);
    return blob;
  }
  std::string_view t = TrimmedText(uwField);
  // The inline text is whatever follows the 8 columns of the number.
  t = t.size() > 8 ? t.substr(8) : std::string_view();
  if (t.empty()) {
    // No inline text gives an empty blob.
    blob.SetBlob(nullptr, 0);
  } else {
    // The inline text with its terminating NUL.
    std::string s(t);
    // The blob's size counts the terminating NUL, so "hello" gives a size of 6.
    blob.SetBlob(s.c_str(), static_cast<uint32_t>(s.size() + 1));
  }
  return blob;
}
XQ_CATCH("GetBLOB()", kClass)

void TXDRec::PutBLOB(uint16_t uwField, const XqBlob& blob) try {
  TypedField(uwField, "B", "PutBLOB", kClass);
  XqBlobFile* pStore = GetBlobFile();
  if (pStore == nullptr) XqGenerateException("No BLOB file pointer available.", kClass);
  // An empty blob blanks the field, which then reads back as id 0 with no inline text.
  if (blob.GetSize() == 0) {
    PutBlank(uwField);
    return;
  }
  const Span span = FieldSpan(uwField);
  // The field needs its 8 columns for the number before any inline text.
  if (span.ulLength < 8)
    XqGenerateException("BLOB field \"%s\" has %u characters; it needs at least 8", kClass,
                        GetFieldDef(uwField)->GetName(), span.ulLength);
  const uint32_t ulRoom = span.ulLength - 8;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(blob.GetData());
  // Only the first min(size, room) bytes are scanned for printable ASCII, 0x20 to 0x7E.
  const uint32_t ulScan = std::min(blob.GetSize(), ulRoom);
  uint32_t ulPrintable = 0;
  while (ulPrintable < ulScan && p[ulPrintable] >= 0x20 && p[ulPrintable] < 0x7F) ++ulPrintable;
  // True when a byte outside printable ASCII lies within the scanned part.
  const bool bFound = ulPrintable < ulScan;
  // Trailing blanks of an inline text would be lost to the trimming of the
  // field: such a blob goes to the blob file too.
  const bool bTrailingBlank = p[blob.GetSize() - 1] == ' ';
  int32_t lId = 0;
  // The blob goes to the blob file when it holds an unprintable byte within the room, needs at
  // least all the room, or ends in a blank; otherwise the id stays 0 and the whole blob is inline.
  // With room 12, "hello" is stored as "0       hello".
  if (bFound || blob.GetSize() >= ulRoom || bTrailingBlank) {
    // The store takes ownership of the copy, also when it fails.
    lId = pStore->AddBlob(new XqBlob(blob));
    if (lId > 99999999 || lId < 0)
      XqGenerateException("BLOB id %d has more than the 8 digits a TXD field holds", kClass, static_cast<int>(lId));
  }
  std::string sText = Decimal(lId);
  sText.resize(8, ' ');
  // A field with a blob-file id also carries the blob's printable prefix, which never exceeds the
  // room.
  if (lId > 0)
    sText.append(blob.GetData(), bFound ? ulPrintable : std::min(ulRoom, ulPrintable));
  else
    sText.append(blob.GetData(), blob.GetSize());
  while (sText.size() > 8 && sText.back() == ' ') sText.pop_back();
  // StoreText still refuses the text if the field reaches past the record text.
  StoreText(uwField, sText);
}
XQ_CATCH("PutBLOB()", kClass)

// ---- Whole records -----------------------------------------------------------------------

void TXDRec::GetAllFields(char** psTexts, uint16_t usCount, uint16_t usFirst, uint32_t ulSize) try {
  const int32_t lFields = GetFieldCount();
  // A count of 0 means every field from usFirst to the last.
  const int32_t lEnd = usCount == 0 ? lFields : static_cast<int32_t>(usFirst) + usCount;
  if (usCount != 0 && lFields < lEnd) XqGenerateException("Attempt to GetFields past end of record", "XqFileRecord");
  // psTexts is indexed by field number, so entry usFirst receives field usFirst; each buffer holds
  // ulSize bytes and is trimmed.
  for (int32_t i = usFirst; i < lEnd; ++i) GetAlpha(static_cast<uint16_t>(i), psTexts[i], ulSize, true);
}
XQ_CATCH("GetAllFields()", kClass)

void TXDRec::PutAllFields(const char* const* psTexts, uint16_t usCount, uint16_t usFirst) try {
  const int32_t lFields = GetFieldCount();
  const int32_t lEnd = usCount == 0 ? lFields : static_cast<int32_t>(usFirst) + usCount;
  if (usCount != 0 && lFields < lEnd) XqGenerateException("Attempt to PutFields past end of record", "XqFileRecord");
  // Same indexing as GetAllFields; each text goes through PutAlpha and its checks.
  for (int32_t i = usFirst; i < lEnd; ++i) PutAlpha(static_cast<uint16_t>(i), psTexts[i]);
}
XQ_CATCH("PutAllFields()", kClass)

void TXDRec::ReadFromBuffer(const char* pSource) try {
  if (pSource == nullptr) XqGenerateException("Invalid (null) buffer in ReadFromBuffer()", kClass);
  // Only the text bytes are copied; the terminator in m_line is left as it is. The source must
  // hold TextLength bytes.
  std::memcpy(m_line.data(), pSource, TextLength());
}
XQ_CATCH("ReadFromBuffer()", kClass)

void TXDRec::WriteToBuffer(char* pDestination) const try {
  if (pDestination == nullptr) XqGenerateException("Invalid (null) buffer in WriteToBuffer()", kClass);
  std::memcpy(pDestination, m_line.data(), TextLength());
}
XQ_CATCH("WriteToBuffer()", kClass)

void TXDRec::ReadRecord(XqInputStreamInterface& in, const char* sKey) try {
  // The whole line is read, terminator included, but only its text part is unscrambled, so the
  // terminator stays plain.
  in.Read(m_line.data(), static_cast<uint32_t>(m_line.size()), true);
  if (sKey != nullptr && *sKey != '\0') UnscrambleText(m_line.data(), TextLength(), sKey);
}
XQ_CATCH("ReadRecord()", kClass)

void TXDRec::WriteRecord(XqOutputStreamInterface& out, const char* sKey) const try {
  // Without a key the line is written exactly as held.
  if (sKey == nullptr || *sKey == '\0') {
    out.Write(m_line.data(), static_cast<uint32_t>(m_line.size()));
    return;
  }
  // A copy is scrambled so the record in memory stays plain.
  std::vector<char> copy(m_line);
  ScrambleText(copy.data(), TextLength(), sKey);
  out.Write(copy.data(), static_cast<uint32_t>(copy.size()));
}
XQ_CATCH("WriteRecord()", kClass)

// ---- The scrambler -----------------------------------------------------------------------

void TXDRec::ScrambleText(char* pText, uint32_t ulLength, const char* sKey) {
  CheckKey(pText, sKey);
  auto* p = reinterpret_cast<unsigned char*>(pText);
  const auto* k = reinterpret_cast<const unsigned char*>(sKey);
  const size_t ulKey = std::strlen(sKey);
  Substitute(p, ulLength, k, ulKey);
  // The substitution comes first, then one exchange pass for each d from 1 to min(key length, text
  // length) - 1: a key of 3 bytes gives passes 1 and 2.
  for (size_t d = 1; d < ulKey && d < ulLength; ++d) ExchangePass(p, ulLength, static_cast<uint32_t>(d));
}

void TXDRec::UnscrambleText(char* pText, uint32_t ulLength, const char* sKey) {
  CheckKey(pText, sKey);
  auto* p = reinterpret_cast<unsigned char*>(pText);
  const auto* k = reinterpret_cast<const unsigned char*>(sKey);
  const size_t ulKey = std::strlen(sKey);
  // Undoes ScrambleText in reverse order: the passes from the largest d down to 1, each its own
  // inverse, then the substitution, which is its own inverse too. A key of 3 bytes runs pass 2,
  // then pass 1.
  for (size_t d = std::min<size_t>(ulKey, ulLength); d-- > 1;) ExchangePass(p, ulLength, static_cast<uint32_t>(d));
  Substitute(p, ulLength, k, ulKey);
}

// ---- A change of key -----------------------------------------------------------------------

TXDRekey::TXDRekey(uint32_t ulLength, const char* sOldKey, const char* sNewKey) try {
  // A null key counts as empty, and an empty key here means that side is plain: no passes and no
  // substitution.
  const std::string sOld = sOldKey != nullptr ? sOldKey : "";
  const std::string sNew = sNewKey != nullptr ? sNewKey : "";
  // Where ScrambleText's exchange passes take each byte from: after them,
  // byte j holds the substituted byte at moved[j].
  auto moved = [ulLength](const std::string& sKey) {
    std::vector<uint32_t> at(ulLength);
    std::iota(at.begin(), at.end(), 0u);
    // Applying the passes to the identity indices records, for each position, the index its byte
    // came from.
    for (size_t d = 1; d < sKey.size() && d < ulLength; ++d) ExchangePass(at.data(), ulLength, static_cast<uint32_t>(d));
    return at;
  };
  const std::vector<uint32_t> oldMoved = moved(sOld);
  const std::vector<uint32_t> newMoved = moved(sNew);
  std::vector<uint32_t> oldFrom(ulLength);  // where the old text holds plain byte i
  // Inverts the old permutation, so oldFrom[i] is where plain byte i sits in the old scrambled
  // text.
  for (uint32_t j = 0; j < ulLength; ++j) oldFrom[oldMoved[j]] = j;
  // Substitute's mapping of one byte under a key's byte (-1: no key).
  auto substitute = [](int iKey, unsigned c) {
    // Mirrors Substitute for one byte, leaving reserved bytes and the no-key case unchanged.
    if (iKey < 0 || IsReserved(static_cast<unsigned char>(c))) return static_cast<unsigned char>(c);
    const uint32_t ulShift = static_cast<uint32_t>(iKey) % kAlphabet;
    return AlphabetByte((ulShift + kAlphabet - 1 - AlphabetIndex(static_cast<unsigned char>(c))) % kAlphabet);
  };
  // One table per pair of key bytes met: plain byte i of the text is
  // substituted under old key byte i % old length, and again under the new.
  std::map<std::pair<int, int>, uint32_t> tables;
  m_source.resize(ulLength);
  m_table.resize(ulLength);
  for (uint32_t j = 0; j < ulLength; ++j) {
    // Output position j receives plain byte i, read at oldFrom[i] in the old text and mapped by
    // the table for the key bytes at i.
    const uint32_t i = newMoved[j];
    const int iOld = sOld.empty() ? -1 : static_cast<unsigned char>(sOld[i % sOld.size()]);
    const int iNew = sNew.empty() ? -1 : static_cast<unsigned char>(sNew[i % sNew.size()]);
    // Tables are shared by key-byte pair, each added as 256 bytes at the current end of m_bytes;
    // keys of 3 and 4 bytes meet at most 12 pairs, so at most 12 * 256 bytes.
    auto [it, bAdded] = tables.emplace(std::pair(iOld, iNew), static_cast<uint32_t>(m_bytes.size()));
    if (bAdded)
      for (unsigned c = 0; c < 256; ++c) m_bytes.push_back(substitute(iNew, substitute(iOld, c)));
    m_source[j] = oldFrom[i];
    m_table[j] = it->second;
  }
  // Scratch space for ApplyLines, which sizes it for its groups.
  m_old.resize(ulLength);
}
XQ_CATCH("Constructor", "TXDRekey")

namespace {

// Column j of g lines, stride bytes apart: each byte through its table from
// the old text's byte at pFrom. Unrolled for a whole group.
template <uint32_t G>
void RekeyColumns(unsigned char* p, const unsigned char* pOld, size_t n, size_t stride, const uint32_t* pSource,
                  const uint32_t* pTable, const unsigned char* pBytes, uint32_t g) {
  for (size_t j = 0; j < n; ++j) {
    const unsigned char* pTab = pBytes + pTable[j];
    const unsigned char* pFrom = pOld + pSource[j];
    unsigned char* pTo = p + j;
    if constexpr (G > 0) {
      // A fixed G makes the inner count known at compile time; G = 0 falls back to the count g
      // passed at run time.
      for (uint32_t k = 0; k < G; ++k) pTo[k * stride] = pTab[pFrom[k * stride]];
    } else {
      for (uint32_t k = 0; k < g; ++k) pTo[k * stride] = pTab[pFrom[k * stride]];
    }
  }
}

}  // namespace

void TXDRekey::ApplyLines(char* pFirst, uint32_t ulLines, uint32_t ulStride) {
  const size_t n = m_source.size();
  // No text or no lines leaves the buffer unchanged.
  if (n == 0 || ulLines == 0) return;
  // Several lines must lie at least one text length apart.
  if (ulLines > 1 && ulStride < n) XqGenerateException("Lines of %u bytes hold no text of %u", "TXDRekey", ulStride,
                                                       static_cast<uint32_t>(n));
  // Lines a few at a time, each column's table and source looked up once
  // for all of them.
  constexpr uint32_t kGroup = 16;
  // With a single line the stride is never used to step, so the text length serves.
  const size_t stride = ulLines > 1 ? ulStride : n;
  // The scratch buffer holds one group of up to 16 lines.
  m_old.resize(stride * std::min(ulLines, kGroup));
  for (uint32_t ulDone = 0; ulDone < ulLines;) {
    const uint32_t g = std::min(kGroup, ulLines - ulDone);
    auto* p = reinterpret_cast<unsigned char*>(pFirst) + ulDone * stride;
    // The group's old bytes are copied first, since rewriting in place would overwrite bytes other
    // columns still read; (g - 1) * stride + n stops at the last line's text, e.g. 15 * 82 + 80 =
    // 1310 bytes.
    std::memcpy(m_old.data(), p, (g - 1) * stride + n);
    // Full groups of 16 use the unrolled form and the last partial group the counted form.
    if (g == kGroup)
      RekeyColumns<kGroup>(p, m_old.data(), n, stride, m_source.data(), m_table.data(), m_bytes.data(), g);
    else
      RekeyColumns<0>(p, m_old.data(), n, stride, m_source.data(), m_table.data(), m_bytes.data(), g);
    ulDone += g;
  }
}
