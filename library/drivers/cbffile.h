// The compressed-binary driver: records of one fixed length, optionally after
// a fixed-length header, in which numbers are 4-byte big-endian integers and
// small codes are bit strings packed into 16-bit big-endian words.
//
// Bit numbering: CBFField counts the bits of its 16-bit word from 1, the most
// significant bit of the word's first byte; CBFBits counts absolutely from 0,
// the most significant bit of the record's first byte.
//
// Every edit runs under the shared rollback journal, so a kill at any moment
// leaves the old or the new file for the next open. Once the file differs
// from the one counted (another object, process or program wrote or replaced
// it; see xqfileedit.h), every record edit is refused until Refresh counts
// again.
//
// A Number field stores its value times its divisor (0: no scaling), rounded
// to the nearest integer of the exact product, as a two's-complement 32-bit
// integer; reading divides again. Text fields are NUL-padded.
//
// The data file <name>.cbf is described by the structure file <name>.xqs:
// the record length, the field layout (byte offsets, starting bits, widths,
// divisors), user bit fields, and the header length when there is one, so
// that a file opened through the file type finds its first record.
#pragma once

#include <cstdint>
#include <memory>

#include "xqdriverfiletype.h"
#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqio.h"
#include "xqjournal.h"

class XqIniFile;
class XqIniSection;

// A bit string inside one 16-bit word of a record.
class CBFBits {
 public:
  CBFBits() = default;
  uint32_t GetOffset() const { return m_ulOffset; }
  uint32_t GetLength() const { return m_ulLength; }
  // Refuses a string that would cross a 16-bit boundary, changing nothing.
  void SetPosition(uint32_t ulLength, uint32_t ulOffset);
  bool operator==(const CBFBits& other) const = default;

 private:
  uint32_t m_ulOffset = 0;
  uint32_t m_ulLength = 1;
};

class CBFField : public XqField {
 public:
  CBFField();
  CBFField(const CBFField& other);
  explicit CBFField(const XqField& other);
  CBFField& operator=(const CBFField& other);
  ~CBFField() override;

  // The base's keys, then "Type" as a digit code, "StartingBit",
  // "NumberOfBits" and "Divisor" (not for a mapped field).
  void Read(uint16_t usFieldNumber, XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes) override;
  void Write(XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes) const override;
  XqField* Clone() const override;

  uint16_t GetStartingBit() const { return m_usStartingBit; }
  void SetStartingBit(uint16_t us) { m_usStartingBit = us; }
  uint16_t GetNumberOfBits() const { return m_usNumberOfBits; }
  void SetNumberOfBits(uint16_t us) { m_usNumberOfBits = us; }
  int32_t GetDivisor() const { return m_lDivisor; }
  void SetDivisor(int32_t l) { m_lDivisor = l; }

 private:
  uint16_t m_usStartingBit = 0;
  uint16_t m_usNumberOfBits = 0;
  int32_t m_lDivisor = 0;
};

// One record exactly as it lies in the data file.
class CBFRec : public XqFileRecord {
 public:
  CBFRec(vecXqFields* pFields, int16_t sRecordLength, XqVector<CBFBits>* pUserBitFields);
  CBFRec(const CBFRec& other);
  CBFRec& operator=(const CBFRec&) = delete;
  ~CBFRec() override;

  CBFRec* Clone() const override;
  void Clear() override;

  // The text up to its first NUL; refused ("Buffer too small") unless it
  // fits with its terminating NUL. bTrim removes control characters and
  // blanks at both ends.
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

  uint32_t GetBufferLength() const override { return static_cast<uint32_t>(m_sRecordLength); }
  void ReadFromBuffer(const char* pSource) override;
  void WriteToBuffer(char* pDestination) const override;
  // Exactly the record length; the key is not used.
  void ReadRecord(XqInputStreamInterface& in, const char* sKey = nullptr) override;
  void WriteRecord(XqOutputStreamInterface& out, const char* sKey = nullptr) const override;

  const unsigned char* GetBytes() const { return m_pBuffer.get(); }
  XqVector<CBFBits>* GetUserBitFields() const { return m_pUserBitFields; }

 private:
  // The field of a typed operation that takes the types sTypes: refused
  // unless it is of one of them, lies inside the buffer and has the width
  // of its values (4 bytes for N I W $, one word for S U).
  const CBFField& Field(uint16_t uwField, const char* sTypes, const char* sOperation) const;
  // The bit string of a Short or Unsigned Short field.
  uint16_t Bits(const CBFField& field) const;
  uint16_t Word(const CBFField& field) const;
  void SetWord(const CBFField& field, uint16_t usWord);
  void PutBits(const CBFField& field, uint32_t ulValue);

  std::unique_ptr<unsigned char[]> m_pBuffer;
  int16_t m_sRecordLength;
  XqVector<CBFBits>* m_pUserBitFields;
};

class CBFFile : public XqFile {
 public:
  // The header length is the number of bytes before record 1; a structure
  // file that names one ("HeaderLength") overrides it at open.
  explicit CBFFile(const char* sFileName = nullptr, int32_t lFlags = 1, const char* sPassword = nullptr,
                   const char* sAlternateStructure = nullptr, int32_t lHeaderLength = 0);
  ~CBFFile() override;

  int32_t DataAppend(XqFileRecord* pRecord) override;
  void DataDelete(int32_t lRecNum, XqFileRecord* pOldRecord) override;
  int32_t DataInsert(int32_t lRecNum, XqFileRecord* pRecord) override;
  int32_t DataModify(int32_t lRecNum, XqFileRecord* pRecord, XqFileRecord* pOldRecord) override;
  void Close() override;
  // Writes the structure file and an empty data file (a zero header of the
  // header length when there is one); the fields' offsets must be set, for
  // instance by PackFields. The record length covers the file's user bit
  // fields too, and they are written with the structure.
  void Create(const char* sName, vecXqFieldVector& fields, uint16_t usPrimaryKeyCount, bool bBuildIndexes) override;
  // Removes every record; the header stays.
  void Empty() override;
  XqField* GetNewField() override;
  void Lock(int32_t lLockType) override;
  void Read(XqInputStreamInterface& in) override;
  void ReadStructure(XqIniFile* pStructure) override;
  // Counts the records again from the file as it is now, which lets edits
  // by record number go on after another writer changed it.
  void Refresh() override;
  bool Unlock(int32_t lLockType) override;
  void Write(XqOutputStreamInterface& out) override;
  void WriteStructure(XqIniFile* pStructure, vecXqFieldVector* pFields) override;
  void Flush() override;
  uint32_t GetCurrentRecordNumber() override { return static_cast<uint32_t>(m_lCurrentRecord); }
  XqFileRecord* GetNewRecord() override;
  uint32_t GetNumRecords() override { return static_cast<uint32_t>(m_lRecordCount); }
  void GotoRecord(uint32_t ulRecNum, XqFileRecord* pRecord) override;
  // A non-empty password is refused: this format keeps no scrambled data.
  void Open(const char* sFileName, int32_t lOpenFlags, const char* sPassword, const char* sAlternateStructure,
            XqIniFile* pAlternateStructure) override;
  void PackFields(vecXqFieldVector& fields) override;
  bool TryLock(int32_t lLockType) override;
  XqFileType* GetFileType() const override;

  virtual XqField* GetNewField(const XqField& model);
  virtual int16_t GetRecordLength() const { return m_sRecordLength; }
  virtual void GetUserBitFields(XqVector<CBFBits>& out) const;
  virtual int16_t GetTypeCode() const { return 40; }
  virtual uint16_t GetNumFields() const { return static_cast<uint16_t>(m_sNumberOfFields); }

  // Lays out the fields, and the user bit fields when given, in place.
  void PackFields(XqVector<CBFBits>* pUserBitFields, vecXqFieldVector& fields);
  void SetupFieldArray(vecXqFieldVector& fields);
  // Packs the run of Short and Unsigned Short fields at index (in packing
  // order) and the user bit fields into words from byte offset usStart;
  // returns the bytes used and moves index past the run.
  uint16_t PackShortFields(uint16_t usStart, XqVector<CBFBits>* pUserBitFields, vecXqFieldVector& fields,
                           size_t& index);
  void ReadUserBitFields(XqIniFile& ini, XqVector<CBFBits>* pTarget);
  void WriteUserBitFields(XqIniFile& ini, const XqVector<CBFBits>* pSource) const;
  // The user bit fields Create writes and counts in the record length.
  void SetUserBitFields(const XqVector<CBFBits>& bits);
  int32_t GetHeaderLength() const { return m_lHeaderLength; }

 private:
  XqIO& IO() const;
  // Writes a record's bytes at its place, without a journal of its own.
  void WriteAt(int32_t lRecNum, XqFileRecord* pRecord);
  // Writes a record's bytes at its place under the journal (modify, append).
  void WriteJournaled(int32_t lRecNum, XqFileRecord* pRecord);
  uint64_t RecordOffset(int32_t lRecNum) const;
  void CheckRecordNumber(int64_t llRecNum, int64_t llLast) const;
  // Moves a byte range of the data file; refused past 32-bit offsets.
  void MoveBytes(uint64_t ullDestination, uint64_t ullSource, uint64_t ullCount);
  // Checks every field and user bit field against the record length.
  void CheckLayout() const;
  int32_t CountFromSize(uint64_t ullSize) const;
  // Notes the data file as counted; an edit is refused once it differs,
  // until Refresh counts again.
  void TakeStamp();
  // A reader's look found the file changed since the count (a read lock
  // taken, once a killed edit was put back): the count and the buffer
  // follow the file as it is now.
  void LoadAgainForReading();
  // Runs an edit under the rollback journal; the stamp follows the file
  // whether the edit holds or was put back. ullLongest: how long the edit
  // can make the file (see XqRollbackJournal).
  template <class Edit>
  void Journaled(const std::vector<XqRollbackJournal::Range>& ranges, Edit&& edit,
                 uint64_t ullLongest = XqRollbackJournal::kUnknownLength);

  std::unique_ptr<XqIO> m_pIO;
  int16_t m_sNumberOfFields = 0;
  int16_t m_sRecordLength = 0;
  int32_t m_lCurrentRecord = 0;
  int32_t m_lRecordCount = 0;
  int32_t m_lHeaderLength = 0;
  // The constructor's header length, for a structure that names none.
  int32_t m_lDefaultHeaderLength = 0;
  XqVector<CBFBits> m_userBitFields;
};

class CBFFileType : public XqDriverFileType<CBFFileType, CBFFile> {
 public:
  static constexpr const char* kClassName = "CBFFileType";

  void GetSupportedFieldTypes(XqVector<const XqFieldType*>& types) const override;
  const char* GetDescription() const override { return "VARN Compressed Binary File"; }
  const char* GetDefaultExtension() const override { return ".cbf"; }
  bool FirstTypeFlag() const override { return true; }
  bool SecondTypeFlag() const override { return true; }
};
