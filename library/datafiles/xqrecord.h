// The record interface: typed get and put operations per field type, a blank
// test and a blank put, the field count, length and type, and the transfer of
// one value to or from a typed value holder (XqFieldValue). Neither XqRecord
// nor XqRecordVariable holds data: XqFileRecord binds them to a data file's
// field list and each driver's record supplies the typed operations over its
// own buffer. Fields are addressed by an unsigned 16-bit index from 0.
//
// How the field types travel:
//   A text (GetAlpha fills a bounded buffer)  Y raw bytes, the field's length
//   L bool  D XqDate  I int32  N and $ double  S int16  T XqTime
//   @ XqTimestamp  W uint32  U uint16  B XqBlob (XqRecordVariable)
#pragma once

#include <cstdint>

#include "xqblob.h"
#include "xqchunk.h"
#include "xqdatetime.h"
#include "xqexcept.h"
#include "xqstring.h"

// One typed value. The type letter says which of the members is the value;
// each accessor reaches its member whatever the letter.
class XqFieldValue {
 public:
  explicit XqFieldValue(char cType = '\0') : m_cType(cType) {}
  XqFieldValue(const XqFieldValue& other) = default;
  XqFieldValue& operator=(const XqFieldValue& other) = default;
  virtual ~XqFieldValue() = default;

  char GetType() const { return m_cType; }
  void SetType(char cType) { m_cType = cType; }

  XqString& GetText() { return m_sText; }
  const XqString& GetText() const { return m_sText; }
  XqResizableChunk& GetBytes() { return m_bytes; }
  const XqResizableChunk& GetBytes() const { return m_bytes; }
  bool& GetBoolean() { return m_bBoolean; }
  bool GetBoolean() const { return m_bBoolean; }
  double& GetNumber() { return m_dNumber; }
  double GetNumber() const { return m_dNumber; }
  int32_t& GetLong() { return m_lLong; }
  int32_t GetLong() const { return m_lLong; }
  int16_t& GetShort() { return m_sShort; }
  int16_t GetShort() const { return m_sShort; }
  uint32_t& GetUnsignedLong() { return m_ulUnsignedLong; }
  uint32_t GetUnsignedLong() const { return m_ulUnsignedLong; }
  uint16_t& GetUnsignedShort() { return m_usUnsignedShort; }
  uint16_t GetUnsignedShort() const { return m_usUnsignedShort; }
  XqDate& GetDate() { return m_date; }
  const XqDate& GetDate() const { return m_date; }
  XqTime& GetTime() { return m_time; }
  const XqTime& GetTime() const { return m_time; }
  XqTimestamp& GetTimestamp() { return m_timestamp; }
  const XqTimestamp& GetTimestamp() const { return m_timestamp; }
  XqBlob& GetBlob() { return m_blob; }
  const XqBlob& GetBlob() const { return m_blob; }

  // Each sets the value and its type letter.
  void SetText(const char* sText) { m_cType = 'A'; m_sText = sText; }
  void SetBytes(const void* pData, uint32_t ulCount);
  void SetBoolean(bool b) { m_cType = 'L'; m_bBoolean = b; }
  void SetNumber(double d) { m_cType = 'N'; m_dNumber = d; }
  void SetLong(int32_t l) { m_cType = 'I'; m_lLong = l; }
  void SetShort(int16_t s) { m_cType = 'S'; m_sShort = s; }
  void SetUnsignedLong(uint32_t ul) { m_cType = 'W'; m_ulUnsignedLong = ul; }
  void SetUnsignedShort(uint16_t us) { m_cType = 'U'; m_usUnsignedShort = us; }
  void SetDate(const XqDate& date) { m_cType = 'D'; m_date = date; }
  void SetTime(const XqTime& time) { m_cType = 'T'; m_time = time; }
  void SetTimestamp(const XqTimestamp& ts) { m_cType = '@'; m_timestamp = ts; }
  void SetBlob(const XqBlob& blob) { m_cType = 'B'; m_blob = blob; }

 private:
  char m_cType;
  XqString m_sText;
  XqResizableChunk m_bytes;
  bool m_bBoolean = false;
  double m_dNumber = 0.0;
  int32_t m_lLong = 0;
  int16_t m_sShort = 0;
  uint32_t m_ulUnsignedLong = 0;
  uint16_t m_usUnsignedShort = 0;
  XqDate m_date;
  XqTime m_time;
  XqTimestamp m_timestamp;
  XqBlob m_blob;
};

class XqRecord {
 public:
  XqRecord() = default;
  XqRecord(const XqRecord&) = default;
  XqRecord& operator=(const XqRecord&) = default;

  // Fails with "The field index (value=%d) is not in range [%d, %d]." unless
  // GetFieldIndexInRange holds.
  virtual void CheckFieldIndexRange(uint16_t uwFieldIndex) const;
  virtual ~XqRecord();
  // A new record of the same class with the same values; the caller owns it.
  virtual XqRecord* Clone() const = 0;
  virtual void Clear() = 0;

  // Copies the text and a NUL into sBuffer (ulSize bytes, the NUL included);
  // bRemoveTrailingBlanks strips trailing blanks. Returns sBuffer.
  virtual char* GetAlpha(uint16_t uwFieldIndex, char* sBuffer, uint32_t ulSize, bool bRemoveTrailingBlanks) const = 0;
  // Copies the field's bytes (its length) into pBuffer.
  virtual void GetBinary(uint16_t uwFieldIndex, void* pBuffer) const = 0;
  virtual bool GetBoolean(uint16_t uwFieldIndex) const = 0;
  virtual XqDate& GetDate(uint16_t uwFieldIndex, XqDate& date) const = 0;
  virtual uint16_t GetFieldCount() const = 0;
  virtual bool GetFieldIndexInRange(uint16_t uwFieldIndex) const { return GetFieldCount() > uwFieldIndex; }
  virtual int16_t GetFieldLength(uint16_t uwFieldIndex) const = 0;
  virtual char GetFieldType(uint16_t uwFieldIndex) const = 0;
  virtual bool GetIsBlank(uint16_t uwFieldIndex) const = 0;
  virtual int32_t GetLong(uint16_t uwFieldIndex) const = 0;
  virtual double GetNumber(uint16_t uwFieldIndex) const = 0;
  virtual int16_t GetShort(uint16_t uwFieldIndex) const = 0;
  virtual XqTime& GetTime(uint16_t uwFieldIndex, XqTime& time) const = 0;
  virtual XqTimestamp& GetTimestamp(uint16_t uwFieldIndex, XqTimestamp& timestamp) const = 0;
  virtual uint32_t GetUnsignedLong(uint16_t uwFieldIndex) const = 0;
  virtual uint16_t GetUnsignedShort(uint16_t uwFieldIndex) const = 0;
  virtual void PutAlpha(uint16_t uwFieldIndex, const char* sText) = 0;
  // Takes the field's length in bytes from pBytes.
  virtual void PutBinary(uint16_t uwFieldIndex, const void* pBytes) = 0;
  virtual void PutBlank(uint16_t uwFieldIndex) = 0;
  virtual void PutBoolean(uint16_t uwFieldIndex, bool bValue) = 0;
  virtual void PutDate(uint16_t uwFieldIndex, const XqDate& date) = 0;
  virtual void PutLong(uint16_t uwFieldIndex, int32_t lValue) = 0;
  virtual void PutNumber(uint16_t uwFieldIndex, double dValue) = 0;
  virtual void PutShort(uint16_t uwFieldIndex, int16_t sValue) = 0;
  virtual void PutTime(uint16_t uwFieldIndex, const XqTime& time) = 0;
  virtual void PutTimestamp(uint16_t uwFieldIndex, const XqTimestamp& timestamp) = 0;
  virtual void PutUnsignedLong(uint16_t uwFieldIndex, uint32_t ulValue) = 0;
  virtual void PutUnsignedShort(uint16_t uwFieldIndex, uint16_t uwValue) = 0;

  // The value of a field that is not blank, into a holder of the field's type.
  // Blobs are refused here and carried by XqRecordVariable.
  virtual void RetrieveFieldValue(uint16_t uwFieldIndex, XqFieldValue& value) const;
  virtual void PutFieldValue(uint16_t uwFieldIndex, const XqFieldValue& value);

  // The field-number test under the name the drivers use.
  bool IsValidFieldIndex(uint16_t uwFieldIndex) const { return GetFieldIndexInRange(uwFieldIndex); }

 protected:
  // The shared transfer; bBlobs carries the blob type, sClass names the class
  // in messages.
  void RetrieveValue(uint16_t uwFieldIndex, XqFieldValue& value, bool bBlobs, const char* sClass) const;
  void PutValue(uint16_t uwFieldIndex, const XqFieldValue& value, bool bBlobs, const char* sClass);
  // Blob access for the shared transfer; XqRecord itself has none.
  virtual void GetBlobValue(uint16_t uwFieldIndex, XqBlob& blob) const;
  virtual void PutBlobValue(uint16_t uwFieldIndex, const XqBlob& blob);
};

class XqRecordVariable : public XqRecord {
 public:
  XqRecordVariable() = default;
  XqRecordVariable(const XqRecordVariable&) = default;
  XqRecordVariable& operator=(const XqRecordVariable&) = default;
  ~XqRecordVariable() override;

  void RetrieveFieldValue(uint16_t uwFieldIndex, XqFieldValue& value) const override;
  void PutFieldValue(uint16_t uwFieldIndex, const XqFieldValue& value) override;
  virtual XqBlob& GetBLOB(uint16_t uwFieldIndex, XqBlob& blob) const = 0;
  virtual void PutBLOB(uint16_t uwFieldIndex, const XqBlob& blob) = 0;

 protected:
  void GetBlobValue(uint16_t uwFieldIndex, XqBlob& blob) const override { GetBLOB(uwFieldIndex, blob); }
  void PutBlobValue(uint16_t uwFieldIndex, const XqBlob& blob) override { PutBLOB(uwFieldIndex, blob); }
};
