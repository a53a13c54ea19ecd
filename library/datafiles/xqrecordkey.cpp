/*
 * Builds sortable keys from record fields and converts them between four forms: the record's
 * fields, a native value buffer, a comparable byte string whose unsigned big-endian byte order
 * follows the keys' order, and a stream form. Extract picks the key class from the field type. A
 * single text or binary key can span several fields of that same type, filled slice by slice,
 * while mixed types become a multi key holding one component key per field. Numeric and date keys
 * turn their values into ordered unsigned integers for the comparable form, and each comparison
 * first passes the other key through Same.
 */
#include "xqrecordkey.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "xqdatetime.h"
#include "xqrecord.h"
#include "xqstream.h"
#include "xqstring.h"

namespace {

constexpr const char* kClass = "XqRecordKey";
constexpr const char* kAlphaClass = "XqRecordKeyAlpha";
constexpr const char* kBinaryClass = "XqRecordKeyBinary";
constexpr const char* kDateClass = "XqRecordKeyDate";
constexpr const char* kNumericClass = "XqRecordKeyNumeric";
constexpr const char* kMultiClass = "XqMultiRecordKey";

// Writes the low iBytes bytes of value, most significant first, so that byte order matches numeric
// order; 0x0102 with 2 bytes gives the bytes 01 02.
void PutBigEndian(void* pBuffer, uint64_t value, int iBytes) {
  auto* p = static_cast<unsigned char*>(pBuffer);
  for (int i = iBytes - 1; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
}

// Inverse of PutBigEndian for up to 8 bytes: the bytes 01 02 read back as 0x0102.
uint64_t GetBigEndian(const void* pBuffer, int iBytes) {
  const auto* p = static_cast<const unsigned char*>(pBuffer);
  uint64_t value = 0;
  for (int i = 0; i < iBytes; ++i) value = (value << 8) | p[i];
  return value;
}

// Doubles as unsigned integers in the order of their values: negative
// patterns inverted, positive ones with the sign bit set. Negative zero
// counts as zero, which the value comparison holds equal to it.
uint64_t OrderedBits(double d) {
  // -0.0 compares equal to 0.0, so this assignment stores +0.0 and both map to the same pattern.
  if (d == 0.0) d = 0.0;
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  // 1.0, whose sign bit is clear, gains the sign bit and ranks above every negative. -1.0 is
  // inverted whole, so larger magnitudes rank lower. +0.0 becomes the sign bit alone.
  return (u & 0x8000000000000000ULL) != 0 ? ~u : (u | 0x8000000000000000ULL);
}

double FromOrderedBits(uint64_t u) {
  // Undoes OrderedBits: a set top bit marks an originally positive value, whose top bit is
  // cleared; otherwise every bit is inverted back. Negative zero never comes back, since
  // OrderedBits never produces its pattern.
  u = (u & 0x8000000000000000ULL) != 0 ? (u & ~0x8000000000000000ULL) : ~u;
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

// Compares two byte strings as if the shorter were padded with NUL bytes;
// bUpper compares the upper-case forms.
int ComparePadded(const unsigned char* a, uint32_t ulA, const unsigned char* b, uint32_t ulB, bool bUpper) {
  const uint32_t ulCommon = std::min(ulA, ulB);
  if (!bUpper) {
    if (const int i = std::memcmp(a, b, ulCommon); i != 0) return i;
  } else {
    // Upper-casing goes byte by byte through std::toupper, so the result follows the current C
    // locale.
    for (uint32_t i = 0; i < ulCommon; ++i) {
      const int ca = std::toupper(a[i]);
      const int cb = std::toupper(b[i]);
      if (ca != cb) return ca < cb ? -1 : 1;
    }
  }
  // Past the common prefix only non-NUL bytes count: "AB" equals "AB\0\0" but is less than "ABC".
  for (uint32_t i = ulCommon; i < ulA; ++i)
    if (a[i] != 0) return 1;
  for (uint32_t i = ulCommon; i < ulB; ++i)
    if (b[i] != 0) return -1;
  return 0;
}

uint16_t FieldLength(const XqRecord& record, uint16_t uwField) {
  const int16_t sLength = record.GetFieldLength(uwField);
  // Negative lengths fail here rather than being cast to large unsigned values.
  if (sLength < 0) XqGenerateException("Field %d has a negative length (%d)", kClass, uwField, sLength);
  return static_cast<uint16_t>(sLength);
}

// The sum of the fields' lengths, which must fit a key's 16-bit length.
uint16_t TotalLength(const XqRecord& record, const XqVector<uint16_t>& fields, uint32_t ulExtra) {
  uint32_t ulTotal = 0;
  for (uint16_t uwField : fields) ulTotal += FieldLength(record, uwField);
  // ulExtra reserves bytes beyond the fields, the NUL for text keys, so text fields may total at
  // most 0xFFFE bytes.
  if (ulTotal + ulExtra > 0xFFFF) XqGenerateException("A key over these fields would be %u bytes long", kClass, ulTotal);
  return static_cast<uint16_t>(ulTotal);
}

void RequireFields(const XqVector<uint16_t>& fields) {
  // An empty field list always fails, so callers can use front() afterwards.
  if (fields.empty()) XqGenerateException("A key needs at least one field", kClass);
}

// Walks the slices of a key of ulKeyLength bytes that the fields fill in
// turn, each as long as its field; fails when they need more bytes than the
// key has.
template <class Slice>
void ForEachSlice(const XqRecord& record, const XqVector<uint16_t>& fields, uint32_t ulKeyLength, const char* sClass,
                  Slice slice) {
  uint32_t ulPosition = 0;
  for (uint16_t uwField : fields) {
    const uint16_t uwLength = FieldLength(record, uwField);
    // Fields of 3 and 5 bytes in an 8-byte key give slices at 0 and 3; in a 7-byte key the second
    // field fails, needing 8 bytes.
    if (ulPosition + uwLength > ulKeyLength)
      XqGenerateException("The fields need %u bytes, but the key has %u", sClass, ulPosition + uwLength, ulKeyLength);
    slice(uwField, ulPosition, uwLength);
    ulPosition += uwLength;
  }
}

}  // namespace

// ---- XqRecordKey ------------------------------------------------------------------

XqRecordKey::~XqRecordKey() = default;

// By default the alternate order is the normal one; the text key overrides both alternates with a
// case-blind order.
bool XqRecordKey::IsLessAlternate(const XqRecordKey& other) const { return IsLess(other); }

bool XqRecordKey::IsEqualAlternate(const XqRecordKey& other) const { return IsEqual(other); }

void XqRecordKey::GetValue(XqRecord& record, const XqVector<uint16_t>& fields) const try {
  // A single-field key writes back only the first listed field and ignores the rest.
  RequireFields(fields);
  GetValue(record, fields.front());
}
XQ_CATCH("GetValue()", kClass)

void XqRecordKey::SetValue(const XqRecord& record, const XqVector<uint16_t>& fields) try {
  RequireFields(fields);
  SetValue(record, fields.front());
}
XQ_CATCH("SetValue()", kClass)

XqRecordKey* XqRecordKey::Instantiate(char cType, uint16_t uwLength) try {
  // Keys made here hold a zero or empty value. Only text and binary use uwLength, since the others
  // have a fixed size; timestamps, blobs and other letters fail.
  switch (cType) {
    case 'A': return new XqRecordKeyAlpha(uwLength, nullptr);
    case 'D': return new XqRecordKeyDate(0);
    case 'I': return new XqRecordKeyNumeric<int32_t>(0);
    case 'L': return new XqRecordKeyNumeric<bool>(false);
    case 'N': return new XqRecordKeyNumeric<double>(0.0);
    case 'S': return new XqRecordKeyNumeric<int16_t>(0);
    case 'U': return new XqRecordKeyNumeric<uint16_t>(0);
    case 'W': return new XqRecordKeyNumeric<uint32_t>(0);
    case 'Y': return new XqRecordKeyBinary(uwLength, nullptr);
    default: XqGenerateException("Field type is '%c', an unknown type.", kClass, cType);
  }
}
XQ_CATCH("Instantiate()", kClass)

XqRecordKey* XqRecordKey::Extract(const XqRecord& record, uint16_t uwField) try {
  const char cType = record.GetFieldType(uwField);
  std::unique_ptr<XqRecordKey> key;
  // Text and binary keys read the record in their constructors. The others are built empty and
  // filled below, and the unique_ptr deletes them if that read fails.
  switch (cType) {
    case 'A': return new XqRecordKeyAlpha(record, uwField);
    case 'Y': return new XqRecordKeyBinary(record, uwField);
    case 'D': key = std::make_unique<XqRecordKeyDate>(0); break;
    case 'I': key = std::make_unique<XqRecordKeyNumeric<int32_t>>(0); break;
    case 'L': key = std::make_unique<XqRecordKeyNumeric<bool>>(false); break;
    case 'N': key = std::make_unique<XqRecordKeyNumeric<double>>(0.0); break;
    // Shorts are read as unsigned: sorted files already depend on that order.
    case 'S':
    case 'U': key = std::make_unique<XqRecordKeyNumeric<uint16_t>>(0); break;
    case 'W': key = std::make_unique<XqRecordKeyNumeric<uint32_t>>(0); break;
    default: XqGenerateException("Field type of field %d is '%c', an unknown type.", kClass, uwField, cType);
  }
  key->SetValue(record, uwField);
  return key.release();
}
XQ_CATCH("Extract()", kClass)

XqRecordKey* XqRecordKey::Extract(const XqRecord& record, const XqVector<uint16_t>& fields) try {
  RequireFields(fields);
  // A single field is never consolidated, so it keeps its own type's key.
  if (fields.size() == 1) return Extract(record, fields.front());
  std::unique_ptr<XqRecordKey> key(GetConsolidatedKey(record, fields));
  // A null consolidated key means mixed types or types other than text and binary, so each field
  // gets its own component.
  if (!key) return new XqMultiRecordKey(record, fields);
  key->SetValue(record, fields);
  return key.release();
}
XQ_CATCH("Extract()", kClass)

XqRecordKey* XqRecordKey::GetConsolidatedKey(const XqRecord& record, const XqVector<uint16_t>& fields) try {
  RequireFields(fields);
  const char cType = record.GetFieldType(fields.front());
  // Only a list made entirely of text fields or entirely of binary fields merges into one key,
  // whose length is the sum of the fields' lengths.
  if (cType != 'A' && cType != 'Y') return nullptr;
  for (uint16_t uwField : fields)
    if (record.GetFieldType(uwField) != cType) return nullptr;
  // Text keys need one more byte for their NUL, hence the extra 1 in the length check.
  const uint16_t uwLength = TotalLength(record, fields, cType == 'A' ? 1 : 0);
  if (cType == 'A') return new XqRecordKeyAlpha(uwLength, nullptr);
  return new XqRecordKeyBinary(uwLength, nullptr);
}
XQ_CATCH("GetConsolidatedKey()", kClass)

// ---- XqRecordKeyAlpha ---------------------------------------------------------------

XqRecordKeyAlpha::XqRecordKeyAlpha(uint16_t uwLength, const char* sText)
    : m_uwLength(uwLength), m_sText(new char[static_cast<size_t>(uwLength) + 1]()) {
  // The buffer is allocated zero-filled with length plus one bytes, so the last byte starts as the
  // terminator.
  if (sText != nullptr) SetValue(sText);
}

XqRecordKeyAlpha::XqRecordKeyAlpha(const XqRecord& record, uint16_t uwField) try
    : m_uwLength(0), m_sText(nullptr) {
  const uint16_t uwLength = FieldLength(record, uwField);
  // The same limit TotalLength applies to text: at most 0xFFFE bytes.
  if (uwLength == 0xFFFF) XqGenerateException("Field %d is too long for a key", kAlphaClass, uwField);
  m_uwLength = uwLength;
  m_sText = new char[static_cast<size_t>(uwLength) + 1]();
  // A constructor that throws runs no destructor, so the buffer is freed here before rethrowing.
  try {
    SetValue(record, uwField);
  } catch (...) {
    delete[] m_sText;
    throw;
  }
}
XQ_CATCH("Constructor(const XqRecord &record, unsigned short uwField)", kAlphaClass)

XqRecordKeyAlpha::XqRecordKeyAlpha(const XqRecordKeyAlpha& other)
    : XqRecordKey(other), m_uwLength(other.m_uwLength), m_sText(new char[static_cast<size_t>(other.m_uwLength) + 1]) {
  std::memcpy(m_sText, other.m_sText, static_cast<size_t>(m_uwLength) + 1);
}

XqRecordKeyAlpha::~XqRecordKeyAlpha() { delete[] m_sText; }

bool XqRecordKeyAlpha::IsLess(const XqRecordKey& other) const {
  const auto& o = Same(*this, other);
  return ComparePadded(reinterpret_cast<const unsigned char*>(m_sText), m_uwLength,
                       reinterpret_cast<const unsigned char*>(o.m_sText), o.m_uwLength, false) < 0;
}

bool XqRecordKeyAlpha::IsEqual(const XqRecordKey& other) const {
  const auto& o = Same(*this, other);
  // Equal lengths compare byte for byte. Different lengths fall back to the NUL-padded comparison,
  // so "AB" in a 2-byte key equals "AB" in a 4-byte key.
  if (o.m_uwLength == m_uwLength) return std::memcmp(m_sText, o.m_sText, m_uwLength) == 0;
  return ComparePadded(reinterpret_cast<const unsigned char*>(m_sText), m_uwLength,
                       reinterpret_cast<const unsigned char*>(o.m_sText), o.m_uwLength, false) == 0;
}

// Case-blind three-way result for the alternate comparisons: "abc" and "ABC" give 0.
int XqRecordKeyAlpha::CompareUpper(const XqRecordKeyAlpha& o) const {
  return ComparePadded(reinterpret_cast<const unsigned char*>(m_sText), m_uwLength,
                       reinterpret_cast<const unsigned char*>(o.m_sText), o.m_uwLength, true);
}

bool XqRecordKeyAlpha::IsLessAlternate(const XqRecordKey& other) const {
  return CompareUpper(Same(*this, other)) < 0;
}

bool XqRecordKeyAlpha::IsEqualAlternate(const XqRecordKey& other) const {
  return CompareUpper(Same(*this, other)) == 0;
}

XqRecordKey* XqRecordKeyAlpha::Clone() const { return new XqRecordKeyAlpha(*this); }

// The comparable form is the key's full length, trailing NULs included, without the terminator.
void XqRecordKeyAlpha::GetComparableKey(void* pBuffer) const { std::memcpy(pBuffer, m_sText, m_uwLength); }

// The value form carries m_uwLength + 1 bytes, terminator included.
void XqRecordKeyAlpha::GetValue(void* pBuffer) const {
  std::memcpy(pBuffer, m_sText, static_cast<size_t>(m_uwLength) + 1);
}

void XqRecordKeyAlpha::GetValue(XqRecord& record, uint16_t uwField) const try {
  // Forces termination before the buffer goes to PutAlpha as a C string.
  m_sText[m_uwLength] = '\0';
  record.PutAlpha(uwField, m_sText);
}
XQ_CATCH("GetValue()", kAlphaClass)

void XqRecordKeyAlpha::GetValue(XqRecord& record, const XqVector<uint16_t>& fields) const try {
  RequireFields(fields);
  std::string slice;
  ForEachSlice(record, fields, m_uwLength, kAlphaClass, [&](uint16_t uwField, uint32_t ulPosition, uint16_t uwLength) {
    // Each field gets its own slice only, even when the slice is full.
    slice.assign(m_sText + ulPosition, uwLength);
    // c_str stops at the first NUL, so a slice shorter than its field is written as the shorter
    // text.
    record.PutAlpha(uwField, slice.c_str());
  });
}
XQ_CATCH("GetValue()", kAlphaClass)

void XqRecordKeyAlpha::Read(XqInputStreamInterface& in) try {
  in.Read(m_sText, m_uwLength, true);
  // Whatever followed the text in the stored bytes is not part of it.
  ClearBehindText();
}
XQ_CATCH("Read()", kAlphaClass)

void XqRecordKeyAlpha::SetComparableKey(const void* pBuffer) {
  // Copies the full comparable length, NULs included, then terminates.
  std::memcpy(m_sText, pBuffer, m_uwLength);
  m_sText[m_uwLength] = '\0';
}

void XqRecordKeyAlpha::SetValue(const void* pBuffer) {
  const char* s = static_cast<const char*>(pBuffer);
  uint16_t i = 0;
  // Copies until a NUL or the key length, whichever comes first. "ABCDEF" in a 4-byte key keeps
  // "ABCD", and "AB" leaves bytes 2 to 4 as NULs.
  for (; i < m_uwLength && s[i] != '\0'; ++i) m_sText[i] = s[i];
  std::memset(m_sText + i, 0, static_cast<size_t>(m_uwLength - i) + 1);
}

void XqRecordKeyAlpha::SetValue(const XqRecord& record, uint16_t uwField) try {
  std::memset(m_sText, 0, static_cast<size_t>(m_uwLength) + 1);
  // The driver gets the whole buffer, terminator included, and trailing blanks are stripped so
  // that "AB  " and "AB" give the same key.
  record.GetAlpha(uwField, m_sText, static_cast<uint32_t>(m_uwLength) + 1, true);
  m_sText[m_uwLength] = '\0';
  ClearBehindText();
}
XQ_CATCH("SetValue()", kAlphaClass)

void XqRecordKeyAlpha::SetValue(const XqRecord& record, const XqVector<uint16_t>& fields) try {
  RequireFields(fields);
  std::memset(m_sText, 0, static_cast<size_t>(m_uwLength) + 1);
  ForEachSlice(record, fields, m_uwLength, kAlphaClass, [&](uint16_t uwField, uint32_t ulPosition, uint16_t uwLength) {
    char* pSlice = m_sText + ulPosition;
    // The driver may write up to the end of the key. Whatever it spills past this slice is
    // overwritten when the next field's slice is filled, so the slices must be filled in field
    // order.
    record.GetAlpha(uwField, pSlice, m_uwLength - ulPosition + 1, true);
    // The slice ends with NULs, whatever the driver left behind the text.
    const size_t n = strnlen(pSlice, uwLength);
    std::memset(pSlice + n, 0, uwLength - n);
  });
  // The last slice's read may reach the terminator byte, so the terminator is restored.
  m_sText[m_uwLength] = '\0';
}
XQ_CATCH("SetValue()", kAlphaClass)

void XqRecordKeyAlpha::ClearBehindText() {
  // Zeros every byte after the first NUL, terminator included, so equal texts always have equal
  // comparable bytes.
  const size_t n = strnlen(m_sText, m_uwLength);
  std::memset(m_sText + n, 0, m_uwLength - n + 1);
}

// Writes only the text bytes, without the terminator, which is the count Read takes back.
void XqRecordKeyAlpha::Write(XqOutputStreamInterface& out) const try { out.Write(m_sText, m_uwLength); }
XQ_CATCH("Write()", kAlphaClass)

void XqRecordKeyAlpha::Dump(XqString& sText) const try {
  // Shows the text up to its first NUL.
  sText << "A:" << std::string(m_sText, strnlen(m_sText, m_uwLength)).c_str();
}
XQ_CATCH("Dump()", kAlphaClass)

// ---- XqRecordKeyBinary ----------------------------------------------------------------

XqRecordKeyBinary::XqRecordKeyBinary(uint16_t uwLength, const void* pBytes) : m_bytes(uwLength) {
  // Without pBytes, no bytes are copied into the chunk.
  if (pBytes != nullptr && uwLength != 0) std::memcpy(m_bytes.AsPtr(), pBytes, uwLength);
}

XqRecordKeyBinary::XqRecordKeyBinary(const XqRecord& record, uint16_t uwField) try
    : m_bytes(FieldLength(record, uwField)) {
  SetValue(record, uwField);
}
XQ_CATCH("Constructor(const XqRecord &record, unsigned short uwField)", kBinaryClass)

XqRecordKeyBinary::~XqRecordKeyBinary() = default;

bool XqRecordKeyBinary::IsLess(const XqRecordKey& other) const {
  const auto& o = Same(*this, other);
  // Binary keys of different sizes compare as if the shorter one were zero-padded.
  return ComparePadded(m_bytes.AsPtr<unsigned char>(), m_bytes.GetSize(), o.m_bytes.AsPtr<unsigned char>(),
                       o.m_bytes.GetSize(), false) < 0;
}

bool XqRecordKeyBinary::IsEqual(const XqRecordKey& other) const {
  const auto& o = Same(*this, other);
  return ComparePadded(m_bytes.AsPtr<unsigned char>(), m_bytes.GetSize(), o.m_bytes.AsPtr<unsigned char>(),
                       o.m_bytes.GetSize(), false) == 0;
}

XqRecordKey* XqRecordKeyBinary::Clone() const { return new XqRecordKeyBinary(*this); }

void XqRecordKeyBinary::GetComparableKey(void* pBuffer) const {
  // The comparable form and the value form are both the raw bytes, as many as the key holds.
  if (m_bytes.GetSize() != 0) std::memcpy(pBuffer, m_bytes.AsPtr(), m_bytes.GetSize());
}

void XqRecordKeyBinary::GetValue(void* pBuffer) const { GetComparableKey(pBuffer); }

void XqRecordKeyBinary::GetValue(XqRecord& record, uint16_t uwField) const try {
  // PutBinary takes the field's length in bytes from the pointer, so the key must hold at least
  // that many. A longer key gives up only its leading bytes.
  if (FieldLength(record, uwField) > m_bytes.GetSize())
    XqGenerateException("Field %d is longer than the key", kBinaryClass, uwField);
  record.PutBinary(uwField, m_bytes.AsPtr());
}
XQ_CATCH("GetValue()", kBinaryClass)

void XqRecordKeyBinary::GetValue(XqRecord& record, const XqVector<uint16_t>& fields) const try {
  RequireFields(fields);
  ForEachSlice(record, fields, m_bytes.GetSize(), kBinaryClass, [&](uint16_t uwField, uint32_t ulPosition, uint16_t) {
    // Each field takes its bytes from its slice's offset; ForEachSlice has already checked that
    // they fit.
    record.PutBinary(uwField, m_bytes.AsPtr(ulPosition));
  });
}
XQ_CATCH("GetValue()", kBinaryClass)

void XqRecordKeyBinary::Read(XqInputStreamInterface& in) try {
  if (m_bytes.GetSize() != 0) in.Read(m_bytes.AsPtr(), m_bytes.GetSize(), true);
}
XQ_CATCH("Read()", kBinaryClass)

void XqRecordKeyBinary::SetComparableKey(const void* pBuffer) { SetValue(pBuffer); }

void XqRecordKeyBinary::SetValue(const void* pBuffer) {
  if (m_bytes.GetSize() != 0) std::memcpy(m_bytes.AsPtr(), pBuffer, m_bytes.GetSize());
}

void XqRecordKeyBinary::SetValue(const XqRecord& record, uint16_t uwField) try {
  if (FieldLength(record, uwField) > m_bytes.GetSize())
    XqGenerateException("Field %d is longer than the key", kBinaryClass, uwField);
  // A zero-size key skips the driver call, and a field shorter than the key fills only the key's
  // leading bytes.
  if (m_bytes.GetSize() != 0) record.GetBinary(uwField, m_bytes.AsPtr());
}
XQ_CATCH("SetValue()", kBinaryClass)

void XqRecordKeyBinary::SetValue(const XqRecord& record, const XqVector<uint16_t>& fields) try {
  RequireFields(fields);
  ForEachSlice(record, fields, m_bytes.GetSize(), kBinaryClass,
               [&](uint16_t uwField, uint32_t ulPosition, uint16_t uwLength) {
                 // Zero-length fields have empty slices and are skipped.
                 if (uwLength != 0) record.GetBinary(uwField, m_bytes.AsPtr(ulPosition));
               });
}
XQ_CATCH("SetValue()", kBinaryClass)

void XqRecordKeyBinary::Write(XqOutputStreamInterface& out) const try {
  if (m_bytes.GetSize() != 0) out.Write(m_bytes.AsPtr(), m_bytes.GetSize());
}
XQ_CATCH("Write()", kBinaryClass)

void XqRecordKeyBinary::Dump(XqString& sText) const try {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s = "B:0x";
  // Two upper-case hex digits per byte, high nibble first.
  for (uint32_t i = 0; i < m_bytes.GetSize(); ++i) {
    const unsigned char c = m_bytes.AsPtr<unsigned char>()[i];
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  }
  sText << s.c_str();
}
XQ_CATCH("Dump()", kBinaryClass)

// ---- XqRecordKeyDate ------------------------------------------------------------------

XqRecordKeyDate::~XqRecordKeyDate() = default;

bool XqRecordKeyDate::IsLess(const XqRecordKey& other) const {
  // Keys order by day number, and 0, the mark of an absent or invalid date, sorts first.
  return m_ulDayNumber < Same(*this, other).m_ulDayNumber;
}

bool XqRecordKeyDate::IsEqual(const XqRecordKey& other) const {
  return m_ulDayNumber == Same(*this, other).m_ulDayNumber;
}

XqRecordKey* XqRecordKeyDate::Clone() const { return new XqRecordKeyDate(*this); }

// Four big-endian bytes, so byte order matches day order.
void XqRecordKeyDate::GetComparableKey(void* pBuffer) const { PutBigEndian(pBuffer, m_ulDayNumber, 4); }

void XqRecordKeyDate::GetValue(void* pBuffer) const {
  // Out-of-range numbers, 0 included, give eight '0' characters instead of a date.
  if (m_ulDayNumber == 0 || m_ulDayNumber > XqTimestamp::kMaxDayNumber) {
    std::memset(pBuffer, '0', 8);
    return;
  }
  XqTimestamp stamp;
  stamp.SetJulianDayFromCalendarStart(m_ulDayNumber);
  // Copies the first eight characters of the timestamp's text, the digits that SetValue(const
  // void*) parses back.
  std::memcpy(pBuffer, stamp.GetCString(), 8);
}

void XqRecordKeyDate::GetValue(XqRecord& record, uint16_t uwField) const try {
  if (m_ulDayNumber == 0 || m_ulDayNumber > XqTimestamp::kMaxDayNumber) {
    // An absent date goes back into the record as a blank field.
    record.PutBlank(uwField);
    return;
  }
  XqTimestamp stamp;
  stamp.SetJulianDayFromCalendarStart(m_ulDayNumber);
  record.PutDate(uwField, XqDate(stamp));
}
XQ_CATCH("GetValue()", kDateClass)

void XqRecordKeyDate::GetValue(XqRecord& record, const XqVector<uint16_t>& fields) const try {
  // A date key stands for one field, so only the first listed field is used.
  XqRecordKey::GetValue(record, fields);
}
XQ_CATCH("GetValue()", kDateClass)

void XqRecordKeyDate::Read(XqInputStreamInterface& in) try { m_ulDayNumber = in.ReadUnsignedLong(); }
XQ_CATCH("Read()", kDateClass)

void XqRecordKeyDate::SetComparableKey(const void* pBuffer) {
  m_ulDayNumber = static_cast<uint32_t>(GetBigEndian(pBuffer, 4));
}

void XqRecordKeyDate::SetValue(const void* pBuffer) {
  const char* s = static_cast<const char*>(pBuffer);
  m_ulDayNumber = 0;
  // Any non-digit among the eight characters leaves day number 0.
  for (int i = 0; i < 8; ++i)
    if (s[i] < '0' || s[i] > '9') return;
  auto number = [s](int iFrom, int iCount) {
    uint32_t n = 0;
    for (int i = iFrom; i < iFrom + iCount; ++i) n = n * 10 + static_cast<uint32_t>(s[i] - '0');
    return n;
  };
  const uint32_t ulYear = number(0, 4);
  const uint32_t ulMonth = number(4, 2);
  const uint32_t ulDay = number(6, 2);
  // The year is the first four digits, the month the next two and the day the last two. A year of
  // 0, a month of 13 or a day past the month's end also leaves 0.
  if (ulYear == 0 || ulMonth < 1 || ulMonth > 12 || ulDay < 1 || ulDay > XqTimestamp::GetDaysInMonth(ulYear, ulMonth))
    return;
  XqTimestamp stamp;
  stamp.SetDigits(0, s, 8);
  m_ulDayNumber = stamp.GetJulianDayFromCalendarStart();
}

void XqRecordKeyDate::SetValue(const XqRecord& record, uint16_t uwField) try {
  XqDate date;
  record.GetDate(uwField, date);
  // Goes through the timestamp's text so that record values get the same validation; a blank or
  // invalid date ends as day 0.
  SetValue(date.GetTimestamp().GetCString());
}
XQ_CATCH("SetValue()", kDateClass)

void XqRecordKeyDate::SetValue(const XqRecord& record, const XqVector<uint16_t>& fields) try {
  XqRecordKey::SetValue(record, fields);
}
XQ_CATCH("SetValue()", kDateClass)

void XqRecordKeyDate::Write(XqOutputStreamInterface& out) const try { out.WriteUnsignedLong(m_ulDayNumber); }
XQ_CATCH("Write()", kDateClass)

void XqRecordKeyDate::Dump(XqString& sText) const try {
  // Nine zeroed bytes: GetValue fills eight, and the last stays as the terminator.
  char sDigits[9] = {};
  GetValue(sDigits);
  sText << "D:" << sDigits;
}
XQ_CATCH("Dump()", kDateClass)

// ---- XqRecordKeyNumeric ------------------------------------------------------------------

namespace {

template <class T>
struct NumericTraits;

template <>
struct NumericTraits<int16_t> {
  // Flipping the sign bit moves negatives below positives: -1 (0xFFFF) becomes 0x7FFF, 0 becomes
  // 0x8000 and 1 becomes 0x8001.
  static uint64_t Ordered(int16_t v) { return static_cast<uint16_t>(v) ^ 0x8000u; }
  static int16_t FromOrdered(uint64_t u) { return static_cast<int16_t>(static_cast<uint16_t>(u ^ 0x8000u)); }
  static int16_t Get(const XqRecord& r, uint16_t f) { return r.GetShort(f); }
  static void Put(XqRecord& r, uint16_t f, int16_t v) { r.PutShort(f, v); }
  static int16_t Read(XqInputStreamInterface& in) { return in.ReadShort(); }
  static void Write(XqOutputStreamInterface& out, int16_t v) { out.WriteShort(v); }
};

template <>
struct NumericTraits<uint16_t> {
  static uint64_t Ordered(uint16_t v) { return v; }
  static uint16_t FromOrdered(uint64_t u) { return static_cast<uint16_t>(u); }
  static uint16_t Get(const XqRecord& r, uint16_t f) { return r.GetUnsignedShort(f); }
  static void Put(XqRecord& r, uint16_t f, uint16_t v) { r.PutUnsignedShort(f, v); }
  static uint16_t Read(XqInputStreamInterface& in) { return static_cast<uint16_t>(in.ReadShort()); }
  static void Write(XqOutputStreamInterface& out, uint16_t v) { out.WriteUnsignedShort(v); }
};

template <>
struct NumericTraits<int32_t> {
  // The same sign flip on 32 bits: the smallest int32_t maps to 0 and -1 to 0x7FFFFFFF.
  static uint64_t Ordered(int32_t v) { return static_cast<uint32_t>(v) ^ 0x80000000u; }
  static int32_t FromOrdered(uint64_t u) { return static_cast<int32_t>(static_cast<uint32_t>(u) ^ 0x80000000u); }
  static int32_t Get(const XqRecord& r, uint16_t f) { return r.GetLong(f); }
  static void Put(XqRecord& r, uint16_t f, int32_t v) { r.PutLong(f, v); }
  static int32_t Read(XqInputStreamInterface& in) { return in.ReadLong(); }
  static void Write(XqOutputStreamInterface& out, int32_t v) { out.WriteLong(v); }
};

template <>
struct NumericTraits<uint32_t> {
  static uint64_t Ordered(uint32_t v) { return v; }
  static uint32_t FromOrdered(uint64_t u) { return static_cast<uint32_t>(u); }
  static uint32_t Get(const XqRecord& r, uint16_t f) { return r.GetUnsignedLong(f); }
  static void Put(XqRecord& r, uint16_t f, uint32_t v) { r.PutUnsignedLong(f, v); }
  static uint32_t Read(XqInputStreamInterface& in) { return static_cast<uint32_t>(in.ReadLong()); }
  static void Write(XqOutputStreamInterface& out, uint32_t v) { out.WriteUnsignedLong(v); }
};

template <>
struct NumericTraits<double> {
  static uint64_t Ordered(double v) { return OrderedBits(v); }
  static double FromOrdered(uint64_t u) { return FromOrderedBits(u); }
  static double Get(const XqRecord& r, uint16_t f) { return r.GetNumber(f); }
  static void Put(XqRecord& r, uint16_t f, double v) { r.PutNumber(f, v); }
  static double Read(XqInputStreamInterface& in) { return in.ReadDouble(); }
  static void Write(XqOutputStreamInterface& out, double v) { out.WriteDouble(v); }
};

template <>
struct NumericTraits<bool> {
  // false ranks before true.
  static uint64_t Ordered(bool v) { return v ? 1 : 0; }
  static bool FromOrdered(uint64_t u) { return u != 0; }
  static bool Get(const XqRecord& r, uint16_t f) { return r.GetBoolean(f); }
  static void Put(XqRecord& r, uint16_t f, bool v) { r.PutBoolean(f, v); }
  static bool Read(XqInputStreamInterface& in) { return in.ReadBool(); }
  static void Write(XqOutputStreamInterface& out, bool v) { out.WriteBool(v); }
};

}  // namespace

// Doubles compare through their ordered bit patterns: the values' own order,
// negative zero equal to zero, and a fixed place for NaNs, so that IsLess and
// the comparable form never disagree.
template <class T>
bool XqRecordKeyNumeric<T>::IsLess(const XqRecordKey& other) const {
  const T o = Same(*this, other).m_value;
  if constexpr (std::is_same_v<T, double>)
    return OrderedBits(m_value) < OrderedBits(o);
  else
    return m_value < o;
}

template <class T>
bool XqRecordKeyNumeric<T>::IsEqual(const XqRecordKey& other) const {
  const T o = Same(*this, other).m_value;
  if constexpr (std::is_same_v<T, double>)
    return OrderedBits(m_value) == OrderedBits(o);
  else
    return m_value == o;
}

template <class T>
XqRecordKey* XqRecordKeyNumeric<T>::Clone() const {
  return new XqRecordKeyNumeric<T>(*this);
}

template <class T>
void XqRecordKeyNumeric<T>::GetComparableKey(void* pBuffer) const {
  // The comparable form is sizeof(T) bytes, and for bool a single byte holding 0 or 1.
  PutBigEndian(pBuffer, NumericTraits<T>::Ordered(m_value), sizeof(T));
}

template <class T>
void XqRecordKeyNumeric<T>::SetComparableKey(const void* pBuffer) {
  m_value = NumericTraits<T>::FromOrdered(GetBigEndian(pBuffer, sizeof(T)));
}

template <class T>
void XqRecordKeyNumeric<T>::GetValue(void* pBuffer) const {
  // bool is stored as one byte, 0 or 1, rather than as its object representation.
  if constexpr (std::is_same_v<T, bool>)
    *static_cast<unsigned char*>(pBuffer) = m_value ? 1 : 0;
  else
    std::memcpy(pBuffer, &m_value, sizeof(T));
}

template <class T>
void XqRecordKeyNumeric<T>::SetValue(const void* pBuffer) {
  // Any non-zero byte reads as true.
  if constexpr (std::is_same_v<T, bool>)
    m_value = *static_cast<const unsigned char*>(pBuffer) != 0;
  else
    std::memcpy(&m_value, pBuffer, sizeof(T));
}

template <class T>
void XqRecordKeyNumeric<T>::GetValue(XqRecord& record, uint16_t uwField) const try {
  NumericTraits<T>::Put(record, uwField, m_value);
}
XQ_CATCH("GetValue()", kNumericClass)

template <class T>
void XqRecordKeyNumeric<T>::SetValue(const XqRecord& record, uint16_t uwField) try {
  m_value = NumericTraits<T>::Get(record, uwField);
}
XQ_CATCH("SetValue()", kNumericClass)

template <class T>
void XqRecordKeyNumeric<T>::Read(XqInputStreamInterface& in) try {
  m_value = NumericTraits<T>::Read(in);
}
XQ_CATCH("Read()", kNumericClass)

template <class T>
void XqRecordKeyNumeric<T>::Write(XqOutputStreamInterface& out) const try {
  NumericTraits<T>::Write(out, m_value);
}
XQ_CATCH("Write()", kNumericClass)

template <class T>
void XqRecordKeyNumeric<T>::Dump(XqString& sText) const try {
  sText << "N:" << m_value;
}
XQ_CATCH("Dump()", kNumericClass)

template class XqRecordKeyNumeric<int16_t>;
// Explicit instantiations are needed because the member templates are defined only in this file.
template class XqRecordKeyNumeric<uint16_t>;
template class XqRecordKeyNumeric<int32_t>;
template class XqRecordKeyNumeric<uint32_t>;
template class XqRecordKeyNumeric<double>;
template class XqRecordKeyNumeric<bool>;

// ---- XqMultiRecordKey ------------------------------------------------------------------

XqMultiRecordKey::XqMultiRecordKey(const XqRecord& record, const XqVector<uint16_t>& fields) try {
  RequireFields(fields);
  for (uint16_t uwField : fields) {
    std::unique_ptr<XqRecordKey> component(Extract(record, uwField));
    // The pointer is released only after push_back succeeds, so a throwing push_back still frees
    // the component.
    m_components.push_back(component.get());
    component.release();
  }
}
XQ_CATCH("Constructor(const XqRecord &record, const XqVector<unsigned short> &fields)", kMultiClass)

XqMultiRecordKey::XqMultiRecordKey(const XqMultiRecordKey& other) : XqRecordKey(other), m_components(other.m_components) {
  m_components.SetLowerBound(other.m_components.GetLowerBound());
}

XqMultiRecordKey::~XqMultiRecordKey() = default;

unsigned int XqMultiRecordKey::FindFirstNotEqual(const XqMultiRecordKey& other) const try {
  const size_t n = m_components.size();
  // Components are compared position by position, so both keys must have the same count.
  if (other.m_components.size() != n)
    XqGenerateException("This XqMultiRecordKey has %d components, but the other one has %d", kMultiClass,
                        static_cast<int>(n), static_cast<int>(other.m_components.size()));
  for (size_t i = 0; i < n; ++i) {
    const XqRecordKey& mine = *m_components.at(i);
    const XqRecordKey& theirs = *other.m_components.at(i);
    try {
      // Returns the first differing position; reaching the end returns n, meaning all components
      // are equal.
      if (!mine.IsEqual(theirs)) return static_cast<unsigned int>(i);
    } catch (const std::bad_cast&) {
      XqString sMine;
      XqString sTheirs;
      mine.Dump(sMine);
      theirs.Dump(sTheirs);
      XqString sMessage;
      sMessage << "Component " << static_cast<int32_t>(i) << "was \"" << sMine << "\" in this object, but was \""
               << sTheirs << "\" in the parameter.";
      XqGenerateException("%s", kMultiClass, sMessage.GetCString());
    }
  }
  return static_cast<unsigned int>(n);
}
XQ_CATCH("FindFirstNotEqual()", kMultiClass)

bool XqMultiRecordKey::IsLess(const XqRecordKey& other) const try {
  const auto& o = Same(*this, other);
  const unsigned int i = FindFirstNotEqual(o);
  // When all components are equal, this key is not less.
  if (i == m_components.size()) return false;
  // The first differing component decides, so (1, "B") is less than (2, "A").
  return m_components.at(i)->IsLess(*o.m_components.at(i));
}
XQ_CATCH("IsLess()", kMultiClass)

bool XqMultiRecordKey::IsEqual(const XqRecordKey& other) const try {
  const auto& o = Same(*this, other);
  return FindFirstNotEqual(o) == m_components.size();
}
XQ_CATCH("IsEqual()", kMultiClass)

XqRecordKey* XqMultiRecordKey::Clone() const { return new XqMultiRecordKey(*this); }

void XqMultiRecordKey::GetComparableKey(void* pBuffer) const {
  auto* p = static_cast<char*>(pBuffer);
  for (const XqRecordKey* pKey : m_components) {
    pKey->GetComparableKey(p);
    // Each component's comparable bytes follow the previous ones. The buffer therefore needs
    // GetComparableKeyLength bytes and sorts by the first component, then the next.
    p += pKey->GetComparableKeyLength();
  }
}

uint16_t XqMultiRecordKey::GetComparableKeyLength() const {
  uint32_t ul = 0;
  for (const XqRecordKey* pKey : m_components) ul += pKey->GetComparableKeyLength();
  return static_cast<uint16_t>(ul);
}

void XqMultiRecordKey::GetValue(void* pBuffer) const {
  auto* p = static_cast<char*>(pBuffer);
  for (const XqRecordKey* pKey : m_components) {
    pKey->GetValue(p);
    // Steps by GetLength, the size of the value form, which can differ from the comparable size.
    p += pKey->GetLength();
  }
}

uint16_t XqMultiRecordKey::GetLength() const {
  uint32_t ul = 0;
  for (const XqRecordKey* pKey : m_components) ul += pKey->GetLength();
  return static_cast<uint16_t>(ul);
}

void XqMultiRecordKey::SetComparableKey(const void* pBuffer) {
  const auto* p = static_cast<const char*>(pBuffer);
  for (XqRecordKey* pKey : m_components) {
    pKey->SetComparableKey(p);
    p += pKey->GetComparableKeyLength();
  }
}

void XqMultiRecordKey::SetValue(const void* pBuffer) {
  const auto* p = static_cast<const char*>(pBuffer);
  for (XqRecordKey* pKey : m_components) {
    pKey->SetValue(p);
    p += pKey->GetLength();
  }
}

void XqMultiRecordKey::GetValue(XqRecord& record, uint16_t uwField) const try {
  // Only a key with exactly one component maps onto a single field.
  if (m_components.size() != 1)
    XqGenerateException("Tried to retrieve a single field, but there are %d components", kMultiClass,
                        static_cast<int>(m_components.size()));
  m_components.front()->GetValue(record, uwField);
}
XQ_CATCH("GetValue()", kMultiClass)

void XqMultiRecordKey::GetValue(XqRecord& record, const XqVector<uint16_t>& fields) const try {
  if (fields.size() != m_components.size())
    XqGenerateException("%d components in key, but passed in vector has %d components", kMultiClass,
                        static_cast<int>(m_components.size()), static_cast<int>(fields.size()));
  // Fields and components are paired by position.
  for (size_t i = 0; i < fields.size(); ++i) m_components.at(i)->GetValue(record, fields.at(i));
}
XQ_CATCH("GetValue()", kMultiClass)

void XqMultiRecordKey::SetValue(const XqRecord& record, uint16_t uwField) try {
  // The new component is extracted before the old ones are dropped, so a failing extraction leaves
  // the key unchanged.
  std::unique_ptr<XqRecordKey> component(Extract(record, uwField));
  m_components.DeleteRange(m_components.begin(), m_components.end());
  m_components.push_back(component.get());
  component.release();
}
XQ_CATCH("SetValue()", kMultiClass)

void XqMultiRecordKey::SetValue(const XqRecord& record, const XqVector<uint16_t>& fields) try {
  if (fields.size() != m_components.size())
    XqGenerateException("XqMultiRecordKey has %d components, but passed in vector has %d", kMultiClass,
                        static_cast<int>(m_components.size()), static_cast<int>(fields.size()));
  // Each component keeps its class and reads its paired field; the key's shape is not rebuilt.
  for (size_t i = 0; i < fields.size(); ++i) m_components.at(i)->SetValue(record, fields.at(i));
}
XQ_CATCH("SetValue()", kMultiClass)

void XqMultiRecordKey::Read(XqInputStreamInterface& in) try {
  // Components are read in order, so the stream must hold them in the order Write wrote them.
  for (XqRecordKey* pKey : m_components) pKey->Read(in);
}
XQ_CATCH("Read()", kMultiClass)

void XqMultiRecordKey::Write(XqOutputStreamInterface& out) const try {
  for (const XqRecordKey* pKey : m_components) pKey->Write(out);
}
XQ_CATCH("Write()", kMultiClass)

void XqMultiRecordKey::Dump(XqString& sText) const try {
  sText << "( ";
  for (const XqRecordKey* pKey : m_components) {
    pKey->Dump(sText);
    sText << ", ";
  }
  const uint32_t ulLength = sText.GetLength();
  // Turns the final ", " into " )"; with no components, "( " becomes "()".
  if (!m_components.empty()) sText[ulLength - 2] = ' ';
  sText[ulLength - 1] = ')';
}
XQ_CATCH("Dump()", kMultiClass)
