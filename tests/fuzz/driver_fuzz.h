// What the driver targets share: the library set up once, every field of a
// record read in every typed form, the input cut into parts, and edits of
// text records against an in-memory model with a check of the file after
// each one and after a reopen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xqdatetime.h"
#include "xqexcept.h"
#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqinit.h"

namespace fuzz {

inline void Init() {
  static const bool bDone = [] {
    XqInitialize();
    return true;
  }();
  (void)bDone;
}

// Every typed getter on every field; a refusal is an answer, a fault is not.
inline void ReadFields(const XqFileRecord& record) {
  static char buffer[65536 + 16];
  for (uint16_t f = 0; f < record.GetFieldCount(); ++f) {
    try { record.GetAlpha(f, buffer, sizeof buffer, true); } catch (XqException&) {}
    try { record.GetAlpha(f, buffer, 3, false); } catch (XqException&) {}
    try { (void)record.GetNumber(f); } catch (XqException&) {}
    try { (void)record.GetLong(f); } catch (XqException&) {}
    try { (void)record.GetShort(f); } catch (XqException&) {}
    try { (void)record.GetUnsignedLong(f); } catch (XqException&) {}
    try { (void)record.GetUnsignedShort(f); } catch (XqException&) {}
    try { (void)record.GetBoolean(f); } catch (XqException&) {}
    try { (void)record.GetIsBlank(f); } catch (XqException&) {}
    XqDate date;
    try { record.GetDate(f, date); } catch (XqException&) {}
    XqTime time;
    try { record.GetTime(f, time); } catch (XqException&) {}
    XqTimestamp timestamp;
    try { record.GetTimestamp(f, timestamp); } catch (XqException&) {}
    if (record.GetFieldLength(f) >= 0)
      try { record.GetBinary(f, buffer); } catch (XqException&) {}
  }
}

// Visits records 1..count in order, then a few backwards; bStrict: a record
// inside the count that cannot be read is a finding.
inline void ReadAllRecords(XqFile& file, bool bStrict, uint32_t ulLimit = 2000) {
  const uint32_t ulCount = file.GetNumRecords();
  for (uint32_t r = 1; r <= ulCount && r <= ulLimit; ++r) {
    try {
      file.GotoRecord(r, nullptr);
    } catch (XqException& e) {
      FUZZ_CHECK(!bStrict, "record %u of %u cannot be read: %s", r, ulCount, e.GetErrorMessage());
      return;
    }
    ReadFields(*file.GetCurrentRecord());
  }
  for (uint32_t r = ulCount < ulLimit ? ulCount : ulLimit; r >= 1 && r + 3 > ulCount; --r) {
    try {
      file.GotoRecord(r, nullptr);
    } catch (XqException& e) {
      FUZZ_CHECK(!bStrict, "record %u of %u cannot be read again: %s", r, ulCount, e.GetErrorMessage());
      return;
    }
  }
}

// A little-endian 16-bit length, then that many bytes (fewer at the end).
inline std::string TakePart(const uint8_t*& p, const uint8_t* pEnd) {
  if (pEnd - p < 2) {
    p = pEnd;
    return {};
  }
  size_t n = p[0] | static_cast<size_t>(p[1]) << 8;
  p += 2;
  if (n > static_cast<size_t>(pEnd - p)) n = static_cast<size_t>(pEnd - p);
  std::string s(reinterpret_cast<const char*>(p), n);
  p += n;
  return s;
}

inline uint8_t TakeByte(const uint8_t*& p, const uint8_t* pEnd) { return p < pEnd ? *p++ : 0; }

// A text of printable bytes that never ends in a blank, so that trimmed and
// untrimmed readings agree; at most iMax bytes.
inline std::string TakeText(const uint8_t*& p, const uint8_t* pEnd, int iMax) {
  static const char kAlphabet[] = "ab z,.\"'19-";
  std::string s;
  const int n = iMax > 0 ? TakeByte(p, pEnd) % (iMax + 1) : 0;
  for (int i = 0; i < n && p < pEnd; ++i) s += kAlphabet[*p++ % (sizeof kAlphabet - 1)];
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// One model row per record: field texts ('A') or whole numbers ('I').
using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

struct Column {
  uint16_t usField;
  char cKind;  // 'A' text, 'I' a 32-bit whole number
  int iWidth;  // the most characters a text takes
};

inline Row RowOf(const XqFileRecord& record, const std::vector<Column>& columns) {
  Row row;
  char buffer[4096];
  for (const Column& c : columns) {
    if (c.cKind == 'A') {
      record.GetAlpha(c.usField, buffer, sizeof buffer, true);
      row.emplace_back(buffer);
    } else {
      row.push_back(std::to_string(record.GetLong(c.usField)));
    }
  }
  return row;
}

inline void PutRow(XqFileRecord& record, const std::vector<Column>& columns, const Row& row) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].cKind == 'A')
      record.PutAlpha(columns[i].usField, row[i].c_str());
    else
      record.PutLong(columns[i].usField, static_cast<int32_t>(std::stol(row[i])));
  }
}

inline Row TakeRow(const uint8_t*& p, const uint8_t* pEnd, const std::vector<Column>& columns) {
  Row row;
  for (const Column& c : columns) {
    if (c.cKind == 'A') {
      row.push_back(TakeText(p, pEnd, c.iWidth));
    } else {
      int32_t l = static_cast<int8_t>(TakeByte(p, pEnd));
      l = l * 1000 + TakeByte(p, pEnd);
      row.push_back(std::to_string(l));
    }
  }
  return row;
}

inline std::string Show(const Row& row) {
  std::string s;
  for (const std::string& f : row) s += "[" + f + "]";
  return s;
}

inline void CheckRows(XqFile& file, const std::vector<Column>& columns, const Rows& model, const char* sWhen) {
  FUZZ_CHECK(file.GetNumRecords() == model.size(), "%s: %u records, the model has %zu", sWhen, file.GetNumRecords(),
             model.size());
  for (uint32_t r = 1; r <= model.size(); ++r) {
    Row row;
    try {
      file.GotoRecord(r, nullptr);
      row = RowOf(*file.GetCurrentRecord(), columns);
    } catch (XqException& e) {
      FUZZ_CHECK(false, "%s: record %u cannot be read: %s", sWhen, r, e.GetErrorMessage());
    }
    FUZZ_CHECK(row == model[r - 1], "%s: record %u is %s, the model has %s", sWhen, r, Show(row).c_str(),
               Show(model[r - 1]).c_str());
  }
}

// Edits by record number as the input says: append, insert, modify, delete.
// An edit inside the records may be refused (the file may be damaged), but
// then the file still holds the model's records; one outside them must be
// refused. Returns the model the file holds at the end.
struct EditOptions {
  bool bInsert = true;  // the driver inserts and deletes
  bool bModify = true;
  int iSteps = 12;
};

inline void RunEdits(XqFile& file, const std::vector<Column>& columns, Rows& model, const uint8_t*& p,
                     const uint8_t* pEnd, const EditOptions& options = {}) {
  for (int iStep = 0; p < pEnd && iStep < options.iSteps; ++iStep) {
    const uint8_t ucOp = *p++;
    const int32_t lAt = static_cast<int32_t>(TakeByte(p, pEnd) % (model.size() + 3));
    const Row values = TakeRow(p, pEnd, columns);
    std::unique_ptr<XqFileRecord> record(file.GetNewRecord());
    Row stored;  // what the record holds after its own fitting
    try {
      record->Clear();
      PutRow(*record, columns, values);
      stored = RowOf(*record, columns);
    } catch (XqException&) {
      continue;  // a value the field cannot hold
    }
    const int iOp = !options.bInsert && !options.bModify ? 0 : ucOp % 4;
    const bool bInside = lAt >= 1 && static_cast<size_t>(lAt) <= model.size();
    const bool bInsertable = lAt >= 1 && static_cast<size_t>(lAt) <= model.size() + 1;
    try {
      switch (iOp) {
        case 0:
          file.DataAppend(record.get());
          model.push_back(stored);
          break;
        case 1:
          if (!options.bInsert) continue;
          file.DataInsert(lAt, record.get());
          FUZZ_CHECK(bInsertable, "insert at %d of %zu accepted", lAt, model.size());
          model.insert(model.begin() + (lAt - 1), stored);
          break;
        case 2:
          if (!options.bModify) continue;
          file.DataModify(lAt, record.get(), nullptr);
          FUZZ_CHECK(bInside, "modify of %d of %zu accepted", lAt, model.size());
          model[static_cast<size_t>(lAt - 1)] = stored;
          break;
        case 3:
          if (!options.bInsert) continue;
          file.DataDelete(lAt, nullptr);
          FUZZ_CHECK(bInside, "delete of %d of %zu accepted", lAt, model.size());
          model.erase(model.begin() + (lAt - 1));
          break;
      }
    } catch (XqException&) {
    }
    CheckRows(file, columns, model, "after an edit");
  }
}

}  // namespace fuzz
