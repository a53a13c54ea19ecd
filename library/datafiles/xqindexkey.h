// An index key: one distinct value of an indexed field with the numbers of
// the records that carry it. The numbers are kept as an ascending list while
// the value is rare and as a record set (one bit per record of the file) once
// it is common; a key turns from list into set when the list reaches about
// 1/32 of the record count and never turns back.
//
// Every key follows the file's renumbering: inserting or removing a record
// position shifts the numbers behind it, whether the key carries the record
// or not.
//
// Stream form: the value (alpha values of fields up to 6 characters as 8
// bytes of value form; longer ones as their L bytes and 2 zero bytes; every
// other value in its own stream form), one form byte (1: a set follows, 0: a
// list), then the set's stream form or the list as a vector of longs.
//
// The stream form of XqVector<int32_t> (declared in xqvector.h) is defined in
// this unit: header (tag 0, version 400), element size 4 (2 bytes), 128, byte
// length 4n, count n, lower bound, then n longs. Read also takes version 530
// (count, lower bound and elements straight after the header).
#pragma once

#include <cstdint>

#include "xqrecordkey.h"
#include "xqset.h"
#include "xqvector.h"

class XqInputStreamInterface;
class XqOutputStreamInterface;

// The stream forms of a vector of longs, defined in this unit.
template <>
void XqVector<int32_t>::WriteAsArray(XqOutputStreamInterface& stream) const;
template <>
void XqVector<int32_t>::Read(XqInputStreamInterface& stream);

class XqIndexKey {
 public:
  // An empty value of the type letter and length, an empty list, no set.
  XqIndexKey(char cType, uint16_t uwLength, uint32_t ulRecords);
  XqIndexKey(const XqIndexKey& other);
  XqIndexKey& operator=(const XqIndexKey&) = delete;
  virtual ~XqIndexKey();
  virtual XqIndexKey* Clone() const { return new XqIndexKey(*this); }

  // Becomes a copy of other: value, record count, list or set.
  void Copy(const XqIndexKey& other);

  // True when members >= records / 32 + 1 (unsigned division).
  static bool GetShouldConvertToSet(uint32_t ulMembers, uint32_t ulRecords) {
    return ulMembers >= ulRecords / 32 + 1;
  }

  // Adds a record (no test for a number already listed).
  void SetRecord(int32_t lRecord);
  void ConvertArrayToSet();
  // The record has been removed from the file: drops it, moves the higher
  // numbers down, lowers the record count. True when the key is then empty.
  bool DeleteRecordIsEmpty(int32_t lRecord);
  // A record position has been inserted at lRecord: the numbers from there
  // move up and the record count grows; the key does not gain the record.
  void InsertRecord(int32_t lRecord);
  // List form only: adds sDelta to every listed number >= lRecord.
  void UpdateRecordNumbers(int32_t lRecord, int16_t sDelta);
  bool GetIsEmpty();
  // Adds the key's records to the result (members already there stay).
  void GetSet(XqSet& result);
  // Adds the key's records that are members of the mask.
  void GetSet(XqSet& result, XqSet& mask);
  // The record count becomes ulRecords; no records; the form stays.
  void Resize(uint32_t ulRecords);
  // Appends a block of record positions behind the key's records; a records
  // argument of 0 stands for the key's own record count.
  void AppendSet(XqSet& block, uint32_t ulRecords);
  void AppendSetToList(XqSet& block);
  // Packs a set that is not packed yet.
  void Compress();

  bool AltLess(const XqIndexKey& other) const { return m_pValue->IsLessAlternate(*other.m_pValue); }
  bool AltEqual(const XqIndexKey& other) const { return m_pValue->IsEqualAlternate(*other.m_pValue); }
  bool operator<(const XqIndexKey& other) const { return m_pValue->IsLess(*other.m_pValue); }
  bool operator==(const XqIndexKey& other) const { return m_pValue->IsEqual(*other.m_pValue); }

  void Write(XqOutputStreamInterface& out);
  void WriteIndexSet(XqOutputStreamInterface& out);
  void Read(XqInputStreamInterface& in);
  void ReadIndexSet(XqInputStreamInterface& in);

  // The number of records carried.
  int32_t GetNumberOfMembers();
  // The records carried, ascending, appended to out.
  void GetRecords(XqVector<int32_t>& out);

  XqRecordKey& GetValue() { return *m_pValue; }
  const XqRecordKey& GetValue() const { return *m_pValue; }
  XqVector<int32_t>* GetList() { return m_pList; }
  XqSet* GetRecordSet() { return m_pSet; }
  uint32_t GetNumRecords() const { return m_ulRecords; }

  // Takes over a list or a set (exactly one), dropping the present ones; for
  // builders that gather the records themselves.
  void AdoptRecords(XqVector<int32_t>* pList, XqSet* pSet);

 private:
  void CheckForm() const;

  XqRecordKey* m_pValue = nullptr;
  XqVector<int32_t>* m_pList = nullptr;
  XqSet* m_pSet = nullptr;
  uint32_t m_ulRecords = 0;
};
