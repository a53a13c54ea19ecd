// XqFileRecord: the record buffer of a data file and the base of every
// driver's record. It binds the record interface to the file's field list
// (count, lengths, types and names come from the field definitions) and adds
// what all records share: whole-record transfer through the driver's byte
// layout, display texts through a field's value-label format or display
// filter, copying another record field by field, the raw serial form and the
// one-line text form that record actions and the transaction log store, and
// the blob reference upkeep in the file's blob store.
//
// A field index is a position in the field list; the typed operations are
// addressed with that field definition's field number.
//
// Raw values, as the raw GetField writes them into a caller's buffer, with the
// value that stands for a blank field:
//   N $  double            -1e30          I  int32        -2147483648
//   S    int16             -32768         U  uint16        0
//   W    uint32            0              L  one byte 0/1  0
//   A    text and NUL, trailing blanks removed             empty text
//   D    8 digits YYYYMMDD and NUL                          empty text
//   T @  the 17 digits of the date-time value and NUL (a time carries the
//        date 0001-01-01)                                    "00010101000000000"
//   Y    the field's bytes                                   buffer unchanged
//   B    the blob's bytes, cut to the buffer, and NUL       empty text
// Buffers too small for the raw value are refused.
//
// Raw serial form (little-endian): a blank vector of ceil(N / 8) bytes, field
// i's blank flag being bit (i mod 8), lowest first, of byte i / 8; then each
// field that is not blank, in field order: N $ 8-byte double, I 4, S 2, U 2,
// W 4, L 1 byte, A the text cut to the field's length plus one NUL when
// shorter, Y exactly the field's length, D 4-byte day number (1 January of
// year 1 is day 1), T 4-byte milliseconds since midnight, @ day number then
// milliseconds, B 4-byte count then the bytes.
#pragma once

#include <cstdint>
#include <string>

#include "xqfield.h"
#include "xqrecord.h"

class XqBlobFile;
class XqInputStreamInterface;
class XqOutputStreamInterface;

class XqFileRecord : public XqRecordVariable {
 public:
  // Neither pointer is owned; the file keeps both alive as long as its records.
  XqFileRecord(vecXqFields* pFields, XqBlobFile* pBlobFile);
  XqFileRecord(const XqFileRecord& other) = default;
  XqFileRecord& operator=(const XqFileRecord& other) = default;
  ~XqFileRecord() override;

  XqFileRecord* Clone() const override = 0;

  uint16_t GetFieldCount() const override;
  int16_t GetFieldLength(uint16_t uwFieldIndex) const override;
  char GetFieldType(uint16_t uwFieldIndex) const override;

  // Fills the display texts (GetField with converted true) of fields 0 to
  // end - 1 into psTexts[i], each buffer ulSize bytes; end is the field count
  // when usCount is 0, else usFirst + usCount, which must not pass the field
  // count. The run always starts at field 0: usFirst only moves the end.
  virtual void GetAllFields(char** psTexts, uint16_t usCount, uint16_t usFirst, uint32_t ulSize);
  // True when every field is blank.
  virtual bool GetAllFieldsBlank() const;
  // The blob identifier a blob field holds; 0 for none.
  virtual int32_t GetBLOBIndex(uint16_t uwFieldIndex) const = 0;
  // The length in bytes of the driver's record buffer, as ReadFromBuffer
  // reads and WriteToBuffer writes it. GetBufferLength defaults to the end of
  // the last field, GetRecordLength to GetBufferLength.
  virtual uint32_t GetRecordLength() const;
  virtual uint32_t GetBufferLength() const;
  // Copies every field of another record with at least as many fields, by
  // position; the type letters must agree.
  virtual void LoadFieldsFrom(const XqFileRecord& other);
  // Stores the texts of fields usFirst to end - 1 (end as in GetAllFields)
  // through each field's own display conversion.
  virtual void PutAllFields(const char* const* psTexts, uint16_t usCount, uint16_t usFirst);
  // The record from / into the driver's byte layout of GetRecordLength() bytes.
  virtual void ReadFromBuffer(const char* pBuffer) = 0;
  virtual void WriteToBuffer(char* pBuffer) const = 0;
  // Exactly GetRecordLength() bytes through ReadFromBuffer / WriteToBuffer.
  // The key is for drivers that scramble their records; the base ignores it.
  virtual void ReadRecord(XqInputStreamInterface& in, const char* sKey = nullptr);
  virtual void WriteRecord(XqOutputStreamInterface& out, const char* sKey = nullptr) const;

  // The field definition at a position of the field list (range-tested).
  XqField* GetFieldDef(uint16_t uwFieldIndex) const;
  const char* GetFieldName(uint16_t uwFieldIndex) const;
  vecXqFields* GetFields() const { return m_pFields; }
  XqBlobFile* GetBlobFile() const { return m_pBlobFile; }

  // The raw value of a field, or its blank value, into pBuffer of ulSize bytes.
  void GetField(uint16_t uwFieldIndex, void* pBuffer, uint32_t ulSize) const;
  // The display text of a field, cut to ulSize - 1 characters and NUL-ended:
  // through the field's format or filter when bConverted, else plain. Returns
  // sBuffer.
  char* GetField(uint16_t uwFieldIndex, char* sBuffer, uint32_t ulSize, bool bConverted) const;
  // Stores a display text: option 0 plain text, 1 through the value-label
  // format, 2 through the display filter, 3 the field's own format option. A
  // null or empty text makes the field blank.
  void PutField(uint16_t uwFieldIndex, const char* sText, unsigned char ucOption);

  // The conversions behind GetField and PutField. A raw buffer holds the raw
  // value of the field's type (see above) and has ulRawSize bytes.
  // FilterField turns the raw value in sBuffer into the filter's text.
  static void FilterField(const XqField& field, char* sBuffer, uint32_t ulSize);
  // Each stores the raw value of a text and answers true, or answers false
  // when the text itself is to be used.
  static bool UnfilterField(void* pRaw, uint32_t ulRawSize, const char* sText, const XqField& field);
  static bool UnformatField(void* pRaw, uint32_t ulRawSize, const char* sText, const XqField& field);
  static bool AlphaToField(void* pRaw, uint32_t ulRawSize, const char* sText, char cType);
  // Replaces the raw value in sBuffer by its plain text (leading and trailing
  // blanks removed from numbers), cut to ulSize - 1 characters.
  static void FieldToAlpha(char* sBuffer, uint32_t ulSize, char cType, int16_t sPrecision);

  // The largest byte offset + length over the fields, less usBase.
  static uint16_t CalculateRecordLength(const vecXqFields& fields, uint16_t usBase);

  // The blob upkeep of a record that is added, deleted, or replaced by a new
  // version (called on the old one).
  void IncrementBlobReferences();
  void DecrementBlobReferences();
  void UpdateBlobReferences(const XqFileRecord& newRecord);
  // Before a record is written: a blob of it still held in memory, whose
  // number another user of the blob file gave out meanwhile, goes by a new
  // number, which its field now holds (PutBLOBIndex).
  void RenumberHeldBlobs();
  // Sets the blob number a blob field holds, for the drivers that keep blob
  // numbers in their records; the base refuses.
  virtual void PutBLOBIndex(uint16_t uwFieldIndex, int32_t lId);

  void RawSerialWrite(XqOutputStreamInterface& out) const;
  void RawSerialRead(XqInputStreamInterface& in);

  // The library's reversible scrambler over usLength bytes in place; a null
  // buffer or key fails with "Invalid (null) parameter".
  static void Encrypt(char* pBuffer, uint16_t usLength, const char* sKey);
  static void Decrypt(char* pBuffer, uint16_t usLength, const char* sKey);

  // True when the first 8 characters are a date of the proleptic Gregorian
  // calendar written YYYYMMDD.
  static bool IsValidDateText(const char* sText);

 protected:
  // The definition of a field that a typed operation reaches: the operation
  // takes fields of the type letters in sTypes only, and refuses any other
  // with the field's name (class text sClass), so that a value never lands
  // in bytes laid out for another type.
  const XqField& TypedField(uint16_t uwFieldIndex, const char* sTypes, const char* sOperation,
                            const char* sClass) const;
  void WriteBlankVector(XqOutputStreamInterface& out) const;
  // Reads the blank vector; bit i set means field i is blank.
  std::string ReadBlankVector(XqInputStreamInterface& in) const;
  void WriteField(XqOutputStreamInterface& out, uint16_t uwFieldIndex) const;
  void ReadField(XqInputStreamInterface& in, uint16_t uwFieldIndex);

 private:
  // The display text of the raw value in a working buffer; ulSize is the
  // room the caller has for it.
  std::string DisplayText(const XqField& field, std::string& raw, bool bConverted, uint32_t ulSize) const;

  vecXqFields* m_pFields;
  XqBlobFile* m_pBlobFile;
};

// Appends the record's one-line text form: "(", then for each field " value,"
// (numbers with six decimals, texts in double quotes, dates and times in the
// default formats, " {BINARY}" and " {BLOB}"), the last comma removed, " )".
XqString& operator<<(XqString& sText, const XqFileRecord& record);
