// An in-memory table for the transaction tests: the test driver of the data
// files plus insert and the keyed edits (the key is field 0), and index
// upkeep that a test can make fail.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "../datafiles/test_driver.h"
#include "xqini.h"
#include "xqtestsupport.h"

namespace velmora_test {

// Wraps the data-file test driver in a keyed table whose first field is the key. Keyed operations
// (add, remove, update, replace, goto) find a row by key and then call the positional driver
// methods. Find returns 1-based positions, with 0 meaning absent. Each index-upkeep override first
// runs Upkeep, which counts the call and can throw before the base upkeep runs. Tests set
// failUpkeep, failDelete and the two "unknown" flags to choose which step throws and as which kind
// of exception.
class KeyedTestFile : public TestFile {
 public:
  // The upkeep calls that fail while set ("add", "delete", "modify", "replace").
  std::vector<std::string> failUpkeep;
  // Counts every upkeep call, including ones that then fail, because Upkeep increments it before
  // checking failUpkeep.
  int m_iUpkeepCalls = 0;
  // Makes the driver's delete fail (a rollback that cannot be done).
  bool failDelete = false;
  // The upkeep's failures, or the delete's, are thrown as a standard
  // exception instead of a library one.
  bool failUnknown = false;
  // Chooses the exception kind for the delete failure only; upkeep failures use failUnknown
  // instead.
  bool deleteUnknown = false;

  // The check runs before the base delete, so a refused delete leaves the row in place; DataRemove
  // also goes through here.
  void DataDelete(int32_t n, XqFileRecord* pRecord) override {
    if (failDelete) Fail("delete refused", deleteUnknown);
    TestFile::DataDelete(n, pRecord);
  }

  // Opens a data file of a text key and an integer value, with one primary key.
  void OpenWith(const std::string& sPath, const std::vector<std::string>& lines) {
    // Each line ends with a newline, including the last, so {"a 1","b 2"} is written as "a 1\nb
    // 2\n".
    std::string sData;
    for (const std::string& s : lines) sData += s + "\n";
    xqtest::WriteFile(sPath, sData);
    XqIniFile structure;
    structure.GetSection("FileInfo")->SetInt("PrimaryKeyFields", 1);
    structure.GetSection("Field1")->SetString("FieldName", "Name");
    structure.GetSection("Field1")->SetString("Type", "A");
    structure.GetSection("Field1")->SetInt("Length", 8);
    structure.GetSection("Field2")->SetString("FieldName", "Age");
    structure.GetSection("Field2")->SetString("Type", "I");
    structure.GetSection("Field2")->SetInt("Length", 4);
    structure.GetSection("Field2")->SetInt("ByteOffset", 8);
    Open(sPath.c_str(), 3, nullptr, nullptr, &structure);
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    // A row with no values is reported as an empty key, so Keys() keeps one entry per row.
    for (const auto& r : Records()) keys.push_back(r.empty() ? "" : r[0]);
    return keys;
  }

  int32_t DataInsert(int32_t n, XqFileRecord* pRecord) override {
    // Valid positions run from 1 to the row count plus one; with 3 rows, n=4 appends and n=5 is
    // rejected.
    if (n < 1 || n > static_cast<int32_t>(Rows().size()) + 1) XqGenerateException("insert %d out of range", "KeyedTestFile", n);
    Rows().insert(Rows().begin() + (n - 1), ValuesOf(pRecord));
    return n;
  }
  int32_t DataAdd(XqFileRecord* pRecord) override {
    // A key that is already present is rejected, so adds never create duplicates.
    if (Find(Key(pRecord)) != 0) XqGenerateException("key %s exists", "KeyedTestFile", Key(pRecord).c_str());
    return DataAppend(pRecord);
  }
  int32_t DataRemove(XqFileRecord* pKey, XqFileRecord* pBuffer) override {
    const int32_t n = Find(Key(pKey));
    if (n == 0) XqGenerateException("Keys not found in file", "KeyedTestFile");
    DataDelete(n, pBuffer);
    return n;
  }
  // The row is located by the new record's key, so an update can change the other fields but not
  // the key.
  int32_t DataUpdate(XqFileRecord* pRecord, XqFileRecord* pOld) override {
    const int32_t n = Find(Key(pRecord));
    if (n == 0) XqGenerateException("Keys not found in file", "KeyedTestFile");
    return DataModify(n, pRecord, pOld);
  }
  // Removal happens before the add, and each step's position is returned through its out-pointer.
  void DataReplace(XqFileRecord* pKey, XqFileRecord* pNew, XqFileRecord* pBuffer, int32_t* plRemoved,
                   int32_t* plAdded) override {
    *plRemoved = DataRemove(pKey, pBuffer);
    *plAdded = DataAdd(pNew);
  }
  int32_t GotoRecordByPrimaryKeys(XqFileRecord* pKey, XqFileRecord* pBuffer) override {
    const int32_t n = Find(Key(pKey));
    if (n == 0) XqGenerateException("Keys not found in file", "KeyedTestFile");
    GotoRecord(static_cast<uint32_t>(n), pBuffer);
    return n;
  }
  // In each upkeep override, Upkeep runs first, so a failing upkeep never reaches the base upkeep.
  void FileMaintenanceAdd(int32_t n, XqFileRecord* p) override {
    Upkeep("add");
    TestFile::FileMaintenanceAdd(n, p);
  }
  void FileMaintenanceDelete(int32_t n) override {
    Upkeep("delete");
    TestFile::FileMaintenanceDelete(n);
  }
  void FileMaintenanceModify(int32_t n, XqFileRecord* pOld, XqFileRecord* pNew) override {
    Upkeep("modify");
    TestFile::FileMaintenanceModify(n, pOld, pNew);
  }
  void FileMaintenanceReplace(int32_t a, int32_t b, XqFileRecord* pOld, XqFileRecord* pNew) override {
    Upkeep("replace");
    TestFile::FileMaintenanceReplace(a, b, pOld, pNew);
  }

 private:
  static void Fail(const std::string& sMessage, bool bUnknown) {
    if (bUnknown) throw std::runtime_error(sMessage);
    XqGenerateException("%s", "KeyedTestFile", sMessage.c_str());
  }
  // sWhat must match an entry of failUpkeep exactly; "add" fails with the message "index add
  // failed".
  void Upkeep(const char* sWhat) {
    ++m_iUpkeepCalls;
    if (std::find(failUpkeep.begin(), failUpkeep.end(), sWhat) != failUpkeep.end())
      Fail(std::string("index ") + sWhat + " failed", failUnknown);
  }
  // Gives mutable access to the rows that Records() returns, so the keyed inserts can edit them in
  // place.
  std::vector<std::vector<std::string>>& Rows() { return const_cast<std::vector<std::vector<std::string>>&>(Records()); }
  static std::string Key(XqFileRecord* p) { return static_cast<TestRecord*>(p)->Value(0); }
  std::vector<std::string> ValuesOf(XqFileRecord* p) const {
    std::vector<std::string> v;
    for (uint16_t i = 0; i < p->GetFieldCount(); ++i) v.push_back(static_cast<TestRecord*>(p)->Value(i));
    return v;
  }
  // A linear scan that returns the first match, skipping empty rows; a key in the second row gives
  // 2.
  int32_t Find(const std::string& sKey) const {
    for (size_t i = 0; i < Records().size(); ++i)
      if (!Records()[i].empty() && Records()[i][0] == sKey) return static_cast<int32_t>(i + 1);
    return 0;
  }
};

}  // namespace velmora_test
