// A small data-file driver for the tests of the data-file base class. It
// follows the open protocol of every driver: Open calls OpenSetup, reads its
// data, counts its records and calls OpenFinish; Close releases its own data
// and calls XqFile::Close.
//
// The data file is text: an optional first line starting with '#' (a header,
// not a record), then one record per line with the values separated by '|'.
// Records are held in memory after the open; edits change the memory only.
// Values are kept as texts; the typed operations convert the number types and
// refuse the others (no test here needs dates, times, binaries or blobs).
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "xqfile.h"
#include "xqfilerecord.h"

namespace velmora_test {

// Holds one string per field, whatever the field's type. Clear in the constructor sizes the vector
// to the field count, so every index is valid before the first Put.
class TestRecord : public XqFileRecord {
 public:
  explicit TestRecord(vecXqFields* pFields) : XqFileRecord(pFields, nullptr) { Clear(); }
  TestRecord(const TestRecord&) = default;

  TestRecord* Clone() const override { return new TestRecord(*this); }
  void Clear() override { m_values.assign(GetFieldCount(), std::string()); }

  // at() throws std::out_of_range for an index past the field count.
  const std::string& Value(uint16_t i) const { return m_values.at(i); }
  void SetValues(const std::vector<std::string>& values) {
    m_values = values;
    // The resize pads a short line with empty values and cuts a long one, since Open accepts any
    // number of '|'-separated values.
    m_values.resize(GetFieldCount());
  }

  char* GetAlpha(uint16_t i, char* sBuffer, uint32_t ulSize, bool bRemoveTrailing) const override {
    std::string s = Value(i);
    if (bRemoveTrailing)
      while (!s.empty() && s.back() == ' ') s.pop_back();
    // The buffer needs room for the terminator: "abc" needs a size of at least 4.
    if (ulSize <= s.size()) XqGenerateException("Buffer %u too small", "TestRecord", ulSize);
    std::memcpy(sBuffer, s.c_str(), s.size() + 1);
    return sBuffer;
  }
  bool GetIsBlank(uint16_t i) const override { return Value(i).empty(); }
  // strtol gives 0 for text that is not a number, with no error; GetShort then narrows by a cast.
  int32_t GetLong(uint16_t i) const override { return static_cast<int32_t>(std::strtol(Value(i).c_str(), nullptr, 10)); }
  double GetNumber(uint16_t i) const override { return std::strtod(Value(i).c_str(), nullptr); }
  int16_t GetShort(uint16_t i) const override { return static_cast<int16_t>(GetLong(i)); }
  uint32_t GetUnsignedLong(uint16_t i) const override { return static_cast<uint32_t>(std::strtoul(Value(i).c_str(), nullptr, 10)); }
  uint16_t GetUnsignedShort(uint16_t i) const override { return static_cast<uint16_t>(GetUnsignedLong(i)); }
  // Only the exact text "1" is true.
  bool GetBoolean(uint16_t i) const override { return Value(i) == "1"; }
  void PutAlpha(uint16_t i, const char* s) override { m_values.at(i) = s != nullptr ? s : ""; }
  void PutBlank(uint16_t i) override { m_values.at(i).clear(); }
  void PutLong(uint16_t i, int32_t v) override { m_values.at(i) = std::to_string(v); }
  // std::to_string on a double writes six decimals: 2.5 becomes "2.500000".
  void PutNumber(uint16_t i, double v) override { m_values.at(i) = std::to_string(v); }
  void PutShort(uint16_t i, int16_t v) override { m_values.at(i) = std::to_string(v); }
  void PutUnsignedLong(uint16_t i, uint32_t v) override { m_values.at(i) = std::to_string(v); }
  void PutUnsignedShort(uint16_t i, uint16_t v) override { m_values.at(i) = std::to_string(v); }
  void PutBoolean(uint16_t i, bool v) override { m_values.at(i) = v ? "1" : "0"; }

  // Refuse is [[noreturn]], so the refused getters that return references need no return
  // statement.
  void GetBinary(uint16_t, void*) const override { Refuse(); }
  XqDate& GetDate(uint16_t, XqDate&) const override { Refuse(); }
  XqTime& GetTime(uint16_t, XqTime&) const override { Refuse(); }
  XqTimestamp& GetTimestamp(uint16_t, XqTimestamp&) const override { Refuse(); }
  void PutBinary(uint16_t, const void*) override { Refuse(); }
  void PutDate(uint16_t, const XqDate&) override { Refuse(); }
  void PutTime(uint16_t, const XqTime&) override { Refuse(); }
  void PutTimestamp(uint16_t, const XqTimestamp&) override { Refuse(); }
  XqBlob& GetBLOB(uint16_t, XqBlob&) const override { Refuse(); }
  void PutBLOB(uint16_t, const XqBlob&) override { Refuse(); }
  // Returns 0 instead of refusing.
  int32_t GetBLOBIndex(uint16_t) const override { return 0; }
  void ReadFromBuffer(const char*) override { Refuse(); }
  void WriteToBuffer(char*) const override { Refuse(); }

 private:
  [[noreturn]] static void Refuse() { XqGenerateNotImplementedError("not used by the tests", "TestRecord"); }

  std::vector<std::string> m_values;
};

// Keeps the pointers it is given, so the texts must outlive the type; the defaults are string
// literals.
class TestFileType : public XqFileType {
 public:
  explicit TestFileType(const char* sExtension = ".tst", const char* sDescription = "Test File")
      : m_sExtension(sExtension), m_sDescription(sDescription) {}
  XqFileType* Clone() const override { return new TestFileType(*this); }
  void GetSupportedFieldTypes(XqVector<const XqFieldType*>&) const override {}
  const char* GetDescription() const override { return m_sDescription; }
  const char* GetDefaultExtension() const override { return m_sExtension; }
  bool FirstTypeFlag() const override { return true; }
  bool SecondTypeFlag() const override { return false; }
  XqFile* Instantiate() const override;
  XqFile* InstantiateFromStream(XqInputStreamInterface&) const override {
    XqGenerateNotImplementedError("TestFile is not streamable", "Read()");
  }

 private:
  const char* m_sExtension;
  const char* m_sDescription;
};

// A function-local static built on the first call. GetFileType returns it, so every TestFile
// shares this one object.
inline TestFileType& TheTestFileType() {
  static TestFileType type;
  return type;
}

// Keeps records in memory as rows of texts, numbered from 1. m_ulCurrent = 0 means no record is
// current.
class TestFile : public XqFile {
 public:
  TestFile() = default;
  ~TestFile() override { m_records.clear(); }

  // Counters of the driver's own part of the protocol.
  int m_iCloses = 0;
  int m_iOpens = 0;

  const std::vector<std::vector<std::string>>& Records() const { return m_records; }

  // The new record becomes current, and its 1-based number equals the new size.
  int32_t DataAppend(XqFileRecord* pRecord) override {
    m_records.push_back(Values(pRecord));
    m_ulCurrent = static_cast<uint32_t>(m_records.size());
    return static_cast<int32_t>(m_records.size());
  }
  // The old values are copied into pRecord before the erase. The current number stays n, which now
  // names the following record: delete 2 of 3, and the old third record becomes current as number
  // 2.
  void DataDelete(int32_t n, XqFileRecord* pRecord) override {
    CheckNumber(static_cast<uint32_t>(n));
    if (pRecord != nullptr) static_cast<TestRecord*>(pRecord)->SetValues(m_records[static_cast<size_t>(n - 1)]);
    m_records.erase(m_records.begin() + (n - 1));
    m_ulCurrent = static_cast<uint32_t>(n);
  }
  // With m_bInsertInPlace the record goes to its number, as the drivers that
  // can insert do it; otherwise the base class appends it.
  bool m_bInsertInPlace = false;
  int32_t DataInsert(int32_t n, XqFileRecord* pRecord) override {
    // Passes the call to XqFile::DataInsert when in-place insertion is off or n is outside 1 to
    // size + 1. With n = size + 1 in place, the call appends.
    if (!m_bInsertInPlace || n < 1 || static_cast<size_t>(n) > m_records.size() + 1) return XqFile::DataInsert(n, pRecord);
    m_records.insert(m_records.begin() + (n - 1), Values(pRecord));
    m_ulCurrent = static_cast<uint32_t>(n);
    return n;
  }
  int32_t DataModify(int32_t n, XqFileRecord* pRecord, XqFileRecord* pOld) override {
    CheckNumber(static_cast<uint32_t>(n));
    // The old values are saved before the overwrite. The current record number is left unchanged.
    if (pOld != nullptr) static_cast<TestRecord*>(pOld)->SetValues(m_records[static_cast<size_t>(n - 1)]);
    m_records[static_cast<size_t>(n - 1)] = Values(pRecord);
    return n;
  }
  void Read(XqInputStreamInterface&) override { XqGenerateNotImplementedError("TestFile is not streamable", "Read()"); }
  void Write(XqOutputStreamInterface&) override {
    XqGenerateNotImplementedError("TestFile is not streamable", "Write()");
  }
  void Flush() override {}
  uint32_t GetCurrentRecordNumber() override { return m_ulCurrent; }
  XqFileRecord* GetNewRecord() override { return new TestRecord(&GetFields()); }
  uint32_t GetNumRecords() override { return static_cast<uint32_t>(m_records.size()); }
  // Loads the record into pRecord, or into the file's current record object when pRecord is null.
  // Both casts assume the object came from GetNewRecord.
  void GotoRecord(uint32_t n, XqFileRecord* pRecord) override {
    CheckNumber(n);
    TestRecord* p = static_cast<TestRecord*>(pRecord != nullptr ? pRecord : GetCurrentRecord());
    p->SetValues(m_records[n - 1]);
    m_ulCurrent = n;
  }
  // Reads the name through GetFileName, so it uses whatever OpenSetup stored. Only a first line
  // starting with '#' is skipped. "a||b" splits into "a", "", "b", while "a|" gives only "a", and
  // an empty line becomes a record with no values.
  void Open(const char* sFileName, int32_t lFlags, const char*, const char* sAltFile, XqIniFile* pAlt) override try {
    OpenSetup(sFileName, lFlags, sAltFile, pAlt);
    std::ifstream in(GetFileName());
    if (!in) XqGenerateFileException("cannot open \"%s\"", "TestFile", GetFileName(), GetFileName());
    std::string sLine;
    bool bFirst = true;
    while (std::getline(in, sLine)) {
      if (bFirst && !sLine.empty() && sLine[0] == '#') {
        bFirst = false;
        continue;
      }
      bFirst = false;
      std::vector<std::string> values;
      std::stringstream split(sLine);
      std::string sValue;
      while (std::getline(split, sValue, '|')) values.push_back(sValue);
      m_records.push_back(values);
    }
    // Counted only after every line is read, so a failed open does not raise the count.
    ++m_iOpens;
    OpenFinish();
  }
  XQ_CATCH("Open()", "TestFile")
  void Close() override try {
    ++m_iCloses;
    m_records.clear();
    m_ulCurrent = 0;
    // The driver's own data is released before the base class closes.
    XqFile::Close();
  }
  XQ_CATCH("Close()", "TestFile")
  void PackFields(vecXqFieldVector& fields) override {
    uint16_t usOffset = 0;
    for (XqField* p : fields) {
      p->SetByteOffset(usOffset);
      usOffset = static_cast<uint16_t>(usOffset + p->GetLength());
    }
  }
  // Calls Lock and always returns true, so it never reports a failed lock itself.
  bool TryLock(int32_t lLockType) override {
    Lock(lLockType);
    return true;
  }
  XqFileType* GetFileType() const override { return &TheTestFileType(); }

 private:
  void CheckNumber(uint32_t n) const {
    // Through the uint32_t cast, record 0 or a negative number is refused along with numbers past
    // the end.
    if (n < 1 || n > m_records.size()) XqGenerateException("record %u out of range", "TestFile", n);
  }
  std::vector<std::string> Values(XqFileRecord* pRecord) const {
    std::vector<std::string> values;
    // Assumes pRecord is a TestRecord, the type GetNewRecord makes.
    for (uint16_t i = 0; i < pRecord->GetFieldCount(); ++i) values.push_back(static_cast<TestRecord*>(pRecord)->Value(i));
    return values;
  }

  std::vector<std::vector<std::string>> m_records;
  uint32_t m_ulCurrent = 0;
};

// Defined after TestFile is complete, since it has to construct one.
inline XqFile* TestFileType::Instantiate() const { return new TestFile(); }

}  // namespace velmora_test
