// Record keys: the value of one field of a record, or of several fields
// together, as an object that compares, copies, turns into bytes and back,
// moves between a record and itself, and streams.
//
// Three byte forms per key:
//   value form       what a file record's raw GetField gives for the field
//                    (alpha: the text and its NUL, L + 1 bytes; date: the 8
//                    digits YYYYMMDD; numbers: native little-endian)
//   comparable form  bytes whose plain byte-wise order is the key's own order
//                    (IsLess), so the clustered driver compares keys without
//                    knowing their types
//   stream form      what Read and Write carry
//
// Keys of different classes do not compare: the comparison throws
// std::bad_cast. The indexes make their keys with Instantiate, the clustered
// driver with Extract; for an S field these give different
// classes (Extract reads shorts as unsigned, which stored files rely on).
//
// An alpha key compares all L bytes of its buffer; the bytes behind a text
// are always NUL. A key over several alpha fields holds one slice per field,
// each ending with NULs, so it orders field by field exactly as its
// comparable form does.
#pragma once

#include <cstdint>
#include <type_traits>
#include <typeinfo>

#include "xqchunk.h"
#include "xqvector.h"

class XqRecord;
class XqString;
class XqInputStreamInterface;
class XqOutputStreamInterface;

class XqRecordKey {
 public:
  XqRecordKey() = default;
  XqRecordKey(const XqRecordKey&) = default;
  XqRecordKey& operator=(const XqRecordKey&) = default;

  virtual ~XqRecordKey();
  virtual bool IsLess(const XqRecordKey& other) const = 0;
  virtual bool IsEqual(const XqRecordKey& other) const = 0;
  // Case-insensitive for alpha keys; the natural order for every other key.
  virtual bool IsLessAlternate(const XqRecordKey& other) const;
  virtual bool IsEqualAlternate(const XqRecordKey& other) const;
  // A new key of the same class and value, owned by the caller.
  virtual XqRecordKey* Clone() const = 0;
  virtual void GetComparableKey(void* pBuffer) const = 0;
  virtual uint16_t GetComparableKeyLength() const = 0;
  virtual void GetValue(void* pBuffer) const = 0;
  virtual void GetValue(XqRecord& record, uint16_t uwField) const = 0;
  // Puts the value into the fields of the list (not empty); the base puts it
  // into the first field.
  virtual void GetValue(XqRecord& record, const XqVector<uint16_t>& fields) const;
  virtual uint16_t GetLength() const = 0;
  virtual void Read(XqInputStreamInterface& in) = 0;
  virtual void SetComparableKey(const void* pBuffer) = 0;
  virtual void SetValue(const void* pBuffer) = 0;
  virtual void SetValue(const XqRecord& record, uint16_t uwField) = 0;
  virtual void SetValue(const XqRecord& record, const XqVector<uint16_t>& fields);
  virtual void Write(XqOutputStreamInterface& out) const = 0;
  // Appends a readable form ("A:text", "N:5", "( A:x, N:5 )").
  virtual void Dump(XqString& sText) const = 0;

  // An empty key for a field of that type letter and length; owned by the caller.
  static XqRecordKey* Instantiate(char cType, uint16_t uwLength);
  // The key of one field of a record, holding its value.
  static XqRecordKey* Extract(const XqRecord& record, uint16_t uwField);
  // The key of a record over a field list: one field's key, one alpha or
  // binary key over fields of that one type, else a multi key.
  static XqRecordKey* Extract(const XqRecord& record, const XqVector<uint16_t>& fields);
  // An empty alpha or binary key as long as the fields together when every
  // field of the list is A, or every one is Y; null otherwise.
  static XqRecordKey* GetConsolidatedKey(const XqRecord& record, const XqVector<uint16_t>& fields);

 protected:
  // The other key as this key's class; std::bad_cast when it is of another.
  template <class K>
  static const K& Same(const K& self, const XqRecordKey& other) {
    if (typeid(other) != typeid(self)) throw std::bad_cast();
    return static_cast<const K&>(other);
  }
};

class XqRecordKeyAlpha : public XqRecordKey {
 public:
  // A buffer of L + 1 bytes; with a text, SetValue from it, else empty.
  XqRecordKeyAlpha(uint16_t uwLength, const char* sText);
  XqRecordKeyAlpha(const XqRecord& record, uint16_t uwField);
  XqRecordKeyAlpha(const XqRecordKeyAlpha& other);
  XqRecordKeyAlpha& operator=(const XqRecordKeyAlpha&) = delete;
  ~XqRecordKeyAlpha() override;

  bool IsLess(const XqRecordKey& other) const override;
  bool IsEqual(const XqRecordKey& other) const override;
  bool IsLessAlternate(const XqRecordKey& other) const override;
  bool IsEqualAlternate(const XqRecordKey& other) const override;
  XqRecordKey* Clone() const override;
  void GetComparableKey(void* pBuffer) const override;
  uint16_t GetComparableKeyLength() const override { return m_uwLength; }
  void GetValue(void* pBuffer) const override;
  void GetValue(XqRecord& record, uint16_t uwField) const override;
  void GetValue(XqRecord& record, const XqVector<uint16_t>& fields) const override;
  uint16_t GetLength() const override { return static_cast<uint16_t>(m_uwLength + 1); }
  void Read(XqInputStreamInterface& in) override;
  void SetComparableKey(const void* pBuffer) override;
  void SetValue(const void* pBuffer) override;
  void SetValue(const XqRecord& record, uint16_t uwField) override;
  void SetValue(const XqRecord& record, const XqVector<uint16_t>& fields) override;
  void Write(XqOutputStreamInterface& out) const override;
  void Dump(XqString& sText) const override;

  const char* GetText() const { return m_sText; }
  uint16_t GetFieldLength() const { return m_uwLength; }

 private:
  int CompareUpper(const XqRecordKeyAlpha& other) const;
  // Everything behind the first NUL becomes NUL (a single field's text).
  void ClearBehindText();

  uint16_t m_uwLength;
  char* m_sText;
};

class XqRecordKeyBinary : public XqRecordKey {
 public:
  // A chunk of uwLength zero bytes; with pBytes, uwLength bytes copied from it.
  XqRecordKeyBinary(uint16_t uwLength, const void* pBytes);
  XqRecordKeyBinary(const XqRecord& record, uint16_t uwField);
  XqRecordKeyBinary(const XqRecordKeyBinary& other) = default;
  XqRecordKeyBinary& operator=(const XqRecordKeyBinary&) = delete;
  ~XqRecordKeyBinary() override;

  bool IsLess(const XqRecordKey& other) const override;
  bool IsEqual(const XqRecordKey& other) const override;
  XqRecordKey* Clone() const override;
  void GetComparableKey(void* pBuffer) const override;
  uint16_t GetComparableKeyLength() const override { return GetLength(); }
  void GetValue(void* pBuffer) const override;
  void GetValue(XqRecord& record, uint16_t uwField) const override;
  void GetValue(XqRecord& record, const XqVector<uint16_t>& fields) const override;
  uint16_t GetLength() const override { return static_cast<uint16_t>(m_bytes.GetSize()); }
  void Read(XqInputStreamInterface& in) override;
  void SetComparableKey(const void* pBuffer) override;
  void SetValue(const void* pBuffer) override;
  void SetValue(const XqRecord& record, uint16_t uwField) override;
  void SetValue(const XqRecord& record, const XqVector<uint16_t>& fields) override;
  void Write(XqOutputStreamInterface& out) const override;
  void Dump(XqString& sText) const override;

  const XqResizableChunk& GetBytes() const { return m_bytes; }

 private:
  XqResizableChunk m_bytes;
};

class XqRecordKeyDate : public XqRecordKey {
 public:
  explicit XqRecordKeyDate(uint32_t ulDayNumber = 0) : m_ulDayNumber(ulDayNumber) {}
  XqRecordKeyDate(const XqRecordKeyDate& other) = default;
  XqRecordKeyDate& operator=(const XqRecordKeyDate&) = delete;
  ~XqRecordKeyDate() override;

  bool IsLess(const XqRecordKey& other) const override;
  bool IsEqual(const XqRecordKey& other) const override;
  XqRecordKey* Clone() const override;
  void GetComparableKey(void* pBuffer) const override;
  uint16_t GetComparableKeyLength() const override { return 4; }
  // The 8 digits YYYYMMDD; day 0 (no date) gives "00000000".
  void GetValue(void* pBuffer) const override;
  // Day 0 makes the field blank.
  void GetValue(XqRecord& record, uint16_t uwField) const override;
  void GetValue(XqRecord& record, const XqVector<uint16_t>& fields) const override;
  uint16_t GetLength() const override { return 8; }
  void Read(XqInputStreamInterface& in) override;
  void SetComparableKey(const void* pBuffer) override;
  // Anything but the digits of a real date (a blank field's empty text among
  // them) gives day 0.
  void SetValue(const void* pBuffer) override;
  void SetValue(const XqRecord& record, uint16_t uwField) override;
  void SetValue(const XqRecord& record, const XqVector<uint16_t>& fields) override;
  void Write(XqOutputStreamInterface& out) const override;
  void Dump(XqString& sText) const override;

  uint32_t GetDayNumber() const { return m_ulDayNumber; }

 private:
  uint32_t m_ulDayNumber;
};

// One numeric value: int16_t, uint16_t, int32_t, uint32_t, double or bool.
template <class T>
class XqRecordKeyNumeric : public XqRecordKey {
 public:
  explicit XqRecordKeyNumeric(T value = T()) : m_value(value) {}
  XqRecordKeyNumeric(const XqRecordKeyNumeric& other) = default;
  XqRecordKeyNumeric& operator=(const XqRecordKeyNumeric&) = delete;
  ~XqRecordKeyNumeric() override = default;

  bool IsLess(const XqRecordKey& other) const override;
  bool IsEqual(const XqRecordKey& other) const override;
  XqRecordKey* Clone() const override;
  void GetComparableKey(void* pBuffer) const override;
  uint16_t GetComparableKeyLength() const override { return static_cast<uint16_t>(sizeof(T)); }
  void GetValue(void* pBuffer) const override;
  void GetValue(XqRecord& record, uint16_t uwField) const override;
  uint16_t GetLength() const override { return static_cast<uint16_t>(sizeof(T)); }
  void Read(XqInputStreamInterface& in) override;
  void SetComparableKey(const void* pBuffer) override;
  void SetValue(const void* pBuffer) override;
  void SetValue(const XqRecord& record, uint16_t uwField) override;
  void Write(XqOutputStreamInterface& out) const override;
  void Dump(XqString& sText) const override;

  T GetNumber() const { return m_value; }
  void SetNumber(T value) { m_value = value; }

 private:
  T m_value;
};

extern template class XqRecordKeyNumeric<int16_t>;
extern template class XqRecordKeyNumeric<uint16_t>;
extern template class XqRecordKeyNumeric<int32_t>;
extern template class XqRecordKeyNumeric<uint32_t>;
extern template class XqRecordKeyNumeric<double>;
extern template class XqRecordKeyNumeric<bool>;

class XqMultiRecordKey : public XqRecordKey {
 public:
  // Component i is Extract(record, fields[i]).
  XqMultiRecordKey(const XqRecord& record, const XqVector<uint16_t>& fields);
  XqMultiRecordKey(const XqMultiRecordKey& other);
  XqMultiRecordKey& operator=(const XqMultiRecordKey&) = delete;
  ~XqMultiRecordKey() override;

  bool IsLess(const XqRecordKey& other) const override;
  bool IsEqual(const XqRecordKey& other) const override;
  XqRecordKey* Clone() const override;
  void GetComparableKey(void* pBuffer) const override;
  uint16_t GetComparableKeyLength() const override;
  void GetValue(void* pBuffer) const override;
  void GetValue(XqRecord& record, uint16_t uwField) const override;
  void GetValue(XqRecord& record, const XqVector<uint16_t>& fields) const override;
  uint16_t GetLength() const override;
  void Read(XqInputStreamInterface& in) override;
  void SetComparableKey(const void* pBuffer) override;
  void SetValue(const void* pBuffer) override;
  // Makes the key a one-component key of that field.
  void SetValue(const XqRecord& record, uint16_t uwField) override;
  void SetValue(const XqRecord& record, const XqVector<uint16_t>& fields) override;
  void Write(XqOutputStreamInterface& out) const override;
  void Dump(XqString& sText) const override;

  // The position of the first component unequal to the other's, or the
  // component count when all are equal.
  unsigned int FindFirstNotEqual(const XqMultiRecordKey& other) const;
  const XqPointerVector<XqRecordKey>& GetComponents() const { return m_components; }

 private:
  XqPointerVector<XqRecordKey> m_components;
};
