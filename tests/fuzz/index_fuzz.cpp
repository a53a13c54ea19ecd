// Field index files. The first byte picks the field (bits 0-1: text of 7,
// whole number, decimal number, short) and with bit 2 a reader that ignores
// the record count; the second gives the data file's record count; then a
// 16-bit length and the index file. An index that reads is searched, edited
// from the rest of the input (insert, delete and change of a record's value)
// and written and read back. When the index read gives every record exactly
// one key in ascending keys, a model of each record's value follows the edits: keys ascend,
// each record sits under its value's key, an exact search finds the records
// of a value, and the written index reads back the same.
#include <cstring>
#include <string>
#include <vector>

#include "driver_fuzz.h"
#include "xqblob.h"
#include "xqindex.h"
#include "xqset.h"
#include "xqstring.h"

namespace {

struct Kind {
  char cType;
  uint16_t usLength;
};
const Kind kKinds[] = {{'A', 7}, {'I', 4}, {'N', 8}, {'S', 2}};

// A raw value as a record gives it for the field.
std::string TakeValue(const Kind& kind, const uint8_t*& p, const uint8_t* pEnd) {
  const uint8_t b = fuzz::TakeByte(p, pEnd);
  std::string s(kind.usLength + 1u, '\0');
  switch (kind.cType) {
    case 'A': {
      static const char kLetters[] = "aAbB ";
      for (int i = 0; i < b % 4; ++i) s[static_cast<size_t>(i)] = kLetters[(b >> (2 + i)) % 5];
      size_t n = std::strlen(s.c_str());
      while (n > 0 && s[n - 1] == ' ') s[--n] = '\0';
      break;
    }
    case 'I': {
      const int32_t l = static_cast<int8_t>(b) % 8;
      std::memcpy(s.data(), &l, 4);
      break;
    }
    case 'N': {
      const double d = static_cast<int8_t>(b) % 8 / 4.0;
      std::memcpy(s.data(), &d, 8);
      break;
    }
    default: {
      const int16_t i = static_cast<int8_t>(b) % 8;
      std::memcpy(s.data(), &i, 2);
    }
  }
  return s;
}

std::string ValueText(XqIndexKey& key) {
  XqString s;
  key.GetValue().Dump(s);
  return s.GetCString();
}

// The key text of each record (index 0 is record 1); false unless every
// record has exactly one key.
bool RecordsOf(XqIndex& index, std::vector<std::string>& records) {
  // A count that only a reader ignoring it takes may be far beyond any model.
  if (index.GetNumRecords() > 65536) return false;
  records.assign(static_cast<size_t>(index.GetNumRecords()), std::string());
  std::vector<int> seen(records.size(), 0);
  for (int32_t k = 0; k < index.GetNumKeys(); ++k) {
    XqVector<int32_t> members;
    index.GetKey(k).GetRecords(members);
    for (int32_t r : members) {
      if (r < 1 || static_cast<size_t>(r) > records.size() || seen[static_cast<size_t>(r - 1)]++) return false;
      records[static_cast<size_t>(r - 1)] = ValueText(index.GetKey(k));
    }
  }
  for (int n : seen)
    if (n != 1) return false;
  return true;
}

std::string Describe(XqIndex& index) {
  std::string s;
  for (int32_t k = 0; k < index.GetNumKeys(); ++k) {
    XqVector<int32_t> members;
    index.GetKey(k).GetRecords(members);
    s += ValueText(index.GetKey(k)) + ":";
    for (int32_t r : members) s += " " + std::to_string(r);
    s += "\n";
  }
  return s;
}

void CheckAgainst(XqIndex& index, const std::vector<std::string>& model, const char* sWhen) {
  FUZZ_CHECK(index.GetNumRecords() == static_cast<int32_t>(model.size()), "%s: %d records, the model has %zu", sWhen,
             index.GetNumRecords(), model.size());
  std::vector<std::string> records;
  FUZZ_CHECK(RecordsOf(index, records), "%s: a record without a key or under two", sWhen);
  for (size_t r = 0; r < model.size(); ++r)
    FUZZ_CHECK(records[r] == model[r], "%s: record %zu is under \"%s\", the model says \"%s\"", sWhen, r + 1,
               records[r].c_str(), model[r].c_str());
  for (int32_t k = 1; k < index.GetNumKeys(); ++k)
    FUZZ_CHECK(index.GetKey(k - 1) < index.GetKey(k), "%s: key %d does not follow key %d", sWhen, k, k - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  fuzz::Init();
  if (uSize < 2) return 0;
  const Kind& kind = kKinds[pData[0] & 3];
  const bool bIgnore = (pData[0] & 4) != 0;
  const int32_t lRecords = pData[1] % 64;
  const uint8_t* p = pData + 2;
  const uint8_t* const pEnd = pData + uSize;
  const std::string sFile = fuzz::TakePart(p, pEnd);
  XqIndex index(kind.cType, kind.usLength, lRecords);
  try {
    XqBlob in(sFile.data(), static_cast<uint32_t>(sFile.size()));
    index.Read(in, bIgnore);
  } catch (XqException&) {
    return 0;
  }
  // A count that only a reader ignoring it takes may be far beyond the data
  // file; edits and writes then take time in proportion to it.
  if (index.GetNumRecords() > 65536) return 0;
  std::vector<std::string> model;
  // Keys out of order or records under no key or two are damage a reader
  // may not find; such an index is only exercised, not checked.
  bool bModel = RecordsOf(index, model);
  for (int32_t k = 1; bModel && k < index.GetNumKeys(); ++k) bModel = index.GetKey(k - 1) < index.GetKey(k);
  for (int iStep = 0; p < pEnd && iStep < 24; ++iStep) {
    const uint8_t ucOp = *p++;
    const int32_t lCount = index.GetNumRecords();
    const int32_t lAt = 1 + static_cast<int32_t>(fuzz::TakeByte(p, pEnd) % static_cast<uint32_t>(lCount + 1));
    const std::string sValue = TakeValue(kind, p, pEnd);
    try {
      switch (ucOp % 4) {
        case 0:
          index.InsertRecord(lAt, sValue.data());
          break;
        case 1:
          if (lAt > lCount) continue;
          index.DeleteRecord(lAt);
          break;
        case 2:
          if (lAt > lCount) continue;
          index.UpdateRecord(lAt, sValue.data());
          break;
        case 3: {
          // Searching ignoring case is for text fields only: refused for the others.
          XqSet result(lCount, false);
          const std::string sHigh = (ucOp & 4) ? TakeValue(kind, p, pEnd) : std::string();
          try {
            index.Search(sValue.data(), sHigh.empty() ? nullptr : sHigh.data(), result, (ucOp & 8) != 0);
          } catch (XqException& e) {
            FUZZ_CHECK(!bModel || (ucOp & 8 && kind.cType != 'A'), "a search is refused: %s", e.GetErrorMessage());
          }
          continue;
        }
      }
    } catch (XqException& e) {
      FUZZ_CHECK(!bModel, "edit %d of record %d of %d refused: %s", ucOp % 4, lAt, lCount, e.GetErrorMessage());
      continue;
    }
    if (!bModel) continue;
    const int32_t lKey = index.FindKeyNumber(sValue.data());
    switch (ucOp % 4) {
      case 0:
        FUZZ_CHECK(lKey >= 0, "the value inserted has no key");
        model.insert(model.begin() + (lAt - 1), ValueText(index.GetKey(lKey)));
        break;
      case 1:
        model.erase(model.begin() + (lAt - 1));
        break;
      case 2:
        FUZZ_CHECK(lKey >= 0, "the value set has no key");
        model[static_cast<size_t>(lAt - 1)] = ValueText(index.GetKey(lKey));
        break;
    }
    CheckAgainst(index, model, "after an edit");
    // An exact search finds the records of the value.
    XqSet result(index.GetNumRecords(), false);
    index.Search(sValue.data(), nullptr, result, false);
    std::string sFound, sExpected;
    for (int32_t r = result.GetNextInSet(0); r != 0; r = result.GetNextInSet(r)) sFound += " " + std::to_string(r);
    const std::string sText = lKey >= 0 ? ValueText(index.GetKey(lKey)) : std::string("\x01");
    for (size_t r = 0; r < model.size(); ++r)
      if (model[r] == sText) sExpected += " " + std::to_string(r + 1);
    FUZZ_CHECK(sFound == sExpected, "an exact search finds%s, the model%s", sFound.c_str(), sExpected.c_str());
  }
  // Written at every version, the index reads back as it is.
  for (int16_t sVersion : {int16_t{400}, int16_t{420}, int16_t{510}, int16_t{530}, XqIndex::kCurrentVersion}) {
    XqBlob out;
    try {
      index.Write(out, sVersion);
    } catch (XqException& e) {
      FUZZ_CHECK(!bModel, "an index cannot be written at %d: %s", sVersion, e.GetErrorMessage());
      continue;
    }
    XqIndex back(kind.cType, kind.usLength, index.GetNumRecords());
    out.Seek(0, 0);
    try {
      back.Read(out, false);
    } catch (XqException& e) {
      FUZZ_CHECK(!bModel, "the index written at %d does not read back: %s", sVersion, e.GetErrorMessage());
      continue;
    }
    if (bModel) FUZZ_CHECK(Describe(back) == Describe(index), "the index written at %d reads back otherwise", sVersion);
  }
  return 0;
}
