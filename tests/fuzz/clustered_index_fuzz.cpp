// The primary index (.xqx) of a clustered file changed over whole leaves: a
// table of 200 records (a text key "k" and five digits, and a long text, so
// that the records take about fifteen leaves under one index node) is made
// once; each input changes bytes of its index, and the outcome is judged.
//
// Input: a flags byte (bit 0: pack after the writable open), then changes
// of four bytes each: an operation, a little-endian 16-bit offset into the
// index file (taken modulo its length) and a value:
//   0 set the byte to the value     1 exclusive-or the byte with the value
//   2 add the value (signed) to the 32-bit word there (a node's key count)
//   3 zero (value + 1) * 16 bytes from there
// The judgement: an open is refused naming a file of the table, or it
// counts every record, finds every key at its record, and (writable)
// refuses a second record of a key; a pack is refused naming a file or made,
// and the table then opens with every record.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver_fuzz.h"
#include "padfile.h"
#include "xqbtreeindex.h"
#include "xqbytes.h"
#include "xqfield.h"

namespace {

constexpr int32_t kRecords = 200;

std::string KeyOf(int32_t n) {
  char s[16];
  std::snprintf(s, sizeof s, "k%05d", n);
  return s;
}

// The table's three files as made: structure, data file, index.
struct Table {
  std::string sStructure, sData, sIndex;
  std::vector<std::string> keys;  // in key order
};

const Table& Made() {
  static const Table table = [] {
    Table t;
    const std::string sPath = fuzz::PathOf("made.xqf");
    vecXqFieldVector fields;
    fields.push_back(new XqField("Key", 0, 'A', 8, 0, 0));
    fields.push_back(new XqField("Text", 1, 'A', 400, 0, 0));
    {
      PADFileClustered maker;
      maker.PackFields(fields);
      maker.Create(sPath.c_str(), fields, 1, false);
    }
    std::vector<int32_t> order;
    for (int32_t i = 0; i < kRecords; ++i) order.push_back(i * 7 + 3);
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    {
      PADFileClustered file(sPath.c_str(), 3);
      std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
      static_cast<XqFile&>(file).Lock(XqFile::kLockWrite);
      for (int32_t n : order) {
        r->Clear();
        r->PutAlpha(0, KeyOf(n).c_str());
        r->PutAlpha(1, ("text of " + KeyOf(n)).c_str());
        file.DataAdd(r.get());
      }
      static_cast<XqFile&>(file).Unlock(XqFile::kLockWrite);
    }
    std::sort(order.begin(), order.end());
    for (int32_t n : order) t.keys.push_back(KeyOf(n));
    t.sStructure = fuzz::ReadFile(fuzz::PathOf("made.xqs"));
    t.sData = fuzz::ReadFile(sPath);
    t.sIndex = fuzz::ReadFile(fuzz::PathOf("made.xqx"));
    if (t.sIndex.size() < 8192) std::abort();
    return t;
  }();
  return table;
}

std::string Changed(const std::string& index, const uint8_t* p, const uint8_t* pEnd) {
  std::string s = index;
  for (; pEnd - p >= 4; p += 4) {
    const size_t at = (static_cast<size_t>(p[1]) | static_cast<size_t>(p[2]) << 8) % s.size();
    const uint8_t v = p[3];
    switch (p[0] % 4) {
      case 0:
        s[at] = static_cast<char>(v);
        break;
      case 1:
        s[at] = static_cast<char>(s[at] ^ v);
        break;
      case 2:
        if (at + 4 <= s.size())
          xqbytes::PutU32(s.data() + at, xqbytes::GetU32(s.data() + at) + static_cast<uint32_t>(static_cast<int8_t>(v)));
        break;
      case 3:
        std::fill(s.begin() + static_cast<std::ptrdiff_t>(at),
                  s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), at + (v + 1u) * 16u)), '\0');
        break;
    }
  }
  return s;
}

bool NamesAFile(const std::string& sMessage) {
  for (const char* sName : {"k.xqf", "k.xqx", "k.xqs"})
    if (sMessage.find(fuzz::PathOf(sName)) != std::string::npos) return true;
  return false;
}

std::string Text(const XqFileRecord& record, uint16_t f) {
  char s[512];
  record.GetAlpha(f, s, sizeof s, true);
  return s;
}

// Every record counted and holding its key, every key found at its record.
void CheckTable(PADFileClustered& file, const char* sWhen) {
  const Table& t = Made();
  const uint32_t ulCount = file.GetNumRecords();
  FUZZ_CHECK(ulCount == t.keys.size(), "%s: %u records counted of %zu", sWhen, ulCount, t.keys.size());
  std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
  std::unique_ptr<XqFileRecord> found(file.GetNewRecord());
  for (uint32_t n = 1; n <= ulCount; ++n) {
    const std::string& sKey = t.keys[n - 1];
    try {
      file.GotoRecord(n, r.get());
      FUZZ_CHECK(Text(*r, 0) == sKey, "%s: record %u holds \"%s\", not \"%s\"", sWhen, n, Text(*r, 0).c_str(),
                 sKey.c_str());
      r->Clear();
      r->PutAlpha(0, sKey.c_str());
      const int32_t lAt = file.GetBTreeIndex()->GetRecord(*r, *found);
      FUZZ_CHECK(lAt == static_cast<int32_t>(n), "%s: key \"%s\" found at %d, not at %u", sWhen, sKey.c_str(),
                 static_cast<int>(lAt), n);
      FUZZ_CHECK(Text(*found, 1) == "text of " + sKey, "%s: key \"%s\" finds \"%s\"", sWhen, sKey.c_str(),
                 Text(*found, 1).c_str());
    } catch (XqException& e) {
      FUZZ_CHECK(false, "%s: record %u (\"%s\") cannot be read: %s", sWhen, n, sKey.c_str(), e.GetErrorMessage());
    }
  }
}

// The open as the mode asks; null when it was refused (naming a file).
std::unique_ptr<PADFileClustered> Open(int32_t lMode) {
  try {
    return std::make_unique<PADFileClustered>(fuzz::PathOf("k.xqf").c_str(), lMode);
  } catch (XqException& e) {
    FUZZ_CHECK(NamesAFile(e.GetErrorMessage()), "an open (mode %d) refused naming no file: %s",
               static_cast<int>(lMode), e.GetErrorMessage());
    return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  fuzz::Init();
  const Table& t = Made();
  if (uSize < 1) return 0;
  const bool bPack = (pData[0] & 1) != 0;
  const std::string sIndex = Changed(t.sIndex, pData + 1, pData + uSize);
  std::error_code ec;
  for (const char* sExtra : {"k.xqf-journal", "k.xqx-journal", "k.xlg"}) std::filesystem::remove(fuzz::PathOf(sExtra), ec);
  fuzz::WriteFile(fuzz::PathOf("k.xqs"), t.sStructure.data(), t.sStructure.size());
  fuzz::WriteFile(fuzz::PathOf("k.xqf"), t.sData.data(), t.sData.size());
  fuzz::WriteFile(fuzz::PathOf("k.xqx"), sIndex.data(), sIndex.size());

  if (std::unique_ptr<PADFileClustered> pFile = Open(1)) CheckTable(*pFile, "read-only");
  {
    std::unique_ptr<PADFileClustered> pFile = Open(3);
    if (!pFile) return 0;
    CheckTable(*pFile, "writable");
    std::unique_ptr<XqFileRecord> r(pFile->GetNewRecord());
    const std::string& sKey = t.keys[static_cast<size_t>(pData[0] >> 1) % t.keys.size()];
    r->Clear();
    r->PutAlpha(0, sKey.c_str());
    r->PutAlpha(1, "a second record");
    bool bAdded = false;
    try {
      pFile->DataAdd(r.get());
      bAdded = true;
    } catch (XqException&) {
    }
    FUZZ_CHECK(!bAdded, "a second record of key \"%s\" was added", sKey.c_str());
    if (bPack) {
      try {
        pFile->PackData();
      } catch (XqException& e) {
        FUZZ_CHECK(NamesAFile(e.GetErrorMessage()), "a pack refused naming no file: %s", e.GetErrorMessage());
      }
    }
  }
  std::unique_ptr<PADFileClustered> pAgain = Open(3);
  FUZZ_CHECK(pAgain != nullptr, "the table no longer opens");
  CheckTable(*pAgain, "opened again");
  return 0;
}
