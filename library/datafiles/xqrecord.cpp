/*
 * Moves one value between a typed holder and a record field, using the typed get and put
 * operations that each concrete record supplies. RetrieveValue and PutValue check the index,
 * require the holder's type letter to match the field's, then dispatch on that letter to the
 * matching typed call. The public RetrieveFieldValue and PutFieldValue of XqRecord and
 * XqRecordVariable differ only in whether blobs are allowed and which class name their messages
 * carry. Blobs reach the driver through the virtual GetBlobValue and PutBlobValue, which only
 * XqRecordVariable routes to GetBLOB and PutBLOB.
 */
#include "xqrecord.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "xqfield.h"

namespace {
constexpr const char* kRecordClass = "XqRecord";
constexpr const char* kVariableClass = "XqRecordVariable";
}  // namespace

// Any earlier value of another type stays in its member; only the letter says which one counts.
// With ulCount 0 the chunk is emptied and pData is not read.
void XqFieldValue::SetBytes(const void* pData, uint32_t ulCount) {
  m_cType = 'Y';
  m_bytes.Resize(static_cast<int32_t>(ulCount));
  if (ulCount != 0) std::memcpy(m_bytes.AsPtr(), pData, ulCount);
}

XqRecord::~XqRecord() = default;
XqRecordVariable::~XqRecordVariable() = default;

// Runs before every typed access in the shared transfer, so a bad index fails here and the message
// shows the valid range, e.g. index 7 on a five-field record reports [0, 4].
void XqRecord::CheckFieldIndexRange(uint16_t uwFieldIndex) const try {
  if (!GetFieldIndexInRange(uwFieldIndex))
    XqGenerateException("The field index (value=%d) is not in range [%d, %d].", kRecordClass,
                        static_cast<int>(uwFieldIndex), 0, static_cast<int>(GetFieldCount()) - 1);
}
XQ_CATCH("CheckFieldIndexRange()", kRecordClass)

void XqRecord::GetBlobValue(uint16_t, XqBlob&) const {}
// Empty hooks: XqRecord's own wrappers pass bBlobs false, so the blob case fails before it reaches
// them.
void XqRecord::PutBlobValue(uint16_t, const XqBlob&) {}

void XqRecord::RetrieveValue(uint16_t uwFieldIndex, XqFieldValue& value, bool bBlobs, const char* sClass) const {
  CheckFieldIndexRange(uwFieldIndex);
  // Only retrieval refuses blank fields; PutValue has no such test.
  if (GetIsBlank(uwFieldIndex))
    XqGenerateException("Cannot retrieve a field value from a blank field (uwFieldIndex=%d).", sClass,
                        static_cast<int>(uwFieldIndex));
  const char cFieldType = GetFieldType(uwFieldIndex);
  // The holder must already carry the field's type letter and no conversion is attempted, so an
  // 'I' holder on an 'N' field fails.
  if (value.GetType() != cFieldType) {
    const char* sValueType = XqField::GetTypeCString(value.GetType());
    XqGenerateException("Cannot retrieve a field value of type %s from a field of type %s.", sClass, sValueType,
                        XqField::GetTypeCString(cFieldType));
  }
  // A negative length from the driver counts as 0, so the buffer sizes below are never built from
  // a negative number.
  const uint32_t ulLength = static_cast<uint32_t>(std::max<int16_t>(GetFieldLength(uwFieldIndex), 0));
  switch (value.GetType()) {
    case '@': GetTimestamp(uwFieldIndex, value.GetTimestamp()); break;
    case 'A': {
      // One byte more than the field, so the text always has room for its NUL: a 10-byte field
      // gets an 11-byte chunk, and index 10 is forced to NUL even if the driver wrote none.
      XqResizableChunk chunk(static_cast<int32_t>(ulLength + 1));
      GetAlpha(uwFieldIndex, chunk.AsPtr(), chunk.GetSize(), true);
      chunk.AsPtr()[ulLength] = '\0';
      value.GetText() = chunk.AsPtr();
      break;
    }
    case 'D': GetDate(uwFieldIndex, value.GetDate()); break;
    case 'I': value.GetLong() = GetLong(uwFieldIndex); break;
    case 'L': value.GetBoolean() = GetBoolean(uwFieldIndex); break;
    case 'N': value.GetNumber() = GetNumber(uwFieldIndex); break;
    case 'S': value.GetShort() = GetShort(uwFieldIndex); break;
    case 'T': GetTime(uwFieldIndex, value.GetTime()); break;
    case 'U': value.GetUnsignedShort() = GetUnsignedShort(uwFieldIndex); break;
    case 'W': value.GetUnsignedLong() = GetUnsignedLong(uwFieldIndex); break;
    case 'Y': {
      // One spare byte, so that a field of length 0 still has a buffer.
      std::vector<char> bytes(ulLength + 1, '\0');
      GetBinary(uwFieldIndex, bytes.data());
      // The holder ends with exactly the field's length; the spare byte is dropped.
      value.GetBytes().Resize(static_cast<int32_t>(ulLength));
      if (ulLength != 0) std::memcpy(value.GetBytes().AsPtr(), bytes.data(), ulLength);
      break;
    }
    case 'B':
      // Blobs pass only when the caller allows them, which XqRecordVariable's wrappers do.
      if (!bBlobs)
        XqGenerateException("RetrieveFieldValue not defined in this class for XqFieldValues of type %s.", sClass,
                            XqField::GetTypeCString('B'));
      GetBlobValue(uwFieldIndex, value.GetBlob());
      break;
    default: XqGenerateException("This function is not setup to handle type '%c'.", sClass, value.GetType());
  }
}

void XqRecord::PutValue(uint16_t uwFieldIndex, const XqFieldValue& value, bool bBlobs, const char* sClass) {
  CheckFieldIndexRange(uwFieldIndex);
  const char cFieldType = GetFieldType(uwFieldIndex);
  if (value.GetType() != cFieldType) {
    const char* sValueType = XqField::GetTypeCString(value.GetType());
    XqGenerateException("Cannot put a field value of type %s into a field of type %s.", sClass, sValueType,
                        XqField::GetTypeCString(cFieldType));
  }
  switch (value.GetType()) {
    case '@': PutTimestamp(uwFieldIndex, value.GetTimestamp()); break;
    case 'A': PutAlpha(uwFieldIndex, value.GetText().GetCString()); break;
    case 'D': PutDate(uwFieldIndex, value.GetDate()); break;
    case 'I': PutLong(uwFieldIndex, value.GetLong()); break;
    case 'L': PutBoolean(uwFieldIndex, value.GetBoolean()); break;
    case 'N': PutNumber(uwFieldIndex, value.GetNumber()); break;
    case 'S': PutShort(uwFieldIndex, value.GetShort()); break;
    case 'T': PutTime(uwFieldIndex, value.GetTime()); break;
    case 'U': PutUnsignedShort(uwFieldIndex, value.GetUnsignedShort()); break;
    case 'W': PutUnsignedLong(uwFieldIndex, value.GetUnsignedLong()); break;
    case 'Y': {
      // The driver takes the field's length in bytes: a shorter value is
      // padded with zeros rather than read past its end.
      const uint32_t ulLength = static_cast<uint32_t>(std::max<int16_t>(GetFieldLength(uwFieldIndex), 0));
      std::vector<char> bytes(ulLength + 1, '\0');
      // Copies at most the field's length: a 6-byte value put into a 4-byte field keeps its first
      // 4 bytes, while a 2-byte value leaves bytes 2 and 3 zero.
      std::memcpy(bytes.data(), value.GetBytes().AsPtr(), std::min(ulLength, value.GetBytes().GetSize()));
      PutBinary(uwFieldIndex, bytes.data());
      break;
    }
    case 'B':
      if (!bBlobs)
        XqGenerateException("PutFieldValue not defined in this class for XqFieldValues of type %s.", sClass,
                            XqField::GetTypeCString('B'));
      PutBlobValue(uwFieldIndex, value.GetBlob());
      break;
    default: XqGenerateException("This function is not setup to handle type '%c'.", sClass, value.GetType());
  }
}

void XqRecord::RetrieveFieldValue(uint16_t uwFieldIndex, XqFieldValue& value) const try {
  // Blobs are refused here, and messages name XqRecord.
  RetrieveValue(uwFieldIndex, value, false, kRecordClass);
}
XQ_CATCH("RetrieveFieldValue()", kRecordClass)

void XqRecord::PutFieldValue(uint16_t uwFieldIndex, const XqFieldValue& value) try {
  PutValue(uwFieldIndex, value, false, kRecordClass);
}
XQ_CATCH("PutFieldValue()", kRecordClass)

void XqRecordVariable::RetrieveFieldValue(uint16_t uwFieldIndex, XqFieldValue& value) const try {
  // The same transfer with blobs enabled, so a 'B' holder goes through GetBlobValue to GetBLOB.
  RetrieveValue(uwFieldIndex, value, true, kVariableClass);
}
XQ_CATCH("RetrieveFieldValue()", kVariableClass)

void XqRecordVariable::PutFieldValue(uint16_t uwFieldIndex, const XqFieldValue& value) try {
  PutValue(uwFieldIndex, value, true, kVariableClass);
}
XQ_CATCH("PutFieldValue()", kVariableClass)
