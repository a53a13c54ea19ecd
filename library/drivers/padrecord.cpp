// The clustered file's record image and its typed access.
#include "padrecord.h"

#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "xqbytes.h"
#include "xqblob.h"
#include "xqdatetime.h"
#include "xqutil.h"

#include "xqblobfile.h"

namespace {

// Class name passed to every exception raised here and to each XQ_CATCH, so a failure names
// PADRecord.
constexpr const char* kClass = "PADRecord";
// Every type letter the image lays out (for the operations that take any field).
constexpr const char* kAnyType = "AYBLSUDIWN$T@";

// One presence bit per field, rounded up to whole bytes: 9 fields take (9 + 7) / 8 = 2 bytes, 8
// fields take 1.
uint32_t BitmapLength(uint32_t ulFieldCount) { return (ulFieldCount + 7) / 8; }

}  // namespace

// ---- Layout ---------------------------------------------------------------------------

uint32_t PADRecord::GetFieldWidth(char cType, int16_t sLength) {
  // Bytes a field of this type takes in the image. Alpha and binary fields take their declared
  // length. A result of 0 marks a non-positive length or an unknown letter, and CheckLayout and
  // TypedBytes refuse both.
  switch (cType) {
    case 'A':
    case 'Y': return sLength > 0 ? static_cast<uint32_t>(sLength) : 0;
    // A blob field needs at least 5 bytes: byte 0 holds an inline length, and when that byte is
    // zero, bytes 1 to 4 hold a blob store number (see GetBLOB).
    case 'B': return sLength > 5 ? static_cast<uint32_t>(sLength) : 5;
    case 'L': return 1;
    case 'S':
    case 'U': return 2;
    case 'D':
    case 'I':
    case 'W': return 4;
    case 'N':
    case '$': return 8;
    // A time keeps 9 characters: those PutTime copies from offset 8 of the timestamp's text.
    case 'T': return 9;
    case '@': return 17;
    default: return 0;
  }
}

// Field bytes, as XqFileRecord lays them out from offset 0, followed by the bitmap. Fields of 20
// bytes in all, with 9 fields, give 20 + 2 = 22.
uint32_t PADRecord::GetImageLength(const vecXqFields& fields) {
  return XqFileRecord::CalculateRecordLength(fields, 0) + BitmapLength(static_cast<uint32_t>(fields.size()));
}

// Worked values: 8 fields give 2*1 - 0 = 2, 9 give 2 - 1 = 1, 16 give 4 - 1 = 3. The zero case
// returns early because (0 - 1) / 8 would wrap in unsigned arithmetic.
uint32_t PADRecord::GetUselessByteCount(uint32_t ulFieldCount) {
  if (ulFieldCount == 0) return 0;
  return 2 * (ulFieldCount / 8) - (ulFieldCount - 1) / 8;
}

// The buffer takes the given length, which may exceed the image length. The bitmap starts right
// after the field bytes. CheckLayout then refuses any layout that does not fit, and Clear leaves
// every field blank.
PADRecord::PADRecord(vecXqFields* pFields, XqBlobFile* pBlobFile, uint32_t ulRecordLength)
try : XqFileRecord(pFields, pBlobFile) {
  if (pFields == nullptr) XqGenerateException("A PAD record needs its file's fields", kClass);
  // The cap keeps every size and offset within the int32_t that AsPtrAtOffset is given.
  if (ulRecordLength > 0x7FFFFFFFu) XqGenerateException("Record length %u is too large", kClass, ulRecordLength);
  m_buffer.ResizeChunk(ulRecordLength, true, 0);
  m_offsets.assign(pFields->size(), 0);
  // Only the low 16 bits of each field's byte offset are kept; CheckLayout then checks each offset
  // plus its width against the bitmap offset.
  for (size_t i = 0; i < pFields->size(); ++i) m_offsets[static_cast<int32_t>(i)] = (*pFields)[static_cast<int32_t>(i)]->GetByteOffset() & 0xFFFFu;
  m_ulBitmapOffset = CalculateRecordLength(*pFields, 0);
  CheckLayout();
  Clear();
}
XQ_CATCH("PADRecord(vecXqFields *, XqBlobFile *, unsigned long)", kClass)

PADRecord::PADRecord(const PADRecord& other) try
    : XqFileRecord(other), m_buffer(other.m_buffer), m_offsets(other.m_offsets), m_ulBitmapOffset(other.m_ulBitmapOffset) {
}
XQ_CATCH("PADRecord(const PADRecord &)", kClass)

PADRecord::~PADRecord() = default;

// Every field's bytes must end by F, and F plus the bitmap by the buffer's
// end: afterwards an offset inside the buffer is a whole field inside it.
void PADRecord::CheckLayout() {
  const vecXqFields& fields = *GetFields();
  const uint32_t ulCount = static_cast<uint32_t>(fields.size());
  // The sum is taken in 64 bits so a bitmap offset near the 32-bit limit cannot wrap past the
  // check.
  const uint64_t ullNeeded = static_cast<uint64_t>(m_ulBitmapOffset) + BitmapLength(ulCount);
  if (ullNeeded > m_buffer.GetSize())
    XqGenerateException("A record of %u bytes cannot hold %u field bytes and a bitmap of %u bytes", kClass,
                        m_buffer.GetSize(), m_ulBitmapOffset, BitmapLength(ulCount));
  for (uint32_t i = 0; i < ulCount; ++i) {
    const XqField& field = *fields[static_cast<int32_t>(i)];
    const uint32_t ulWidth = GetFieldWidth(field.GetType(), field.GetLength());
    // A zero width has two causes, a bad alpha or binary length and an unknown type; they are told
    // apart only for the message.
    if (ulWidth == 0 && (field.GetType() == 'A' || field.GetType() == 'Y'))
      XqGenerateException("Field %u of type '%c' has a length of %d", kClass, i, field.GetType(), field.GetLength());
    if (ulWidth == 0) XqGenerateException("Unknown field type '%c'", kClass, field.GetType());
    // In 64 bits for the same reason: a 16-bit offset plus a wide alpha field cannot wrap.
    if (static_cast<uint64_t>(m_offsets[static_cast<int32_t>(i)]) + ulWidth > m_ulBitmapOffset)
      XqGenerateException("Field %u of type '%c' needs %u bytes at offset %u, beyond the record's %u field bytes",
                          kClass, i, field.GetType(), ulWidth, m_offsets[static_cast<int32_t>(i)], m_ulBitmapOffset);
  }
}

// Returns a heap copy the caller owns, with its own buffer, offsets and bitmap offset.
PADRecord* PADRecord::Clone() const try { return new PADRecord(*this); }
XQ_CATCH("Clone()", kClass)

void PADRecord::Clear() {
  // Zeroing clears the presence bits too, so afterwards every field reads blank through
  // GetIsBlank.
  if (m_buffer.GetSize() != 0) std::memset(m_buffer.AsPtr(), 0, m_buffer.GetSize());
}

// Grows the buffer by ulCount bytes under the same cap as the constructor. The field offsets and
// the bitmap offset stay where they are, so the added bytes lie beyond the bitmap.
void PADRecord::AddUselessBytes(uint32_t ulCount) try {
  if (static_cast<uint64_t>(m_buffer.GetSize()) + ulCount > 0x7FFFFFFFu)
    XqGenerateException("Record length %u is too large", kClass, m_buffer.GetSize() + ulCount);
  m_buffer.ResizeChunk(m_buffer.GetSize() + ulCount, false, 0);
}
XQ_CATCH("AddUselessBytes()", kClass)

// ---- Field bytes ----------------------------------------------------------------------

// The bytes of a field for a typed operation. The field must be of one of
// the types the operation takes: a value of another width would land in the
// neighbouring fields or past the image. Its bytes must lie inside the field
// bytes, also when the field list changed after the record was built.
const char* PADRecord::TypedBytes(uint16_t uwField, const char* sTypes, const char* sOperation,
                                  uint32_t* pulWidth) const {
  // TypedField refuses a field whose type is not in sTypes.
  const XqField& field = TypedField(uwField, sTypes, sOperation, kClass);
  // The index is checked against the offsets taken at construction, not the present field list.
  // This also bounds the bitmap byte SetPresent and GetIsBlank reach.
  if (uwField >= m_offsets.size())
    XqGenerateException("Field \"%s\" is beyond the %u fields the record was built for", kClass, field.GetName(),
                        static_cast<unsigned>(m_offsets.size()));
  const uint32_t ulWidth = GetFieldWidth(field.GetType(), field.GetLength());
  const uint32_t ulOffset = m_offsets[uwField];
  // The width is checked again from the field's present type and length, since either may differ
  // from what CheckLayout saw.
  if (ulWidth == 0 || static_cast<uint64_t>(ulOffset) + ulWidth > m_ulBitmapOffset)
    XqGenerateException("Field \"%s\" of type '%c' needs %u bytes at offset %u, beyond the record's %u field bytes",
                        kClass, field.GetName(), field.GetType(), ulWidth, ulOffset, m_ulBitmapOffset);
  if (pulWidth != nullptr) *pulWidth = ulWidth;
  return m_buffer.AsPtrAtOffset(static_cast<int32_t>(ulOffset));
}

char* PADRecord::TypedBytes(uint16_t uwField, const char* sTypes, const char* sOperation, uint32_t* pulWidth) {
  // The writable form runs the const form's checks, so both go through the same tests.
  return const_cast<char*>(std::as_const(*this).TypedBytes(uwField, sTypes, sOperation, pulWidth));
}

void PADRecord::SetPresent(uint16_t uwField, bool bPresent) {
  // Field i's bit sits in byte i / 8 of the bitmap, most significant bit first: field 10 is byte
  // 1, mask 0x20. There is no bounds check here; each caller shown runs TypedBytes first.
  unsigned char* pByte = m_buffer.AsPtrAtOffset<unsigned char>(static_cast<int32_t>(m_ulBitmapOffset + uwField / 8u));
  const unsigned char ucMask = static_cast<unsigned char>(0x80u >> (uwField % 8u));
  *pByte = bPresent ? static_cast<unsigned char>(*pByte | ucMask) : static_cast<unsigned char>(*pByte & ~ucMask);
}

bool PADRecord::GetIsBlank(uint16_t uwField) const try {
  // Called only for its checks on the index and layout; any type is accepted. A clear bit means
  // blank.
  TypedBytes(uwField, kAnyType, "GetIsBlank");
  const unsigned char ucByte =
      *m_buffer.AsPtrAtOffset<unsigned char>(static_cast<int32_t>(m_ulBitmapOffset + uwField / 8u));
  return (ucByte & (0x80u >> (uwField % 8u))) == 0;
}
XQ_CATCH("GetIsBlank()", kClass)

// ---- Gets -----------------------------------------------------------------------------

char* PADRecord::GetAlpha(uint16_t uwField, char* sBuffer, uint32_t ulSize, bool bTrim) const try {
  uint32_t ulLength = 0;
  // The field is checked before the buffer, so a bad field is reported first.
  const char* pField = TypedBytes(uwField, "A", "GetAlpha", &ulLength);
  if (sBuffer == nullptr || ulSize == 0) XqGenerateException("GetAlpha needs a buffer of at least one byte", kClass);
  // Copies at most ulSize - 1 bytes and never more than the field. With width 10 and ulSize 5, 4
  // bytes are copied.
  const uint32_t ulMost = ulSize - 1 < ulLength ? ulSize - 1 : ulLength;
  uint32_t i = 0;
  for (; i < ulMost && pField[i] != '\0'; ++i) sBuffer[i] = pField[i];
  // Pads with NULs up to and including index ulMost, so the result is always terminated, also when
  // the field is full with no NUL.
  for (; i <= ulMost; ++i) sBuffer[i] = '\0';
  if (bTrim) XqDeblank(sBuffer, true, true);
  return sBuffer;
}
XQ_CATCH("GetAlpha()", kClass)

void PADRecord::GetBinary(uint16_t uwField, void* pBuffer) const try {
  uint32_t ulLength = 0;
  const char* pField = TypedBytes(uwField, "Y", "GetBinary", &ulLength);
  if (pBuffer == nullptr) XqGenerateException("null pointer: pBuffer", kClass);
  // Copies the whole field width; pBuffer must have room for that many bytes.
  std::memcpy(pBuffer, pField, ulLength);
}
XQ_CATCH("GetBinary()", kClass)

bool PADRecord::GetBoolean(uint16_t uwField) const try { return *TypedBytes(uwField, "L", "GetBoolean") != 0; }
XQ_CATCH("GetBoolean()", kClass)

XqDate& PADRecord::GetDate(uint16_t uwField, XqDate& date) const try {
  const uint32_t ulDay = xqbytes::GetU32(TypedBytes(uwField, "D", "GetDate"));
  // A blank date has day 0, which no calendar date has: its digits read 0.
  if (ulDay == 0)
    date.GetTimestamp().SetDigits(0, "00000000", 8);
  else
    date.GetTimestamp().SetJulianDayFromCalendarStart(ulDay);
  return date;
}
XQ_CATCH("GetDate()", kClass)

int32_t PADRecord::GetLong(uint16_t uwField) const try {
  // The 32 bits are reinterpreted as signed, so 0xFFFFFFFF reads as -1.
  return static_cast<int32_t>(xqbytes::GetU32(TypedBytes(uwField, "IW", "GetLong")));
}
XQ_CATCH("GetLong()", kClass)

double PADRecord::GetNumber(uint16_t uwField) const try {
  // The 8 bytes are the double's bit pattern, unchanged, for both 'N' and '$'.
  return std::bit_cast<double>(xqbytes::GetU64(TypedBytes(uwField, "N$", "GetNumber")));
}
XQ_CATCH("GetNumber()", kClass)

int16_t PADRecord::GetShort(uint16_t uwField) const try {
  return static_cast<int16_t>(xqbytes::GetU16(TypedBytes(uwField, "SU", "GetShort")));
}
XQ_CATCH("GetShort()", kClass)

XqTime& PADRecord::GetTime(uint16_t uwField, XqTime& time) const try {
  // The 9 stored characters are placed at position 8 of the timestamp's digits, where PutTime took
  // them from.
  const char* pField = TypedBytes(uwField, "T", "GetTime");
  // A blank time is midnight; any other non-digit is a damaged image and
  // is refused by the timestamp.
  if (GetIsBlank(uwField))
    time.GetTimestamp().SetDigits(8, "000000000", 9);
  else
    time.GetTimestamp().SetDigits(8, pField, 9);
  return time;
}
XQ_CATCH("GetTime()", kClass)

XqTimestamp& PADRecord::GetTimestamp(uint16_t uwField, XqTimestamp& timestamp) const try {
  const char* pField = TypedBytes(uwField, "@", "GetTimestamp");
  // A blank timestamp reads as a default-constructed XqTimestamp.
  if (GetIsBlank(uwField))
    timestamp = XqTimestamp();
  else
    timestamp.SetDigits(0, pField, XqTimestamp::kDigits);
  return timestamp;
}
XQ_CATCH("GetTimestamp()", kClass)

// Integers of one width may be read and written signed or unsigned (the key
// of a Short field is read unsigned); a date's day number is an unsigned
// long too.
uint32_t PADRecord::GetUnsignedLong(uint16_t uwField) const try {
  // 'D' is accepted here, so a date's raw day number can be read without calendar conversion.
  return xqbytes::GetU32(TypedBytes(uwField, "WID", "GetUnsignedLong"));
}
XQ_CATCH("GetUnsignedLong()", kClass)

uint16_t PADRecord::GetUnsignedShort(uint16_t uwField) const try {
  return xqbytes::GetU16(TypedBytes(uwField, "SU", "GetUnsignedShort"));
}
XQ_CATCH("GetUnsignedShort()", kClass)

// ---- Puts -----------------------------------------------------------------------------

void PADRecord::PutAlpha(uint16_t uwField, const char* sText) try {
  uint32_t ulLength = 0;
  // Copying stops at the text's NUL or the field's width; longer text is cut without a terminator,
  // which GetAlpha still bounds by width. With a null text the field is all zeros but still marked
  // present.
  char* pField = TypedBytes(uwField, "A", "PutAlpha", &ulLength);
  uint32_t i = 0;
  if (sText != nullptr)
    for (; i < ulLength && sText[i] != '\0'; ++i) pField[i] = sText[i];
  std::memset(pField + i, 0, ulLength - i);
  SetPresent(uwField, true);
}
XQ_CATCH("PutAlpha()", kClass)

void PADRecord::PutBinary(uint16_t uwField, const void* pBytes) try {
  uint32_t ulLength = 0;
  char* pField = TypedBytes(uwField, "Y", "PutBinary", &ulLength);
  if (pBytes == nullptr) XqGenerateException("null pointer: pBytes", kClass);
  // memmove, so the source may overlap the field.
  std::memmove(pField, pBytes, ulLength);
  SetPresent(uwField, true);
}
XQ_CATCH("PutBinary()", kClass)

void PADRecord::PutBlank(uint16_t uwField) try {
  uint32_t ulLength = 0;
  // Works for any type: zeros the value bytes and clears the presence bit.
  char* pField = TypedBytes(uwField, kAnyType, "PutBlank", &ulLength);
  std::memset(pField, 0, ulLength);
  SetPresent(uwField, false);
}
XQ_CATCH("PutBlank()", kClass)

void PADRecord::PutBoolean(uint16_t uwField, bool bValue) try {
  *TypedBytes(uwField, "L", "PutBoolean") = bValue ? 1 : 0;
  SetPresent(uwField, true);
}
XQ_CATCH("PutBoolean()", kClass)

void PADRecord::PutDate(uint16_t uwField, const XqDate& date) try {
  char* pField = TypedBytes(uwField, "D", "PutDate");
  // Day 0 is the value GetDate reads back as the all-zero date.
  xqbytes::PutU32(pField, date.GetTimestamp().GetJulianDayFromCalendarStart());
  SetPresent(uwField, true);
}
XQ_CATCH("PutDate()", kClass)

void PADRecord::PutLong(uint16_t uwField, int32_t lValue) try {
  xqbytes::PutU32(TypedBytes(uwField, "IW", "PutLong"), static_cast<uint32_t>(lValue));
  SetPresent(uwField, true);
}
XQ_CATCH("PutLong()", kClass)

void PADRecord::PutNumber(uint16_t uwField, double dValue) try {
  xqbytes::PutU64(TypedBytes(uwField, "N$", "PutNumber"), std::bit_cast<uint64_t>(dValue));
  SetPresent(uwField, true);
}
XQ_CATCH("PutNumber()", kClass)

void PADRecord::PutShort(uint16_t uwField, int16_t sValue) try {
  xqbytes::PutU16(TypedBytes(uwField, "SU", "PutShort"), static_cast<uint16_t>(sValue));
  SetPresent(uwField, true);
}
XQ_CATCH("PutShort()", kClass)

void PADRecord::PutTime(uint16_t uwField, const XqTime& time) try {
  // Only the 9 characters from offset 8 of the timestamp's text are kept, matching the 'T' width.
  std::memcpy(TypedBytes(uwField, "T", "PutTime"), time.GetTimestamp().GetCString() + 8, 9);
  SetPresent(uwField, true);
}
XQ_CATCH("PutTime()", kClass)

void PADRecord::PutTimestamp(uint16_t uwField, const XqTimestamp& timestamp) try {
  // kDigits bytes are copied; TypedBytes has checked that the field's 17 bytes lie inside the
  // field bytes.
  std::memcpy(TypedBytes(uwField, "@", "PutTimestamp"), timestamp.GetCString(), XqTimestamp::kDigits);
  SetPresent(uwField, true);
}
XQ_CATCH("PutTimestamp()", kClass)

void PADRecord::PutUnsignedLong(uint16_t uwField, uint32_t ulValue) try {
  xqbytes::PutU32(TypedBytes(uwField, "WID", "PutUnsignedLong"), ulValue);
  SetPresent(uwField, true);
}
XQ_CATCH("PutUnsignedLong()", kClass)

void PADRecord::PutUnsignedShort(uint16_t uwField, uint16_t uwValue) try {
  xqbytes::PutU16(TypedBytes(uwField, "SU", "PutUnsignedShort"), uwValue);
  SetPresent(uwField, true);
}
XQ_CATCH("PutUnsignedShort()", kClass)

// ---- Blobs ----------------------------------------------------------------------------

XqBlob& PADRecord::GetBLOB(uint16_t uwField, XqBlob& blob) const try {
  uint32_t ulWidth = 0;
  const char* pField = TypedBytes(uwField, "B", "GetBLOB", &ulWidth);
  // With a nonzero byte 0, the blob is inline: that many bytes follow it. With width 10, the
  // length may be 1 to 9.
  const uint32_t k = static_cast<unsigned char>(pField[0]);
  if (k > 0) {
    // The inline length comes from the file: it must stay inside the field.
    if (k >= ulWidth)
      XqGenerateException("Blob field %u holds an inline length of %u, but has room for %u bytes", kClass, uwField, k,
                          ulWidth - 1);
    blob.SetBlob(pField + 1, k);
    return blob;
  }
  // With byte 0 zero, bytes 1 to 4 hold a store number; 0 means an empty blob.
  const uint32_t ulNumber = xqbytes::GetU32(pField + 1);
  if (ulNumber == 0) {
    blob.SetBlob(nullptr, 0);
    return blob;
  }
  XqBlobFile* pStore = GetBlobFile();
  if (pStore == nullptr)
    XqGenerateException("Blob field %u refers to blob %u, but the record has no blob store", kClass, uwField, ulNumber);
  // Store numbers run from 1 to the store's descriptor count; a larger one from a damaged image is
  // refused.
  if (ulNumber > static_cast<uint32_t>(pStore->GetNumberOfDescriptors()))
    XqGenerateException("Blob field %u refers to blob %u, but the blob store \"%s\" holds %d", kClass, uwField,
                        ulNumber, pStore->GetFileName(), pStore->GetNumberOfDescriptors());
  pStore->GetBlob(static_cast<int32_t>(ulNumber), blob);
  return blob;
}
XQ_CATCH("GetBLOB()", kClass)

void PADRecord::PutBLOB(uint16_t uwField, const XqBlob& blob) try {
  uint32_t ulWidth = 0;
  char* pField = TypedBytes(uwField, "B", "PutBLOB", &ulWidth);
  const uint32_t ulSize = blob.GetSize();
  // An empty blob is stored as blank, so it reads back as number 0, which is empty.
  if (ulSize == 0) {
    PutBlank(uwField);
    return;
  }
  // Inline when the length fits byte 0 and leaves room for that byte. With width 5, blobs of up to
  // 4 bytes stay inline and longer ones go to the store.
  if (ulSize < 256 && ulSize < ulWidth) {
    std::memset(pField, 0, ulWidth);
    pField[0] = static_cast<char>(ulSize);
    std::memcpy(pField + 1, blob.GetData(), ulSize);
  } else {
    XqBlobFile* pStore = GetBlobFile();
    if (pStore == nullptr)
      XqGenerateException("A blob of %u bytes does not fit field %u and the record has no blob store", kClass, ulSize,
                          uwField);
    // The store gets a new copy of the blob and returns its number, which is written after a zero
    // byte 0.
    const int32_t lNumber = pStore->AddBlob(new XqBlob(blob));
    std::memset(pField, 0, ulWidth);
    xqbytes::PutU32(pField + 1, static_cast<uint32_t>(lNumber));
  }
  SetPresent(uwField, true);
}
XQ_CATCH("PutBLOB()", kClass)

int32_t PADRecord::GetBLOBIndex(uint16_t uwField) const try {
  const char* pField = TypedBytes(uwField, "B", "GetBLOBIndex");
  // An inline blob has no store number, so it reports 0, as an empty blob does.
  if (pField[0] != 0) return 0;
  return static_cast<int32_t>(xqbytes::GetU32(pField + 1));
}
XQ_CATCH("GetBLOBIndex()", kClass)

void PADRecord::PutBLOBIndex(uint16_t uwField, int32_t lId) try {
  uint32_t ulWidth = 0;
  char* pField = TypedBytes(uwField, "B", "PutBLOBIndex", &ulWidth);
  // Negative numbers are refused. Zero is accepted and writes an empty reference, but the field is
  // still marked present.
  if (lId < 0) XqGenerateException("Blob number %d is not one of a blob store", kClass, static_cast<int>(lId));
  std::memset(pField, 0, ulWidth);
  xqbytes::PutU32(pField + 1, static_cast<uint32_t>(lId));
  SetPresent(uwField, true);
}
XQ_CATCH("PutBLOBIndex()", kClass)

// ---- Whole images ---------------------------------------------------------------------

void PADRecord::ReadFromBuffer(const char* pSource) try {
  if (pSource == nullptr) XqGenerateException("null pointer: pSource", kClass);
  // Copies exactly the buffer's size; pSource must hold that many bytes, and memmove lets it
  // overlap the record's own buffer.
  if (m_buffer.GetSize() != 0) std::memmove(m_buffer.AsPtr(), pSource, m_buffer.GetSize());
}
XQ_CATCH("ReadFromBuffer()", kClass)

void PADRecord::WriteToBuffer(char* pDestination) const try {
  if (pDestination == nullptr) XqGenerateException("null pointer: pDestination", kClass);
  // Writes the whole buffer, including the bitmap and any bytes added by AddUselessBytes.
  if (m_buffer.GetSize() != 0) std::memmove(pDestination, m_buffer.AsPtr(), m_buffer.GetSize());
}
XQ_CATCH("WriteToBuffer()", kClass)
