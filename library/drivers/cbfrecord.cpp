// The compressed-binary record: typed access to big-endian integers, bit
// strings inside 16-bit words, scaled numbers and NUL-padded text in one
// fixed-length byte buffer.
#include <cmath>
#include <cstring>

#include "cbffile.h"
#include "xqstream.h"
#include "xqutil.h"

namespace {

// Class name passed with every exception raised in this file.
constexpr const char* kClass = "CBFRec";
// The types of the 32-bit integers and of the bit strings inside one word.
constexpr const char* k32BitTypes = "NIW$";
// Type letters whose values are bit strings inside one 16-bit word. Field requires these fields to
// be exactly 2 bytes long, just as it requires 4 bytes for the types in k32BitTypes.
constexpr const char* k16BitTypes = "SU";

// Always throws, so the Get and Put methods for types this record cannot hold never return. sType
// names the type in the message.
[[noreturn]] void Unsupported(const char* sType) {
  XqGenerateException("CBFFiles do not support %s fields", kClass, sType);
}

// Reads four bytes as a big-endian unsigned value: bytes 01 02 03 04 give 0x01020304. The signed
// readers reinterpret the result as two's complement.
uint32_t Load32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Writes v most significant byte first, the inverse of Load32, so Store32 followed by Load32 gives
// back v.
void Store32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The nearest integer to the exact product value × divisor (ties away from
// zero). The rounded double product can sit on a tie that the exact product
// does not: 12.345 × 100 rounds to 1234.5 although 12.345 is stored as
// 12.34499999…, so the rounding error of the product decides.
double RoundedProduct(double dValue, double dDivisor) {
  const double p = dValue * dDivisor;
  double r = std::round(p);
  // Only an exact half needs this check. Anywhere else, std::round of the double product is
  // already the nearest integer.
  if (std::fabs(p - r) == 0.5) {
    // fma gives the product's rounding error exactly (dValue × dDivisor − p). A negative error on
    // a positive product means the exact value lies below the tie, so truncating toward zero is
    // nearest. The same holds for a positive error on a negative product. An error of the other
    // sign leaves the away-from-zero rounding in place.
    const double e = std::fma(dValue, dDivisor, -p);
    if (e != 0.0 && ((e < 0.0) == (p > 0.0))) r = std::trunc(p);
  }
  return r;
}

}  // namespace

// A non-positive length gives an empty record. m_sRecordLength becomes 0, yet one byte is still
// allocated so the buffer pointer is never null. The trailing () zero-fills the new buffer.
CBFRec::CBFRec(vecXqFields* pFields, int16_t sRecordLength, XqVector<CBFBits>* pUserBitFields) try
    : XqFileRecord(pFields, nullptr),
      m_pBuffer(new unsigned char[sRecordLength > 0 ? static_cast<size_t>(sRecordLength) : 1]()),
      m_sRecordLength(sRecordLength > 0 ? sRecordLength : 0),
      m_pUserBitFields(pUserBitFields) {}
XQ_CATCH("CBFRec constructor", kClass)

CBFRec::CBFRec(const CBFRec& other) try
    : XqFileRecord(other),
      m_pBuffer(new unsigned char[other.m_sRecordLength > 0 ? static_cast<size_t>(other.m_sRecordLength) : 1]()),
      m_sRecordLength(other.m_sRecordLength),
      m_pUserBitFields(other.m_pUserBitFields) {
  // Copies exactly m_sRecordLength bytes, so a length of 0 copies nothing. The copy shares the
  // other record's m_pUserBitFields pointer.
  std::memcpy(m_pBuffer.get(), other.m_pBuffer.get(), static_cast<size_t>(m_sRecordLength));
}
XQ_CATCH("CBFRec()", kClass)

CBFRec::~CBFRec() = default;

// Returns a new heap object built by the copy constructor, with a buffer of its own.
CBFRec* CBFRec::Clone() const try { return new CBFRec(*this); }
XQ_CATCH("Clone()", kClass)

void CBFRec::Clear() try { std::memset(m_pBuffer.get(), 0, static_cast<size_t>(m_sRecordLength)); }
XQ_CATCH("Clear()", kClass)

// ---- Layout access ---------------------------------------------------------------------

const CBFField& CBFRec::Field(uint16_t uwField, const char* sTypes, const char* sOperation) const {
  // The field is looked up with the allowed type letters and the caller's name. The cast below
  // then rejects any field that is not a CBFField, because only those carry byte offsets, bit
  // positions and divisors.
  const XqField& typed = TypedField(uwField, sTypes, sOperation, kClass);
  const CBFField* pCBF = dynamic_cast<const CBFField*>(&typed);
  if (pCBF == nullptr) XqGenerateException("Field %u is not a CBFField.", kClass, static_cast<unsigned>(uwField));
  // The file checks the layout at open; a record built over other fields
  // must still never reach outside its buffer, nor a value outside its field.
  const uint32_t ulLength = static_cast<uint32_t>(std::max<int16_t>(pCBF->GetLength(), 0));
  // A negative length counts as 0. The end is summed in 32 bits, so offset 65530 with length 10
  // gives 65540 instead of wrapping, and any int16_t record length rejects it.
  const uint32_t ulEnd = static_cast<uint32_t>(pCBF->GetByteOffset()) + ulLength;
  if (ulEnd > static_cast<uint32_t>(m_sRecordLength))
    XqGenerateException("Field \"%s\" lies outside the record of %d bytes", kClass, pCBF->GetName(),
                        static_cast<int>(m_sRecordLength));
  const char cType = pCBF->GetType();
  // The width the type's values take: 4 for N, I, W and $, 2 for S and U, and 0 (no width check)
  // for other types such as A and Y, whose length is their own.
  const uint32_t ulWidth = std::strchr(k32BitTypes, cType) != nullptr   ? 4u
                           : std::strchr(k16BitTypes, cType) != nullptr ? 2u
                                                                        : 0u;
  if (ulWidth != 0 && ulLength != ulWidth)
    XqGenerateException("Field \"%s\" of type '%c' has %u bytes, but its values take %u", kClass, pCBF->GetName(), cType,
                        ulLength, ulWidth);
  return *pCBF;
}

// Reads the big-endian word at the field's offset. Field has already checked that the field's two
// bytes lie inside the buffer.
uint16_t CBFRec::Word(const CBFField& field) const {
  const unsigned char* p = m_pBuffer.get() + field.GetByteOffset();
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Writes the word high byte first, the inverse of Word.
void CBFRec::SetWord(const CBFField& field, uint16_t usWord) {
  unsigned char* p = m_pBuffer.get() + field.GetByteOffset();
  p[0] = static_cast<unsigned char>(usWord >> 8);
  p[1] = static_cast<unsigned char>(usWord);
}

// Bits are numbered from 1 at the word's most significant bit, so a field of nb bits starting at
// bit sb sits shifted left by 17 − sb − nb. For example, sb 5 and nb 4 give shift 8 and mask 0xF,
// so writing 9 replaces only bits 0x0F00 of the word.
void CBFRec::PutBits(const CBFField& field, uint32_t ulValue) {
  const uint32_t nb = field.GetNumberOfBits();
  const uint32_t sb = field.GetStartingBit();
  // A width of 16 or more takes the whole word. The mask also bounds the value, so 16 in a 4-bit
  // field is refused before anything is written.
  const uint32_t ulMask = nb >= 16 ? 0xFFFFu : ((1u << nb) - 1u);
  if (ulValue > ulMask) XqGenerateException("Number out of range", kClass);
  const int iShift = 17 - static_cast<int>(sb) - static_cast<int>(nb);
  if (iShift < 0 || sb < 1) XqGenerateException("Field \"%s\" does not fit in its word", kClass, field.GetName());
  const uint32_t w = Word(field);
  // Clears the field's bits, then ORs in the new value, leaving the rest of the word as it was.
  SetWord(field, static_cast<uint16_t>((w & ~(ulMask << iShift)) | (ulValue << iShift)));
}

// ---- Gets ------------------------------------------------------------------------------

char* CBFRec::GetAlpha(uint16_t uwField, char* sBuffer, uint32_t ulSize, bool bTrim) const try {
  if (sBuffer == nullptr) XqGenerateException("Invalid (null) parameter", kClass);
  const CBFField& field = Field(uwField, "A", "GetAlpha");
  const uint32_t ulLength = static_cast<uint32_t>(std::max<int16_t>(field.GetLength(), 0));
  // ulSize counts the caller's bytes, terminator included. The whole field must fit even when its
  // text is shorter.
  if (ulLength > ulSize) XqGenerateException("Buffer too small", kClass);
  // The text ends at its first NUL; it must fit with its terminator.
  const unsigned char* p = m_pBuffer.get() + field.GetByteOffset();
  const void* pNul = std::memchr(p, 0, ulLength);
  const uint32_t ulText = pNul != nullptr ? static_cast<uint32_t>(static_cast<const unsigned char*>(pNul) - p) : ulLength;
  // For example, a 10-byte field with no NUL passes the check above with ulSize 10 but is refused
  // here, because its terminator needs an eleventh byte.
  if (ulText >= ulSize) XqGenerateException("Buffer too small", kClass);
  std::memcpy(sBuffer, p, ulText);
  sBuffer[ulText] = '\0';
  if (bTrim) XqDeblank(sBuffer);
  return sBuffer;
}
XQ_CATCH("GetAlpha()", kClass)

void CBFRec::GetBinary(uint16_t uwField, void* pBuffer) const try {
  if (pBuffer == nullptr) XqGenerateException("Invalid (null) parameter", kClass);
  // Copies the field's full length. The caller's buffer must hold that many bytes, since only its
  // pointer is checked.
  const CBFField& field = Field(uwField, "Y", "GetBinary");
  std::memcpy(pBuffer, m_pBuffer.get() + field.GetByteOffset(),
              static_cast<size_t>(std::max<int16_t>(field.GetLength(), 0)));
}
XQ_CATCH("GetBinary()", kClass)

bool CBFRec::GetBoolean(uint16_t) const try { Unsupported("BOOLEAN"); }
XQ_CATCH("GetBoolean()", kClass)

XqDate& CBFRec::GetDate(uint16_t, XqDate&) const try { Unsupported("DATE"); }
XQ_CATCH("GetDate()", kClass)

XqTime& CBFRec::GetTime(uint16_t, XqTime&) const try { Unsupported("TIME"); }
XQ_CATCH("GetTime()", kClass)

XqTimestamp& CBFRec::GetTimestamp(uint16_t, XqTimestamp&) const try { Unsupported("TIMESTAMP"); }
XQ_CATCH("GetTimestamp()", kClass)

XqBlob& CBFRec::GetBLOB(uint16_t, XqBlob&) const try { Unsupported("BLOB"); }
XQ_CATCH("GetBLOB()", kClass)

int32_t CBFRec::GetBLOBIndex(uint16_t) const try { Unsupported("BLOB"); }
XQ_CATCH("GetBLOBIndex()", kClass)

bool CBFRec::GetIsBlank(uint16_t uwField) const try {
  // The field definition is fetched and discarded. Whatever field is named, the answer is false,
  // because every value here is bytes in the buffer with no blank state.
  GetFieldDef(uwField);
  return false;
}
XQ_CATCH("GetIsBlank()", kClass)

int32_t CBFRec::GetLong(uint16_t uwField) const try {
  // Any of N, I, W and $ is read as raw 32 bits with no divisor applied: bytes FF FF FF FE give
  // −2.
  const CBFField& field = Field(uwField, k32BitTypes, "GetLong");
  return static_cast<int32_t>(Load32(m_pBuffer.get() + field.GetByteOffset()));
}
XQ_CATCH("GetLong()", kClass)

uint32_t CBFRec::GetUnsignedLong(uint16_t uwField) const try {
  // The same bits as GetLong, read unsigned: FF FF FF FE gives 4294967294.
  return Load32(m_pBuffer.get() + Field(uwField, k32BitTypes, "GetUnsignedLong").GetByteOffset());
}
XQ_CATCH("GetUnsignedLong()", kClass)

double CBFRec::GetNumber(uint16_t uwField) const try {
  const CBFField& field = Field(uwField, k32BitTypes, "GetNumber");
  const int32_t v = static_cast<int32_t>(Load32(m_pBuffer.get() + field.GetByteOffset()));
  // A divisor of 0 means unscaled. For example, a stored 1234 with divisor 100 reads 12.34, and a
  // stored −5 with divisor 10 reads −0.5.
  const int32_t lDivisor = field.GetDivisor();
  // Two's complement in both directions, scaled or not: a negative value
  // reads back as written.
  if (lDivisor == 0) return static_cast<double>(v);
  return static_cast<double>(v) / static_cast<double>(lDivisor);
}
XQ_CATCH("GetNumber()", kClass)

uint16_t CBFRec::GetUnsignedShort(uint16_t uwField) const try { return Bits(Field(uwField, k16BitTypes, "GetUnsignedShort")); }
XQ_CATCH("GetUnsignedShort()", kClass)

uint16_t CBFRec::Bits(const CBFField& field) const {
  const uint32_t nb = field.GetNumberOfBits();
  const uint32_t sb = field.GetStartingBit();
  // Unlike PutBits, this refuses a zero-width field. sb + nb of 17 is the largest allowed: a field
  // that ends at the word's last bit.
  if (sb < 1 || nb < 1 || sb + nb > 17)
    XqGenerateException("Field \"%s\" does not fit in its word", kClass, field.GetName());
  const uint32_t w = static_cast<uint16_t>(Word(field) << (sb - 1));
  return static_cast<uint16_t>(w >> (16 - nb));
}

int16_t CBFRec::GetShort(uint16_t uwField) const try {
  // The bits are cast to int16_t, so a 16-bit field with its top bit set reads negative (0xFFFF
  // gives −1), while narrower fields never do.
  return static_cast<int16_t>(Bits(Field(uwField, k16BitTypes, "GetShort")));
}
XQ_CATCH("GetShort()", kClass)

// ---- Puts ------------------------------------------------------------------------------

void CBFRec::PutAlpha(uint16_t uwField, const char* sText) try {
  if (sText == nullptr) XqGenerateException("Invalid (null) parameter", kClass);
  const CBFField& field = Field(uwField, "A", "PutAlpha");
  const size_t ulLength = static_cast<size_t>(std::max<int16_t>(field.GetLength(), 0));
  unsigned char* p = m_pBuffer.get() + field.GetByteOffset();
  // strnlen stops at the field length, so longer text is cut to fit the field.
  const size_t ulText = strnlen(sText, ulLength);
  // Padding the rest with NUL lets GetAlpha find the end of shorter text: "AB" in a 5-byte field
  // stores A, B and three NULs.
  std::memset(p, 0, ulLength);
  std::memcpy(p, sText, ulText);
}
XQ_CATCH("PutAlpha()", kClass)

void CBFRec::PutBinary(uint16_t uwField, const void* pBytes) try {
  if (pBytes == nullptr) XqGenerateException("Invalid (null) parameter", kClass);
  // Copies exactly the field's length from pBytes, which must hold that many bytes.
  const CBFField& field = Field(uwField, "Y", "PutBinary");
  std::memcpy(m_pBuffer.get() + field.GetByteOffset(), pBytes,
              static_cast<size_t>(std::max<int16_t>(field.GetLength(), 0)));
}
XQ_CATCH("PutBinary()", kClass)

void CBFRec::PutBlank(uint16_t uwField) try {
  // Only the four numeric kinds listed get a zero. Any other type, A and Y included, throws.
  switch (GetFieldDef(uwField)->GetType()) {
    case XQ_NUMBER_FLD:
      PutNumber(uwField, 0.0);
      break;
    case XQ_SHORT_FLD:
      PutShort(uwField, 0);
      break;
    case XQ_USHORT_FLD:
      PutUnsignedShort(uwField, 0);
      break;
    case XQ_ULONG_FLD:
      PutUnsignedLong(uwField, 0);
      break;
    default:
      XqGenerateException("Invalid field type", kClass);
  }
}
XQ_CATCH("PutBlank()", kClass)

void CBFRec::PutBoolean(uint16_t, bool) try { Unsupported("BOOLEAN"); }
XQ_CATCH("PutBoolean()", kClass)

void CBFRec::PutDate(uint16_t, const XqDate&) try { Unsupported("DATE"); }
XQ_CATCH("PutDate()", kClass)

void CBFRec::PutTime(uint16_t, const XqTime&) try { Unsupported("TIME"); }
XQ_CATCH("PutTime()", kClass)

void CBFRec::PutTimestamp(uint16_t, const XqTimestamp&) try { Unsupported("TIMESTAMP"); }
XQ_CATCH("PutTimestamp()", kClass)

void CBFRec::PutBLOB(uint16_t, const XqBlob&) try { Unsupported("BLOB"); }
XQ_CATCH("PutBLOB()", kClass)

void CBFRec::PutLong(uint16_t uwField, int32_t lValue) try {
  // Stores the two's-complement bits: −2 becomes FF FF FF FE, which GetLong reads back as −2.
  Store32(m_pBuffer.get() + Field(uwField, k32BitTypes, "PutLong").GetByteOffset(), static_cast<uint32_t>(lValue));
}
XQ_CATCH("PutLong()", kClass)

void CBFRec::PutUnsignedLong(uint16_t uwField, uint32_t ulValue) try {
  Store32(m_pBuffer.get() + Field(uwField, k32BitTypes, "PutUnsignedLong").GetByteOffset(), ulValue);
}
XQ_CATCH("PutUnsignedLong()", kClass)

void CBFRec::PutNumber(uint16_t uwField, double dValue) try {
  const CBFField& field = Field(uwField, k32BitTypes, "PutNumber");
  const int32_t lDivisor = field.GetDivisor();
  // Scaled values are rounded, so that 0.29 at divisor 100 stays 0.29; an
  // unscaled value is truncated toward zero.
  const double d = lDivisor != 0 ? RoundedProduct(dValue, static_cast<double>(lDivisor)) : dValue;
  // The negated test also refuses NaN, for which both comparisons are false. Values are checked
  // against the int32 range before truncation: for example, 25000000 at divisor 100 gives
  // 2500000000 and is refused.
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) XqGenerateException("Number out of range", kClass);
  // The truncation matters only for unscaled values, because a scaled d is already whole. Unscaled
  // −7.9 stores −7, while 0.29 at divisor 100 stores 29.
  Store32(m_pBuffer.get() + field.GetByteOffset(), static_cast<uint32_t>(static_cast<int32_t>(std::trunc(d))));
}
XQ_CATCH("PutNumber()", kClass)

void CBFRec::PutShort(uint16_t uwField, int16_t sValue) try {
  const CBFField& field = Field(uwField, k16BitTypes, "PutShort");
  // Negative values are refused. The upper half of a 16-bit field, which GetShort reads as
  // negative, can be written only through PutUnsignedShort.
  if (sValue < 0) XqGenerateException("Number out of range", kClass);
  PutBits(field, static_cast<uint32_t>(sValue));
}
XQ_CATCH("PutShort()", kClass)

void CBFRec::PutUnsignedShort(uint16_t uwField, uint16_t uwValue) try {
  PutBits(Field(uwField, k16BitTypes, "PutUnsignedShort"), uwValue);
}
XQ_CATCH("PutUnsignedShort()", kClass)

// ---- Whole records ---------------------------------------------------------------------

void CBFRec::ReadFromBuffer(const char* pSource) try {
  if (pSource == nullptr) XqGenerateException("Invalid (null) parameter", kClass);
  // pSource must hold at least the record length. Exactly m_sRecordLength bytes are copied,
  // replacing the whole buffer.
  std::memcpy(m_pBuffer.get(), pSource, static_cast<size_t>(m_sRecordLength));
}
XQ_CATCH("ReadFromBuffer()", kClass)

void CBFRec::WriteToBuffer(char* pDestination) const try {
  if (pDestination == nullptr) XqGenerateException("Invalid (null) parameter", kClass);
  // pDestination must have room for m_sRecordLength bytes.
  std::memcpy(pDestination, m_pBuffer.get(), static_cast<size_t>(m_sRecordLength));
}
XQ_CATCH("WriteToBuffer()", kClass)

void CBFRec::ReadRecord(XqInputStreamInterface& in, const char*) try {
  // Fills the whole buffer with m_sRecordLength bytes from the stream. The name parameter is
  // unused, as it is in WriteRecord.
  in.Read(m_pBuffer.get(), static_cast<uint32_t>(m_sRecordLength), true);
}
XQ_CATCH("ReadRecord()", kClass)

void CBFRec::WriteRecord(XqOutputStreamInterface& out, const char*) const try {
  out.Write(m_pBuffer.get(), static_cast<uint32_t>(m_sRecordLength));
}
XQ_CATCH("WriteRecord()", kClass)
