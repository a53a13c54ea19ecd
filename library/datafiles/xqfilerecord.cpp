/*
 * Reads and writes one record's field values, which the field list describes and the record's own
 * typed getters and setters (GetNumber, PutAlpha and the like) hold, in several outer forms. Whole
 * records pass through a zeroed buffer of the record length to ReadFromBuffer and WriteToBuffer.
 * Single fields convert between raw per-type values and text, shown plain, through a format's
 * labels or through a filter, and back. The serial form is a blank bit vector followed by each
 * field that is not blank, and operator<< builds a text form. Blob fields keep the blob store's
 * reference counts in step as record versions come and go.
 */
#include "xqfilerecord.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "xqblobfile.h"
#include "xqconvert.h"
#include "xqfilter.h"
#include "xqformat.h"
#include "xqnumberfilter.h"
#include "xqstream.h"
#include "xqstringfilter.h"
#include "xqtimestampfilter.h"


namespace {

constexpr const char* kClass = "XqFileRecord";
// Sentinels a blank field's raw value carries: GetField stores them before it checks for a blank,
// and PlainText turns them back into empty text. Types 'U' and 'W' use 0 for this instead.
constexpr double kBlankNumber = -1e30;
constexpr int32_t kBlankLong = std::numeric_limits<int32_t>::min();
constexpr int16_t kBlankShort = std::numeric_limits<int16_t>::min();
// Working buffers never shrink below the sizes the stored forms were made for.
constexpr uint32_t kConvertBuffer = 256;
// Lower bound for the working buffers of 'A' and 'Y' fields in the serial form, so that short
// fields stay on the stack.
constexpr uint32_t kSerialBuffer = 512;
// Blob bytes of the serial form are read this many at a time.
constexpr uint32_t kBlobPiece = 1u << 16;
// Digits of a date-time value, and where the time digits start.
constexpr uint32_t kStampDigits = 17;
// A stamp's 17 digits are 8 date digits followed by 9 time digits starting at offset 8, since 8 +
// 9 = 17.
constexpr uint32_t kTimeOffset = 8;
constexpr uint32_t kTimeDigits = 9;
constexpr uint32_t kDateDigits = 8;

// A negative length counts as 0. Without the clamp, -1 cast to uint32_t would become 4294967295
// and size the buffers below.
uint32_t FieldLength(const XqField& field) { return static_cast<uint32_t>(std::max<int16_t>(field.GetLength(), 0)); }

// The types AlphaToField turns into a binary value; PutField falls back to it for these when no
// other conversion produced one.
bool IsNumericType(char cType) {
  switch (cType) {
    case 'N': case '$': case 'I': case 'S': case 'U': case 'W': case 'L': return true;
    default: return false;
  }
}

// The smallest buffer that holds a field's raw value.
uint32_t RawSize(const XqField& field) {
  // For example, an 'A' field of length 10 needs 11 bytes for its NUL, a 'D' needs 9 and a 'T' or
  // '@' needs 18. A 'Y' of length 0 still gets 1 byte.
  switch (field.GetType()) {
    case 'N': case '$': return sizeof(double);
    case 'I': case 'W': return 4;
    case 'S': case 'U': return 2;
    case 'L': return 1;
    case 'A': return FieldLength(field) + 1;
    case 'D': return kDateDigits + 1;
    case 'T': case '@': return kStampDigits + 1;
    case 'Y': return std::max<uint32_t>(FieldLength(field), 1);
    default: return 1;
  }
}

// memcpy, not a cast: the raw buffers are char storage with no alignment promised for the type.
template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Refuses rather than overruns. Storing a double into a 2-byte buffer throws with the sizes 2 and
// 8.
template <class T>
void Store(void* p, uint32_t ulSize, T v) {
  if (ulSize < sizeof v) XqGenerateException("Buffer of %u bytes too small for a value of %u bytes", kClass, ulSize,
                                             static_cast<unsigned>(sizeof v));
  std::memcpy(p, &v, sizeof v);
}

// A text converted (blanks allowed) to T and stored as a raw value.
template <class T>
bool StoreConverted(void* pRaw, uint32_t ulRawSize, const char* sText) {
  T v{};
  XqConvertValue(v, sText, true);
  Store(pRaw, ulRawSize, v);
  return true;
}

// Copies a text into a caller's buffer of ulSize bytes: cut to ulSize - 1
// characters and NUL-terminated. Nothing is written into an empty buffer.
void CopyOut(const std::string& sText, char* sBuffer, uint32_t ulSize) {
  // For example, "hello" into a 4-byte buffer becomes "hel" and a NUL.
  if (sBuffer == nullptr || ulSize == 0) return;
  const size_t n = std::min<size_t>(sText.size(), ulSize - 1);
  std::memcpy(sBuffer, sText.data(), n);
  sBuffer[n] = '\0';
}

// The first ulCount characters of a text, or fewer when it ends first.
std::string Head(const char* sText, uint32_t ulCount) { return std::string(sText, strnlen(sText, ulCount)); }

// Fixed notation of the largest double has 309 integer digits, so 400 characters plus the decimals
// leave room for sign and point. For example, 3.14159 with 2 decimals gives "3.14".
std::string DoubleText(double d, int iDecimals) {
  std::string s(400 + static_cast<size_t>(iDecimals), '\0');
  const auto r = std::to_chars(s.data(), s.data() + s.size(), d, std::chars_format::fixed, iDecimals);
  s.resize(static_cast<size_t>(r.ptr - s.data()));
  return s;
}

// The shortest text that reads back as the same double, so 0.1 gives "0.1".
std::string ShortestText(double d) {
  char s[64];
  const auto r = std::to_chars(s, s + sizeof s, d);
  return std::string(s, r.ptr);
}

// The plain text of a raw value (ulRawSize bytes at pRaw).
std::string PlainText(const char* pRaw, uint32_t ulRawSize, char cType, int16_t sPrecision) {
  // Blank sentinels give empty text. A negative precision means 6 decimals, so 2.5 with precision
  // 2 gives "2.50" and with precision -1 gives "2.500000". A 'T' value shows the 9 digits after
  // the date part, and an empty text when the raw value is no longer than the date part.
  switch (cType) {
    case 'N': case '$': {
      const double d = Load<double>(pRaw);
      if (d == kBlankNumber) return std::string();
      return DoubleText(d, sPrecision < 0 ? 6 : sPrecision);
    }
    case 'I': {
      const int32_t l = Load<int32_t>(pRaw);
      return l == kBlankLong ? std::string() : std::to_string(l);
    }
    case 'S': {
      const int16_t s = Load<int16_t>(pRaw);
      return s == kBlankShort ? std::string() : std::to_string(s);
    }
    case 'U': {
      const uint16_t us = Load<uint16_t>(pRaw);
      return us == 0 ? std::string() : std::to_string(us);
    }
    case 'W': {
      const uint32_t ul = Load<uint32_t>(pRaw);
      return ul == 0 ? std::string() : std::to_string(ul);
    }
    // Never empty, so only the blank check in DisplayText makes a blank logical field show as
    // nothing.
    case 'L': return pRaw[0] != 0 ? "True" : "False";
    case '@': return Head(pRaw, std::min(ulRawSize, kStampDigits));
    case 'T':
      return ulRawSize > kTimeOffset ? Head(pRaw + kTimeOffset, std::min(ulRawSize - kTimeOffset, kTimeDigits))
                                     : std::string();
    default: return Head(pRaw, ulRawSize);
  }
}

// The least buffer PlainText may read as a raw value when FieldToAlpha or FilterField converts a
// caller's buffer in place. Text and date types need only 1 byte.
void CheckPlainSize(char cType, uint32_t ulSize) {
  uint32_t ulNeed = 1;
  switch (cType) {
    case 'N': case '$': ulNeed = sizeof(double); break;
    case 'I': case 'W': ulNeed = 4; break;
    case 'S': case 'U': ulNeed = 2; break;
    case 'T': case '@': ulNeed = kStampDigits + 1; break;
    default: break;
  }
  if (ulSize < ulNeed)
    XqGenerateException("Buffer of %u bytes too small for a value of %u bytes", kClass, ulSize, ulNeed);
}

// The text of a value in the in-memory form of a format type.
std::string FormatValueText(const char* pValue, char cType) {
  // 'N' gives the shortest text, so 0.5 gives "0.5". Any other type reads the value as
  // NUL-terminated text.
  switch (cType) {
    case 'N': return ShortestText(Load<double>(pValue));
    case 'I': return std::to_string(Load<int32_t>(pValue));
    case 'W': return std::to_string(Load<uint32_t>(pValue));
    case 'S': return std::to_string(Load<int16_t>(pValue));
    case 'U': return std::to_string(Load<uint16_t>(pValue));
    default: return std::string(pValue);
  }
}

// '$' fields share the in-memory form and formats of 'N'.
char FormatTypeOf(char cFieldType) { return cFieldType == '$' ? 'N' : cFieldType; }

// The value that stands for a blank in the in-memory form of a format type.
struct FormatBlank {
  // The bytes start zeroed, which already is the blank of 'A', 'U' and 'W'.
  explicit FormatBlank(char cFormatType) {
    switch (cFormatType) {
      case 'N': std::memcpy(bytes, &kBlankNumber, sizeof kBlankNumber); break;
      case 'I': std::memcpy(bytes, &kBlankLong, sizeof kBlankLong); break;
      case 'S': std::memcpy(bytes, &kBlankShort, sizeof kBlankShort); break;
      default: break;  // 'A' empty text, 'U' and 'W' 0
    }
  }
  char bytes[sizeof(double)] = {};
};

// A number filter's value, truncated toward zero to an integer type; values
// outside the type are refused rather than wrapped.
template <class T>
T TruncateTo(double d, char cType) {
  // Truncates toward zero, so -3.7 becomes -3. For int16_t, 70000.9 truncates to 70000, which is
  // above 32767 and is refused. A NaN fails both comparisons and is refused too.
  const double t = std::trunc(d);
  if (!(t >= static_cast<double>(std::numeric_limits<T>::min()) && t <= static_cast<double>(std::numeric_limits<T>::max())))
    XqGenerateException("The value %g does not fit a field of type '%c'", kClass, d, cType);
  return static_cast<T>(t);
}

// The filter's type byte names one class but the object is not of it.
[[noreturn]] void WrongFilterClass(const char* sTypeName, const char* sClassName) {
  XqGenerateException("filter has an enumerated type, \"%s\", but is not of type \"%s\" or descendant", kClass,
                      sTypeName, sClassName);
}

// The message names the class its type byte claims.
const XqTimestampFilter& TimestampFilterOf(const XqFilter& filter) {
  const auto* p = dynamic_cast<const XqTimestampFilter*>(&filter);
  if (p == nullptr) {
    const unsigned char t = filter.GetFilterType();
    WrongFilterClass(t == kXqDateFilterType ? "DateFilter" : t == kXqTimeFilterType ? "TimeFilter" : "TimestampFilter",
                     "XqTimestampFilter");
  }
  return *p;
}

// The filter's display text of a raw value; ulSize bounds what a number
// filter may produce.
std::string FilterText(const XqField& field, const char* pRaw, uint32_t ulRawSize, uint32_t ulSize) {
  const XqFilter* pFilter = field.GetFilter();
  if (pFilter == nullptr) XqGenerateException("No filter for FilterField request", kClass);
  const char cType = field.GetType();
  // The filter takes a 16-bit length, so the caller's size is clamped into 1 to 65535.
  const uint16_t usOut = static_cast<uint16_t>(std::min<uint32_t>(std::max<uint32_t>(ulSize, 1), 65535));
  // For each enumerated filter type, dynamic_cast confirms the object is of the matching class
  // before it is used.
  switch (pFilter->GetFilterType()) {
    case kXqNoFilter: return PlainText(pRaw, ulRawSize, cType, field.GetPrecision());
    case kXqStringFilterType: {
      const auto* p = dynamic_cast<const XqStringFilter*>(pFilter);
      if (p == nullptr) WrongFilterClass("StringFilter", "XqStringFilter");
      XqString value(PlainText(pRaw, ulRawSize, cType, field.GetPrecision()).c_str());
      p->FilterValue(value);
      return value.GetCString();
    }
    case kXqNumberFilterType: {
      const auto* p = dynamic_cast<const XqNumberFilter*>(pFilter);
      if (p == nullptr) WrongFilterClass("NumberFilter", "XqNumberFilter");
      std::vector<char> out(usOut, '\0');
      switch (cType) {
        case 'N': case '$': p->FilterValue(out.data(), usOut, Load<double>(pRaw)); break;
        case 'I': p->FilterValue(out.data(), usOut, Load<int32_t>(pRaw)); break;
        case 'S': p->FilterValue(out.data(), usOut, Load<int16_t>(pRaw)); break;
        // Unsigned values go through forms that hold all of them: every
        // unsigned short fits a long, every unsigned long a double.
        case 'U': p->FilterValue(out.data(), usOut, static_cast<int32_t>(Load<uint16_t>(pRaw))); break;
        case 'W': p->FilterValue(out.data(), usOut, static_cast<double>(Load<uint32_t>(pRaw))); break;
        default: XqGenerateException("Unknown field type for numeric filter", kClass);
      }
      // The result stops at the first NUL or at the end of the buffer, whichever comes first.
      return std::string(out.data(), strnlen(out.data(), out.size()));
    }
    case kXqDateFilterType:
    case kXqTimeFilterType:
    case kXqTimestampFilterType: {
      const XqTimestampFilter& filter = TimestampFilterOf(*pFilter);
      // The field's digits: 8 of a date, 17 of a time or timestamp (a time
      // carries the first day), or as many as a text holds.
      const std::string sDigits = Head(pRaw, ulRawSize);
      // Fewer than 8 digits, as in a blank date's empty text, show as nothing.
      if (sDigits.size() < kDateDigits) return std::string();
      XqTimestamp source;
      // With at least 17 digits the whole stamp is taken; otherwise only the 8 date digits are.
      source.SetDigits(0, sDigits.c_str(), sDigits.size() >= kStampDigits ? kStampDigits : kDateDigits);
      XqTimestamp value;
      // A date filter sees only the date digits and a time filter only the time digits, put at
      // their own offset; a timestamp filter sees the whole stamp.
      switch (pFilter->GetFilterType()) {
        case kXqDateFilterType: value.SetDigits(0, source.GetCString(), kDateDigits); break;
        case kXqTimeFilterType: value.SetDigits(kTimeOffset, source.GetCString() + kTimeOffset, kTimeDigits); break;
        default: value = source; break;
      }
      // Sized to the filter's display length plus the NUL.
      std::vector<char> out(static_cast<size_t>(filter.GetDisplayLength()) + 1, '\0');
      filter.FilterTimestamp(out.data(), static_cast<uint16_t>(out.size()), value);
      return std::string(out.data());
    }
    default: XqGenerateException("Unknown filter type", kClass);
  }
}

}  // namespace

// ---- Construction and the field list -----------------------------------------------

XqFileRecord::XqFileRecord(vecXqFields* pFields, XqBlobFile* pBlobFile) : m_pFields(pFields), m_pBlobFile(pBlobFile) {}

// The field list and the blob store are held by pointer and are not released here.
XqFileRecord::~XqFileRecord() = default;

// Without a field list, any index is refused with a range message for an empty vector, from 0 to
// -1.
XqField* XqFileRecord::GetFieldDef(uint16_t uwFieldIndex) const {
  if (m_pFields == nullptr)
    XqGenerateException("Index %d out of range; array is from %d to %d", "XqVector", static_cast<int>(uwFieldIndex), 0, -1);
  return (*m_pFields)[uwFieldIndex];
}

// Each method here is a function-try-block closed by XQ_CATCH with the method's own name and the
// class.
uint16_t XqFileRecord::GetFieldCount() const try {
  return m_pFields == nullptr ? 0 : static_cast<uint16_t>(m_pFields->size());
}
XQ_CATCH("GetFieldCount()", kClass)

int16_t XqFileRecord::GetFieldLength(uint16_t uwFieldIndex) const try { return GetFieldDef(uwFieldIndex)->GetLength(); }
XQ_CATCH("GetFieldLength()", kClass)

char XqFileRecord::GetFieldType(uint16_t uwFieldIndex) const try { return GetFieldDef(uwFieldIndex)->GetType(); }
XQ_CATCH("GetFieldType()", kClass)

const char* XqFileRecord::GetFieldName(uint16_t uwFieldIndex) const try { return GetFieldDef(uwFieldIndex)->GetName(); }
XQ_CATCH("GetFieldName()", kClass)

const XqField& XqFileRecord::TypedField(uint16_t uwFieldIndex, const char* sTypes, const char* sOperation,
                                        const char* sClass) const {
  // The explicit '\0' test is needed: strchr finds the terminator of sTypes for '\0', so the list
  // test alone would let an untyped field through. The message shows '?' for it.
  const XqField& field = *GetFieldDef(uwFieldIndex);
  const char cType = field.GetType();
  if (cType == '\0' || std::strchr(sTypes, cType) == nullptr)
    XqGenerateException("%s() cannot be used on field \"%s\" of type '%c'", sClass, sOperation, field.GetName(),
                        cType != '\0' ? cType : '?');
  return field;
}

// The end of the farthest field less usBase. For example, fields at 0 with length 4 and at 4 with
// length 10 end at 14, which gives 12 for a base of 2. Null entries are skipped.
uint16_t XqFileRecord::CalculateRecordLength(const vecXqFields& fields, uint16_t usBase) try {
  int32_t lEnd = 0;
  for (const XqField* p : fields)
    if (p != nullptr) lEnd = std::max<int32_t>(lEnd, static_cast<int32_t>(p->GetByteOffset()) + p->GetLength());
  return static_cast<uint16_t>(lEnd - usBase);
}
XQ_CATCH("CalculateRecordLength()", kClass)

uint32_t XqFileRecord::GetBufferLength() const {
  return m_pFields == nullptr ? 0 : CalculateRecordLength(*m_pFields, 0);
}

uint32_t XqFileRecord::GetRecordLength() const { return GetBufferLength(); }

// ---- Whole records -----------------------------------------------------------------

void XqFileRecord::ReadRecord(XqInputStreamInterface& in, const char*) try {
  // Reads exactly the record length into a zeroed buffer. A zero-length record reads nothing, yet
  // ReadFromBuffer still gets a one-byte empty text.
  const uint32_t ulLength = GetRecordLength();
  // One NUL behind the record, for drivers whose layout is a text.
  std::vector<char> buffer(static_cast<size_t>(ulLength) + 1, '\0');
  if (ulLength != 0) in.Read(buffer.data(), ulLength, true);
  ReadFromBuffer(buffer.data());
}
XQ_CATCH("ReadRecord()", kClass)

void XqFileRecord::WriteRecord(XqOutputStreamInterface& out, const char*) const try {
  const uint32_t ulLength = GetRecordLength();
  // Zeroed first, so any byte WriteToBuffer leaves untouched goes out as zero.
  std::vector<char> buffer(static_cast<size_t>(ulLength) + 1, '\0');
  WriteToBuffer(buffer.data());
  if (ulLength != 0) out.Write(buffer.data(), ulLength);
}
XQ_CATCH("WriteRecord()", kClass)

bool XqFileRecord::GetAllFieldsBlank() const try {
  // Checks by field number, not by index. A record with no fields counts as all blank.
  const uint16_t usCount = GetFieldCount();
  for (uint16_t i = 0; i < usCount; ++i)
    if (!GetIsBlank(GetFieldDef(i)->GetFieldNumber())) return false;
  return true;
}
XQ_CATCH("GetAllFieldsBlank()", kClass)

void XqFileRecord::GetAllFields(char** psTexts, uint16_t usCount, uint16_t usFirst, uint32_t ulSize) try {
  // A count of 0 means through the last field. Otherwise usFirst + usCount must not pass the field
  // count, so first 2 and count 3 on 4 fields gives 5 and is refused. psTexts is indexed by field
  // index, each entry of ulSize bytes, and the text is converted.
  const int32_t lFields = GetFieldCount();
  const int32_t lEnd = usCount == 0 ? lFields : static_cast<int32_t>(usFirst) + usCount;
  if (lEnd > lFields) XqGenerateException("Attempt to GetFields past end of record", kClass);
  for (int32_t i = 0; i < lEnd; ++i) GetField(static_cast<uint16_t>(i), psTexts[i], ulSize, true);
}
XQ_CATCH("GetAllFields()", kClass)

void XqFileRecord::PutAllFields(const char* const* psTexts, uint16_t usCount, uint16_t usFirst) try {
  // Fields usFirst up to lEnd take psTexts at their own index, each through the field's own format
  // option.
  const int32_t lFields = GetFieldCount();
  const int32_t lEnd = usCount == 0 ? lFields : static_cast<int32_t>(usFirst) + usCount;
  if (lEnd > lFields) XqGenerateException("Attempt to PutFields past end of record", kClass);
  for (int32_t i = usFirst; i < lEnd; ++i) PutField(static_cast<uint16_t>(i), psTexts[i], kXqFormatOwnOption);
}
XQ_CATCH("PutAllFields()", kClass)

void XqFileRecord::LoadFieldsFrom(const XqFileRecord& other) try {
  // Fields are paired by index, so the other record needs at least as many fields and the same
  // type at each. A field of an unknown type stops the copy with the earlier fields already
  // copied.
  const uint16_t usCount = GetFieldCount();
  for (uint16_t i = 0; i < usCount; ++i) {
    const XqField& mine = *GetFieldDef(i);
    const XqField& theirs = *other.GetFieldDef(i);
    const char cType = mine.GetType();
    if (theirs.GetType() != cType)
      XqGenerateException("Field %hu has type '%c' locally, but passed in record has type '%c' for this field", kClass,
                          i, cType, theirs.GetType());
    const uint16_t n = mine.GetFieldNumber();
    const uint16_t m = theirs.GetFieldNumber();
    if (other.GetIsBlank(m)) {
      PutBlank(n);
      continue;
    }
    switch (cType) {
      case 'A': {
        // Room for the longer of the two fields: a text is never cut short here.
        std::vector<char> text(std::max({kConvertBuffer, FieldLength(theirs) + 1, FieldLength(mine) + 1}), '\0');
        other.GetAlpha(m, text.data(), static_cast<uint32_t>(text.size()), true);
        // Forced, in case GetAlpha filled the buffer to its last byte.
        text.back() = '\0';
        PutAlpha(n, text.data());
        break;
      }
      case 'Y': {
        // Sized for the longer of the two lengths plus one, so neither side's bytes overrun it.
        std::vector<char> bytes(std::max(FieldLength(theirs), FieldLength(mine)) + 1, '\0');
        other.GetBinary(m, bytes.data());
        PutBinary(n, bytes.data());
        break;
      }
      case 'D': {
        XqDate date;
        PutDate(n, other.GetDate(m, date));
        break;
      }
      case 'T': {
        XqTime time;
        PutTime(n, other.GetTime(m, time));
        break;
      }
      case '@': {
        XqTimestamp stamp;
        PutTimestamp(n, other.GetTimestamp(m, stamp));
        break;
      }
      case 'B': {
        XqBlob blob;
        PutBLOB(n, other.GetBLOB(m, blob));
        break;
      }
      case 'N': case '$': PutNumber(n, other.GetNumber(m)); break;
      case 'I': PutLong(n, other.GetLong(m)); break;
      case 'S': PutShort(n, other.GetShort(m)); break;
      case 'U': PutUnsignedShort(n, other.GetUnsignedShort(m)); break;
      case 'W': PutUnsignedLong(n, other.GetUnsignedLong(m)); break;
      case 'L': PutBoolean(n, other.GetBoolean(m)); break;
      default: XqGenerateException("Invalid field type '%c' for field %hu", kClass, cType, i);
    }
  }
}
XQ_CATCH("LoadFieldsFrom()", kClass)

// ---- Field values and texts --------------------------------------------------------

void XqFileRecord::GetField(uint16_t uwFieldIndex, void* pBuffer, uint32_t ulSize) const try {
  // Fills the caller's buffer with the type's blank form first, then overwrites it unless the
  // field is blank. A blank field therefore reads as the sentinel, and a blank 'Y' leaves the
  // caller's bytes as they were.
  const XqField& field = *GetFieldDef(uwFieldIndex);
  const uint16_t n = field.GetFieldNumber();
  const char cType = field.GetType();
  if (pBuffer == nullptr) XqGenerateException("Invalid (null) parameter", kClass);
  // The buffer must hold at least RawSize bytes for the field.
  if (ulSize < RawSize(field))
    XqGenerateException("Buffer of %u bytes too small for field \"%s\"; needs %u", kClass, ulSize, field.GetName(),
                        RawSize(field));
  char* p = static_cast<char*>(pBuffer);
  switch (cType) {
    case 'N': case '$': Store(p, ulSize, kBlankNumber); break;
    case 'I': Store(p, ulSize, kBlankLong); break;
    case 'S': Store(p, ulSize, kBlankShort); break;
    case 'U': Store<uint16_t>(p, ulSize, 0); break;
    case 'W': Store<uint32_t>(p, ulSize, 0); break;
    case 'L': p[0] = 0; break;
    case 'A': case 'B': case 'D': p[0] = '\0'; break;
    // A blank stamp or time shows as the text of a default XqTimestamp.
    case 'T': case '@': CopyOut(XqTimestamp().GetCString(), p, ulSize); break;
    case 'Y': break;
    default: XqGenerateException("Unknown field type", kClass);
  }
  if (GetIsBlank(n)) return;
  switch (cType) {
    case 'N': case '$': Store(p, ulSize, GetNumber(n)); break;
    case 'I': Store(p, ulSize, GetLong(n)); break;
    case 'S': Store(p, ulSize, GetShort(n)); break;
    case 'U': Store(p, ulSize, GetUnsignedShort(n)); break;
    case 'W': Store(p, ulSize, GetUnsignedLong(n)); break;
    case 'L': p[0] = GetBoolean(n) ? 1 : 0; break;
    case 'A': GetAlpha(n, p, ulSize, true); break;
    case 'D': {
      XqDate date;
      // Only the first 8 digits of the date's stamp.
      CopyOut(Head(GetDate(n, date).GetTimestamp().GetCString(), kDateDigits), p, ulSize);
      break;
    }
    case 'T': {
      XqTime time;
      CopyOut(GetTime(n, time).GetTimestamp().GetCString(), p, ulSize);
      break;
    }
    case '@': {
      XqTimestamp stamp;
      CopyOut(GetTimestamp(n, stamp).GetCString(), p, ulSize);
      break;
    }
    case 'Y': GetBinary(n, p); break;
    case 'B': {
      XqBlob blob;
      GetBLOB(n, blob);
      // RawSize makes ulSize at least 1 for a blob, so the cut always leaves room for the NUL. A
      // 10-byte blob into 5 bytes keeps 4.
      const uint32_t ulCount = std::min(blob.GetSize(), ulSize - 1);
      if (ulCount != 0) std::memcpy(p, blob.GetData(), ulCount);
      p[ulCount] = '\0';
      break;
    }
    default: break;
  }
}
XQ_CATCH("GetField()", kClass)

std::string XqFileRecord::DisplayText(const XqField& field, std::string& raw, bool bConverted, uint32_t ulSize) const {
  const char cType = field.GetType();
  const uint32_t ulRawSize = static_cast<uint32_t>(raw.size());
  const unsigned char ucOption = bConverted ? field.GetFormatOption() : static_cast<unsigned char>(kXqFormatNone);
  switch (ucOption) {
    case kXqFormatNone:
      // Checked here because a blank number would otherwise show its sentinel's text and a blank
      // logical field "False".
      if (GetIsBlank(field.GetFieldNumber())) return std::string();
      return PlainText(raw.data(), ulRawSize, cType, field.GetPrecision());
    case kXqFormatLabels: {
      if (std::shared_ptr<XqFormat> pFormat = field.GetFormat()) {
        int32_t lLine;
        if (pFormat->GetType() == FormatTypeOf(cType)) {
          // A format of the field's own type looks up the raw value itself; the flag tells it the
          // value is text when the field is 'A'.
          lLine = pFormat->GetIndexFromValue(raw.data(), cType == 'A', false);
        } else if (GetIsBlank(field.GetFieldNumber())) {
          // A format of another type sees the blank in its own form: the
          // empty text of a blank field would read as the number 0.
          const FormatBlank blank(pFormat->GetType());
          lLine = pFormat->GetIndexFromValue(blank.bytes, pFormat->GetType() == 'A', false);
        } else {
          lLine = pFormat->GetIndexFromValue(PlainText(raw.data(), ulRawSize, cType, field.GetPrecision()).c_str(),
                                             true, false);
        }
        // The label is copied out by the caller with a bound, never into a
        // buffer sized for the value.
        if (lLine >= 0) return pFormat->GetLine(lLine)->GetLabel();
      }
      return PlainText(raw.data(), ulRawSize, cType, field.GetPrecision());
    }
    // A filter option with no filter shows plain text.
    case kXqFormatFilter:
      if (field.GetFilter() == nullptr) return PlainText(raw.data(), ulRawSize, cType, field.GetPrecision());
      return FilterText(field, raw.data(), ulRawSize, ulSize);
    default: XqGenerateException("Unknown format type", kClass);
  }
}

char* XqFileRecord::GetField(uint16_t uwFieldIndex, char* sBuffer, uint32_t ulSize, bool bConverted) const try {
  const XqField& field = *GetFieldDef(uwFieldIndex);
  if (sBuffer == nullptr) XqGenerateException("Invalid (null) parameter", kClass);
  // A zero size leaves the caller's buffer untouched.
  if (ulSize == 0) return sBuffer;
  // The raw value goes to a working buffer that holds it whatever the caller's
  // size; a blob's text needs no more than the caller can take.
  std::string raw(std::max(RawSize(field), field.GetType() == 'B' ? ulSize : 1u), '\0');
  GetField(uwFieldIndex, raw.data(), static_cast<uint32_t>(raw.size()));
  std::string sText = DisplayText(field, raw, bConverted, ulSize);
  CopyOut(sText, sBuffer, ulSize);
  return sBuffer;
}
XQ_CATCH("GetField(unsigned short, char *, unsigned long, bool)", kClass)

void XqFileRecord::FieldToAlpha(char* sBuffer, uint32_t ulSize, char cType, int16_t sPrecision) {
  if (sBuffer == nullptr || ulSize == 0) XqGenerateException("Invalid (null) parameter", kClass);
  CheckPlainSize(cType, ulSize);
  CopyOut(PlainText(sBuffer, ulSize, cType, sPrecision), sBuffer, ulSize);
}

// In place like FieldToAlpha, with the caller's size bounding the filter's text as well.
void XqFileRecord::FilterField(const XqField& field, char* sBuffer, uint32_t ulSize) try {
  if (sBuffer == nullptr || ulSize == 0) XqGenerateException("Invalid (null) parameter", kClass);
  CheckPlainSize(field.GetType(), ulSize);
  CopyOut(FilterText(field, sBuffer, ulSize, ulSize), sBuffer, ulSize);
}
XQ_CATCH("FilterField()", kClass)

bool XqFileRecord::AlphaToField(void* pRaw, uint32_t ulRawSize, const char* sText, char cType) try {
  if (pRaw == nullptr || sText == nullptr) XqGenerateException("Invalid (null) parameter", kClass);
  switch (cType) {
    case 'S': return StoreConverted<int16_t>(pRaw, ulRawSize, sText);
    case 'U': return StoreConverted<uint16_t>(pRaw, ulRawSize, sText);
    case 'W': return StoreConverted<uint32_t>(pRaw, ulRawSize, sText);
    case 'N': case '$': return StoreConverted<double>(pRaw, ulRawSize, sText);
    case 'I': return StoreConverted<int32_t>(pRaw, ulRawSize, sText);
    case 'L': {
      bool b = false;
      XqConvertValue(b, sText, true);
      // Stored as one byte, 1 or 0.
      Store<char>(pRaw, ulRawSize, b ? 1 : 0);
      return true;
    }
    default: {
      // The text itself is the value; a copy is left in the buffer as far as it goes.
      uint32_t ulCount = static_cast<uint32_t>(std::strlen(sText));
      if (cType == 'D') ulCount = std::min(ulCount, kDateDigits);
      if (cType == 'T') ulCount = std::min(ulCount, kTimeDigits);
      if (cType == '@') ulCount = std::min(ulCount, kStampDigits);
      // A zero-size buffer gets no copy.
      if (ulRawSize != 0) CopyOut(std::string(sText, ulCount), static_cast<char*>(pRaw), ulRawSize);
      return false;
    }
  }
}
XQ_CATCH("AlphaToField()", kClass)

bool XqFileRecord::UnformatField(void* pRaw, uint32_t ulRawSize, const char* sText, const XqField& field) try {
  if (std::shared_ptr<XqFormat> pFormat = field.GetFormat()) {
    char value[64] = {};
    if (pFormat->UnFormat(sText, value, sizeof value - 1)) {
      const char cType = field.GetType();
      const char cFormatType = pFormat->GetType();
      // An 'A' field goes by the text path below even when the format is textual.
      if (cFormatType == FormatTypeOf(cType) && cType != 'A') {
        uint32_t ulCount = cFormatType == 'N' ? 8 : (cFormatType == 'I' || cFormatType == 'W') ? 4 : 2;
        if (ulRawSize < ulCount)
          XqGenerateException("Buffer of %u bytes too small for a value of %u bytes", kClass, ulRawSize, ulCount);
        std::memcpy(pRaw, value, ulCount);
        return true;
      }
      // A format of another type hands its value on as text.
      const std::string sValue = FormatValueText(value, cFormatType);
      // A numeric field converts the format's text; any other field keeps it as text, reported as
      // converted.
      if (IsNumericType(cType)) return AlphaToField(pRaw, ulRawSize, sValue.c_str(), cType);
      CopyOut(sValue, static_cast<char*>(pRaw), ulRawSize);
      return true;
    }
  }
  return AlphaToField(pRaw, ulRawSize, sText, field.GetType());
}
XQ_CATCH("UnformatField()", kClass)

bool XqFileRecord::UnfilterField(void* pRaw, uint32_t ulRawSize, const char* sText, const XqField& field) try {
  const XqFilter* pFilter = field.GetFilter();
  if (pFilter == nullptr) XqGenerateException("No filter for UnfilterField request", kClass);
  const char cType = field.GetType();
  char* p = static_cast<char*>(pRaw);
  switch (pFilter->GetFilterType()) {
    case kXqNoFilter: return AlphaToField(pRaw, ulRawSize, sText, cType);
    case kXqStringFilterType: {
      const auto* pString = dynamic_cast<const XqStringFilter*>(pFilter);
      if (pString == nullptr) WrongFilterClass("StringFilter", "XqStringFilter");
      XqString value(sText);
      pString->UnfilterValue(value);
      CopyOut(value.GetCString(), p, ulRawSize);
      return true;
    }
    case kXqNumberFilterType: {
      const auto* pNumber = dynamic_cast<const XqNumberFilter*>(pFilter);
      if (pNumber == nullptr) WrongFilterClass("NumberFilter", "XqNumberFilter");
      // The filter yields a double, which integer fields take truncated and range-checked.
      const double d = pNumber->UnfilterValue(sText);
      switch (cType) {
        case 'N': case '$': Store(p, ulRawSize, d); break;
        case 'S': Store(p, ulRawSize, TruncateTo<int16_t>(d, cType)); break;
        case 'I': Store(p, ulRawSize, TruncateTo<int32_t>(d, cType)); break;
        case 'U': Store(p, ulRawSize, TruncateTo<uint16_t>(d, cType)); break;
        case 'W': Store(p, ulRawSize, TruncateTo<uint32_t>(d, cType)); break;
        default: XqGenerateException("Unknown field type for numeric filter", kClass);
      }
      return true;
    }
    case kXqDateFilterType:
    case kXqTimeFilterType:
    case kXqTimestampFilterType: {
      const XqTimestampFilter& filter = TimestampFilterOf(*pFilter);
      const unsigned char ucType = pFilter->GetFilterType();
      // Eight typed digits of a valid date are stored as they stand.
      if (ucType == kXqDateFilterType && IsValidDateText(sText)) return false;
      XqTimestamp value;
      filter.UnfilterTimestamp(value, sText);
      // Date digits, time digits or the whole stamp, as the filter's type picks, so each lands
      // where PutField reads it for that type.
      if (ucType == kXqDateFilterType)
        CopyOut(Head(value.GetCString(), kDateDigits), p, ulRawSize);
      else if (ucType == kXqTimeFilterType)
        CopyOut(Head(value.GetCString() + kTimeOffset, kTimeDigits), p, ulRawSize);
      else
        CopyOut(value.GetCString(), p, ulRawSize);
      return true;
    }
    default: XqGenerateException("Unknown filter type", kClass);
  }
}
XQ_CATCH("UnfilterField", kClass)

void XqFileRecord::PutField(uint16_t uwFieldIndex, const char* sText, unsigned char ucOption) try {
  const XqField& field = *GetFieldDef(uwFieldIndex);
  const uint16_t n = field.GetFieldNumber();
  // A null or empty text blanks the field, whatever the option.
  if (sText == nullptr || sText[0] == '\0') {
    PutBlank(n);
    return;
  }
  // kXqFormatOwnOption stands for the field's own format option.
  if (ucOption == kXqFormatOwnOption) ucOption = field.GetFormatOption();
  const char cType = field.GetType();
  const uint32_t ulTextLength = static_cast<uint32_t>(std::strlen(sText));
  // Large enough for the converted value of any text the caller hands in and
  // for the field's whole length, so that long text fields work too.
  // (On the stack when it fits there, as for nearly every value.)
  const uint32_t ulRawSize = std::max({kConvertBuffer, ulTextLength + 1, FieldLength(field) + 1});
  char local[kConvertBuffer] = {};
  std::vector<char> large(ulRawSize > kConvertBuffer ? ulRawSize : 0, '\0');
  char* const pRaw = ulRawSize > kConvertBuffer ? large.data() : local;
  bool bConverted = false;
  switch (ucOption) {
    case kXqFormatNone: bConverted = AlphaToField(pRaw, ulRawSize, sText, cType); break;
    case kXqFormatLabels: bConverted = UnformatField(pRaw, ulRawSize, sText, field); break;
    case kXqFormatFilter: bConverted = UnfilterField(pRaw, ulRawSize, sText, field); break;
    // An unknown option converts nothing, leaving the fallbacks below.
    default: break;
  }
  // A number that no conversion produced is read from the text itself.
  if (!bConverted && IsNumericType(cType)) bConverted = AlphaToField(pRaw, ulRawSize, sText, cType);
  // The text itself becomes the value. ulRawSize is at least its length + 1 and the buffer is
  // zeroed, so the value is NUL-terminated and a 'Y' field gets zeros past the text.
  if (!bConverted) {
    std::memset(pRaw, 0, ulRawSize);
    std::memcpy(pRaw, sText, ulTextLength);
  }
  const char* pValue = pRaw;
  switch (cType) {
    case 'N': case '$': PutNumber(n, Load<double>(pValue)); break;
    case 'I': PutLong(n, Load<int32_t>(pValue)); break;
    case 'L': PutBoolean(n, pValue[0] != 0); break;
    case 'S': PutShort(n, Load<int16_t>(pValue)); break;
    case 'U': PutUnsignedShort(n, Load<uint16_t>(pValue)); break;
    case 'W': PutUnsignedLong(n, Load<uint32_t>(pValue)); break;
    case 'A': PutAlpha(n, pValue); break;
    case 'Y': PutBinary(n, pValue); break;
    case 'D': {
      XqDate date;
      // The date digits go at position 0 and the time digits at offset 8 of a default timestamp; a
      // '@' value takes all 17.
      date.GetTimestamp().SetDigits(0, pValue, kDateDigits);
      PutDate(n, date);
      break;
    }
    case 'T': {
      XqTime time;
      time.GetTimestamp().SetDigits(kTimeOffset, pValue, kTimeDigits);
      PutTime(n, time);
      break;
    }
    case '@': {
      XqTimestamp stamp;
      stamp.SetDigits(0, pValue, kStampDigits);
      PutTimestamp(n, stamp);
      break;
    }
    // The blob keeps the text with its NUL, one byte more than its length.
    case 'B': PutBLOB(n, XqBlob(sText, ulTextLength + 1)); break;
    default: XqGenerateException("Invalid field type", kClass);
  }
}
XQ_CATCH("PutField()", kClass)

bool XqFileRecord::IsValidDateText(const char* sText) {
  // Checks the first 8 characters as year (4), month (2) and day (2) digits; anything after them
  // is ignored. A shorter text fails at its NUL, which is no digit. "12341301" fails on month 13,
  // and a day past GetDaysInMonth for that year and month fails too.
  if (sText == nullptr) return false;
  for (uint32_t i = 0; i < kDateDigits; ++i)
    if (sText[i] < '0' || sText[i] > '9') return false;
  const auto number = [sText](int iFrom, int iCount) {
    int v = 0;
    for (int i = iFrom; i < iFrom + iCount; ++i) v = v * 10 + (sText[i] - '0');
    return v;
  };
  const int iYear = number(0, 4);
  const int iMonth = number(4, 2);
  const int iDay = number(6, 2);
  if (iMonth < 1 || iMonth > 12 || iDay < 1) return false;
  return iDay <= XqTimestamp::GetDaysInMonth(static_cast<uint32_t>(iYear), static_cast<uint32_t>(iMonth));
}

// ---- Blob references ---------------------------------------------------------------

namespace {
// Calls fn with the blob identifier of every blob field that is not blank.
template <class Fn>
void ForEachBlobId(const XqFileRecord& record, Fn fn) {
  // Goes by field index and asks by field number. Only non-blank blob fields are visited.
  const uint16_t usCount = record.GetFieldCount();
  for (uint16_t i = 0; i < usCount; ++i) {
    const XqField& field = *record.GetFieldDef(i);
    if (field.GetType() == 'B' && !record.GetIsBlank(field.GetFieldNumber()))
      fn(record.GetBLOBIndex(field.GetFieldNumber()));
  }
}

// The blob of a version that goes: one the store does not hold (a damaged
// store, a number written by hand) releases nothing, so that the edit is
// not refused with a message that names no file.
void Release(XqBlobFile& store, int32_t lId) {
  if (store.IsInUse(lId)) store.DecrementReferenceCounts(lId);
}
}  // namespace

// Without a blob store nothing is counted.
void XqFileRecord::IncrementBlobReferences() try {
  if (m_pBlobFile == nullptr) return;
  ForEachBlobId(*this, [this](int32_t lId) { m_pBlobFile->IncrementReferenceCount(lId); });
}
XQ_CATCH("IncrementBlobReferences()", kClass)

void XqFileRecord::RenumberHeldBlobs() try {
  // Asks the store for the number each held blob goes by now and writes back only changed ones. A
  // record with such a blob needs a PutBLOBIndex of its own, since the base one refuses.
  if (m_pBlobFile == nullptr) return;
  const uint16_t usCount = GetFieldCount();
  for (uint16_t i = 0; i < usCount; ++i) {
    const XqField& field = *GetFieldDef(i);
    if (field.GetType() != 'B' || GetIsBlank(field.GetFieldNumber())) continue;
    const int32_t lId = GetBLOBIndex(field.GetFieldNumber());
    const int32_t lNow = m_pBlobFile->HeldNumberNow(lId);
    if (lNow != lId) PutBLOBIndex(field.GetFieldNumber(), lNow);
  }
}
XQ_CATCH("RenumberHeldBlobs()", kClass)

void XqFileRecord::PutBLOBIndex(uint16_t, int32_t) try {
  // The base record stores no blob numbers; any call is refused.
  XqGenerateException("This record keeps no blob numbers", kClass);
}
XQ_CATCH("PutBLOBIndex()", kClass)

void XqFileRecord::DecrementBlobReferences() try {
  if (m_pBlobFile == nullptr) return;
  ForEachBlobId(*this, [this](int32_t lId) { Release(*m_pBlobFile, lId); });
}
XQ_CATCH("DecrementBlobReferences()", kClass)

void XqFileRecord::UpdateBlobReferences(const XqFileRecord& newRecord) try {
  // This record is the version that goes and newRecord the one that comes, paired by field index.
  // Per blob field: the same number changes nothing; different numbers release the old and add one
  // to the new; only a new number adds; only an old one releases.
  if (m_pBlobFile == nullptr) return;
  const uint16_t usCount = GetFieldCount();
  for (uint16_t i = 0; i < usCount; ++i) {
    const XqField& field = *GetFieldDef(i);
    if (field.GetType() != 'B') continue;
    const uint16_t n = field.GetFieldNumber();
    const uint16_t m = newRecord.GetFieldDef(i)->GetFieldNumber();
    const bool bOld = !GetIsBlank(n);
    const bool bNew = !newRecord.GetIsBlank(m);
    if (bOld && bNew) {
      const int32_t lOld = GetBLOBIndex(n);
      const int32_t lNew = newRecord.GetBLOBIndex(m);
      if (lOld != lNew) {
        Release(*m_pBlobFile, lOld);
        m_pBlobFile->IncrementReferenceCount(lNew);
      }
    } else if (bNew) {
      m_pBlobFile->IncrementReferenceCount(newRecord.GetBLOBIndex(m));
    } else if (bOld) {
      Release(*m_pBlobFile, GetBLOBIndex(n));
    }
  }
}
XQ_CATCH("UpdateBlobReferences()", kClass)

// ---- Raw serial form ---------------------------------------------------------------

void XqFileRecord::WriteBlankVector(XqOutputStreamInterface& out) const try {
  // Bit i % 8 of byte i / 8 is set for a blank field i, lowest bit first. Ten fields make 2 bytes,
  // with field 9 at bit 1 of byte 1. A record with no fields writes nothing.
  const uint16_t usCount = GetFieldCount();
  if (usCount == 0) return;
  // (On the stack for up to 512 fields.)
  const size_t uBytes = (usCount + 7u) / 8u;
  unsigned char local[64] = {};
  std::vector<unsigned char> large(uBytes > sizeof local ? uBytes : 0, 0);
  unsigned char* const bits = uBytes > sizeof local ? large.data() : local;
  for (uint16_t i = 0; i < usCount; ++i)
    if (GetIsBlank(GetFieldDef(i)->GetFieldNumber())) bits[i / 8u] |= static_cast<unsigned char>(1u << (i % 8u));
  out.Write(bits, static_cast<uint32_t>(uBytes));
}
XQ_CATCH("WriteBlankVector()", kClass)

std::string XqFileRecord::ReadBlankVector(XqInputStreamInterface& in) const try {
  // One byte at a time, each required to be there, as many as WriteBlankVector writes for this
  // field count.
  const uint16_t usCount = GetFieldCount();
  std::string bits((usCount + 7u) / 8u, '\0');
  for (char& c : bits) in.Read(&c, 1, true);
  return bits;
}
XQ_CATCH("ReadBlankVector()", kClass)

void XqFileRecord::WriteField(XqOutputStreamInterface& out, uint16_t uwFieldIndex) const try {
  // Each type has a fixed form: numbers and logical values through the stream's typed writers, 'A'
  // and 'Y' at the field's length, dates as day numbers, times as milliseconds, and blobs as size
  // then bytes.
  const XqField& field = *GetFieldDef(uwFieldIndex);
  const uint16_t n = field.GetFieldNumber();
  const uint32_t ulLength = FieldLength(field);
  switch (field.GetType()) {
    case 'N': case '$': out.WriteDouble(GetNumber(n)); break;
    case 'I': out.WriteLong(GetLong(n)); break;
    case 'S': out.WriteShort(GetShort(n)); break;
    case 'U': out.WriteUnsignedShort(GetUnsignedShort(n)); break;
    case 'W': out.WriteUnsignedLong(GetUnsignedLong(n)); break;
    case 'L': out.WriteBool(GetBoolean(n)); break;
    case 'A': {
      // (On the stack unless the field is longer than the buffer.)
      const uint32_t ulSize = std::max(kSerialBuffer, ulLength + 1);
      char local[kSerialBuffer] = {};
      std::vector<char> large(ulSize > kSerialBuffer ? ulSize : 0, '\0');
      char* const text = ulSize > kSerialBuffer ? large.data() : local;
      GetAlpha(n, text, ulSize, true);
      // Forced, in case GetAlpha filled the buffer to its last byte.
      text[ulSize - 1] = '\0';
      out.WriteString(text, ulLength, '\0');
      break;
    }
    case 'Y': {
      // At least 512 bytes, and never fewer than the field's length.
      std::vector<char> bytes(std::max(kSerialBuffer, ulLength), '\0');
      GetBinary(n, bytes.data());
      if (ulLength != 0) out.Write(bytes.data(), ulLength);
      break;
    }
    case 'D': {
      XqDate date;
      // A date goes out as its day number from the calendar start, and a stamp below as day number
      // then milliseconds.
      out.WriteUnsignedLong(GetDate(n, date).GetTimestamp().GetJulianDayFromCalendarStart());
      break;
    }
    case 'T': {
      XqTime time;
      out.WriteUnsignedLong(GetTime(n, time).GetTimestamp().GetTimeInMilliseconds());
      break;
    }
    case '@': {
      XqTimestamp stamp;
      GetTimestamp(n, stamp);
      out.WriteUnsignedLong(stamp.GetJulianDayFromCalendarStart());
      out.WriteUnsignedLong(stamp.GetTimeInMilliseconds());
      break;
    }
    case 'B': {
      XqBlob blob;
      GetBLOB(n, blob);
      out.WriteUnsignedLong(blob.GetSize());
      if (blob.GetSize() != 0) out.Write(blob.GetData(), blob.GetSize());
      break;
    }
    default: XqGenerateException("Unknown field type", kClass);
  }
}
XQ_CATCH("WriteField()", kClass)

void XqFileRecord::ReadField(XqInputStreamInterface& in, uint16_t uwFieldIndex) try {
  // Mirrors WriteField type by type, so a value read back takes the same path it was written by.
  const XqField& field = *GetFieldDef(uwFieldIndex);
  const uint16_t n = field.GetFieldNumber();
  const uint32_t ulLength = FieldLength(field);
  switch (field.GetType()) {
    case 'N': case '$': PutNumber(n, in.ReadDouble()); break;
    case 'I': PutLong(n, in.ReadLong()); break;
    case 'S': PutShort(n, in.ReadShort()); break;
    case 'U': PutUnsignedShort(n, in.ReadUnsignedShort()); break;
    case 'W': PutUnsignedLong(n, in.ReadUnsignedLong()); break;
    case 'L': PutBoolean(n, in.ReadBool()); break;
    case 'A': {
      // Up to the field's length or a NUL; each byte must be there, so a
      // form cut short is refused rather than stored as a shorter text.
      char local[kSerialBuffer] = {};
      std::vector<char> large(ulLength + 1 > kSerialBuffer ? ulLength + 1 : 0, '\0');
      char* const text = ulLength + 1 > kSerialBuffer ? large.data() : local;
      // Reads up to the field's length or through a NUL. The buffer is zeroed and one byte longer
      // than the field, so the text always ends.
      for (uint32_t i = 0; i < ulLength; ++i) {
        in.Read(&text[i], 1, true);
        if (text[i] == '\0') break;
      }
      PutAlpha(n, text);
      break;
    }
    case 'Y': {
      std::vector<char> bytes(ulLength + 1, '\0');
      if (ulLength != 0) in.Read(bytes.data(), ulLength, true);
      PutBinary(n, bytes.data());
      break;
    }
    case 'D': {
      XqDate date;
      date.GetTimestamp().SetJulianDayFromCalendarStart(in.ReadUnsignedLong());
      PutDate(n, date);
      break;
    }
    case 'T': {
      XqTime time;
      time.GetTimestamp().SetTimeInMilliseconds(in.ReadUnsignedLong());
      PutTime(n, time);
      break;
    }
    case '@': {
      XqTimestamp stamp;
      stamp.SetJulianDayFromCalendarStart(in.ReadUnsignedLong());
      stamp.SetTimeInMilliseconds(in.ReadUnsignedLong());
      PutTimestamp(n, stamp);
      break;
    }
    case 'B': {
      // The stored count is not trusted to size memory: the bytes are read
      // in pieces, so a damaged count fails at the end of the data.
      const uint32_t ulCount = in.ReadUnsignedLong();
      std::vector<char> bytes;
      for (uint32_t ulDone = 0; ulDone < ulCount;) {
        // For example, a count of 200000 reads 65536 three times and then 3392.
        const uint32_t ulPiece = std::min(ulCount - ulDone, kBlobPiece);
        bytes.resize(static_cast<size_t>(ulDone) + ulPiece);
        in.Read(bytes.data() + ulDone, ulPiece, true);
        ulDone += ulPiece;
      }
      PutBLOB(n, XqBlob(bytes.data(), ulCount));
      break;
    }
    default: XqGenerateException("Unknown field type", kClass);
  }
}
XQ_CATCH("ReadField()", kClass)

void XqFileRecord::RawSerialWrite(XqOutputStreamInterface& out) const try {
  // The blank vector, as WriteBlankVector writes it, then the fields that
  // are not blank: each field is asked once.
  const uint16_t usCount = GetFieldCount();
  // No fields means nothing is written, not even an empty vector, matching WriteBlankVector.
  if (usCount == 0) return;
  const size_t uBytes = (usCount + 7u) / 8u;
  unsigned char local[64] = {};
  std::vector<unsigned char> large(uBytes > sizeof local ? uBytes : 0, 0);
  unsigned char* const bits = uBytes > sizeof local ? large.data() : local;
  // Errors in this step report under the name WriteBlankVector, as if that method had run.
  try {
    for (uint16_t i = 0; i < usCount; ++i)
      if (GetIsBlank(GetFieldDef(i)->GetFieldNumber())) bits[i / 8u] |= static_cast<unsigned char>(1u << (i % 8u));
    out.Write(bits, static_cast<uint32_t>(uBytes));
  }
  XQ_CATCH("WriteBlankVector()", kClass)
  for (uint16_t i = 0; i < usCount; ++i)
    if (!((bits[i / 8u] >> (i % 8u)) & 1u)) WriteField(out, i);
}
XQ_CATCH("RawSerialWrite()", kClass)

void XqFileRecord::RawSerialRead(XqInputStreamInterface& in) try {
  // The blank vector, read as ReadBlankVector reads it, into a buffer on the
  // stack for up to 512 fields.
  const uint16_t usCount = GetFieldCount();
  // No fields gives 0 bytes, so nothing is read.
  const size_t uBytes = (usCount + 7u) / 8u;
  unsigned char local[64] = {};
  std::vector<unsigned char> large(uBytes > sizeof local ? uBytes : 0, 0);
  unsigned char* const bits = uBytes > sizeof local ? large.data() : local;
  try {
    for (size_t k = 0; k < uBytes; ++k) in.Read(&bits[k], 1, true);
  }
  XQ_CATCH("ReadBlankVector()", kClass)
  for (uint16_t i = 0; i < usCount; ++i) {
    // The same order as RawSerialWrite: a set bit blanks the field, and a clear one reads its
    // value.
    if ((bits[i / 8u] >> (i % 8u)) & 1u)
      PutBlank(GetFieldDef(i)->GetFieldNumber());
    else
      ReadField(in, i);
  }
}
XQ_CATCH("RawSerialRead()", kClass)

// ---- Scrambler ---------------------------------------------------------------------

void XqFileRecord::Encrypt(char* pBuffer, uint16_t usLength, const char* sKey) try { XqScramble(pBuffer, usLength, sKey); }
XQ_CATCH("Encrypt()", kClass)

void XqFileRecord::Decrypt(char* pBuffer, uint16_t usLength, const char* sKey) try {
  XqUnscramble(pBuffer, usLength, sKey);
}
XQ_CATCH("Decrypt()", kClass)

// ---- Text form ---------------------------------------------------------------------

XqString& operator<<(XqString& sText, const XqFileRecord& record) try {
  // Built aside, so that a failing getter leaves the caller's text as it was.
  XqString s("(");
  // Each field adds " value,", quoted for text, with placeholders for 'Y' and 'B'; unknown types
  // add nothing. An 'I' of 42 and an 'A' of "ab" give ( 42, "ab" ), and no fields give "( )".
  const uint16_t usCount = record.GetFieldCount();
  for (uint16_t i = 0; i < usCount; ++i) {
    const XqField& field = *record.GetFieldDef(i);
    const uint16_t n = field.GetFieldNumber();
    switch (field.GetType()) {
      case 'N': case '$': s << " " << record.GetNumber(n) << ","; break;
      case 'I': s << " " << record.GetLong(n) << ","; break;
      case 'S': s << " " << record.GetShort(n) << ","; break;
      case 'U': s << " " << record.GetUnsignedShort(n) << ","; break;
      case 'W': s << " " << record.GetUnsignedLong(n) << ","; break;
      case 'L': s << " " << record.GetBoolean(n) << ","; break;
      case 'D': {
        XqDate date;
        s << " ";
        s << record.GetDate(n, date);
        s << ",";
        break;
      }
      case 'T': {
        XqTime time;
        s << " ";
        s << record.GetTime(n, time);
        s << ",";
        break;
      }
      case '@': {
        XqTimestamp stamp;
        record.GetTimestamp(n, stamp);
        s << " ";
        // A stamp shows as its date, a space, then its time.
        s << XqDate(stamp);
        s << " ";
        s << XqTime(stamp);
        s << ",";
        break;
      }
      case 'A': {
        std::vector<char> text(std::max(kConvertBuffer, FieldLength(field) + 1), '\0');
        record.GetAlpha(n, text.data(), static_cast<uint32_t>(text.size()), true);
        text.back() = '\0';
        s << " \"" << text.data() << "\",";
        break;
      }
      case 'Y': s << " {BINARY},"; break;
      case 'B': s << " {BLOB},"; break;
      default: break;
    }
  }
  // Only the last field's comma goes, before the closing " )".
  if (s.EndsWith(',')) s.Truncate(s.GetLength() - 1);
  s << " )";
  // The caller's text is touched only here, once every getter has succeeded.
  sText << s;
  return sText;
}
XQ_CATCH("operator<<", "XqString")
