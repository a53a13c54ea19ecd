// PADRecord: the record of clustered files. Its buffer is the exact image a
// leaf keeps: every field in binary form at its byte offset (the fields laid
// out one after another from offset 0), then a presence bitmap of ceil(n / 8)
// bytes (field i is bit 0x80 >> (i % 8) of byte i / 8; set = value present),
// then, in the older 530 layout only, padding that is never read.
//
// Field encodings, little-endian:
//   A  the text padded with NULs (no terminator when it fills the field)
//   Y  the bytes          L  1 byte, 0 false       S U  2 bytes
//   I W D  4 bytes (D: the day number, 1 = 0001-01-01)   N $  8-byte double
//   T  the 9 characters HHMMSSmmm    @  the 17 characters YYYYMMDDHHMMSSmmm
//   B  byte 0 = k: k > 0 the blob's k bytes follow inline; k = 0 bytes 1..4
//      hold the blob's number in the file's blob store (0: an empty blob)
// A blank field is all zero bytes with its bit clear.
//
// Records move between leaves and record objects as whole images
// (ReadFromBuffer, WriteToBuffer); typed access works on the image in place.
// The constructor checks that every field's bytes and the bitmap lie inside
// the image, and every typed operation takes only fields of its own type, so
// no typed operation reaches outside the field it names.
#pragma once

#include <cstdint>

#include "xqchunk.h"
#include "xqfilerecord.h"
#include "xqvector.h"

class PADRecord : public XqFileRecord {
 public:
  // The buffer is ulRecordLength zero bytes; it must hold the field bytes
  // and the bitmap (F + ceil(n / 8)). The blob store may be null.
  PADRecord(vecXqFields* pFields, XqBlobFile* pBlobFile, uint32_t ulRecordLength);
  PADRecord(const PADRecord& other);
  PADRecord& operator=(const PADRecord&) = delete;
  ~PADRecord() override;

  PADRecord* Clone() const override;
  void Clear() override;

  // Grows the image by ulCount zero bytes behind the bitmap (the 530 padding).
  void AddUselessBytes(uint32_t ulCount);

  char* GetAlpha(uint16_t uwField, char* sBuffer, uint32_t ulSize, bool bTrim) const override;
  void GetBinary(uint16_t uwField, void* pBuffer) const override;
  bool GetBoolean(uint16_t uwField) const override;
  XqDate& GetDate(uint16_t uwField, XqDate& date) const override;
  bool GetIsBlank(uint16_t uwField) const override;
  int32_t GetLong(uint16_t uwField) const override;
  double GetNumber(uint16_t uwField) const override;
  int16_t GetShort(uint16_t uwField) const override;
  XqTime& GetTime(uint16_t uwField, XqTime& time) const override;
  XqTimestamp& GetTimestamp(uint16_t uwField, XqTimestamp& timestamp) const override;
  uint32_t GetUnsignedLong(uint16_t uwField) const override;
  uint16_t GetUnsignedShort(uint16_t uwField) const override;
  void PutAlpha(uint16_t uwField, const char* sText) override;
  void PutBinary(uint16_t uwField, const void* pBytes) override;
  void PutBlank(uint16_t uwField) override;
  void PutBoolean(uint16_t uwField, bool bValue) override;
  void PutDate(uint16_t uwField, const XqDate& date) override;
  void PutLong(uint16_t uwField, int32_t lValue) override;
  void PutNumber(uint16_t uwField, double dValue) override;
  void PutShort(uint16_t uwField, int16_t sValue) override;
  void PutTime(uint16_t uwField, const XqTime& time) override;
  void PutTimestamp(uint16_t uwField, const XqTimestamp& timestamp) override;
  void PutUnsignedLong(uint16_t uwField, uint32_t ulValue) override;
  void PutUnsignedShort(uint16_t uwField, uint16_t uwValue) override;
  XqBlob& GetBLOB(uint16_t uwField, XqBlob& blob) const override;
  void PutBLOB(uint16_t uwField, const XqBlob& blob) override;
  int32_t GetBLOBIndex(uint16_t uwField) const override;
  void PutBLOBIndex(uint16_t uwField, int32_t lId) override;

  uint32_t GetBufferLength() const override { return m_buffer.GetSize(); }
  uint32_t GetRecordLength() const override { return m_buffer.GetSize(); }
  void ReadFromBuffer(const char* pSource) override;
  void WriteToBuffer(char* pDestination) const override;

  // The image itself, GetBufferLength() bytes.
  const char* GetImage() const { return m_buffer.AsPtr(); }
  // F: the end of the field bytes, where the bitmap begins.
  uint32_t GetFieldBytes() const { return m_ulBitmapOffset; }

  // The bytes a field of this type and defined length takes in the image
  // (0 for a type the layout does not know).
  static uint32_t GetFieldWidth(char cType, int16_t sLength);
  // The length of a 540 image over these fields: F + ceil(n / 8).
  static uint32_t GetImageLength(const vecXqFields& fields);
  // The extra bytes of the 530 layout for n fields: 2 floor(n/8) - floor((n-1)/8).
  static uint32_t GetUselessByteCount(uint32_t ulFieldCount);

 private:
  // The field's first byte for a typed operation that takes the types
  // sTypes; refuses another type and bytes outside the image. *pulWidth
  // receives the field's width in the image.
  const char* TypedBytes(uint16_t uwField, const char* sTypes, const char* sOperation,
                         uint32_t* pulWidth = nullptr) const;
  char* TypedBytes(uint16_t uwField, const char* sTypes, const char* sOperation, uint32_t* pulWidth = nullptr);
  void SetPresent(uint16_t uwField, bool bPresent);
  void CheckLayout();

  XqResizableChunk m_buffer;
  XqVector<unsigned int> m_offsets;
  uint32_t m_ulBitmapOffset = 0;
};
