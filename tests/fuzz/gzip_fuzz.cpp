// Gzip files under a fixed structure of one 10-column text field. The first
// byte's bit 1 says how the file is made: clear, the input after the first
// byte (in the append case, its first part) is the file; set, the input's
// parts (split at bytes 0) are compressed one member each, an empty part
// making an empty member, and with bit 2 the last part is left raw after the
// members. Every record is read; with bit 0 records are then appended from
// the input and a fresh open holds the old records and the new ones.
#include <zlib.h>

#include <string>
#include <vector>

#include "driver_fuzz.h"
#include "gzipfile.h"
#include "xqfield.h"

namespace {

const std::vector<fuzz::Column> kColumns = {{0, 'A', 10}};

const std::string& Structure() {
  static const std::string s = [] {
    vecXqFieldVector fields;
    auto* a = new XqField();
    a->SetName("a");
    a->SetType('A');
    a->SetLength(10);
    fields.push_back(a);
    const std::string sMaker = fuzz::PathOf("maker");
    GZipFile().Create(sMaker.c_str(), fields, 0, false);
    return fuzz::ReadFile(sMaker + ".xqs");
  }();
  return s;
}

// Members of the parts, and the last part raw when bTrailing.
void WriteMembers(const std::string& sPath, const std::string& sParts, bool bTrailing) {
  std::vector<std::string> parts;
  size_t k = 0;
  for (size_t at; (at = sParts.find('\0', k)) != std::string::npos; k = at + 1) parts.push_back(sParts.substr(k, at - k));
  parts.push_back(sParts.substr(k));
  std::string sTrailing;
  if (bTrailing) {
    sTrailing = parts.back();
    parts.pop_back();
  }
  fuzz::WriteFile(sPath, "", 0);
  for (const std::string& s : parts) {
    gzFile p = gzopen(sPath.c_str(), "ab");
    if (p == nullptr) std::abort();
    if (!s.empty() && gzwrite(p, s.data(), static_cast<unsigned>(s.size())) != static_cast<int>(s.size())) std::abort();
    gzclose(p);
  }
  std::string sAll = fuzz::ReadFile(sPath) + sTrailing;
  fuzz::WriteFile(sPath, sAll.data(), sAll.size());
}

// The records in order; false when the file is refused (bStrict: only at the open).
bool ReadRows(const std::string& sPath, fuzz::Rows& rows, bool bStrict) {
  GZipFile file;
  try {
    file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr);
  } catch (XqException&) {
    return false;
  }
  const uint32_t ulCount = file.GetNumRecords();
  for (uint32_t r = 1; r <= ulCount; ++r) {
    try {
      file.GotoRecord(r, nullptr);
    } catch (XqException& e) {
      // A line of another length or a damaged stream is found when it is read.
      FUZZ_CHECK(!bStrict, "record %u of %u cannot be read: %s", r, ulCount, e.GetErrorMessage());
      return false;
    }
    fuzz::ReadFields(*file.GetCurrentRecord());
    rows.push_back(fuzz::RowOf(*file.GetCurrentRecord(), kColumns));
  }
  try {
    file.GotoRecord(1, nullptr);  // starts again
  } catch (XqException& e) {
    FUZZ_CHECK(ulCount == 0, "record 1 of %u cannot be read again: %s", ulCount, e.GetErrorMessage());
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  fuzz::Init();
  if (uSize < 1) return 0;
  static const std::string sBase = fuzz::PathOf("z");
  static const std::string sPath = sBase + ".gz";
  const uint8_t ucFlags = pData[0];
  const uint8_t* p = pData + 1;
  const uint8_t* const pEnd = pData + uSize;
  std::string sFile;
  if (ucFlags & 1) {
    sFile = fuzz::TakePart(p, pEnd);
  } else {
    sFile.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(pEnd - p));
    p = pEnd;
  }
  fuzz::WriteFile(sBase + ".xqs", Structure().data(), Structure().size());
  if (ucFlags & 2)
    WriteMembers(sPath, sFile, (ucFlags & 4) != 0);
  else
    fuzz::WriteFile(sPath, sFile.data(), sFile.size());

  fuzz::Rows model;
  if (!ReadRows(sPath, model, false) || !(ucFlags & 1)) return 0;
  {
    GZipFile file;
    try {
      file.Open(sPath.c_str(), 3, nullptr, nullptr, nullptr);
    } catch (XqException&) {
      return 0;
    }
    FUZZ_CHECK(file.GetNumRecords() == model.size(), "%u records for writing, %zu for reading", file.GetNumRecords(),
               model.size());
    for (int i = 0; p < pEnd && i < 16; ++i) {
      const fuzz::Row row = {fuzz::TakeText(p, pEnd, 10)};
      std::unique_ptr<XqFileRecord> record(file.GetNewRecord());
      try {
        record->Clear();
        fuzz::PutRow(*record, kColumns, row);
      } catch (XqException&) {
        continue;  // longer than the lines the file has
      }
      try {
        file.DataAppend(record.get());
      } catch (XqException& e) {
        FUZZ_CHECK(false, "an append to an open file is refused: %s", e.GetErrorMessage());
      }
      model.push_back(row);
    }
    try {
      file.Close();
    } catch (XqException& e) {
      FUZZ_CHECK(false, "the appended file cannot be closed: %s", e.GetErrorMessage());
    }
  }
  fuzz::Rows again;
  FUZZ_CHECK(ReadRows(sPath, again, true), "the appended file does not open");
  FUZZ_CHECK(again.size() == model.size(), "%zu records after appending, the model has %zu", again.size(), model.size());
  for (size_t i = 0; i < model.size(); ++i)
    FUZZ_CHECK(again[i] == model[i], "record %zu is %s, the model has %s", i + 1, fuzz::Show(again[i]).c_str(),
               fuzz::Show(model[i]).c_str());
  return 0;
}
