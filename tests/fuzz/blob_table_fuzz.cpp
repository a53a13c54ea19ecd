// The blob store's table under a table whose records name its blobs (four
// records, the last two naming one blob): a clustered table, or a
// fixed-width one where the first byte has bit 2 (no pack there). The input
// changes the store: its first byte chooses how (even: bytes at 16-bit
// offsets, each followed by its new value; odd: the reference count of a
// descriptor, one byte for which, four for the count; bit 1 packs before the
// edit instead of after; bits 4 and 5 the record the edit deletes, counted
// from 1). Opened for writing, the table either is refused naming a file, or
// every blob a record names that reads at the open still reads the same
// after an edit (a record deleted, one added) and after a pack, and opened
// again; every edit or pack refused names a file.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver_fuzz.h"
#include "padfile.h"
#include "txdfile.h"
#include "xqblob.h"
#include "xqblobfile.h"
#include "xqfield.h"

namespace {

struct Kind {
  std::vector<const char*> names;  // the data file first, the store last
  std::function<void(const std::string& sPath)> create;
  std::function<std::unique_ptr<XqFile>(const std::string& sPath, int32_t lFlags)> open;
};

const Kind& KindOf(bool bFixedWidth) {
  static const Kind clustered{{"t.xqf", "t.xqx", "t.xqs", "t.xqb"},
                              [](const std::string& sPath) {
                                vecXqFieldVector fields;
                                fields.push_back(new XqField("Key", 0, 'I', 4, 0, 0));
                                fields.push_back(new XqField("Note", 1, 'B', 8, 0, 0));
                                PADFileClustered maker;
                                maker.PackFields(fields);
                                maker.Create(sPath.c_str(), fields, 1, false);
                              },
                              [](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
                                return std::make_unique<PADFileClustered>(sPath.c_str(), lFlags);
                              }};
  static const Kind fixed{{"f.txd", "f.xqs", "f.xqb"},
                          [](const std::string& sPath) {
                            vecXqFieldVector fields;
                            fields.push_back(new XqField("Key", 0, 'I', 6, 0, 0));
                            fields.push_back(new XqField("Note", 1, 'B', 20, 0, 0));
                            fields[1]->SetByteOffset(6);
                            const std::string sBase = sPath.substr(0, sPath.size() - 4);
                            TXDFile().Create(sBase.c_str(), fields, 0, false);
                            fuzz::WriteFile(sPath, "", 0);
                          },
                          [](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
                            return std::make_unique<TXDFile>(sPath.c_str(), lFlags);
                          }};
  return bFixedWidth ? fixed : clustered;
}

void Add(XqFile& f, XqFileRecord& r) {
  if (dynamic_cast<PADFileClustered*>(&f) != nullptr)
    f.DataAdd(&r);
  else
    f.DataAppend(&r);
}

// The table's files as made once, in the order of the kind's names.
const std::vector<std::string>& Made(bool bFixedWidth) {
  static std::map<bool, std::vector<std::string>> made;
  const auto it = made.find(bFixedWidth);
  if (it != made.end()) return it->second;
  const Kind& kind = KindOf(bFixedWidth);
  const std::vector<std::string> files = [&] {
    const std::string sPath = fuzz::PathOf(kind.names.front());
    kind.create(sPath);
    {
      std::unique_ptr<XqFile> pFile = kind.open(sPath, 3);
      XqFile& f = *pFile;
      std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
      for (int32_t id = 1; id <= 3; ++id) {
        r->Clear();
        r->PutLong(0, id);
        const std::string s = "the note of " + std::to_string(id) + std::string(40 * id, '.');
        r->PutBLOB(1, XqBlob(s.data(), static_cast<uint32_t>(s.size())));
        Add(f, *r);
      }
      // The fourth names the third's blob.
      const int32_t lShared = r->GetBLOBIndex(1);
      r->Clear();
      r->PutLong(0, 4);
      r->PutBLOBIndex(1, lShared);
      Add(f, *r);
    }
    std::vector<std::string> v;
    for (const char* s : kind.names) v.push_back(fuzz::ReadFile(fuzz::PathOf(s)));
    return v;
  }();
  return made[bFixedWidth] = files;
}

// A refusal names one of the table's files.
void ExpectNamed(const XqException& e, const char* sWhen) {
  const std::string s = e.GetErrorMessage();
  FUZZ_CHECK(s.find(fuzz::Folder().string()) != std::string::npos, "%s was refused naming no file: %s", sWhen,
             s.c_str());
}

// Every record's id and, where it reads, its blob.
std::map<int32_t, std::string> Readable(XqFile& f) {
  std::map<int32_t, std::string> m;
  std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
  for (uint32_t n = 1; n <= f.GetNumRecords(); ++n) {
    f.GotoRecord(n, r.get());
    try {
      XqBlob blob;
      r->GetBLOB(1, blob);
      m[r->GetLong(0)] = std::string(blob.GetData(), blob.GetSize());
    } catch (XqException&) {
    }
  }
  return m;
}

void ExpectKept(XqFile& f, const std::map<int32_t, std::string>& before, const char* sWhen) {
  const std::map<int32_t, std::string> now = Readable(f);
  for (const auto& [id, s] : before) {
    const auto it = now.find(id);
    if (it == now.end()) {
      // Only the deleted record may go; its blob goes with it.
      bool bThere = false;
      std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
      for (uint32_t n = 1; n <= f.GetNumRecords() && !bThere; ++n) {
        f.GotoRecord(n, r.get());
        bThere = r->GetLong(0) == id;
      }
      FUZZ_CHECK(!bThere, "%s: the blob of record %d read at the open reads no more", sWhen, id);
      continue;
    }
    FUZZ_CHECK(it->second == s, "%s: the blob of record %d changed", sWhen, id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  fuzz::Init();
  const uint8_t* p = pData;
  const uint8_t* const pEnd = pData + uSize;
  const uint8_t ucHow = fuzz::TakeByte(p, pEnd);
  const bool bFixedWidth = (ucHow & 4) != 0;
  const Kind& kind = KindOf(bFixedWidth);
  const std::vector<std::string>& made = Made(bFixedWidth);
  std::string store = made.back();
  if (ucHow % 2 == 0) {
    while (p + 3 <= pEnd && !store.empty()) {
      const size_t at = (static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8) % store.size();
      store[at] = static_cast<char>(p[2]);
      p += 3;
    }
  } else if (store.size() >= 16) {
    uint32_t ulTable = 0;
    for (int i = 3; i >= 0; --i) ulTable = ulTable << 8 | static_cast<uint8_t>(store[static_cast<size_t>(i)]);
    ulTable &= 0x7FFFFFFFu;  // the top bit marks a table with its checksums
    if (ulTable + 12 > store.size()) return 0;
    const size_t uRows = (store.size() - ulTable - 12) / 16;
    const size_t at = ulTable + 12 + 16 * (fuzz::TakeByte(p, pEnd) % (uRows == 0 ? 1 : uRows));
    for (int i = 0; i < 4 && at + 3 < store.size(); ++i) store[at + i] = static_cast<char>(fuzz::TakeByte(p, pEnd));
  }
  for (size_t i = 0; i + 1 < made.size(); ++i)
    fuzz::WriteFile(fuzz::PathOf(kind.names[i]), made[i].data(), made[i].size());
  fuzz::WriteFile(fuzz::PathOf(kind.names.back()), store.data(), store.size());
  const std::string sPath = fuzz::PathOf(kind.names.front());

  std::unique_ptr<XqFile> f;
  try {
    f = kind.open(sPath, 3);
  } catch (XqException& e) {
    ExpectNamed(e, "the open");
    return 0;
  }
  std::map<int32_t, std::string> before;
  try {
    before = Readable(*f);
  } catch (XqException& e) {
    ExpectNamed(e, "reading the records");
    return 0;
  }
  auto pack = [&] {
    if (bFixedWidth) return true;
    try {
      f->PackData();
    } catch (XqException& e) {
      ExpectNamed(e, "a pack");
      return false;
    }
    ExpectKept(*f, before, "after a pack");
    return true;
  };
  const bool bPackFirst = (ucHow & 2) != 0;
  if (bPackFirst && !pack()) return 0;
  // An edit: a record goes, and a record with a blob of its own comes.
  const uint32_t ulDeleted = 1u + ((ucHow >> 4) & 3u);
  try {
    std::unique_ptr<XqFileRecord> gone(f->GetNewRecord());
    f->GotoRecord(ulDeleted, gone.get());
    const int32_t lGone = gone->GetLong(0);
    f->DataDelete(ulDeleted, nullptr);
    before.erase(lGone);
    std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
    r->Clear();
    r->PutLong(0, 9);
    const std::string s = "a new note" + std::string(30, '!');
    r->PutBLOB(1, XqBlob(s.data(), static_cast<uint32_t>(s.size())));
    Add(*f, *r);
  } catch (XqException& e) {
    ExpectNamed(e, "an edit");
  }
  ExpectKept(*f, before, "after an edit");
  if (!bPackFirst && !pack()) return 0;
  f.reset();
  try {
    std::unique_ptr<XqFile> again = kind.open(sPath, 1);
    ExpectKept(*again, before, "opened again");
  } catch (XqException& e) {
    ExpectNamed(e, "the open after the pack");
  }
  return 0;
}
